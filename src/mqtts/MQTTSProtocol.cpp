// The MQTT-S gateway sessions: one datagram read and dispatched per pass, gateway clients found by the sender's
// address, CONNECT with the will dialogue, pings, DISCONNECT, advertisements, keep-alive and re-sends.
// Registrations and the publication flows of the same clients are in MQTTSProtocolPublish.cpp.
#include "mqtts/MQTTSProtocol.h"

#include <cstdio>
#include <cstring>
#include <ctime>

#include "broker/Clients.h"
#include "broker/Protocol.h"
#include "log/Log.h"
#include "mqtt/MQTTProtocol.h"
#include "mqtt/MQTTProtocolClient.h"
#include "net/Socket.h"
#include "util/Heap.h"
#include "util/StackTrace.h"

namespace {

// Catalogue messages.
constexpr int MSG_READ_FAILED_CLIENT = 18;
constexpr int MSG_MISMATCH_CLIENT = 19;
constexpr int MSG_READ_FAILED = 20;
constexpr int MSG_MISMATCH = 21;
constexpr int MSG_NOT_CONNECTED = 23;
constexpr int MSG_KEEPALIVE_EXPIRED = 24;
constexpr int MSG_CLIENTID_REFUSED = 31;
constexpr int MSG_BAD_PROTOCOL = 32;
constexpr int MSG_TAKEN_OVER = 34;
constexpr int MSG_DISCONNECTED = 38;
constexpr int MSG_TOO_MANY = 141;
constexpr int MSG_STOPPING = 301;
constexpr int MSG_CONNECTED = 0;

// Built-in protocol trace formats.
constexpr int TRACE_ADVERTISE_IN = 31;
constexpr int TRACE_CONNECT_IN = 39;
constexpr int TRACE_WILLTOPIC_IN = 45;
constexpr int TRACE_WILLMSG_IN = 49;
constexpr int TRACE_DISCONNECT_IN = 79;

constexpr int PROTOCOL_ID = 1;
constexpr size_t SENDER_TEXT_SIZE = 80; // an IPv6 address in brackets with its port fits with room to spare
constexpr const char* ADVERTISE_TOPIC = "$SYS/broker/mqtts/listener/%d";

// connect_state of a gateway client.
enum : int { CONNECT_NORMAL = 0, WILLTOPIC_AWAITED = 1, WILLMSG_AWAITED = 2 };

BrokerState* broker = nullptr;
int64_t last_housekeeping = 0;

int MQTTSProtocol_handleNothing(void* packet, int, char*, ClientRecord*)
{
    MQTTSPacket_free_packet(packet);
    return 0;
}

const MQTTSHandler handlers[MQTTS_TYPES] = {
    MQTTSProtocol_handleAdvertises,   // ADVERTISE
    MQTTSProtocol_handleNothing,      // SEARCHGW: the gateway does not answer with GWINFO
    MQTTSProtocol_handleNothing,      // GWINFO
    nullptr,                          // RESERVED
    MQTTSProtocol_handleConnects,     // CONNECT
    MQTTSProtocol_handleConnacks,     // CONNACK
    MQTTSProtocol_handleWillTopicReqs, // WILLTOPICREQ
    MQTTSProtocol_handleWillTopics,   // WILLTOPIC
    MQTTSProtocol_handleWillMsgReqs,  // WILLMSGREQ
    MQTTSProtocol_handleWillMsgs,     // WILLMSG
    MQTTSProtocol_handleRegisters,    // REGISTER
    MQTTSProtocol_handleRegacks,      // REGACK
    MQTTSProtocol_handlePublishes,    // PUBLISH
    MQTTSProtocol_handlePubacks,      // PUBACK
    MQTTSProtocol_handlePubcomps,     // PUBCOMP
    MQTTSProtocol_handlePubrecs,      // PUBREC
    MQTTSProtocol_handlePubrels,      // PUBREL
    nullptr,                          // RESERVED
    MQTTSProtocol_handleSubscribes,   // SUBSCRIBE
    MQTTSProtocol_handleSubacks,      // SUBACK
    MQTTSProtocol_handleUnsubscribes, // UNSUBSCRIBE
    MQTTSProtocol_handleNothing,      // UNSUBACK
    MQTTSProtocol_handlePingreqs,     // PINGREQ
    MQTTSProtocol_handlePingresps,    // PINGRESP
    MQTTSProtocol_handleDisconnects,  // DISCONNECT
    nullptr,                          // RESERVED
    MQTTSProtocol_handleWillTopicUpds, // WILLTOPICUPD
    MQTTSProtocol_handleNothing,      // WILLTOPICRESP
    MQTTSProtocol_handleWillMsgUpds,  // WILLMSGUPD
    MQTTSProtocol_handleNothing,      // WILLMSGRESP
};

int64_t now()
{
    return static_cast<int64_t>(time(nullptr));
}

const char* textOrEmpty(const char* text)
{
    return (text == nullptr) ? "" : text;
}

int recordSize(const ClientRecord* client)
{
    return static_cast<int>(sizeof(ClientRecord) + strlen(client->clientID) + 1 +
                            (client->addr == nullptr ? 0 : strlen(client->addr) + 1));
}

ClientRecord* findByID(Tree* tree, const char* clientID)
{
    TreeNode* node = Tree_findIndex(tree, const_cast<char*>(clientID), tree->indexes - 1);
    return (node == nullptr) ? nullptr : static_cast<ClientRecord*>(node->content);
}

void replaceAddress(ClientRecord* client, const char* address)
{
    if (client->addr != nullptr && strcmp(client->addr, address) == 0)
        return; // the same device again: nothing to copy
    Clients_releaseText(client, client->addr);
    client->addr = HEAP_STRDUP(address);
}

// A fresh gateway record, taking over the identifier. The identifier and the address live behind the record, in
// its block, as an MQTT client's do (a later address of the device gets a block of its own).
ClientRecord* newClient(char* clientID, const char* address)
{
    FUNC_ENTRY;
    size_t idLength = strlen(clientID) + 1;
    size_t addrLength = strlen(address) + 1;
    auto* client = static_cast<ClientRecord*>(HEAP_ALLOC(sizeof(ClientRecord) + idLength + addrLength));
    if (client != nullptr) {
        memset(client, 0, sizeof(ClientRecord));
        char* held = reinterpret_cast<char*>(client + 1);
        client->clientID = static_cast<char*>(memcpy(held, clientID, idLength));
        client->addr = static_cast<char*>(memcpy(held + idLength, address, addrLength));
        client->held_text = static_cast<int>(idLength + addrLength);
        client->protocol = PROTOCOL_MQTTS;
        Clients_initializeLists(client);
        client->registrations = LinkedList_create();
    }
    HEAP_FREE(clientID);
    FUNC_EXIT;
    return client;
}

// The gateway sessions that count against the listener's max_connections. With one MQTT-S listener (the usual
// case) that is every record of mqtts_clients, without a walk; with more, the records on this listener's socket.
int sessionCount(ListenerRecord* listener)
{
    FUNC_ENTRY;
    int datagramListeners = 0;
    LinkedListItem* item = nullptr;
    while (broker->listeners != nullptr && LinkedList_next(broker->listeners, &item) != nullptr)
        datagramListeners += (static_cast<ListenerRecord*>(item->content)->protocol == LISTENER_PROTOCOL_MQTTS);
    int count = broker->mqtts_clients->count;
    if (datagramListeners > 1) {
        count = 0;
        for (TreeNode* node = Tree_nextElement(broker->mqtts_clients, nullptr); node != nullptr;
             node = Tree_nextElement(broker->mqtts_clients, node))
            count += (static_cast<ClientRecord*>(node->content)->socket == listener->socket);
    }
    FUNC_EXIT_RC(count);
    return count;
}

// The CONNECT checks, in order; false when the CONNECT is refused (logged, nothing sent).
bool admitted(MQTTS_Connect* connect, int socket, bool newSession)
{
    FUNC_ENTRY;
    bool ok = true;
    const char* clientID = connect->clientID;
    ListenerRecord* listener = Socket_getParentListener(socket);
    // An empty identifier is refused like one the prefixes do not allow: a session under it could never be
    // saved, and two devices would take it from each other.
    if (clientID[0] == '\0' ||
        (broker->clientid_prefixes != nullptr && broker->clientid_prefixes->count > 0 &&
         LinkedList_findItem(broker->clientid_prefixes, const_cast<char*>(clientID), Protocol_prefixMatches) ==
             nullptr)) {
        Log_message(LOG_WARNING, MSG_CLIENTID_REFUSED, nullptr, clientID);
        ok = false;
    } else if (newSession && listener != nullptr && listener->max_connections >= 0 &&
               sessionCount(listener) >= listener->max_connections) {
        // Every gateway session counts against its listener, so that a flood of CONNECTs from many source
        // ports cannot grow records without bound. A take-over of a connected identifier adds none.
        Log_message(LOG_WARNING, MSG_TOO_MANY, nullptr, clientID, listener->max_connections, listener->port);
        ok = false;
    } else if (connect->protocolID != PROTOCOL_ID) {
        Log_message(LOG_WARNING, MSG_BAD_PROTOCOL, nullptr, "MQTT-S", connect->protocolID);
        ok = false;
    }
    int rc = ok ? 1 : 0;
    FUNC_EXIT_RC(rc);
    return ok;
}

void discardPending(ClientRecord* client)
{
    MQTTSProtocol_freePendingExchanges(client);
}

// Every message of the session goes: its inflight, received and queued messages.
void emptyMessages(ClientRecord* client)
{
    FUNC_ENTRY;
    MQTTProtocol_emptyMessageList(client->outboundMsgs);
    MQTTProtocol_emptyMessageList(client->inboundMsgs);
    for (LinkedList* queue : client->queuedMsgs)
        MQTTProtocol_emptyMessageList(queue);
    FUNC_EXIT;
}

// A connected record of this identifier at a new address, or reconnecting at the same one.
void takeOver(ClientRecord* client, MQTTS_Connect* connect, int socket, const char* address)
{
    FUNC_ENTRY;
    if (client->connected)
        Log_message(LOG_INFO, MSG_TAKEN_OVER, nullptr, client->clientID, address);
    bool moved = strcmp(client->addr, address) != 0;
    // The index by address must hold the new text: the record leaves the tree under its old one first.
    if (moved)
        Tree_remove(broker->mqtts_clients, client);
    client->socket = socket;
    client->connected = 0;
    client->connect_state = CONNECT_NORMAL;
    client->good = 1;
    client->cleansession = MQTTSFlags_cleansession(connect->flags);
    if (client->cleansession) {
        MQTTProtocol_removeAllSubscriptions(client->clientID);
        emptyMessages(client);
        MQTTProtocol_clearWill(client);
    }
    MQTTSProtocol_emptyRegistrationList(client->registrations);
    replaceAddress(client, address);
    if (moved)
        Tree_add(broker->mqtts_clients, client, recordSize(client));
    client->keepAliveInterval = connect->duration;
    discardPending(client);
    FUNC_EXIT;
}

// A parked session of this identifier (a gateway one, or one read back from the subscription file), or a new one.
ClientRecord* resumeOrCreate(MQTTS_Connect* connect, int socket, const char* address, bool* resumed)
{
    FUNC_ENTRY;
    ClientRecord* client = findByID(broker->disconnected_mqtts_clients, connect->clientID);
    if (client != nullptr)
        Tree_remove(broker->disconnected_mqtts_clients, client);
    else {
        // Durable MQTT-S subscriptions come back from the subscription file as records among the disconnected
        // MQTT clients; a gateway client of that identifier takes its session over. A gateway client carries no
        // user name, so a session that belongs to a user stays that user's.
        client = findByID(broker->disconnected_clients, connect->clientID);
        bool users_session = client != nullptr && client->owned && client->owner != nullptr;
        if (client != nullptr && client->protocol == PROTOCOL_MQTT && !client->outbound && !users_session &&
            Tree_remove(broker->disconnected_clients, client) != nullptr) {
            client->protocol = PROTOCOL_MQTTS;
            client->user = nullptr;
        } else
            client = nullptr;
    }
    *resumed = client != nullptr;
    if (client != nullptr) {
        client->connect_state = CONNECT_NORMAL;
        client->connected = 0;
        if (client->registrations == nullptr)
            client->registrations = LinkedList_create();
    } else {
        client = newClient(connect->clientID, address);
        connect->clientID = nullptr;
    }
    if (client != nullptr) {
        client->good = 1;
        client->keepAliveInterval = connect->duration;
        client->cleansession = MQTTSFlags_cleansession(connect->flags);
        client->socket = socket;
        replaceAddress(client, address);
        discardPending(client);
        Tree_add(broker->mqtts_clients, client, recordSize(client));
        if (client->cleansession) {
            MQTTProtocol_removeAllSubscriptions(client->clientID);
            emptyMessages(client);
            *resumed = false;
        }
    }
    FUNC_EXIT;
    return client;
}

// After the CONNACK of a session that was remembered: what was queued for it leaves now, starting with the
// registration its first queued publication needs, and an unacknowledged message goes again at once.
void resumeDeliveries(ClientRecord* client)
{
    FUNC_ENTRY;
    if (client->outboundMsgs->count > 0) {
        // Due at once: the re-send pass sends them again (dup set), registering their topics first.
        LinkedListItem* item = nullptr;
        while (LinkedList_next(client->outboundMsgs, &item) != nullptr)
            static_cast<ClientMessage*>(item->content)->lastTouch = 0;
        MQTTProtocol_retries(now(), client);
    } else
        MQTTProtocol_processQueued(client);
    FUNC_EXIT;
}

// The session is connected: CONNACK 0, and the remembered deliveries go on.
int connectionComplete(ClientRecord* client, int port)
{
    FUNC_ENTRY;
    client->connected = 1;
    client->connect_state = CONNECT_NORMAL;
    int rc = MQTTSPacket_send_connack(client, MQTTS_RC_ACCEPTED);
    if (rc == 0 && !client->cleansession)
        resumeDeliveries(client);
    (void)port;
    FUNC_EXIT_RC(rc);
    return rc;
}

// The keep-alive of gateway clients, as for MQTT clients: silent for twice the interval, the session is closed and
// the will published. A record still in its will dialogue (or one that never said how long it keeps alive) is
// given at least the time a new socket has for its CONNECT, and goes without a will.
bool keepalive(int64_t time_now, ClientRecord* client)
{
    FUNC_ENTRY;
    bool closed = false;
    double elapsed = difftime(static_cast<time_t>(time_now), static_cast<time_t>(client->lastContact));
    if (client->connected && client->keepAliveInterval > 0 && elapsed > 2.0 * client->keepAliveInterval) {
        Log_message(LOG_INFO, MSG_KEEPALIVE_EXPIRED, nullptr, client->keepAliveInterval, client->clientID);
        MQTTProtocol_closeSession(client, 1);
        closed = true;
    } else if (!client->connected) {
        double allowed = 2.0 * client->keepAliveInterval;
        if (allowed < NEW_SOCKET_TIMEOUT)
            allowed = NEW_SOCKET_TIMEOUT;
        if (elapsed > allowed) {
            MQTTProtocol_closeSession(client, 0);
            closed = true;
        }
    }
    int rc = closed ? 1 : 0;
    FUNC_EXIT_RC(rc);
    return closed;
}

// Every few seconds, as the MQTT housekeeping does for its clients: keep-alive, failed sessions, re-sends of
// unacknowledged publications and the pending REGISTER, and the queues.
void watchClients(int64_t time_now)
{
    FUNC_ENTRY;
    ClientWalk walk;
    MQTTProtocol_startWalk(&walk, broker->mqtts_clients);
    while (ClientRecord* client = MQTTProtocol_nextClient(&walk)) {
        if (!client->good)
            MQTTProtocol_closeSession(client, 1);
        else if (!keepalive(time_now, client) && client->connected && MQTTProtocol_retries(time_now, client) == 0)
            MQTTProtocol_processQueued(client);
    }
    MQTTProtocol_endWalk(&walk);
    FUNC_EXIT;
}

void advertise(int64_t* time_now)
{
    LinkedListItem* item = nullptr;
    while (broker->listeners != nullptr && LinkedList_next(broker->listeners, &item) != nullptr) {
        auto* listener = static_cast<ListenerRecord*>(item->content);
        AdvertiseSetting* setting = listener->advertise;
        if (listener->protocol != LISTENER_PROTOCOL_MQTTS || setting == nullptr || listener->socket < 0)
            continue;
        if (*time_now == 0)
            *time_now = now();
        if (difftime(static_cast<time_t>(*time_now), static_cast<time_t>(setting->last_sent)) > setting->interval) {
            MQTTSPacket_send_advertise(listener->socket, setting->address, setting->gateway_id & 0xFF,
                                       setting->interval & 0xFFFF);
            setting->last_sent = *time_now;
        }
    }
}

} // namespace

