// The socket operations: listeners (TCP, and the UDP sockets of MQTT-S), accepted and outbound sockets, reads and
// writes that survive partial transfer, closing and addresses. Knows no packets; the wait for ready sockets is SocketWait.cpp.
#include "net/Socket.h"

#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <unistd.h>

#include "broker/Clients.h"
#include "log/FFDC.h"
#include "log/Log.h"
#include "net/SocketBuffer.h"
#include "util/Heap.h"
#include "util/StackTrace.h"

namespace {

// Catalogue messages.
constexpr int MSG_LISTENING = 14;
constexpr int MSG_LISTENER_FAILED = 15;
constexpr int MSG_BAD_BIND_ADDRESS = 67;
constexpr int MSG_SOCKET_ERROR = 75;
constexpr int MSG_NO_SOCKET = 77;
constexpr int MSG_BIND_FAILED = 78;
constexpr int MSG_LISTEN_FAILED = 79;
constexpr int MSG_BAD_CONNECT_ADDRESS = 92;
constexpr int MSG_LISTENING_MQTTS = 300;
constexpr int MSG_BAD_INTERFACE_INDEX = 302;
constexpr int MSG_JOINING_GROUP = 303;

// Built-in trace and error formats.
constexpr int TRACE_SOCKET_LIMIT = 6;
constexpr int TRACE_ALREADY_LISTED = 7;
constexpr int TRACE_ACCEPTED = 10;
constexpr int TRACE_BODY_INCOMPLETE = 12;
constexpr int TRACE_REMOVED = 13;
constexpr int TRACE_NEW_SOCKET = 14;
constexpr int TRACE_CONNECT_PENDING = 15;
constexpr int TRACE_CONTINUED_WRITE = 16;
constexpr int TRACE_NOTHING_WRITTEN = 32;
constexpr int TRACE_PARTIAL_WRITE = 33;
constexpr int TRACE_NOT_REMOVED = 34;

constexpr int MAX_REMAINING_LENGTH = 268435455; // the largest length the MQTT length field can state
constexpr int ADDRESS_TEXT_SIZE = 76;      // at most 75 characters and the terminator
constexpr int HOST_NAME_SIZE = 257;
constexpr int WORD_BITS = 64;
constexpr int SLOTS_STEP = 1024;
// Accepting while the process has no file descriptor left fails at once and leaves the connection waiting in the
// backlog, so its listener stays readable: the loop would spin on it and log the failure on every pass. Instead
// the MQTT listeners are left out of the readiness wait for a second, and the failure is logged once for it.
constexpr int64_t ACCEPT_PAUSE_MS = 1000;

SocketState& state = socket_state;

// Socket sets: bitmaps grown on demand. Container internals, so no stack-trace entries.

bool SocketSet_reserve(SocketSet* set, int socket)
{
    if (socket < set->capacity)
        return true;
    int capacity = (set->capacity == 0) ? 1024 : set->capacity;
    while (capacity <= socket)
        capacity *= 2;
    size_t bytes = sizeof(uint64_t) * static_cast<size_t>(capacity / WORD_BITS);
    void* grown = (set->words == nullptr) ? HEAP_ALLOC(bytes) : HEAP_REALLOC(set->words, bytes);
    if (grown == nullptr)
        return false; // reported by the heap; the set keeps what it had
    auto* words = static_cast<uint64_t*>(grown);
    int old_words = set->capacity / WORD_BITS;
    memset(words + old_words, 0, bytes - sizeof(uint64_t) * static_cast<size_t>(old_words));
    set->words = words;
    set->capacity = capacity;
    return true;
}

void SocketSet_free(SocketSet* set)
{
    if (set->words != nullptr)
        HEAP_FREE(set->words);
    set->words = nullptr;
    set->capacity = 0;
}

// The poll list: the master set as the array that poll() takes.

bool SocketPollList_reserve(SocketPollList* list, int socket)
{
    if (socket >= list->positions) {
        int positions = (list->positions == 0) ? 1024 : list->positions;
        while (positions <= socket)
            positions *= 2;
        size_t bytes = sizeof(int) * static_cast<size_t>(positions);
        void* grown = (list->position == nullptr) ? HEAP_ALLOC(bytes) : HEAP_REALLOC(list->position, bytes);
        if (grown == nullptr)
            return false;
        list->position = static_cast<int*>(grown);
        for (int index = list->positions; index < positions; ++index)
            list->position[index] = -1;
        list->positions = positions;
    }
    if (list->count == list->size) {
        int size = (list->size == 0) ? 64 : list->size * 2;
        size_t bytes = sizeof(pollfd) * static_cast<size_t>(size);
        void* grown = (list->entries == nullptr) ? HEAP_ALLOC(bytes) : HEAP_REALLOC(list->entries, bytes);
        if (grown == nullptr)
            return false;
        list->entries = static_cast<pollfd*>(grown);
        list->size = size;
    }
    return true;
}

bool SocketPollList_add(SocketPollList* list, int socket)
{
    if (socket < 0)
        return false;
    if (SocketPollList_contains(list, socket))
        return true;
    if (!SocketPollList_reserve(list, socket))
        return false;
    list->entries[list->count] = pollfd{socket, POLLIN, 0};
    list->position[socket] = list->count++;
    return true;
}

// The last entry takes the place of the removed one.
void SocketPollList_remove(SocketPollList* list, int socket)
{
    if (!SocketPollList_contains(list, socket))
        return;
    int index = list->position[socket];
    pollfd last = list->entries[--list->count];
    if (index < list->count) {
        list->entries[index] = last;
        list->position[last.fd] = index;
    }
    list->position[socket] = -1;
}

void SocketPollList_free(SocketPollList* list)
{
    if (list->entries != nullptr)
        HEAP_FREE(list->entries);
    if (list->position != nullptr)
        HEAP_FREE(list->position);
    *list = SocketPollList{};
}

// The contents of the lists of socket numbers (clientsds, the listeners' connections, the pending connects and
// writes, the completed writes): one entry per socket number in a table made in chunks that never move, so that a
// socket's entries in those lists cost no allocation of their own. The lists never release these contents. The
// entry also holds the socket's item in clientsds, which it is in at most once.
struct SocketNumber {
    int number;
    LinkedListItem rotation;
};
constexpr int NUMBER_CHUNK = 1024;
SocketNumber** number_chunks = nullptr;
int number_chunk_count = 0;

SocketNumber* Socket_numberEntry(int socket)
{
    if (socket < 0)
        return nullptr;
    int chunk = socket / NUMBER_CHUNK;
    if (chunk >= number_chunk_count) {
        size_t bytes = sizeof(SocketNumber*) * static_cast<size_t>(chunk + 1);
        void* grown = (number_chunks == nullptr) ? HEAP_ALLOC(bytes) : HEAP_REALLOC(number_chunks, bytes);
        if (grown == nullptr)
            return nullptr;
        number_chunks = static_cast<SocketNumber**>(grown);
        for (int index = number_chunk_count; index <= chunk; ++index)
            number_chunks[index] = nullptr;
        number_chunk_count = chunk + 1;
    }
    if (number_chunks[chunk] == nullptr) {
        auto* numbers = static_cast<SocketNumber*>(HEAP_ALLOC(sizeof(SocketNumber) * NUMBER_CHUNK));
        if (numbers == nullptr)
            return nullptr;
        for (int index = 0; index < NUMBER_CHUNK; ++index)
            numbers[index] = SocketNumber{chunk * NUMBER_CHUNK + index, {}};
        number_chunks[chunk] = numbers;
    }
    return &number_chunks[chunk][socket % NUMBER_CHUNK];
}

int* Socket_number(int socket)
{
    SocketNumber* entry = Socket_numberEntry(socket);
    return (entry == nullptr) ? nullptr : &entry->number;
}

void Socket_freeNumbers()
{
    for (int chunk = 0; chunk < number_chunk_count; ++chunk) {
        if (number_chunks[chunk] != nullptr)
            HEAP_FREE(number_chunks[chunk]);
    }
    if (number_chunks != nullptr)
        HEAP_FREE(number_chunks);
    number_chunks = nullptr;
    number_chunk_count = 0;
}

// Appends the socket's number to the list; the new item, or null when it could not be allocated.
LinkedListItem* Socket_appendNumber(LinkedList* list, int socket)
{
    int* number = Socket_number(socket);
    if (number == nullptr)
        return nullptr;
    int before = list->count;
    LinkedList_append(list, number, sizeof(int));
    return (list->count == before) ? nullptr : list->last;
}

// Removes (and releases) one item whose place is known. The list's search looks at its cursor first, so setting
// the cursor on the item makes the removal constant-time; the removal then moves the cursor on as it always does.
void Socket_removeItem(LinkedList* list, LinkedListItem* item)
{
    list->current = item;
    LinkedList_remove(list, item->content);
}

// The same for a list of socket numbers, whose contents belong to the number table.
void Socket_removeNumberItem(LinkedList* list, LinkedListItem* item)
{
    list->current = item;
    LinkedList_detach(list, item->content);
}

// The slot of a socket number, grown on demand; null for a negative number or when the heap has said no.
SocketSlot* Socket_slot(int socket)
{
    if (socket < 0)
        return nullptr;
    if (socket >= state.slots_size) {
        // Grown in steps rather than doubled: a slot is kept for every socket number up to the highest in use.
        int size = (socket / SLOTS_STEP + 1) * SLOTS_STEP;
        size_t bytes = sizeof(SocketSlot) * static_cast<size_t>(size);
        void* grown = (state.slots == nullptr) ? HEAP_ALLOC(bytes) : HEAP_REALLOC(state.slots, bytes);
        if (grown == nullptr)
            return nullptr;
        state.slots = static_cast<SocketSlot*>(grown);
        for (int index = state.slots_size; index < size; ++index)
            state.slots[index] = SocketSlot{-1, nullptr, nullptr, nullptr, nullptr, 0, false};
        state.slots_size = size;
    }
    return &state.slots[socket];
}

// Joining and leaving the rotation. clientsds only ever grows at its end, so the orders given out on joining
// increase along the list.
void Socket_joinRotation(int socket)
{
    SocketSlot* slot = Socket_slot(socket);
    // A socket already in the rotation stays where it is: its one item is in use.
    SocketNumber* entry = (slot == nullptr || slot->rotation != nullptr) ? nullptr : Socket_numberEntry(socket);
    LinkedListItem* item = (entry == nullptr) ? nullptr : &entry->rotation;
    if (item != nullptr) {
        LinkedList_appendNoAlloc(state.clientsds, &entry->number, item, sizeof(int));
        slot->order = state.next_order++;
        slot->rotation = item;
        slot->write_short = false; // a new socket's send buffer is empty
    }
}

bool Socket_leaveRotation(int socket)
{
    SocketSlot* slot = Socket_existingSlot(socket);
    if (slot == nullptr || slot->order < 0)
        return false;
    Socket_removeNumberItem(state.clientsds, slot->rotation);
    slot->order = -1;
    slot->rotation = nullptr;
    return true;
}

// Watching a socket for reading: the master set, the readiness wait and the bound of the set scans.
void Socket_watch(int socket)
{
    SocketSlot* slot = Socket_slot(socket);
    if (slot == nullptr || !SocketPollList_add(&state.rset_saved, socket))
        return;
    // Registered afresh even when the number seems watched already: a socket closed without the bookkeeping
    // (Socket_close_only) left the number in the sets, but closing took it out of the readiness wait.
    bool pending = SocketSet_contains(&state.pending_wset, socket);
    Socket_setEvents(socket, slot, pending ? (EPOLLIN | EPOLLOUT) : static_cast<uint32_t>(EPOLLIN));
    if (socket + 1 > state.maxfdp1)
        state.maxfdp1 = socket + 1;
}

void Socket_unwatch(int socket)
{
    SocketPollList_remove(&state.rset_saved, socket);
    SocketSlot* slot = Socket_existingSlot(socket);
    if (slot != nullptr && slot->events != 0) {
        if (state.epoll_fd >= 0)
            epoll_ctl(state.epoll_fd, EPOLL_CTL_DEL, socket, nullptr); // may be gone already: nothing to report
        slot->events = 0;
    }
}

void Socket_recomputeMaxfdp1()
{
    // The highest socket of the rotation is found from the top of the slots down, not by a walk of the rotation.
    int highest = -1;
    for (int socket = state.maxfdp1 - 1; socket >= 0 && highest < 0; --socket) {
        if (Socket_inRotation(socket))
            highest = socket;
    }
    LinkedListItem* item = nullptr;
    while (state.listeners != nullptr && LinkedList_next(state.listeners, &item) != nullptr) {
        int socket = static_cast<ListenerRecord*>(item->content)->socket;
        highest = (socket > highest) ? socket : highest;
    }
    state.maxfdp1 = highest + 1;
}

// Every open file is a socket the broker may have to watch: take the whole allowance the system grants.
void Socket_raiseOpenFileLimit()
{
    FUNC_ENTRY;
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        Socket_error("getrlimit", 0);
        state.max_sockets = FD_SETSIZE; // what can be relied on without knowing the limit
    } else {
        rlim_t before = limit.rlim_cur;
        if (limit.rlim_cur < limit.rlim_max) {
            rlimit raised = limit;
            raised.rlim_cur = limit.rlim_max;
            if (setrlimit(RLIMIT_NOFILE, &raised) == 0)
                limit = raised;
            else
                Socket_error("setrlimit", 0);
        }
        state.max_sockets = (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > INT_MAX)
            ? INT_MAX : static_cast<int>(limit.rlim_cur);
        if (before != limit.rlim_cur)
            Log_message(LOG_INFO, -1, "Open-file limit raised from %lld to %d: that many sockets can be served",
                        static_cast<long long>(before), state.max_sockets);
        else
            Log_message(LOG_INFO, -1, "Open-file limit is %d: that many sockets can be served", state.max_sockets);
    }
    FUNC_EXIT;
}

