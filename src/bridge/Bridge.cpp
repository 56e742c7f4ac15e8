// Outbound bridge connections to other brokers: their records, states and timers, fail-over between addresses and
// the return to the main one, and the connection commands. Topic mapping and notifications are in BridgeTopics.cpp.
#include "bridge/Bridge.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <initializer_list>

#include "broker/Clients.h"
#include "broker/Protocol.h"
#include "log/Log.h"
#include "mqtt/MQTTPacket.h"
#include "mqtt/MQTTPacketOut.h"
#include "mqtt/MQTTProtocol.h"
#include "mqtt/MQTTProtocolClient.h"
#include "mqtt/MQTTProtocolOut.h"
#include "net/Socket.h"
#include "util/Heap.h"
#include "util/StackTrace.h"

namespace {

constexpr int DEFAULT_KEEPALIVE_INTERVAL = 60;
constexpr int DEFAULT_THRESHOLD = 10;
constexpr int DEFAULT_IDLE_TIMEOUT = 60;
constexpr int CLEANSESSION_NOT_SET = -1;
// Every connection's state is checked this often (seconds).
constexpr int TRANSMISSION_CONTROL_INTERVAL = 5;
// A failed address is tried again after this many seconds.
constexpr int RETRY_INTERVAL = 20;
// The time allowed for a connection attempt when keepalive_interval is 0.
constexpr int DEFAULT_ATTEMPT_LIMIT = 30;
// Keep-alive values below this are sent as SHORTEST_KEEPALIVE.
constexpr int MIN_KEEPALIVE = 6;
constexpr int SHORTEST_KEEPALIVE = 5;
// connack_rc from each connection attempt until a CONNACK arrives.
constexpr int CONNACK_AWAITED = 99;
constexpr size_t MAX_BRIDGE_CLIENTID = 23;
constexpr size_t HOSTNAME_PART = 14;

// Message numbers of this module.
constexpr int MSG_SWITCHING_BACK = 0; // logged with its own text
constexpr int TRACE_SLOT_STATE = 28;
constexpr int MSG_CLIENTID_IN_USE = 56;
constexpr int MSG_CONNECTION_DELETED = 57;
constexpr int MSG_CONNECTION_NOT_LISTED = 58;
constexpr int MSG_NO_SUCH_CONNECTION = 59;
constexpr int MSG_CONNECTION_STOPPING = 60;
constexpr int MSG_CONNECTION_NOT_RUNNING = 61;
constexpr int MSG_CONNECTION_STOPPED = 62;
constexpr int MSG_LAZY_IDLE = 63;
constexpr int MSG_STANDARD_RETRY = 99;
constexpr int MSG_SECONDARY_CREATED = 123;
constexpr int MSG_PRIMARY_CREATED = 124;
constexpr int MSG_CLIENT_NOT_CREATED = 125;
constexpr int MSG_RECONNECTING = 127;
constexpr int MSG_ATTEMPT_TIMED_OUT = 128;
constexpr int MSG_SOCKET_ERROR_UNREAD = 129;
constexpr int MSG_CONNECT_FAILED = 130;
constexpr int MSG_CONNACK_REFUSED = 132;
constexpr int MSG_CONNECTED = 133;
constexpr int MSG_SECONDARY_CLOSED = 134;
constexpr int MSG_DUPLICATE_NAME = 144;
constexpr int PROTOCOL_CONNACK_IN = 1;

enum Slot : int { PRIMARY = 0, SECONDARY = 1 };

// The broker's bridge record, given by Bridge_initialize; its connection list is created with the first connection.
Bridge* bridge_record = nullptr;
// When the last transmission-control pass ran; 0 makes the first time slice run one.
int64_t last_control = 0;

int64_t Bridge_now()
{
    return static_cast<int64_t>(time(nullptr));
}

int Bridge_nameCompare(void* content, void* key)
{
    return strcmp(static_cast<BridgeConnection*>(content)->name, static_cast<const char*>(key)) == 0;
}

int Bridge_stringCompare(void* content, void* key)
{
    return strcmp(static_cast<char*>(content), static_cast<const char*>(key)) == 0;
}

void Bridge_freeString(char* text)
{
    if (text != nullptr)
        HEAP_FREE(text);
}

ClientRecord*& Bridge_slotClient(BridgeConnection* connection, Slot slot)
{
    return (slot == PRIMARY) ? connection->primary : connection->secondary;
}

const char* Bridge_firstAddress(const BridgeConnection* connection)
{
    return static_cast<const char*>(connection->addresses->first->content);
}

// The address a slot connects to: the secondary always probes the main (first) address.
const char* Bridge_slotAddress(const BridgeConnection* connection, Slot slot)
{
    if ((slot == SECONDARY && !connection->round_robin) || connection->current_address == nullptr)
        return Bridge_firstAddress(connection);
    return static_cast<const char*>(connection->current_address->content);
}

// 1 when a CONNECT to this address should carry the bridge protocol version: try_private is on and the address
// has not refused that version since the connection was made.
int Bridge_bridgeVersionFor(const BridgeConnection* connection, const char* address)
{
    // MQTT-S has no bridge protocol version.
    if (!connection->try_private || connection->protocol != PROTOCOL_MQTT)
        return 0;
    return (connection->standard_addresses != nullptr &&
            LinkedList_findItem(connection->standard_addresses, const_cast<char*>(address), Bridge_stringCompare) !=
                nullptr)
               ? 0
               : 1;
}

void Bridge_freeTopics(LinkedList* topics)
{
    FUNC_ENTRY;
    LinkedListItem* item = nullptr;
    while (LinkedList_next(topics, &item)) {
        auto* topic = static_cast<BridgeTopic*>(item->content);
        Bridge_freeString(topic->pattern);
        Bridge_freeString(topic->local_prefix);
        Bridge_freeString(topic->remote_prefix);
    }
    LinkedList_free(topics); // and the BridgeTopic records themselves
    FUNC_EXIT;
}

// The notification will of a new client: "0" on the notification topic, published by the remote broker when
// the bridge goes away without a DISCONNECT.
WillRecord* Bridge_newWill(const BridgeConnection* connection, const char* clientID)
{
    FUNC_ENTRY;
    auto* will = static_cast<WillRecord*>(HEAP_ALLOC(sizeof(WillRecord)));
    if (will != nullptr) {
        will->topic = Bridge_notificationTopic(connection, clientID);
        will->msg = HEAP_STRDUP("0");
        // Retained, so that after an abrupt loss the remote broker's retained state reads "0" and not the "1" of
        // the connection's start, as it does after an orderly close.
        will->retained = 1;
        will->qos = 0;
    }
    FUNC_EXIT;
    return will;
}

bool Bridge_clientIDInUse(const char* clientID)
{
    FUNC_ENTRY;
    bool used = false;
    LinkedListItem* item = nullptr;
    while (!used && LinkedList_next(bridge_record->connections, &item) != nullptr) {
        auto* other = static_cast<BridgeConnection*>(item->content);
        used = other->primary != nullptr && strcmp(other->primary->clientID, clientID) == 0;
    }
    FUNC_EXIT;
    return used;
}

// Creates the client of a slot and starts its first connection attempt.
void Bridge_newConnection(BridgeConnection* connection, Slot slot)
{
    FUNC_ENTRY;
    char* clientID = Bridge_clientID(connection, slot == SECONDARY, Socket_gethostname());
    if (slot == PRIMARY)
        connection->current_address = connection->addresses->first;
    Log_message(LOG_INFO, (slot == PRIMARY) ? MSG_PRIMARY_CREATED : MSG_SECONDARY_CREATED, nullptr,
                connection->name);
    if (Bridge_clientIDInUse(clientID)) {
        Log_message(LOG_WARNING, MSG_CLIENTID_IN_USE, nullptr, connection->name, clientID);
        HEAP_FREE(clientID);
        connection->state = BRIDGE_DELETING;
    } else {
        connection->connack_rc = CONNACK_AWAITED;
        // A multicast group answers nothing and has no session for a will.
        WillRecord* will = (connection->notifications && connection->protocol != PROTOCOL_MQTTS_MULTICAST)
                               ? Bridge_newWill(connection, clientID)
                               : nullptr;
        int cleansession = (connection->cleansession != CLEANSESSION_NOT_SET) ? connection->cleansession
                                                                              : (connection->addresses->count > 1);
        const char* address = Bridge_slotAddress(connection, slot);
        int keepalive = (connection->keepalive_interval < MIN_KEEPALIVE) ? SHORTEST_KEEPALIVE
                                                                         : connection->keepalive_interval;
        ClientRecord* client = nullptr;
        if (connection->protocol != PROTOCOL_MQTT)
            client = Bridge_newMQTTSClient(connection, address, clientID, cleansession, keepalive, will);
        else
            client = MQTTProtocol_connect(address, clientID, cleansession, Bridge_bridgeVersionFor(connection, address),
                                          keepalive, will, connection->username, connection->password,
                                          slot == SECONDARY);
        if (client == nullptr)
            Log_message(LOG_WARNING, MSG_CLIENT_NOT_CREATED, nullptr);
        else {
            client->bridge_context = connection;
            Bridge_slotClient(connection, slot) = client;
            if (connection->protocol == PROTOCOL_MQTTS_MULTICAST && client->connected)
                Bridge_subscribe(connection, client); // usable at once
        }
    }
    FUNC_EXIT;
}

// A new attempt for a client that is neither connected nor connecting. After an attempt with the bridge protocol
// version that got no CONNACK, or the refusal of that version, the standard version is tried at once; otherwise
// a failed address is retried every RETRY_INTERVAL seconds, the primary moving on to the next address each time.
void Bridge_reconnectClient(BridgeConnection* connection, ClientRecord* client, const char* address, bool probe)
{
    if (connection->protocol == PROTOCOL_MQTT)
        MQTTProtocol_reconnect(address, client, probe);
    else
        Bridge_reconnectMQTTSClient(connection, client, address);
}

void Bridge_restartConnection(BridgeConnection* connection, Slot slot)
{
    FUNC_ENTRY;
    ClientRecord* client = Bridge_slotClient(connection, slot);
    int64_t now = Bridge_now();
    bool probe = (slot == SECONDARY);
    if (!probe && connection->try_private && client->noLocal &&
        (connection->connack_rc == CONNACK_AWAITED || connection->connack_rc == CONNACK_BAD_PROTOCOL)) {
        const char* address = Bridge_slotAddress(connection, slot);
        client->noLocal = 0;
        Log_message(LOG_INFO, MSG_STANDARD_RETRY, nullptr, connection->name, address);
        Bridge_reconnectClient(connection, client, address, false);
        client->lastContact = now;
    } else if (difftime(static_cast<time_t>(now), static_cast<time_t>(client->lastContact)) > RETRY_INTERVAL) {
        if (slot == PRIMARY) {
            LinkedListItem* next = (connection->current_address == nullptr) ? nullptr : connection->current_address->next;
            connection->current_address = (next == nullptr) ? connection->addresses->first : next;
        }
        const char* address = Bridge_slotAddress(connection, slot);
        client->noLocal = Bridge_bridgeVersionFor(connection, address);
        connection->connack_rc = CONNACK_AWAITED;
        Log_message(LOG_INFO, MSG_RECONNECTING, nullptr, connection->name, address);
        Bridge_reconnectClient(connection, client, address, probe);
        client->lastContact = now;
    }
    FUNC_EXIT;
}

// One slot of a running connection: create its client, restart it, time out its attempt, or subscribe.
void Bridge_processPartConnection(BridgeConnection* connection, Slot slot)
{
    FUNC_ENTRY;
    ClientRecord* client = Bridge_slotClient(connection, slot);
    if (client == nullptr) {
        if (connection->state == BRIDGE_RUNNING && connection->addresses->count > 0)
            Bridge_newConnection(connection, slot);
    } else {
        Log_message(TRACE_MAXIMUM, TRACE_SLOT_STATE, nullptr, connection->name, client->connected,
                    client->connect_state);
        if (!client->connected && client->connect_state == 0) {
            if (connection->state == BRIDGE_RUNNING) {
                if (connection->start_type == START_ONCE)
                    connection->state = BRIDGE_DELETING; // its one run is over
                else
                    Bridge_restartConnection(connection, slot);
            }
        } else if (!client->connected) {
            int limit = (connection->keepalive_interval == 0) ? DEFAULT_ATTEMPT_LIMIT : connection->keepalive_interval;
            int64_t now = Bridge_now();
            if (difftime(static_cast<time_t>(now), static_cast<time_t>(client->lastContact)) > limit) {
                Log_message(LOG_INFO, MSG_ATTEMPT_TIMED_OUT, nullptr, connection->name);
                MQTTProtocol_closeSession(client, 0);
                client->lastContact = now;
            }
        } else if (client->connect_state == 3 && !connection->subscribed)
            Bridge_subscribe(connection, client);
    }
    FUNC_EXIT;
}

// The secondary probes the main address only while the primary is connected to another one; once the primary is
// on the main address again (or has lost its connection) a probe still open is closed.
void Bridge_runConnection(BridgeConnection* connection)
{
    FUNC_ENTRY;
    Bridge_processPartConnection(connection, PRIMARY);
    ClientRecord* primary = connection->primary;
    // Over MQTT-S nothing can show that a gateway answers short of a whole session: the primary keeps to the
    // address it is on until that fails, as with round_robin, and no secondary probes the main address.
    bool probing = !connection->round_robin && connection->protocol == PROTOCOL_MQTT &&
                   connection->addresses->count > 1 && primary != nullptr &&
                   primary->connected && connection->current_address != connection->addresses->first;
    if (probing)
        Bridge_processPartConnection(connection, SECONDARY);
    else if (connection->secondary != nullptr && connection->secondary->connect_state != 0 &&
             connection->state != BRIDGE_SWITCHING) {
        Log_message(LOG_INFO, MSG_SECONDARY_CLOSED, nullptr, Bridge_slotAddress(connection, PRIMARY));
        MQTTProtocol_closeSession(connection->secondary, 0);
    }
    FUNC_EXIT;
}

// A client is stopped when it is neither connected nor connecting; one that is, is closed first.
int Bridge_isClientStopped(ClientRecord* client)
{
    FUNC_ENTRY;
    int rc = 1;
    if (client != nullptr) {
        if (client->connect_state != 0 || (client->connected && !Protocol_hasInflight(client)))
            MQTTProtocol_closeSession(client, 0);
        rc = (!client->connected && client->connect_state == 0) ? 1 : 0;
    }
    FUNC_EXIT_RC(rc);
    return rc;
}

// The primary, stopped, takes over the secondary's connection to the main address and sends CONNECT on it.
void Bridge_switchBack(BridgeConnection* connection)
{
    FUNC_ENTRY;
    Log_message(LOG_INFO, MSG_SWITCHING_BACK, "Connection %s switching back to main address", connection->name);
    connection->current_address = connection->addresses->first;
    connection->state = BRIDGE_RUNNING;
    ClientRecord* primary = connection->primary;
    ClientRecord* secondary = connection->secondary;
    if (secondary != nullptr && secondary->connect_state == 2) {
        const char* address = Bridge_firstAddress(connection);
        primary->noLocal = Bridge_bridgeVersionFor(connection, address);
        connection->connack_rc = CONNACK_AWAITED;
        if (MQTTProtocol_takeOverConnection(primary, secondary, address) != 0) {
            Log_message(LOG_WARNING, MSG_CONNECT_FAILED, nullptr, primary->clientID, address, -1);
            MQTTProtocol_closeSession(primary, 0);
        }
        primary->lastContact = Bridge_now();
    }
    FUNC_EXIT;
}

// Every TRANSMISSION_CONTROL_INTERVAL seconds: starts, stops, deletes and switches by the connection's state.
// The connection may be released here (a deleted one).
void Bridge_transmissionControl(BridgeConnection* connection)
{
    FUNC_ENTRY;
    int64_t now = Bridge_now();
    switch (connection->state) {
    case BRIDGE_STOPPED: {
        bool start = false;
        if (connection->start_type == START_AUTOMATIC)
            start = !connection->manual_stop;
        else if (connection->start_type == START_ONCE)
            start = connection->connect_count == 0;
        else if (connection->start_type == START_LAZY)
            // A lazy connection that never had a client has nothing queued: it waits, or start_connection.
            start = connection->primary != nullptr && Clients_queuedCount(connection->primary) >= connection->threshold;
        if (start) {
            connection->state = BRIDGE_RUNNING;
            connection->last_traffic = now;
        }
        break;
    }
    case BRIDGE_RUNNING:
        // Idle means no publication crossed the connection: its pings keep lastContact fresh for ever.
        if (connection->start_type == START_LAZY && connection->primary != nullptr &&
            difftime(static_cast<time_t>(now), static_cast<time_t>(connection->last_traffic)) >
                connection->idle_timeout) {
            Log_message(LOG_INFO, MSG_LAZY_IDLE, nullptr, connection->name);
            connection->state = BRIDGE_STOPPING;
        } else if (connection->primary != nullptr && connection->primary->connected &&
                   connection->current_address != connection->addresses->first && connection->secondary != nullptr &&
                   connection->secondary->connect_state == 2)
            connection->state = BRIDGE_SWITCHING;
        break;
    case BRIDGE_STOPPING:
    case BRIDGE_DELETING:
        // Both are asked, so that both are closed in the same pass.
        if (Bridge_isClientStopped(connection->primary) & Bridge_isClientStopped(connection->secondary)) {
            Log_message(LOG_INFO, MSG_CONNECTION_STOPPED, nullptr, connection->name);
            if (connection->state == BRIDGE_STOPPING)
                connection->state = BRIDGE_STOPPED;
            else
                Bridge_deleteConnection1(connection);
        }
        break;
    case BRIDGE_SWITCHING:
        if (Bridge_isClientStopped(connection->primary))
            Bridge_switchBack(connection);
        break;
    default:
        break;
    }
    FUNC_EXIT;
}

} // namespace

