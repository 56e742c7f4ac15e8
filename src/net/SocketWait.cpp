// The wait for ready sockets: the readiness wait over every watched socket, the write check, the completion of pending
// writes and the rotation that hands out one ready socket per pass. The socket operations themselves are Socket.cpp.
#include "net/Socket.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "log/Log.h"
#include "net/SocketBuffer.h"
#include "util/Heap.h"
#include "util/StackTrace.h"

namespace {

// Built-in trace and error formats.
constexpr int TRACE_READ_WAIT = 8;
constexpr int TRACE_WRITE_CHECK = 9;
constexpr int ERROR_NO_BUFFERED_WRITE = 35;
constexpr int ERROR_NO_PENDING_ENTRY = 36;

constexpr int DEFAULT_WAIT_MS = 1000; // the wait when the caller gives no time-out

// A datagram socket stands for every device behind it, and a pass reads one datagram from it: while its reads
// find datagrams it has up to this many passes in a row before the rotation moves on and the next wait is made.
// Kept short: while the burst runs, an MQTT subscriber's acknowledgements wait, and with its window full the
// publications from the devices wait behind them (4 passes delivered half again as much at QoS 1 as 16, with the
// QoS 0 rates no lower).
constexpr int DATAGRAM_BURST = 4;

SocketState& state = socket_state;

// A cycle serves every ready socket once, but the first packet of a new socket is a CONNECT, which may cost a
// password hash of several milliseconds: a storm of connects would hold the connected clients for seconds. So once
// a cycle has served a new socket and run for NEW_SOCKETS_BUDGET_MS, the new sockets left in it wait for the next
// cycle (they stay readable), and the connected clients are served at least that often. Every cycle serves at
// least one new socket, so a storm of connects still moves.
constexpr int64_t NEW_SOCKETS_BUDGET_MS = 20;
int64_t cycle_started_ms = 0;
bool cycle_served_new = false;

bool Socket_waitsForNextCycle(int socket)
{
    SocketSlot* slot = Socket_existingSlot(socket);
    return cycle_served_new && slot != nullptr && slot->fresh != nullptr &&
           Socket_monotonicMs() - cycle_started_ms >= NEW_SOCKETS_BUDGET_MS;
}

// The cycle goes on from cur_clientsds to the next socket that is ready. A cycle whose wait found nothing readable
// is over at once.
void Socket_continueCycle()
{
    FUNC_ENTRY;
    while (state.cur_clientsds < state.cycle_count) {
        if (state.nfds == 0) {
            state.cur_clientsds = state.cycle_count;
            break;
        }
        int socket = state.cycle[state.cur_clientsds];
        if (Socket_isReady(socket, &state.rset, &state.wset) && !Socket_waitsForNextCycle(socket))
            break;
        ++state.cur_clientsds;
    }
    FUNC_EXIT;
}

bool Socket_growCycle(int count)
{
    return Socket_growArea(reinterpret_cast<void**>(&state.cycle), &state.cycle_size, count, sizeof(int));
}

// The candidates of a cycle: every socket the wait reported, every socket holding bytes received ahead, and every
// outbound socket whose connect is pending. Nothing else can be ready in the cycle.
void Socket_addCandidate(int socket)
{
    if (Socket_growCycle(state.cycle_count + 1))
        state.cycle[state.cycle_count++] = socket;
}

// Bytes received ahead are bytes the socket holds: it counts as readable as if they were still in the system's
// buffer. Returns how many sockets that adds to the read count.
int Socket_addReadAhead()
{
    FUNC_ENTRY;
    const int* sockets = nullptr;
    int count = SocketBuffer_aheadSockets(&sockets);
    int added = 0;
    for (int index = 0; index < count; ++index) {
        int socket = sockets[index];
        if (!SocketPollList_contains(&state.rset_saved, socket) || SocketSet_contains(&state.rset, socket))
            continue;
        if (!SocketSet_contains(&state.pending_ready, socket)) {
            ++added; // not reported by the wait at all
            Socket_addCandidate(socket);
        }
        SocketSet_add(&state.rset, socket);
    }
    FUNC_EXIT_RC(added);
    return added;
}

// The read wait over every watched socket, which also watches the pending writes for writability. Without an
// epoll set (it could not be created) the wait is a poll of the master set, with the same results.
int Socket_waitForRead(int wait_ms)
{
    FUNC_ENTRY;
    Socket_resumeAccepts();
    if (state.accepts_paused_until != 0) {
        int64_t left = state.accepts_paused_until - Socket_monotonicMs();
        if (left >= 0 && left < wait_ms)
            wait_ms = static_cast<int>(left) + 1;
    }
    SocketSet_clear(&state.rset, state.maxfdp1);
    SocketSet_clear(&state.pending_ready, state.maxfdp1);
    state.cycle_count = 0;
    state.cur_clientsds = 0;
    const int* ahead = nullptr;
    if (SocketBuffer_aheadSockets(&ahead) > 0)
        wait_ms = 0; // bytes are waiting already

    int rc = 0;
    if (state.epoll_fd >= 0 && Socket_growEvents(64)) {
        // A full result area may have left ready sockets unreported: the wait is asked again, at once, with a
        // larger area, until every ready socket has been seen. A socket reported twice is counted once.
        int returned = 0;
        do {
            returned = epoll_wait(state.epoll_fd, state.events, state.events_size, (rc == 0) ? wait_ms : 0);
            for (int index = 0; index < returned; ++index) {
                int socket = state.events[index].data.fd;
                uint32_t events = state.events[index].events;
                if (SocketSet_contains(&state.rset, socket) || SocketSet_contains(&state.pending_ready, socket))
                    continue;
                // An error or hang-up counts as readable: the read then reports it.
                if (events & (EPOLLIN | EPOLLHUP | EPOLLERR))
                    SocketSet_add(&state.rset, socket);
                if (SocketSet_contains(&state.pending_wset, socket) && (events & (EPOLLOUT | EPOLLHUP | EPOLLERR)))
                    SocketSet_add(&state.pending_ready, socket);
                Socket_addCandidate(socket);
                ++rc;
            }
        } while (returned == state.events_size && Socket_growEvents(2 * state.events_size));
        if (returned < 0)
            rc = returned;
    } else {
        SocketPollList* list = &state.rset_saved;
        for (int index = 0; index < list->count; ++index) {
            pollfd* entry = &list->entries[index];
            bool pending = SocketSet_contains(&state.pending_wset, entry->fd);
            entry->events = static_cast<short>(POLLIN | (pending ? POLLOUT : 0));
            entry->revents = 0;
        }
        rc = poll(list->entries, static_cast<nfds_t>(list->count), wait_ms);
        for (int index = 0; rc > 0 && index < list->count; ++index) {
            const pollfd* entry = &list->entries[index];
            if (entry->revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL))
                SocketSet_add(&state.rset, entry->fd);
            if ((entry->events & POLLOUT) && (entry->revents & (POLLOUT | POLLHUP | POLLERR)))
                SocketSet_add(&state.pending_ready, entry->fd);
            if (entry->revents != 0)
                Socket_addCandidate(entry->fd);
        }
    }
    int error = (rc < 0) ? Socket_error("read select", 0) : 0;
    if (rc >= 0) {
        rc += Socket_addReadAhead();
        Log_message(TRACE_MAXIMUM, TRACE_READ_WAIT, nullptr, rc);
    }
    state.nfds = rc;
    FUNC_EXIT_RC(rc);
    errno = error;
    return rc;
}

