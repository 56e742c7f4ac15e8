// MQTT sessions on the broker side: one packet read and dispatched per ready socket (and the acknowledgements
// received behind it), CONNECT admission and the take-over of client identifiers, wills, subscriptions, the closing
// and parking of sessions, and housekeeping. The publication flows themselves (QoS exchanges, queues, re-sends,
// keep-alive) belong to MQTTProtocolClient.
#include "mqtt/MQTTProtocol.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <openssl/crypto.h>

#include "bridge/Bridge.h"
#include "broker/Clients.h"
#include "broker/Protocol.h"
#include "log/FFDC.h"
#include "log/Log.h"
#include "mqtt/MQTTPacket.h"
#include "mqtt/MQTTPacketOut.h"
#include "mqtt/MQTTProtocolClient.h"
#include "mqtt/MQTTProtocolOut.h"
#include "mqtts/MQTTSProtocol.h"
#include "net/Socket.h"
#include "net/SocketBuffer.h"
#include "persistence/Persistence.h"
#include "subs/SubsEngine.h"
#include "subs/Topics.h"
#include "users/Users.h"
#include "util/Heap.h"
#include "util/StackTrace.h"

namespace {

// Message numbers of this module.
constexpr int MSG_PROTOCOL_STOPPING = 16;
constexpr int MSG_CLOSING_CLIENT = 17;
constexpr int MSG_CONNECTION_FAILED = 18;
constexpr int MSG_MALFORMED = 19;
constexpr int MSG_NO_CLIENT_FAILED = 20;
constexpr int MSG_NO_CLIENT_MALFORMED = 21;
constexpr int MSG_NOT_CONNECTED_FIRST = 23;
constexpr int MSG_NOT_AUTHORISED = 31;
constexpr int MSG_BAD_PROTOCOL = 32;
constexpr int MSG_CONNECTED = 33;
constexpr int MSG_TAKEN_OVER = 34;
constexpr int MSG_DISCONNECTED = 38;
constexpr int MSG_REMOVE_FAILED = 39;
constexpr int MSG_QUEUED_LOST = 64;
constexpr int MSG_LISTENER_FULL = 141;
constexpr int MSG_SUBSCRIBE_REFUSED = 150;
constexpr int MSG_INVALID_FILTER = 153;
constexpr int MSG_SUBSCRIPTION_DROPPED = 155;
// Logged with its own text: the catalogue's 107 lines are all taken.
constexpr int MSG_SESSION_OF_ANOTHER = 159;
constexpr const char* SESSION_OF_ANOTHER_TEXT =
    "Client %s refused: its session belongs to another user (user name %s, from %s)";
// Trace formats of the built-in tables.
constexpr int TRACE_REMOVED_CLIENT = 2;
constexpr int PROTOCOL_PINGREQ_IN = 3;
constexpr int PROTOCOL_DISCONNECT_IN = 5;
constexpr int PROTOCOL_SUBSCRIBE_IN = 6;
constexpr int PROTOCOL_UNSUBSCRIBE_IN = 8;
constexpr int PROTOCOL_CONNECT_IN = 26;

// A refusal that sends no CONNACK at all.
constexpr int NO_CONNACK = -1;

MQTTProtocolState state = {-1, 0, -1, {}, {}};

// The handler table, by packet type.
constexpr MQTTHandler handlers[MQTT_PACKET_TYPES] = {
    nullptr,
    MQTTProtocol_handleConnects,
    Bridge_handleConnacks,
    MQTTProtocol_handlePublishes,
    MQTTProtocol_handlePubacks,
    MQTTProtocol_handlePubrecs,
    MQTTProtocol_handlePubrels,
    MQTTProtocol_handlePubcomps,
    MQTTProtocol_handleSubscribes,
    MQTTProtocol_handleSubacks,
    MQTTProtocol_handleUnsubscribes,
    MQTTProtocol_handleUnsubacks,
    MQTTProtocol_handlePingreqs,
    MQTTProtocol_handlePingresps,
    MQTTProtocol_handleDisconnects,
};

int64_t MQTTProtocol_now()
{
    return static_cast<int64_t>(time(nullptr));
}

const char* MQTTProtocol_textOrEmpty(const char* text)
{
    return (text == nullptr) ? "" : text;
}


// A 3.1.1 client may leave its identifier empty when it asks for a clean session: the broker then gives it one
// that no record has (a persistent session with an empty identifier stays refused).
void MQTTProtocol_assignClientID(Connect* connect)
{
    FUNC_ENTRY;
    static unsigned int assigned = 0;
    if (MQTTProtocol_is311(connect->version) && connect->clientID != nullptr && connect->clientID[0] == '\0' &&
        connect->flags.cleansession() && MQTTPacket_checkVersion(connect)) {
        char generated[48];
        do
            snprintf(generated, sizeof(generated), "auto-%lld-%u", static_cast<long long>(bstate->start_time),
                     ++assigned);
        while (Tree_findIndex(bstate->clients, generated, 1) != nullptr ||
               Tree_find(bstate->disconnected_clients, generated) != nullptr);
        HEAP_FREE(connect->clientID);
        connect->clientID = HEAP_STRDUP(generated);
    }
    FUNC_EXIT;
}

// The connections of a listener that count against its max_connections: this socket and the sockets with an open
// session. Sockets that have not sent CONNECT yet do not count, or clients connecting at the same moment could
// all be refused while the limit still has room.
int MQTTProtocol_sessionsOn(ListenerRecord* listener, int socket)
{
    FUNC_ENTRY;
    int count = 1;
    LinkedListItem* item = nullptr;
    while (LinkedList_next(listener->connections, &item) != nullptr) {
        int other = *static_cast<int*>(item->content);
        ClientRecord* client = (other == socket) ? nullptr : Protocol_getoutboundclient(other);
        if (client != nullptr && client->connected)
            ++count;
    }
    FUNC_EXIT_RC(count);
    return count;
}

// The user a CONNECT that passed the password check acts as: its user name when it authenticated, else none.
const char* MQTTProtocol_claimant(const Connect* connect)
{
    return (connect->flags.usernameFlag() && connect->flags.passwordFlag()) ? connect->username : nullptr;
}

// With a password file a session, connected or remembered, belongs to its owner: a CONNECT with its identifier
// that acts as another user, as a user when the owner is no user, or as none when the owner is a user, may not
// have it. A session nobody has claimed yet is refused to no one (see MQTTProtocol_claimSession).
bool MQTTProtocol_isAnothersSession(const Connect* connect)
{
    FUNC_ENTRY;
    bool another = false;
    TreeNode* node = nullptr;
    if (bstate->password_file != nullptr && (node = Tree_findIndex(bstate->clients, connect->clientID, 1)) == nullptr)
        node = Tree_find(bstate->disconnected_clients, connect->clientID);
    const ClientRecord* session = (node == nullptr) ? nullptr : static_cast<ClientRecord*>(node->content);
    if (session != nullptr && session->owned) {
        const char* claimant = MQTTProtocol_claimant(connect);
        another = (session->owner == nullptr || claimant == nullptr) ? session->owner != claimant
                                                                     : strcmp(session->owner, claimant) != 0;
    }
    FUNC_EXIT;
    return another;
}

// An identifier whose record is one of the broker's own bridge clients: a client taking it over would take the
// bridge's session and its place in the bridge connection.
bool MQTTProtocol_isBridgeClientID(const char* clientID)
{
    FUNC_ENTRY;
    TreeNode* node = Tree_findIndex(bstate->clients, const_cast<char*>(clientID), 1);
    if (node == nullptr)
        node = Tree_find(bstate->disconnected_clients, const_cast<char*>(clientID));
    bool bridge = node != nullptr && static_cast<ClientRecord*>(node->content)->outbound;
    FUNC_EXIT;
    return bridge;
}

// The checks of a CONNECT, in order: the first that applies decides. The result is NO_CONNACK, the CONNACK
// return code of the refusal, or CONNACK_ACCEPTED.
int MQTTProtocol_refusal(Connect* connect, ListenerRecord* listener, int socket)
{
    FUNC_ENTRY;
    int rc = CONNACK_ACCEPTED;
    const char* clientID = MQTTProtocol_textOrEmpty(connect->clientID);
    if (bstate->state != RUNNING)
        rc = NO_CONNACK;
    else if (!MQTTPacket_checkVersion(connect)) {
        Log_message(LOG_WARNING, MSG_BAD_PROTOCOL, nullptr, MQTTProtocol_textOrEmpty(connect->Protocol),
                    connect->version);
        rc = CONNACK_BAD_PROTOCOL;
    } else if (clientID[0] == '\0' || (connect->version == 3 && strlen(clientID) > MAX_CLIENTID_LENGTH_V3))
        rc = CONNACK_BAD_CLIENTID;
    else if (MQTTProtocol_isBridgeClientID(clientID)) {
        Log_message(LOG_WARNING, -1, "Client identifier %s belongs to a bridge connection of this broker; refused",
                    clientID);
        rc = CONNACK_BAD_CLIENTID;
    }
    else if (bstate->password_file != nullptr && connect->flags.usernameFlag() && connect->flags.passwordFlag() &&
             !Users_authenticate(connect->username, connect->password)) {
        Log_message(LOG_WARNING, MSG_NOT_AUTHORISED, nullptr, clientID);
        rc = CONNACK_BAD_CREDENTIALS;
    } else if (bstate->password_file != nullptr &&
               !(connect->flags.usernameFlag() && connect->flags.passwordFlag()) && !bstate->allow_anonymous) {
        Log_message(LOG_WARNING, MSG_NOT_AUTHORISED, nullptr, clientID);
        rc = CONNACK_NOT_AUTHORISED; // 5, not 3: "unavailable" would tell the client to come back later
    } else if (bstate->clientid_prefixes != nullptr && bstate->clientid_prefixes->count > 0 &&
               LinkedList_findItem(bstate->clientid_prefixes, const_cast<char*>(clientID), Protocol_prefixMatches) ==
                   nullptr) {
        Log_message(LOG_WARNING, MSG_NOT_AUTHORISED, nullptr, clientID);
        rc = NO_CONNACK;
    } else if (listener != nullptr && listener->max_connections >= 0 &&
               listener->max_connections < MQTTProtocol_sessionsOn(listener, socket)) {
        Log_message(LOG_WARNING, MSG_LISTENER_FULL, nullptr, clientID, listener->max_connections, listener->port);
        rc = CONNACK_REFUSED;
    } else if (MQTTProtocol_isAnothersSession(connect)) {
        const char* claimant = MQTTProtocol_claimant(connect);
        Log_message(LOG_AUDIT, MSG_SESSION_OF_ANOTHER, SESSION_OF_ANOTHER_TEXT, clientID, (claimant == nullptr) ? "(none)" : claimant,
                    Socket_getpeer(socket));
        rc = CONNACK_NOT_AUTHORISED;
    }
    FUNC_EXIT_RC(rc);
    return rc;
}

ClientRecord* MQTTProtocol_newClient(Connect* connect, int socket)
{
    FUNC_ENTRY;
    // The address and the identifier live behind the record, in its block.
    const char* peer = Socket_getpeer(socket);
    size_t addrLength = strlen(peer) + 1;
    size_t idLength = (connect->clientID == nullptr) ? 0 : strlen(connect->clientID) + 1;
    auto* client = static_cast<ClientRecord*>(HEAP_ALLOC(sizeof(ClientRecord) + addrLength + idLength));
    if (client == nullptr) { // reported by the heap
        FUNC_EXIT;
        return nullptr;
    }
    memset(client, 0, sizeof(ClientRecord));
    char* held = reinterpret_cast<char*>(client + 1);
    client->addr = static_cast<char*>(memcpy(held, peer, addrLength));
    if (idLength > 0) {
        client->clientID = static_cast<char*>(memcpy(held + addrLength, connect->clientID, idLength));
        HEAP_FREE(connect->clientID);
        connect->clientID = nullptr;
    }
    client->held_text = static_cast<int>(addrLength + idLength);
    client->protocol = PROTOCOL_MQTT;
    Clients_initializeLists(client);
    client->socket = socket;
    Tree_add(bstate->clients, client, MQTTProtocol_recordSize(client));
    FUNC_EXIT;
    return client;
}

// The record for an accepted CONNECT: the connected record of the identifier (which moves to this socket, its old
// socket closed), a remembered session, or a new record. `existed` tells whether a record was found.
ClientRecord* MQTTProtocol_findOrCreateClient(Connect* connect, int socket, bool* existed)
{
    FUNC_ENTRY;
    *existed = true;
    ClientRecord* client = nullptr;
    TreeNode* node = Tree_findIndex(bstate->clients, connect->clientID, 1);
    if (node != nullptr) {
        client = static_cast<ClientRecord*>(node->content);
        if (client->connected) {
            Log_message(LOG_INFO, MSG_TAKEN_OVER, nullptr, client->clientID, Socket_getpeer(socket));
            if (client->socket != socket)
                Socket_close(client->socket);
        }
        if (client->socket != socket) {
            // Never re-keyed in place: out of both indexes, new socket, back in.
            MQTTProtocol_removeFromTree(bstate->clients, client);
            client->socket = socket;
            Tree_add(bstate->clients, client, MQTTProtocol_recordSize(client));
        }
    } else if ((client = static_cast<ClientRecord*>(Tree_removeKey(bstate->disconnected_clients,
                                                                   connect->clientID))) != nullptr) {
        client->socket = socket;
        // A session read back from the subscription file has no address yet: it takes this connection's.
        if (client->addr == nullptr)
            client->addr = HEAP_STRDUP(Socket_getpeer(socket));
        Tree_add(bstate->clients, client, MQTTProtocol_recordSize(client));
    } else {
        *existed = false;
        client = MQTTProtocol_newClient(connect, socket);
    }
    FUNC_EXIT;
    return client;
}

void MQTTProtocol_emptyAllMessages(ClientRecord* client)
{
    FUNC_ENTRY;
    MQTTProtocol_emptyMessageList(client->outboundMsgs);
    MQTTProtocol_emptyMessageList(client->inboundMsgs);
    for (LinkedList* queue : client->queuedMsgs)
        MQTTProtocol_emptyMessageList(queue);
    FUNC_EXIT;
}

// Whether a queued message is on a topic the owner of the session (the client record given) may not read.
bool MQTTProtocol_isUnreadable(const ClientMessage* message, const void* session)
{
    const auto* client = static_cast<const ClientRecord*>(session);
    return !Users_authoriseByName(client->owner, client->clientID, message->publication->topicName,
                                  ACTION_SUBSCRIBE);
}

// A session nobody has claimed yet (made before there was a password file, or read back from files that
// recorded no owner) belongs from now on to the first client the password check admits with its identifier: an
// authenticated user, or no user for an anonymous client, which would otherwise leave it to any user to take
// later. With access rules, what the session holds from before is held to the claimant's rules: subscriptions
// and queued messages on topics the claimant may not read go.
void MQTTProtocol_claimSession(ClientRecord* client, const char* claimant)
{
    FUNC_ENTRY;
    client->owned = 1;
    client->owner = (claimant == nullptr) ? nullptr : HEAP_STRDUP(claimant);
    if (bstate->acl_file != nullptr) {
        LinkedList* filters = SubscriptionEngines_getFilters(bstate->subscription_engines, client->clientID);
        LinkedListItem* item = nullptr;
        while (LinkedList_next(filters, &item) != nullptr) {
            const char* filter = static_cast<char*>(item->content);
            if (!Users_authoriseByName(client->owner, client->clientID, filter, ACTION_SUBSCRIBE)) {
                Log_message(LOG_WARNING, MSG_SUBSCRIPTION_DROPPED, nullptr, client->clientID, filter);
                SubscriptionEngines_unsubscribeExactly(bstate->subscription_engines, client->clientID, filter);
            }
        }
        LinkedList_free(filters);
        for (LinkedList* queue : client->queuedMsgs)
            MQTTProtocol_removeMessages(queue, MQTTProtocol_isUnreadable, client);
    }
    FUNC_EXIT;
}

// The session settings that an accepted CONNECT gives the record.
void MQTTProtocol_openSession(ClientRecord* client, Connect* connect, ListenerRecord* listener, bool existed)
{
    FUNC_ENTRY;
    if (connect->flags.cleansession() && existed) {
        MQTTProtocol_emptyAllMessages(client);
        client->ping_outstanding = 0;
        client->outbound = 0;
        client->msgID = 0;
    }
    client->connected = 1;
    client->good = 1;
    client->cleansession = connect->flags.cleansession();
    client->keepAliveInterval = connect->keepAliveTimer;
    client->noLocal = MQTTProtocol_isBridgeVersion(connect->version) ? 1 : 0;
    client->protocolVersion = connect->version;
    if (client->cleansession)
        MQTTProtocol_removeAllSubscriptions(client->clientID);

    // The CONNECT decides the will: one without a will clears any will an earlier connection of the identifier
    // left on the record, which must not be published for this connection.
    if (connect->flags.willFlag()) {
        char* topic = MQTTProtocol_mountTopic(listener, connect->willTopic);
        connect->willTopic = nullptr;
        MQTTProtocol_setWillTopic(client, topic, connect->flags.willRetain(), connect->flags.willQoS());
        MQTTProtocol_setWillMsg(client, connect->willMsg);
        connect->willMsg = nullptr;
    } else if (client->will != nullptr)
        MQTTProtocol_clearWill(client);

    client->user = nullptr;
    if (bstate->password_file != nullptr && connect->flags.usernameFlag() && connect->flags.passwordFlag())
        client->user = Users_get_user(connect->username);
    // Without a password file sessions are nobody's: one made then is claimed once there is one.
    if (bstate->password_file != nullptr && !client->owned)
        MQTTProtocol_claimSession(client, MQTTProtocol_claimant(connect));
    FUNC_EXIT;
}

// The record of a closing session leaves the trees: a remembered session is parked, a bridge client with a clean
// session is kept for its reconnection, and any other record is released. A bridge client is kept parked in
// disconnected_clients with socket 0 either way: `clients` is indexed by socket, and a closed socket's number
// soon belongs to another connection. Only when its connection is deleted is it released.
void MQTTProtocol_parkOrRelease(ClientRecord* client)
{
    FUNC_ENTRY;
    bool inboundMQTTS = (client->protocol == PROTOCOL_MQTTS && !client->outbound);
    Tree* live = inboundMQTTS ? bstate->mqtts_clients : bstate->clients;
    Tree* parked = inboundMQTTS ? bstate->disconnected_mqtts_clients : bstate->disconnected_clients;
    bool bridgeKept = client->outbound && client->bridge_context != nullptr &&
                      client->bridge_context->state != BRIDGE_DELETED;
    if (!client->cleansession || bridgeKept) {
        if (client->cleansession) {
            MQTTProtocol_removeAllSubscriptions(client->clientID);
            MQTTProtocol_emptyAllMessages(client);
            client->msgID = 0;
        } else {
            for (LinkedList* queue : client->queuedMsgs)
                MQTTProtocol_removeQoS0Messages(queue);
        }
        if (MQTTProtocol_removeFromTree(live, client)) {
            client->socket = 0;
            Tree_add(parked, client, MQTTProtocol_recordSize(client));
        }
        client->closing = 0;
    } else {
        if (client->protocol == PROTOCOL_MQTTS_MULTICAST) {
            live = bstate->mqtts_clients;
            parked = bstate->disconnected_mqtts_clients;
        }
        if (MQTTProtocol_removeFromTree(live, client) || MQTTProtocol_removeFromTree(parked, client))
            Log_message(TRACE_MAXIMUM, TRACE_REMOVED_CLIENT, nullptr, client->clientID, client->socket);
        else
            Log_message(LOG_ERROR, MSG_REMOVE_FAILED, nullptr);
        MQTTProtocol_freeClient(client);
    }
    FUNC_EXIT;
}

// The connected part of closing: the bridge's closing notification, the DISCONNECT an outbound or MQTT-S peer
// gets, the pending QoS 0 write, and the socket.
void MQTTProtocol_closeConnection(ClientRecord* client)
{
    FUNC_ENTRY;
    if (client->connected) {
        if (client->outbound && client->will != nullptr)
            Bridge_notify(client, "0");
        if (client->protocol == PROTOCOL_MQTTS)
            MQTTSPacket_send_disconnect(client);
        else if (client->protocol == PROTOCOL_MQTT && client->outbound)
            MQTTPacket_send_disconnect(client->socket, client->clientID);
    }
    MQTTProtocol_removePendingWrites(client);
    if (client->protocol == PROTOCOL_MQTTS_MULTICAST)
        Socket_close_only(client->socket); // the multicast socket stays registered
    else if (client->protocol == PROTOCOL_MQTT || client->outbound)
        Socket_close(client->socket); // inbound MQTT-S clients share the listener's socket
    FUNC_EXIT;
}

// One SUBSCRIBE filter: mounted, checked and handed to the engine (which keeps a copy). Returns 1 when subscribed,
// with the engine's result in *result; 0 when not (the string has then been released and the list item cleared).
int MQTTProtocol_subscribeOne(ClientRecord* client, LinkedListItem* topicItem, int qos, ListenerRecord* listener,
                              int* result)
{
    FUNC_ENTRY;
    char* topic = MQTTProtocol_mountTopic(listener, static_cast<char*>(topicItem->content));
    topicItem->content = topic;
    int permitted = 0;
    // An empty filter can never be saved: it is refused like an invalid one.
    if (!Topics_isValidName(topic) || topic[0] == '\0')
        Log_message(LOG_WARNING, MSG_INVALID_FILTER, nullptr, topic, client->clientID, client->addr);
    else if (bstate->password_file != nullptr && bstate->acl_file != nullptr &&
             !Users_authorise(client->user, client->clientID, topic, ACTION_SUBSCRIBE))
        Log_message(LOG_AUDIT, MSG_SUBSCRIBE_REFUSED, nullptr, client->clientID, topic);
    else
        permitted = 1;

    if (!permitted) {
        HEAP_FREE(topic);
        topicItem->content = nullptr;
    } else {
        *result = SubscriptionEngines_subscribe(bstate->subscription_engines, client->clientID, topic, qos,
                                                client->noLocal, !client->cleansession, PRIORITY_NORMAL);
        if (*result == SUBSCRIBE_REFUSED) {
            permitted = 0;
            HEAP_FREE(topic);
            topicItem->content = nullptr;
        }
    }
    FUNC_EXIT_RC(permitted);
    return permitted;
}

} // namespace