int MQTTSProtocol_initialize(BrokerState* state)
{
    FUNC_ENTRY;
    broker = state;
    last_housekeeping = now();
    int rc = MQTTSPacket_initialize(state);
    FUNC_EXIT_RC(rc);
    return rc;
}

void MQTTSProtocol_timeslice(int socket)
{
    FUNC_ENTRY;
    char* converted = nullptr;
    sockaddr_in6 from{};
    int outcome = 0;
    void* packet = MQTTSPacket_Factory(socket, &converted, &from, &outcome);
    // The socket layer's text is overwritten by its next conversion, which a handler can cause (a will delivered
    // to a failing client logs its peer): the pass keeps its own copy.
    char sender[SENDER_TEXT_SIZE];
    char* address = nullptr;
    if (converted != nullptr) {
        size_t length = strnlen(converted, sizeof sender - 1);
        memcpy(sender, converted, length);
        sender[length] = '\0';
        address = sender;
    }
    // An outbound client's own socket is connected to its gateway: its record is found by the socket first, so
    // that a gateway client of this broker at the same address text can never be taken for it.
    ClientRecord* client = Protocol_getoutboundclient(socket);
    if (client == nullptr && address != nullptr)
        client = Protocol_getclientbyaddr(address);
    // The peer text of a shared UDP socket names no one: the lines name the sender's address instead.
    const char* peer = (address == nullptr) ? "unknown" : address;
    if (packet != nullptr) {
        int type = static_cast<MQTTSHeader*>(packet)->type;
        bool minusOne = type == MQTTS_PUBLISH &&
                        MQTTSFlags_qos(static_cast<MQTTS_Publish*>(packet)->flags) == MQTTS_QOS_MINUS_ONE;
        if (client != nullptr || type == MQTTS_CONNECT || type == MQTTS_ADVERTISE || type == MQTTS_SEARCHGW ||
            minusOne)
            handlers[type](packet, socket, address, client);
        else {
            Log_message(LOG_WARNING, MSG_NOT_CONNECTED, nullptr, socket, peer, MQTTSPacket_name(type));
            MQTTSPacket_free_packet(packet);
        }
    } else if (outcome == MQTTS_READ_FAILED || outcome == MQTTS_LENGTH_MISMATCH) {
        if (client != nullptr) {
            client->good = 0;
            Log_message(LOG_WARNING, (outcome == MQTTS_READ_FAILED) ? MSG_READ_FAILED_CLIENT : MSG_MISMATCH_CLIENT,
                        nullptr, client->clientID, socket, peer);
            MQTTProtocol_closeSession(client, 0);
        } else
            Log_message(LOG_WARNING, (outcome == MQTTS_READ_FAILED) ? MSG_READ_FAILED : MSG_MISMATCH, nullptr,
                        socket, peer);
    }
    FUNC_EXIT;
}