// The zero-time-out write check of the given pollfd entries: the writable ones join the write set. The count of
// writable entries, or -1.
int Socket_pollWritable(pollfd* entries, int count)
{
    FUNC_ENTRY;
    for (int index = 0; index < count; ++index) {
        entries[index].events = POLLOUT;
        entries[index].revents = 0;
    }
    int rc = (count <= 0) ? 0 : poll(entries, static_cast<nfds_t>(count), 0);
    for (int index = 0; rc > 0 && index < count; ++index) {
        // A failed connect shows as an error: it is "writable" so that its owner learns of the failure.
        if (entries[index].revents & (POLLOUT | POLLHUP | POLLERR)) {
            SocketSet_add(&state.wset, entries[index].fd);
            if (SocketSlot* slot = Socket_existingSlot(entries[index].fd))
                slot->write_short = false;
        }
    }
    int saved = errno; // a failed check leaves its error number to the caller
    FUNC_EXIT_RC(rc);
    errno = saved;
    return rc;
}

bool Socket_growChecks(int count)
{
    return Socket_growArea(reinterpret_cast<void**>(&state.checks), &state.checks_size, count, sizeof(pollfd));
}

// Which sockets can be written now, without waiting. Only the writability of the cycle's candidates can decide
// anything, so only they are checked, plus the pending connects. The whole master set is checked when the count
// itself matters: for the trace line that reports it, and for the rule that serves a lone readable socket that
// cannot be written only when no socket at all can be.
int Socket_checkWritable()
{
    FUNC_ENTRY;
    SocketSet_clear(&state.wset, state.maxfdp1);
    LinkedListItem* item = nullptr;
    while (LinkedList_next(state.connect_pending, &item) != nullptr) {
        int socket = *static_cast<int*>(item->content);
        if (!SocketSet_contains(&state.rset, socket) && !SocketSet_contains(&state.pending_ready, socket))
            Socket_addCandidate(socket);
    }

    bool whole = Log_getSettings()->trace_level <= TRACE_MAXIMUM;
    int rc = 0;
    if (!whole) {
        if (!Socket_growChecks(state.cycle_count))
            whole = true;
        else {
            // Only the broker's own writes fill a socket's send buffer, and a write that it took whole leaves
            // it writable enough: should the next write find it full after all, what is left over becomes a
            // pending write, as with any partial write. So only a candidate with a write that did not go out
            // whole since its last check is asked, and the pending connects.
            int known = 0;
            int asked = 0;
            for (int index = 0; index < state.cycle_count; ++index) {
                int socket = state.cycle[index];
                SocketSlot* slot = Socket_existingSlot(socket);
                bool connecting = state.connect_pending->count > 0 && Socket_listed(state.connect_pending, socket);
                if (slot != nullptr && !connecting && !slot->write_short) {
                    SocketSet_add(&state.wset, socket);
                    ++known;
                } else
                    state.checks[asked++].fd = socket;
            }
            rc = Socket_pollWritable(state.checks, asked);
            if (rc >= 0)
                rc += known;
            whole = (rc == 0 && state.nfds == 1);
        }
    }
    if (whole && rc >= 0) {
        SocketSet_clear(&state.wset, state.maxfdp1);
        rc = Socket_pollWritable(state.rset_saved.entries, state.rset_saved.count);
    }
    state.wcount = rc;
    int error = 0;
    if (rc < 0) {
        error = Socket_error("write select", 0);
        state.nfds = rc; // the failure stands for the read count too
    } else
        Log_message(TRACE_MAXIMUM, TRACE_WRITE_CHECK, nullptr, rc);
    FUNC_EXIT_RC(rc);
    errno = error;
    return rc;
}

