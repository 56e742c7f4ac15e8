// The broker's outbound MQTT-S client, used by bridges: its records, CONNECT and the will dialogue, CONNACK and
// SUBACK, the one SUBSCRIBE and one REGISTER in flight, the gateway's registrations, and the multicast sender.
#include "mqtts/MQTTSProtocolOut.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "bridge/Bridge.h"
#include "broker/Clients.h"
#include "log/Log.h"
#include "mqtt/MQTTPacket.h"
#include "mqtt/MQTTProtocol.h"
#include "mqtt/MQTTProtocolClient.h"
#include "mqtt/MQTTProtocolOut.h"
#include "mqtts/MQTTSProtocol.h"
#include "net/Socket.h"
#include "util/Heap.h"
#include "util/StackTrace.h"

namespace {

// Catalogue messages.
constexpr int MSG_BAD_ADDRESS = 92;
constexpr int MSG_CONNACK_REFUSED = 132;
constexpr int MSG_CONNECTED = 133;
constexpr int MSG_SECONDARY_CLOSED = 134;

// Built-in protocol trace formats.
constexpr int TRACE_CONNACK_IN = 41;
constexpr int TRACE_WILLTOPICREQ_IN = 43;
constexpr int TRACE_WILLMSGREQ_IN = 47;
constexpr int TRACE_REGACK_IN = 53;
constexpr int TRACE_SUBACK_IN = 69;

// connect_state of an outbound MQTT-S record.
enum : int { IDLE = 0, CONNECTING = 1, CONNECT_SENT = 2, ACCEPTED = 3 };
// Topic ids are 16 bits, 0 naming none.
constexpr int MAX_TOPIC_ID = 65535;

// Wall-clock time in whole seconds, the unit of lastContact and of the sent fields that the
// re-send pass compares with retry_interval.
int64_t now()
{
    return static_cast<int64_t>(time(nullptr));
}

// For trace arguments that may be null: the text goes to a format string, where a null pointer is
// not a valid string.
const char* textOrEmpty(const char* text)
{
    return (text == nullptr) ? "" : text;
}

// The old text is released before the new one is built, so address must not point at the record's
// own addr. The stored text has a port, which openToGateway relies on when it splits it.
void replaceAddress(ClientRecord* client, const char* address)
{
    Clients_releaseText(client, client->addr);
    client->addr = MQTTSProtocol_completeAddress(address);
}

// Opens the UDP socket towards the gateway of a record that is in no tree and sends CONNECT; the record goes to
// `clients` while its socket lives, else to disconnected_clients with socket 0.
void openToGateway(ClientRecord* client)
{
    // Three outcomes: the socket is still opening (CONNECTING, and no CONNECT is sent here),
    // CONNECT has gone out (CONNECT_SENT), or something failed (IDLE). The state alone decides
    // below which tree takes the record, so each failure has to end in IDLE.
    FUNC_ENTRY;
    int port = 0;
    const char* host = MQTTProtocol_addressPort(client->addr, &port);
    // Stays -1 when the address cannot be split, which matches neither branch below and so counts
    // as a failure.
    int rc = -1;
    client->connect_state = IDLE;
    if (host == nullptr)
        Log_message(LOG_WARNING, MSG_BAD_ADDRESS, nullptr, client->addr);
    else
        rc = Socket_new_type(host, port, client, SOCK_DGRAM);
    if (rc == EINPROGRESS || rc == EWOULDBLOCK)
        client->connect_state = CONNECTING;
    else if (rc == 0) {
        // Set before the send and taken back if the writer fails. The CONNACK and will handlers
        // act only in this state.
        client->connect_state = CONNECT_SENT;
        client->lastContact = now();
        if (MQTTSPacket_send_connect(client) != 0)
            client->connect_state = IDLE;
    }
    // Reached with a socket when it opened but the CONNECT could not be written. The test for a
    // positive number skips the close when no socket was obtained.
    if (client->connect_state == IDLE && client->socket > 0)
        Socket_close(client->socket);
    if (client->connect_state == IDLE) {
        // Zero means no socket. It is set after the close, which still needs the number, and
        // before the record enters the disconnected tree.
        client->socket = 0;
        Tree_add(bstate->disconnected_clients, client, MQTTProtocol_recordSize(client));
    } else
        Tree_add(bstate->clients, client, MQTTProtocol_recordSize(client));
    FUNC_EXIT;
}

// Does nothing when no REGISTER is pending, so callers need not test first. The registration may
// be absent from the pending record if it has been moved out.
void freePendingRegistration(ClientRecord* client)
{
    auto* pending = static_cast<PendingRegistration*>(client->pendingRegistration);
    if (pending != nullptr) {
        // On the client side the registration joins the list only with its REGACK: it is the pending record's.
        if (pending->registration != nullptr) {
            HEAP_FREE(pending->registration->topicName);
            HEAP_FREE(pending->registration);
        }
        HEAP_FREE(pending);
        // Clearing the pointer reopens the single slot: MQTTSProtocol_startClientRegistration
        // sends nothing while it is set.
        client->pendingRegistration = nullptr;
    }
}

// The name may be null here, because the SUBACK handler takes it out of the record before calling
// this.
void freePendingSubscription(ClientRecord* client)
{
    auto* pending = static_cast<PendingSubscription*>(client->pendingSubscription);
    if (pending != nullptr) {
        if (pending->topicName != nullptr)
            HEAP_FREE(pending->topicName);
        HEAP_FREE(pending);
        client->pendingSubscription = nullptr;
    }
}

// The registration of the gateway's id, or of the name when id is 0.
Registration* findRegistration(ClientRecord* client, const char* name, int id)
{
    // A linear search that starts from a null item. A client without a registration list simply
    // has no match.
    LinkedListItem* item = nullptr;
    while (client->registrations != nullptr && LinkedList_next(client->registrations, &item) != nullptr) {
        auto* registration = static_cast<Registration*>(item->content);
        // A nonzero id decides alone and the name is ignored; with id 0 the names are compared
        // exactly, and a null name matches nothing.
        if ((id != 0) ? registration->id == id : (name != nullptr && strcmp(registration->topicName, name) == 0))
            return registration;
    }
    return nullptr;
}

// Records the gateway's id for the name (taken over). An id or a name known already is given the new pairing:
// the gateway's word is the last one. Null when the name could not be kept (released then).
Registration* recordRegistration(ClientRecord* client, int id, char* name)
{
    // Keeps ids and names unique in the list. Example: with 5 for "a" and 7 for "b" on record, a
    // new pairing of 5 with "b" removes the entry for "a" and changes the entry for "b" from 7 to
    // 5.
    FUNC_ENTRY;
    Registration* byId = findRegistration(client, nullptr, id);
    if (byId != nullptr && strcmp(byId->topicName, name) != 0) {
        // The id now belongs to another topic, so the old entry must go; otherwise a lookup by id
        // could still find the old name. Its name is released first, while the entry can still be
        // read.
        HEAP_FREE(byId->topicName);
        LinkedList_remove(client->registrations, byId);
        byId = nullptr;
    }
    Registration* registration = byId;
    if (registration == nullptr) {
        Registration* byName = findRegistration(client, name, 0);
        if (byName != nullptr)
            byName->id = id;
        registration = byName;
    }
    // An existing entry keeps its own equal copy of the name, so the one handed in is surplus and
    // is released. Only a new entry takes the pointer over.
    if (registration != nullptr)
        HEAP_FREE(name);
    else if ((registration = static_cast<Registration*>(HEAP_ALLOC(sizeof(Registration)))) != nullptr) {
        registration->id = id;
        registration->topicName = name;
        // The size given to the list counts the name with its terminator: for "a/b" it is the
        // structure plus 4.
        LinkedList_append(client->registrations, registration,
                          static_cast<int>(sizeof(Registration) + strlen(name) + 1));
    } else
        HEAP_FREE(name);
    FUNC_EXIT;
    return registration;
}

// The queued messages on a topic that the gateway refused to register can never be sent: they are dropped, so
// that the queue behind them moves on.
void dropRefusedTopic(ClientRecord* client, const char* topic, int returnCode)
{
    // The topic must be a copy that does not belong to the pending registration, since the caller
    // releases that record before coming here. Messages already in outboundMsgs are not touched.
    FUNC_ENTRY;
    int dropped = 0;
    // Each of the client's queues is searched, because publications on one topic may have been
    // queued with different priorities.
    for (LinkedList* queue : client->queuedMsgs) {
        LinkedListItem* item = queue->first;
        while (item != nullptr) {
            // Taken before the removal, after which the item can no longer be used to find its
            // successor.
            LinkedListItem* following = item->next;
            auto* message = static_cast<ClientMessage*>(item->content);
            if (strcmp(message->publication->topicName, topic) == 0) {
                // The publication is given up first, while the message that points to it is still
                // in the list.
                MQTTProtocol_removePublication(message->publication);
                LinkedList_remove(queue, message);
                ++dropped;
            }
            item = following;
        }
    }
    Log_message(LOG_WARNING, -1,
                "The gateway refused to register topic %s for bridge client %s (return code %d); %d queued "
                "publications on it are dropped",
                topic, client->clientID, returnCode, dropped);
    FUNC_EXIT;
}

// IP_MULTICAST_LOOP and the interface of a multicast sender's socket; failures are reported and creation goes on.
void setMulticastOptions(ClientRecord* client, bool ipv6, const char* interfaceText, int loopback)
{
    FUNC_ENTRY;
    // Any nonzero setting becomes 1, so the option receives a plain on or off value.
    int loop = loopback ? 1 : 0;
    // Level and option must be of the same family as the socket, so both are chosen by the same
    // flag.
    int level = ipv6 ? IPPROTO_IPV6 : IPPROTO_IP;
    int option = ipv6 ? IPV6_MULTICAST_LOOP : IP_MULTICAST_LOOP;
    if (setsockopt(client->socket, level, option, &loop, sizeof loop) != 0)
        Socket_error("set bridge IP_MULTICAST_LOOP", client->socket);
    if (interfaceText != nullptr && ipv6) {
        // IPv6 selects the outgoing interface by its index, so the text has to be an interface
        // name such as eth0. An index of 0 means that no interface has that name.
        unsigned int index = if_nametoindex(interfaceText);
        if (index == 0)
            Socket_error("get interface index", client->socket);
        else if (setsockopt(client->socket, IPPROTO_IPV6, IPV6_MULTICAST_IF, &index, sizeof index) != 0)
            Socket_error("set bridge IP_MULTICAST_IF", client->socket);
    } else if (interfaceText != nullptr) {
        // IPv4 selects the interface by one of its own addresses, so here the text is a numeric
        // address and not a name.
        in_addr address{};
        if (Socket_stringToAddress(AF_INET, interfaceText, &address) != 0)
            Socket_error("WSAStringToAddress interface", client->socket);
        else if (setsockopt(client->socket, IPPROTO_IP, IP_MULTICAST_IF, &address, sizeof address) != 0)
            Socket_error("set bridge IP_MULTICAST_IF", client->socket);
    }
    FUNC_EXIT;
}

// The group part of a multicast address text (completed with the port) into *group, and the interface after
// the first space (null when none) as a new heap string in *interfaceText.
void splitMulticastAddress(const char* address, char** group, char** interfaceText)
{
    // Example: "group:1885  eth0" gives the group "group:1885" and the interface "eth0", while
    // "group" alone gets the default port and no interface. Both results belong to the caller.
    const char* blank = strchr(address, ' ');
    *interfaceText = nullptr;
    if (blank == nullptr)
        *group = MQTTSProtocol_completeAddress(address);
    else {
        // The length up to the blank, without it; the extra byte allocated below holds the
        // terminator.
        size_t length = static_cast<size_t>(blank - address);
        auto* cut = static_cast<char*>(HEAP_ALLOC(length + 1));
        memcpy(cut, address, length);
        cut[length] = '\0';
        *group = MQTTSProtocol_completeAddress(cut);
        HEAP_FREE(cut);
        // Skips a run of blanks. If nothing follows them, the interface stays null, as if none had
        // been written.
        blank += strspn(blank, " ");
        if (*blank != '\0')
            *interfaceText = HEAP_STRDUP(blank);
    }
}

// The multicast record's socket, for the family of its group.
int openMulticast(ClientRecord* client, const char* address, int loopback)
{
    // Shared by creation and reopening. The result is that of opening the socket; an option that
    // cannot be set is reported but does not change it.
    FUNC_ENTRY;
    char* group = nullptr;
    char* interfaceText = nullptr;
    splitMulticastAddress(address, &group, &interfaceText);
    Clients_releaseText(client, client->addr);
    // The record takes the group text over and so keeps the address without the interface part.
    // The interface text is needed only for the options and is released at the end.
    client->addr = group;
    // An opening bracket marks an IPv6 group, and this one test chooses both the socket's family
    // and its options.
    bool ipv6 = group[0] == '[';
    int rc = Socket_new_udp(client, ipv6 ? 1 : 0);
    if (rc == 0)
        setMulticastOptions(client, ipv6, interfaceText, loopback);
    else
        client->socket = 0;
    if (interfaceText != nullptr)
        HEAP_FREE(interfaceText);
    FUNC_EXIT_RC(rc);
    return rc;
}

} // namespace

