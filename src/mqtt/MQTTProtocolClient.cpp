// Delivery of publications to clients and acknowledgement of publications from them: stored publications shared
// by reference count, message identifiers, inflight windows and priority queues, QoS 1 and 2 in both directions,
// re-sends, partly written QoS 0 messages and keep-alive. Session admission and closing are MQTTProtocol's.
#include "mqtt/MQTTProtocolClient.h"

#include <cstring>
#include <ctime>

#include "broker/Clients.h"
#include "broker/Protocol.h"
#include "log/Log.h"
#include "mqtt/MQTTPacket.h"
#include "mqtt/MQTTPacketOut.h"
#include "mqtt/MQTTProtocol.h"
#include "mqtts/MQTTSProtocol.h"
#include "net/Socket.h"
#include "net/SocketBuffer.h"
#include "subs/SubsEngine.h"
#include "util/Heap.h"
#include "util/StackTrace.h"

namespace {

// Message numbers of this module.
constexpr int MSG_RESEND_PUBLISH = 28;
// MQTTProtocol_resendMessage returns this number or MSG_CONNECTION_FAILED as its result, so both
// must stay different from 0, which means success there.
constexpr int MSG_RESEND_FAILED = 29;
constexpr int MSG_RESEND_PUBREL = 30;
constexpr int MSG_CONNECTION_FAILED = 18;
constexpr int MSG_KEEPALIVE_EXPIRED = 24;
constexpr int MSG_QUEUE_FULL = 45;
constexpr int MSG_UNKNOWN_MSGID = 50;
constexpr int MSG_WRONG_QOS = 51;
constexpr int MSG_WRONG_STATE = 52;
constexpr int MSG_PING_UNANSWERED = 143;
constexpr int MSG_QUEUE_80 = 145;
constexpr int MSG_QUEUE_BELOW_80 = 146;
// Trace and error formats of the built-in tables.
constexpr int TRACE_PROCESSING_QUEUED = 0;
constexpr int TRACE_MOVING_QUEUED = 1;
constexpr int TRACE_QUEUEING = 3;
constexpr int TRACE_PUBACK_REMOVING = 4;
constexpr int TRACE_PUBCOMP_REMOVING = 5;
constexpr int TRACE_STORING_QOS0 = 37;
constexpr int ERROR_QUEUED_REMOVE = 38;
constexpr int PROTOCOL_PUBLISH_IN = 11;
constexpr int PROTOCOL_PUBACK_IN = 14;
constexpr int PROTOCOL_PUBREC_IN = 15;
constexpr int PROTOCOL_PUBREL_IN = 17;
constexpr int PROTOCOL_PUBCOMP_IN = 19;

LinkedList* MQTTProtocol_publications()
{
    return &MQTTProtocol_getState()->publications;
}

LinkedList* MQTTProtocol_pendingWrites()
{
    return &MQTTProtocol_getState()->pending_writes;
}

// Whole seconds, so the age of a message or of a contact grows in steps of one second.
int64_t MQTTProtocol_clock()
{
    return static_cast<int64_t>(time(nullptr));
}

// Negative when the clock was set back after the earlier time was taken: nothing counts as overdue
// then until the clock has caught up.
double MQTTProtocol_secondsSince(int64_t now, int64_t then)
{
    return difftime(static_cast<time_t>(now), static_cast<time_t>(then));
}

// The list search hands the key through as a pointer, so the caller must pass the address of an
// int. The result is non-zero on a match.
int MQTTProtocol_messageIDCompare(void* content, void* key)
{
    return static_cast<ClientMessage*>(content)->msgid == *static_cast<int*>(key);
}

// A publish record for a stored message: its header, identifier, topic and payload.
Publish MQTTProtocol_publishOf(const ClientMessage* message, int dup)
{
    Publish publish{};
    publish.header = MQTTHeader_make(PUBLISH, dup, message->qos, message->retain);
    publish.msgId = message->msgid;
    // Topic and payload are borrowed, not copied: the record returned is usable only while the
    // message keeps its reference to the publication.
    publish.topicName = message->publication->topicName;
    publish.payload = message->publication->payload;
    publish.payloadlen = message->publication->payloadlen;
    return publish;
}

// The item of a publication in the list of every stored publication, which is as long as all the queues together:
// looked for from both ends at once, because queued publications leave from the front, oldest first, and an inbound
// QoS 2 publication leaves soon after it arrived, near the back. A scan from the front alone would cost a walk of
// every queued message for each QoS 2 publication released.
LinkedListItem* MQTTProtocol_findFromBothEnds(LinkedList* list, const void* content)
{
    LinkedListItem* front = list->first;
    LinkedListItem* back = list->last;
    LinkedListItem* found = nullptr;
    // With items A B C D and C wanted, the first pass compares A and D, the second B and C, and C
    // is found from the back. An item that is not there ends the loop when the two ends meet (odd
    // count) or stand side by side (even count), so no item is passed twice. An empty list gives
    // null at once.
    while (found == nullptr && front != nullptr && back != nullptr) {
        if (front->content == content)
            found = front;
        else if (back->content == content)
            found = back;
        else if (front == back || front->next == back)
            break;
        else {
            front = front->next;
            back = back->prev;
        }
    }
    return found;
}

// The highest-priority queue that holds a message, or null.
LinkedList* MQTTProtocol_firstQueue(ClientRecord* client)
{
    // Strict priority: a lower queue is served only while all the higher ones are empty, however
    // long its messages have waited.
    for (int priority = PRIORITY_HIGH; priority >= PRIORITY_LOW; --priority) {
        if (client->queuedMsgs[priority]->count > 0)
            return client->queuedMsgs[priority];
    }
    return nullptr;
}

// Asked again before each re-send, because the previous one may have left part of its bytes
// unwritten on the socket.
bool MQTTProtocol_canSend(ClientRecord* client)
{
    return client->connected && client->good && Socket_noPendingWrites(client->socket);
}

// One unacknowledged message sent again: 0, or when the send failed the number of the message to log before the
// session is closed.
int MQTTProtocol_resendMessage(int64_t now, ClientRecord* client, ClientMessage* message)
{
    FUNC_ENTRY;
    int rc = 0;
    // The state decides what is repeated. Until the first acknowledgement (PUBACK, or PUBREC for
    // QoS 2) the whole PUBLISH goes out again with the dup flag set; once PUBREC has come, only
    // the PUBREL is repeated, because the receiver already has the publication.
    if (message->qos == 1 || (message->qos == 2 && message->nextMessageType == PUBREC)) {
        Log_message(LOG_INFO, MSG_RESEND_PUBLISH, nullptr, client->clientID, client->socket, message->msgid);
        Publish publish = MQTTProtocol_publishOf(message, 1);
        int sent = (client->protocol == PROTOCOL_MQTT)
                       ? MQTTPacket_send_publish(&publish, 1, message->qos, message->retain, client->socket,
                                                 client->clientID)
                       : MQTTSProtocol_startPublishCommon(client, &publish, 1, message->qos, message->retain);
        // A partial write counts as sent, since the rest follows from the stored copy. lastTouch
        // moves only on success and starts a new retry interval.
        if (sent == MQTTPACKET_SEND_ERROR)
            rc = MSG_RESEND_FAILED;
        else
            message->lastTouch = now;
    } else if (message->qos == 2 && message->nextMessageType == PUBCOMP) {
        Log_message(LOG_WARNING, MSG_RESEND_PUBREL, nullptr, client->clientID, message->msgid);
        // The two protocols are judged differently: over MQTT any result other than
        // MQTTPACKET_SENT is a failure, over MQTT-S only MQTTPACKET_SEND_ERROR.
        bool failed = false;
        if (client->protocol == PROTOCOL_MQTT)
            failed = MQTTPacket_send_pubrel(message->msgid, 1, client->socket, client->clientID) != MQTTPACKET_SENT;
        else
            failed = MQTTSPacket_send_pubrel(client, message->msgid) == MQTTPACKET_SEND_ERROR;
        if (failed)
            rc = MSG_CONNECTION_FAILED;
        else
            message->lastTouch = now;
    }
    FUNC_EXIT_RC(rc);
    return rc;
}

// Called once a full interval has passed since lastContact. The first call sends a ping and
// restarts the interval; if ping_outstanding is still set at the next call, the session is closed.
// With an interval of 60, a silent peer is pinged after 60 seconds and closed after about 120.
// Nothing may touch the record after the close, which can release it.
void MQTTProtocol_keepaliveOutbound(int64_t now, ClientRecord* client)
{
    FUNC_ENTRY;
    if (client->ping_outstanding) {
        Log_message(LOG_INFO, MSG_PING_UNANSWERED, nullptr, client->keepAliveInterval, client->clientID);
        MQTTProtocol_closeSession(client, 1);
    } else if (client->protocol == PROTOCOL_MQTT) {
        MQTTPacket_send_pingreq(client->socket, client->clientID);
        client->lastContact = now;
        client->ping_outstanding = 1;
    } else if (MQTTSPacket_send_pingreq(client) == MQTTPACKET_SEND_ERROR)
        MQTTProtocol_closeSession(client, 1);
    else {
        client->lastContact = now;
        client->ping_outstanding = 1;
    }
    FUNC_EXIT;
}

// The PUBREL of a QoS 2 publication received from a client: it is routed now, and leaves inboundMsgs.
int MQTTProtocol_releaseInbound(int socket, ClientRecord* client, ClientMessage* message)
{
    FUNC_ENTRY;
    // Routing can close this very session and release its record: the identifier is kept apart.
    char* clientID = HEAP_STRDUP(client->clientID);
    // The result returned is that of this send alone; how the routing went does not show in it.
    int rc = MQTTPacket_send_pubcomp(message->msgid, socket, clientID);
    // The publish points into the stored publication, so the message stays in inboundMsgs during
    // the routing. Taking it out first could release the very text being routed.
    Publish publish = MQTTProtocol_publishOf(message, 0);
    ++(bstate->msgs_received);
    bstate->bytes_received += publish.payloadlen;
    Protocol_processPublication(&publish, clientID);

    // The session is looked up afresh: by its socket if it is still connected, else among the
    // parked sessions by the identifier kept above. If neither has it, its record is gone and
    // there is no list left to clean.
    ClientRecord* still = Protocol_getoutboundclient(socket);
    if (still == nullptr) {
        TreeNode* node = Tree_find(bstate->disconnected_clients, clientID);
        still = (node == nullptr) ? nullptr : static_cast<ClientRecord*>(node->content);
    }
    // The list is searched for the message itself before the message is read, because the session
    // found may no longer hold it.
    if (still != nullptr && LinkedList_find(still->inboundMsgs, message) != nullptr) {
        // The publication is let go first, since removing the message from the list releases the
        // record that points to it.
        MQTTProtocol_removePublication(message->publication);
        LinkedList_remove(still->inboundMsgs, message);
    }
    HEAP_FREE(clientID);
    FUNC_EXIT_RC(rc);
    return rc;
}

} // namespace

