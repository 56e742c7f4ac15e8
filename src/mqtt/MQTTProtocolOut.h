// The broker's outbound MQTT client, used by bridges: address texts, connecting to another broker, SUBSCRIBE, and
// the answers that only an outbound client receives (SUBACK, UNSUBACK, PINGRESP). The bridge owns the policy.
#pragma once
#include "util/LinkedList.h"

struct ClientRecord;
struct WillRecord;

// The longest host part of an address text; the parsed host lives in a buffer of this many characters and a NUL.
constexpr int MAX_ADDRESS_HOST = 65;
constexpr int DEFAULT_BRIDGE_PORT = 1883;

// The host of an address text "host[:port]" (an IPv6 host in square brackets), with *port set (1883 when the text
// names none). The host keeps the opening bracket of an IPv6 address and loses the closing one, as the socket
// layer expects. It lives in one static buffer, overwritten by the next call. Null, with nothing copied, when the
// host part is longer than MAX_ADDRESS_HOST characters or the port is not a number from 1 to 65535.
const char* MQTTProtocol_addressPort(const char* address, int* port);

// The record of an outbound client of that identifier, in no tree: the one parked (or live) under clientID, which
// keeps its queues and its address and is reset to not connected without a will (the given identifier is then
// released), or a new empty one that takes the identifier over. For the MQTT and MQTT-S outbound clients alike.
ClientRecord* MQTTProtocol_outboundRecord(char* clientID);
// Takes the record out of whichever client tree holds it (parked first), so that it can be added again.
void MQTTProtocol_takeOut(ClientRecord* client);

// A new outbound record (or the record parked under clientID, which keeps its queues; the given identifier is then
// released), added to `clients` while its TCP connect goes on and parked in `disconnected_clients` when the
// connect could not even start. CONNECT is sent as soon as the connection is made, unless `probe` is set: a probe
// only makes the TCP connection (connect_state 2 once it stands) and never sends CONNECT. will is taken over;
// username and password are referenced. Never null.
ClientRecord* MQTTProtocol_connect(const char* address, char* clientID, int cleansession, int try_private,
                                   int keepalive, WillRecord* will, const char* username, const char* password,
                                   bool probe = false);
// Connects the existing record again, to the given address; its noLocal flag chooses the protocol version.
void MQTTProtocol_reconnect(const char* address, ClientRecord* client, bool probe = false);
// The switch back to the main address: `client`, stopped, takes over the connection that `probe` made to address
// (the probe is parked with socket 0 and connect_state 0) and sends CONNECT on it. 0, or -1 when the probe had
// no connection or the CONNECT could not be written.
int MQTTProtocol_takeOverConnection(ClientRecord* client, ClientRecord* probe, const char* address);
// One SUBSCRIBE of all the topics (strings) with their QoS values (ints, same order), with the client's next
// message identifier; the send result.
int MQTTProtocol_subscribe(ClientRecord* client, LinkedList* topics, LinkedList* qoss);

int MQTTProtocol_handleSubacks(void* packet, int socket, ClientRecord* client);
int MQTTProtocol_handleUnsubacks(void* packet, int socket, ClientRecord* client);
int MQTTProtocol_handlePingresps(void* packet, int socket, ClientRecord* client);