bool MQTTProtocol_removeFromTree(Tree* tree, ClientRecord* client)
{
    FUNC_ENTRY;
    TreeNode* node = Tree_findIndex(tree, client->clientID, tree->indexes - 1);
    bool removed = node != nullptr && node->content == client && Tree_remove(tree, client) != nullptr;
    FUNC_EXIT;
    return removed;
}

int MQTTProtocol_recordSize(const ClientRecord* client)
{
    return static_cast<int>(sizeof(ClientRecord) + strlen(client->clientID) + 1 + 3 * sizeof(LinkedList));
}

char* MQTTProtocol_mountTopic(ListenerRecord* listener, char* topic)
{
    FUNC_ENTRY;
    if (listener != nullptr && listener->mount_point != nullptr) {
        size_t mountlen = strlen(listener->mount_point);
        size_t topiclen = strlen(topic);
        auto* mounted = static_cast<char*>(HEAP_ALLOC(mountlen + topiclen + 1));
        memcpy(mounted, listener->mount_point, mountlen);
        memcpy(mounted + mountlen, topic, topiclen + 1);
        HEAP_FREE(topic);
        topic = mounted;
    }
    FUNC_EXIT;
    return topic;
}

MQTTProtocolState* MQTTProtocol_getState()
{
    return &state;
}

