// Fuzz target of the outbound MQTT path: plays a remote broker that answers a bridge client with arbitrary bytes
// (CONNACK, SUBACK, PUBLISH or anything else) on a real socket pair, read and dispatched by the broker's own
// protocol layer and bridge; at the end the connection is deleted and the heap and the stack must be as before.
//
// Input: one control byte, then the bytes the remote sends, in chunks.
//   bits 0-3  chunk size - 1 (15: everything at once)
//   bit 4     the client has the notification will (the "1" and "0" state publications)
//   bit 5     the client asked for the bridge protocol version (noLocal)
//   bit 6     the remote's bytes are preceded by an accepted CONNACK, so that the rest meets a connected bridge
//   bit 7     a bridge time slice runs after every chunk (subscribing, timers, state changes)
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "bridge/Bridge.h"
#include "broker/Clients.h"
#include "log/Log.h"
#include "mqtt/MQTTProtocol.h"
#include "mqtt/MQTTProtocolClient.h"
#include "net/Socket.h"
#include "subs/SubsEngine.h"
#include "util/Heap.h"
#include "util/StackTrace.h"
#include "util/Tree.h"

namespace {

// More protocol passes than this for one chunk means the reading makes no progress.
constexpr int MAX_PASSES_PER_CHUNK = 20000;
constexpr uint8_t ACCEPTED_CONNACK[] = {0x20, 0x02, 0x00, 0x00};

void fail(const char* what)
{
    fprintf(stderr, "BridgeOut_fuzz: %s\n", what);
    abort();
}

bool readable(int socket)
{
    pollfd check{socket, POLLIN, 0};
    return poll(&check, 1, 0) > 0 && (check.revents & (POLLIN | POLLHUP | POLLERR)) != 0;
}

// A bridge connection with patterns in every direction, and its primary client connected over a socket pair with
// its CONNECT sent, as the bridge leaves it when the remote's CONNACK is awaited. The peer end is returned.
BridgeConnection* newBridge(int control, int* peer)
{
    BridgeConnection* connection = Bridge_new_connection(&bstate->bridge.connections, "fuzz");
    if (connection == nullptr)
        fail("no connection record");
    LinkedList_append(bstate->bridge.connections, connection, sizeof(BridgeConnection));
    LinkedList_append(connection->addresses, HEAP_STRDUP("127.0.0.1:1883"), 15);
    const struct {
        const char* pattern;
        int direction;
        const char* local;
        const char* remote;
    } patterns[] = {{"a/#", BRIDGE_BOTH, "local/", "remote/"}, {"", BRIDGE_IN, "in/exact", "r/exact"},
                    {"#", BRIDGE_IN, nullptr, nullptr}, {"+/x", BRIDGE_OUT, nullptr, "up/"}};
    for (const auto& entry : patterns) {
        BridgeTopic* topic = Bridge_new_topic(entry.pattern);
        topic->direction = entry.direction;
        topic->local_prefix = entry.local ? HEAP_STRDUP(entry.local) : nullptr;
        topic->remote_prefix = entry.remote ? HEAP_STRDUP(entry.remote) : nullptr;
        LinkedList_append(connection->topics, topic, sizeof(BridgeTopic));
    }
    connection->checked = 1;
    connection->state = BRIDGE_RUNNING;
    connection->current_address = connection->addresses->first;

    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0)
        fail("socketpair");
    auto* client = static_cast<ClientRecord*>(HEAP_ALLOC(sizeof(ClientRecord)));
    memset(client, 0, sizeof(ClientRecord));
    Clients_initializeLists(client);
    client->clientID = HEAP_STRDUP("fuzz.bridge");
    client->addr = HEAP_STRDUP("127.0.0.1:1883");
    client->socket = pair[0];
    client->outbound = 1;
    client->good = 1;
    client->noLocal = (control & 0x20) ? 1 : 0;
    client->keepAliveInterval = 60;
    client->cleansession = 1;
    client->protocol = PROTOCOL_MQTT;
    client->connect_state = 2;
    client->lastContact = static_cast<int64_t>(time(nullptr));
    client->bridge_context = connection;
    if (control & 0x10) {
        auto* will = static_cast<WillRecord*>(HEAP_ALLOC(sizeof(WillRecord)));
        will->topic = Bridge_notificationTopic(connection, client->clientID);
        will->msg = HEAP_STRDUP("0");
        will->retained = 1;
        will->qos = 0;
        client->will = will;
    }
    Socket_addSocket(client->socket, 1);
    Tree_add(bstate->clients, client, MQTTProtocol_recordSize(client));
    connection->primary = client;
    *peer = pair[1];
    return connection;
}