void Socket_setnodelay(int socket)
{
    // Packets leave as soon as they are written: small acknowledgements must not wait for more data.
    int on = 1;
    if (setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0)
        Socket_error("setsockopt TCP_NODELAY", socket);
}

// The text of an IPv6 literal written as "[address]" or "[address": the part after the opening bracket.
bool Socket_bracketed(const char* text, char* inner, size_t size)
{
    const char* start = text + 1;
    const char* end = strchr(start, ']');
    size_t length = (end == nullptr) ? strlen(start) : static_cast<size_t>(end - start);
    if (length >= size)
        return false;
    memcpy(inner, start, length);
    inner[length] = '\0';
    return true;
}

// The listener's addresses: the wildcard addresses, or the bind address. Clears *ipv4_fallback for an IPv6 literal.
int Socket_listenerAddress(ListenerRecord* listener, int* ipv4_fallback)
{
    FUNC_ENTRY;
    int rc = 0;
    memset(&listener->addr, 0, sizeof listener->addr);
    memset(&listener->addr6, 0, sizeof listener->addr6);
    listener->addr.sin_family = AF_INET;
    listener->addr.sin_addr.s_addr = htonl(INADDR_ANY);
    listener->addr.sin_port = htons(static_cast<uint16_t>(listener->port));
    listener->addr6.sin6_family = AF_INET6;
    listener->addr6.sin6_addr = in6addr_any;
    listener->addr6.sin6_port = htons(static_cast<uint16_t>(listener->port));

    const char* bind_address = listener->bind_address;
    if (bind_address != nullptr && strcmp(bind_address, "INADDR_ANY") != 0) {
        if (bind_address[0] == '[') {
            char inner[INET6_ADDRSTRLEN + 1];
            *ipv4_fallback = 0;
            if (!Socket_bracketed(bind_address, inner, sizeof inner)
                || Socket_stringToAddress(AF_INET6, inner, &listener->addr6.sin6_addr) != 0)
                rc = -1;
        } else {
            listener->ipv6 = 0;
            rc = Socket_stringToAddress(AF_INET, bind_address, &listener->addr.sin_addr);
        }
        if (rc != 0)
            Log_message(LOG_WARNING, MSG_BAD_BIND_ADDRESS, nullptr, bind_address);
    }
    FUNC_EXIT_RC(rc);
    return rc;
}

// Binds the listener's socket; a port of 0 is the one the system chose, read back so that log lines name it.
int Socket_bindListener(ListenerRecord* listener, int socket)
{
    FUNC_ENTRY;
    int rc = 0;
    sockaddr* address = listener->ipv6 ? reinterpret_cast<sockaddr*>(&listener->addr6)
                                       : reinterpret_cast<sockaddr*>(&listener->addr);
    socklen_t length = listener->ipv6 ? sizeof listener->addr6 : sizeof listener->addr;
    if (bind(socket, address, length) != 0) {
        Socket_error("bind", socket);
        Log_message(LOG_WARNING, MSG_BIND_FAILED, nullptr, listener->port);
        rc = -1;
    } else if (listener->port == 0 && getsockname(socket, address, &length) == 0)
        listener->port = ntohs(listener->ipv6 ? listener->addr6.sin6_port : listener->addr.sin_port);
    FUNC_EXIT_RC(rc);
    return rc;
}

// An MQTT-S listener: served in the rotation like a client, with its multicast settings.
void Socket_setUpDatagramListener(ListenerRecord* listener)
{
    FUNC_ENTRY;
    Socket_joinRotation(listener->socket);
    Log_message(LOG_INFO, MSG_LISTENING_MQTTS, nullptr, listener->port);
    int loopback = listener->loopback;
    int result = listener->ipv6
        ? setsockopt(listener->socket, IPPROTO_IPV6, IPV6_MULTICAST_LOOP, &loopback, sizeof loopback)
        : setsockopt(listener->socket, IPPROTO_IP, IP_MULTICAST_LOOP, &loopback, sizeof loopback);
    if (result != 0)
        Socket_error("set listener IP_MULTICAST_LOOP", listener->socket);
    LinkedListItem* item = nullptr;
    while (LinkedList_next(listener->multicast_groups, &item) != nullptr)
        Socket_joinMulticastGroup(listener->socket, listener->ipv6, static_cast<char*>(item->content));
    FUNC_EXIT;
}

// The error numbers after which a read or write is only interrupted: it resumes after the next wait.
bool Socket_errorIsInterruption(int error)
{
    return error == EAGAIN || error == EWOULDBLOCK || error == EINTR;
}

