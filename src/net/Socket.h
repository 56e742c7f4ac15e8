// Every TCP socket of the broker and the UDP sockets of MQTT-S listeners: listeners, accepted and outbound sockets,
// the wait for ready sockets handed out one per pass, and reads and writes that survive partial transfer. Knows no packets.
#pragma once
#include <cstdint>
#include <netinet/in.h>
#include "util/LinkedList.h"

struct AdvertiseSetting {
    char* address;     // destination host and port, typically a multicast group
    int gateway_id;    // kept in one byte
    int interval;      // seconds, sent as the 16-bit duration of ADVERTISE
    int64_t last_sent; // 0 at start
};

struct ListenerRecord {
    int socket;              // -1 until opened
    sockaddr_in addr;        // filled when the listener is opened
    sockaddr_in6 addr6;
    int ipv6;
    int protocol;            // 0 MQTT (TCP), 1 MQTT-S (UDP)
    char* bind_address;      // null or "INADDR_ANY": every interface
    int port;
    LinkedList* connections; // socket numbers accepted on this listener
    int max_connections;     // -1: no limit
    char* mount_point;
    LinkedList* multicast_groups;
    AdvertiseSetting* advertise;
    int loopback;
};

constexpr int LISTENER_PROTOCOL_MQTT = 0;
constexpr int LISTENER_PROTOCOL_MQTTS = 1;
constexpr int DEFAULT_PORT = 1883;

ListenerRecord* Socket_new_listener();
void Socket_free_listener(ListenerRecord* listener); // releases the record with its strings, lists and advertise setting
