// The broker's outbound MQTT client, used by bridges: address texts, connecting to another broker, SUBSCRIBE, and
// the answers that only an outbound client receives (SUBACK, UNSUBACK, PINGRESP). The bridge owns the policy.
#include "mqtt/MQTTProtocolOut.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "broker/Clients.h"
#include "log/Log.h"
#include "mqtt/MQTTPacket.h"
#include "mqtt/MQTTPacketOut.h"
#include "mqtt/MQTTProtocol.h"
#include "mqtt/MQTTProtocolClient.h"
#include "net/Socket.h"
#include "util/Heap.h"
#include "util/StackTrace.h"

namespace {

constexpr int MSG_BAD_ADDRESS = 92;
constexpr int MSG_PINGRESP_NOT_OUTBOUND = 71;
constexpr int PROTOCOL_PINGRESP_IN = 21;
constexpr int PROTOCOL_SUBACK_IN = 23;
constexpr int PROTOCOL_UNSUBACK_IN = 24;
constexpr long MAX_PORT = 65535;

char host_buffer[MAX_ADDRESS_HOST + 1];

// The port text after the colon: decimal digits only, 1 to 65535; -1 otherwise.
int MQTTProtocol_parsePort(const char* text)
{
    if (*text == '\0' || strspn(text, "0123456789") != strlen(text) || strlen(text) > 5)
        return -1;
    long port = strtol(text, nullptr, 10);
    return (port >= 1 && port <= MAX_PORT) ? static_cast<int>(port) : -1;
}

// Starts the TCP connection of a record that is in no tree, and adds it to the tree that fits the outcome:
// `clients` (indexed by socket) while the socket lives, else disconnected_clients with socket 0.
void MQTTProtocol_open(const char* address, ClientRecord* client, bool probe)
{
    FUNC_ENTRY;
    int port = 0;
    const char* host = MQTTProtocol_addressPort(address, &port);
    int rc = -1;
    client->connect_state = 0;
    if (host == nullptr)
        Log_message(LOG_WARNING, MSG_BAD_ADDRESS, nullptr, address);
    else
        rc = Socket_new(host, port, client);
    if (rc == EINPROGRESS || rc == EWOULDBLOCK)
        client->connect_state = 1; // the bridge sends CONNECT when the socket is reported ready
    else if (rc == 0) {
        client->connect_state = 2;
        client->lastContact = static_cast<int64_t>(time(nullptr));
        if (!probe && MQTTPacket_send_connect(client) == MQTTPACKET_SEND_ERROR)
            client->connect_state = 0;
    }
    if (client->connect_state == 0 && client->socket > 0)
        Socket_close(client->socket);
    if (client->connect_state == 0) {
        client->socket = 0;
        Tree_add(bstate->disconnected_clients, client, MQTTProtocol_recordSize(client));
    } else
        Tree_add(bstate->clients, client, MQTTProtocol_recordSize(client));
    FUNC_EXIT;
}

} // namespace

// Takes the record out of whichever tree holds it (parked first), so that it can be added again under a new socket.
void MQTTProtocol_takeOut(ClientRecord* client)
{
    FUNC_ENTRY;
    if (!MQTTProtocol_removeFromTree(bstate->disconnected_clients, client))
        MQTTProtocol_removeFromTree(bstate->clients, client);
    FUNC_EXIT;
}

ClientRecord* MQTTProtocol_outboundRecord(char* clientID)
{
    FUNC_ENTRY;
    ClientRecord* client = nullptr;
    TreeNode* node = Tree_find(bstate->disconnected_clients, clientID);
    if (node == nullptr)
        node = Tree_findIndex(bstate->clients, clientID, 1);
    if (node != nullptr) {
        // A parked session of this identifier: it keeps its queued messages and its own identifier string.
        client = static_cast<ClientRecord*>(node->content);
        MQTTProtocol_takeOut(client);
        HEAP_FREE(clientID);
        client->discardedMsgs = 0;
        client->msgID = 0;
        client->connect_state = 0;
        client->ping_outstanding = 0;
        client->connected = 0;
        MQTTProtocol_clearWill(client);
    } else {
        client = static_cast<ClientRecord*>(HEAP_ALLOC(sizeof(ClientRecord)));
        memset(client, 0, sizeof(ClientRecord));
        Clients_initializeLists(client);
        client->clientID = clientID;
    }
    FUNC_EXIT;
    return client;
}

const char* MQTTProtocol_addressPort(const char* address, int* port)
{
    FUNC_ENTRY;
    const char* colon = strrchr(address, ':');
    const char* bracket = strrchr(address, ']');
    // In "[::1]" the last colon belongs to the IPv6 host: there is no port.
    if (colon != nullptr && address[0] == '[' && (bracket == nullptr || colon < bracket))
        colon = nullptr;
    size_t length = (colon == nullptr) ? strlen(address) : static_cast<size_t>(colon - address);
    *port = (colon == nullptr) ? DEFAULT_BRIDGE_PORT : MQTTProtocol_parsePort(colon + 1);
    const char* host = nullptr;
    if (length <= static_cast<size_t>(MAX_ADDRESS_HOST) && *port > 0) {
        memcpy(host_buffer, address, length);
        host_buffer[length] = '\0';
        if (length > 0 && host_buffer[length - 1] == ']')
            host_buffer[length - 1] = '\0';
        host = host_buffer;
    }
    FUNC_EXIT;
    return host;
}