// A partial write becomes the socket's pending write, which the wait watches for writability.
void Socket_addPendingWrite(int socket, iovec* iovecs, int count, int total, int written)
{
    SocketBuffer_pendingWrite(socket, count, iovecs, total, written);
    Socket_appendNumber(state.write_pending, socket);
    SocketSet_add(&state.pending_wset, socket);
    Socket_watchWrites(socket, true);
}

// The result of a packet's write that did not fail: 0 written whole, SOCKET_INTERRUPTED when the rest is now
// pending, SOCKET_NOT_WRITTEN when nothing of it left.
int Socket_afterWrite(int socket, iovec* iovecs, int count, int total, unsigned long bytes)
{
    int rc = 0;
    if (bytes == static_cast<unsigned long>(total))
        rc = 0;
    else if (bytes > 0) {
        Log_message(TRACE_MINIMUM, TRACE_PARTIAL_WRITE, nullptr, static_cast<long>(bytes), total, socket);
        Socket_addPendingWrite(socket, iovecs, count, total, static_cast<int>(bytes));
        rc = SOCKET_INTERRUPTED;
    } else {
        Log_message(TRACE_MINIMUM, TRACE_NOTHING_WRITTEN, nullptr);
        rc = SOCKET_NOT_WRITTEN;
    }
    return rc;
}

// A pending write from the bytes of `count` buffers after the first `skip` of them, in one owned copy: the writer
// keeps its buffers, and the held area is free again. The copy is a secret block, since held output may include a
// bridge's CONNECT. 0, or SOCKET_ERROR when the copy could not be made (the heap has said so).
int Socket_pendingCopy(int socket, const iovec* iovecs, int count, long skip)
{
    long length = -skip;
    for (int index = 0; index < count; ++index)
        length += static_cast<long>(iovecs[index].iov_len);
    auto* copy = static_cast<char*>(HEAP_ALLOC_SECRET(static_cast<size_t>(length)));
    if (copy == nullptr)
        return SOCKET_ERROR;
    char* at = copy;
    for (int index = 0; index < count; ++index) {
        long size = static_cast<long>(iovecs[index].iov_len);
        long from = (skip < size) ? skip : size;
        skip -= from;
        if (size > from)
            memcpy(at, static_cast<char*>(iovecs[index].iov_base) + from, static_cast<size_t>(size - from));
        at += size - from;
    }
    // A pending write owns buffers 0 and 1: the copy, and an empty second buffer.
    iovec owned[2] = {iovec{copy, static_cast<size_t>(length)}, iovec{nullptr, 0}};
    Socket_addPendingWrite(socket, owned, 2, static_cast<int>(length), 0);
    return 0;
}

// A packet that does not fit behind the socket's held output leaves with it in one send (the held bytes in
// gathered[0]). When the held bytes leave whole, the packet's result is as if written alone; otherwise the rest
// of them and the whole packet wait in one pending write, and the packet counts as written (0).
int Socket_writeBehindHeld(int socket, iovec* gathered, int count, int total)
{
    auto held_length = static_cast<unsigned long>(gathered[0].iov_len);
    unsigned long bytes = 0;
    int rc = Socket_writev(socket, gathered, count, &bytes);
    if (rc != SOCKET_ERROR && bytes >= held_length)
        rc = Socket_afterWrite(socket, gathered + 1, count - 1, total, bytes - held_length);
    else if (rc != SOCKET_ERROR) {
        Log_message(TRACE_MINIMUM, TRACE_PARTIAL_WRITE, nullptr, static_cast<long>(bytes),
                    total + static_cast<int>(held_length), socket);
        rc = Socket_pendingCopy(socket, gathered, count, static_cast<long>(bytes));
    }
    SocketBuffer_releaseHeld();
    return rc;
}

// Writes the held output. What the socket does not take becomes its pending write when keep_rest is set, and is
// dropped otherwise (the socket is being closed). After a failed send the socket is shut down: its writer was told
// the packets went, and the read that follows reports the failure.
void Socket_writeHeld(bool keep_rest)
{
    FUNC_ENTRY;
    int socket = SocketBuffer_heldSocket();
    char* held = nullptr;
    int length = SocketBuffer_held(socket, &held);
    if (length > 0) {
        iovec buffer{held, static_cast<size_t>(length)};
        unsigned long bytes = 0;
        int rc = Socket_writev(socket, &buffer, 1, &bytes);
        if (rc != SOCKET_ERROR && bytes < static_cast<unsigned long>(length) && keep_rest) {
            Log_message(TRACE_MINIMUM, TRACE_PARTIAL_WRITE, nullptr, static_cast<long>(bytes), length, socket);
            rc = Socket_pendingCopy(socket, &buffer, 1, static_cast<long>(bytes));
        }
        if (rc == SOCKET_ERROR && shutdown(socket, SHUT_RDWR) != 0)
            Socket_error("shutdown", socket);
    }
    SocketBuffer_releaseHeld();
    FUNC_EXIT;
}

// The small datagrams that the served datagram socket sends during its burst: held here in the order sent and
// given to the system with one sendmmsg when the burst ends (Socket_flushHeld), when the socket is closed, or at
// termination. A burst of QoS 1 publications from devices so costs one send for all of its PUBACKs.
constexpr int HELD_DATAGRAMS = 16;
constexpr int HELD_DATAGRAM_SIZE = 64; // acknowledgements, REGACK, PINGRESP; larger datagrams go at once

struct HeldDatagram {
    sockaddr_storage destination;
    socklen_t destination_len;
    int length;
    char bytes[HELD_DATAGRAM_SIZE];
};

struct HeldDatagrams {
    int socket; // the socket they leave from, 0 while none is held
    int count;
    HeldDatagram entries[HELD_DATAGRAMS];
};

HeldDatagrams held_datagrams;

// Sends the held datagrams, in order. A datagram the system refuses is reported as a direct send's failure is
// ("sendto") and dropped, as a direct send drops it; the ones behind it are still sent.
void Socket_flushDatagrams()
{
    FUNC_ENTRY;
    HeldDatagrams& held = held_datagrams;
    mmsghdr messages[HELD_DATAGRAMS];
    iovec buffers[HELD_DATAGRAMS];
    for (int index = 0; index < held.count; ++index) {
        HeldDatagram& entry = held.entries[index];
        buffers[index] = iovec{entry.bytes, static_cast<size_t>(entry.length)};
        messages[index] = mmsghdr{};
        messages[index].msg_hdr.msg_name = &entry.destination;
        messages[index].msg_hdr.msg_namelen = entry.destination_len;
        messages[index].msg_hdr.msg_iov = &buffers[index];
        messages[index].msg_hdr.msg_iovlen = 1;
    }
    int next = 0;
    while (next < held.count) {
        int sent = sendmmsg(held.socket, messages + next, static_cast<unsigned>(held.count - next), 0);
        if (sent <= 0) {
            if (sent == 0)
                errno = EIO; // not expected of a datagram socket; the datagram is reported and dropped all the same
            Socket_error("sendto", held.socket);
            ++next;
            continue;
        }
        for (int index = next; index < next + sent; ++index) {
            if (messages[index].msg_len != static_cast<unsigned>(held.entries[index].length)) {
                errno = EMSGSIZE;
                Socket_error("sendto", held.socket);
            }
        }
        next += sent;
    }
    held.socket = 0;
    held.count = 0;
    FUNC_EXIT;
}

// Holds a datagram of the served datagram socket's burst: false when it is not one to hold (another socket, no
// datagram read in this burst, too large), and it must go at once, behind what is held.
bool Socket_holdDatagram(int socket, const sockaddr_storage* destination, socklen_t destination_len,
                         const char* buffer, int length)
{
    HeldDatagrams& held = held_datagrams;
    bool holdable = socket == state.hold_socket && state.hold_deliveries && length >= 0
        && length <= HELD_DATAGRAM_SIZE;
    if (held.count > 0 && (!holdable || held.socket != socket || held.count == HELD_DATAGRAMS))
        Socket_flushDatagrams(); // what was held first leaves first
    if (!holdable)
        return false;
    HeldDatagram& entry = held.entries[held.count++];
    held.socket = socket;
    entry.destination = *destination;
    entry.destination_len = destination_len;
    entry.length = length;
    memcpy(entry.bytes, buffer, static_cast<size_t>(length));
    return true;
}

} // namespace

SocketState socket_state = [] {
    SocketState initial{};
    initial.epoll_fd = -1;
    return initial;
}();

// Shared with the wait (SocketWait.cpp).

// The MQTT listeners in or out of the readiness wait (the pause after running out of file descriptors).
void Socket_setListenerEvents(uint32_t events)
{
    LinkedListItem* item = nullptr;
    while (state.listeners != nullptr && LinkedList_next(state.listeners, &item) != nullptr) {
        auto* listener = static_cast<ListenerRecord*>(item->content);
        SocketSlot* slot = (listener->socket < 0) ? nullptr : Socket_existingSlot(listener->socket);
        if (listener->protocol == LISTENER_PROTOCOL_MQTT && slot != nullptr)
            Socket_setEvents(listener->socket, slot, events);
    }
}