// Returns a new heap string that the caller owns: a plain copy when a port is present, else the
// address with the default port added. The result is null if memory runs out in the second case.
char* MQTTSProtocol_completeAddress(const char* address)
{
    FUNC_ENTRY;
    const char* colon = strrchr(address, ':');
    const char* bracket = strrchr(address, ']');
    // In a bracketed address only a colon after the closing bracket introduces a port:
    // "[a::b]:1885" has one and "[a::b]" has none. Without brackets any colon counts, so an IPv6
    // address must be written in brackets.
    bool hasPort = colon != nullptr && !(address[0] == '[' && (bracket == nullptr || colon < bracket));
    char* complete = nullptr;
    if (hasPort)
        complete = HEAP_STRDUP(address);
    else {
        // Room for the colon, up to five port digits and the terminator, which is 7, and one byte
        // to spare.
        size_t size = strlen(address) + 8;
        complete = static_cast<char*>(HEAP_ALLOC(size));
        if (complete != nullptr)
            snprintf(complete, size, "%s:%d", address, DEFAULT_BRIDGE_PORT);
    }
    FUNC_EXIT;
    return complete;
}

// The unnamed parameter is ignored. The record is returned whether or not the gateway could be
// reached: after a failure it has connect_state IDLE and socket 0 and sits among the disconnected
// clients.
ClientRecord* MQTTSProtocol_connect(const char* address, char* clientID, int cleansession, int, int keepalive,
                                    WillRecord* will)
{
    FUNC_ENTRY;
    ClientRecord* client = MQTTProtocol_outboundRecord(clientID);
    // The record obtained may have served before and still hold registrations. They go before a
    // fresh list is assigned below, or the old list would be lost.
    if (client->registrations != nullptr)
        MQTTSProtocol_freeRegistrationList(client->registrations);
    // A new session: whatever was in flight with an earlier gateway session is asked again.
    MQTTSProtocol_freeClientPending(client);
    client->cleansession = cleansession ? 1 : 0;
    client->good = 1;
    client->outbound = 1;
    client->keepAliveInterval = keepalive;
    client->registrations = LinkedList_create();
    client->will = will;
    // MQTT-S has no bridge protocol version for the gateway to recognise.
    client->noLocal = 0;
    client->lastContact = now();
    client->protocol = PROTOCOL_MQTTS;
    client->closing = 0;
    // Must come before the opening, which reads host and port from the record and not from the
    // parameter.
    replaceAddress(client, address);
    openToGateway(client);
    FUNC_EXIT;
    return client;
}