int MQTTProtocol_initialize(BrokerState* brokerState)
{
    FUNC_ENTRY;
    bstate = brokerState;
    LinkedList_initialize(&state.publications);
    LinkedList_initialize(&state.pending_writes);
    state.reading_socket = -1;
    FFDC_setRegion(FFDC_PROTOCOL_STATE, &state, static_cast<int>(sizeof(state)));
    int rc = MQTTProtocol_reinitialize();
    FUNC_EXIT_RC(rc);
    return rc;
}

int MQTTProtocol_reinitialize()
{
    FUNC_ENTRY;
    state.last_housekeeping = MQTTProtocol_now();
    bstate->start_time = state.last_housekeeping;
    bstate->last_autosave = bstate->start_time;
    ++state.restart_count;
    int rc = 0;
    FUNC_EXIT_RC(rc);
    return rc;
}

// One packet read from the socket and handled: true when it was handled whole and the session stays open, so that
// the socket may go on to the acknowledgements it holds.
static bool MQTTProtocol_servePacket(int socket, ClientRecord* client)
{
    FUNC_ENTRY;
    bool served = false;
    // A client's address text saves a peer look-up on every packet.
    Log_message(TRACE_MINIMUM, -1, "%d %s About to read packet for peer address %s", socket,
                (client == nullptr) ? "unknown" : client->clientID,
                (client == nullptr) ? Socket_getpeer(socket) : client->addr);
    int rc = 0;
    state.reading_socket = socket;
    void* packet = MQTTPacket_Factory(socket, (client == nullptr) ? 0 : client->protocolVersion, &rc);
    state.reading_socket = -1;

    if (packet == nullptr) {
        // No record with 0: the factory dropped a packet of a reserved type (0 or 15). -2: nothing to do yet.
        if (rc == MQTTPACKET_SOCKET_ERROR || rc == MQTTPACKET_MALFORMED) {
            if (client == nullptr) {
                if (rc == MQTTPACKET_SOCKET_ERROR)
                    Log_message(LOG_WARNING, MSG_NO_CLIENT_FAILED, nullptr, socket, "unknown");
                else
                    Log_message(LOG_WARNING, MSG_NO_CLIENT_MALFORMED, nullptr, socket, Socket_getpeer(socket));
                Socket_close(socket);
            } else {
                client->good = 0;
                Log_message(LOG_WARNING, (rc == MQTTPACKET_SOCKET_ERROR) ? MSG_CONNECTION_FAILED : MSG_MALFORMED,
                            nullptr, client->clientID, socket, Socket_getpeer(socket));
                MQTTProtocol_closeSession(client, 1);
            }
        }
    } else {
        MQTTHeader header = *static_cast<MQTTHeader*>(packet);
        if (client == nullptr && header.type() != CONNECT) {
            Log_message(LOG_WARNING, MSG_NOT_CONNECTED_FIRST, nullptr, socket, Socket_getpeer(socket),
                        MQTTPacket_name(header.type()));
            MQTTPacket_free_packet(packet);
            Socket_close(socket);
        } else {
            // A bridge keeps pinging a peer that only sends QoS 0 traffic.
            if (client != nullptr && !(header.type() == PUBLISH && header.qos() == 0 && client->outbound))
                client->lastContact = MQTTProtocol_now();
            if (handlers[header.type()](packet, socket, client) != -1)
                served = client != nullptr;
            else {
                // The record is looked up again: the handler may have closed the session (and released the record).
                // When it is gone, its socket went with it.
                ClientRecord* found = Protocol_getoutboundclient(socket);
                if (found != nullptr) {
                    found->good = 0;
                    Log_message(LOG_WARNING, MSG_CONNECTION_FAILED, nullptr, found->clientID, socket,
                                Socket_getpeer(socket));
                    MQTTProtocol_closeSession(found, 1);
                } else if (client == nullptr) {
                    Log_message(LOG_WARNING, MSG_NO_CLIENT_FAILED, nullptr, socket, Socket_getpeer(socket));
                    Socket_close(socket);
                }
            }
        }
    }
    int rc_served = served ? 1 : 0;
    FUNC_EXIT_RC(rc_served);
    return served;
}