// The common end of a QoS 1 delivery (on PUBACK) and a QoS 2 delivery (on PUBCOMP). The message is
// released here, so callers must not use it afterwards.
void MQTTProtocol_completeDelivery(ClientRecord* client, ClientMessage* message)
{
    FUNC_ENTRY;
    ++(bstate->msgs_sent);
    // The length is read before the reference is dropped, because this may be the last one.
    bstate->bytes_sent += message->publication->payloadlen;
    MQTTProtocol_removePublication(message->publication);
    LinkedList_remove(client->outboundMsgs, message);
    // One place in the inflight window has just become free, so a waiting message can go out now.
    MQTTProtocol_processQueued(client);
    FUNC_EXIT;
}

PublicationRecord* MQTTProtocol_storePublication(Publish* publish, int* len)
{
    FUNC_ENTRY;
    // One block holds the record, the topic and the payload, which live and go together. A zero-length payload
    // still has a place of its own (after the topic's terminator), so that every publication has one.
    size_t topicSize = strlen(publish->topicName) + 1;
    // A negative length becomes 0 here; converted straight to size_t it would turn into a huge
    // allocation.
    size_t payloadSize = static_cast<size_t>(publish->payloadlen > 0 ? publish->payloadlen : 0);
    auto* block = static_cast<char*>(HEAP_ALLOC(sizeof(PublicationRecord) + topicSize + payloadSize + 1));
    auto* publication = reinterpret_cast<PublicationRecord*>(block);
    publication->topicName = block + sizeof(PublicationRecord);
    memcpy(publication->topicName, publish->topicName, topicSize);
    publication->payload = publication->topicName + topicSize;
    if (payloadSize > 0)
        memcpy(publication->payload, publish->payload, payloadSize);
    publication->payloadlen = publish->payloadlen;
    // This first reference belongs to the caller, who gives it up through
    // MQTTProtocol_removePublication.
    publication->refcount = 1;
    *len = static_cast<int>(topicSize + sizeof(PublicationRecord)) + publish->payloadlen;
    LinkedList_append(MQTTProtocol_publications(), publication, *len);
    FUNC_EXIT;
    return publication;
}

