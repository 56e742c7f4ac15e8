// The MQTT-S gateway as the rest of the broker calls it: start, pass, housekeeping and end, topic registrations and
// the sending of publications and acknowledgements to MQTT-S clients. Until the gateway is built these are
// placeholders that do nothing harmful; no MQTT-S client record exists before then.
#pragma once
#include <cstdint>

#include "mqtts/MQTTSPacket.h"
#include "util/LinkedList.h"

struct BrokerState;
struct ClientRecord;
struct Publish;

int MQTTSProtocol_initialize(BrokerState* state);
void MQTTSProtocol_timeslice(int socket);
void MQTTSProtocol_housekeeping();
void MQTTSProtocol_terminate();

// Registrations of topic names with the topic ids of one client.
int MQTTSProtocol_getRegisteredTopicId(ClientRecord* client, const char* topicName);
int MQTTSProtocol_startRegistration(ClientRecord* client, const char* topicName);
void MQTTSProtocol_emptyRegistrationList(LinkedList* registrations);
void MQTTSProtocol_freeRegistrationList(LinkedList* registrations);
// Releases the client's pending REGISTER and pending SUBSCRIBE, when it has them.
void MQTTSProtocol_freePendingExchanges(ClientRecord* client);
// Sends again a pending REGISTER or SUBSCRIBE older than retry_interval; the writer's result (-1: failed), or 0.
int MQTTSProtocol_resendPending(ClientRecord* client, int64_t now);

// One publication as one PUBLISH datagram; qos 3 is QoS -1. The writer's result.
int MQTTSProtocol_startPublishCommon(ClientRecord* client, Publish* publish, int dup, int qos, int retained);

int MQTTSProtocol_findTopicId(ClientRecord* client, const char* topicName);