BridgeConnection* Bridge_new_connection(LinkedList** connections, const char* name)
{
    FUNC_ENTRY;
    BridgeConnection* connection = nullptr;
    if (*connections == nullptr)
        *connections = LinkedList_create();
    if (LinkedList_findItem(*connections, const_cast<char*>(name), Bridge_nameCompare) != nullptr)
        Log_message(LOG_WARNING, MSG_DUPLICATE_NAME, nullptr, name);
    else if ((connection = static_cast<BridgeConnection*>(HEAP_ALLOC(sizeof(BridgeConnection)))) != nullptr) {
        memset(connection, 0, sizeof(BridgeConnection));
        connection->name = HEAP_STRDUP(name);
        connection->addresses = LinkedList_create();
        connection->topics = LinkedList_create();
        connection->try_private = 1;
        connection->notifications = 1;
        connection->remote_notifications = 1;
        connection->cleansession = CLEANSESSION_NOT_SET;
        connection->keepalive_interval = DEFAULT_KEEPALIVE_INTERVAL;
        connection->threshold = DEFAULT_THRESHOLD;
        connection->idle_timeout = DEFAULT_IDLE_TIMEOUT;
        connection->state = BRIDGE_STOPPED;
        connection->start_type = START_AUTOMATIC;
    }
    FUNC_EXIT;
    return connection;
}

