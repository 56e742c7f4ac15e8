// The MQTT-S gateway's topic registrations and publication flows: REGISTER and REGACK both ways, PUBLISH from
// clients into routing and from routing to clients, the QoS 1 and 2 acknowledgements, SUBSCRIBE and UNSUBSCRIBE.
#include <cstring>
#include <ctime>

#include "broker/Clients.h"
#include "broker/Protocol.h"
#include "log/Log.h"
#include "mqtt/MQTTPacket.h"
#include "mqtt/MQTTProtocol.h"
#include "mqtt/MQTTProtocolClient.h"
#include "mqtts/MQTTSPacket.h"
#include "mqtts/MQTTSPacketSerialize.h"
#include "mqtts/MQTTSProtocol.h"
#include "mqtts/MQTTSProtocolOut.h"
#include "net/Socket.h"
#include "subs/SubsEngine.h"
#include "subs/Topics.h"
#include "users/Users.h"
#include "util/Heap.h"
#include "util/StackTrace.h"

namespace {

// Catalogue messages.
constexpr int MSG_UNKNOWN_MSGID = 50;
constexpr int MSG_WRONG_QOS = 51;
constexpr int MSG_OUT_OF_STEP = 52;
constexpr int MSG_SUBSCRIBE_REFUSED = 150;

// Built-in trace formats.
constexpr int TRACE_PUBACK_REMOVING = 4;
constexpr int TRACE_PUBCOMP_REMOVING = 5;
constexpr int TRACE_REGISTER_IN = 51;
constexpr int TRACE_PUBLISH_IN = 55;
constexpr int TRACE_PUBACK_IN = 57;
constexpr int TRACE_PUBCOMP_IN = 59;
constexpr int TRACE_PUBREC_IN = 61;
constexpr int TRACE_PUBREL_IN = 63;
constexpr int TRACE_SUBSCRIBE_IN = 67;

// Topic ids run from 1 to this.
constexpr int MAX_REGISTRATIONS = 65535;
// Topics of fewer characters go as short topic names, without a registration.
constexpr size_t SHORT_TOPIC_LENGTH = 2;

// The result is in whole seconds, so the retry and contact times kept from it can be compared with
// intervals in seconds but with nothing finer.
int64_t now()
{
    return static_cast<int64_t>(time(nullptr));
}

const char* textOrEmpty(const char* text)
{
    return (text == nullptr) ? "" : text;
}

// QoS -1 travels in the flags as MQTTS_QOS_MINUS_ONE, which is not the number -1, so the traces
// convert it. The values 0, 1 and 2 pass through unchanged.
int shownQoS(int qos)
{
    return (qos == MQTTS_QOS_MINUS_ONE) ? -1 : qos;
}

// The topic as the client knows it: the broker's topic without the mount point of the client's listener.
const char* wireTopic(ClientRecord* client, const char* topic)
{
    // Only a record with an open socket has a listener to ask for, so for socket 0 the topic comes
    // back whole. The result points into the argument and nothing is allocated: with mount point
    // "site/", "site/temp" gives a pointer to "temp". It must not be freed, and it lives only as
    // long as the topic passed in.
    ListenerRecord* listener = (client->socket > 0) ? Socket_getParentListener(client->socket) : nullptr;
    if (listener != nullptr && listener->mount_point != nullptr) {
        size_t mountlen = strlen(listener->mount_point);
        if (strncmp(topic, listener->mount_point, mountlen) == 0)
            return topic + mountlen;
    }
    return topic;
}

// Null when no REGISTER is waiting for its REGACK. On the gateway side the result is an entry of
// the client's own registration list, so callers can compare it by pointer.
Registration* pendingRegistration(ClientRecord* client)
{
    auto* pending = static_cast<PendingRegistration*>(client->pendingRegistration);
    return (pending == nullptr) ? nullptr : pending->registration;
}

// The registration of a name (of an id when name is null), the pending one included when asked: the item found
// last when it still matches, otherwise the first match in list order.
Registration* findRegistration(ClientRecord* client, const char* name, int id, bool withPending)
{
    // Names are compared in the client's form, without the mount point, so callers holding a
    // broker topic pass it through wireTopic first. The id is looked at only when name is null.
    // Searches by name and by id share the list's current item, so either kind can move it.
    LinkedList* list = client->registrations;
    if (list == nullptr)
        return nullptr;
    auto matches = [&](Registration* registration) {
        return (name != nullptr) ? strcmp(registration->topicName, name) == 0 : registration->id == id;
    };
    Registration* found = nullptr;
    if (list->current != nullptr && matches(static_cast<Registration*>(list->current->content)))
        found = static_cast<Registration*>(list->current->content);
    else {
        LinkedListItem* item = nullptr;
        while (found == nullptr && LinkedList_next(list, &item) != nullptr) {
            if (matches(static_cast<Registration*>(item->content))) {
                found = static_cast<Registration*>(item->content);
                list->current = item;
            }
        }
    }
    // A registration whose REGACK is still awaited counts as absent unless asked for, because the
    // client may not know its id yet and a PUBLISH carrying that id could mean nothing to it. The
    // check comes after the search, so the list's current item may rest on the pending entry all
    // the same.
    if (found != nullptr && !withPending && found == pendingRegistration(client))
        found = nullptr;
    return found;
}

// An MQTT Publish record on the heap, as routing takes it over (topicName owned, payload lent).
Publish* newPublish(int qos, int retain, int dup, int msgId, char* topicName, char* payload, int payloadlen)
{
    auto* publish = static_cast<Publish*>(HEAP_ALLOC(sizeof(Publish)));
    if (publish != nullptr) {
        // Clearing the whole record first leaves zero in every field that is not set below.
        memset(publish, 0, sizeof(Publish));
        publish->header = MQTTHeader_make(PUBLISH, dup, qos, retain);
        publish->msgId = msgId;
        publish->topicName = topicName;
        publish->payload = payload;
        publish->payloadlen = payloadlen;
    }
    return publish;
}

// A QoS 1 or 2 message that the client has not acknowledged yet and whose topic has just been registered goes now.
void resendRegistered(ClientRecord* client, const char* topic)
{
    // Called once the pending record is gone, since MQTTSProtocol_startPublishCommon would
    // otherwise still see the topic as unregistered. The topic is in the client's form, so each
    // stored broker topic is stripped of its mount point before the comparison.
    FUNC_ENTRY;
    LinkedListItem* item = nullptr;
    while (LinkedList_next(client->outboundMsgs, &item) != nullptr) {
        auto* message = static_cast<ClientMessage*>(item->content);
        // A message waiting for PUBCOMP has already had its PUBREC, so the client holds the
        // publication and must not get it again. The strcmp result is non-zero for a different
        // topic, which is skipped too.
        if (message->nextMessageType == PUBCOMP || strcmp(wireTopic(client, message->publication->topicName), topic))
            continue;
        // The record only borrows the stored topic and payload and lives for one pass of the loop.
        // It keeps the message id of the stored message, so the client's acknowledgement finds
        // that message, and it goes with the dup flag set.
        Publish publish{};
        publish.header = MQTTHeader_make(PUBLISH, 1, message->qos, message->retain);
        publish.msgId = message->msgid;
        publish.topicName = message->publication->topicName;
        publish.payload = message->publication->payload;
        publish.payloadlen = message->publication->payloadlen;
        if (MQTTSProtocol_startPublishCommon(client, &publish, 1, message->qos, message->retain) == 0)
            message->lastTouch = now();
    }
    FUNC_EXIT;
}

// The QoS 1 and 2 acknowledgement checks: the message, or null after the warning.
ClientMessage* acknowledged(ClientRecord* client, const char* name, int msgId, int qos, int step)
{
    // The checks run in order: the id must be known, then the QoS must match, then the step. A
    // negative step skips the last one, as for PUBACK, where QoS 1 has a single answer. For
    // example, a PUBCOMP for a QoS 2 message that still waits for PUBREC is logged as out of step
    // and returns null. The message itself is never changed here.
    FUNC_ENTRY;
    ClientMessage* message = MQTTProtocol_findMessage(client->outboundMsgs, msgId);
    if (message == nullptr)
        Log_message(LOG_WARNING, MSG_UNKNOWN_MSGID, nullptr, name, client->clientID, msgId);
    else if (message->qos != qos) {
        Log_message(LOG_WARNING, MSG_WRONG_QOS, nullptr, name, client->clientID, msgId, message->qos);
        message = nullptr;
    } else if (step >= 0 && message->nextMessageType != step) {
        Log_message(LOG_WARNING, MSG_OUT_OF_STEP, nullptr, name, client->clientID, msgId);
        message = nullptr;
    }
    FUNC_EXIT;
    return message;
}

// The filter of a SUBSCRIBE or UNSUBSCRIBE as the client named it: the registered name of a predefined id, else
// the packet's name (taken over when take is set). Null when there is none.
char* requestedTopic(ClientRecord* client, MQTTS_Subscribe* subscribe, bool take)
{
    // The caller owns the result in every case, either a copy or the packet's own string. When the
    // packet's string is taken, its field is set to null so that releasing the packet cannot
    // release the name as well. A predefined id is looked up among this client's own
    // registrations, and one that is unknown or still pending gives null.
    FUNC_ENTRY;
    char* topic = nullptr;
    if (MQTTSFlags_topicIdType(subscribe->flags) == MQTTS_TOPIC_PREDEFINED) {
        char* name = MQTTSProtocol_getRegisteredTopicName(client, subscribe->topicId);
        topic = (name == nullptr) ? nullptr : HEAP_STRDUP(name);
    } else if (subscribe->topicName != nullptr) {
        topic = take ? subscribe->topicName : HEAP_STRDUP(subscribe->topicName);
        if (take)
            subscribe->topicName = nullptr;
    }
    FUNC_EXIT;
    return topic;
}

} // namespace

