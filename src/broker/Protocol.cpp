// Between the main loop and the two protocols: one pass that serves one ready socket, the stopping steps,
// and the routing of every publication to its subscribers. The sessions themselves are the protocols' business.
#include "broker/Protocol.h"

#include <cerrno>
#include <cstring>
#include <ctime>

#include "bridge/Bridge.h"
#include "broker/Clients.h"
#include "log/Log.h"
#include "mqtt/MQTTPacket.h"
#include "mqtt/MQTTProtocol.h"
#include "mqtt/MQTTProtocolClient.h"
#include "mqtts/MQTTSProtocol.h"
#include "net/Socket.h"
#include "persistence/Persistence.h"
#include "subs/SubsEngine.h"
#include "subs/Topics.h"
#include "users/Users.h"
#include "util/Heap.h"
#include "util/StackTrace.h"

namespace {

// Message numbers of this module.
constexpr int MSG_WILDCARD_TOPIC = 12;
constexpr int MSG_EMPTY_TOPIC = 154;
constexpr int MSG_AUTOSAVE_CHANGES = 100;
constexpr int MSG_PUBLISH_REFUSED = 149;
constexpr int MSG_TOO_LARGE_FOR_DATAGRAM = 160; // logged with its own text

// Kept between passes: 1 asks the socket wait not to wait, because housekeeping left work to do.
int more_work = 0;
// A delivery to a client failed during this pass: its session is closed at the end of the pass.
bool clean_pending = false;

ClientRecord* Protocol_findByID(Tree* tree, const char* clientID)
{
    TreeNode* node = Tree_findIndex(tree, const_cast<char*>(clientID), tree->indexes - 1);
    return (node == nullptr) ? nullptr : static_cast<ClientRecord*>(node->content);
}

// A subscriber's record may be in any of the four client trees.
ClientRecord* Protocol_findSubscriber(const char* clientID)
{
    ClientRecord* client = Protocol_findByID(bstate->clients, clientID);
    if (client == nullptr)
        client = Protocol_findByID(bstate->disconnected_clients, clientID);
    if (client == nullptr)
        client = Protocol_findByID(bstate->mqtts_clients, clientID);
    if (client == nullptr)
        client = Protocol_findByID(bstate->disconnected_mqtts_clients, clientID);
    return client;
}

// The log's publisher: one QoS 0, non-retained publication of the line from the broker itself. Part of the log's
// path, so it adds no entry to the function-entry stack: a log line can be published from deep inside a delivery.
void Protocol_publishLogLine(const char* topic, const char* text)
{
    Publish publish{};
    publish.header = MQTTHeader_make(PUBLISH, 0, 0, 0);
    publish.topicName = const_cast<char*>(topic);
    publish.payload = const_cast<char*>(text);
    publish.payloadlen = static_cast<int>(strlen(text));
    MQTTProtocol_handlePublishes(&publish, 0, nullptr);
}

// The publish access check. The user of an MQTT-S publisher is found in mqtts_clients; a publisher with no
// record is checked against the default rules alone, which never weakens the check.
bool Protocol_mayPublish(const char* clientID, const char* topic)
{
    FUNC_ENTRY;
    bool allowed = true;
    if (strcmp(clientID, INTERNAL_CLIENT_ID) != 0 && bstate->password_file != nullptr && bstate->acl_file != nullptr) {
        ClientRecord* publisher = Protocol_findByID(bstate->clients, clientID);
        if (publisher == nullptr)
            publisher = Protocol_findByID(bstate->mqtts_clients, clientID);
        allowed = Users_authorise((publisher == nullptr) ? nullptr : publisher->user, clientID, topic,
                                  ACTION_PUBLISH) != 0;
        if (!allowed)
            Log_message(LOG_AUDIT, MSG_PUBLISH_REFUSED, nullptr, clientID, topic);
    }
    int rc = allowed ? 1 : 0;
    FUNC_EXIT_RC(rc);
    return allowed;
}

// A topic with wildcards cannot be published to; an empty topic can be neither routed nor retained (it could
// never be saved), whatever the source; and the publisher needs publish access.
bool Protocol_mayRoute(Publish* publish, const char* clientID)
{
    FUNC_ENTRY;
    bool allowed = false;
    if (Topics_hasWildcards(publish->topicName))
        Log_message(LOG_INFO, MSG_WILDCARD_TOPIC, nullptr, publish->topicName, clientID);
    else if (publish->topicName[0] == '\0')
        Log_message(LOG_WARNING, MSG_EMPTY_TOPIC, "Publication from client %s refused: the topic name is empty",
                    clientID);
    else
        allowed = Protocol_mayPublish(clientID, publish->topicName);
    int rc = allowed ? 1 : 0;
    FUNC_EXIT_RC(rc);
    return allowed;
}

void Protocol_storeRetained(Publish* publish)
{
    FUNC_ENTRY;
    SubscriptionEngines* engine = bstate->subscription_engines;
    SubscriptionEngines_setRetained(engine, publish->topicName, publish->header.qos(), publish->payload,
                                    publish->payloadlen);
    if (bstate->persistence && bstate->autosave_on_changes && bstate->autosave_interval > 0 &&
        engine->changes >= bstate->autosave_interval) {
        Log_message(LOG_INFO, MSG_AUTOSAVE_CHANGES, nullptr, bstate->autosave_interval);
        SubscriptionEngines_save(engine);
    }
    FUNC_EXIT;
}

// A publication to "$SYS/client/<id>" reaches that MQTT client directly, whatever it subscribed to.
void Protocol_addDirectSubscriber(LinkedList* subscribers, Publish* publish)
{
    FUNC_ENTRY;
    const char* clientID = publish->topicName + strlen(DIRECT_CLIENT_PREFIX);
    if (Protocol_findByID(bstate->clients, clientID) != nullptr ||
        Protocol_findByID(bstate->disconnected_clients, clientID) != nullptr) {
        auto* entry = static_cast<Subscription*>(HEAP_ALLOC(sizeof(Subscription)));
        if (entry != nullptr) {
            memset(entry, 0, sizeof(Subscription));
            entry->clientID = clientID;
            entry->topicName = publish->topicName;
            entry->qos = 2;
            entry->priority = PRIORITY_NORMAL;
            LinkedList_append(subscribers, entry, sizeof(Subscription));
        }
    }
    FUNC_EXIT;
}

// The acknowledgements of an incoming PUBLISH, by the protocol of the client.
int Protocol_sendPuback(ClientRecord* client, Publish* publish, int socket, const char* clientID)
{
    if (client != nullptr && client->protocol == PROTOCOL_MQTTS)
        return MQTTSPacket_send_puback(client, publish->topicName, publish->msgId, 0);
    return MQTTPacket_send_puback(publish->msgId, socket, clientID);
}

int Protocol_sendPubrec(ClientRecord* client, Publish* publish, int socket, const char* clientID)
{
    if (client->protocol == PROTOCOL_MQTTS)
        return MQTTSPacket_send_pubrec(client, publish->msgId);
    return MQTTPacket_send_pubrec(publish->msgId, socket, clientID);
}

// QoS 2 from a client: the publication is kept in inboundMsgs until its PUBREL arrives, and routed then. A
// PUBLISH re-sent for a message already held is always answered, even with the window full, so that a lost
// PUBREC can never leave the client waiting for ever.
int Protocol_receiveQoS2(Publish* publish, int socket, ClientRecord* client, const char* clientID)
{
    FUNC_ENTRY;
    int rc = 0;
    ClientMessage* message = MQTTProtocol_findMessage(client->inboundMsgs, publish->msgId);
    if (message != nullptr || client->inboundMsgs->count < bstate->max_inflight_messages) {
        int len = 0;
        PublicationRecord* publication = MQTTProtocol_storePublication(publish, &len);
        if (message != nullptr)
            MQTTProtocol_removePublication(message->publication);
        else {
            message = static_cast<ClientMessage*>(HEAP_ALLOC(sizeof(ClientMessage)));
            memset(message, 0, sizeof(ClientMessage));
            message->len = static_cast<int>(sizeof(ClientMessage)) + len;
            LinkedList_append(client->inboundMsgs, message, message->len);
        }
        message->publication = publication;
        message->msgid = publish->msgId;
        message->qos = 2;
        message->retain = publish->header.retain();
        message->nextMessageType = PUBREL;
        rc = Protocol_sendPubrec(client, publish, socket, clientID);
    }
    FUNC_EXIT_RC(rc);
    return rc;
}

void Protocol_countReceived(Publish* publish)
{
    ++(bstate->msgs_received);
    bstate->bytes_received += publish->payloadlen;
}

// The QoS of a publication from an MQTT-S client at QoS -1.
constexpr int QOS_MINUS_ONE = 3;

// The command file is looked for on a pass of the loop only when this long has passed since the last look: a file
// system query on every pass would cost more than serving a packet, and a command still runs well within a second.
constexpr int64_t COMMAND_CHECK_INTERVAL_MS = 100;
int64_t next_command_check_ms = 0;

// A small predicate on every pass of the loop: no stack-trace entry.
bool Protocol_commandCheckDue()
{
    int64_t now_ms = Socket_monotonicMs();
    bool due = now_ms >= next_command_check_ms;
    if (due)
        next_command_check_ms = now_ms + COMMAND_CHECK_INTERVAL_MS;
    return due;
}

// After a failed socket wait: the sessions are closed but remembered, and the protocol starts again.
void Protocol_restart()
{
    FUNC_ENTRY;
    Log_message(LOG_SEVERE, -1, "Restarting MQTT protocol to resolve socket problems");
    MQTTProtocol_shutdown(0);
    // Saving writes the persistence files: only when persistence was asked for.
    if (bstate->persistence)
        SubscriptionEngines_save(bstate->subscription_engines);
    MQTTProtocol_reinitialize();
    FUNC_EXIT;
}

} // namespace