void Socket_resumeAccepts()
{
    if (state.accepts_paused_until != 0 && Socket_monotonicMs() >= state.accepts_paused_until) {
        state.accepts_paused_until = 0;
        Socket_setListenerEvents(EPOLLIN);
    }
}

void SocketSet_add(SocketSet* set, int socket)
{
    if (socket >= 0 && SocketSet_reserve(set, socket))
        set->words[socket / WORD_BITS] |= (1ULL << (socket % WORD_BITS));
}

void SocketSet_remove(SocketSet* set, int socket)
{
    if (socket >= 0 && socket < set->capacity)
        set->words[socket / WORD_BITS] &= ~(1ULL << (socket % WORD_BITS));
}

bool SocketSet_contains(const SocketSet* set, int socket)
{
    return socket >= 0 && socket < set->capacity && (set->words[socket / WORD_BITS] & (1ULL << (socket % WORD_BITS)));
}

// Members can only be below maxfdp1, so only the words up to it need clearing.
void SocketSet_clear(SocketSet* set, int maxfdp1)
{
    int words = (maxfdp1 + WORD_BITS - 1) / WORD_BITS;
    int allocated = set->capacity / WORD_BITS;
    if (set->words != nullptr)
        memset(set->words, 0, sizeof(uint64_t) * static_cast<size_t>(words < allocated ? words : allocated));
}

bool SocketPollList_contains(const SocketPollList* list, int socket)
{
    return socket >= 0 && socket < list->positions && list->position[socket] >= 0;
}

bool Socket_listed(LinkedList* list, int socket)
{
    return LinkedList_findItem(list, &socket, LinkedList_intCompare) != nullptr;
}

// The slot of a socket number without growing the slots: null when the socket never had one.
SocketSlot* Socket_existingSlot(int socket)
{
    return (socket >= 0 && socket < state.slots_size) ? &state.slots[socket] : nullptr;
}

bool Socket_inRotation(int socket)
{
    SocketSlot* slot = Socket_existingSlot(socket);
    return slot != nullptr && slot->order >= 0;
}

// What the readiness wait watches a socket for: reading always, writing too while a write is pending on it.
void Socket_setEvents(int socket, SocketSlot* slot, uint32_t events)
{
    FUNC_ENTRY;
    if (state.epoll_fd >= 0) {
        epoll_event event{};
        event.events = events;
        event.data.fd = socket;
        int operation = (slot->events == 0) ? EPOLL_CTL_ADD : EPOLL_CTL_MOD;
        // A number whose earlier socket was closed without the bookkeeping is already gone from the set (closing
        // removes it), and one still registered is modified instead: either way the set ends as wanted.
        if (epoll_ctl(state.epoll_fd, operation, socket, &event) != 0) {
            operation = (operation == EPOLL_CTL_ADD) ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
            if (epoll_ctl(state.epoll_fd, operation, socket, &event) != 0)
                Socket_error("epoll_ctl", socket);
        }
    }
    slot->events = events;
    FUNC_EXIT;
}

// Grows an area of `entry`-byte elements to hold at least `count` of them, doubling from 64; false when the heap
// has said no (the area stays as it was).
bool Socket_growArea(void** area, int* size, int count, size_t entry)
{
    if (count <= *size)
        return true;
    int grown_size = (*size == 0) ? 64 : *size;
    while (grown_size < count)
        grown_size *= 2;
    size_t bytes = entry * static_cast<size_t>(grown_size);
    void* grown = (*area == nullptr) ? HEAP_ALLOC(bytes) : HEAP_REALLOC(*area, bytes);
    if (grown == nullptr)
        return false;
    *area = grown;
    *size = grown_size;
    return true;
}

bool Socket_growEvents(int count)
{
    return Socket_growArea(reinterpret_cast<void**>(&state.events), &state.events_size, count, sizeof(epoll_event));
}

// A pending write makes the wait watch the socket for writing as well, until the write is over.
void Socket_watchWrites(int socket, bool on)
{
    SocketSlot* slot = Socket_existingSlot(socket);
    if (slot != nullptr && slot->events != 0)
        Socket_setEvents(socket, slot, on ? (EPOLLIN | EPOLLOUT) : static_cast<uint32_t>(EPOLLIN));
}

// A pending write that has ended, for Socket_nextCompletedWrite.
void Socket_noteCompletedWrite(int socket)
{
    if (!Socket_listed(state.completed_writes, socket))
        Socket_appendNumber(state.completed_writes, socket);
}


int64_t Socket_monotonicMs()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Start and end.

ListenerRecord* Socket_new_listener()
{
    FUNC_ENTRY;
    auto* listener = static_cast<ListenerRecord*>(HEAP_ALLOC(sizeof(ListenerRecord)));
    memset(listener, 0, sizeof(ListenerRecord));
    listener->socket = -1;
    listener->port = DEFAULT_PORT;
    listener->max_connections = -1;
    listener->connections = LinkedList_create();
    listener->multicast_groups = LinkedList_create();
    FUNC_EXIT;
    return listener;
}

void Socket_free_listener(ListenerRecord* listener)
{
    FUNC_ENTRY;
    if (listener->bind_address)
        HEAP_FREE(listener->bind_address);
    if (listener->mount_point)
        HEAP_FREE(listener->mount_point);
    LinkedList_freeNoContent(listener->connections); // its contents are the number table's
    LinkedList_free(listener->multicast_groups);
    if (listener->advertise) {
        if (listener->advertise->address)
            HEAP_FREE(listener->advertise->address);
        HEAP_FREE(listener->advertise);
    }
    HEAP_FREE(listener);
    FUNC_EXIT;
}

int Socket_initialize(LinkedList* listeners)
{
    FUNC_ENTRY;
    int rc = 0;
    state.listeners = listeners;
    Socket_outInitialize();
    Socket_raiseOpenFileLimit();
    FFDC_setRegion(FFDC_SOCKET_STATE, &state, sizeof state);
    LinkedListItem* item = nullptr;
    while (listeners != nullptr && LinkedList_next(listeners, &item) != nullptr) {
        auto* listener = static_cast<ListenerRecord*>(item->content);
        rc = Socket_addServerSocket(listener);
        if (rc != 0) {
            Log_message(LOG_WARNING, MSG_LISTENER_FAILED, nullptr, listener->port);
            break;
        }
    }
    FUNC_EXIT_RC(rc);
    return rc;
}

void Socket_outInitialize()
{
    FUNC_ENTRY;
    SocketBuffer_initialize();
    state.clientsds = LinkedList_create();
    state.cycle = nullptr;
    state.cycle_count = state.cycle_size = state.cur_clientsds = 0;
    state.connect_pending = LinkedList_create();
    state.write_pending = LinkedList_create();
    state.new_sockets = LinkedList_create();
    state.completed_writes = LinkedList_create();
    state.events = nullptr;
    state.events_size = 0;
    state.checks = nullptr;
    state.checks_size = 0;
    state.slots = nullptr;
    state.slots_size = 0;
    state.next_order = 0;
    state.epoll_fd = epoll_create1(EPOLL_CLOEXEC);
    if (state.epoll_fd < 0)
        Socket_error("epoll_create1", 0); // the waits fall back to polling the master set
    state.rset = SocketSet{};
    state.rset_saved = SocketPollList{};
    state.pending_wset = SocketSet{};
    state.pending_ready = SocketSet{};
    state.wset = SocketSet{};
    state.maxfdp1 = 0;
    state.nfds = 0;
    state.wcount = 0;
    state.stats = SocketStats{};
    // The sets and the areas of a cycle are made at the start for the first socket numbers and the usual number
    // of ready sockets; they grow when more are needed.
    SocketSet* sets[] = {&state.rset, &state.pending_wset, &state.pending_ready, &state.wset};
    for (SocketSet* set : sets)
        SocketSet_reserve(set, 0);
    Socket_slot(0);
    Socket_growEvents(64);
    Socket_growArea(reinterpret_cast<void**>(&state.cycle), &state.cycle_size, 64, sizeof(int));
    Socket_growArea(reinterpret_cast<void**>(&state.checks), &state.checks_size, 64, sizeof(pollfd));
    if (state.max_sockets == 0) {
        rlimit limit{};
        state.max_sockets = (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur <= INT_MAX)
            ? static_cast<int>(limit.rlim_cur) : INT_MAX;
    }
    FUNC_EXIT;
}

void Socket_terminate()
{
    FUNC_ENTRY;
    LinkedListItem* item = nullptr;
    while (state.listeners != nullptr && LinkedList_next(state.listeners, &item) != nullptr) {
        auto* listener = static_cast<ListenerRecord*>(item->content);
        if (listener->socket >= 0)
            Socket_close_only(listener->socket);
        listener->socket = -1;
    }
    state.listeners = nullptr; // the list is the broker's, released after this
    Socket_outTerminate();
    FUNC_EXIT;
}