// Takes over topicName, which must be a heap string in the client's form, without the mount point.
// It does not look for an entry with the same name, so callers search first to keep one id for
// each name.
Registration* MQTTSProtocol_registerTopic(ClientRecord* client, char* topicName)
{
    FUNC_ENTRY;
    // Topic ids are 16 bits: a full list takes no more names (the name is released, and null returned).
    Registration* registration = nullptr;
    if (client->registrations->count >= MAX_REGISTRATIONS)
        HEAP_FREE(topicName);
    else
        registration = static_cast<Registration*>(HEAP_ALLOC(sizeof(Registration)));
    if (registration != nullptr) {
        // The id follows from the list's length: with three entries the next one gets 4, and the
        // last possible one gets 65535. This keeps ids unique only as long as entries are never
        // removed singly. The list may be emptied as a whole, after which numbering starts at 1
        // again.
        registration->id = client->registrations->count + 1;
        registration->topicName = topicName;
        LinkedList_append(client->registrations, registration,
                          static_cast<int>(sizeof(Registration) + strlen(topicName) + 1));
    }
    FUNC_EXIT;
    return registration;
}

// Takes the broker's topic and strips the mount point itself. Since ids start at 1, 0 can stand
// for "no usable id", which covers both an unknown topic and one whose REGACK has not come.
int MQTTSProtocol_getRegisteredTopicId(ClientRecord* client, const char* topicName)
{
    FUNC_ENTRY;
    Registration* registration = findRegistration(client, wireTopic(client, topicName), 0, false);
    int rc = (registration == nullptr) ? 0 : registration->id;
    FUNC_EXIT_RC(rc);
    return rc;
}