// The packets of the publication flows already received ahead on a socket are handled in the same pass, in order,
// instead of waiting for the next cycle of the socket wait. Acknowledgements route nothing but open windows: a
// subscriber that answers ten deliveries in one burst would otherwise free one slot per pass while every publisher
// adds a message per pass, and its queue would grow with the offered rate. A PUBREL releases one of the client's
// own QoS 2 publications, in the order it sent them. The PUBLISH packets a publisher sent in one burst are routed
// in the pass that read them, so that they do not wait a cycle each. Both are bounded per pass by the window (and
// by MAX_EXTRA_PACKETS, whatever the window), so that a flood from one socket never holds the other sockets back.
constexpr int MAX_EXTRA_PACKETS = 64;
constexpr int ACK_PACKET_LENGTH = 4; // fixed header, remaining length 2, message identifier

// The type of the next packet ahead on the socket when it has been received whole and belongs to the publication
// flows (PUBLISH to PUBCOMP); 0 otherwise.
static int MQTTProtocol_flowPacketAhead(int socket)
{
    char header[FIXED_HEADER_SIZE];
    int peeked = SocketBuffer_peekAhead(socket, header, FIXED_HEADER_SIZE);
    if (peeked < 2)
        return 0;
    int type = static_cast<uint8_t>(header[0]) >> 4;
    if (type < PUBLISH || type > PUBCOMP)
        return 0;
    if (type != PUBLISH) {
        char whole[ACK_PACKET_LENGTH];
        return (header[1] == 2 && SocketBuffer_peekAhead(socket, whole, ACK_PACKET_LENGTH) == ACK_PACKET_LENGTH)
                   ? type
                   : 0;
    }
    int length = 0;
    int at = 1;
    for (int multiplier = 1; at < peeked && at <= MQTT_MAX_LENGTH_BYTES; multiplier *= 128) {
        uint8_t digit = static_cast<uint8_t>(header[at++]);
        length += (digit & 127) * multiplier;
        if ((digit & 128) == 0) {
            // Received whole only when every byte of it is ahead, which read-ahead never holds beyond its size.
            int total = at + length;
            static char whole[READ_AHEAD_SIZE];
            return (total <= READ_AHEAD_SIZE && SocketBuffer_peekAhead(socket, whole, total) == total) ? type : 0;
        }
    }
    return 0; // the length is not complete yet (or is malformed, which the factory reports when it reads it)
}