BridgeTopic* Bridge_new_topic(const char* pattern)
{
    FUNC_ENTRY;
    auto* topic = static_cast<BridgeTopic*>(HEAP_ALLOC(sizeof(BridgeTopic)));
    if (topic != nullptr) {
        memset(topic, 0, sizeof(BridgeTopic));
        topic->pattern = HEAP_STRDUP(pattern);
        topic->direction = BRIDGE_OUT;
        topic->priority = PRIORITY_NORMAL;
    }
    FUNC_EXIT;
    return topic;
}

// Both clients are closed with the clean-session flag, which releases them (the connection is marked deleted
// by the caller), then everything the record owns.
void Bridge_freeConnection(BridgeConnection* connection)
{
    FUNC_ENTRY;
    for (ClientRecord* client : {connection->primary, connection->secondary}) {
        if (client != nullptr) {
            client->cleansession = 1;
            client->bridge_context = nullptr; // released by the close, whatever the connection's state
            MQTTProtocol_closeSession(client, 0);
        }
    }
    connection->primary = connection->secondary = nullptr;
    Bridge_freeString(connection->name);
    Bridge_freeString(connection->notification_topic);
    Bridge_freeString(connection->username);
    Bridge_freeString(connection->password);
    Bridge_freeString(connection->clientid);
    if (connection->addresses != nullptr)
        LinkedList_free(connection->addresses);
    if (connection->standard_addresses != nullptr)
        LinkedList_free(connection->standard_addresses);
    if (connection->topics != nullptr)
        Bridge_freeTopics(connection->topics);
    HEAP_FREE(connection);
    FUNC_EXIT;
}