// The string returned still belongs to the registration, so callers that keep it or hand it on
// make a copy. Null for an id that is unknown or still pending.
char* MQTTSProtocol_getRegisteredTopicName(ClientRecord* client, int topicId)
{
    FUNC_ENTRY;
    Registration* registration = findRegistration(client, nullptr, topicId, false);
    char* name = (registration == nullptr) ? nullptr : registration->topicName;
    FUNC_EXIT;
    return name;
}

// Unlike MQTTSProtocol_getRegisteredTopicId this also finds a registration that is still pending,
// and it accepts a null topic, giving 0.
int MQTTSProtocol_findTopicId(ClientRecord* client, const char* topicName)
{
    FUNC_ENTRY;
    Registration* registration =
        (topicName == nullptr) ? nullptr : findRegistration(client, wireTopic(client, topicName), 0, true);
    int rc = (registration == nullptr) ? 0 : registration->id;
    FUNC_EXIT_RC(rc);
    return rc;
}

// The length is measured without the mount point: "ab" goes as a short name and needs nothing,
// while "a/b", with three characters, needs an id. The answer stays 1 while the topic's REGISTER
// is pending, so it means "cannot be sent by id yet" and not "start a registration now".
int MQTTSProtocol_needsRegistration(ClientRecord* client, const char* topicName)
{
    if (client->protocol != PROTOCOL_MQTTS || strlen(wireTopic(client, topicName)) <= SHORT_TOPIC_LENGTH)
        return 0;
    return MQTTSProtocol_getRegisteredTopicId(client, topicName) == 0;
}

// One registration at a time: on the gateway side, when another is pending, nothing is sent and 0
// is returned, so 0 does not prove that a REGISTER went out. The caller must already know that the
// topic has no registration, as no search is made here.
int MQTTSProtocol_startRegistration(ClientRecord* client, const char* topicName)
{
    FUNC_ENTRY;
    int rc = 0;
    if (client->outbound)
        rc = MQTTSProtocol_startClientRegistration(client, topicName); // the gateway gives the id
    else if (client->pendingRegistration == nullptr) {
        // The message id is kept in the pending record because the REGACK is matched against it
        // and a repeated REGISTER uses it again.
        int msgId = MQTTProtocol_assignMsgId(client);
        // The entry joins the list before the client has agreed to it, which fixes its id. Until
        // the REGACK, the pending record is what hides it from ordinary lookups. A full list gives
        // null, and then nothing becomes pending and nothing is sent.
        Registration* registration = MQTTSProtocol_registerTopic(client, HEAP_STRDUP(wireTopic(client, topicName)));
        auto* pending = (registration == nullptr)
            ? nullptr : static_cast<PendingRegistration*>(HEAP_ALLOC(sizeof(PendingRegistration)));
        if (pending != nullptr) {
            *pending = PendingRegistration{registration, msgId, now()};
            client->pendingRegistration = pending;
            rc = MQTTSPacket_send_register(client, registration->id, registration->topicName, msgId);
        }
    }
    FUNC_EXIT_RC(rc);
    return rc;
}

