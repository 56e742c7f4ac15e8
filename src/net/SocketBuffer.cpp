// Per-socket buffers for packets that arrive or leave in pieces: the header and body of a partial read, the gather
// list of a partial write, the output held for the socket being served. Knows bytes and sockets, not MQTT; only the
// socket layer drives it.
#include "net/SocketBuffer.h"

#include <cstring>

#include "log/Log.h"
#include "util/Heap.h"
#include "util/LinkedList.h"
#include "util/StackTrace.h"

namespace {

// Built-in trace formats.
constexpr int TRACE_REPLAYED_HEADER_BYTE = 19;
constexpr int TRACE_QUEUED_HEADER_BYTE = 20;

// The queue of the packet being read right now, unless that packet was interrupted before: then its queue is
// parked in `queues` and resumed from there. At most one parked queue and one pending write per socket.
SocketQueue* def_queue = nullptr;
LinkedList* queues = nullptr;
LinkedList* writes = nullptr;

// Read-ahead records by socket number, the sockets that have bytes waiting (in no particular order), and one
// emptied record kept for the next receive, so that a socket whose packets come one at a time allocates nothing.
ReadAhead** ahead_of = nullptr;
int ahead_capacity = 0;
int* ahead_sockets = nullptr;
int ahead_count = 0;
int ahead_sockets_size = 0;
ReadAhead* spare_ahead = nullptr;

// The held output. Outside the heap and the dumped module state; wiped whenever it empties.
int held_socket = 0;
int held_length = 0;
char held_data[HELD_OUTPUT_SIZE];

int SocketBuffer_queueCompare(void* content, void* key)
{
    return static_cast<SocketQueue*>(content)->socket == *static_cast<int*>(key);
}

int SocketBuffer_writeCompare(void* content, void* key)
{
    return static_cast<PendingWrite*>(content)->socket == *static_cast<int*>(key);
}

SocketQueue* SocketBuffer_findQueue(int socket)
{
    LinkedListItem* item = LinkedList_findItem(queues, &socket, SocketBuffer_queueCompare);
    return (item == nullptr) ? nullptr : static_cast<SocketQueue*>(item->content);
}

void SocketBuffer_resetQueue(SocketQueue* queue)
{
    queue->datalen = 0;
    queue->headerlen = 0;
    queue->index = 0;
    queue->socket = 0;
}

// The size to give a body buffer that holds `received` of `bytes` bytes: enough for the next step of arrival,
// never the whole announced length at once. Growth at least doubles, so a large body needs few steps.
int SocketBuffer_nextSize(int buflen, int received, int bytes)
{
    long long step = static_cast<long long>(received) + QUEUE_GROWTH_STEP;
    long long doubled = 2LL * buflen;
    long long wanted = (step > doubled) ? step : doubled;
    return (wanted < bytes) ? static_cast<int>(wanted) : bytes;
}

ReadAhead* SocketBuffer_findAhead(int socket)
{
    return (socket >= 0 && socket < ahead_capacity) ? ahead_of[socket] : nullptr;
}

bool SocketBuffer_reserveAhead(int socket)
{
    if (socket < ahead_capacity)
        return true;
    constexpr int STEP = 1024; // grown in steps: an entry is kept for every socket number up to the highest read
    int capacity = (socket / STEP + 1) * STEP;
    size_t bytes = sizeof(ReadAhead*) * static_cast<size_t>(capacity);
    void* grown = (ahead_of == nullptr) ? HEAP_ALLOC(bytes) : HEAP_REALLOC(ahead_of, bytes);
    if (grown == nullptr)
        return false; // reported by the heap
    ahead_of = static_cast<ReadAhead**>(grown);
    for (int index = ahead_capacity; index < capacity; ++index)
        ahead_of[index] = nullptr;
    ahead_capacity = capacity;
    return true;
}

// Room in the list of waiting sockets for one more, made before anything is received: bytes once received must
// never be dropped for want of a place.
bool SocketBuffer_reserveListed()
{
    if (ahead_count < ahead_sockets_size)
        return true;
    int size = (ahead_sockets_size == 0) ? 64 : ahead_sockets_size * 2;
    size_t bytes = sizeof(int) * static_cast<size_t>(size);
    void* grown = (ahead_sockets == nullptr) ? HEAP_ALLOC(bytes) : HEAP_REALLOC(ahead_sockets, bytes);
    if (grown == nullptr)
        return false; // reported by the heap
    ahead_sockets = static_cast<int*>(grown);
    ahead_sockets_size = size;
    return true;
}

void SocketBuffer_releaseAhead(ReadAhead* ahead)
{
    if (ahead->index >= 0) {
        int last = ahead_sockets[--ahead_count];
        if (ahead->index < ahead_count) {
            ahead_sockets[ahead->index] = last;
            ahead_of[last]->index = ahead->index;
        }
    }
    ahead_of[ahead->socket] = nullptr;
    if (spare_ahead == nullptr)
        spare_ahead = ahead;
    else
        HEAP_FREE(ahead);
}

} // namespace