int Socket_orderCompare(const void* a, const void* b)
{
    int64_t left = state.slots[*static_cast<const int*>(a)].order;
    int64_t right = state.slots[*static_cast<const int*>(b)].order;
    return (left > right) - (left < right);
}

// The candidates in the rotation, in rotation order: the cycle's walk. When a good part of the rotation is
// ready, walking the rotation for the readable and connecting sockets is cheaper than sorting them.
void Socket_orderCycle()
{
    FUNC_ENTRY;
    int kept = 0;
    if (state.cycle_count * 4 > state.clientsds->count) {
        LinkedListItem* item = nullptr;
        while (LinkedList_next(state.clientsds, &item) != nullptr && kept < state.cycle_count) {
            int socket = *static_cast<int*>(item->content);
            if (SocketSet_contains(&state.rset, socket) ||
                (state.connect_pending->count > 0 && Socket_listed(state.connect_pending, socket)))
                state.cycle[kept++] = socket;
        }
    } else {
        for (int index = 0; index < state.cycle_count; ++index) {
            if (Socket_inRotation(state.cycle[index]))
                state.cycle[kept++] = state.cycle[index];
        }
        if (kept > 16)
            qsort(state.cycle, static_cast<size_t>(kept), sizeof(int), Socket_orderCompare);
        else {
            // A few sockets, as most cycles have: sorted in place without the library's merge sort.
            for (int index = 1; index < kept; ++index) {
                int socket = state.cycle[index];
                int64_t order = state.slots[socket].order;
                int at = index;
                for (; at > 0 && state.slots[state.cycle[at - 1]].order > order; --at)
                    state.cycle[at] = state.cycle[at - 1];
                state.cycle[at] = socket;
            }
        }
    }
    state.cycle_count = kept;
    FUNC_EXIT;
}