// The names go first, because they can be reached only through the entries that LinkedList_empty
// then clears. A pending record that points at one of these entries is not touched, so it must be
// dropped with MQTTSProtocol_freePendingExchanges before MQTTSProtocol_resendPending can run for
// that client.
void MQTTSProtocol_emptyRegistrationList(LinkedList* registrations)
{
    FUNC_ENTRY;
    if (registrations != nullptr) {
        LinkedListItem* item = nullptr;
        while (LinkedList_next(registrations, &item) != nullptr)
            HEAP_FREE(static_cast<Registration*>(item->content)->topicName);
        LinkedList_empty(registrations);
    }
    FUNC_EXIT;
}

void MQTTSProtocol_freeRegistrationList(LinkedList* registrations)
{
    FUNC_ENTRY;
    MQTTSProtocol_emptyRegistrationList(registrations);
    LinkedList_free(registrations);
    FUNC_EXIT;
}

void MQTTSProtocol_freePendingExchanges(ClientRecord* client)
{
    FUNC_ENTRY;
    if (client->outbound) {
        MQTTSProtocol_freeClientPending(client);
        // The early return needs its own FUNC_EXIT to match the FUNC_ENTRY above.
        FUNC_EXIT;
        return;
    }
    // On the gateway side the pending registration is one of the list's (or went with it when the list was
    // emptied at session close): only the pending record is released here, its registration never touched.
    if (client->pendingRegistration != nullptr) {
        HEAP_FREE(client->pendingRegistration);
        client->pendingRegistration = nullptr;
    }
    if (client->pendingSubscription != nullptr) {
        auto* pending = static_cast<PendingSubscription*>(client->pendingSubscription);
        if (pending->topicName != nullptr)
            HEAP_FREE(pending->topicName);
        HEAP_FREE(pending);
        client->pendingSubscription = nullptr;
    }
    FUNC_EXIT;
}

// The comparison is strict: with a retry interval of 20 and a REGISTER sent at second 100, nothing
// happens at 120 and it is sent again at 121. Topic id and message id stay the same, so a late
// REGACK to either copy still completes the registration.
int MQTTSProtocol_resendPending(ClientRecord* client, int64_t time_now)
{
    FUNC_ENTRY;
    int rc = 0;
    auto* pending = static_cast<PendingRegistration*>(client->pendingRegistration);
    if (client->outbound)
        rc = MQTTSProtocol_resendClientPending(client, time_now);
    else if (pending != nullptr &&
             difftime(static_cast<time_t>(time_now), static_cast<time_t>(pending->sent)) > bstate->retry_interval) {
        // The time is renewed before sending, so a failed send also waits a full interval before
        // the next attempt.
        pending->sent = time_now;
        rc = MQTTSPacket_send_register(client, pending->registration->id, pending->registration->topicName,
                                       pending->msgId);
    }
    FUNC_EXIT_RC(rc);
    return rc;
}

// Only a QoS -1 publication with a long topic carries the name inside its data. A five-character
// topic with a 100-byte payload therefore counts as 105 bytes at QoS -1, but as 100 at QoS 1,
// where the topic goes as an id.
int MQTTSProtocol_fitsDatagram(ClientRecord* client, Publish* publish, int qos)
{
    size_t topiclen = strlen(wireTopic(client, publish->topicName));
    long dataLen = publish->payloadlen;
    if (qos == MQTTS_QOS_MINUS_ONE && topiclen > SHORT_TOPIC_LENGTH)
        dataLen += static_cast<long>(topiclen);
    long limit = (bstate->max_mqtts_packet_size < MQTTS_MAX_DATAGRAM) ? bstate->max_mqtts_packet_size
                                                                         : MQTTS_MAX_DATAGRAM;
    // The data length is tested alone first, so that only a length within the limit is narrowed to
    // int. The second test uses the length of the whole packet, header included.
    return (dataLen <= limit && MQTTSPacket_publishLength(static_cast<int>(dataLen)) <= limit) ? 1 : 0;
}