int Protocol_initialize(BrokerState* state)
{
    FUNC_ENTRY;
    bstate = state;
    more_work = 0;
    next_command_check_ms = 0;
    MQTTProtocol_initialize(state);
    Log_setPublisher(Protocol_publishLogLine);
    int rc = MQTTSProtocol_initialize(state);
    FUNC_EXIT_RC(rc);
    return rc;
}

void Protocol_terminate()
{
    FUNC_ENTRY;
    Log_setPublisher(nullptr);
    MQTTProtocol_terminate();
    MQTTSProtocol_terminate();
    FUNC_EXIT;
}

void Protocol_timeslice()
{
    FUNC_ENTRY;
    int socket = Socket_getReadySocket(more_work, nullptr);
    int error = errno;
    if (socket == -1 && error != EINTR && error != EAGAIN && error != EINPROGRESS && error != EWOULDBLOCK)
        Protocol_restart();
    else {
        MQTTProtocol_checkPendingWrites();
        ClientRecord* client = (socket > 0) ? Protocol_getoutboundclient(socket) : nullptr;
        if (client != nullptr && client->outbound && client->connect_state == 1)
            Bridge_handleConnection(client); // its TCP connect has finished
        else if (socket > 0) {
            // The protocol of the socket's record, or of its listener when it has no record yet.
            int protocol = PROTOCOL_MQTT;
            if (client != nullptr)
                protocol = client->protocol;
            else if (ListenerRecord* listener = Socket_getParentListener(socket))
                protocol = listener->protocol;
            if (protocol == PROTOCOL_MQTT)
                MQTTProtocol_timeslice(socket, client);
            else
                MQTTSProtocol_timeslice(socket);
        }
        if (bstate->state == STOPPING)
            Protocol_closing();
        else if (bstate->state == RUNNING && Protocol_commandCheckDue())
            Persistence_read_command(bstate);
        more_work = MQTTProtocol_housekeeping(more_work);
        MQTTSProtocol_housekeeping();
        if (clean_pending) {
            clean_pending = false; // failures while cleaning are cleaned at the end of the next pass
            MQTTProtocol_clean_clients(bstate->clients);
        }
    }
    FUNC_EXIT;
}