void MQTTSProtocol_housekeeping()
{
    FUNC_ENTRY;
    int64_t time_now = 0; // taken once, when the first advertising listener is looked at
    advertise(&time_now);
    if (time_now == 0)
        time_now = now();
    if (difftime(static_cast<time_t>(time_now), static_cast<time_t>(last_housekeeping)) > HOUSEKEEPING_INTERVAL) {
        last_housekeeping = time_now;
        watchClients(time_now);
    }
    FUNC_EXIT;
}

void MQTTSProtocol_terminate()
{
    FUNC_ENTRY;
    Log_message(LOG_INFO, MSG_STOPPING, nullptr);
    MQTTProtocol_shutdownclients(broker->mqtts_clients, 1);
    MQTTProtocol_shutdownclients(broker->disconnected_mqtts_clients, 1);
    MQTTSPacket_terminate();
    FUNC_EXIT;
}

int MQTTSProtocol_handleAdvertises(void* packet, int socket, char* address, ClientRecord*)
{
    FUNC_ENTRY;
    auto* received = static_cast<MQTTS_Advertise*>(packet);
    int gwId = received->gwId;
    int duration = received->duration;
    Log_message(TRACE_PROTOCOL, TRACE_ADVERTISE_IN, nullptr, socket, "", address, gwId, duration);
    ListenerRecord* listener = Socket_getParentListener(socket);
    char topic[64];
    snprintf(topic, sizeof topic, ADVERTISE_TOPIC, (listener == nullptr) ? 0 : listener->port);
    char text[256];
    time_t clock = time(nullptr);
    tm local{};
    localtime_r(&clock, &local);
    size_t stamp = strftime(text, sizeof text, "%Y%m%d %H%M%S ", &local);
    snprintf(text + stamp, sizeof text - stamp, "advertise from %s gateway id: %u duration: %u", address,
             static_cast<unsigned>(gwId), static_cast<unsigned>(duration));
    MQTTSPacket_free_packet(packet);
    MQTTProtocol_sys_publish(topic, text);
    int rc = 0;
    FUNC_EXIT_RC(rc);
    return rc;
}