void SocketBuffer_initialize()
{
    FUNC_ENTRY;
    SocketBuffer_newDefQ();
    queues = LinkedList_create();
    writes = LinkedList_create();
    // Like the default queue, the read-ahead areas for the usual socket numbers are made once, at the start.
    SocketBuffer_reserveAhead(0);
    SocketBuffer_reserveListed();
    spare_ahead = static_cast<ReadAhead*>(HEAP_ALLOC(sizeof(ReadAhead)));
    FUNC_EXIT;
}

void SocketBuffer_terminate()
{
    FUNC_ENTRY;
    if (writes != nullptr)
        LinkedList_free(writes); // the records only: their buffers went with SocketBuffer_cleanup or completion
    writes = nullptr;
    if (queues != nullptr) {
        LinkedListItem* item = nullptr;
        while (LinkedList_next(queues, &item) != nullptr) {
            auto* queue = static_cast<SocketQueue*>(item->content);
            if (queue->buf != nullptr)
                HEAP_FREE(queue->buf);
        }
        LinkedList_free(queues);
    }
    queues = nullptr;
    SocketBuffer_freeDefQ();
    for (int socket = 0; socket < ahead_capacity; ++socket) {
        if (ahead_of[socket] != nullptr)
            HEAP_FREE(ahead_of[socket]);
    }
    if (ahead_of != nullptr)
        HEAP_FREE(ahead_of);
    if (ahead_sockets != nullptr)
        HEAP_FREE(ahead_sockets);
    if (spare_ahead != nullptr)
        HEAP_FREE(spare_ahead);
    SocketBuffer_releaseHeld();
    ahead_of = nullptr;
    ahead_capacity = 0;
    ahead_sockets = nullptr;
    ahead_count = 0;
    ahead_sockets_size = 0;
    spare_ahead = nullptr;
    FUNC_EXIT;
}

void SocketBuffer_newDefQ()
{
    FUNC_ENTRY;
    def_queue = static_cast<SocketQueue*>(HEAP_ALLOC(sizeof(SocketQueue)));
    if (def_queue != nullptr) {
        memset(def_queue, 0, sizeof(SocketQueue));
        // The recorded size stays 0: the first body of any length sizes the buffer itself.
        def_queue->buf = static_cast<char*>(HEAP_ALLOC(DEFAULT_QUEUE_BUFFER));
    }
    FUNC_EXIT;
}

void SocketBuffer_freeDefQ()
{
    FUNC_ENTRY;
    if (def_queue != nullptr) {
        if (def_queue->buf != nullptr)
            HEAP_FREE(def_queue->buf);
        HEAP_FREE(def_queue);
    }
    def_queue = nullptr;
    FUNC_EXIT;
}