void Protocol_closing()
{
    FUNC_ENTRY;
    int inflight = 0;
    ClientWalk walk;
    MQTTProtocol_startWalk(&walk, bstate->clients);
    while (ClientRecord* client = MQTTProtocol_nextClient(&walk)) {
        if (!client->connected)
            continue;
        if (Protocol_hasInflight(client))
            ++inflight;
        else
            MQTTProtocol_closeSession(client, 0);
    }
    MQTTProtocol_endWalk(&walk);
    if (inflight == 0)
        bstate->state = STOPPED;
    FUNC_EXIT;
}

int Protocol_handlePublishes(Publish* publish, int socket, ClientRecord* client, const char* clientID)
{
    FUNC_ENTRY;
    int rc = 0;
    if (!Protocol_isPaused(client)) {
        // Publications made inside the broker (socket 0) carry the broker's own topics: no mount point applies.
        if (socket > 0)
            publish->topicName = MQTTProtocol_mountTopic(Socket_getParentListener(socket), publish->topicName);
        if (client != nullptr && client->outbound)
            Bridge_handleInbound(client, publish);

        switch (publish->header.qos()) {
        case 0:
            if (socket > 0 && !Protocol_isSysTopic(publish->topicName))
                Protocol_countReceived(publish);
            Protocol_processPublication(publish, clientID);
            break;
        case 1:
            rc = Protocol_sendPuback(client, publish, socket, clientID);
            Protocol_processPublication(publish, clientID);
            Protocol_countReceived(publish);
            break;
        case 2:
            rc = Protocol_receiveQoS2(publish, socket, client, clientID);
            break;
        case QOS_MINUS_ONE:
            publish->header = MQTTHeader_make(PUBLISH, publish->header.dup(), 0, publish->header.retain());
            Protocol_processPublication(publish, clientID);
            break;
        }
    }
    if (socket > 0)
        MQTTPacket_freePublish(publish);
    FUNC_EXIT_RC(rc);
    return rc;
}

