// Per-socket buffers for packets that arrive or leave in pieces: the header and body of a partial read, the gather
// list of a partial write. Knows bytes and sockets, not MQTT; only the socket layer drives it.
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

} // namespace

void SocketBuffer_initialize()
{
    FUNC_ENTRY;
    SocketBuffer_newDefQ();
    queues = LinkedList_create();
    writes = LinkedList_create();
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
    FUNC_EXIT;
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