// Restarts an existing record towards the given address. Unlike a first connect it keeps
// cleansession, the keep-alive interval and the will as they are, and it empties the registration
// list without replacing it.
void MQTTSProtocol_reconnect(const char* address, ClientRecord* client)
{
    FUNC_ENTRY;
    // The record has to leave its present tree first, because openToGateway adds it to one of two
    // trees according to the outcome.
    MQTTProtocol_takeOut(client);
    client->good = 1;
    client->ping_outstanding = 0;
    client->connect_state = IDLE;
    client->connected = 0;
    client->closing = 0;
    client->noLocal = 0;
    // Only a clean session counts message ids from the start again. A remembered one may still
    // have messages in outboundMsgs under earlier ids, so it goes on from where it was.
    if (client->cleansession)
        client->msgID = 0;
    // The gateway session starts again: its subscriptions and registrations are all asked for again.
    MQTTSProtocol_freeClientPending(client);
    MQTTSProtocol_emptyRegistrationList(client->registrations);
    replaceAddress(client, address);
    openToGateway(client);
    // Set on failure too, so it gives the time of this attempt and not only of a successful
    // exchange.
    client->lastContact = now();
    FUNC_EXIT;
}

// Takes clientID over: it becomes part of the record, or is released when the record cannot be
// allocated, in which case null is returned.
ClientRecord* MQTTSProtocol_create_multicast(const char* address, char* clientID, int loopback)
{
    FUNC_ENTRY;
    auto* client = static_cast<ClientRecord*>(HEAP_ALLOC(sizeof(ClientRecord)));
    if (client != nullptr) {
        // Zeroing comes before the lists are set up, since it would wipe them, and it leaves every
        // field not named below at zero or null.
        memset(client, 0, sizeof(ClientRecord));
        Clients_initializeLists(client);
        client->clientID = clientID;
        client->outbound = 1;
        client->good = 1;
        // There is no CONNECT and no CONNACK on this path, so the sender counts as connected as
        // soon as its socket exists.
        client->connected = 1;
        client->cleansession = 1;
        client->protocol = PROTOCOL_MQTTS_MULTICAST;
        client->registrations = LinkedList_create();
        client->lastContact = now();
        if (openMulticast(client, address, loopback) != 0)
            client->connected = 0; // retried by the bridge like a failed connection
        // The record is added even when the socket could not be opened. It can then be opened
        // later in place, without entering the tree again.
        Tree_add(bstate->disconnected_mqtts_clients, client, MQTTProtocol_recordSize(client));
    } else
        HEAP_FREE(clientID);
    FUNC_EXIT;
    return client;
}