// The client of the connection while its socket is still the one it was given, else null.
ClientRecord* liveClient(BridgeConnection* connection, int socket)
{
    ClientRecord* client = connection->primary;
    return (client != nullptr && client->socket == socket) ? client : nullptr;
}

// Protocol passes over the client's socket while it has bytes to read, as the main loop would make them.
void serve(BridgeConnection* connection, int socket, int bridgeSlices)
{
    for (int passes = 0;; ++passes) {
        ClientRecord* client = liveClient(connection, socket);
        if (client == nullptr || !readable(socket))
            break;
        if (passes > MAX_PASSES_PER_CHUNK)
            fail("the protocol layer makes no progress on a readable socket");
        MQTTProtocol_timeslice(socket, client);
        MQTTProtocol_checkPendingWrites();
    }
    if (bridgeSlices)
        Bridge_timeslice(&bstate->bridge);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    signal(SIGPIPE, SIG_IGN); // as in the broker: a closed peer shows as a failed write, on either end
    Heap_initialize();
    Log_initialize();
    Log_getSettings()->log_level = LOG_FATAL;
    Log_getSettings()->trace_level = LOG_FATAL;
    bstate->clients = Tree_create(Clients_socketCompare);
    Tree_addIndex(bstate->clients, Clients_clientIDCompare);
    bstate->disconnected_clients = Tree_create(Clients_clientIDCompare);
    bstate->mqtts_clients = Tree_create(Clients_addrCompare);
    Tree_addIndex(bstate->mqtts_clients, Clients_clientIDCompare);
    bstate->disconnected_mqtts_clients = Tree_create(Clients_clientIDCompare);
    MQTTProtocol_initialize(bstate);
    Bridge_initialize(&bstate->bridge, nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const int control = data[0];
    const size_t chunk = ((control & 0x0F) == 0x0F) ? size : static_cast<size_t>(control & 0x0F) + 1;
    const int bridgeSlices = (control & 0x80) != 0;

    const size_t heapBefore = Heap_get_info()->current_size;
    const int depthBefore = StackTrace_getDepth();
    Socket_outInitialize();
    // A fresh engine per input: the retained messages and the bridge's local subscriptions go with it.
    bstate->subscription_engines = SubscriptionEngines_initialize();

    int peer = -1;
    BridgeConnection* connection = newBridge(control, &peer);
    const int socket = connection->primary->socket;
    if (control & 0x40) {
        if (write(peer, ACCEPTED_CONNACK, sizeof ACCEPTED_CONNACK) != sizeof ACCEPTED_CONNACK)
            fail("the remote could not write");
        serve(connection, socket, bridgeSlices);
        ClientRecord* client = liveClient(connection, socket);
        if (client == nullptr || !client->connected || client->connect_state != 3)
            fail("an accepted CONNACK did not connect the bridge client");
    }
    for (size_t offset = 1; offset < size && liveClient(connection, socket) != nullptr;) {
        size_t count = (size - offset < chunk) ? size - offset : chunk;
        ssize_t sent = write(peer, data + offset, count);
        if (sent <= 0)
            break; // the remote's buffer is full: the broker stopped reading, which is its right
        offset += static_cast<size_t>(sent);
        serve(connection, socket, bridgeSlices);
    }
    // The end of the input is the end of the remote's stream: the client must notice and close.
    shutdown(peer, SHUT_WR);
    serve(connection, socket, 0);
    if (ClientRecord* client = liveClient(connection, socket); client != nullptr && client->connected)
        fail("the end of the remote's stream did not end the connection");

    Bridge_deleteConnection1(connection);
    close(peer);
    if (bstate->bridge.connections != nullptr && bstate->bridge.connections->count != 0)
        fail("the deleted connection is still listed");
    LinkedList_free(bstate->bridge.connections);
    bstate->bridge.connections = nullptr;
    SubscriptionEngines_terminate(bstate->subscription_engines);
    bstate->subscription_engines = nullptr;
    Socket_outTerminate();
    if (bstate->clients->count != 0 || bstate->disconnected_clients->count != 0)
        fail("a client record outlived its connection");
    if (StackTrace_getDepth() != depthBefore)
        fail("function entries and exits out of balance");
    if (Heap_get_info()->current_size != heapBefore)
        fail("heap not back to where it was: a leak");
    return 0;
}