int MQTTSProtocol_handleConnects(void* packet, int socket, char* address, ClientRecord* byAddress)
{
    FUNC_ENTRY;
    auto* connect = static_cast<MQTTS_Connect*>(packet);
    int rc = 0;
    Log_message(TRACE_PROTOCOL, TRACE_CONNECT_IN, nullptr, socket, address,
                (byAddress == nullptr) ? "" : byAddress->clientID, MQTTSFlags_cleansession(connect->flags));
    ClientRecord* client = findByID(broker->mqtts_clients, connect->clientID);
    if (admitted(connect, socket, client == nullptr)) {
        // A new identifier from an address that has a record: that session ends first (as a take-over, without
        // will or DISCONNECT), so that the index by address never holds two records under one text.
        if (byAddress != nullptr && byAddress != client && !byAddress->outbound) {
            byAddress->connected = 0;
            MQTTProtocol_closeSession(byAddress, 0);
        }
        bool resumed = false;
        if (client != nullptr) {
            resumed = !MQTTSFlags_cleansession(connect->flags);
            takeOver(client, connect, socket, address);
        } else
            client = resumeOrCreate(connect, socket, address, &resumed);
        if (client != nullptr) {
            ListenerRecord* listener = Socket_getParentListener(socket);
            int port = (listener == nullptr) ? 0 : listener->port;
            client->lastContact = now();
            if (MQTTSFlags_will(connect->flags)) {
                client->connect_state = WILLTOPIC_AWAITED;
                rc = MQTTSPacket_send_willTopicReq(client);
            } else
                rc = connectionComplete(client, port);
            if (broker->connection_messages)
                Log_message(LOG_INFO, MSG_CONNECTED, "Client connected to udp port %d from %s (%s)", port,
                            client->clientID, address);
            (void)resumed;
        }
    }
    MQTTSPacket_free_packet(packet);
    FUNC_EXIT_RC(rc);
    return rc;
}

