// The MQTT wire format as the broker serves it: packet records, the factory that reads one packet from a socket,
// the readers, the releasing of records and every server-side writer. Knows bytes and records, not sessions.
#pragma once
#include <cstdint>

#include "util/LinkedList.h"

// Packet types: the high four bits of the first byte of every packet.
enum MQTTPacketType : int {
    CONNECT = 1,
    CONNACK = 2,
    PUBLISH = 3,
    PUBACK = 4,
    PUBREC = 5,
    PUBREL = 6,
    PUBCOMP = 7,
    SUBSCRIBE = 8,
    SUBACK = 9,
    UNSUBSCRIBE = 10,
    UNSUBACK = 11,
    PINGREQ = 12,
    PINGRESP = 13,
    DISCONNECT = 14,
};
constexpr int MQTT_PACKET_TYPES = 15; // 0 (reserved) to 14; packets of the reserved types 0 and 15 are dropped

// Factory results (the out-parameter of MQTTPacket_Factory).
constexpr int MQTTPACKET_OK = 0;
constexpr int MQTTPACKET_SOCKET_ERROR = -1; // socket failed or closed, length field too long, first packet not CONNECT
constexpr int MQTTPACKET_INCOMPLETE = -2;   // the socket layer keeps what arrived; the next call continues
constexpr int MQTTPACKET_MALFORMED = -4;

// Send results of every writer (from the socket layer's gather write).
constexpr int MQTTPACKET_SENT = 0;
constexpr int MQTTPACKET_SEND_ERROR = -1;
constexpr int MQTTPACKET_SEND_PARTIAL = -2; // the socket layer now owns the header and the small body buffers
constexpr int MQTTPACKET_SEND_NOTHING = -3; // nothing written, or output already pending

// The remaining length: one to four bytes of seven bits each.
constexpr int MQTT_MAX_REMAINING_LENGTH = 268435455;
constexpr int MQTT_MAX_LENGTH_BYTES = 4;
// The largest packet accepted when the broker state does not say otherwise.
constexpr int MQTT_DEFAULT_MAX_PACKET_SIZE = 16 * 1024 * 1024;

// Message number of the explicit-format warning for a packet longer than the broker accepts.
constexpr int MQTTPACKET_TOO_LARGE_MESSAGE = 9980;

// The first byte of every packet: type (bits 7-4), dup (3), qos (2-1), retain (0).
struct MQTTHeader {
    uint8_t byte;

    constexpr int type() const { return byte >> 4; }
    constexpr int dup() const { return (byte >> 3) & 1; }
    constexpr int qos() const { return (byte >> 1) & 3; }
    constexpr int retain() const { return byte & 1; }
};

constexpr MQTTHeader MQTTHeader_make(int type, int dup, int qos, int retain)
{
    return MQTTHeader{static_cast<uint8_t>(((type & 0x0F) << 4) | ((dup & 1) << 3) | ((qos & 3) << 1) | (retain & 1))};
}

// The connect flags, bit 7 first: user name, password, will retain, will QoS (2 bits), will, clean session, reserved.
struct MQTTConnectFlags {
    uint8_t byte;

    constexpr int usernameFlag() const { return (byte >> 7) & 1; }
    constexpr int passwordFlag() const { return (byte >> 6) & 1; }
    constexpr int willRetain() const { return (byte >> 5) & 1; }
    constexpr int willQoS() const { return (byte >> 3) & 3; }
    constexpr int willFlag() const { return (byte >> 2) & 1; }
    constexpr int cleansession() const { return (byte >> 1) & 1; }
};

// Every record begins with the header, so that a record of unknown type can be dispatched on its first byte.
// Strings are NUL-terminated copies owned by the record until a handler takes them over (and sets them to null).
struct Connect {
    MQTTHeader header;
    MQTTConnectFlags flags;
    char* Protocol;
    char* clientID;
    char* willTopic; // null without a will
    char* willMsg;
    int keepAliveTimer; // seconds
    uint8_t version;
    char* username; // null when absent
    char* password;
};

struct Connack {
    MQTTHeader header;
    uint8_t rc;
};

struct Publish {
    MQTTHeader header;
    char* topicName; // owned
    int msgId;       // 0 at QoS 0
    char* payload;   // points into the socket layer's read buffer: valid until the next packet is read
    int payloadlen;
};

// PUBACK, PUBREC, PUBREL, PUBCOMP and UNSUBACK.
struct Ack {
    MQTTHeader header;
    int msgId;
};

struct Subscribe {
    MQTTHeader header;
    int msgId;
    LinkedList* topics; // strings
    LinkedList* qoss;   // ints, one per topic, in the same order
    int noTopics;
};

struct Suback {
    MQTTHeader header;
    int msgId;
    LinkedList* qoss; // ints: the granted QoS values
};

struct Unsubscribe {
    MQTTHeader header;
    int msgId;
    LinkedList* topics; // strings
    int noTopics;
};

// Reading.

// One packet from the socket, or null; rc is one of the factory results above. After -1 or -4 the caller closes
// the socket (Socket_close), which also forgets the header bytes the socket layer kept of the refused packet.
// A record is released with MQTTPacket_free_packet or the free function of its type. `version` is the protocol
// version of the socket's client (0 before its CONNECT, which carries its own): it decides how text is checked.
void* MQTTPacket_Factory(int socket, int version, int* rc);
// The remaining length, byte by byte through the socket layer: 0, the first non-zero Socket_getch result, or -1
// when a fifth byte would be needed.
int MQTTPacket_decode(int socket, int* value);