int Bridge_checkConnection(BridgeConnection* connection)
{
    FUNC_ENTRY;
    int rc = 0;
    connection->checked = 1;
    LinkedListItem* item = connection->addresses->first;
    while (item != nullptr) {
        LinkedListItem* following = item->next;
        auto* address = static_cast<char*>(item->content);
        if (!Bridge_usableAddress(connection, address)) {
            Log_message(LOG_WARNING, -1,
                        "Bridge connection %s: address %.80s refused: the host part is longer than %d characters "
                        "or the port is not a number from 1 to 65535",
                        connection->name, address, MAX_ADDRESS_HOST);
            LinkedList_remove(connection->addresses, address);
        }
        item = following;
    }
    if (connection->addresses->count == 0) {
        Log_message(LOG_WARNING, -1, "Bridge connection %s has no usable address; the connection is refused",
                    connection->name);
        rc = -1;
    } else if (connection->protocol != PROTOCOL_MQTT)
        Bridge_checkMQTTSConnection(connection);
    FUNC_EXIT_RC(rc);
    return rc;
}

int Bridge_checkAddresses(const Bridge* bridge)
{
    FUNC_ENTRY;
    int rc = 0;
    LinkedListItem* item = nullptr;
    while (bridge->connections != nullptr && LinkedList_next(bridge->connections, &item)) {
        auto* connection = static_cast<BridgeConnection*>(item->content);
        if (connection->addresses == nullptr || connection->addresses->count == 0) {
            Log_message(LOG_WARNING, 142, nullptr, connection->name);
            rc = -1;
            break;
        }
    }
    FUNC_EXIT_RC(rc);
    return rc;
}