void MQTTProtocol_timeslice(int socket, ClientRecord* client)
{
    FUNC_ENTRY;
    int window = bstate->max_inflight_messages;
    int limit = (window > 0 && window < MAX_EXTRA_PACKETS) ? window : MAX_EXTRA_PACKETS;
    int acks = 0;
    int publishes = 0;
    while (MQTTProtocol_servePacket(socket, client)) {
        int type = MQTTProtocol_flowPacketAhead(socket);
        if (type == 0 || (type == PUBLISH ? ++publishes : ++acks) > limit)
            break;
        // The record is looked up again: the handler may have closed the session.
        client = Protocol_getoutboundclient(socket);
        if (client == nullptr || !client->connected || !client->good)
            break;
    }
    FUNC_EXIT;
}

// The password of a CONNECT is needed only for its check: wiped and released right after it, so that no report
// or dump taken later holds it.
static void MQTTProtocol_forgetPassword(Connect* connect)
{
    FUNC_ENTRY;
    if (connect->password != nullptr) {
        OPENSSL_cleanse(connect->password, strlen(connect->password));
        HEAP_FREE(connect->password);
        connect->password = nullptr;
    }
    FUNC_EXIT;
}

int MQTTProtocol_handleConnects(void* packet, int socket, ClientRecord* current)
{
    FUNC_ENTRY;
    auto* connect = static_cast<Connect*>(packet);
    ListenerRecord* listener = Socket_getParentListener(socket);
    Log_message(TRACE_PROTOCOL, PROTOCOL_CONNECT_IN, nullptr, socket, MQTTProtocol_textOrEmpty(connect->clientID));
    Socket_removeNew(socket);

    int rc = 0;
    MQTTProtocol_assignClientID(connect);
    int refusal = MQTTProtocol_refusal(connect, listener, socket);
    MQTTProtocol_forgetPassword(connect);
    if (current != nullptr &&
        (refusal != CONNACK_ACCEPTED || strcmp(current->clientID, connect->clientID) != 0)) {
        // A second CONNECT on an open connection that is refused, or names another identifier, would leave the
        // session's record on a closed socket or give the socket two records: the session is closed as for a
        // malformed packet.
        Log_message(LOG_WARNING, MSG_MALFORMED, nullptr, current->clientID, socket, Socket_getpeer(socket));
        MQTTPacket_freeConnect(connect);
        MQTTProtocol_closeSession(current, 1);
    } else if (refusal != CONNACK_ACCEPTED) {
        if (refusal != NO_CONNACK) {
            bool namedByPeer = (refusal == CONNACK_BAD_CLIENTID || refusal == CONNACK_REFUSED ||
                                connect->clientID == nullptr);
            MQTTPacket_send_connack(refusal, socket, namedByPeer ? Socket_getpeer(socket) : connect->clientID);
        }
        MQTTPacket_freeConnect(connect);
        Socket_close(socket);
    } else {
        if (bstate->connection_messages)
            Log_message(LOG_INFO, MSG_CONNECTED, nullptr, (listener == nullptr) ? 0 : listener->port,
                        connect->clientID, Socket_getpeer(socket));
        bool existed = false;
        ClientRecord* client = MQTTProtocol_findOrCreateClient(connect, socket, &existed);
        MQTTProtocol_openSession(client, connect, listener, existed);
        // 3.1.1 clients are told whether a remembered session was resumed.
        if (MQTTProtocol_is311(client->protocolVersion) && existed && !client->cleansession)
            rc = MQTTPacket_send_connack_flags(SESSION_PRESENT, CONNACK_ACCEPTED, socket, client->clientID);
        else
            rc = MQTTPacket_send_connack(CONNACK_ACCEPTED, socket, client->clientID);
        if (!client->cleansession) {
            // A persistent session gets every unacknowledged message again at once, then its queue. Should that
            // close the session, the record stays alive: a persistent session is only parked.
            LinkedListItem* item = nullptr;
            while (LinkedList_next(client->outboundMsgs, &item) != nullptr)
                static_cast<ClientMessage*>(item->content)->lastTouch = 0;
            if (MQTTProtocol_retries(MQTTProtocol_now(), client) == 0)
                MQTTProtocol_processQueued(client);
        }
        client->lastContact = MQTTProtocol_now();
        MQTTPacket_freeConnect(connect);
    }
    FUNC_EXIT_RC(rc);
    return rc;
}

int MQTTProtocol_handlePingreqs(void*, int socket, ClientRecord* client)
{
    FUNC_ENTRY;
    Log_message(TRACE_PROTOCOL, PROTOCOL_PINGREQ_IN, nullptr, socket, client->clientID);
    int rc = MQTTPacket_send_pingresp(socket, client->clientID);
    FUNC_EXIT_RC(rc);
    return rc;
}