void Protocol_processPublication(Publish* publish, const char* clientID)
{
    FUNC_ENTRY;
    int savedMsgId = publish->msgId;
    if (Protocol_mayRoute(publish, clientID)) {
        if (publish->header.retain())
            Protocol_storeRetained(publish);

        LinkedList* subscribers =
            SubscriptionEngines_getSubscribers(bstate->subscription_engines, publish->topicName, clientID);
        if (strncmp(publish->topicName, DIRECT_CLIENT_PREFIX, strlen(DIRECT_CLIENT_PREFIX)) == 0)
            Protocol_addDirectSubscriber(subscribers, publish);

        bool failed = false;
        ClientMessage* message = nullptr;
        LinkedListItem* item = nullptr;
        while (LinkedList_next(subscribers, &item) != nullptr) {
            auto* subscriber = static_cast<Subscription*>(item->content);
            ClientRecord* client = Protocol_findSubscriber(subscriber->clientID);
            if (client == nullptr)
                continue;
            int qos = (publish->header.qos() < subscriber->qos) ? publish->header.qos() : subscriber->qos;
            int retained = (client->outbound || client->noLocal) ? publish->header.retain() : 0;
            // A bridge client may get the topic mapped to the remote side: that delivery then stores a
            // publication of its own for the mapped topic, and the topic is put back afterwards.
            char* topic = publish->topicName;
            if (client->outbound)
                Bridge_handleOutbound(client, publish);
            int rc = 0;
            if (publish->topicName == topic)
                rc = Protocol_startOrQueuePublish(client, publish, qos, retained, subscriber->priority, &message);
            else {
                ClientMessage* own = nullptr;
                rc = Protocol_startOrQueuePublish(client, publish, qos, retained, subscriber->priority, &own);
                HEAP_FREE(publish->topicName);
                publish->topicName = topic;
            }
            if (rc == -1) {
                client->connected = 0;
                client->good = 0;
                failed = true;
            }
        }

        publish->msgId = savedMsgId;
        // The failed sessions are closed at the end of this pass, not from inside routing, which a will or a
        // log line can enter again. The broker's own publications leave them to their next socket event.
        if (failed && strcmp(clientID, INTERNAL_CLIENT_ID) != 0)
            clean_pending = true;
        LinkedList_free(subscribers);
    }
    FUNC_EXIT;
}