int SocketBuffer_getQueuedChar(int socket, char* c)
{
    FUNC_ENTRY;
    int rc = -2;
    SocketQueue* queue = SocketBuffer_findQueue(socket);
    if (queue != nullptr) {
        if (queue->index < queue->headerlen) {
            *c = queue->fixed_header[queue->index++];
            Log_message(TRACE_MAXIMUM, TRACE_REPLAYED_HEADER_BYTE, nullptr, queue->index, queue->headerlen);
            rc = 0;
        } else if (queue->index >= FIXED_HEADER_SIZE)
            Log_message(LOG_FATAL, -1, "header is already at full length");
    }
    FUNC_EXIT_RC(rc);
    return rc;
}

void SocketBuffer_queueChar(int socket, char c)
{
    FUNC_ENTRY;
    SocketQueue* queue = SocketBuffer_findQueue(socket);
    if (queue == nullptr) {
        queue = def_queue;
        if (queue->socket == 0) {
            queue->socket = socket;
            queue->index = 0;
            queue->datalen = 0;
        } else if (queue->socket != socket)
            Log_message(LOG_FATAL, -1, "attempt to reuse socket queue");
    }
    if (queue->index >= FIXED_HEADER_SIZE)
        Log_message(LOG_FATAL, -1, "socket queue fixed_header field full");
    else {
        queue->fixed_header[queue->index++] = c;
        queue->headerlen = queue->index;
    }
    Log_message(TRACE_MAXIMUM, TRACE_QUEUED_HEADER_BYTE, nullptr, queue->index, queue->headerlen);
    FUNC_EXIT;
}

void SocketBuffer_interrupted(int socket, int received)
{
    FUNC_ENTRY;
    SocketQueue* queue = SocketBuffer_findQueue(socket);
    if (queue == nullptr) {
        if (def_queue->socket != 0 && def_queue->socket != socket)
            Log_message(LOG_FATAL, -1, "attempt to reuse socket queue");
        queue = def_queue;
        queue->socket = socket;
        LinkedList_append(queues, queue, sizeof(SocketQueue) + queue->buflen);
        SocketBuffer_newDefQ();
    }
    queue->index = 0; // the next attempt replays the header from its first byte
    queue->datalen = received;
    FUNC_EXIT;
}

char* SocketBuffer_getQueuedData(int socket, int bytes, int* received, int* capacity)
{
    FUNC_ENTRY;
    SocketQueue* queue = SocketBuffer_findQueue(socket);
    if (queue != nullptr)
        *received = queue->datalen;
    else {
        queue = def_queue;
        *received = 0;
    }

    int wanted = SocketBuffer_nextSize(queue->buflen, *received, bytes);
    if (queue->buflen < wanted) {
        void* grown = (queue->buf == nullptr) ? HEAP_ALLOC(wanted) : HEAP_REALLOC(queue->buf, wanted);
        if (grown != nullptr) { // on failure the old buffer and the bytes in it stay, as realloc leaves them
            queue->buf = static_cast<char*>(grown);
            queue->buflen = wanted;
        }
    }
    *capacity = (queue->buflen < bytes) ? queue->buflen : bytes;

    // Without room for another byte (the heap could not grow the buffer, and has said so) the read cannot go on.
    char* buffer = (*capacity > *received || *received == bytes) ? queue->buf : nullptr;
    FUNC_EXIT;
    return buffer;
}

char* SocketBuffer_complete(int socket)
{
    FUNC_ENTRY;
    SocketQueue* queue = SocketBuffer_findQueue(socket);
    if (queue != nullptr) {
        SocketBuffer_freeDefQ();
        def_queue = queue;
        LinkedList_detach(queues, queue);
    }
    SocketBuffer_resetQueue(def_queue);
    FUNC_EXIT;
    return def_queue->buf;
}

void SocketBuffer_cleanup(int socket)
{
    FUNC_ENTRY;
    PendingWrite* pending = SocketBuffer_getWrite(socket);
    if (pending != nullptr) {
        SocketBuffer_freeWriteBuffers(pending);
        LinkedList_remove(writes, pending);
    }
    SocketQueue* queue = SocketBuffer_findQueue(socket);
    if (queue != nullptr) {
        if (queue->buf != nullptr)
            HEAP_FREE(queue->buf);
        LinkedList_remove(queues, queue);
    }
    if (def_queue->socket == socket)
        SocketBuffer_resetQueue(def_queue);
    if (ReadAhead* ahead = SocketBuffer_findAhead(socket))
        SocketBuffer_releaseAhead(ahead);
    if (held_socket == socket)
        SocketBuffer_releaseHeld();
    FUNC_EXIT;
}