int MQTTProtocol_handleDisconnects(void*, int socket, ClientRecord* client)
{
    FUNC_ENTRY;
    client->good = 0;
    Log_message(TRACE_PROTOCOL, PROTOCOL_DISCONNECT_IN, nullptr, socket, client->clientID);
    if (bstate->connection_messages)
        Log_message(LOG_INFO, MSG_DISCONNECTED, nullptr, client->clientID);
    MQTTProtocol_closeSession(client, 0); // a DISCONNECT never publishes the will
    int rc = 0;
    FUNC_EXIT_RC(rc);
    return rc;
}

int MQTTProtocol_handleSubscribes(void* packet, int socket, ClientRecord* client)
{
    FUNC_ENTRY;
    auto* subscribe = static_cast<Subscribe*>(packet);
    int rc = 0;
    if (Protocol_isPaused(client))
        MQTTPacket_freeSubscribe(subscribe, 1);
    else {
        Log_message(TRACE_PROTOCOL, PROTOCOL_SUBSCRIBE_IN, nullptr, socket, client->clientID, subscribe->msgId);
        int count = subscribe->noTopics;
        size_t arraySize = sizeof(int) * static_cast<size_t>(count > 0 ? count : 1);
        auto* requested = static_cast<int*>(HEAP_ALLOC(arraySize));
        auto* results = static_cast<int*>(HEAP_ALLOC(arraySize));
        auto* permitted = static_cast<int*>(HEAP_ALLOC(arraySize));
        auto* granted = static_cast<int*>(HEAP_ALLOC(arraySize));
        ListenerRecord* listener = Socket_getParentListener(socket);

        LinkedListItem* topicItem = nullptr;
        LinkedListItem* qosItem = nullptr;
        for (int i = 0; i < count && LinkedList_next(subscribe->topics, &topicItem) != nullptr &&
                        LinkedList_next(subscribe->qoss, &qosItem) != nullptr;
             ++i) {
            requested[i] = *static_cast<int*>(qosItem->content);
            results[i] = 0;
            permitted[i] = MQTTProtocol_subscribeOne(client, topicItem, requested[i], listener, &results[i]);
            // Version 3 clients are granted what they asked for, whatever happened to the filter.
            granted[i] = (!permitted[i] && MQTTProtocol_is311(client->protocolVersion)) ? SUBACK_FAILURE
                                                                                            : requested[i];
        }

        rc = MQTTPacket_send_suback(subscribe->msgId, count, granted, socket, client->clientID);
        if (rc != MQTTPACKET_SEND_ERROR) {
            topicItem = nullptr;
            for (int i = 0; i < count && LinkedList_next(subscribe->topics, &topicItem) != nullptr; ++i) {
                if (permitted[i] && (!client->noLocal || results[i] == 1))
                    MQTTProtocol_processRetaineds(client, static_cast<char*>(topicItem->content), requested[i],
                                                  PRIORITY_NORMAL);
            }
        }
        HEAP_FREE(requested);
        HEAP_FREE(results);
        HEAP_FREE(permitted);
        HEAP_FREE(granted);
        MQTTPacket_freeSubscribe(subscribe, 1); // the engine keeps copies of the subscribed filters
    }
    FUNC_EXIT_RC(rc);
    return rc;
}

int MQTTProtocol_handleUnsubscribes(void* packet, int socket, ClientRecord* client)
{
    FUNC_ENTRY;
    auto* unsubscribe = static_cast<Unsubscribe*>(packet);
    int rc = 0;
    if (!Protocol_isPaused(client)) {
        Log_message(TRACE_PROTOCOL, PROTOCOL_UNSUBSCRIBE_IN, nullptr, socket, client->clientID, unsubscribe->msgId);
        ListenerRecord* listener = Socket_getParentListener(socket);
        LinkedListItem* item = nullptr;
        while (LinkedList_next(unsubscribe->topics, &item) != nullptr) {
            item->content = MQTTProtocol_mountTopic(listener, static_cast<char*>(item->content));
            SubscriptionEngines_unsubscribe(bstate->subscription_engines, client->clientID,
                                            static_cast<char*>(item->content));
        }
        rc = MQTTPacket_send_unsuback(unsubscribe->msgId, socket, client->clientID);
    }
    MQTTPacket_freeUnsubscribe(unsubscribe);
    FUNC_EXIT_RC(rc);
    return rc;
}

void MQTTProtocol_processRetaineds(ClientRecord* client, const char* filter, int qos, int priority)
{
    FUNC_ENTRY;
    // Each message goes out as the walk finds it: the first reaches the subscriber without waiting for the rest.
    // Behind the first, a TCP socket is corked until the walk ends, so that the many small packets that follow
    // leave in full segments rather than one segment (and one wake-up of the reader) each.
    bool corkable = client->protocol == PROTOCOL_MQTT && client->socket > 0;
    bool corked = false;
    int handled = 0;
    RetainedWalk walk;
    SubscriptionEngines_startRetainedWalk(bstate->subscription_engines, filter, &walk);
    while (RetainedPublication* retained = SubscriptionEngines_nextRetained(&walk)) {
        if (handled++ == 1 && corkable)
            corked = Socket_setCorked(client->socket, 1) == 0;
        Publish publish{};
        publish.header = MQTTHeader_make(PUBLISH, 0, retained->qos, 1);
        publish.topicName = retained->topicName;
        publish.payload = retained->payload;
        publish.payloadlen = retained->payloadlen;
        ClientMessage* message = nullptr;
        int deliveryQoS = (retained->qos < qos) ? retained->qos : qos;
        // A bridge client gets the topic mapped to the remote side, as routing does for live publications.
        if (client->outbound)
            Bridge_handleOutbound(client, &publish);
        int rc = Protocol_startOrQueuePublish(client, &publish, deliveryQoS, 1, priority, &message);
        if (publish.topicName != retained->topicName)
            HEAP_FREE(publish.topicName);
        if (rc == -1)
            break;
    }
    if (corked)
        Socket_setCorked(client->socket, 0);
    FUNC_EXIT;
}

void MQTTProtocol_closeSession(ClientRecord* client, int send_will)
{
    FUNC_ENTRY;
    client->good = 0;
    // The factory may be reading this client's socket, or an outer call may be closing it already.
    if (client->socket != state.reading_socket && !client->closing) {
        client->closing = 1;
        if (client->socket > 0)
            MQTTProtocol_closeConnection(client);
        client->connected = 0;
        client->connect_state = 0;
        if (!client->outbound && client->will != nullptr && send_will) {
            Publish will{};
            will.header = MQTTHeader_make(PUBLISH, 0, client->will->qos, client->will->retained);
            will.topicName = client->will->topic;
            will.payload = client->will->msg;
            will.payloadlen = static_cast<int>(strlen(client->will->msg));
            Protocol_processPublication(&will, client->clientID);
        }
        if (client->protocol == PROTOCOL_MQTTS)
            MQTTSProtocol_emptyRegistrationList(client->registrations);
        MQTTProtocol_parkOrRelease(client);
    }
    FUNC_EXIT;
}