int MQTTSProtocol_reopenMulticast(ClientRecord* client, const char* address, int loopback)
{
    FUNC_ENTRY;
    // The record stays in its tree; only its socket and address text are renewed. The address
    // given should be the full configured one, because the record's own addr has lost the
    // interface part.
    int rc = openMulticast(client, address, loopback);
    client->good = 1;
    client->closing = 0;
    client->connected = (rc == 0) ? 1 : 0;
    client->lastContact = now();
    FUNC_EXIT_RC(rc);
    return rc;
}

// Takes topicName over in every case. Returns -1 when no record could be made, else the writer's
// result.
int MQTTSProtocol_startSubscription(ClientRecord* client, char* topicName, int qos)
{
    FUNC_ENTRY;
    int rc = -1;
    // There is room for one SUBSCRIBE, so an unanswered one is given up. A late SUBACK for it no
    // longer matches the pending message id and has no effect on the new one.
    freePendingSubscription(client);
    auto* pending = static_cast<PendingSubscription*>(HEAP_ALLOC(sizeof(PendingSubscription)));
    if (pending == nullptr)
        HEAP_FREE(topicName);
    else {
        *pending = PendingSubscription{topicName, qos, MQTTProtocol_assignMsgId(client), now()};
        // Stored before the send, so that after a failed write the exchange is still on record and
        // the re-send pass can repeat it with the same id.
        client->pendingSubscription = pending;
        rc = MQTTSPacket_send_subscribe(client, topicName, qos, pending->msgId);
    }
    FUNC_EXIT_RC(rc);
    return rc;
}