int MQTTSProtocol_handleWillTopics(void* packet, int socket, char* address, ClientRecord* client)
{
    FUNC_ENTRY;
    auto* willTopic = static_cast<MQTTS_WillTopic*>(packet);
    int rc = 0;
    Log_message(TRACE_PROTOCOL, TRACE_WILLTOPIC_IN, nullptr, socket, address, client->clientID,
                MQTTSFlags_qos(willTopic->flags), MQTTSFlags_retain(willTopic->flags),
                textOrEmpty(willTopic->willTopic));
    if (client->connect_state == WILLTOPIC_AWAITED) {
        // A will of QoS -1 makes no sense: it is published at QoS 0.
        int qos = MQTTSFlags_qos(willTopic->flags);
        MQTTProtocol_setWillTopic(client, willTopic->willTopic, MQTTSFlags_retain(willTopic->flags),
                                  (qos == MQTTS_QOS_MINUS_ONE) ? 0 : qos);
        willTopic->willTopic = nullptr;
        client->connect_state = WILLMSG_AWAITED;
        rc = MQTTSPacket_send_willMsgReq(client);
    }
    MQTTSPacket_free_packet(packet);
    client->lastContact = now();
    FUNC_EXIT_RC(rc);
    return rc;
}

int MQTTSProtocol_handleWillMsgs(void* packet, int socket, char* address, ClientRecord* client)
{
    FUNC_ENTRY;
    auto* willMsg = static_cast<MQTTS_WillMsg*>(packet);
    int rc = 0;
    Log_message(TRACE_PROTOCOL, TRACE_WILLMSG_IN, nullptr, socket, address, client->clientID,
                textOrEmpty(willMsg->willMsg));
    if (client->connect_state == WILLMSG_AWAITED) {
        MQTTProtocol_setWillMsg(client, willMsg->willMsg);
        willMsg->willMsg = nullptr;
        ListenerRecord* listener = Socket_getParentListener(socket);
        rc = connectionComplete(client, (listener == nullptr) ? 0 : listener->port);
    }
    MQTTSPacket_free_packet(packet);
    client->lastContact = now();
    FUNC_EXIT_RC(rc);
    return rc;
}