// The read-ahead operations run several times for every packet read: no stack-trace entries, like the containers.

char* SocketBuffer_aheadSpace(int socket, int* room)
{
    *room = 0;
    ReadAhead* ahead = SocketBuffer_findAhead(socket);
    if (ahead == nullptr && socket >= 0 && SocketBuffer_reserveAhead(socket) && SocketBuffer_reserveListed()) {
        ahead = spare_ahead;
        spare_ahead = nullptr;
        if (ahead == nullptr)
            ahead = static_cast<ReadAhead*>(HEAP_ALLOC(sizeof(ReadAhead)));
        if (ahead != nullptr) {
            ahead->socket = socket;
            ahead->start = 0;
            ahead->end = 0;
            ahead->index = -1; // listed once bytes are in it
            ahead_of[socket] = ahead;
        }
    }
    if (ahead == nullptr)
        return nullptr;
    if (ahead->start == ahead->end)
        ahead->start = ahead->end = 0;
    *room = READ_AHEAD_SIZE - ahead->end;
    return ahead->data + ahead->end;
}

void SocketBuffer_aheadReceived(int socket, int count)
{
    ReadAhead* ahead = SocketBuffer_findAhead(socket);
    if (ahead == nullptr)
        return;
    if (count > 0)
        ahead->end += count;
    if (ahead->start == ahead->end)
        SocketBuffer_releaseAhead(ahead);
    else if (ahead->index < 0) { // room was made by SocketBuffer_aheadSpace
        ahead->index = ahead_count;
        ahead_sockets[ahead_count++] = socket;
    }
}

int SocketBuffer_takeAhead(int socket, char* destination, int count)
{
    ReadAhead* ahead = SocketBuffer_findAhead(socket);
    int taken = 0;
    if (ahead != nullptr && count > 0) {
        int waiting = ahead->end - ahead->start;
        taken = (waiting < count) ? waiting : count;
        memcpy(destination, ahead->data + ahead->start, static_cast<size_t>(taken));
        // What was handed out is not kept: the area is reused, and bytes such as a CONNECT's password would
        // otherwise stay in it for every later dump to show.
        memset(ahead->data + ahead->start, 0, static_cast<size_t>(taken));
        ahead->start += taken;
        if (ahead->start == ahead->end)
            SocketBuffer_releaseAhead(ahead);
    }
    return taken;
}

int SocketBuffer_peekAhead(int socket, char* destination, int count)
{
    ReadAhead* ahead = SocketBuffer_findAhead(socket);
    int copied = 0;
    if (ahead != nullptr && count > 0) {
        int waiting = ahead->end - ahead->start;
        copied = (waiting < count) ? waiting : count;
        memcpy(destination, ahead->data + ahead->start, static_cast<size_t>(copied));
    }
    return copied;
}

int SocketBuffer_aheadSockets(const int** sockets)
{
    *sockets = ahead_sockets;
    return ahead_count;
}

void SocketBuffer_pendingWrite(int socket, int count, iovec* iovecs, int total, int written)
{
    FUNC_ENTRY;
    auto* pending = static_cast<PendingWrite*>(HEAP_ALLOC(sizeof(PendingWrite)));
    if (pending != nullptr) {
        memset(pending, 0, sizeof(PendingWrite));
        pending->socket = socket;
        pending->total = total;
        pending->count = (count > MAX_WRITE_BUFFERS) ? MAX_WRITE_BUFFERS : count;
        pending->written = written;
        memcpy(pending->iovecs, iovecs, sizeof(iovec) * static_cast<size_t>(pending->count));
        LinkedList_append(writes, pending, sizeof(PendingWrite));
    }
    FUNC_EXIT;
}