// Gives up one reference. Each message and each pending QoS 0 write holds one of its own, so the
// block goes only when the last recipient is done. A null pointer is logged and otherwise ignored.
void MQTTProtocol_removePublication(PublicationRecord* publication)
{
    FUNC_ENTRY;
    if (publication == nullptr)
        Log_message(LOG_ERROR, -1, "Publication pointer is null - cannot free");
    else if (--(publication->refcount) == 0) {
        LinkedList* publications = MQTTProtocol_publications();
        // The list's cursor is put on the publication's item, where the removal looks first.
        if (LinkedListItem* item = MQTTProtocol_findFromBothEnds(publications, publication))
            publications->current = item;
        LinkedList_remove(publications, publication); // the block, with its topic and payload
    }
    FUNC_EXIT;
}

// The message argument links the recipients of one publication. The first call finds null there,
// stores the publication and leaves its own message behind; later calls take the publication from
// that message and add a reference. Three recipients thus share one copy with a count of 3. The
// message left there is read again at the next call, so it must still exist then.
ClientMessage* MQTTProtocol_createMessage(Publish* publish, ClientMessage** message, int qos, int retain)
{
    FUNC_ENTRY;
    auto* created = static_cast<ClientMessage*>(HEAP_ALLOC(sizeof(ClientMessage)));
    memset(created, 0, sizeof(ClientMessage));
    created->len = static_cast<int>(sizeof(ClientMessage));
    if (*message != nullptr && (*message)->publication != nullptr) {
        created->publication = (*message)->publication;
        ++(created->publication->refcount);
    } else {
        int len = 0;
        created->publication = MQTTProtocol_storePublication(publish, &len);
        // Only the message that caused the copy is charged with the publication's size, so a
        // payload shared by many recipients is counted once in the list totals.
        created->len += len;
        *message = created;
    }
    // For a queued message this is provisional: MQTTProtocol_startQueuedPublish assigns the real
    // identifier when the message leaves the queue with QoS 1 or 2.
    created->msgid = publish->msgId;
    created->qos = qos;
    created->retain = retain;
    created->lastTouch = MQTTProtocol_clock();
    // The handshake starts by waiting for PUBREC. QoS 1 needs no state, and its field stays 0 from
    // the memset.
    if (qos == 2)
        created->nextMessageType = PUBREC;
    FUNC_EXIT;
    return created;
}