void Socket_outTerminate()
{
    FUNC_ENTRY;
    Socket_writeHeld(false);
    if (held_datagrams.count > 0)
        Socket_flushDatagrams();
    state.hold_socket = 0;
    state.hold_deliveries = false;
    LinkedList** lists[] = {&state.connect_pending, &state.write_pending, &state.clientsds, &state.new_sockets,
                            &state.completed_writes};
    for (LinkedList** list : lists) {
        // Only new_sockets owns its contents; the others hold the number table's.
        if (*list != nullptr && *list == state.new_sockets)
            LinkedList_free(*list);
        else if (*list != nullptr)
            LinkedList_freeNoContent(*list);
        *list = nullptr;
    }
    Socket_freeNumbers();
    state.accepts_paused_until = 0;
    void** areas[] = {reinterpret_cast<void**>(&state.cycle), reinterpret_cast<void**>(&state.events),
                      reinterpret_cast<void**>(&state.slots), reinterpret_cast<void**>(&state.checks)};
    for (void** area : areas) {
        if (*area != nullptr)
            HEAP_FREE(*area);
        *area = nullptr;
    }
    state.cycle_count = state.cycle_size = state.cur_clientsds = 0;
    state.events_size = state.slots_size = state.checks_size = 0;
    if (state.epoll_fd >= 0)
        close(state.epoll_fd);
    state.epoll_fd = -1;
    SocketBuffer_terminate();
    SocketSet_free(&state.rset);
    SocketPollList_free(&state.rset_saved);
    SocketSet_free(&state.pending_wset);
    SocketSet_free(&state.pending_ready);
    SocketSet_free(&state.wset);
    state.maxfdp1 = 0;
    FUNC_EXIT;
}

SocketState* Socket_getState()
{
    return &state;
}

// Listening and connecting.

int Socket_addServerSocket(ListenerRecord* listener)
{
    FUNC_ENTRY;
    int ipv4_fallback = 1;
    int rc = Socket_listenerAddress(listener, &ipv4_fallback);
    if (rc == 0) {
        int type = (listener->protocol == LISTENER_PROTOCOL_MQTTS) ? SOCK_DGRAM : SOCK_STREAM;
        int socket_number = listener->ipv6 ? socket(AF_INET6, type, 0) : -1;
        if (socket_number < 0 && ipv4_fallback) {
            listener->ipv6 = 0;
            socket_number = socket(AF_INET, type, 0);
        }
        // The number of sockets the broker can watch: no longer a fixed set size but the open-file limit.
        Log_message(TRACE_MAXIMUM, TRACE_SOCKET_LIMIT, nullptr, state.max_sockets);
        if (socket_number < 0) {
            if (!listener->ipv6 && !ipv4_fallback)
                errno = EAFNOSUPPORT; // an IPv6 literal on a listener without ipv6: no socket was tried
            Socket_error("socket", 0);
            Log_message(LOG_WARNING, MSG_NO_SOCKET, nullptr);
            rc = -1;
        } else {
            listener->socket = socket_number;
            // A restarted broker must not be kept off its port for minutes by connections it closed itself
            // (TIME_WAIT). On this platform the option allows nothing more: a port that is listened on stays taken.
            // Datagram sockets go without it, where it would let two sockets share the port.
            int reuse = 1;
            if (type == SOCK_STREAM && setsockopt(socket_number, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse) != 0)
                Socket_error("setsockopt SO_REUSEADDR", socket_number);
            rc = Socket_bindListener(listener, socket_number);
            if (rc != 0) {
                close(socket_number);
                listener->socket = -1;
            } else if (type == SOCK_STREAM && listen(socket_number, SOMAXCONN) != 0) {
                Socket_error("listen", socket_number);
                Log_message(LOG_WARNING, MSG_LISTEN_FAILED, nullptr, listener->port);
            } else if (Socket_setnonblocking(socket_number) != 0)
                Socket_error("setnonblocking", socket_number);
            else {
                // After a listen or non-blocking failure start-up goes on without this listener; here it is live.
                if (type == SOCK_DGRAM)
                    Socket_setUpDatagramListener(listener);
                else
                    Log_message(LOG_INFO, MSG_LISTENING, nullptr, listener->port);
                Socket_watch(socket_number);
            }
        }
    }
    FUNC_EXIT_RC(rc);
    return rc;
}

int Socket_joinMulticastGroup(int socket, int ipv6, char* entry)
{
    FUNC_ENTRY;
    int rc = 0;
    const char* interface_text = "INADDR_ANY";
    char* blank = strchr(entry, ' ');
    if (blank != nullptr) {
        *blank = '\0';
        interface_text = blank + 1;
        while (*interface_text == ' ')
            ++interface_text;
    }
    bool any_interface = (strcmp(interface_text, "INADDR_ANY") == 0);

    if (ipv6) {
        ipv6_mreq request{};
        char group[INET6_ADDRSTRLEN + 1];
        const char* group_text = entry;
        if (entry[0] == '[' && Socket_bracketed(entry, group, sizeof group))
            group_text = group;
        if (Socket_stringToAddress(AF_INET6, group_text, &request.ipv6mr_multiaddr) != 0) {
            Socket_error("WSAStringToAddress", socket);
            rc = -1;
        } else {
            unsigned long index = any_interface ? 0 : strtoul(interface_text, nullptr, 10);
            if (!any_interface && index == 0)
                Log_message(LOG_WARNING, MSG_BAD_INTERFACE_INDEX, nullptr, interface_text);
            request.ipv6mr_interface = static_cast<unsigned int>(index);
            Log_message(LOG_INFO, MSG_JOINING_GROUP, nullptr, entry, interface_text);
            rc = setsockopt(socket, IPPROTO_IPV6, IPV6_ADD_MEMBERSHIP, &request, sizeof request);
            if (rc != 0)
                Socket_error("add to multicast group", socket);
        }
    } else {
        ip_mreq request{};
        request.imr_interface.s_addr = htonl(INADDR_ANY);
        if (Socket_stringToAddress(AF_INET, entry, &request.imr_multiaddr) != 0) {
            Socket_error("WSAStringToAddress", socket);
            rc = -1;
        } else {
            if (!any_interface && Socket_stringToAddress(AF_INET, interface_text, &request.imr_interface) != 0)
                Socket_error("WSAStringToAddress interface", socket);
            Log_message(LOG_INFO, MSG_JOINING_GROUP, nullptr, entry, interface_text);
            rc = setsockopt(socket, IPPROTO_IP, IP_ADD_MEMBERSHIP, &request, sizeof request);
            if (rc != 0)
                Socket_error("add to multicast group", socket);
        }
    }
    FUNC_EXIT_RC(rc);
    return rc;
}

void Socket_acceptConnection(ListenerRecord* listener)
{
    FUNC_ENTRY;
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    int socket_number = accept(listener->socket, reinterpret_cast<sockaddr*>(&peer), &length);
    if (socket_number < 0) {
        int error = errno;
        bool out_of_descriptors = (error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM);
        if (!out_of_descriptors || state.accepts_paused_until == 0)
            Socket_error("accept", listener->socket);
        if (out_of_descriptors && state.epoll_fd >= 0) {
            state.accepts_paused_until = Socket_monotonicMs() + ACCEPT_PAUSE_MS;
            Socket_setListenerEvents(0);
        }
    } else {
        int port = (peer.ss_family == AF_INET6) ? ntohs(reinterpret_cast<sockaddr_in6*>(&peer)->sin6_port)
                                                : ntohs(reinterpret_cast<sockaddr_in*>(&peer)->sin_port);
        Log_message(TRACE_MAXIMUM, TRACE_ACCEPTED, nullptr, socket_number,
                    Socket_getaddrname(reinterpret_cast<sockaddr*>(&peer), socket_number), port);
        // The list that the CONNECT handling counts against max_connections.
        LinkedListItem* connection = Socket_appendNumber(listener->connections, socket_number);
        if (SocketSlot* slot = (connection == nullptr) ? nullptr : Socket_slot(socket_number)) {
            slot->listener = listener;
            slot->connection = connection;
        }
        Socket_setnodelay(socket_number);
        Socket_addSocket(socket_number, 0);
    }
    FUNC_EXIT;
}

int Socket_addSocket(int socket, int outbound)
{
    FUNC_ENTRY;
    int rc = 0;
    if (Socket_inRotation(socket)) {
        Log_message(TRACE_MAXIMUM, TRACE_ALREADY_LISTED, nullptr, socket);
        Socket_watch(socket); // a number left behind by Socket_close_only must still be waited on for its new socket
    } else {
        Socket_joinRotation(socket);
        Socket_watch(socket);
        rc = Socket_setnonblocking(socket);
        auto* fresh = static_cast<NewSocket*>(HEAP_ALLOC(sizeof(NewSocket)));
        SocketSlot* slot = Socket_slot(socket);
        if (fresh != nullptr && slot != nullptr) {
            *fresh = NewSocket{socket, static_cast<int64_t>(time(nullptr)), outbound};
            LinkedList_append(state.new_sockets, fresh, sizeof(NewSocket));
            slot->fresh = state.new_sockets->last;
        } else if (fresh != nullptr)
            HEAP_FREE(fresh);
    }
    FUNC_EXIT_RC(rc);
    return rc;
}