int MQTTSProtocol_handleWillTopicUpds(void* packet, int, char*, ClientRecord* client)
{
    FUNC_ENTRY;
    auto* update = static_cast<MQTTS_WillTopic*>(packet);
    if (update->willTopic != nullptr) {
        int qos = MQTTSFlags_qos(update->flags);
        MQTTProtocol_setWillTopic(client, update->willTopic, MQTTSFlags_retain(update->flags),
                                  (qos == MQTTS_QOS_MINUS_ONE) ? 0 : qos);
        update->willTopic = nullptr;
        // A will with a topic and no message yet publishes an empty message.
        if (client->will->msg == nullptr)
            MQTTProtocol_setWillMsg(client, HEAP_STRDUP(""));
    } else
        MQTTProtocol_clearWill(client);
    int rc = MQTTSPacket_send_willTopicResp(client);
    MQTTSPacket_free_packet(packet);
    client->lastContact = now();
    FUNC_EXIT_RC(rc);
    return rc;
}

int MQTTSProtocol_handleWillMsgUpds(void* packet, int, char*, ClientRecord* client)
{
    FUNC_ENTRY;
    auto* update = static_cast<MQTTS_WillMsg*>(packet);
    MQTTProtocol_setWillMsg(client, update->willMsg);
    update->willMsg = nullptr;
    int rc = MQTTSPacket_send_willMsgResp(client);
    MQTTSPacket_free_packet(packet);
    client->lastContact = now();
    FUNC_EXIT_RC(rc);
    return rc;
}