int MQTTProtocol_assignMsgId(ClientRecord* client)
{
    FUNC_ENTRY;
    // The in-use check applies after the wrap from MAX_MSGID to 1 as well, so that two messages in flight never
    // share an identifier. Only when every identifier is in use is one reused.
    int msgid = client->msgID;
    // One full round at most. If the last identifier was 7 and 8 and 9 are in flight, the tries
    // are 8, 9 and 10, and 10 is taken.
    for (int tried = 0; tried < MAX_MSGID; ++tried) {
        // A value outside the range, such as the 0 of a record that has sent nothing, starts again
        // at 1, so 0 is never handed out.
        msgid = (msgid >= MAX_MSGID || msgid < 1) ? 1 : msgid + 1;
        if (MQTTProtocol_findMessage(client->outboundMsgs, msgid) == nullptr)
            break;
    }
    client->msgID = msgid;
    FUNC_EXIT_RC(msgid);
    return msgid;
}

// Identifiers are unique only within one client and one direction, so the caller chooses between
// inboundMsgs and outboundMsgs.
ClientMessage* MQTTProtocol_findMessage(LinkedList* list, int msgid)
{
    LinkedListItem* item = LinkedList_findItem(list, &msgid, MQTTProtocol_messageIDCompare);
    return (item == nullptr) ? nullptr : static_cast<ClientMessage*>(item->content);
}

int MQTTProtocol_startPublish(ClientRecord* client, Publish* publish, int qos, int retain, ClientMessage** message)
{
    FUNC_ENTRY;
    int rc = 0;
    // Only QoS 1 and 2 need a stored copy for re-sends. QoS 0 goes out straight from the caller's
    // buffers and is copied later only if the write stays partial.
    if (qos > 0) {
        // The identifier is chosen before the message joins outboundMsgs, since the choice depends
        // on what is in that list. It is also written into the caller's record.
        publish->msgId = MQTTProtocol_assignMsgId(client);
        ClientMessage* created = MQTTProtocol_createMessage(publish, message, qos, retain);
        // In the list before the send, so that a message whose send fails is still there for a
        // re-send if the session lives on.
        LinkedList_append(client->outboundMsgs, created, created->len);
        // Sent from the stored copy: a partial write keeps pointing at it after this call.
        Publish stored = *publish;
        stored.topicName = created->publication->topicName;
        stored.payload = created->publication->payload;
        rc = MQTTProtocol_startPublishCommon(client, &stored, qos, retain);
    } else
        rc = MQTTProtocol_startPublishCommon(client, publish, qos, retain);
    FUNC_EXIT_RC(rc);
    return rc;
}

int MQTTProtocol_startPublishCommon(ClientRecord* client, Publish* publish, int qos, int retain)
{
    FUNC_ENTRY;
    // Counted before the send, whatever its result. The broker's own $SYS topics are left out of
    // the totals.
    int rc = 0;
    // QoS 1 and 2 are counted when they are acknowledged.
    if (qos == 0 && !Protocol_isSysTopic(publish->topicName)) {
        ++(bstate->msgs_sent);
        bstate->bytes_sent += publish->payloadlen;
    }
    if (client->protocol == PROTOCOL_MQTTS)
        rc = MQTTSProtocol_startPublishCommon(client, publish, 0, qos, retain);
    else {
        rc = MQTTPacket_send_publish(publish, 0, qos, retain, client->socket, client->clientID);
        // For QoS 1 and 2 the bytes being written already belong to a stored message, so only QoS
        // 0 needs a copy for the rest of the write.
        if (qos == 0 && rc == MQTTPACKET_SEND_PARTIAL)
            MQTTProtocol_storeQoS0(client, publish);
    }
    FUNC_EXIT_RC(rc);
    return rc;
}

// With QoS 1 or 2 the message is in two lists when this returns, its queue and outboundMsgs. The
// caller must then detach it from the queue without releasing it.
int MQTTProtocol_startQueuedPublish(ClientRecord* client, ClientMessage* message)
{
    FUNC_ENTRY;
    // lastTouch stays: a message keeps the time it was queued.
    if (message->qos > 0) {
        message->msgid = MQTTProtocol_assignMsgId(client);
        LinkedList_append(client->outboundMsgs, message, message->len);
    }
    Publish publish = MQTTProtocol_publishOf(message, 0);
    int rc = MQTTProtocol_startPublishCommon(client, &publish, message->qos, message->retain);
    FUNC_EXIT_RC(rc);
    return rc;
}