// Copies the name. While another REGISTER is unanswered this returns 0 and does not remember the
// topic, so a result of 0 does not mean that a REGISTER for this topic was sent; it has to be
// asked for again later.
int MQTTSProtocol_startClientRegistration(ClientRecord* client, const char* topicName)
{
    FUNC_ENTRY;
    int rc = 0;
    if (client->pendingRegistration == nullptr) {
        auto* registration = static_cast<Registration*>(HEAP_ALLOC(sizeof(Registration)));
        auto* pending = static_cast<PendingRegistration*>(HEAP_ALLOC(sizeof(PendingRegistration)));
        // Both blocks are needed. If either is missing, the other is returned and the slot stays
        // empty.
        if (registration == nullptr || pending == nullptr) {
            if (registration != nullptr)
                HEAP_FREE(registration);
            if (pending != nullptr)
                HEAP_FREE(pending);
            rc = -1;
        } else {
            *registration = Registration{0, HEAP_STRDUP(topicName)};
            *pending = PendingRegistration{registration, MQTTProtocol_assignMsgId(client), now()};
            client->pendingRegistration = pending;
            // The id is sent as 0 because the gateway assigns it; the REGACK brings the real one,
            // and until then the name is in no lookup.
            rc = MQTTSPacket_send_register(client, 0, registration->topicName, pending->msgId);
        }
    }
    FUNC_EXIT_RC(rc);
    return rc;
}

// The packet itself stays with the caller. A pairing with id 0 or without a name is refused and
// not recorded, and if memory runs out the gateway is told congestion.
int MQTTSProtocol_handleClientRegisters(ClientRecord* client, MQTTS_Register* reg)
{
    FUNC_ENTRY;
    int rc = 0;
    // The gateway numbers the topics it publishes to us: its id is recorded for the name, and acknowledged.
    if (reg->topicId == 0 || reg->topicName == nullptr || reg->topicName[0] == '\0')
        rc = MQTTSPacket_send_regAck(client, reg->msgId, reg->topicId, MQTTS_RC_INVALID_TOPIC);
    else {
        Registration* registration = recordRegistration(client, reg->topicId, reg->topicName);
        // recordRegistration has taken the name over and may have released it already, so the
        // packet must no longer point to it when it is freed.
        reg->topicName = nullptr;
        rc = MQTTSPacket_send_regAck(client, reg->msgId, reg->topicId,
                                     (registration == nullptr) ? MQTTS_RC_CONGESTION : MQTTS_RC_ACCEPTED);
    }
    FUNC_EXIT_RC(rc);
    return rc;
}