int MQTTSProtocol_handlePingreqs(void* packet, int, char*, ClientRecord* client)
{
    FUNC_ENTRY;
    int rc = MQTTSPacket_send_pingresp(client);
    client->lastContact = now();
    MQTTSPacket_free_packet(packet);
    FUNC_EXIT_RC(rc);
    return rc;
}

int MQTTSProtocol_handlePingresps(void* packet, int, char*, ClientRecord* client)
{
    FUNC_ENTRY;
    client->ping_outstanding = 0;
    client->lastContact = now();
    MQTTSPacket_free_packet(packet);
    int rc = 0;
    FUNC_EXIT_RC(rc);
    return rc;
}

int MQTTSProtocol_handleDisconnects(void* packet, int socket, char* address, ClientRecord* client)
{
    FUNC_ENTRY;
    auto* disconnect = static_cast<MQTTS_Disconnect*>(packet);
    Log_message(TRACE_PROTOCOL, TRACE_DISCONNECT_IN, nullptr, socket, address, client->clientID,
                static_cast<int>(disconnect->duration));
    client->good = 0;
    if (broker->connection_messages)
        Log_message(LOG_INFO, MSG_DISCONNECTED, nullptr, client->clientID);
    MQTTProtocol_closeSession(client, 0);
    MQTTSPacket_free_packet(packet);
    int rc = 0;
    FUNC_EXIT_RC(rc);
    return rc;
}