int MQTTProtocol_queuePublish(ClientRecord* client, Publish* publish, int qos, int retain, int priority,
                              ClientMessage** message)
{
    FUNC_ENTRY;
    Log_message(TRACE_MAXIMUM, TRACE_QUEUEING, nullptr, client->clientID, qos);
    int rc = 0;
    int max_queued = bstate->max_queued_messages;
    // When the queue is full it is the new message that is dropped, not the oldest. The shared
    // message pointer stays as it was, so the next recipient still stores the publication if
    // nobody has yet.
    if (Clients_queuedCount(client) < max_queued) {
        ClientMessage* queued = MQTTProtocol_createMessage(publish, message, qos, retain);
        // Must come before the append, because priority is used as an index into queuedMsgs.
        if (priority < PRIORITY_LOW || priority > PRIORITY_HIGH) {
            Log_message(LOG_ERROR, -1, "Priority %d reassigned to normal", priority);
            priority = PRIORITY_NORMAL;
        }
        LinkedList_append(client->queuedMsgs[priority], queued, queued->len);
        // Tested for equality so that one crossing gives one warning: with a limit of 100 and a
        // warning level of 80 percent it comes when the 81st message is queued.
        if (Clients_queuedCount(client) == max_queued * QUEUE_WARNING_PERCENT / 100 + 1)
            Log_message(LOG_WARNING, MSG_QUEUE_80, nullptr, client->clientID, QUEUE_WARNING_PERCENT);
    } else {
        int discarded = ++(client->discardedMsgs);
        if (discarded > max_queued * DISCARD_LIMIT_FACTOR)
            rc = -1; // the router treats the client's connection as failed
        // Logged at the 1st, 10th, 100th, 200th discard and so on, so that a stuck client does not
        // flood the log.
        if (discarded == 1 || discarded == 10 || discarded % 100 == 0)
            Log_message(LOG_WARNING, MSG_QUEUE_FULL, nullptr, client->clientID, discarded);
    }
    FUNC_EXIT_RC(rc);
    return rc;
}

int MQTTProtocol_processQueued(ClientRecord* client)
{
    FUNC_ENTRY;
    int rc = 0;
    if (!Protocol_isPaused(client)) {
        Log_message(TRACE_MAXIMUM, TRACE_PROCESSING_QUEUED, nullptr, client->clientID);
        // With a limit of 100 and 80 percent the mark is 80, and the queue is reported as
        // recovered when it falls to 79. The warning comes at 81, so a queue that swings between
        // 80 and 81 does not log a recovery each time.
        int mark = bstate->max_queued_messages * QUEUE_WARNING_PERCENT / 100;
        bool announcedBelow = false;
        // Checked before each message: a send that fails clears good, and a partial write leaves
        // the socket busy. Either ends the loop with the remaining messages still in their queues.
        while (client->good && Socket_noPendingWrites(client->socket)) {
            // The window is measured by outboundMsgs, yet when it is full QoS 0 messages wait as
            // well, which keeps the order within a queue.
            LinkedList* queue = MQTTProtocol_firstQueue(client);
            // MQTT-S clients have one message in flight at a time.
            if (queue == nullptr || client->outboundMsgs->count >= bstate->max_inflight_messages ||
                (client->protocol != PROTOCOL_MQTT && client->outboundMsgs->count > 0))
                break;
            auto* message = static_cast<ClientMessage*>(queue->first->content);
            Log_message(TRACE_MAXIMUM, TRACE_MOVING_QUEUED, nullptr, client->clientID);
            const char* topic = message->publication->topicName;
            if (MQTTSProtocol_needsRegistration(client, topic)) {
                // The message waits in the queue until the REGACK arrives, which calls this function again.
                if (client->pendingRegistration == nullptr)
                    rc = MQTTSProtocol_startRegistration(client, topic);
                // The message at the front holds up everything behind it, even messages whose
                // topics are already registered.
                break;
            }
            int sent = MQTTProtocol_startQueuedPublish(client, message);
            if (sent != MQTTPACKET_SENT && sent != MQTTPACKET_SEND_PARTIAL)
                client->good = 0; // the next retry pass closes the session
            bool removed = false;
            // A QoS 0 message is finished once handed to the socket. If the write was partial,
            // MQTTProtocol_storeQoS0 made its own copy, so this publication can be let go.
            if (message->qos == 0) {
                MQTTProtocol_removePublication(message->publication);
                removed = LinkedList_remove(queue, message) != 0;
            } else
                removed = LinkedList_detach(queue, message) != 0; // it is in outboundMsgs now
            if (!removed)
                Log_message(LOG_ERROR, ERROR_QUEUED_REMOVE, nullptr);
            if (!announcedBelow && Clients_queuedCount(client) == mark - 1) {
                Log_message(LOG_INFO, MSG_QUEUE_BELOW_80, nullptr, client->clientID, QUEUE_WARNING_PERCENT);
                announcedBelow = true;
            }
        }
    }
    FUNC_EXIT_RC(rc);
    return rc;
}

// Keeps a partly written QoS 0 message alive until the socket has taken the rest. The stored copy
// is separate from any publication shared with other recipients and is released by
// MQTTProtocol_checkPendingWrites.
void MQTTProtocol_storeQoS0(ClientRecord* client, Publish* publish)
{
    FUNC_ENTRY;
    Log_message(TRACE_MINIMUM, TRACE_STORING_QOS0, nullptr);
    int len = 0;
    PublicationRecord* publication = MQTTProtocol_storePublication(publish, &len);
    auto* pending = static_cast<PendingQoS0Write*>(HEAP_ALLOC(sizeof(PendingQoS0Write)));
    pending->socket = client->socket;
    pending->publication = publication;
    pending->client = client;
    LinkedList_append(MQTTProtocol_pendingWrites(), pending, static_cast<int>(sizeof(PendingQoS0Write)) + len);
    // The caller's buffers do not outlive the call: the rest of the write comes from the stored copies. The topic
    // on the wire is the one without the listener's mount point, cut as the packet writer cuts it.
    char* topic = publication->topicName;
    ListenerRecord* listener = Socket_getParentListener(client->socket);
    if (listener != nullptr && listener->mount_point != nullptr) {
        size_t mountlen = strlen(listener->mount_point);
        size_t topiclen = strlen(topic);
        // With the mount point "site1/" the stored topic "site1/temp" is advanced by 6 to "temp".
        // A topic shorter than the mount point ends at its terminator, as an empty string, instead
        // of running past it.
        topic += (topiclen < mountlen) ? topiclen : mountlen;
    }
    if (SocketBuffer_updateWrite(client->socket, topic, publication->payload) == nullptr)
        Log_message(LOG_SEVERE, -1, "Error updating write");
    FUNC_EXIT;
}