// Each reader takes the header byte and the data after the remaining length; null means malformed. A text field
// that names something (client identifier, user name, password, will topic, topic name, filter) is malformed when
// it holds a NUL byte, which every string operation after the reader would take for its end, and for a version 4
// (3.1.1) client also when it is not well-formed UTF-8 (the password excepted: 3.1.1 makes it binary data). The
// readers with a version take the client's; a CONNECT carries its own.
Connect* MQTTPacket_connect(uint8_t header, char* data, int datalen);
Publish* MQTTPacket_publish(uint8_t header, char* data, int datalen, int version);
Ack* MQTTPacket_ack(uint8_t header, char* data, int datalen);
Subscribe* MQTTPacket_subscribe(uint8_t header, char* data, int datalen, int version);
Unsubscribe* MQTTPacket_unsubscribe(uint8_t header, char* data, int datalen, int version);
// PINGREQ, PINGRESP and DISCONNECT: the header alone, in one static record overwritten by the next such packet;
// never released.
MQTTHeader* MQTTPacket_header_only(uint8_t header, char* data, int datalen);

// Cursor readers; each advances the cursor. The caller checks that enough bytes remain for readChar and readInt.
uint8_t readChar(char** cursor);
int readInt(char** cursor); // two bytes, big-endian
// A new NUL-terminated copy of a length-prefixed string, or null when fewer than 2 bytes remain or the string runs
// past end (the cursor has then moved past the length field).
char* readUTFlen(char** cursor, const char* end, int* len);
char* readUTF(char** cursor, const char* end);
// readUTFlen for a text field: null as well when the text holds a NUL byte or, for version 4, is not valid UTF-8.
char* readText(char** cursor, const char* end, int* len, int version);
// 1 when the bytes are well-formed UTF-8 as 3.1.1 requires: no overlong forms, no surrogates (U+D800 to U+DFFF),
// nothing above U+10FFFF, and no U+0000. Else 0.
int MQTTPacket_isValidUTF8(const char* text, int length);

// 1 for the accepted protocol names and versions, else 0.
int MQTTPacket_checkVersion(const Connect* connect);
// The packet name for 0 to 14, "UNKNOWN" otherwise.
const char* MQTTPacket_name(int type);

// Releasing.

void MQTTPacket_freeConnect(Connect* connect);
void MQTTPacket_freePublish(Publish* publish); // not the payload
// all = 1: the topic strings too; all = 0: the strings were handed to the subscription engine.
void MQTTPacket_freeSubscribe(Subscribe* subscribe, int all);
void MQTTPacket_freeUnsubscribe(Unsubscribe* unsubscribe);
void MQTTPacket_freeSuback(Suback* suback);
void MQTTPacket_free_packet(void* packet); // by the header's type (a CONNECT through MQTTPacket_freeConnect)

// Writing. Every writer returns a send result; clientID serves only the trace line. The buffers handed to
// MQTTPacket_send and MQTTPacket_sends are lent for the call: on -2 the socket layer keeps its own copies of the
// header and the small body buffers (the first buffer, and the third of four), while a PUBLISH's topic and payload
// it only points to, and they must outlive the write (they are a publication's stored copies).

// Stores the remaining length in 1 to 4 bytes; returns the number of bytes stored.
int MQTTPacket_encode(char* buffer, int length);
int MQTTPacket_send(int socket, MQTTHeader header, char* buffer, int buflen);
int MQTTPacket_sends(int socket, MQTTHeader header, int count, char** buffers, int* buflens);

void writeChar(char** cursor, uint8_t value);
void writeInt(char** cursor, int value); // two bytes, big-endian, modulo 65536
void writeUTF(char** cursor, const char* string);

// The common writer of two-byte-body packets; PUBREL carries QoS 1 in its header.
int MQTTPacket_send_ack(int type, int msgid, int dup, int socket);
int MQTTPacket_send_connack(int rc, int socket, const char* clientID);
// CONNACK with the first body byte given: bit 0 is the session-present flag of protocol version 4. Version 3
// sessions pass 0 (MQTTPacket_send_connack).
int MQTTPacket_send_connack_flags(int flags, int rc, int socket, const char* clientID);
int MQTTPacket_send_puback(int msgid, int socket, const char* clientID);
int MQTTPacket_send_pubrec(int msgid, int socket, const char* clientID);
int MQTTPacket_send_pubrel(int msgid, int dup, int socket, const char* clientID);
int MQTTPacket_send_pubcomp(int msgid, int socket, const char* clientID);
int MQTTPacket_send_unsuback(int msgid, int socket, const char* clientID);
// One return byte per filter, as given: a granted QoS 0 to 2, or 0x80 for a refused filter.
int MQTTPacket_send_suback(int msgid, int count, const int qoss[], int socket, const char* clientID);
int MQTTPacket_send_pingresp(int socket, const char* clientID);
int MQTTPacket_send_disconnect(int socket, const char* clientID);
// Sends the publication's topic (without the listener's mount point) and payload; the msgId is sent at QoS 1 and 2.
int MQTTPacket_send_publish(Publish* publish, int dup, int qos, int retained, int socket, const char* clientID);