char* Bridge_clientID(const BridgeConnection* connection, bool secondary, const char* hostname)
{
    FUNC_ENTRY;
    char identifier[MAX_BRIDGE_CLIENTID + 1];
    if (connection->clientid != nullptr) {
        snprintf(identifier, sizeof identifier, "%s", connection->clientid);
        if (secondary && identifier[0] != '\0')
            identifier[0] = '-';
    } else {
        size_t length = strcspn(hostname, ".");
        if (length > HOSTNAME_PART)
            length = HOSTNAME_PART;
        snprintf(identifier, sizeof identifier, "%.*s%c%s", static_cast<int>(length), hostname,
                 secondary ? '-' : '.', connection->name);
    }
    char* result = HEAP_STRDUP(identifier);
    FUNC_EXIT;
    return result;
}

void Bridge_initialize(Bridge* bridge, SubscriptionEngines*)
{
    FUNC_ENTRY;
    bridge_record = bridge;
    last_control = 0;
    if (bridge->connections != nullptr) {
        LinkedListItem* item = bridge->connections->first;
        while (item != nullptr) {
            LinkedListItem* following = item->next;
            auto* connection = static_cast<BridgeConnection*>(item->content);
            if (Bridge_checkConnection(connection) != 0)
                Bridge_deleteConnection1(connection);
            item = following;
        }
    }
    FUNC_EXIT;
}