int MQTTSProtocol_handleClientRegacks(ClientRecord* client, MQTTS_Ack* ack)
{
    FUNC_ENTRY;
    int rc = 0;
    Log_message(TRACE_PROTOCOL, TRACE_REGACK_IN, nullptr, client->socket, client->addr, client->clientID,
                ack->msgId, static_cast<int>(ack->topicId), static_cast<int>(ack->returnCode));
    auto* pending = static_cast<PendingRegistration*>(client->pendingRegistration);
    // A REGACK with another id, or a repeated one after the slot was cleared, is ignored with
    // result 0.
    if (pending != nullptr && ack->msgId == pending->msgId) {
        Registration* registration = pending->registration;
        // Acceptance needs a usable id. An accepted answer with id 0 falls through to the refusal
        // below, while congestion leaves the pending record as it is.
        if (ack->returnCode == MQTTS_RC_ACCEPTED && ack->topicId != 0 && ack->topicId <= MAX_TOPIC_ID) {
            // The registration is moved out and the slot cleared before anything is sent, so that
            // processing the queue below can start a REGISTER for the next topic.
            pending->registration = nullptr;
            HEAP_FREE(pending);
            client->pendingRegistration = nullptr;
            // Hands the name over to the list, which is why only the bare structure is released
            // afterwards.
            recordRegistration(client, ack->topicId, registration->topicName);
            HEAP_FREE(registration);
            // A message in flight that waited for this registration (a resumed session) goes again at once.
            LinkedListItem* item = nullptr;
            // A lastTouch of 0 makes a message look long overdue, so the retry call below takes it
            // up without waiting out the interval. Messages on other topics keep their times.
            while (LinkedList_next(client->outboundMsgs, &item) != nullptr) {
                auto* message = static_cast<ClientMessage*>(item->content);
                if (MQTTSProtocol_getRegisteredTopicId(client, message->publication->topicName) == ack->topicId)
                    message->lastTouch = 0;
            }
            // The queue moves only when the retries went through, so messages already in flight go
            // ahead of queued ones.
            if (MQTTProtocol_retries(now(), client) == 0)
                rc = MQTTProtocol_processQueued(client);
        } else if (ack->returnCode != MQTTS_RC_CONGESTION) {
            // Refused for good (congestion is asked again by the re-send pass).
            char* topic = HEAP_STRDUP(registration->topicName);
            // Frees the name inside the pending record, so the copy made above is the one used
            // from here on.
            freePendingRegistration(client);
            dropRefusedTopic(client, topic, ack->returnCode);
            HEAP_FREE(topic);
            // With the refused topic gone and the slot free, the next queued publication can be
            // sent or have its own topic registered.
            rc = MQTTProtocol_processQueued(client);
        }
    }
    FUNC_EXIT_RC(rc);
    return rc;
}

// Repeats what is unanswered under its original message id, so a late answer to either copy still
// matches. Returns 0 when nothing is due.
int MQTTSProtocol_resendClientPending(ClientRecord* client, int64_t time_now)
{
    FUNC_ENTRY;
    int rc = 0;
    auto* registration = static_cast<PendingRegistration*>(client->pendingRegistration);
    // The interval must be exceeded, not just reached: sent at 100 with a retry_interval of 20, it
    // is not due at 120 but is at 121.
    if (registration != nullptr &&
        difftime(static_cast<time_t>(time_now), static_cast<time_t>(registration->sent)) > bstate->retry_interval) {
        // Renewed before the write, so even a failed attempt waits a full interval before the next
        // one.
        registration->sent = time_now;
        rc = MQTTSPacket_send_register(client, 0, registration->registration->topicName, registration->msgId);
    }
    auto* subscription = static_cast<PendingSubscription*>(client->pendingSubscription);
    // Skipped when the REGISTER could not be written; its own time is then unchanged and it stays
    // due for the next pass.
    if (rc == 0 && subscription != nullptr &&
        difftime(static_cast<time_t>(time_now), static_cast<time_t>(subscription->sent)) > bstate->retry_interval) {
        subscription->sent = time_now;
        rc = MQTTSPacket_send_subscribe(client, subscription->topicName, subscription->qos, subscription->msgId);
    }
    FUNC_EXIT_RC(rc);
    return rc;
}

// May be called with nothing pending. It leaves the registration list and the message queues
// alone.
void MQTTSProtocol_freeClientPending(ClientRecord* client)
{
    FUNC_ENTRY;
    freePendingRegistration(client);
    freePendingSubscription(client);
    FUNC_EXIT;
}

