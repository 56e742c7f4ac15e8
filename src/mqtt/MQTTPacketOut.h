// The client side of the MQTT wire format, used by the broker's outbound bridge connections: the CONNECT,
// PINGREQ, SUBSCRIBE and UNSUBSCRIBE writers and the CONNACK and SUBACK readers. Knows packets, not bridges.
#pragma once
#include <cstdint>

#include "mqtt/MQTTPacket.h"
#include "util/LinkedList.h"

struct ClientRecord;

// Readers, called by the packet factory; null means malformed.
Connack* MQTTPacket_connack(uint8_t header, char* data, int datalen);
Suback* MQTTPacket_suback(uint8_t header, char* data, int datalen);

// Writers; each returns a send result (MQTTPacket.h). clientID serves only the trace line.
// CONNECT on the client's socket: protocol "MQIsdp", version 0x83 with noLocal (a bridge peer) or 3, the clean
// session flag, the will, the keep-alive, the identifier and the credentials of the record.
int MQTTPacket_send_connect(ClientRecord* client);
int MQTTPacket_send_pingreq(int socket, const char* clientID);
// topics: strings; qoss: ints in the same order.
int MQTTPacket_send_subscribe(LinkedList* topics, LinkedList* qoss, int msgid, int dup, int socket,
                              const char* clientID);
int MQTTPacket_send_unsubscribe(LinkedList* topics, int msgid, int dup, int socket, const char* clientID);