void Bridge_timeslice(Bridge* bridge)
{
    FUNC_ENTRY;
    if (bridge->connections != nullptr) {
        int64_t now = Bridge_now();
        bool control = last_control == 0 ||
                       difftime(static_cast<time_t>(now), static_cast<time_t>(last_control)) > TRANSMISSION_CONTROL_INTERVAL;
        // Connections added by the command file are checked on the first pass that sees them.
        LinkedListItem* item = bridge->connections->first;
        while (item != nullptr) {
            LinkedListItem* following = item->next; // the connection may be deleted on the way
            auto* connection = static_cast<BridgeConnection*>(item->content);
            if (!connection->checked && Bridge_checkConnection(connection) != 0)
                Bridge_deleteConnection1(connection);
            else if (control)
                Bridge_transmissionControl(connection);
            item = following;
        }
        if (control)
            last_control = now;
        item = nullptr;
        while (bridge->connections != nullptr && LinkedList_next(bridge->connections, &item) != nullptr) {
            auto* connection = static_cast<BridgeConnection*>(item->content);
            if (connection->state != BRIDGE_STOPPED)
                Bridge_runConnection(connection);
        }
    }
    FUNC_EXIT;
}

void Bridge_stop(Bridge* bridge)
{
    FUNC_ENTRY;
    LinkedListItem* item = nullptr;
    while (bridge->connections != nullptr && LinkedList_next(bridge->connections, &item) != nullptr) {
        auto* connection = static_cast<BridgeConnection*>(item->content);
        connection->state = BRIDGE_STOPPING;
        connection->start_type = START_MANUAL;
        connection->manual_stop = 1;
    }
    last_control = 0; // the next time slice closes the clients at once
    FUNC_EXIT;
}