int Socket_new_type(const char* address, int port, ClientRecord* client, int type)
{
    FUNC_ENTRY;
    int rc = 0;
    sockaddr_storage destination{};
    socklen_t length = 0;
    char host[INET6_ADDRSTRLEN + 1];
    const char* host_text = address;
    int family = (address[0] == '[') ? AF_INET6 : AF_INET;

    client->socket = -1;
    if (family == AF_INET6) {
        auto* ipv6 = reinterpret_cast<sockaddr_in6*>(&destination);
        ipv6->sin6_family = AF_INET6;
        ipv6->sin6_port = htons(static_cast<uint16_t>(port));
        length = sizeof(sockaddr_in6);
        rc = Socket_bracketed(address, host, sizeof host) ? Socket_stringToAddress(AF_INET6, host, &ipv6->sin6_addr)
                                                          : -1;
        host_text = host;
    } else {
        auto* ipv4 = reinterpret_cast<sockaddr_in*>(&destination);
        ipv4->sin_family = AF_INET;
        ipv4->sin_port = htons(static_cast<uint16_t>(port));
        length = sizeof(sockaddr_in);
        rc = Socket_stringToAddress(AF_INET, address, &ipv4->sin_addr);
    }

    if (rc != 0) {
        Socket_error("WSAStringToAddress", -1);
        Log_message(LOG_WARNING, MSG_BAD_CONNECT_ADDRESS, nullptr, address);
        rc = -1;
    } else if ((client->socket = socket(family, type, 0)) < 0)
        rc = Socket_error("socket", -1);
    else {
        Log_message(TRACE_MINIMUM, TRACE_NEW_SOCKET, nullptr, client->socket, host_text, port);
        if (type == SOCK_STREAM)
            Socket_setnodelay(client->socket);
        if (Socket_addSocket(client->socket, 1) != 0)
            rc = Socket_error("setnonblocking", client->socket);
        else if (connect(client->socket, reinterpret_cast<sockaddr*>(&destination), length) != 0) {
            rc = Socket_error("connect", client->socket);
            if (rc == EINPROGRESS || rc == EWOULDBLOCK) {
                Socket_appendNumber(state.connect_pending, client->socket);
                Log_message(TRACE_MINIMUM, TRACE_CONNECT_PENDING, nullptr);
            }
        }
    }
    FUNC_EXIT_RC(rc);
    return rc;
}

int Socket_new(const char* address, int port, ClientRecord* client)
{
    FUNC_ENTRY;
    int rc = Socket_new_type(address, port, client, SOCK_STREAM);
    FUNC_EXIT_RC(rc);
    return rc;
}

int Socket_new_udp(ClientRecord* client, int ipv6)
{
    FUNC_ENTRY;
    int rc = 0;
    client->socket = socket(ipv6 ? AF_INET6 : AF_INET, SOCK_DGRAM, 0);
    if (client->socket < 0) {
        Socket_error("socket", -1);
        rc = -1;
    } else if (Socket_setnonblocking(client->socket) != 0)
        Socket_error("setnonblocking", client->socket); // a datagram send hardly ever blocks: go on
    FUNC_EXIT_RC(rc);
    return rc;
}

int Socket_pendingError(int socket, int* error)
{
    FUNC_ENTRY;
    socklen_t length = sizeof(*error);
    *error = 0;
    int rc = (getsockopt(socket, SOL_SOCKET, SO_ERROR, error, &length) == 0) ? 0 : -1;
    FUNC_EXIT_RC(rc);
    return rc;
}

int Socket_setnonblocking(int socket)
{
    FUNC_ENTRY;
    int flags = fcntl(socket, F_GETFL, 0);
    int rc = (flags < 0 || fcntl(socket, F_SETFL, flags | O_NONBLOCK) < 0) ? -1 : 0;
    FUNC_EXIT_RC(rc);
    return rc;
}

int Socket_setCorked(int socket, int on)
{
    // While corked the kernel holds written data back until it fills whole segments; uncorking sends the rest.
    int flag = on ? 1 : 0;
    return setsockopt(socket, IPPROTO_TCP, TCP_CORK, &flag, sizeof flag) == 0 ? 0 : -1;
}

int Socket_continueWrite(int socket)
{
    FUNC_ENTRY;
    int rc = -1;
    PendingWrite* pending = SocketBuffer_getWrite(socket);
    if (pending != nullptr) {
        // What remains: the buffer in which the written count falls from that point on, or, at a buffer boundary,
        // the whole buffers from there.
        iovec remaining[MAX_WRITE_BUFFERS];
        int count = 0;
        long offset = 0;
        for (int index = 0; index < pending->count; ++index) {
            const iovec& buffer = pending->iovecs[index];
            long length = static_cast<long>(buffer.iov_len);
            if (offset >= pending->written)
                remaining[count++] = buffer;
            else if (offset + length > pending->written) {
                long done = pending->written - offset;
                char* rest = static_cast<char*>(buffer.iov_base) + done;
                remaining[count++] = iovec{rest, static_cast<size_t>(length - done)};
                break;
            }
            offset += length;
        }

        unsigned long bytes = 0;
        if (Socket_writev(socket, remaining, count, &bytes) == SOCKET_ERROR)
            // The write is over: release what it owned now, since nothing else will (the record goes next).
            SocketBuffer_freeWriteBuffers(pending);
        else {
            pending->written += static_cast<int>(bytes);
            if (pending->written >= pending->total) {
                SocketBuffer_freeWriteBuffers(pending);
                Log_message(TRACE_MINIMUM, -1, "ContinueWrite: partial write now complete for socket %d", socket);
                rc = 1;
            } else {
                Log_message(TRACE_MINIMUM, TRACE_CONTINUED_WRITE, nullptr, bytes, socket);
                rc = 0;
            }
        }
    }
    FUNC_EXIT_RC(rc);
    return rc;
}

void Socket_checkNew(int64_t now)
{
    FUNC_ENTRY;
    LinkedListItem* item = state.new_sockets->first;
    while (item != nullptr) {
        LinkedListItem* following = item->next;
        auto* fresh = static_cast<NewSocket*>(item->content);
        if (difftime(static_cast<time_t>(now), static_cast<time_t>(fresh->added)) > NEW_SOCKET_TIMEOUT) {
            int socket = fresh->socket;
            int outbound = fresh->outbound;
            Log_message(TRACE_MINIMUM, -1, "Connect packet not received on socket %d within 60s. - closing socket",
                        socket);
            Socket_removeNew(socket);
            // An inbound socket that never said CONNECT is closed, or it would hold a file and a slot for good.
            // The broker's own outbound connections are only forgotten here: their owners time them out.
            if (!outbound) {
                Log_message(LOG_INFO, -1, "Closing socket %d from %s: no CONNECT within %d seconds", socket,
                            Socket_getpeer(socket), NEW_SOCKET_TIMEOUT);
                Socket_close(socket);
            }
        }
        item = following;
    }
    FUNC_EXIT;
}

NewSocket* Socket_findNew(int socket)
{
    FUNC_ENTRY;
    SocketSlot* slot = Socket_existingSlot(socket);
    NewSocket* fresh = (slot == nullptr || slot->fresh == nullptr) ? nullptr
                                                                   : static_cast<NewSocket*>(slot->fresh->content);
    FUNC_EXIT;
    return fresh;
}

int Socket_removeNew(int socket)
{
    FUNC_ENTRY;
    int rc = 0;
    SocketSlot* slot = Socket_existingSlot(socket);
    if (slot != nullptr && slot->fresh != nullptr) {
        Socket_removeItem(state.new_sockets, slot->fresh);
        slot->fresh = nullptr;
        rc = 1;
    }
    FUNC_EXIT_RC(rc);
    return rc;
}

// Reading and writing.

int Socket_getch(int socket, char* c)
{
    FUNC_ENTRY;
    int rc = SocketBuffer_getQueuedChar(socket, c);
    if (rc == SOCKET_INTERRUPTED) {
        // The byte comes from what was received ahead, or one receive takes what the socket holds.
        ssize_t received = 1;
        if (SocketBuffer_takeAhead(socket, c, 1) == 0) {
            int room = 0;
            char* space = SocketBuffer_aheadSpace(socket, &room);
            received = (space == nullptr) ? recv(socket, c, 1, 0) : recv(socket, space, static_cast<size_t>(room), 0);
            if (space != nullptr) {
                SocketBuffer_aheadReceived(socket, (received > 0) ? static_cast<int>(received) : 0);
                if (received > 0)
                    SocketBuffer_takeAhead(socket, c, 1);
            }
        }
        if (received < 0) {
            // EINTR cannot come from a non-blocking receive, but if it did it would be an interruption too.
            rc = Socket_errorIsInterruption(Socket_error("recv - getch", socket)) ? SOCKET_INTERRUPTED : SOCKET_ERROR;
            if (rc == SOCKET_INTERRUPTED)
                SocketBuffer_interrupted(socket, 0);
        } else if (received == 0)
            rc = SOCKET_ERROR;
        else {
            SocketBuffer_queueChar(socket, *c);
            rc = 0;
        }
    }
    FUNC_EXIT_RC(rc);
    return rc;
}

