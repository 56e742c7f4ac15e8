// The broker's outbound MQTT client, used by bridges: connecting to another broker, and the answers that only an
// outbound client receives (SUBACK, UNSUBACK, PINGRESP). Knows the wire format through MQTTPacket.
#pragma once

struct ClientRecord;

int MQTTProtocol_handleSubacks(void* packet, int socket, ClientRecord* client);
int MQTTProtocol_handleUnsubacks(void* packet, int socket, ClientRecord* client);
int MQTTProtocol_handlePingresps(void* packet, int socket, ClientRecord* client);