void Bridge_terminate(Bridge* bridge)
{
    FUNC_ENTRY;
    if (bridge->connections != nullptr) {
        LinkedListItem* item = nullptr;
        while (LinkedList_next(bridge->connections, &item)) {
            auto* connection = static_cast<BridgeConnection*>(item->content);
            connection->state = BRIDGE_DELETED;
            Bridge_freeConnection(connection);
        }
        LinkedList_freeNoContent(bridge->connections);
        bridge->connections = nullptr;
    }
    FUNC_EXIT;
}

BridgeConnection* Bridge_getBridgeConnection(int socket)
{
    FUNC_ENTRY;
    BridgeConnection* found = nullptr;
    LinkedListItem* item = nullptr;
    while (found == nullptr && socket > 0 && bridge_record != nullptr && bridge_record->connections != nullptr &&
           LinkedList_next(bridge_record->connections, &item) != nullptr) {
        auto* connection = static_cast<BridgeConnection*>(item->content);
        if ((connection->primary != nullptr && connection->primary->socket == socket) ||
            (connection->secondary != nullptr && connection->secondary->socket == socket))
            found = connection;
    }
    FUNC_EXIT;
    return found;
}

int Bridge_handleConnacks(void* packet, int socket, ClientRecord* client)
{
    FUNC_ENTRY;
    auto* connack = static_cast<Connack*>(packet);
    BridgeConnection* connection = Bridge_getBridgeConnection(socket);
    int rc = -1;
    // A CONNACK is an answer to our CONNECT: from anyone else, or twice, it closes the connection.
    if (connection != nullptr && client == connection->primary && client->connect_state == 2) {
        rc = 0;
        Log_message(TRACE_PROTOCOL, PROTOCOL_CONNACK_IN, nullptr, socket, client->clientID, connack->rc);
        const char* address = Bridge_slotAddress(connection, PRIMARY);
        if (connack->rc == CONNACK_ACCEPTED) {
            Log_message(LOG_INFO, MSG_CONNECTED, nullptr, connection->name, address);
            client->connect_state = 3;
            client->connected = 1;
            client->good = 1;
            client->ping_outstanding = 0;
            client->lastContact = Bridge_now();
            connection->connack_rc = CONNACK_ACCEPTED;
            ++connection->connect_count;
            if (client->will != nullptr)
                Bridge_notify(client, "1");
            Bridge_subscribe(connection, client);
            if (!client->cleansession) {
                // The remembered session resumes: what is unacknowledged goes again at once, then the queue.
                LinkedListItem* item = nullptr;
                while (LinkedList_next(client->outboundMsgs, &item) != nullptr)
                    static_cast<ClientMessage*>(item->content)->lastTouch = 0;
                if (MQTTProtocol_retries(Bridge_now(), client) == 0)
                    MQTTProtocol_processQueued(client);
            }
        } else {
            if (connack->rc == CONNACK_BAD_PROTOCOL && client->noLocal) {
                // The peer does not speak the bridge version: this address gets the standard one from now on.
                if (connection->standard_addresses == nullptr)
                    connection->standard_addresses = LinkedList_create();
                LinkedList_append(connection->standard_addresses, HEAP_STRDUP(address),
                                  static_cast<int>(strlen(address) + 1));
                Log_message(LOG_INFO, -1,
                            "Bridge connection %s: %s refused the bridge protocol version; the standard version is "
                            "used for it from now on",
                            connection->name, address);
            } else
                Log_message(LOG_WARNING, MSG_CONNACK_REFUSED, nullptr, connack->rc, client->clientID);
            MQTTProtocol_closeSession(client, 0);
            connection->connack_rc = connack->rc;
        }
    }
    MQTTPacket_free_packet(packet);
    FUNC_EXIT_RC(rc);
    return rc;
}