// A new cycle: the two waits, the pending writes, the accepts, and the first ready socket. -1 when a wait failed.
int Socket_startCycle(int wait_ms)
{
    FUNC_ENTRY;
    int rc = Socket_waitForRead(wait_ms);
    if (rc >= 0) {
        Socket_continueWrites(&state.pending_ready);
        rc = Socket_checkWritable();
    }
    state.cur_clientsds = state.cycle_count;
    cycle_started_ms = Socket_monotonicMs();
    cycle_served_new = false;
    if (rc >= 0 && (state.nfds != 0 || state.wcount != 0)) {
        LinkedListItem* item = nullptr;
        while (state.listeners != nullptr && LinkedList_next(state.listeners, &item) != nullptr) {
            auto* listener = static_cast<ListenerRecord*>(item->content);
            if (listener->protocol == LISTENER_PROTOCOL_MQTT && SocketSet_contains(&state.rset, listener->socket))
                Socket_acceptConnection(listener);
        }
        Socket_orderCycle();
        // A lone readable socket is served even when it cannot be written, so that the loop does not spin on it.
        bool lone_readable = (state.nfds == 1 && state.wcount == 0);
        for (int index = 0; index < state.cycle_count; ++index) {
            int socket = state.cycle[index];
            bool readable_only = SocketSet_contains(&state.rset, socket) && !SocketSet_contains(&state.wset, socket);
            if (Socket_isReady(socket, &state.rset, &state.wset) || (lone_readable && readable_only)) {
                state.cur_clientsds = index;
                break;
            }
        }
    } else
        state.cycle_count = 0;
    if (state.cur_clientsds >= state.cycle_count)
        state.cycle_count = state.cur_clientsds = 0;
    int saved = errno;
    rc = (rc < 0) ? -1 : 0;
    FUNC_EXIT_RC(rc);
    errno = saved;
    return rc;
}
} // namespace

// Serving.

int Socket_getReadySocket(int more_work, timeval* timeout)
{
    FUNC_ENTRY;
    int rc = 0;
    int wait_ms = DEFAULT_WAIT_MS;
    if (more_work)
        wait_ms = 0;
    else if (timeout != nullptr) {
        long long ms = static_cast<long long>(timeout->tv_sec) * 1000 + (timeout->tv_usec + 999) / 1000;
        wait_ms = (ms > INT_MAX) ? INT_MAX : static_cast<int>(ms < 0 ? 0 : ms);
    }
    ++(more_work ? state.stats.more_work : state.stats.not_more_work);
    ++(wait_ms == 0 ? state.stats.timeout_zero : state.stats.timeout_non_zero);

    if (state.burst_socket > 0 && state.burst_read && state.burst_passes < DATAGRAM_BURST) {
        state.burst_read = false;
        ++state.burst_passes;
        rc = state.burst_socket;
        FUNC_EXIT_RC(rc);
        return rc;
    }
    state.burst_socket = 0;
    Socket_flushHeld();
    state.hold_socket = 0;
    state.hold_deliveries = false;
    Socket_continueCycle();
    if (state.cur_clientsds >= state.cycle_count)
        rc = Socket_startCycle(wait_ms);
    if (rc == 0 && state.cur_clientsds < state.cycle_count) {
        rc = state.cycle[state.cur_clientsds++];
        if (Socket_findNew(rc) != nullptr)
            cycle_served_new = true;
        state.burst_socket = rc;
        state.hold_socket = rc;
        state.burst_passes = 1;
        state.burst_read = false;
    }
    int saved = errno; // a failed wait leaves its error number to the caller
    FUNC_EXIT_RC(rc);
    errno = saved;
    return rc;
}

// Served only when it can be read and answered at once; an outbound socket whose connect has finished is ready once.
int Socket_isReady(int socket, SocketSet* read_set, SocketSet* write_set)
{
    if (SocketSet_contains(write_set, socket) && Socket_listed(state.connect_pending, socket)) {
        LinkedList_detachWith(state.connect_pending, &socket, LinkedList_intCompare);
        return 1;
    }
    return SocketSet_contains(read_set, socket) && SocketSet_contains(write_set, socket)
        && Socket_noPendingWrites(socket);
}

int Socket_continueWrites(SocketSet* writable)
{
    FUNC_ENTRY;
    int rc = 0;
    LinkedListItem* item = state.write_pending->first;
    while (item != nullptr) {
        LinkedListItem* following = item->next;
        int socket = *static_cast<int*>(item->content);
        // Non-zero: complete, or failed, which ends the pending write as well.
        if (SocketSet_contains(writable, socket) && Socket_continueWrite(socket) != 0) {
            if (!SocketBuffer_writeComplete(socket))
                Log_message(LOG_SEVERE, ERROR_NO_BUFFERED_WRITE, nullptr);
            SocketSet_remove(&state.pending_wset, socket);
            Socket_watchWrites(socket, false);
            Socket_noteCompletedWrite(socket);
            state.write_pending->current = item;
            if (!LinkedList_detach(state.write_pending, item->content))
                Log_message(LOG_SEVERE, ERROR_NO_PENDING_ENTRY, nullptr);
        }
        item = following;
    }
    FUNC_EXIT_RC(rc);
    return rc;
}

SocketStats Socket_getStats()
{
    FUNC_ENTRY;
    SocketStats stats = state.stats;
    state.stats = SocketStats{};
    FUNC_EXIT;
    return stats;
}

