// The records every subsystem shares: the one broker state, client records, wills, shared publications,
// per-client messages, and the compare functions by which the client trees are ordered.
#pragma once
#include <cstdint>
#include "util/LinkedList.h"
#include "util/Tree.h"
#include "bridge/Bridge.h"
#include "net/Socket.h"

struct User;
struct SubscriptionEngines;

enum RunState : int { STOPPED = 0, RUNNING = 1, STOPPING = 2 };

struct BrokerState {
    const char* version;
    const char* timestamp;
    int max_inflight_messages = 10;
    int max_queued_messages = 1000;
    int retry_interval = 20;
    Tree* clients = nullptr;                    // index 0 by socket, second index by client identifier
    Tree* disconnected_clients = nullptr;       // by client identifier
    Tree* mqtts_clients = nullptr;              // index 0 by address text, second index by client identifier
    Tree* disconnected_mqtts_clients = nullptr; // by client identifier
    int connection_messages = 1;
    SubscriptionEngines* subscription_engines = nullptr;
    volatile int state = RUNNING;               // changed from signal context: read afresh on every pass
    volatile int hup_received = 0;
    char* ffdc_output = nullptr;
    int ffdc_count = 0;
    char* persistence_location = nullptr;
    int persistence = 0;
    int autosave_on_changes = 0;
    int autosave_interval = 1800;
    int64_t last_autosave = 0;
    LinkedList* clientid_prefixes = nullptr;
    Bridge bridge = {nullptr};
    LinkedList* listeners = nullptr;
    char* password_file = nullptr;
    LinkedList* users = nullptr;
    char* acl_file = nullptr;
    int allow_anonymous = 0;
    LinkedList* default_rules = nullptr;
    int64_t msgs_received = 0; // 64-bit: a busy broker passes 2^31 messages within days
    int64_t msgs_sent = 0;
    int64_t bytes_received = 0; // 64-bit: a 32-bit counter overflows after 2 GiB
    int64_t bytes_sent = 0;
    int64_t start_time = 0;
    int max_mqtts_packet_size = 65535;
    // Largest MQTT packet (remaining length) accepted; a larger one closes the connection before anything is
    // allocated for it. Set by "max_packet_size".
    int max_packet_size = 16 * 1024 * 1024;
};

// The one broker state, owned by the Broker module.
extern BrokerState* bstate;

struct WillRecord {
    char* topic;
    char* msg;
    int retained;
    int qos;
};

struct PublicationRecord {
    char* topicName;
    char* payload;
    int payloadlen;
    int refcount;
};

struct ClientMessage {
    int qos;
    int retain;
    int msgid;
    PublicationRecord* publication;
    int64_t lastTouch;      // when the message was last sent
    int8_t nextMessageType; // QoS 2: 5 PUBREC, 6 PUBREL, 7 PUBCOMP
    int len;
};

constexpr int PRIORITY_LOW = 0;
constexpr int PRIORITY_NORMAL = 1;
constexpr int PRIORITY_HIGH = 2;
constexpr int PRIORITY_COUNT = 3;

enum : int { PROTOCOL_MQTT = 0, PROTOCOL_MQTTS = 1, PROTOCOL_MQTTS_MULTICAST = 2 };

struct ClientRecord {
    int socket; // 0 while parked in a disconnected tree
    char* addr;
    char* clientID;
    User* user;
    const char* username; // outbound clients: not owned
    const char* password; // outbound clients: not owned
    // With a password file, a session belongs to whoever made it: `owner` is that user's name (owned), or null
    // for a client without a user (an anonymous one). `owned` is clear while nobody has claimed the session: it
    // was made without a password file, or read back from files that recorded no owner.
    char* owner;
    unsigned int owned : 1;
    unsigned int cleansession : 1;
    unsigned int connected : 1;
    unsigned int good : 1;
    unsigned int outbound : 1;
    unsigned int noLocal : 1;
    unsigned int ping_outstanding : 1;
    unsigned int closing : 1;
    unsigned int connect_state : 2;
    int msgID;
    int keepAliveInterval;
    BridgeConnection* bridge_context;
    int64_t lastContact;
    WillRecord* will;
    LinkedList* inboundMsgs;
    LinkedList* outboundMsgs;
    LinkedList* queuedMsgs[PRIORITY_COUNT];
    int discardedMsgs;
    int protocol;
    LinkedList* registrations;
    void* pendingRegistration;
    void* pendingSubscription;
    int protocolVersion; // the version byte of the client's CONNECT (3, 0x83, 2, 4 or 0x84); 0 for outbound records
    // Bytes of text that the record's own block holds behind the record (an MQTT client's address and identifier,
    // so that a connection costs one block for the three): such text goes with the record, never on its own.
    int held_text;
    // The message lists' own records, allocated with the client record so that a session costs one block for
    // them all; inboundMsgs, outboundMsgs and queuedMsgs point here once Clients_initializeLists has run.
    LinkedList own_lists[2 + PRIORITY_COUNT];
    // The record's own nodes in the two indexes of the connected clients' tree (bstate->clients), which it is in
    // at most once: that tree allocates no node for it.
    TreeNode connected_nodes[2];
};

int Clients_socketCompare(void* a, void* b, int contentFlag);
int Clients_clientIDCompare(void* a, void* b, int contentFlag);
int Clients_addrCompare(void* a, void* b, int contentFlag);
int Clients_queuedCount(ClientRecord* client);
// Sets the record's inbound, outbound and queued message lists to new empty lists held in the record itself.
void Clients_initializeLists(ClientRecord* client);
// Releases one of the record's texts (its address or identifier) that is about to be replaced or dropped, unless
// the record holds it in its own block. Null is ignored.
void Clients_releaseText(ClientRecord* client, char* text);