// Sends one PUBLISH in the form its topic allows: short name, registered id, or inline name for
// QoS -1. A return of 0 means that no send failed, not that a datagram left, since a topic without
// an id or a publication too large for a datagram also ends in 0.
int MQTTSProtocol_startPublishCommon(ClientRecord* client, Publish* publish, int dup, int qos, int retained)
{
    FUNC_ENTRY;
    int rc = 0;
    const char* topic = wireTopic(client, publish->topicName);
    size_t topiclen = strlen(topic);
    int topicId = 0;
    if (topiclen > SHORT_TOPIC_LENGTH && qos != MQTTS_QOS_MINUS_ONE) {
        // A pending registration gives 0 here as well, so the publication does not go out yet. If
        // it is a QoS 1 or 2 message in the client's outboundMsgs, resendRegistered sends it when
        // the REGACK arrives. The id is not read again after a REGISTER has been started, because
        // it cannot be used before that answer.
        topicId = MQTTSProtocol_getRegisteredTopicId(client, publish->topicName);
        // A message re-sent after its registration was emptied (a resumed session) needs the registration again.
        if (topicId == 0 && client->pendingRegistration == nullptr && client->protocol == PROTOCOL_MQTTS)
            rc = MQTTSProtocol_startRegistration(client, publish->topicName);
    }
    bool sendable = topiclen <= SHORT_TOPIC_LENGTH || qos == MQTTS_QOS_MINUS_ONE || topicId != 0;
    if (sendable && MQTTSProtocol_fitsDatagram(client, publish, qos)) {
        MQTTS_Publish datagram{};
        datagram.header.type = MQTTS_PUBLISH;
        // Only QoS 1 and 2 are acknowledged, so the other levels carry message id 0.
        datagram.msgId = (qos == 1 || qos == 2) ? publish->msgId : 0;
        datagram.data = publish->payload;
        datagram.dataLen = publish->payloadlen;
        char* joined = nullptr;
        // The array is one byte longer than the longest short topic and starts as zeros, so the
        // copy below is terminated without further work, and a one-character topic leaves its
        // second byte zero.
        char shortName[SHORT_TOPIC_LENGTH + 1] = {0, 0, 0};
        int type = MQTTS_TOPIC_NORMAL;
        if (topiclen <= SHORT_TOPIC_LENGTH) {
            type = MQTTS_TOPIC_SHORT;
            memcpy(shortName, topic, topiclen);
            datagram.topicName = shortName;
        } else if (qos == MQTTS_QOS_MINUS_ONE) {
            // The inline form: the topic field is the name's length, the name comes before the payload.
            joined = static_cast<char*>(HEAP_ALLOC(topiclen + static_cast<size_t>(publish->payloadlen) + 1));
            memcpy(joined, topic, topiclen);
            if (publish->payloadlen > 0)
                memcpy(joined + topiclen, publish->payload, static_cast<size_t>(publish->payloadlen));
            // For topic "a/b/c" and payload "on" the topic field holds 5, the data is "a/b/con"
            // and its length is 7. The receiver needs the 5 to tell where the name ends, as there
            // is no separator.
            datagram.topicId = static_cast<uint16_t>(topiclen);
            datagram.data = joined;
            datagram.dataLen = static_cast<int>(topiclen) + publish->payloadlen;
        } else
            datagram.topicId = static_cast<uint16_t>(topicId);
        datagram.flags = static_cast<uint8_t>(MQTTSFlags_make(dup, qos, retained, type));
        rc = MQTTSPacket_send_publish(client, &datagram);
        if (joined != nullptr)
            HEAP_FREE(joined);
    }
    FUNC_EXIT_RC(rc);
    return rc;
}

// For a gateway client the name is already in the form the list uses, so no mount point is
// stripped before the search.
int MQTTSProtocol_handleRegisters(void* packet, int socket, char* address, ClientRecord* client)
{
    FUNC_ENTRY;
    auto* reg = static_cast<MQTTS_Register*>(packet);
    Log_message(TRACE_PROTOCOL, TRACE_REGISTER_IN, nullptr, socket, address, client->clientID, reg->msgId,
                static_cast<int>(reg->topicId), textOrEmpty(reg->topicName));
    int rc = 0;
    if (client->outbound)
        rc = MQTTSProtocol_handleClientRegisters(client, reg); // the gateway's id, recorded and acknowledged
    else {
        // The pending entry is included: if the gateway has just offered this name itself, the
        // client's own REGISTER is answered with the same id instead of a second one.
        Registration* registration = findRegistration(client, reg->topicName, 0, true);
        if (registration == nullptr) {
            registration = MQTTSProtocol_registerTopic(client, reg->topicName);
            // MQTTSProtocol_registerTopic has kept or released the string by now, so the packet
            // must let go of it before it is freed below.
            reg->topicName = nullptr;
        }
        if (registration != nullptr)
            rc = MQTTSPacket_send_regAck(client, reg->msgId, registration->id, MQTTS_RC_ACCEPTED);
        else
            rc = MQTTSPacket_send_regAck(client, reg->msgId, 0, MQTTS_RC_NOT_SUPPORTED);
    }
    client->lastContact = now();
    MQTTSPacket_free_packet(packet);
    FUNC_EXIT_RC(rc);
    return rc;
}