int Protocol_startOrQueuePublish(ClientRecord* client, Publish* publish, int qos, int retained, int priority,
                                 ClientMessage** message)
{
    FUNC_ENTRY;
    int rc = 0;
    bool sendable = client->connected && client->good && Socket_noPendingWrites(client->socket) &&
                    Clients_queuedCount(client) == 0 &&
                    client->outboundMsgs->count < bstate->max_inflight_messages;
    int datagramQoS = (client->protocol == PROTOCOL_MQTTS_MULTICAST) ? QOS_MINUS_ONE : qos;
    if (client->protocol != PROTOCOL_MQTT && !MQTTSProtocol_fitsDatagram(client, publish, datagramQoS)) {
        // Never sent in part or wrapped: dropped for this MQTT-S subscriber alone, before it is queued.
        Log_message(LOG_WARNING, MSG_TOO_LARGE_FOR_DATAGRAM,
                    "Publication on topic %s is too large for one MQTT-S datagram; not sent to client %s",
                    publish->topicName, client->clientID);
    } else if (sendable) {
        if (client->protocol == PROTOCOL_MQTTS_MULTICAST)
            rc = MQTTSProtocol_startPublishCommon(client, publish, 0, QOS_MINUS_ONE, retained);
        else if (MQTTSProtocol_needsRegistration(client, publish->topicName)) {
            // The topic needs a registration first; the publication waits in the queue for its REGACK.
            if (client->pendingRegistration == nullptr)
                MQTTSProtocol_startRegistration(client, publish->topicName);
            rc = MQTTProtocol_queuePublish(client, publish, qos, retained, priority, message);
        } else if (client->protocol == PROTOCOL_MQTTS && qos > 0 && client->outboundMsgs->count > 0)
            rc = MQTTProtocol_queuePublish(client, publish, qos, retained, priority, message); // one at a time
        else {
            rc = MQTTProtocol_startPublish(client, publish, qos, retained, message);
            if (qos == 0 && rc == MQTTPACKET_SEND_NOTHING)
                rc = MQTTProtocol_queuePublish(client, publish, qos, retained, priority, message);
        }
    } else if (qos > 0 || (client->connected && client->good))
        rc = MQTTProtocol_queuePublish(client, publish, qos, retained, priority, message);
    // Otherwise a QoS 0 publication for a client that is not connected is dropped.
    FUNC_EXIT_RC(rc);
    return rc;
}

ClientRecord* Protocol_getclientbyaddr(const char* address)
{
    FUNC_ENTRY;
    TreeNode* node = Tree_find(bstate->mqtts_clients, const_cast<char*>(address));
    ClientRecord* client = (node == nullptr) ? nullptr : static_cast<ClientRecord*>(node->content);
    FUNC_EXIT;
    return client;
}

ClientRecord* Protocol_getoutboundclient(int socket)
{
    FUNC_ENTRY;
    TreeNode* node = Tree_find(bstate->clients, &socket);
    ClientRecord* client = (node == nullptr) ? nullptr : static_cast<ClientRecord*>(node->content);
    FUNC_EXIT;
    return client;
}

int Protocol_hasInflight(ClientRecord* client)
{
    return (client->inboundMsgs->count > 0 || client->outboundMsgs->count > 0) ? 1 : 0;
}

int Protocol_isPaused(ClientRecord* client)
{
    if (bstate->state != RUNNING)
        return 1;
    if (client == nullptr || !client->outbound)
        return 0;
    return (client->bridge_context == nullptr || client->bridge_context->state != BRIDGE_RUNNING) ? 1 : 0;
}

bool Protocol_isSysTopic(const char* topic)
{
    return strncmp(topic, SYS_TOPIC_PREFIX, strlen(SYS_TOPIC_PREFIX)) == 0;
}

int Protocol_prefixMatches(void* prefix, void* clientID)
{
    const char* start = static_cast<const char*>(prefix);
    return strncmp(start, static_cast<const char*>(clientID), strlen(start)) == 0 ? 1 : 0;
}