// Fills the body buffer after its `received` bytes, up to `wanted` bytes: first from what was received ahead, then
// with one receive, which goes straight into the buffer for a large rest and through the read-ahead for a small one
// (so that the packets behind it come with it). The bytes added, or -1 with errno set when the receive failed or
// the stream ended (errno 0).
ssize_t Socket_receiveBody(int socket, char* buffer, int received, int wanted)
{
    FUNC_ENTRY;
    int taken = SocketBuffer_takeAhead(socket, buffer + received, wanted - received);
    int missing = wanted - received - taken;
    ssize_t count = 0;
    if (missing > 0) {
        int room = 0;
        char* space = (missing >= READ_AHEAD_SIZE) ? nullptr : SocketBuffer_aheadSpace(socket, &room);
        count = (space == nullptr) ? recv(socket, buffer + received + taken, static_cast<size_t>(missing), 0)
                                   : recv(socket, space, static_cast<size_t>(room), 0);
        if (space != nullptr) {
            SocketBuffer_aheadReceived(socket, (count > 0) ? static_cast<int>(count) : 0);
            if (count > 0)
                count = SocketBuffer_takeAhead(socket, buffer + received + taken, missing);
        }
    }
    ssize_t rc = taken + ((count > 0) ? count : 0);
    // With nothing new, what was waiting is all there is for now (an end or error then shows on the next
    // receive); with nothing at all, the receive's failure or the end of the stream (errno 0) is the result.
    if (missing > 0 && count <= 0 && taken == 0) {
        if (count == 0)
            errno = 0;
        rc = -1;
    }
    int saved = errno;
    int result = static_cast<int>(rc);
    FUNC_EXIT_RC(result);
    errno = saved;
    return rc;
}

char* Socket_getdata(int socket, int bytes, int* actual_len)
{
    FUNC_ENTRY;
    char* buffer = nullptr;
    // The packet reader refuses longer packets before asking; this keeps the buffers safe whoever asks.
    int largest = (bstate != nullptr && bstate->max_packet_size > 0 && bstate->max_packet_size < MAX_REMAINING_LENGTH)
        ? bstate->max_packet_size : MAX_REMAINING_LENGTH;
    *actual_len = 0;
    if (bytes < 0 || bytes > largest)
        Log_message(LOG_WARNING, -1, "Refused a packet body of %d bytes on socket %d: the largest accepted is %d bytes",
                    bytes, socket, largest);
    else if (bytes == 0)
        buffer = SocketBuffer_complete(socket);
    else {
        int capacity = 0;
        buffer = SocketBuffer_getQueuedData(socket, bytes, actual_len, &capacity);
        if (buffer != nullptr) {
            ssize_t received = Socket_receiveBody(socket, buffer, *actual_len, capacity);
            if (received < 0) {
                if (errno == 0 || !Socket_errorIsInterruption(Socket_error("recv - getdata", socket)))
                    buffer = nullptr;
            } else
                *actual_len += static_cast<int>(received);
        }
        if (buffer != nullptr) {
            if (*actual_len == bytes)
                SocketBuffer_complete(socket);
            else {
                SocketBuffer_interrupted(socket, *actual_len);
                Log_message(TRACE_MAXIMUM, TRACE_BODY_INCOMPLETE, nullptr, bytes, *actual_len);
            }
        }
    }
    FUNC_EXIT;
    return buffer;
}

int Socket_putdatas(int socket, char* buf0, int buf0len, int count, char** buffers, int* buflens)
{
    FUNC_ENTRY;
    int rc = 0;
    if (!Socket_noPendingWrites(socket)) {
        Log_message(LOG_SEVERE, -1, "Trying to write to socket %d for which there is already pending output", socket);
        rc = SOCKET_NOT_WRITTEN;
    } else if (count < 0 || count + 1 > MAX_WRITE_BUFFERS) {
        Log_message(LOG_SEVERE, -1, "Refused to write %d buffers as one packet on socket %d", count + 1, socket);
        rc = SOCKET_ERROR;
    } else {
        // One slot in front for the output held for the socket.
        iovec gathered[MAX_WRITE_BUFFERS + 1];
        iovec* iovecs = gathered + 1;
        int total = buf0len;
        iovecs[0] = iovec{buf0, static_cast<size_t>(buf0len)};
        for (int index = 0; index < count; ++index) {
            iovecs[index + 1] = iovec{buffers[index], static_cast<size_t>(buflens[index])};
            total += buflens[index];
        }
        char* held = nullptr;
        int held_length = SocketBuffer_held(socket, &held);
        // A burst of datagrams usually carries publications for the same few subscribers: the deliveries to the
        // first of them wait in the held output (the other sockets are written at once) and leave with one send.
        bool holdable = socket == state.hold_socket || state.hold_deliveries;
        if (holdable && SocketBuffer_hold(socket, iovecs, count + 1, total))
            rc = 0;
        else if (held_length > 0) {
            gathered[0] = iovec{held, static_cast<size_t>(held_length)};
            rc = Socket_writeBehindHeld(socket, gathered, count + 2, total);
        } else {
            unsigned long bytes = 0;
            rc = Socket_writev(socket, iovecs, count + 1, &bytes);
            if (rc != SOCKET_ERROR)
                rc = Socket_afterWrite(socket, iovecs, count + 1, total, bytes);
        }
    }
    FUNC_EXIT_RC(rc);
    return rc;
}

void Socket_flushHeld()
{
    FUNC_ENTRY;
    Socket_writeHeld(true);
    if (held_datagrams.count > 0)
        Socket_flushDatagrams();
    FUNC_EXIT;
}

int Socket_putdatasLent(int socket, char* buf0, int buf0len, int count, char** buffers, int* buflens)
{
    FUNC_ENTRY;
    int rc = Socket_putdatas(socket, buf0, buf0len, count, buffers, buflens);
    if (rc == SOCKET_INTERRUPTED && SocketBuffer_keepWriteBuffers(socket) != 0)
        rc = SOCKET_ERROR;
    FUNC_EXIT_RC(rc);
    return rc;
}

int Socket_writev(int socket, iovec* iovecs, int count, unsigned long* bytes)
{
    FUNC_ENTRY;
    int rc = 0;
    msghdr message{};
    message.msg_iov = iovecs;
    message.msg_iovlen = static_cast<size_t>(count);
    // A peer that has gone must give an error here, not a SIGPIPE that ends the broker.
    ssize_t written = sendmsg(socket, &message, MSG_NOSIGNAL);
    if (written < 0) {
        *bytes = 0;
        rc = Socket_errorIsInterruption(Socket_error("WSASend - putdatas", socket)) ? SOCKET_INTERRUPTED : SOCKET_ERROR;
        SocketSlot* slot = Socket_existingSlot(socket);
        if (slot != nullptr && rc == SOCKET_INTERRUPTED)
            slot->write_short = true;
    } else {
        *bytes = static_cast<unsigned long>(written);
        size_t offered = 0;
        for (int index = 0; index < count; ++index)
            offered += iovecs[index].iov_len;
        // A write the socket did not take whole means its buffer is full: the next write check asks about it.
        SocketSlot* slot = Socket_existingSlot(socket);
        if (slot != nullptr && static_cast<size_t>(written) < offered)
            slot->write_short = true;
    }
    FUNC_EXIT_RC(rc);
    return rc;
}

// pending_wset holds exactly the sockets of write_pending: the answer without a walk of the list.
int Socket_noPendingWrites(int socket)
{
    return !SocketSet_contains(&state.pending_wset, socket);
}

int Socket_nextCompletedWrite()
{
    FUNC_ENTRY;
    int socket = 0;
    if (state.completed_writes != nullptr && state.completed_writes->first != nullptr) {
        socket = *static_cast<int*>(state.completed_writes->first->content);
        Socket_removeNumberItem(state.completed_writes, state.completed_writes->first);
    }
    FUNC_EXIT_RC(socket);
    return socket;
}

// Datagrams.

int Socket_receiveDatagram(int socket, char* buffer, int size, sockaddr_in6* from)
{
    FUNC_ENTRY;
    socklen_t length = sizeof(sockaddr_in6);
    // MSG_TRUNC gives the datagram's real length, so a datagram larger than the buffer is known and refused
    // rather than read in part.
    ssize_t received = recvfrom(socket, buffer, static_cast<size_t>(size), MSG_TRUNC,
                                reinterpret_cast<sockaddr*>(from), &length);
    int rc = static_cast<int>(received);
    if (received > size) {
        errno = EMSGSIZE;
        rc = -1;
    } else if (received < 0)
        rc = -1;
    if (socket == state.burst_socket)
        state.burst_read = received >= 0;
    if (socket == state.hold_socket && received >= 0)
        state.hold_deliveries = true;
    int saved = errno;
    FUNC_EXIT_RC(rc);
    errno = saved;
    return rc;
}