// On the gateway side the message id, the topic id and an accepting return code must all match the
// pending record. Anything else leaves it in place, and MQTTSProtocol_resendPending goes on
// repeating the REGISTER.
int MQTTSProtocol_handleRegacks(void* packet, int, char*, ClientRecord* client)
{
    FUNC_ENTRY;
    auto* ack = static_cast<MQTTS_Ack*>(packet);
    int rc = 0;
    auto* pending = static_cast<PendingRegistration*>(client->pendingRegistration);
    if (client->outbound)
        rc = MQTTSProtocol_handleClientRegacks(client, ack);
    else if (pending != nullptr && ack->msgId == pending->msgId && ack->topicId == pending->registration->id &&
             ack->returnCode == MQTTS_RC_ACCEPTED) {
        // The name belongs to the registration, which stays in the list, so it remains valid after
        // the pending record is freed. The record must go before the next two calls, because while
        // it exists the new id is hidden from lookups and another registration cannot start.
        // Messages already in flight are sent before the queue is processed.
        char* topic = pending->registration->topicName;
        HEAP_FREE(pending);
        client->pendingRegistration = nullptr;
        resendRegistered(client, topic);
        rc = MQTTProtocol_processQueued(client);
    }
    client->lastContact = now();
    MQTTSPacket_free_packet(packet);
    FUNC_EXIT_RC(rc);
    return rc;
}

// client may be null, when the sender has no record. Topic ids belong to a client's own list, so
// without a record only a name carried in the packet can be used.
int MQTTSProtocol_handlePublishes(void* packet, int socket, char* address, ClientRecord* client)
{
    FUNC_ENTRY;
    auto* received = static_cast<MQTTS_Publish*>(packet);
    int qos = MQTTSFlags_qos(received->flags);
    Log_message(TRACE_PROTOCOL, TRACE_PUBLISH_IN, nullptr, socket, address,
                (client == nullptr) ? "" : client->clientID, (qos == 1 || qos == 2) ? received->msgId : 0,
                shownQoS(qos), MQTTSFlags_retain(received->flags));
    int rc = 0;
    char* topic = nullptr;
    if (client != nullptr && received->topicId != 0) {
        // The publication owns its topic, so it gets a copy and the registration keeps its string.
        // In the other branch the packet's string is moved instead, and its field cleared.
        char* name = MQTTSProtocol_getRegisteredTopicName(client, received->topicId);
        topic = (name == nullptr) ? nullptr : HEAP_STRDUP(name);
    } else {
        topic = received->topicName;
        received->topicName = nullptr;
    }
    // An unknown topic id is dropped without an answer: a QoS 1 or 2 sender sends it again.
    if (topic != nullptr) {
        // The payload is not copied: the record points into the received packet, which is why the
        // packet is released only after routing has returned.
        Publish* publish = newPublish(qos, MQTTSFlags_retain(received->flags), MQTTSFlags_dup(received->flags),
                                      received->msgId, topic, received->data, received->dataLen);
        // Without a record the publisher is named by its address; the text is copied, as routing converts others.
        char* publisher = HEAP_STRDUP((client == nullptr) ? address : client->clientID);
        rc = Protocol_handlePublishes(publish, socket, client, publisher);
        HEAP_FREE(publisher);
    }
    if (client != nullptr)
        client->lastContact = now();
    MQTTSPacket_free_packet(packet);
    FUNC_EXIT_RC(rc);
    return rc;
}

int MQTTSProtocol_handlePubacks(void* packet, int socket, char* address, ClientRecord* client)
{
    FUNC_ENTRY;
    auto* ack = static_cast<MQTTS_Ack*>(packet);
    Log_message(TRACE_PROTOCOL, TRACE_PUBACK_IN, nullptr, socket, address, client->clientID, ack->msgId);
    // Every packet a gateway client sends keeps its session alive, acknowledgements too.
    client->lastContact = now();
    // A PUBACK that fits no QoS 1 message ends with the warning from acknowledged; no message is
    // completed, and the handler still returns 0.
    if (ClientMessage* message = acknowledged(client, "PUBACK", ack->msgId, 1, -1)) {
        Log_message(TRACE_MAXIMUM, TRACE_PUBACK_REMOVING, nullptr, client->clientID, ack->msgId);
        // The next queued message goes at once: one message in flight at a time must not stall the queue.
        MQTTProtocol_completeDelivery(client, message);
    }
    MQTTSPacket_free_packet(packet);
    int rc = 0;
    FUNC_EXIT_RC(rc);
    return rc;
}

