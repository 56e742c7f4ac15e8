// The compare functions that order the client trees, a client's queued-message count, its own message lists and
// the texts it holds. The records themselves are declared in Clients.h; their lifecycle belongs to the protocol modules.
#include "broker/Clients.h"

#include <cstdint>
#include <cstring>

#include "util/Heap.h"

int Clients_socketCompare(void* a, void* b, int contentFlag)
{
    int first = static_cast<ClientRecord*>(a)->socket;
    int second = contentFlag ? static_cast<ClientRecord*>(b)->socket : *static_cast<int*>(b);
    return (first > second) ? -1 : (first == second) ? 0 : 1;
}

int Clients_clientIDCompare(void* a, void* b, int contentFlag)
{
    const char* key = contentFlag ? static_cast<ClientRecord*>(b)->clientID : static_cast<const char*>(b);
    return strcmp(static_cast<ClientRecord*>(a)->clientID, key);
}

int Clients_addrCompare(void* a, void* b, int contentFlag)
{
    const char* key = contentFlag ? static_cast<ClientRecord*>(b)->addr : static_cast<const char*>(b);
    return strcmp(static_cast<ClientRecord*>(a)->addr, key);
}

int Clients_queuedCount(ClientRecord* client)
{
    int count = 0;
    for (LinkedList* queue : client->queuedMsgs)
        count += queue ? queue->count : 0;
    return count;
}

void Clients_releaseText(ClientRecord* client, char* text)
{
    auto held = reinterpret_cast<uintptr_t>(client + 1);
    auto at = reinterpret_cast<uintptr_t>(text);
    if (text != nullptr && (at < held || at >= held + static_cast<uintptr_t>(client->held_text)))
        HEAP_FREE(text);
}

void Clients_initializeLists(ClientRecord* client)
{
    LinkedList* own = client->own_lists;
    client->inboundMsgs = &own[0];
    client->outboundMsgs = &own[1];
    for (int priority = 0; priority < PRIORITY_COUNT; ++priority)
        client->queuedMsgs[priority] = &own[2 + priority];
    for (LinkedList& list : client->own_lists)
        LinkedList_initialize(&list);
}
