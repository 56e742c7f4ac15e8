// The broker's outbound MQTT-S client, used by bridges: connecting to another broker's gateway (CONNECT and the
// will dialogue), one SUBSCRIBE and one REGISTER at a time, the gateway's registrations, and the multicast sender.
#pragma once
#include <cstdint>

#include "mqtts/MQTTSPacket.h"

struct ClientRecord;
struct WillRecord;

// The address text the datagrams go to: a copy of address, with ":1883" added when it names no port (the writers
// take the port from the text). A new heap string.
char* MQTTSProtocol_completeAddress(const char* address);

// A new outbound MQTT-S record (or the one parked under clientID, whose identifier string it keeps; the given one
// is then released), with its UDP socket connected to the gateway and CONNECT sent. Added to `clients` while the
// socket lives, parked in `disconnected_clients` with socket 0 when it could not be opened. will is taken over.
// There is no bridge protocol version over MQTT-S: try_private has no effect on the wire and is not kept.
ClientRecord* MQTTSProtocol_connect(const char* address, char* clientID, int cleansession, int try_private,
                                    int keepalive, WillRecord* will);
// A new attempt for an existing record, to the given address.
void MQTTSProtocol_reconnect(const char* address, ClientRecord* client);
// The multicast sender: a record that is connected from the start, in disconnected_mqtts_clients, whose own UDP
// socket is only written. address is "group:port", optionally followed by one space and an interface (a name
// for an IPv6 group, an IPv4 address otherwise). loopback sets IP_MULTICAST_LOOP. Null when no socket can be made.
ClientRecord* MQTTSProtocol_create_multicast(const char* address, char* clientID, int loopback);
// A stopped multicast record gets a new socket and is connected again: 0, or -1 when no socket can be made.
int MQTTSProtocol_reopenMulticast(ClientRecord* client, const char* address, int loopback);

// One SUBSCRIBE of the topic (taken over) at the given QoS, recorded as the client's pending subscription.
int MQTTSProtocol_startSubscription(ClientRecord* client, char* topicName, int qos);
// One REGISTER of the topic (copied) with topic id 0; the gateway's REGACK gives the id.
int MQTTSProtocol_startClientRegistration(ClientRecord* client, const char* topicName);
// The outbound side of REGISTER and REGACK, called by the gateway's handlers for outbound records.
int MQTTSProtocol_handleClientRegisters(ClientRecord* client, MQTTS_Register* reg);
int MQTTSProtocol_handleClientRegacks(ClientRecord* client, MQTTS_Ack* ack);
// Sends again the pending SUBSCRIBE and REGISTER older than retry_interval; -1 when a send failed, else 0.
int MQTTSProtocol_resendClientPending(ClientRecord* client, int64_t now);
// Releases the pending SUBSCRIBE and REGISTER of an outbound record (its pending registration is in no list).
void MQTTSProtocol_freeClientPending(ClientRecord* client);

// A bridge notification ("1" at CONNACK, "0" at close), retained, on the topic, to the gateway. It never goes
// as a PUBLISH with topic id 0: a short topic or a registered one goes at QoS 0; otherwise the "1" waits in the
// queue for the registration of its topic, and the "0" (no time to register) goes as a QoS -1 publication that
// carries its topic name, when it fits a datagram.
void MQTTSProtocol_notifyGateway(ClientRecord* client, const char* topic, const char* value);
