// The bridge's MQTT-S side: connections to another broker's gateway and to a multicast group, their clients, and
// the bookkeeping of their subscriptions, made one SUBSCRIBE at a time.
#include <cstring>

#include "bridge/Bridge.h"
#include "broker/Clients.h"
#include "log/Log.h"
#include "mqtt/MQTTProtocolOut.h"
#include "mqtts/MQTTSProtocolOut.h"
#include "util/Heap.h"
#include "util/StackTrace.h"

namespace {

// Every remote subscription asks for QoS 2: the publication's own QoS decides the delivery. Towards a multicast
// group everything goes at QoS -1, so the local subscriptions of a multicast bridge ask for no more than 0.
constexpr int BRIDGE_QOS = 2;
constexpr int MULTICAST_QOS = 0;

bool carriesIn(const BridgeTopic* topic)
{
    return topic->direction == BRIDGE_BOTH || topic->direction == BRIDGE_IN;
}

bool carriesOut(const BridgeTopic* topic)
{
    return topic->direction == BRIDGE_BOTH || topic->direction == BRIDGE_OUT;
}

// A pattern is handled once each side it needs is done: the remote side for in and both, the local side for
// out and both. Nothing comes in from a multicast group: its in patterns need no remote side.
bool remoteNeeded(const BridgeConnection* connection, const BridgeTopic* topic)
{
    return carriesIn(topic) && connection->protocol == PROTOCOL_MQTTS;
}

} // namespace

bool Bridge_usableAddress(const BridgeConnection* connection, const char* address)
{
    FUNC_ENTRY;
    char group[MAX_ADDRESS_HOST + 16];
    const char* text = address;
    if (connection->protocol == PROTOCOL_MQTTS_MULTICAST) {
        // "group:port interface": the interface part is the socket options' business.
        size_t length = strcspn(address, " ");
        if (length < sizeof group) {
            memcpy(group, address, length);
            group[length] = '\0';
            text = group;
        } else
            text = nullptr;
    }
    int port = 0;
    bool usable = text != nullptr && text[0] != '\0' && MQTTProtocol_addressPort(text, &port) != nullptr;
    int rc = usable ? 1 : 0;
    FUNC_EXIT_RC(rc);
    return usable;
}

void Bridge_checkMQTTSConnection(const BridgeConnection* connection)
{
    FUNC_ENTRY;
    if (connection->protocol == PROTOCOL_MQTTS_MULTICAST) {
        if (connection->addresses->count > 1)
            Log_message(LOG_WARNING, -1,
                        "Bridge connection %s: a multicast bridge sends to its first address only; the others are "
                        "not used",
                        connection->name);
        LinkedListItem* item = nullptr;
        while (LinkedList_next(connection->topics, &item) != nullptr) {
            auto* topic = static_cast<BridgeTopic*>(item->content);
            if (topic->direction == BRIDGE_IN)
                Log_message(LOG_WARNING, -1,
                            "Bridge connection %s: topic %s of direction in carries nothing over a multicast "
                            "bridge, which only sends",
                            connection->name, topic->pattern);
        }
    }
    FUNC_EXIT;
}

ClientRecord* Bridge_newMQTTSClient(BridgeConnection* connection, const char* address, char* clientID,
                                    int cleansession, int keepalive, WillRecord* will)
{
    FUNC_ENTRY;
    ClientRecord* client = nullptr;
    Bridge_resubscribe(connection);
    if (connection->protocol == PROTOCOL_MQTTS_MULTICAST)
        client = MQTTSProtocol_create_multicast(static_cast<const char*>(connection->addresses->first->content),
                                                clientID, connection->loopback);
    else
        client = MQTTSProtocol_connect(address, clientID, cleansession, connection->try_private, keepalive, will);
    FUNC_EXIT;
    return client;
}

void Bridge_reconnectMQTTSClient(BridgeConnection* connection, ClientRecord* client, const char* address)
{
    FUNC_ENTRY;
    if (connection->protocol == PROTOCOL_MQTTS_MULTICAST) {
        // A stopped multicast sender opens its socket again and is usable at once.
        if (MQTTSProtocol_reopenMulticast(client, static_cast<const char*>(connection->addresses->first->content),
                                          connection->loopback) == 0) {
            Bridge_resubscribe(connection);
            Bridge_subscribe(connection, client);
        }
    } else
        MQTTSProtocol_reconnect(address, client);
    FUNC_EXIT;
}

void Bridge_subscribeMQTTS(BridgeConnection* connection, ClientRecord* client)
{
    FUNC_ENTRY;
    connection->subscribed = 1;
    int qos = (connection->protocol == PROTOCOL_MQTTS_MULTICAST) ? MULTICAST_QOS : BRIDGE_QOS;
    LinkedListItem* item = nullptr;
    while (LinkedList_next(connection->topics, &item) != nullptr) {
        auto* topic = static_cast<BridgeTopic*>(item->content);
        if (topic->subscribed)
            continue;
        if (carriesOut(topic) && !topic->local_subscribed) {
            Bridge_subscribeLocally(client, topic, qos);
            topic->local_subscribed = 1;
        }
        if (!remoteNeeded(connection, topic))
            topic->subscribed = 1;
        else {
            // Done only when its SUBACK comes (Bridge_remoteSubscribed); one SUBSCRIBE in flight at a time.
            connection->subscribed = 0;
            if (client->pendingSubscription == nullptr) {
                char* remote = Bridge_addPrefix(topic->pattern, topic->remote_prefix);
                if (remote[0] == '\0') {
                    // An empty filter would be refused by any gateway and asked again for ever: left out.
                    Log_message(LOG_WARNING, 153, nullptr, remote, client->clientID, client->addr);
                    HEAP_FREE(remote);
                    topic->subscribed = 1;
                } else
                    MQTTSProtocol_startSubscription(client, remote, BRIDGE_QOS);
            }
        }
    }
    FUNC_EXIT;
}

void Bridge_resubscribe(BridgeConnection* connection)
{
    FUNC_ENTRY;
    connection->subscribed = 0;
    LinkedListItem* item = nullptr;
    while (LinkedList_next(connection->topics, &item) != nullptr) {
        auto* topic = static_cast<BridgeTopic*>(item->content);
        topic->subscribed = 0;
        topic->local_subscribed = 0;
    }
    FUNC_EXIT;
}

void Bridge_remoteSubscribed(BridgeConnection* connection, ClientRecord* client, const char* remoteTopic)
{
    FUNC_ENTRY;
    BridgeTopic* answered = nullptr;
    LinkedListItem* item = nullptr;
    while (answered == nullptr && LinkedList_next(connection->topics, &item) != nullptr) {
        auto* topic = static_cast<BridgeTopic*>(item->content);
        if (topic->subscribed || !remoteNeeded(connection, topic))
            continue;
        char* remote = Bridge_addPrefix(topic->pattern, topic->remote_prefix);
        if (strcmp(remote, remoteTopic) == 0)
            answered = topic;
        HEAP_FREE(remote);
    }
    if (answered != nullptr)
        answered->subscribed = 1;
    // The next pattern goes at once, without waiting for the bridge's next pass.
    if (client->connected && client->connect_state == 3)
        Bridge_subscribeMQTTS(connection, client);
    FUNC_EXIT;
}