void Bridge_handleConnection(ClientRecord* client)
{
    FUNC_ENTRY;
    BridgeConnection* connection = client->bridge_context;
    int error = 0;
    if (connection == nullptr)
        MQTTProtocol_closeSession(client, 0);
    else if (Socket_pendingError(client->socket, &error) != 0) {
        Log_message(LOG_WARNING, MSG_SOCKET_ERROR_UNREAD, nullptr);
        MQTTProtocol_closeSession(client, 0);
    } else {
        Slot slot = (client == connection->secondary) ? SECONDARY : PRIMARY;
        const char* address = Bridge_slotAddress(connection, slot);
        int rc = 0;
        if (error != 0) {
            Log_message(LOG_WARNING, MSG_CONNECT_FAILED, nullptr, client->clientID, address, error);
            MQTTProtocol_closeSession(client, 0);
        } else if (slot == SECONDARY)
            client->connect_state = 2; // the main address answers: a probe sends nothing
        else if ((rc = MQTTPacket_send_connect(client)) == 0 || rc == MQTTPACKET_SEND_PARTIAL) {
            client->connect_state = 2;
            client->lastContact = Bridge_now();
        } else {
            Log_message(LOG_WARNING, MSG_CONNECT_FAILED, nullptr, client->clientID, address, rc);
            MQTTProtocol_closeSession(client, 0);
        }
    }
    FUNC_EXIT;
}

BridgeConnection* Bridge_findConnection(const char* name)
{
    FUNC_ENTRY;
    BridgeConnection* connection = nullptr;
    if (name != nullptr && bridge_record != nullptr && bridge_record->connections != nullptr) {
        LinkedListItem* item =
            LinkedList_findItem(bridge_record->connections, const_cast<char*>(name), Bridge_nameCompare);
        if (item != nullptr)
            connection = static_cast<BridgeConnection*>(item->content);
    }
    if (connection == nullptr)
        Log_message(LOG_INFO, MSG_NO_SUCH_CONNECTION, nullptr, name != nullptr ? name : "");
    FUNC_EXIT;
    return connection;
}

int Bridge_startConnection(const char* name)
{
    FUNC_ENTRY;
    int rc = -1;
    BridgeConnection* connection = Bridge_findConnection(name);
    if (connection != nullptr && connection->state == BRIDGE_STOPPED) {
        connection->state = BRIDGE_RUNNING;
        connection->manual_stop = 0;
        connection->last_traffic = Bridge_now();
        rc = 0;
    }
    FUNC_EXIT_RC(rc);
    return rc;
}

int Bridge_stopConnection(const char* name)
{
    FUNC_ENTRY;
    int rc = -1;
    BridgeConnection* connection = Bridge_findConnection(name); // an unknown name is reported by the search
    if (connection != nullptr && connection->state == BRIDGE_RUNNING) {
        // A once connection has done its one run: stopping it is the end of it.
        connection->state = (connection->start_type == START_ONCE) ? BRIDGE_DELETING : BRIDGE_STOPPING;
        connection->manual_stop = 1;
        Log_message(LOG_INFO, MSG_CONNECTION_STOPPING, nullptr, connection->name);
        rc = 0;
    } else if (connection != nullptr)
        Log_message(LOG_WARNING, MSG_CONNECTION_NOT_RUNNING, nullptr, connection->name);
    FUNC_EXIT_RC(rc);
    return rc;
}

int Bridge_deleteConnection(const char* name)
{
    FUNC_ENTRY;
    int rc = -1;
    BridgeConnection* connection = Bridge_findConnection(name);
    if (connection != nullptr) {
        rc = 0;
        if (connection->state == BRIDGE_RUNNING || connection->state == BRIDGE_STOPPING ||
            connection->state == BRIDGE_SWITCHING)
            connection->state = BRIDGE_DELETING; // deleted by the time slice once its clients have stopped
        else if (connection->state == BRIDGE_STOPPED)
            Bridge_deleteConnection1(connection);
    }
    FUNC_EXIT_RC(rc);
    return rc;
}

void Bridge_deleteConnection1(BridgeConnection* connection)
{
    FUNC_ENTRY;
    connection->state = BRIDGE_DELETED;
    // Out of the list first, so that the name is still there to be logged.
    if (bridge_record != nullptr && bridge_record->connections != nullptr &&
        LinkedList_detach(bridge_record->connections, connection))
        Log_message(LOG_INFO, MSG_CONNECTION_DELETED, nullptr, connection->name);
    else
        Log_message(LOG_WARNING, MSG_CONNECTION_NOT_LISTED, nullptr, connection->name);
    Bridge_freeConnection(connection);
    FUNC_EXIT;
}