int MQTTSProtocol_handlePubrecs(void* packet, int socket, char* address, ClientRecord* client)
{
    FUNC_ENTRY;
    auto* ack = static_cast<MQTTS_MsgId*>(packet);
    Log_message(TRACE_PROTOCOL, TRACE_PUBREC_IN, nullptr, socket, address, client->clientID, ack->msgId);
    client->lastContact = now();
    int rc = 0;
    // The step moves to PUBCOMP even when sending the PUBREL failed. From then on resendRegistered
    // leaves the message alone, since the client already has the publication.
    if (ClientMessage* message = acknowledged(client, "PUBREC", ack->msgId, 2, PUBREC)) {
        rc = MQTTSPacket_send_pubrel(client, ack->msgId);
        message->nextMessageType = PUBCOMP;
        message->lastTouch = now();
    }
    MQTTSPacket_free_packet(packet);
    FUNC_EXIT_RC(rc);
    return rc;
}

int MQTTSProtocol_handlePubcomps(void* packet, int socket, char* address, ClientRecord* client)
{
    FUNC_ENTRY;
    auto* ack = static_cast<MQTTS_MsgId*>(packet);
    Log_message(TRACE_PROTOCOL, TRACE_PUBCOMP_IN, nullptr, socket, address, client->clientID, ack->msgId);
    client->lastContact = now();
    // Only a message that has passed its PUBREC is completed here, because acknowledged demands
    // the PUBCOMP step.
    if (ClientMessage* message = acknowledged(client, "PUBCOMP", ack->msgId, 2, PUBCOMP)) {
        Log_message(TRACE_MAXIMUM, TRACE_PUBCOMP_REMOVING, nullptr, client->clientID, ack->msgId);
        MQTTProtocol_completeDelivery(client, message);
    }
    MQTTSPacket_free_packet(packet);
    int rc = 0;
    FUNC_EXIT_RC(rc);
    return rc;
}

// The second half of an inbound QoS 2 flow: the publication has been stored in inboundMsgs and is
// routed only now, when the client releases it.
int MQTTSProtocol_handlePubrels(void* packet, int socket, char* address, ClientRecord* client)
{
    FUNC_ENTRY;
    auto* ack = static_cast<MQTTS_MsgId*>(packet);
    Log_message(TRACE_PROTOCOL, TRACE_PUBREL_IN, nullptr, socket, address, client->clientID, ack->msgId);
    int rc = 0;
    ClientMessage* message = MQTTProtocol_findMessage(client->inboundMsgs, ack->msgId);
    // An unknown id is most likely a repeated PUBREL whose PUBCOMP was lost, so it is answered
    // again to let the client finish. Nothing is routed, as the message left the list the first
    // time. The two mismatches below are only logged and get no answer.
    if (message == nullptr)
        rc = MQTTSPacket_send_pubcomp(client, ack->msgId);
    else if (message->qos != 2)
        Log_message(LOG_WARNING, MSG_WRONG_QOS, nullptr, "PUBREL", client->clientID, ack->msgId, message->qos);
    else if (message->nextMessageType != PUBREL)
        Log_message(LOG_WARNING, MSG_OUT_OF_STEP, nullptr, "PUBREL", client->clientID, ack->msgId);
    else {
        rc = MQTTSPacket_send_pubcomp(client, ack->msgId);
        // This record on the stack borrows the topic and payload of the stored publication, so
        // that publication must outlive the routing call.
        Publish publish{};
        publish.header = MQTTHeader_make(PUBLISH, 0, message->qos, message->retain);
        publish.msgId = message->msgid;
        publish.topicName = message->publication->topicName;
        publish.payload = message->publication->payload;
        publish.payloadlen = message->publication->payloadlen;
        ++(bstate->msgs_received);
        bstate->bytes_received += publish.payloadlen;
        // The message leaves the list before routing, which may deliver to this very client.
        LinkedList_detach(client->inboundMsgs, message);
        char* clientID = HEAP_STRDUP(client->clientID);
        Protocol_processPublication(&publish, clientID);
        HEAP_FREE(clientID);
        // Released only after routing, which reads the topic and payload through it. The message
        // was detached from the list above and so has to be freed separately.
        MQTTProtocol_removePublication(message->publication);
        HEAP_FREE(message);
    }
    client->lastContact = now();
    MQTTSPacket_free_packet(packet);
    FUNC_EXIT_RC(rc);
    return rc;
}