int Socket_sendDatagram(int socket, const char* address, const char* buffer, int length)
{
    FUNC_ENTRY;
    int rc = -1;
    // The last text that converted, with its address: the answers of a pass mostly go to the sender just read.
    static char last_text[ADDRESS_TEXT_SIZE];
    static sockaddr_storage last_destination;
    static socklen_t last_len = 0;
    char host[ADDRESS_TEXT_SIZE];
    bool known = address != nullptr && last_len > 0 && strcmp(address, last_text) == 0;
    const char* colon = (address == nullptr || known) ? nullptr : strrchr(address, ':');
    size_t hostlen = (colon == nullptr) ? 0 : static_cast<size_t>(colon - address);
    sockaddr_storage destination{};
    socklen_t destination_len = 0;
    bool converted = false;
    if (known) {
        destination = last_destination;
        destination_len = last_len;
        converted = true;
    } else if (colon != nullptr && hostlen < sizeof host) {
        memcpy(host, address, hostlen);
        host[hostlen] = '\0';
        char* end = nullptr;
        long port = strtol(colon + 1, &end, 10);
        bool port_ok = end != colon + 1 && *end == '\0' && port >= 0 && port <= 65535;
        if (port_ok && strchr(host, ':') != nullptr) {
            // An IPv6 host, written in brackets.
            char* inner = host;
            if (inner[0] == '[') {
                ++inner;
                size_t innerlen = strlen(inner);
                if (innerlen > 0 && inner[innerlen - 1] == ']')
                    inner[innerlen - 1] = '\0';
            }
            auto* ipv6 = reinterpret_cast<sockaddr_in6*>(&destination);
            ipv6->sin6_family = AF_INET6;
            ipv6->sin6_port = htons(static_cast<uint16_t>(port));
            converted = inet_pton(AF_INET6, inner, &ipv6->sin6_addr) == 1;
            destination_len = sizeof(sockaddr_in6);
        } else if (port_ok) {
            auto* ipv4 = reinterpret_cast<sockaddr_in*>(&destination);
            ipv4->sin_family = AF_INET;
            ipv4->sin_port = htons(static_cast<uint16_t>(port));
            converted = inet_pton(AF_INET, host, &ipv4->sin_addr) == 1;
            destination_len = sizeof(sockaddr_in);
        }
    }
    if (converted && !known && strlen(address) < sizeof last_text) {
        memcpy(last_text, address, strlen(address) + 1);
        last_destination = destination;
        last_len = destination_len;
    }
    if (!converted) {
        // Never sent to an address that was not set: the writer reports the failure and sends nothing.
        errno = EINVAL;
        Socket_error("inet_pton", socket);
    } else if (Socket_holdDatagram(socket, &destination, destination_len, buffer, length))
        rc = 0;
    else if (sendto(socket, buffer, static_cast<size_t>(length), 0, reinterpret_cast<sockaddr*>(&destination),
                    destination_len) != length)
        Socket_error("sendto", socket);
    else
        rc = 0;
    FUNC_EXIT_RC(rc);
    return rc;
}

// Closing and errors.

void Socket_close(int socket)
{
    FUNC_ENTRY;
    if (SocketBuffer_heldSocket() == socket)
        Socket_writeHeld(false); // the last packets, such as a refusing CONNACK, still leave
    if (socket == state.hold_socket) {
        state.hold_socket = 0;
        state.hold_deliveries = false;
    }
    Socket_unwatch(socket); // before the close, while the number is still this socket's
    if (socket == state.burst_socket)
        state.burst_socket = 0;
    Socket_close_only(socket);
    bool pending = SocketSet_contains(&state.pending_wset, socket);
    SocketSet_remove(&state.pending_wset, socket);
    // The number may come back with the next socket opened in this cycle: it must not inherit this one's readiness.
    SocketSet_remove(&state.rset, socket);
    SocketSet_remove(&state.wset, socket);
    SocketSet_remove(&state.pending_ready, socket);

    if (state.connect_pending->count > 0)
        LinkedList_detachWith(state.connect_pending, &socket, LinkedList_intCompare);
    if (pending)
        LinkedList_detachWith(state.write_pending, &socket, LinkedList_intCompare);
    if (state.completed_writes->count > 0)
        LinkedList_detachWith(state.completed_writes, &socket, LinkedList_intCompare);
    SocketBuffer_cleanup(socket);
    Socket_removeNew(socket);

    SocketSlot* slot = Socket_existingSlot(socket);
    if (slot != nullptr && slot->listener != nullptr) {
        Socket_removeNumberItem(slot->listener->connections, slot->connection);
        Log_message(TRACE_MINIMUM, -1, "Removed socket %d from listener %d", socket, slot->listener->port);
        slot->listener = nullptr;
        slot->connection = nullptr;
    }
    if (Socket_leaveRotation(socket))
        Log_message(TRACE_MINIMUM, TRACE_REMOVED, nullptr, socket);
    else
        Log_message(TRACE_MINIMUM, TRACE_NOT_REMOVED, nullptr, socket);
    if (socket + 1 >= state.maxfdp1)
        Socket_recomputeMaxfdp1();
    FUNC_EXIT;
}

int Socket_close_only(int socket)
{
    FUNC_ENTRY;
    int rc = 0;
    if (socket < 0)
        rc = -1;
    else {
        if (held_datagrams.count > 0 && held_datagrams.socket == socket)
            Socket_flushDatagrams(); // the answers of the last passes still leave
        if (shutdown(socket, SHUT_RDWR) != 0)
            Socket_error("shutdown", socket);
        if (close(socket) != 0) {
            Socket_error("close", socket);
            rc = -1;
        }
    }
    FUNC_EXIT_RC(rc);
    return rc;
}

int Socket_error(const char* operation, int socket)
{
    FUNC_ENTRY;
    int error = errno;
    bool benign = (error == EINTR || error == EAGAIN || error == EINPROGRESS || error == EWOULDBLOCK);
    if (strcmp(operation, "shutdown") == 0 && (error == ENOTCONN || error == ECONNRESET))
        benign = true;
    if (!benign)
        Log_message(LOG_WARNING, MSG_SOCKET_ERROR, nullptr, error, strerror(error), operation, socket);
    FUNC_EXIT_RC(error);
    errno = error;
    return error;
}

// Addresses.

namespace {

// The decimal digits of value at `at`: the position after them.
char* Socket_writeDecimal(char* at, unsigned value)
{
    char digits[10];
    int count = 0;
    do {
        digits[count++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value > 0);
    while (count > 0)
        *at++ = digits[--count];
    return at;
}

} // namespace

ListenerRecord* Socket_getParentListener(int socket)
{
    FUNC_ENTRY;
    ListenerRecord* found = nullptr;
    if (state.listeners != nullptr && state.listeners->count == 1)
        found = static_cast<ListenerRecord*>(state.listeners->first->content);
    else {
        // An accepted socket is in the connections of the listener that accepted it, which its slot names.
        SocketSlot* slot = Socket_existingSlot(socket);
        ListenerRecord* accepted_by = (slot == nullptr) ? nullptr : slot->listener;
        LinkedListItem* item = nullptr;
        while (state.listeners != nullptr && LinkedList_next(state.listeners, &item) != nullptr) {
            auto* listener = static_cast<ListenerRecord*>(item->content);
            if (listener->socket == socket || listener == accepted_by) {
                found = listener;
                break;
            }
        }
    }
    FUNC_EXIT;
    return found;
}

char* Socket_getpeer(int socket)
{
    FUNC_ENTRY;
    static char unknown[] = "unknown";
    char* text = unknown;
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    if (getpeername(socket, reinterpret_cast<sockaddr*>(&peer), &length) != 0)
        Socket_error("getpeername", socket);
    else
        text = Socket_getaddrname(reinterpret_cast<sockaddr*>(&peer), socket);
    FUNC_EXIT;
    return text;
}

char* Socket_getaddrname(sockaddr* address, int socket)
{
    FUNC_ENTRY;
    static char text[ADDRESS_TEXT_SIZE];
    char host[INET6_ADDRSTRLEN];
    char built[ADDRESS_TEXT_SIZE];
    bool done = false;
    if (address->sa_family == AF_INET) {
        // Every datagram's sender is written so: the four numbers and the port by hand, without the formatters.
        auto* ipv4 = reinterpret_cast<sockaddr_in*>(address);
        const auto* bytes = reinterpret_cast<const unsigned char*>(&ipv4->sin_addr);
        char* at = built;
        for (int index = 0; index < 4; ++index) {
            at = Socket_writeDecimal(at, bytes[index]);
            *at++ = (index < 3) ? '.' : ':';
        }
        *Socket_writeDecimal(at, ntohs(ipv4->sin_port)) = '\0';
        done = true;
    } else if (address->sa_family == AF_INET6) {
        auto* ipv6 = reinterpret_cast<sockaddr_in6*>(address);
        if (inet_ntop(AF_INET6, &ipv6->sin6_addr, host, sizeof host) != nullptr) {
            snprintf(built, sizeof built, "[%s]:%d", host, ntohs(ipv6->sin6_port));
            done = true;
        }
    } else
        errno = EAFNOSUPPORT;
    if (done)
        memcpy(text, built, sizeof text);
    else
        Socket_error("WSAAddressToString", socket); // the text of the previous call stays
    FUNC_EXIT;
    return text;
}

int Socket_stringToAddress(int family, const char* text, void* destination)
{
    FUNC_ENTRY;
    int converted = inet_pton(family, text, destination);
    if (converted == 0)
        errno = EINVAL; // inet_pton sets no error number for text that is not an address
    int rc = (converted == 1) ? 0 : -1;
    FUNC_EXIT_RC(rc);
    return rc;
}

char* Socket_gethostname()
{
    FUNC_ENTRY;
    static char name[HOST_NAME_SIZE];
    if (gethostname(name, sizeof name - 1) != 0)
        Socket_error("gethostname", 0);
    name[sizeof name - 1] = '\0';
    FUNC_EXIT;
    return name;
}