void MQTTProtocol_checkPendingWrites()
{
    FUNC_ENTRY;
    LinkedList* pending_writes = MQTTProtocol_pendingWrites();
    LinkedListItem* item = pending_writes->first;
    while (item != nullptr) {
        // Taken before the removal below, which releases the item. If this was the last item, a
        // partial write added by the queue is not visited in this pass but at the next call.
        LinkedListItem* following = item->next;
        auto* pending = static_cast<PendingQoS0Write*>(item->content);
        if (Socket_noPendingWrites(pending->socket)) {
            // Copied out because the pending record is released before the client is used.
            ClientRecord* client = pending->client;
            MQTTProtocol_removePublication(pending->publication);
            LinkedList_remove(pending_writes, pending);
            // Moving the queue on can only append to this list (a new partial write), never remove from it.
            MQTTProtocol_processQueued(client);
        }
        item = following;
    }
    // Any other write that ended (an acknowledgement, or a QoS 1 or 2 PUBLISH) held the client's queue back just
    // the same: it moves on now, not at the next housekeeping.
    while (int socket = Socket_nextCompletedWrite()) {
        ClientRecord* client = Protocol_getoutboundclient(socket);
        // The socket is asked again, since the loop above or an earlier round may have started a
        // new write on it.
        if (client != nullptr && Clients_queuedCount(client) > 0 && Socket_noPendingWrites(socket))
            MQTTProtocol_processQueued(client);
    }
    FUNC_EXIT;
}

// Must run before a client record is released: the pending records keep a plain pointer to it,
// which MQTTProtocol_checkPendingWrites follows.
void MQTTProtocol_removePendingWrites(ClientRecord* client)
{
    FUNC_ENTRY;
    LinkedList* pending_writes = MQTTProtocol_pendingWrites();
    LinkedListItem* item = pending_writes->first;
    while (item != nullptr) {
        LinkedListItem* following = item->next;
        auto* pending = static_cast<PendingQoS0Write*>(item->content);
        // The socket is compared only when it is above 0, so that a client without a connection
        // does not match the writes of others by a leftover number.
        if (pending->client == client || (client->socket > 0 && pending->socket == client->socket)) {
            MQTTProtocol_removePublication(pending->publication);
            LinkedList_remove(pending_writes, pending);
        }
        item = following;
    }
    FUNC_EXIT;
}

int MQTTProtocol_handlePublishes(void* packet, int socket, ClientRecord* client)
{
    FUNC_ENTRY;
    auto* publish = static_cast<Publish*>(packet);
    // This handler accepts a null client and then works under the broker's internal identifier;
    // the acknowledgement handlers below need a real record. The packet is passed on and not
    // released here.
    const char* clientID = (client == nullptr) ? INTERNAL_CLIENT_ID : client->clientID;
    Log_message(TRACE_PROTOCOL, PROTOCOL_PUBLISH_IN, nullptr, socket, clientID, publish->msgId,
                publish->header.qos(), publish->header.retain());
    int rc = Protocol_handlePublishes(publish, socket, client, clientID);
    FUNC_EXIT_RC(rc);
    return rc;
}

int MQTTProtocol_handlePubacks(void* packet, int socket, ClientRecord* client)
{
    FUNC_ENTRY;
    auto* ack = static_cast<Ack*>(packet);
    Log_message(TRACE_PROTOCOL, PROTOCOL_PUBACK_IN, nullptr, socket, client->clientID, ack->msgId);
    ClientMessage* message = MQTTProtocol_findMessage(client->outboundMsgs, ack->msgId);
    // An acknowledgement that fits no message, or one of another QoS, is logged and leaves the
    // list unchanged. The handler still returns 0, so the connection stays open.
    if (message == nullptr)
        Log_message(LOG_WARNING, MSG_UNKNOWN_MSGID, nullptr, "PUBACK", client->clientID, ack->msgId);
    else if (message->qos != 1)
        Log_message(LOG_WARNING, MSG_WRONG_QOS, nullptr, "PUBACK", client->clientID, ack->msgId, message->qos);
    else {
        Log_message(TRACE_MINIMUM, TRACE_PUBACK_REMOVING, nullptr, client->clientID, ack->msgId);
        MQTTProtocol_completeDelivery(client, message);
    }
    MQTTPacket_free_packet(ack);
    int rc = 0;
    FUNC_EXIT_RC(rc);
    return rc;
}