// Two forms of the name are used: topic, as the client wrote it, goes into the registration list,
// and filter, with the listener's mount point, goes to the access check and the subscription
// engine. Each path either frees topic or hands it to the registration list.
int MQTTSProtocol_handleSubscribes(void* packet, int socket, char* address, ClientRecord* client)
{
    FUNC_ENTRY;
    auto* subscribe = static_cast<MQTTS_Subscribe*>(packet);
    int requested = MQTTSFlags_qos(subscribe->flags);
    int topicIdType = MQTTSFlags_topicIdType(subscribe->flags);
    Log_message(TRACE_PROTOCOL, TRACE_SUBSCRIBE_IN, nullptr, socket, address, client->clientID, subscribe->msgId,
                shownQoS(requested), topicIdType);
    // QoS -1 makes no sense for a subscription: it is granted, and answered, as QoS 0.
    int qos = (requested == MQTTS_QOS_MINUS_ONE) ? 0 : requested;
    int rc = 0;
    // Only a predefined id is sent back as it came. For the other types the SUBACK carries 0,
    // unless a registration below supplies an id.
    int topicId = (topicIdType == MQTTS_TOPIC_PREDEFINED) ? subscribe->topicId : 0;
    char* topic = requestedTopic(client, subscribe, true);
    ListenerRecord* listener = Socket_getParentListener(socket);
    if (topic == nullptr || !Topics_isValidName(topic) || topic[0] == '\0') {
        if (topic != nullptr)
            HEAP_FREE(topic);
        rc = MQTTSPacket_send_subAck(client, subscribe, 0, qos, MQTTS_RC_INVALID_TOPIC);
    } else {
        char* filter = MQTTProtocol_mountTopic(listener, HEAP_STRDUP(topic));
        // Access is checked only when both a password file and an access list are configured; with
        // either one absent the subscription goes ahead.
        if (bstate->password_file != nullptr && bstate->acl_file != nullptr &&
            !Users_authorise(client->user, client->clientID, filter, ACTION_SUBSCRIBE)) {
            Log_message(LOG_AUDIT, MSG_SUBSCRIBE_REFUSED, nullptr, client->clientID, filter);
            rc = MQTTSPacket_send_subAck(client, subscribe, topicId, qos, MQTTS_RC_NOT_SUPPORTED);
            HEAP_FREE(topic);
            HEAP_FREE(filter);
        } else {
            // Only a full name without wildcards stands for a single topic and can get an id now.
            // A filter such as "a/+" may match many topics, so it is answered with 0, and the
            // topics that match are registered one by one when they are published to the client.
            if (topicIdType == MQTTS_TOPIC_NORMAL && !Topics_hasWildcards(topic)) {
                // A name registered already keeps its id: a repeated SUBSCRIBE must not grow the list for ever.
                Registration* registration = findRegistration(client, topic, 0, false);
                if (registration != nullptr)
                    HEAP_FREE(topic);
                else
                    registration = MQTTSProtocol_registerTopic(client, topic);
                // When the registration list is full the id is 0, yet the subscription is still
                // made.
                topicId = (registration == nullptr) ? 0 : registration->id;
            } else
                HEAP_FREE(topic);
            int result = SubscriptionEngines_subscribe(bstate->subscription_engines, client->clientID, filter, qos,
                                                       client->noLocal, !client->cleansession, PRIORITY_NORMAL);
            int code = (result == SUBSCRIBE_REFUSED) ? MQTTS_RC_INVALID_TOPIC : MQTTS_RC_ACCEPTED;
            // The SUBACK goes before the retained messages because it carries the topic id that
            // they may use. If sending it failed, or the engine refused the filter, no retained
            // message follows.
            rc = MQTTSPacket_send_subAck(client, subscribe, topicId, qos, code);
            if (rc == 0 && code == MQTTS_RC_ACCEPTED && (!client->noLocal || result == 1))
                MQTTProtocol_processRetaineds(client, filter, qos, PRIORITY_NORMAL);
            HEAP_FREE(filter); // the engine keeps its own copy
        }
    }
    client->lastContact = now();
    MQTTSPacket_free_packet(packet);
    FUNC_EXIT_RC(rc);
    return rc;
}

// The UNSUBACK is sent whether or not a topic was found or a subscription existed, so a repeated
// UNSUBSCRIBE is answered too. The topic's registration stays in the list, and its id remains
// valid for publishing.
int MQTTSProtocol_handleUnsubscribes(void* packet, int socket, char*, ClientRecord* client)
{
    FUNC_ENTRY;
    auto* unsubscribe = static_cast<MQTTS_Subscribe*>(packet);
    char* topic = requestedTopic(client, unsubscribe, false);
    if (topic != nullptr) {
        // MQTTProtocol_mountTopic takes over the string it is given, so only its result is freed.
        // That is why the name was requested as a copy, while the packet keeps its own until it is
        // released.
        char* filter = MQTTProtocol_mountTopic(Socket_getParentListener(socket), topic);
        SubscriptionEngines_unsubscribe(bstate->subscription_engines, client->clientID, filter);
        HEAP_FREE(filter);
    }
    int rc = MQTTSPacket_send_unsubAck(client, unsubscribe->msgId);
    client->lastContact = now();
    MQTTSPacket_free_packet(packet);
    FUNC_EXIT_RC(rc);
    return rc;
}
