// Outbound bridge connections to other brokers: their records, states and timers, and the mapping of topics across them.
// Drives the outbound MQTT and MQTT-S clients; the configuration and the command file create and steer connections.
#pragma once
#include <cstdint>

#include "util/LinkedList.h"

struct ClientRecord;
struct SubscriptionEngines;
struct WillRecord;

struct BridgeTopic {
    char* pattern;       // topic filter without prefixes; may be empty
    char* local_prefix;  // null: none
    char* remote_prefix; // null: none
    int direction;       // 0 both, 1 in (remote to local), 2 out (local to remote)
    int priority;        // 0 low, 1 normal, 2 high
    int subscribed;      // MQTT-S bridges only: every subscription of the pattern has been made
    int local_subscribed; // MQTT-S bridges only: its local subscription has been made (out and both)
};

enum : int { BRIDGE_BOTH = 0, BRIDGE_IN = 1, BRIDGE_OUT = 2 };
enum : int { START_AUTOMATIC = 0, START_MANUAL = 1, START_LAZY = 2, START_ONCE = 3 };
enum : int {
    BRIDGE_STOPPED = 0,
    BRIDGE_RUNNING = 1,
    BRIDGE_STOPPING = 2,
    BRIDGE_DELETING = 3,
    BRIDGE_DELETED = 4,
    BRIDGE_SWITCHING = 5,
};

struct BridgeConnection {
    char* name;
    LinkedList* addresses;           // owned strings; the first is the main address
    LinkedListItem* current_address; // item of addresses
    int round_robin;
    int try_private;
    int connack_rc;
    int notifications;
    int start_type;
    int manual_stop;
    int cleansession;                // -1: not set
    int connect_count;
    char* notification_topic;
    int keepalive_interval;
    LinkedList* topics;              // BridgeTopic records
    ClientRecord* primary;
    ClientRecord* secondary;
    int threshold;
    int idle_timeout;
    int state;
    int protocol;                    // 0 MQTT, 1 MQTT-S, 2 MQTT-S multicast
    int subscribed;
    int loopback;
    char* username;
    char* password;                  // sent to the peer, never logged
    char* clientid;
    int remote_notifications;        // 0: the state is notified on this broker only (no will, no remote PUBLISH)
    // Kept by the bridge itself, not set by any keyword:
    LinkedList* standard_addresses;  // owned strings: addresses that refused the bridge protocol version
    int checked;                     // the addresses and protocol have been checked (once, when first seen)
    int64_t last_traffic;            // the last publication across the connection, or its last start: lazy idling
};

// The broker state's bridge member.
struct Bridge {
    LinkedList* connections; // created with the first connection; null when there is none
};

BridgeConnection* Bridge_new_connection(LinkedList** connections, const char* name);
void Bridge_freeConnection(BridgeConnection* connection);
BridgeTopic* Bridge_new_topic(const char* pattern);

// Remembers the broker's bridge record, whose connection list the name-based commands search.
void Bridge_initialize(Bridge* bridge, SubscriptionEngines* engines);
void Bridge_timeslice(Bridge* bridge);
void Bridge_stop(Bridge* bridge);
void Bridge_terminate(Bridge* bridge);

// Checks a connection when it is first seen (read from the configuration, or added by the command file): every
// address whose host part is longer than 65 characters or whose port is not a number is dropped with a line
// naming the connection, and a connection left without addresses, or of a protocol this build cannot bridge
// with, is refused. 0 when it can run, -1 when refused (the caller deletes it).
int Bridge_checkConnection(BridgeConnection* connection);
// At the end of the configuration: every connection has at least one address. 0, or -1 after message 142 naming
// the first connection without one (start-up then fails).
int Bridge_checkAddresses(const Bridge* bridge);
// The client identifier of a connection's primary (secondary false) or secondary client, at most 23 characters:
// `clientid` (its first character '-' for the secondary), else the host name of this machine up to its first
// '.' and at most 14 characters, '.' (primary) or '-' (secondary), and the connection name. A new heap string.
char* Bridge_clientID(const BridgeConnection* connection, bool secondary, const char* hostname);
// The connection whose primary or secondary client uses the socket, or null.
BridgeConnection* Bridge_getBridgeConnection(int socket);

