// The bridge's topic mapping: the subscriptions a connection's patterns make on both brokers, the rewriting of
// topics with the local and remote prefixes as publications cross, and the connection-state notifications.
#include <cstring>
#include <ctime>

#include "bridge/Bridge.h"
#include "broker/Clients.h"
#include "log/Log.h"
#include "mqtt/MQTTPacket.h"
#include "mqtt/MQTTProtocol.h"
#include "mqtt/MQTTProtocolOut.h"
#include "mqtts/MQTTSProtocolOut.h"
#include "subs/SubsEngine.h"
#include "subs/Topics.h"
#include "util/Heap.h"
#include "util/StackTrace.h"

namespace {

constexpr int MSG_INBOUND_UNMATCHED = 135;
constexpr int MSG_OUTBOUND_UNMATCHED = 136;
constexpr int MSG_INVALID_FILTER = 153;
// Holds the "%s" that Bridge_notificationTopic replaces with the client identifier. It is searched
// for as text and never used as a printf format.
constexpr const char* DEFAULT_NOTIFICATION_TOPIC = "$SYS/broker/connection/%s/state";
// Every bridge subscription asks for QoS 2 on both sides: the publication's own QoS decides the delivery.
constexpr int BRIDGE_QOS = 2;

// In means from the remote broker to this one, so such a topic is subscribed to at the remote. A
// BRIDGE_BOTH topic passes this test and Bridge_carriesOut, and so gets a subscription on each
// side.
bool Bridge_carriesIn(const BridgeTopic* topic)
{
    return topic->direction == BRIDGE_BOTH || topic->direction == BRIDGE_IN;
}

bool Bridge_carriesOut(const BridgeTopic* topic)
{
    return topic->direction == BRIDGE_BOTH || topic->direction == BRIDGE_OUT;
}

} // namespace

// Subscribes the bridge's own client record on this broker, so that matching local publications
// are routed to it for the remote. With local prefix "l/" and pattern "a/#" the filter is "l/a/#".
void Bridge_subscribeLocally(ClientRecord* client, const BridgeTopic* topic, int qos)
{
    FUNC_ENTRY;
    char* local = Bridge_addPrefix(topic->pattern, topic->local_prefix);
    // An empty filter could never be saved: refused like an invalid one.
    if (!Topics_isValidName(local) || local[0] == '\0') {
        Log_message(LOG_WARNING, MSG_INVALID_FILTER, nullptr, local, client->clientID, client->addr);
        HEAP_FREE(local);
    } else {
        int rc = SubscriptionEngines_subscribe(bstate->subscription_engines, client->clientID, local, qos, 1,
                                               !client->cleansession, topic->priority);
        // Retained messages go out when the engine returns 1. A clean-session client also gets
        // them on any other result except a refusal, since it keeps nothing from an earlier
        // connection.
        if (rc == 1 || (rc != SUBSCRIBE_REFUSED && client->cleansession))
            MQTTProtocol_processRetaineds(client, local, qos, topic->priority);
        HEAP_FREE(local);
    }
    FUNC_EXIT;
}

// Returns a new heap string that the caller must free, or null when the allocation fails. A null
// prefix counts as empty, so the result is then a plain copy. "in/" and "a/#" take 3 + 3 + 1 = 7
// bytes.
char* Bridge_addPrefix(const char* topic, const char* prefix)
{
    FUNC_ENTRY;
    size_t prefixLength = (prefix == nullptr) ? 0 : strlen(prefix);
    size_t topicLength = strlen(topic);
    auto* result = static_cast<char*>(HEAP_ALLOC(prefixLength + topicLength + 1));
    if (result != nullptr) {
        if (prefixLength > 0)
            memcpy(result, prefix, prefixLength);
        memcpy(result + prefixLength, topic, topicLength + 1);
    }
    FUNC_EXIT;
    return result;
}

