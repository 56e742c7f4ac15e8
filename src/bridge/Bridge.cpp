// Outbound bridge connections to other brokers: their records, states and timers, and the mapping of topics across them.
// Drives the outbound MQTT and MQTT-S clients; the configuration and the command file create and steer connections.
#include "bridge/Bridge.h"

#include <cstring>

#include "log/Log.h"
#include "mqtt/MQTTPacket.h"
#include "util/Heap.h"
#include "util/StackTrace.h"

constexpr int DEFAULT_KEEPALIVE_INTERVAL = 60;
constexpr int DEFAULT_THRESHOLD = 10;
constexpr int DEFAULT_IDLE_TIMEOUT = 60;
constexpr int CLEANSESSION_NOT_SET = -1;

// Message numbers of the connection commands.
constexpr int MSG_CONNECTION_DELETED = 57;
constexpr int MSG_CONNECTION_NOT_LISTED = 58;
constexpr int MSG_NO_SUCH_CONNECTION = 59;
constexpr int MSG_CONNECTION_STOPPING = 60;
constexpr int MSG_CONNECTION_NOT_RUNNING = 61;

// The broker's bridge record, given by Bridge_initialize; its connection list is created with the first connection.
static Bridge* bridge_record = nullptr;

static int Bridge_nameCompare(void* content, void* key)
{
    return strcmp(static_cast<BridgeConnection*>(content)->name, static_cast<const char*>(key)) == 0;
}

BridgeConnection* Bridge_new_connection(LinkedList** connections, const char* name)
{
    FUNC_ENTRY;
    BridgeConnection* connection = nullptr;
    if (*connections == nullptr)
        *connections = LinkedList_create();
    if (LinkedList_findItem(*connections, const_cast<char*>(name), Bridge_nameCompare) != nullptr)
        Log_message(LOG_WARNING, 144, nullptr, name);
    else if ((connection = static_cast<BridgeConnection*>(HEAP_ALLOC(sizeof(BridgeConnection)))) != nullptr) {
        memset(connection, 0, sizeof(BridgeConnection));
        connection->name = HEAP_STRDUP(name);
        connection->addresses = LinkedList_create();
        connection->topics = LinkedList_create();
        connection->try_private = 1;
        connection->notifications = 1;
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
        topic->priority = 1; // normal
    }
    FUNC_EXIT;
    return topic;
}

static void Bridge_freeString(char* text)
{
    if (text != nullptr)
        HEAP_FREE(text);
}

static void Bridge_freeTopics(LinkedList* topics)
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

// Closing the connection's clients (primary and secondary) joins here with the bridge proper; until then no
// connection ever has a client.
void Bridge_freeConnection(BridgeConnection* connection)
{
    FUNC_ENTRY;
    Bridge_freeString(connection->name);
    Bridge_freeString(connection->notification_topic);
    Bridge_freeString(connection->username);
    Bridge_freeString(connection->password);
    Bridge_freeString(connection->clientid);
    if (connection->addresses != nullptr)
        LinkedList_free(connection->addresses);
    if (connection->topics != nullptr)
        Bridge_freeTopics(connection->topics);
    HEAP_FREE(connection);
    FUNC_EXIT;
}

// The rest of the start (the subscription engine for the bridge subscriptions) joins with the bridge proper.
void Bridge_initialize(Bridge* bridge, SubscriptionEngines*)
{
    FUNC_ENTRY;
    bridge_record = bridge;
    FUNC_EXIT;
}

// placeholder until the bridge is built
void Bridge_timeslice(Bridge*)
{
    FUNC_ENTRY;
    FUNC_EXIT;
}

// placeholder until the bridge is built
void Bridge_stop(Bridge*)
{
    FUNC_ENTRY;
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

// placeholder until the bridge is built: no connection owns any socket yet, so the CONNACK is only released.
int Bridge_handleConnacks(void* packet, int, ClientRecord*)
{
    FUNC_ENTRY;
    MQTTPacket_free_packet(packet);
    int rc = -1;
    FUNC_EXIT_RC(rc);
    return rc;
}

// placeholder until the bridge is built: nothing opens outbound connections yet.
void Bridge_handleConnection(ClientRecord*)
{
    FUNC_ENTRY;
    FUNC_EXIT;
}

// placeholder until the bridge is built: no topic mapping, the publication keeps its topic.
void Bridge_handleInbound(ClientRecord*, Publish*)
{
    FUNC_ENTRY;
    FUNC_EXIT;
}

// placeholder until the bridge is built: no topic mapping, the publication keeps its topic.
void Bridge_handleOutbound(ClientRecord*, Publish*)
{
    FUNC_ENTRY;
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
        if (connection->state == BRIDGE_RUNNING || connection->state == BRIDGE_STOPPING)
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