// Sends a retained notification in one of three ways: directly at QoS 0 if the topic can be used
// now, through the queue if it must first be registered, or at QoS -1 if the client is closing and
// cannot wait for a REGACK. In the last case it is left out when it does not fit a datagram.
void MQTTSProtocol_notifyGateway(ClientRecord* client, const char* topic, const char* value)
{
    FUNC_ENTRY;
    // Built on the stack around the caller's texts, which are only borrowed: nothing here releases
    // them.
    Publish notification{};
    notification.header = MQTTHeader_make(PUBLISH, 0, 0, 1);
    notification.topicName = const_cast<char*>(topic);
    notification.payload = const_cast<char*>(value);
    notification.payloadlen = static_cast<int>(strlen(value));
    if (!MQTTSProtocol_needsRegistration(client, topic))
        MQTTSProtocol_startPublishCommon(client, &notification, 0, 0, 1);
    else if (!client->closing) {
        // First in the queue: it leaves as soon as its topic is registered, before anything queued for the peer.
        ClientMessage* message = nullptr;
        MQTTProtocol_queuePublish(client, &notification, 0, 1, PRIORITY_HIGH, &message);
        MQTTProtocol_processQueued(client);
    } else if (MQTTSProtocol_fitsDatagram(client, &notification, MQTTS_QOS_MINUS_ONE))
        MQTTSProtocol_startPublishCommon(client, &notification, 0, MQTTS_QOS_MINUS_ONE, 1);
    FUNC_EXIT;
}

int MQTTSProtocol_handleConnacks(void* packet, int socket, char* address, ClientRecord* client)
{
    FUNC_ENTRY;
    auto* connack = static_cast<MQTTS_Connack*>(packet);
    int returnCode = connack->returnCode;
    Log_message(TRACE_PROTOCOL, TRACE_CONNACK_IN, nullptr, socket, textOrEmpty(address),
                (client == nullptr) ? "" : client->clientID, returnCode);
    // The socket, not the record passed in, decides which bridge connection is meant. Without one
    // the result stays -1 and only the packet is released.
    BridgeConnection* connection = Bridge_getBridgeConnection(socket);
    int rc = -1;
    if (connection != nullptr) {
        rc = 0;
        // If the socket is not the primary's, the answer is taken to be for the secondary, which
        // may be null.
        client = (connection->primary != nullptr && connection->primary->socket == socket) ? connection->primary
                                                                                           : connection->secondary;
        if (client == nullptr)
            Socket_close(socket);
        // A CONNACK answers our CONNECT: a second one, while connected, changes nothing.
        else if (client->connect_state != CONNECT_SENT)
            ;
        else if (returnCode != MQTTS_RC_ACCEPTED) {
            Log_message(LOG_WARNING, MSG_CONNACK_REFUSED, nullptr, returnCode, client->clientID);
            // Kept on the connection, since the session is closed right after. A refusal has been
            // dealt with here and still returns 0.
            connection->connack_rc = returnCode;
            MQTTProtocol_closeSession(client, 0);
        } else {
            bool primary = client == connection->primary;
            // Used only in the log messages: the address now in use, or the first configured one
            // when none has been chosen.
            const char* inUse = (connection->current_address != nullptr)
                                    ? static_cast<const char*>(connection->current_address->content)
                                    : static_cast<const char*>(connection->addresses->first->content);
            Log_message(LOG_INFO, MSG_CONNECTED, nullptr, connection->name, inUse);
            // Set before any of the sends below, so that a repeated CONNACK finds a state other
            // than CONNECT_SENT and is ignored.
            client->connect_state = ACCEPTED;
            connection->connack_rc = 0;
            ++connection->connect_count;
            client->connected = 1;
            client->good = 1;
            client->ping_outstanding = 0;
            client->lastContact = now();
            // The "1" is announced only for a client that has a will.
            if (client->will != nullptr)
                Bridge_notify(client, "1");
            ClientRecord* secondary = connection->secondary;
            // Once the primary is accepted the secondary is not needed, even if it is still
            // connecting. An accepted secondary does not close the primary.
            if (primary && secondary != nullptr && (secondary->connected || secondary->connect_state != IDLE)) {
                Log_message(LOG_INFO, MSG_SECONDARY_CLOSED, nullptr, inUse);
                MQTTProtocol_closeSession(secondary, 0);
            }
            Bridge_resubscribe(connection);
            Bridge_subscribe(connection, client);
            if (!client->cleansession) {
                // The remembered session resumes: what is unacknowledged goes again at once, then the queue.
                LinkedListItem* item = nullptr;
                // Registrations were emptied on reconnecting, so a message whose topic has no id
                // yet may have to wait; the REGACK handler marks it due again.
                while (LinkedList_next(client->outboundMsgs, &item) != nullptr)
                    static_cast<ClientMessage*>(item->content)->lastTouch = 0;
                if (MQTTProtocol_retries(now(), client) == 0)
                    MQTTProtocol_processQueued(client);
            }
        }
    }
    // Released on every path, once the return code has been copied out.
    MQTTSPacket_free_packet(packet);
    FUNC_EXIT_RC(rc);
    return rc;
}

