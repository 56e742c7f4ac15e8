// The MQTT-S gateway: one datagram read and dispatched per pass, gateway sessions found by the sender's address
// (CONNECT, the will dialogue, pings, DISCONNECT, advertisements), topic registrations and publishing both ways.
#pragma once
#include <cstdint>

#include "mqtts/MQTTSPacket.h"
#include "util/LinkedList.h"

struct BrokerState;
struct ClientRecord;
struct Publish;

// A topic name and the id the client and the gateway agreed for it. Owned by the client's registrations.
struct Registration {
    int id;
    char* topicName;
};

// A REGISTER the broker sent and the client has not acknowledged: on the gateway side the registration is in the
// list already, and the lookups treat it as absent until the REGACK.
struct PendingRegistration {
    Registration* registration;
    int msgId;
    int64_t sent;
};

// The one SUBSCRIBE of an outbound MQTT-S client awaiting its SUBACK.
struct PendingSubscription {
    char* topicName;
    int qos;
    int msgId;
    int64_t sent;
};

// Every handler takes the packet (which it releases), the socket, the sender's address text and its record or null.
typedef int (*MQTTSHandler)(void* packet, int socket, char* address, ClientRecord* client);

int MQTTSProtocol_initialize(BrokerState* state);
void MQTTSProtocol_timeslice(int socket);
// Every pass: the gateway advertisements; every few seconds, the keep-alive and re-send pass of gateway clients.
void MQTTSProtocol_housekeeping();
void MQTTSProtocol_terminate();

int MQTTSProtocol_handleAdvertises(void* packet, int socket, char* address, ClientRecord* client);
int MQTTSProtocol_handleConnects(void* packet, int socket, char* address, ClientRecord* client);
int MQTTSProtocol_handleWillTopics(void* packet, int socket, char* address, ClientRecord* client);
int MQTTSProtocol_handleWillMsgs(void* packet, int socket, char* address, ClientRecord* client);
int MQTTSProtocol_handlePingreqs(void* packet, int socket, char* address, ClientRecord* client);
int MQTTSProtocol_handlePingresps(void* packet, int socket, char* address, ClientRecord* client);
int MQTTSProtocol_handleDisconnects(void* packet, int socket, char* address, ClientRecord* client);
int MQTTSProtocol_handleWillTopicUpds(void* packet, int socket, char* address, ClientRecord* client);
int MQTTSProtocol_handleWillMsgUpds(void* packet, int socket, char* address, ClientRecord* client);
int MQTTSProtocol_handleRegisters(void* packet, int socket, char* address, ClientRecord* client);
int MQTTSProtocol_handleRegacks(void* packet, int socket, char* address, ClientRecord* client);
int MQTTSProtocol_handlePublishes(void* packet, int socket, char* address, ClientRecord* client);
int MQTTSProtocol_handlePubacks(void* packet, int socket, char* address, ClientRecord* client);
int MQTTSProtocol_handlePubrecs(void* packet, int socket, char* address, ClientRecord* client);
int MQTTSProtocol_handlePubrels(void* packet, int socket, char* address, ClientRecord* client);
int MQTTSProtocol_handlePubcomps(void* packet, int socket, char* address, ClientRecord* client);
int MQTTSProtocol_handleSubscribes(void* packet, int socket, char* address, ClientRecord* client);
int MQTTSProtocol_handleUnsubscribes(void* packet, int socket, char* address, ClientRecord* client);
// The outbound MQTT-S client's handlers (the bridge's side, MQTTSProtocolOut.cpp), in the same dispatch table.
int MQTTSProtocol_handleConnacks(void* packet, int socket, char* address, ClientRecord* client);
int MQTTSProtocol_handleWillTopicReqs(void* packet, int socket, char* address, ClientRecord* client);
int MQTTSProtocol_handleWillMsgReqs(void* packet, int socket, char* address, ClientRecord* client);
int MQTTSProtocol_handleSubacks(void* packet, int socket, char* address, ClientRecord* client);

// Registrations of topic names with the topic ids of one client. Topic names given by the rest of the broker are
// the broker's (with the listener's mount point); the client knows them without it.
Registration* MQTTSProtocol_registerTopic(ClientRecord* client, char* topicName);
int MQTTSProtocol_getRegisteredTopicId(ClientRecord* client, const char* topicName);
char* MQTTSProtocol_getRegisteredTopicName(ClientRecord* client, int topicId);
int MQTTSProtocol_findTopicId(ClientRecord* client, const char* topicName);
// 1 when a publication on the topic cannot go to the client before a registration becomes visible.
int MQTTSProtocol_needsRegistration(ClientRecord* client, const char* topicName);
int MQTTSProtocol_startRegistration(ClientRecord* client, const char* topicName);
void MQTTSProtocol_emptyRegistrationList(LinkedList* registrations);
void MQTTSProtocol_freeRegistrationList(LinkedList* registrations);
// Releases the client's pending REGISTER and pending SUBSCRIBE, when it has them.
void MQTTSProtocol_freePendingExchanges(ClientRecord* client);
// Sends again a pending REGISTER older than retry_interval; the writer's result (-1: failed), or 0.
int MQTTSProtocol_resendPending(ClientRecord* client, int64_t now);

// 1 when the publication fits in one datagram to the client (the long form's 16-bit length and the broker's own
// max_mqtts_packet_size); a larger one is never sent to an MQTT-S client, and is dropped for it with a warning.
int MQTTSProtocol_fitsDatagram(ClientRecord* client, Publish* publish, int qos);
// One publication as one PUBLISH datagram; qos 3 is QoS -1. The writer's result.
int MQTTSProtocol_startPublishCommon(ClientRecord* client, Publish* publish, int dup, int qos, int retained);