PendingWrite* SocketBuffer_getWrite(int socket)
{
    FUNC_ENTRY;
    LinkedListItem* item = LinkedList_findItem(writes, &socket, SocketBuffer_writeCompare);
    PendingWrite* pending = (item == nullptr) ? nullptr : static_cast<PendingWrite*>(item->content);
    FUNC_EXIT;
    return pending;
}

int SocketBuffer_writeComplete(int socket)
{
    FUNC_ENTRY;
    int rc = LinkedList_removeWith(writes, &socket, SocketBuffer_writeCompare);
    FUNC_EXIT_RC(rc);
    return rc;
}

PendingWrite* SocketBuffer_updateWrite(int socket, char* topic, char* payload)
{
    FUNC_ENTRY;
    PendingWrite* pending = SocketBuffer_getWrite(socket);
    // Four buffers are a QoS 0 PUBLISH: header, topic length, topic, payload.
    if (pending != nullptr && pending->count == 4) {
        pending->iovecs[2].iov_base = topic;
        pending->iovecs[3].iov_base = payload;
    }
    FUNC_EXIT;
    return pending;
}

int SocketBuffer_keepWriteBuffers(int socket)
{
    FUNC_ENTRY;
    int rc = 0;
    PendingWrite* pending = SocketBuffer_getWrite(socket);
    long offset = 0;
    for (int index = 0; pending != nullptr && index < pending->count; ++index) {
        iovec& buffer = pending->iovecs[index];
        long end = offset + static_cast<long>(buffer.iov_len);
        bool owned = index < 2 || (index == 3 && pending->count == MAX_WRITE_BUFFERS);
        if (owned && buffer.iov_base != nullptr) {
            // A buffer already written whole is never read again; the others keep their bytes at their offsets.
            // A copy of a secret (a bridge CONNECT with its password) is itself secret.
            void* copy = nullptr;
            if (end > pending->written && buffer.iov_len > 0)
                copy = Heap_isSecret(buffer.iov_base) ? HEAP_ALLOC_SECRET(buffer.iov_len) : HEAP_ALLOC(buffer.iov_len);
            if (copy != nullptr)
                memcpy(copy, buffer.iov_base, buffer.iov_len);
            else if (end > pending->written && buffer.iov_len > 0)
                rc = -1;
            buffer.iov_base = copy;
        }
        offset = end;
    }
    FUNC_EXIT_RC(rc);
    return rc;
}

void SocketBuffer_freeWriteBuffers(PendingWrite* pending)
{
    FUNC_ENTRY;
    // The writers allocated the header and the small body buffers; topics and payloads belong to publications.
    const int owned[] = {0, 1, 3};
    for (int index : owned) {
        if (index == 3 && pending->count != 5)
            continue;
        if (index < pending->count && pending->iovecs[index].iov_base != nullptr) {
            HEAP_FREE(pending->iovecs[index].iov_base);
            pending->iovecs[index].iov_base = nullptr; // released exactly once, whoever asks again
        }
    }
    FUNC_EXIT;
}

// The held output runs for every small packet written: no stack-trace entries, like the read-ahead.

bool SocketBuffer_hold(int socket, const iovec* iovecs, int count, int total)
{
    if (socket <= 0 || (held_socket != 0 && held_socket != socket) || total > HELD_OUTPUT_SIZE - held_length)
        return false;
    for (int index = 0; index < count; ++index) {
        if (iovecs[index].iov_len > 0)
            memcpy(held_data + held_length, iovecs[index].iov_base, iovecs[index].iov_len);
        held_length += static_cast<int>(iovecs[index].iov_len);
    }
    held_socket = socket;
    return true;
}

int SocketBuffer_held(int socket, char** bytes)
{
    *bytes = held_data;
    return (socket > 0 && socket == held_socket) ? held_length : 0;
}

int SocketBuffer_heldSocket()
{
    return held_socket;
}

void SocketBuffer_releaseHeld()
{
    memset(held_data, 0, static_cast<size_t>(held_length));
    held_length = 0;
    held_socket = 0;
}