// Needs a record, since the trace reads its clientID. The request is answered only between our
// CONNECT and the CONNACK; at other times it is traced and dropped with result 0.
int MQTTSProtocol_handleWillTopicReqs(void* packet, int socket, char* address, ClientRecord* client)
{
    FUNC_ENTRY;
    Log_message(TRACE_PROTOCOL, TRACE_WILLTOPICREQ_IN, nullptr, socket, textOrEmpty(address), client->clientID);
    int rc = 0;
    if (client->outbound && client->connect_state == CONNECT_SENT) {
        // The state stays CONNECT_SENT: the message request and the CONNACK are still to come and
        // both are checked against it.
        rc = MQTTSPacket_send_willTopic(client);
        client->lastContact = now();
    }
    MQTTSPacket_free_packet(packet);
    FUNC_EXIT_RC(rc);
    return rc;
}

// The second half of the will dialogue, under the same condition as the topic request. It does not
// check that the topic was asked for first.
int MQTTSProtocol_handleWillMsgReqs(void* packet, int socket, char* address, ClientRecord* client)
{
    FUNC_ENTRY;
    Log_message(TRACE_PROTOCOL, TRACE_WILLMSGREQ_IN, nullptr, socket, textOrEmpty(address), client->clientID);
    int rc = 0;
    if (client->outbound && client->connect_state == CONNECT_SENT) {
        rc = MQTTSPacket_send_willMsg(client);
        client->lastContact = now();
    }
    MQTTSPacket_free_packet(packet);
    FUNC_EXIT_RC(rc);
    return rc;
}

// Closes the pending SUBSCRIBE and lets the bridge go on. An answer with another message id, or
// one reporting congestion, only renews lastContact; after congestion the pending record stays for
// the re-send pass.
int MQTTSProtocol_handleSubacks(void* packet, int socket, char* address, ClientRecord* client)
{
    FUNC_ENTRY;
    auto* suback = static_cast<MQTTS_Suback*>(packet);
    Log_message(TRACE_PROTOCOL, TRACE_SUBACK_IN, nullptr, socket, textOrEmpty(address), client->clientID,
                suback->msgId, static_cast<int>(suback->topicId), static_cast<int>(suback->returnCode));
    auto* pending = static_cast<PendingSubscription*>(client->pendingSubscription);
    if (client->outbound && pending != nullptr && suback->msgId == pending->msgId &&
        suback->returnCode != MQTTS_RC_CONGESTION) {
        char* topic = pending->topicName;
        // The name is taken out so that freeing the record leaves it alone; it is still needed for
        // the log, the registration and the bridge.
        pending->topicName = nullptr;
        freePendingSubscription(client);
        if (suback->returnCode != MQTTS_RC_ACCEPTED)
            Log_message(LOG_WARNING, -1,
                        "The gateway refused the subscription to %s of bridge client %s (return code %d)", topic,
                        client->clientID, static_cast<int>(suback->returnCode));
        // A topic without wildcards gets its id here: the gateway's publications on it use that id.
        if (suback->returnCode == MQTTS_RC_ACCEPTED && suback->topicId != 0)
            recordRegistration(client, suback->topicId, HEAP_STRDUP(topic));
        client->lastContact = now();
        // Called after a refusal as well as an acceptance, so one refused topic does not hold up
        // the bridge. The slot is already free, so another SUBSCRIBE can be started from within
        // this call.
        if (client->bridge_context != nullptr)
            Bridge_remoteSubscribed(client->bridge_context, client, topic);
        // Last use of the name. The registration above was given its own copy, so this does not
        // affect the list.
        HEAP_FREE(topic);
    } else
        client->lastContact = now();
    MQTTSPacket_free_packet(packet);
    int rc = 0;
    FUNC_EXIT_RC(rc);
    return rc;
}
