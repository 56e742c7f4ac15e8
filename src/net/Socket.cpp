// Every TCP socket of the broker and the UDP sockets of MQTT-S listeners: listeners, accepted and outbound sockets,
// the wait for ready sockets handed out one per pass, and reads and writes that survive partial transfer. Knows no packets.
#include "net/Socket.h"

#include <cstring>

#include "util/Heap.h"
#include "util/StackTrace.h"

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
    LinkedList_free(listener->connections);
    LinkedList_free(listener->multicast_groups);
    if (listener->advertise) {
        if (listener->advertise->address)
            HEAP_FREE(listener->advertise->address);
        HEAP_FREE(listener->advertise);
    }
    HEAP_FREE(listener);
    FUNC_EXIT;
}