int MQTTProtocol_handlePubrecs(void* packet, int socket, ClientRecord* client)
{
    FUNC_ENTRY;
    auto* ack = static_cast<Ack*>(packet);
    int rc = 0;
    Log_message(TRACE_PROTOCOL, PROTOCOL_PUBREC_IN, nullptr, socket, client->clientID, ack->msgId);
    ClientMessage* message = MQTTProtocol_findMessage(client->outboundMsgs, ack->msgId);
    // A repeated PUBREC is expected after a re-send, so those marked dup are dropped without a
    // warning.
    bool quiet = ack->header.dup();
    if (message == nullptr) {
        if (!quiet)
            Log_message(LOG_WARNING, MSG_UNKNOWN_MSGID, nullptr, "PUBREC", client->clientID, ack->msgId);
    } else if (message->qos != 2) {
        if (!quiet)
            Log_message(LOG_WARNING, MSG_WRONG_QOS, nullptr, "PUBREC", client->clientID, ack->msgId, message->qos);
    } else if (message->nextMessageType != PUBREC) {
        if (!quiet)
            Log_message(LOG_WARNING, MSG_WRONG_STATE, nullptr, "PUBREC", client->clientID, ack->msgId);
    } else {
        rc = MQTTPacket_send_pubrel(ack->msgId, 0, socket, client->clientID);
        // The state advances whatever the send returned. A later re-send therefore repeats the
        // PUBREL, never the PUBLISH, which the client has already acknowledged.
        message->nextMessageType = PUBCOMP;
        // The wait for PUBCOMP gets a full retry interval of its own.
        message->lastTouch = MQTTProtocol_clock();
    }
    MQTTPacket_free_packet(ack);
    FUNC_EXIT_RC(rc);
    return rc;
}

int MQTTProtocol_handlePubrels(void* packet, int socket, ClientRecord* client)
{
    FUNC_ENTRY;
    auto* ack = static_cast<Ack*>(packet);
    int rc = 0;
    Log_message(TRACE_PROTOCOL, PROTOCOL_PUBREL_IN, nullptr, socket, client->clientID, ack->msgId);
    // Here the client chose the identifier, so the search is in inboundMsgs; the same number may
    // be in use in outboundMsgs for another message.
    ClientMessage* message = MQTTProtocol_findMessage(client->inboundMsgs, ack->msgId);
    if (message == nullptr) {
        // Answered anyway: the PUBCOMP may have been lost after the message was released.
        if (!ack->header.dup())
            Log_message(LOG_WARNING, MSG_UNKNOWN_MSGID, nullptr, "PUBREL", client->clientID, ack->msgId);
        rc = MQTTPacket_send_pubcomp(ack->msgId, socket, client->clientID);
    } else if (message->qos != 2)
        Log_message(LOG_WARNING, MSG_WRONG_QOS, nullptr, "PUBREL", client->clientID, ack->msgId, message->qos);
    else if (message->nextMessageType != PUBREL)
        Log_message(LOG_WARNING, MSG_WRONG_STATE, nullptr, "PUBREL", client->clientID, ack->msgId);
    else
        rc = MQTTProtocol_releaseInbound(socket, client, message);
    // Releasing the message may have closed the session and its record with it, so from here on
    // only the packet is used.
    MQTTPacket_free_packet(ack);
    FUNC_EXIT_RC(rc);
    return rc;
}

int MQTTProtocol_handlePubcomps(void* packet, int socket, ClientRecord* client)
{
    FUNC_ENTRY;
    auto* ack = static_cast<Ack*>(packet);
    Log_message(TRACE_PROTOCOL, PROTOCOL_PUBCOMP_IN, nullptr, socket, client->clientID, ack->msgId);
    ClientMessage* message = MQTTProtocol_findMessage(client->outboundMsgs, ack->msgId);
    if (message == nullptr) {
        if (!ack->header.dup())
            Log_message(LOG_WARNING, MSG_UNKNOWN_MSGID, nullptr, "PUBCOMP", client->clientID, ack->msgId);
    } else if (message->qos != 2)
        Log_message(LOG_WARNING, MSG_WRONG_QOS, nullptr, "PUBCOMP", client->clientID, ack->msgId, message->qos);
    else if (message->nextMessageType != PUBCOMP)
        Log_message(LOG_WARNING, MSG_WRONG_STATE, nullptr, "PUBCOMP", client->clientID, ack->msgId);
    else {
        Log_message(TRACE_MINIMUM, TRACE_PUBCOMP_REMOVING, nullptr, client->clientID, ack->msgId);
        MQTTProtocol_completeDelivery(client, message);
    }
    MQTTPacket_free_packet(ack);
    int rc = 0;
    FUNC_EXIT_RC(rc);
    return rc;
}

// One pass over the connected clients: sessions marked as failed are closed, overdue messages are
// sent again when do_retries is set, and queues move on. Returns 1 when MQTTProtocol_processQueued
// reported a problem for at least one client, else 0.
int MQTTProtocol_retry(int64_t now, int do_retries)
{
    FUNC_ENTRY;
    int rc = 0;
    ClientWalk walk;
    MQTTProtocol_startWalk(&walk, bstate->clients);
    while (ClientRecord* client = MQTTProtocol_nextClient(&walk)) {
        if (!client->connected)
            continue;
        // The flag is cleared where closing at once would be awkward, such as inside
        // MQTTProtocol_processQueued; the session is ended here instead.
        if (!client->good)
            MQTTProtocol_closeSession(client, 1);
        else if (Socket_noPendingWrites(client->socket)) {
            // A non-zero result means the session was closed and its record may be gone, so the
            // queue is not touched then.
            int closed = do_retries ? MQTTProtocol_retries(now, client) : 0;
            if (closed == 0 && MQTTProtocol_processQueued(client) != 0)
                rc = 1;
        }
    }
    MQTTProtocol_endWalk(&walk);
    FUNC_EXIT_RC(rc);
    return rc;
}