ClientRecord* MQTTProtocol_connect(const char* address, char* clientID, int cleansession, int try_private,
                                   int keepalive, WillRecord* will, const char* username, const char* password,
                                   bool probe)
{
    FUNC_ENTRY;
    ClientRecord* client = MQTTProtocol_outboundRecord(clientID);
    Clients_releaseText(client, client->addr);
    client->addr = HEAP_STRDUP(address);
    client->good = 1;
    client->outbound = 1;
    client->keepAliveInterval = keepalive;
    client->cleansession = cleansession ? 1 : 0;
    client->will = will;
    client->noLocal = try_private ? 1 : 0;
    client->username = username;
    client->password = password;
    client->lastContact = static_cast<int64_t>(time(nullptr));
    client->protocol = PROTOCOL_MQTT;
    client->closing = 0;
    MQTTProtocol_open(address, client, probe);
    FUNC_EXIT;
    return client;
}

void MQTTProtocol_reconnect(const char* address, ClientRecord* client, bool probe)
{
    FUNC_ENTRY;
    MQTTProtocol_takeOut(client);
    client->good = 1;
    client->ping_outstanding = 0;
    client->connect_state = 0;
    client->connected = 0;
    client->closing = 0;
    if (client->cleansession)
        client->msgID = 0;
    if (client->addr == nullptr || strcmp(client->addr, address) != 0) {
        Clients_releaseText(client, client->addr);
        client->addr = HEAP_STRDUP(address);
    }
    MQTTProtocol_open(address, client, probe);
    FUNC_EXIT;
}

int MQTTProtocol_takeOverConnection(ClientRecord* client, ClientRecord* probe, const char* address)
{
    FUNC_ENTRY;
    int rc = -1;
    if (probe->socket > 0 && MQTTProtocol_removeFromTree(bstate->clients, probe)) {
        int socket = probe->socket;
        probe->socket = 0;
        probe->connect_state = 0;
        Tree_add(bstate->disconnected_clients, probe, MQTTProtocol_recordSize(probe));
        MQTTProtocol_takeOut(client);
        client->socket = socket;
        client->good = 1;
        client->connected = 0;
        client->ping_outstanding = 0;
        client->closing = 0;
        Clients_releaseText(client, client->addr);
        client->addr = HEAP_STRDUP(address);
        Tree_add(bstate->clients, client, MQTTProtocol_recordSize(client));
        client->connect_state = 2;
        if (MQTTPacket_send_connect(client) != MQTTPACKET_SEND_ERROR)
            rc = 0;
    }
    FUNC_EXIT_RC(rc);
    return rc;
}

int MQTTProtocol_subscribe(ClientRecord* client, LinkedList* topics, LinkedList* qoss)
{
    FUNC_ENTRY;
    int msgid = MQTTProtocol_assignMsgId(client);
    int rc = MQTTPacket_send_subscribe(topics, qoss, msgid, 0, client->socket, client->clientID);
    FUNC_EXIT_RC(rc);
    return rc;
}

// The granted QoS values are not examined: a bridge asks for QoS 2 and takes what the peer gives.
int MQTTProtocol_handleSubacks(void* packet, int socket, ClientRecord* client)
{
    FUNC_ENTRY;
    auto* suback = static_cast<Suback*>(packet);
    Log_message(TRACE_PROTOCOL, PROTOCOL_SUBACK_IN, nullptr, socket, client->clientID, suback->msgId);
    MQTTPacket_freeSuback(suback);
    int rc = 0;
    FUNC_EXIT_RC(rc);
    return rc;
}

int MQTTProtocol_handleUnsubacks(void* packet, int socket, ClientRecord* client)
{
    FUNC_ENTRY;
    auto* unsuback = static_cast<Ack*>(packet);
    Log_message(TRACE_PROTOCOL, PROTOCOL_UNSUBACK_IN, nullptr, socket, client->clientID, unsuback->msgId);
    MQTTPacket_free_packet(unsuback);
    int rc = 0;
    FUNC_EXIT_RC(rc);
    return rc;
}

int MQTTProtocol_handlePingresps(void* packet, int socket, ClientRecord* client)
{
    FUNC_ENTRY;
    Log_message(TRACE_PROTOCOL, PROTOCOL_PINGRESP_IN, nullptr, socket, client->clientID);
    if (client->outbound)
        client->ping_outstanding = 0;
    else
        Log_message(LOG_WARNING, MSG_PINGRESP_NOT_OUTBOUND, nullptr, client->clientID);
    MQTTPacket_free_packet(packet);
    int rc = 0;
    FUNC_EXIT_RC(rc);
    return rc;
}