void MQTTProtocol_clean_clients(Tree* clients)
{
    FUNC_ENTRY;
    ClientWalk walk;
    MQTTProtocol_startWalk(&walk, clients);
    while (ClientRecord* client = MQTTProtocol_nextClient(&walk)) {
        if (!client->good && !client->closing) {
            Log_message(LOG_WARNING, MSG_CONNECTION_FAILED, nullptr, client->clientID, client->socket,
                        Socket_getpeer(client->socket));
            MQTTProtocol_closeSession(client, 1);
        }
    }
    MQTTProtocol_endWalk(&walk);
    FUNC_EXIT;
}

void MQTTProtocol_shutdown(int terminate)
{
    FUNC_ENTRY;
    Log_message(LOG_INFO, MSG_PROTOCOL_STOPPING, nullptr);
    MQTTProtocol_shutdownclients(bstate->clients, terminate);
    MQTTProtocol_shutdownclients(bstate->disconnected_clients, terminate);
    FUNC_EXIT;
}

void MQTTProtocol_shutdownclients(Tree* clients, int terminate)
{
    FUNC_ENTRY;
    ClientWalk walk;
    MQTTProtocol_startWalk(&walk, clients);
    while (ClientRecord* client = MQTTProtocol_nextClient(&walk)) {
        Log_message(LOG_INFO, MSG_CLOSING_CLIENT, nullptr, client->clientID);
        if (terminate)
            client->cleansession = 1;
        MQTTProtocol_closeSession(client, 0);
    }
    MQTTProtocol_endWalk(&walk);
    FUNC_EXIT;
}

void MQTTProtocol_terminate()
{
    FUNC_ENTRY;
    MQTTProtocol_shutdown(1);
    FUNC_EXIT;
}

void MQTTProtocol_setWillTopic(ClientRecord* client, char* topic, int retained, int qos)
{
    FUNC_ENTRY;
    if (client->will == nullptr) {
        client->will = static_cast<WillRecord*>(HEAP_ALLOC(sizeof(WillRecord)));
        client->will->msg = nullptr;
    } else if (client->will->topic != nullptr)
        HEAP_FREE(client->will->topic);
    client->will->topic = topic;
    client->will->retained = retained;
    client->will->qos = qos;
    FUNC_EXIT;
}

void MQTTProtocol_setWillMsg(ClientRecord* client, char* msg)
{
    FUNC_ENTRY;
    if (client->will == nullptr) {
        client->will = static_cast<WillRecord*>(HEAP_ALLOC(sizeof(WillRecord)));
        client->will->topic = nullptr;
        client->will->retained = 0;
        client->will->qos = 0;
    } else if (client->will->msg != nullptr)
        HEAP_FREE(client->will->msg);
    client->will->msg = msg;
    FUNC_EXIT;
}

void MQTTProtocol_clearWill(ClientRecord* client)
{
    FUNC_ENTRY;
    if (client->will != nullptr) {
        if (client->will->msg != nullptr)
            HEAP_FREE(client->will->msg);
        if (client->will->topic != nullptr)
            HEAP_FREE(client->will->topic);
        HEAP_FREE(client->will);
        client->will = nullptr;
    }
    FUNC_EXIT;
}

void MQTTProtocol_removeAllSubscriptions(const char* clientID)
{
    FUNC_ENTRY;
    SubscriptionEngines_unsubscribe(bstate->subscription_engines, clientID, "#");
    SubscriptionEngines_unsubscribe(bstate->subscription_engines, clientID, "$SYS/#");
    FUNC_EXIT;
}

void MQTTProtocol_freeClient(ClientRecord* client)
{
    FUNC_ENTRY;
    MQTTProtocol_removeAllSubscriptions(client->clientID);
    int queued = Clients_queuedCount(client);
    if (queued > 0)
        Log_message(LOG_WARNING, MSG_QUEUED_LOST, nullptr, queued, client->clientID);
    // The message lists live in the record: their messages go now, the lists with the record.
    MQTTProtocol_emptyAllMessages(client);
    if (client->registrations != nullptr)
        MQTTSProtocol_freeRegistrationList(client->registrations);
    MQTTSProtocol_freePendingExchanges(client);
    Clients_releaseText(client, client->addr);
    Clients_releaseText(client, client->clientID);
    if (client->owner != nullptr)
        HEAP_FREE(client->owner);
    MQTTProtocol_clearWill(client);
    HEAP_FREE(client);
    FUNC_EXIT;
}

int MQTTProtocol_housekeeping(int more_work)
{
    FUNC_ENTRY;
    int64_t now = MQTTProtocol_now();
    if (difftime(static_cast<time_t>(now), static_cast<time_t>(state.last_housekeeping)) > HOUSEKEEPING_INTERVAL) {
        state.last_housekeeping = now;
        MQTTProtocol_keepalive(now);
        more_work = MQTTProtocol_retry(now, 1);
        MQTTProtocol_update(now);
        Socket_checkNew(now);
    }
    FUNC_EXIT_RC(more_work);
    return more_work;
}

void MQTTProtocol_sys_publish(const char* topic, const char* text)
{
    FUNC_ENTRY;
    int length = static_cast<int>(strlen(text));
    LinkedList* retaineds = SubscriptionEngines_getRetained(bstate->subscription_engines, topic);
    bool unchanged = false;
    if (retaineds->count > 0) {
        auto* retained = static_cast<RetainedPublication*>(retaineds->first->content);
        unchanged = (retained->payloadlen == length && memcmp(retained->payload, text, length) == 0);
    }
    LinkedList_freeNoContent(retaineds);
    if (!unchanged) {
        Publish publish{};
        publish.header = MQTTHeader_make(PUBLISH, 0, 0, 1);
        publish.topicName = const_cast<char*>(topic);
        publish.payload = const_cast<char*>(text);
        publish.payloadlen = length;
        MQTTProtocol_handlePublishes(&publish, 0, nullptr);
    }
    FUNC_EXIT;
}

namespace {

// What the statistics pass keeps from one pass to the next. The byte counters are 64-bit like the broker's own:
// a 32-bit copy would overflow after 2 GiB of traffic and turn the rates negative.
struct StatsState {
    int64_t previous_pass; // 0 until the first pass, whose rates therefore divide by the time since the epoch: 0
    int64_t msgs_sent;
    int64_t msgs_received;
    int64_t bytes_sent;
    int64_t bytes_received;
};

StatsState stats{};

// One value of the pass: the number and the unit that follows it in the text.
struct SysValue {
    const char* topic;
    int64_t value;
    const char* unit;
    bool measured; // clear when there was nothing to measure: the topic keeps its last value
};

constexpr const char* NO_UNIT = "";
constexpr const char* BYTES = " bytes";
constexpr const char* SECONDS = " seconds";
// Room for the largest 64-bit number, its sign and the longest unit.
constexpr int SYS_VALUE_SIZE = 32;

} // namespace