// Called by the MQTT protocol layer (declared here for it; the bridge defines them).
struct Publish;
// The CONNACK of an outbound client: 0 handled, -1 when no connection owns the socket; releases the packet.
int Bridge_handleConnacks(void* packet, int socket, ClientRecord* client);
// The TCP connect of an outbound client has finished (its socket is reported ready).
void Bridge_handleConnection(ClientRecord* client);
// Maps the topic of a publication that comes in over a bridge client (the old topic string is released).
void Bridge_handleInbound(ClientRecord* client, Publish* publish);
// May replace the topic of a publication about to be sent to a bridge client; the router restores the old topic
// after the delivery and releases the replacement.
void Bridge_handleOutbound(ClientRecord* client, Publish* publish);

// The commands "start_connection", "stop_connection" and "delete_connection" of the command file, by connection
// name. Finding logs message 59 for a name no connection has.
BridgeConnection* Bridge_findConnection(const char* name);
// A stopped connection starts running and loses its manual stop: 0, or -1 when not found or not stopped.
int Bridge_startConnection(const char* name);
// A running connection starts stopping (deleting, for a once connection) and keeps from starting by itself:
// 0, or -1 when not found or not running (message 61).
int Bridge_stopConnection(const char* name);
// A stopped connection is deleted at once, a running or stopping one is marked for deletion when its clients
// have stopped: 0 when found, -1 when not.
int Bridge_deleteConnection(const char* name);
// Deletes the connection now: it leaves the list (message 57, or 58 when it was not there) and is released.
void Bridge_deleteConnection1(BridgeConnection* connection);

// Topic mapping and notifications (BridgeTopics.cpp).
// A new heap string: the prefix (none: nothing) followed by the topic.
char* Bridge_addPrefix(const char* topic, const char* prefix);
// The remote subscriptions (one SUBSCRIBE) and the local ones (noLocal, so nothing the bridge brings in goes back
// out through it) of the connection's patterns, with the retained messages of new local subscriptions.
void Bridge_subscribe(BridgeConnection* connection, ClientRecord* client);
enum : int { BRIDGE_INBOUND = 0, BRIDGE_OUTBOUND = 1 };
// The pattern that carries a publication across the connection in the direction given: of the patterns whose
// filter (the incoming side's prefix and the pattern) matches the topic, the most specific. When one is found
// the publication's topic becomes a new string: the outgoing side's prefix and the topic without the incoming
// side's prefix; the old string is released for an inbound publication and left to the router for an outbound
// one. Null when none matches (the topic is unchanged).
BridgeTopic* Bridge_stripAndReplace(BridgeConnection* connection, Publish* publish, int direction);
// The notification topic of a client: notification_topic, or "$SYS/broker/connection/%s/state", with the client
// identifier in place of the first "%s" (any other '%' stays as it is). A new heap string.
char* Bridge_notificationTopic(const BridgeConnection* connection, const char* clientID);
// The notifications of a client that has a notification will: "1" when its CONNACK is accepted, "0" when its
// session closes; retained on this broker and, QoS 0, on the remote one.
void Bridge_notify(ClientRecord* client, const char* value);
// The local subscription of an out or both pattern (noLocal, at the given QoS), with the retained messages it
// brings when it is new, or when the client's session is clean and all of them are made again.
void Bridge_subscribeLocally(ClientRecord* client, const BridgeTopic* topic, int qos);

// MQTT-S and multicast bridges (BridgeMQTTS.cpp).
// 1 when the address can be used by the connection: host and port parse, the interface part of a multicast
// address left aside.
bool Bridge_usableAddress(const BridgeConnection* connection, const char* address);
// The checks of an MQTT-S or multicast connection when it is first seen; they only warn.
void Bridge_checkMQTTSConnection(const BridgeConnection* connection);
// The client of an MQTT-S (connected to the address) or multicast connection (to its group, the first address).
ClientRecord* Bridge_newMQTTSClient(BridgeConnection* connection, const char* address, char* clientID,
                                    int cleansession, int keepalive, WillRecord* will);
void Bridge_reconnectMQTTSClient(BridgeConnection* connection, ClientRecord* client, const char* address);
// The subscriptions over MQTT-S: the local ones of out and both patterns, and the remote ones of in and both
// patterns one SUBSCRIBE at a time. The connection's subscribed stays 0 until every pattern is handled.
void Bridge_subscribeMQTTS(BridgeConnection* connection, ClientRecord* client);
// A new session of an MQTT-S client (its CONNACK): every pattern is to be subscribed again.
void Bridge_resubscribe(BridgeConnection* connection);
// The gateway answered the SUBSCRIBE of the remote topic (accepted or refused for good): the pattern it belongs
// to is handled on the remote side, and the next subscription goes.
void Bridge_remoteSubscribed(BridgeConnection* connection, ClientRecord* client, const char* remoteTopic);