// Walks the connection's topics once. Inbound filters are collected for a single SUBSCRIBE to the
// remote, while outbound ones are subscribed on this broker straight away.
void Bridge_subscribe(BridgeConnection* connection, ClientRecord* client)
{
    FUNC_ENTRY;
    if (client->protocol != PROTOCOL_MQTT) {
        Bridge_subscribeMQTTS(connection, client);
        FUNC_EXIT;
        return;
    }
    // The two lists run in parallel: the nth QoS belongs to the nth filter, so an entry must be
    // added to both or to neither.
    LinkedList* remoteTopics = LinkedList_create();
    LinkedList* remoteQoss = LinkedList_create();
    connection->subscribed = 1;
    LinkedListItem* item = nullptr;
    while (LinkedList_next(connection->topics, &item) != nullptr) {
        auto* topic = static_cast<BridgeTopic*>(item->content);
        if (Bridge_carriesIn(topic)) {
            char* remote = Bridge_addPrefix(topic->pattern, topic->remote_prefix);
            // A SUBSCRIBE with an empty filter would make any peer close the connection, and it would be retried
            // for ever: it is left out.
            if (remote[0] == '\0') {
                Log_message(LOG_WARNING, MSG_INVALID_FILTER, nullptr, remote, client->clientID, client->addr);
                HEAP_FREE(remote);
            } else {
                auto* qos = static_cast<int*>(HEAP_ALLOC(sizeof(int)));
                *qos = BRIDGE_QOS;
                LinkedList_append(remoteTopics, remote, static_cast<int>(strlen(remote) + 1));
                LinkedList_append(remoteQoss, qos, sizeof(int));
            }
        }
        if (Bridge_carriesOut(topic))
            Bridge_subscribeLocally(client, topic, BRIDGE_QOS);
    }
    // MQTT does not allow a SUBSCRIBE without a filter, so a connection whose topics are all
    // outbound sends none.
    if (remoteTopics->count > 0)
        MQTTProtocol_subscribe(client, remoteTopics, remoteQoss);
    LinkedList_free(remoteTopics);
    LinkedList_free(remoteQoss);
    FUNC_EXIT;
}

// Finds the topic entry that a publication crossed by and swaps the prefix of one side for that of
// the other. Returns null, with topicName untouched, when no entry for this direction matches.
// Otherwise topicName points to a new heap string.
BridgeTopic* Bridge_stripAndReplace(BridgeConnection* connection, Publish* publish, int direction)
{
    FUNC_ENTRY;
    bool inbound = (direction == BRIDGE_INBOUND);
    const char* name = publish->topicName;
    BridgeTopic* chosen = nullptr;
    char* chosenFilter = nullptr;
    // A topic with wildcards is no topic name: it matches nothing, and routing refuses it.
    LinkedListItem* item = nullptr;
    while (!Topics_hasWildcards(name) && LinkedList_next(connection->topics, &item) != nullptr) {
        auto* topic = static_cast<BridgeTopic*>(item->content);
        if (inbound ? !Bridge_carriesIn(topic) : !Bridge_carriesOut(topic))
            continue;
        const char* strip = inbound ? topic->remote_prefix : topic->local_prefix;
        char* filter = Bridge_addPrefix(topic->pattern, strip);
        // The length test protects the stripping below. "#" also matches its parent level, so
        // prefix "a/b/" with pattern "#" gives "a/b/#", which matches the name "a/b". Skipping 4
        // characters of that 3-character name would read past its end.
        bool matches = Topics_isValidName(filter) && strlen(name) >= (strip == nullptr ? 0 : strlen(strip)) &&
                       Topics_matches(filter, Topics_hasWildcards(filter), name);
        // The most specific of the matching filters, each compared with its prefix.
        if (matches && (chosen == nullptr || SubscriptionEngines_mostSpecific(chosenFilter, filter) == filter)) {
            chosen = topic;
            if (chosenFilter != nullptr)
                HEAP_FREE(chosenFilter);
            // The winning filter is kept allocated because the next match is compared with it. It
            // is freed when a better one replaces it, or after the loop.
            chosenFilter = filter;
        } else
            HEAP_FREE(filter);
    }
    if (chosenFilter != nullptr)
        HEAP_FREE(chosenFilter);
    if (chosen != nullptr) {
        const char* strip = inbound ? chosen->remote_prefix : chosen->local_prefix;
        const char* add = inbound ? chosen->local_prefix : chosen->remote_prefix;
        // Inbound with remote prefix "site/" and local prefix "in/", "site/t/1" is advanced by 5
        // characters to "t/1" and becomes "in/t/1".
        char* replaced = Bridge_addPrefix(name + (strip == nullptr ? 0 : strlen(strip)), add);
        // The new name is built from the old one, so the old one can be freed only now. Outbound,
        // the pointer is just overwritten: a caller that still needs the old name must keep its
        // own copy of the pointer.
        if (inbound)
            HEAP_FREE(publish->topicName);
        publish->topicName = replaced;
    }
    FUNC_EXIT;
    return chosen;
}

