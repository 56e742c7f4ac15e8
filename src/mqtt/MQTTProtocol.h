// MQTT sessions on the broker side: one packet read and dispatched per ready socket, CONNECT admission and the
// take-over of client identifiers, wills, subscriptions, the closing and parking of sessions, and housekeeping.
// The publication flows themselves (QoS exchanges, queues, re-sends, keep-alive) belong to MQTTProtocolClient.
#pragma once
#include <cstdint>

#include "util/LinkedList.h"

struct BrokerState;
struct ClientRecord;
struct ListenerRecord;
struct Tree;

// The module state, one record so that a heap dump can write it whole.
struct MQTTProtocolState {
    int reading_socket;        // the socket whose packet is being read; -1 between reads
    int64_t last_housekeeping; // when housekeeping last ran
    int restart_count;         // starts and restarts of the protocol: 0 after the first start
    LinkedList publications;   // every PublicationRecord alive (kept by MQTTProtocolClient)
    LinkedList pending_writes; // QoS 0 publications the socket layer has not finished writing (MQTTProtocolClient)
};

// Housekeeping runs when more than this many seconds have passed since it last ran.
constexpr int HOUSEKEEPING_INTERVAL = 5;
// Version 3 of the protocol limits client identifiers to this many characters; the other versions do not.
constexpr int MAX_CLIENTID_LENGTH_V3 = 23;
// The protocol version byte of the bridge form of 3.1 (the peer wants none of its own publications back) and of
// 3.1.1, whose clients get the session-present flag and the failure code in SUBACK.
constexpr int PROTOCOL_VERSION_BRIDGE = 0x83;
constexpr int PROTOCOL_VERSION_311 = 4;
// A bridge peer speaking 3.1.1 ("MQTT" with the bridge bit, as other brokers' bridges connect by default).
constexpr int PROTOCOL_VERSION_BRIDGE_311 = 0x84;
constexpr bool MQTTProtocol_isBridgeVersion(int version)
{
    return version == PROTOCOL_VERSION_BRIDGE || version == PROTOCOL_VERSION_BRIDGE_311;
}
// The versions that get the 3.1.1 answers: the session-present flag, SUBACK failure codes, assigned identifiers.
constexpr bool MQTTProtocol_is311(int version)
{
    return version == PROTOCOL_VERSION_311 || version == PROTOCOL_VERSION_BRIDGE_311;
}
// CONNACK return codes.
enum : int {
    CONNACK_ACCEPTED = 0,
    CONNACK_BAD_PROTOCOL = 1,
    CONNACK_BAD_CLIENTID = 2,
    CONNACK_REFUSED = 3, // the listener is full ("server unavailable": the client may come back later)
    CONNACK_BAD_CREDENTIALS = 4,
    // No user name or password while anonymous access is off, or a session that belongs to another user.
    CONNACK_NOT_AUTHORISED = 5,
};
constexpr int SESSION_PRESENT = 1;  // bit 0 of the first CONNACK body byte (3.1.1)
constexpr int SUBACK_FAILURE = 0x80; // the SUBACK code of a filter that was not subscribed (3.1.1)

// Every handler takes the packet record (which it then owns), the socket and the socket's client record or null,
// and returns 0, or -1 when the client's connection failed (the caller then closes the session).
typedef int (*MQTTHandler)(void* packet, int socket, ClientRecord* client);

MQTTProtocolState* MQTTProtocol_getState();

int MQTTProtocol_initialize(BrokerState* state);
int MQTTProtocol_reinitialize();
void MQTTProtocol_timeslice(int socket, ClientRecord* client);
int MQTTProtocol_housekeeping(int more_work);

int MQTTProtocol_handleConnects(void* packet, int socket, ClientRecord* client);
int MQTTProtocol_handlePingreqs(void* packet, int socket, ClientRecord* client);
int MQTTProtocol_handleDisconnects(void* packet, int socket, ClientRecord* client);
int MQTTProtocol_handleSubscribes(void* packet, int socket, ClientRecord* client);
int MQTTProtocol_handleUnsubscribes(void* packet, int socket, ClientRecord* client);

// A topic received on a listener with a mount point becomes a new string, the mount point followed by the topic,
// and the old string is released; without a mount point the topic is returned as it is.
char* MQTTProtocol_mountTopic(ListenerRecord* listener, char* topic);

// Sends the client the retained messages that match the filter, each at the lower of its QoS and qos.
void MQTTProtocol_processRetaineds(ClientRecord* client, const char* filter, int qos, int priority);

// Takes this very record out of the tree (the record the tree holds under its identifier, never another one with
// the same socket): true when it was there.
bool MQTTProtocol_removeFromTree(Tree* tree, ClientRecord* client);
// The size with which a client record is counted in its tree.
int MQTTProtocol_recordSize(const ClientRecord* client);

// Ends the client's session: the will is published when send_will is 1; a remembered session is parked in the
// disconnected tree, any other record is released. A nested call for the same record only clears `good`.
void MQTTProtocol_closeSession(ClientRecord* client, int send_will);
// Closes, with their wills, the sessions of every record in the tree whose `good` flag is clear.
void MQTTProtocol_clean_clients(Tree* clients);
void MQTTProtocol_shutdown(int terminate);
void MQTTProtocol_shutdownclients(Tree* clients, int terminate);
void MQTTProtocol_terminate();

// The will record of a client; the strings given are taken over.
void MQTTProtocol_setWillTopic(ClientRecord* client, char* topic, int retained, int qos);
void MQTTProtocol_setWillMsg(ClientRecord* client, char* msg);
void MQTTProtocol_clearWill(ClientRecord* client);

void MQTTProtocol_removeAllSubscriptions(const char* clientID);
// Releases the record and everything it owns, after removing all of its subscriptions.
void MQTTProtocol_freeClient(ClientRecord* client);

// Publishes text as the retained QoS 0 value of topic from the broker itself, unless the retained message
// already stored for the topic holds exactly these bytes.
void MQTTProtocol_sys_publish(const char* topic, const char* text);
// The statistics pass of housekeeping, with the interval and hang-up saves of persistent state.
void MQTTProtocol_update(int64_t now);

// A walk over a client tree that survives the closing of sessions during the walk (closing one session can
// release other records, through a will whose delivery fails): the identifiers are copied when the walk starts,
// and each record is looked up again by identifier before it is visited.
struct ClientWalk {
    Tree* tree;
    int index; // the tree's index by client identifier
    char** ids; // one block: the table, then the copied identifiers
    int count;
    int position;
};

void MQTTProtocol_startWalk(ClientWalk* walk, Tree* clients);
// The next record of the walk that still exists, or null at the end.
ClientRecord* MQTTProtocol_nextClient(ClientWalk* walk);
void MQTTProtocol_endWalk(ClientWalk* walk);

// The arithmetic of the statistics pass, pure so that it can be checked on its own. The per-second rate of a
// counter: 0 when it did not grow since the previous pass, else its growth divided by the seconds between the
// passes (taken from the low 32 bits of the two times), truncated; 0 as well when no second passed.
int64_t MQTTProtocol_rate(int64_t current, int64_t previous, int64_t now, int64_t previous_pass);
// part * 100 / whole, truncated; -1 when whole is 0 or less (nothing was counted, so there is no percentage).
int MQTTProtocol_percent(int part, int whole);