int MQTTProtocol_retries(int64_t now, ClientRecord* client)
{
    FUNC_ENTRY;
    int failure = 0; // the message to log when a re-send failed
    if (client->protocol != PROTOCOL_MQTT && MQTTSProtocol_resendPending(client, now) == MQTTPACKET_SEND_ERROR)
        failure = MSG_RESEND_FAILED;
    LinkedListItem* item = nullptr;
    // Stops at the first failure or partial write; the messages not reached keep their old
    // lastTouch and are still overdue at the next pass.
    while (failure == 0 && MQTTProtocol_canSend(client) &&
           LinkedList_next(client->outboundMsgs, &item) != nullptr) {
        auto* message = static_cast<ClientMessage*>(item->content);
        // Strictly more than the interval: with 20 seconds, a message last touched at second 100
        // is repeated from second 121.
        if (MQTTProtocol_secondsSince(now, message->lastTouch) > bstate->retry_interval)
            failure = MQTTProtocol_resendMessage(now, client, message);
    }
    int rc = 0;
    if (failure != 0) {
        // Cleared before logging and closing, so that nothing reached from the close sends to this
        // client again.
        client->good = 0;
        if (failure == MSG_RESEND_FAILED)
            Log_message(LOG_WARNING, MSG_RESEND_FAILED, nullptr, client->clientID, client->socket);
        else
            Log_message(LOG_WARNING, MSG_CONNECTION_FAILED, nullptr, client->clientID, client->socket,
                        Socket_getpeer(client->socket));
        MQTTProtocol_closeSession(client, 1); // the record may be released
        rc = -1;
    }
    FUNC_EXIT_RC(rc);
    return rc;
}

void MQTTProtocol_keepalive(int64_t now)
{
    FUNC_ENTRY;
    ClientWalk walk;
    MQTTProtocol_startWalk(&walk, bstate->clients);
    while (ClientRecord* client = MQTTProtocol_nextClient(&walk)) {
        // An interval of 0 or less turns the check off for this client.
        if (!client->connected || client->keepAliveInterval <= 0)
            continue;
        double elapsed = MQTTProtocol_secondsSince(now, client->lastContact);
        if (!client->outbound) {
            // A client that connected to the broker gets twice its interval: with 60, the session
            // is closed once more than 120 seconds have passed without contact. Connections with
            // outbound set are pinged after one interval instead.
            if (elapsed > 2.0 * client->keepAliveInterval) {
                Log_message(LOG_INFO, MSG_KEEPALIVE_EXPIRED, nullptr, client->keepAliveInterval, client->clientID);
                MQTTProtocol_closeSession(client, 1);
            }
        } else if (elapsed >= client->keepAliveInterval)
            MQTTProtocol_keepaliveOutbound(now, client);
    }
    MQTTProtocol_endWalk(&walk);
    FUNC_EXIT;
}

void MQTTProtocol_emptyMessageList(LinkedList* list)
{
    FUNC_ENTRY;
    // Two passes, because the references are reached through the messages: all publications are
    // let go while the messages still exist, then the messages are released together. The list
    // itself stays usable.
    LinkedListItem* item = nullptr;
    while (LinkedList_next(list, &item) != nullptr)
        MQTTProtocol_removePublication(static_cast<ClientMessage*>(item->content)->publication);
    LinkedList_empty(list);
    FUNC_EXIT;
}

// The list is released along with its messages, so the caller's pointer to it is invalid
// afterwards.
void MQTTProtocol_freeMessageList(LinkedList* list)
{
    FUNC_ENTRY;
    MQTTProtocol_emptyMessageList(list);
    LinkedList_free(list);
    FUNC_EXIT;
}

// Removes the messages for which drop returns true and keeps the others in their order. The
// context is only handed through to drop.
void MQTTProtocol_removeMessages(LinkedList* list, MessageFilter drop, const void* context)
{
    FUNC_ENTRY;
    LinkedListItem* item = list->first;
    while (item != nullptr) {
        // Read before the removal, which releases the current item.
        LinkedListItem* following = item->next;
        auto* message = static_cast<ClientMessage*>(item->content);
        if (drop(message, context)) {
            // The reference goes first, because the next line releases the message that holds it.
            MQTTProtocol_removePublication(message->publication);
            LinkedList_remove(list, message);
        }
        item = following;
    }
    FUNC_EXIT;
}

void MQTTProtocol_removeQoS0Messages(LinkedList* list)
{
    FUNC_ENTRY;
    // The test needs nothing beyond the message, so the context is null.
    MQTTProtocol_removeMessages(list, [](const ClientMessage* message, const void*) { return message->qos == 0; },
                                nullptr);
    FUNC_EXIT;
}