void Bridge_handleInbound(ClientRecord* client, Publish* publish)
{
    FUNC_ENTRY;
    BridgeConnection* connection = client->bridge_context;
    if (connection != nullptr) {
        // Counts as traffic even when no topic matches below.
        connection->last_traffic = static_cast<int64_t>(time(nullptr));
        // On a null return the name has not been rewritten, so the warning shows the topic as it
        // arrived.
        if (Bridge_stripAndReplace(connection, publish, BRIDGE_INBOUND) == nullptr)
            Log_message(LOG_WARNING, MSG_INBOUND_UNMATCHED, nullptr, publish->topicName, connection->name);
    }
    FUNC_EXIT;
}

// Mirror of Bridge_handleInbound: strips the local prefix and adds the remote one. A client
// without a bridge connection is left alone.
void Bridge_handleOutbound(ClientRecord* client, Publish* publish)
{
    FUNC_ENTRY;
    BridgeConnection* connection = client->bridge_context;
    if (connection != nullptr) {
        connection->last_traffic = static_cast<int64_t>(time(nullptr));
        if (Bridge_stripAndReplace(connection, publish, BRIDGE_OUTBOUND) == nullptr)
            Log_message(LOG_WARNING, MSG_OUTBOUND_UNMATCHED, nullptr, publish->topicName, connection->name);
    }
    FUNC_EXIT;
}

// Only the first "%s" is replaced: the text is never used as a format, so no other '%' can reach printf.
char* Bridge_notificationTopic(const BridgeConnection* connection, const char* clientID)
{
    FUNC_ENTRY;
    const char* text = (connection->notification_topic != nullptr) ? connection->notification_topic
                                                                   : DEFAULT_NOTIFICATION_TOPIC;
    const char* mark = strstr(text, "%s");
    char* topic = nullptr;
    if (mark == nullptr)
        topic = HEAP_STRDUP(text);
    else {
        size_t before = static_cast<size_t>(mark - text);
        size_t idLength = strlen(clientID);
        size_t after = strlen(mark + 2);
        // For "bridge/%s/up" and identifier "c1" the parts are 7, 2 and 3 characters, so 13 bytes
        // with the terminator, which the last copy brings along.
        topic = static_cast<char*>(HEAP_ALLOC(before + idLength + after + 1));
        if (topic != nullptr) {
            memcpy(topic, text, before);
            memcpy(topic + before, clientID, idLength);
            memcpy(topic + before + idLength, mark + 2, after + 1);
        }
    }
    FUNC_EXIT;
    return topic;
}

// Publishes to the will's topic, so the client must have a will. State sent here and the will
// itself then share one topic.
void Bridge_notify(ClientRecord* client, const char* value)
{
    FUNC_ENTRY;
    Publish notification{};
    notification.header = MQTTHeader_make(PUBLISH, 0, 0, 1);
    notification.topicName = client->will->topic;
    // The payload points at the caller's text without a copy, so that text must last until this
    // call returns.
    notification.payload = const_cast<char*>(value);
    notification.payloadlen = static_cast<int>(strlen(value));
    // Some remotes (a cluster that reserves "$SYS/" for itself, say) close a client that publishes there:
    // with remote_notifications off the state is kept on this broker only.
    const BridgeConnection* connection = client->bridge_context;
    if (connection == nullptr || connection->remote_notifications) {
        if (client->protocol == PROTOCOL_MQTT)
            MQTTPacket_send_publish(&notification, 0, 0, 1, client->socket, client->clientID);
        else
            MQTTSProtocol_notifyGateway(client, client->will->topic, value);
    }
    MQTTProtocol_sys_publish(client->will->topic, value);
    FUNC_EXIT;
}