// The two pieces of arithmetic below are pure and called four times a pass: no stack-trace entries.
int64_t MQTTProtocol_rate(int64_t current, int64_t previous, int64_t now, int64_t previous_pass)
{
    int64_t delta = current - previous;
    // Only the low 32 bits of the two times take part; their unsigned difference stays right across the wrap of
    // those bits. Two passes in the same second (only possible when the clock is set back) give 0, not a
    // division by zero.
    uint32_t interval = static_cast<uint32_t>(now) - static_cast<uint32_t>(previous_pass);
    return (delta < 1 || interval == 0) ? 0 : delta / interval;
}

int MQTTProtocol_percent(int part, int whole)
{
    return whole > 0 ? static_cast<int>(static_cast<int64_t>(part) * 100 / whole) : -1;
}

void MQTTProtocol_update(int64_t now)
{
    FUNC_ENTRY;
    SocketStats calls = Socket_getStats();
    int work_calls = calls.more_work + calls.not_more_work;
    int timeout_calls = calls.timeout_zero + calls.timeout_non_zero;
    HeapInfo* heap = Heap_get_info();
    SubscriptionEngines* engine = bstate->subscription_engines;
    // Without a single call to measure, a percentage has no value: nothing is published for it and the topic keeps
    // the value of the last pass that had calls (publishing "0" for both halves would claim they sum to 0%).
    const SysValue values[] = {
        {"$SYS/broker/internal/more_work%", MQTTProtocol_percent(calls.more_work, work_calls), NO_UNIT,
         work_calls > 0},
        {"$SYS/broker/internal/not_more_work%", MQTTProtocol_percent(calls.not_more_work, work_calls), NO_UNIT,
         work_calls > 0},
        {"$SYS/broker/internal/timeout_zero%", MQTTProtocol_percent(calls.timeout_zero, timeout_calls), NO_UNIT,
         timeout_calls > 0},
        {"$SYS/broker/internal/timeout_non_zero%", MQTTProtocol_percent(calls.timeout_non_zero, timeout_calls),
         NO_UNIT, timeout_calls > 0},
        {"$SYS/broker/messages/sent", bstate->msgs_sent, NO_UNIT, true},
        {"$SYS/broker/messages/per second/sent",
         MQTTProtocol_rate(bstate->msgs_sent, stats.msgs_sent, now, stats.previous_pass), NO_UNIT, true},
        {"$SYS/broker/messages/received", bstate->msgs_received, NO_UNIT, true},
        {"$SYS/broker/messages/per second/received",
         MQTTProtocol_rate(bstate->msgs_received, stats.msgs_received, now, stats.previous_pass), NO_UNIT, true},
        {"$SYS/broker/bytes/sent", bstate->bytes_sent, NO_UNIT, true},
        {"$SYS/broker/bytes/per second/sent",
         MQTTProtocol_rate(bstate->bytes_sent, stats.bytes_sent, now, stats.previous_pass), NO_UNIT, true},
        {"$SYS/broker/bytes/received", bstate->bytes_received, NO_UNIT, true},
        {"$SYS/broker/bytes/per second/received",
         MQTTProtocol_rate(bstate->bytes_received, stats.bytes_received, now, stats.previous_pass), NO_UNIT, true},
        // size_t held as int64_t: no heap comes near 2^63 bytes.
        {"$SYS/broker/heap/current size", static_cast<int64_t>(heap->current_size), BYTES, true},
        {"$SYS/broker/heap/maximum size", static_cast<int64_t>(heap->max_size), BYTES, true},
        {"$SYS/broker/uptime", now - bstate->start_time, SECONDS, true},
        {"$SYS/broker/restart count", state.restart_count, NO_UNIT, true},
        {"$SYS/broker/client count/connected", bstate->clients->count, NO_UNIT, true},
        {"$SYS/broker/client count/disconnected", bstate->disconnected_clients->count, NO_UNIT, true},
        {"$SYS/broker/subscriptions/count", engine->subs->count, NO_UNIT, true},
        {"$SYS/broker/wildcard_subscriptions/count", engine->wildcard_subs->count, NO_UNIT, true},
        {"$SYS/broker/retained messages/count", engine->retaineds->count, NO_UNIT, true},
        {"$SYS/broker/settings/max_queued_messages", bstate->max_queued_messages, NO_UNIT, true},
        {"$SYS/broker/settings/max_inflight_messages", bstate->max_inflight_messages, NO_UNIT, true},
        {"$SYS/broker/ffdc/count", bstate->ffdc_count, NO_UNIT, true},
    };
    for (const SysValue& sys : values) {
        if (sys.measured) {
            char text[SYS_VALUE_SIZE];
            snprintf(text, sizeof(text), "%" PRId64 "%s", sys.value, sys.unit);
            MQTTProtocol_sys_publish(sys.topic, text);
        }
    }
    stats.msgs_sent = bstate->msgs_sent;
    stats.msgs_received = bstate->msgs_received;
    stats.bytes_sent = bstate->bytes_sent;
    stats.bytes_received = bstate->bytes_received;

    // The save by interval and the save the hang-up signal asked for; both only when persistence is on (without
    // it a hang-up request stays pending).
    Persistence_autosave(bstate, now);
    stats.previous_pass = now;
    FUNC_EXIT;
}

void MQTTProtocol_startWalk(ClientWalk* walk, Tree* clients)
{
    FUNC_ENTRY;
    walk->tree = clients;
    walk->index = clients->indexes - 1;
    walk->count = 0;
    walk->position = 0;
    walk->ids = nullptr;
    if (clients->count > 0) {
        // One block holds the table of identifiers and their copies: a walk over thousands of clients, as every
        // housekeeping pass makes, allocates once.
        size_t bytes = sizeof(char*) * static_cast<size_t>(clients->count);
        TreeNode* node = nullptr;
        while ((node = Tree_nextElement(clients, node)) != nullptr)
            bytes += strlen(static_cast<ClientRecord*>(node->content)->clientID) + 1;
        walk->ids = static_cast<char**>(HEAP_ALLOC(bytes));
        char* text = (walk->ids == nullptr) ? nullptr : reinterpret_cast<char*>(walk->ids + clients->count);
        while (text != nullptr && walk->count < clients->count && (node = Tree_nextElement(clients, node)) != nullptr) {
            const char* clientID = static_cast<ClientRecord*>(node->content)->clientID;
            size_t length = strlen(clientID) + 1;
            memcpy(text, clientID, length);
            walk->ids[walk->count++] = text;
            text += length;
        }
    }
    FUNC_EXIT;
}

ClientRecord* MQTTProtocol_nextClient(ClientWalk* walk)
{
    FUNC_ENTRY;
    ClientRecord* client = nullptr;
    while (client == nullptr && walk->position < walk->count) {
        TreeNode* node = Tree_findIndex(walk->tree, walk->ids[walk->position++], walk->index);
        if (node != nullptr)
            client = static_cast<ClientRecord*>(node->content);
    }
    FUNC_EXIT;
    return client;
}

void MQTTProtocol_endWalk(ClientWalk* walk)
{
    FUNC_ENTRY;
    if (walk->ids != nullptr)
        HEAP_FREE(walk->ids); // the identifiers with it
    walk->ids = nullptr;
    walk->count = 0;
    FUNC_EXIT;
}
