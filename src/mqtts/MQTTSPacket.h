// The MQTT-S wire format: one datagram read from a UDP socket and decoded into a typed record, the releasing of
// such records, and the writers of every datagram the broker sends. Knows datagrams, not sessions.
#pragma once
#include <cstdint>
#include <netinet/in.h>

struct BrokerState;
struct ClientRecord;

// Message types: the index of the name, reader and releaser tables.
enum : int {
    MQTTS_ADVERTISE = 0x00,
    MQTTS_SEARCHGW = 0x01,
    MQTTS_GWINFO = 0x02,
    MQTTS_CONNECT = 0x04,
    MQTTS_CONNACK = 0x05,
    MQTTS_WILLTOPICREQ = 0x06,
    MQTTS_WILLTOPIC = 0x07,
    MQTTS_WILLMSGREQ = 0x08,
    MQTTS_WILLMSG = 0x09,
    MQTTS_REGISTER = 0x0A,
    MQTTS_REGACK = 0x0B,
    MQTTS_PUBLISH = 0x0C,
    MQTTS_PUBACK = 0x0D,
    MQTTS_PUBCOMP = 0x0E,
    MQTTS_PUBREC = 0x0F,
    MQTTS_PUBREL = 0x10,
    MQTTS_SUBSCRIBE = 0x12,
    MQTTS_SUBACK = 0x13,
    MQTTS_UNSUBSCRIBE = 0x14,
    MQTTS_UNSUBACK = 0x15,
    MQTTS_PINGREQ = 0x16,
    MQTTS_PINGRESP = 0x17,
    MQTTS_DISCONNECT = 0x18,
    MQTTS_WILLTOPICUPD = 0x1A,
    MQTTS_WILLTOPICRESP = 0x1B,
    MQTTS_WILLMSGUPD = 0x1C,
    MQTTS_WILLMSGRESP = 0x1D,
    MQTTS_TYPES = 30,
};

// The flags byte, bit 7 first: dup, qos (2 bits; 3 is QoS -1), retain, will, cleansession, topicIdType (2 bits).
constexpr int MQTTS_QOS_MINUS_ONE = 3;
enum : int { MQTTS_TOPIC_NORMAL = 0, MQTTS_TOPIC_PREDEFINED = 1, MQTTS_TOPIC_SHORT = 2 };
constexpr int MQTTSFlags_dup(int flags) { return (flags >> 7) & 1; }
constexpr int MQTTSFlags_qos(int flags) { return (flags >> 5) & 3; }
constexpr int MQTTSFlags_retain(int flags) { return (flags >> 4) & 1; }
constexpr int MQTTSFlags_will(int flags) { return (flags >> 3) & 1; }
constexpr int MQTTSFlags_cleansession(int flags) { return (flags >> 2) & 1; }
constexpr int MQTTSFlags_topicIdType(int flags) { return flags & 3; }
constexpr int MQTTSFlags_make(int dup, int qos, int retain, int topicIdType)
{
    return ((dup & 1) << 7) | ((qos & 3) << 5) | ((retain & 1) << 4) | (topicIdType & 3);
}

// Return codes of CONNACK, REGACK, PUBACK and SUBACK.
enum : int {
    MQTTS_RC_ACCEPTED = 0,
    MQTTS_RC_CONGESTION = 1,
    MQTTS_RC_INVALID_TOPIC = 2,
    MQTTS_RC_NOT_SUPPORTED = 3,
};

// Every record begins with the header. Strings are NUL-terminated heap copies owned by the record; a handler that
// keeps one sets the field to null before the record is released.
struct MQTTSHeader {
    int len;      // the total length of the datagram
    uint8_t type;
};

struct MQTTS_Header { MQTTSHeader header; }; // WILLTOPICREQ, WILLMSGREQ, PINGRESP, WILLTOPICRESP, WILLMSGRESP
struct MQTTS_MsgId { MQTTSHeader header; int msgId; }; // PUBCOMP, PUBREC, PUBREL, UNSUBACK
struct MQTTS_Ack { MQTTSHeader header; uint16_t topicId; int msgId; uint8_t returnCode; }; // REGACK, PUBACK
struct MQTTS_Advertise { MQTTSHeader header; uint8_t gwId; uint16_t duration; };
struct MQTTS_SearchGW { MQTTSHeader header; uint8_t radius; };
struct MQTTS_GWInfo { MQTTSHeader header; uint8_t gwId; char* gwAdd; };
struct MQTTS_Connect { MQTTSHeader header; uint8_t flags; uint8_t protocolID; uint16_t duration; char* clientID; };
struct MQTTS_Connack { MQTTSHeader header; uint8_t returnCode; };
struct MQTTS_WillTopic { MQTTSHeader header; uint8_t flags; char* willTopic; }; // WILLTOPIC and WILLTOPICUPD
struct MQTTS_WillMsg { MQTTSHeader header; char* willMsg; };                   // WILLMSG and WILLMSGUPD
struct MQTTS_Register { MQTTSHeader header; uint16_t topicId; int msgId; char* topicName; };
// A short topic: topicName holds its two characters, topicId 0. The QoS -1 normal form: topicName holds the inline
// name, topicId 0. Otherwise topicId holds the id and topicName is null. data is not terminated.
struct MQTTS_Publish {
    MQTTSHeader header;
    uint8_t flags;
    uint16_t topicId;
    char* topicName;
    int msgId;
    char* data;
    int dataLen;
};
// Predefined: topicId and a null topicName; normal and short: topicName, topicId 0. SUBSCRIBE and UNSUBSCRIBE.
struct MQTTS_Subscribe { MQTTSHeader header; uint8_t flags; int msgId; uint16_t topicId; char* topicName; };
struct MQTTS_Suback { MQTTSHeader header; uint8_t flags; uint16_t topicId; int msgId; uint8_t returnCode; };
struct MQTTS_Pingreq { MQTTSHeader header; char* clientID; };
struct MQTTS_Disconnect { MQTTSHeader header; uint16_t duration; }; // 0 when absent

// Outcomes of the factory when it gives no record.
constexpr int MQTTS_READ_FAILED = -1;     // receive failed, datagram too short or of a type without a reader
constexpr int MQTTS_LENGTH_MISMATCH = 0;  // the length field disagrees with the bytes received
constexpr int MQTTS_REFUSED = -2;         // the reader refused the datagram (wrong fixed length, too short)

// Readers: (total length, type, body, body length) to a heap record, or null when the datagram is refused.
typedef void* (*MQTTSReader)(int length, int type, const char* body, int bodyLength);

int MQTTSPacket_initialize(BrokerState* state);
void MQTTSPacket_terminate();
// Reads one datagram from the socket. *address receives the sender's address text (owned by the socket layer, valid
// until its next conversion); *from the sender's socket address. Null with *outcome set when there is no record.
void* MQTTSPacket_Factory(int socket, char** address, sockaddr_in6* from, int* outcome);
// Decodes the datagram held in bytes[0..received); the factory's second half, for callers that hold the bytes.
void* MQTTSPacket_decode(const char* bytes, int received, int* outcome);
void MQTTSPacket_free_packet(void* packet);
const char* MQTTSPacket_name(int type);

void* MQTTSPacket_header_only(int length, int type, const char* body, int bodyLength);
void* MQTTSPacket_header_with_msgId(int length, int type, const char* body, int bodyLength);
void* MQTTSPacket_ack_with_reasoncode(int length, int type, const char* body, int bodyLength);
void* MQTTSPacket_response(int length, int type, const char* body, int bodyLength);
void* MQTTSPacket_advertise(int length, int type, const char* body, int bodyLength);
void* MQTTSPacket_searchGw(int length, int type, const char* body, int bodyLength);
void* MQTTSPacket_gwInfo(int length, int type, const char* body, int bodyLength);
void* MQTTSPacket_connect(int length, int type, const char* body, int bodyLength);
void* MQTTSPacket_connack(int length, int type, const char* body, int bodyLength);
void* MQTTSPacket_willTopic(int length, int type, const char* body, int bodyLength);
void* MQTTSPacket_willMsg(int length, int type, const char* body, int bodyLength);
void* MQTTSPacket_register(int length, int type, const char* body, int bodyLength);
void* MQTTSPacket_publish(int length, int type, const char* body, int bodyLength);
void* MQTTSPacket_subscribe(int length, int type, const char* body, int bodyLength);
void* MQTTSPacket_suback(int length, int type, const char* body, int bodyLength);
void* MQTTSPacket_pingreq(int length, int type, const char* body, int bodyLength);
void* MQTTSPacket_disconnect(int length, int type, const char* body, int bodyLength);
void* MQTTSPacket_willTopicUpd(int length, int type, const char* body, int bodyLength);
void* MQTTSPacket_willMsgUpd(int length, int type, const char* body, int bodyLength);

// Writing. Every writer returns 0 when the datagram was handed to the network and -1 when it was not (a send
// failure or an address text that does not convert, already reported). Those taking a client send to its socket
// and address text.
int MQTTSPacket_send(int socket, const char* address, int shortLength, int type, const char* body, int bodyLength);
int MQTTSPacket_sendPacketBuffer(int socket, const char* address, int length, const char* buffer);
// The total datagram length of a PUBLISH that carries dataLen bytes after its fixed fields.
int MQTTSPacket_publishLength(int dataLen);

int MQTTSPacket_send_ack(ClientRecord* client, int type);
int MQTTSPacket_send_ack_with_msgId(ClientRecord* client, int type, int msgId);
int MQTTSPacket_send_advertise(int socket, const char* address, int gwId, int duration);
int MQTTSPacket_send_connect(ClientRecord* client);
int MQTTSPacket_send_connack(ClientRecord* client, int returnCode);
int MQTTSPacket_send_willTopicReq(ClientRecord* client);
int MQTTSPacket_send_willTopic(ClientRecord* client);
int MQTTSPacket_send_willMsgReq(ClientRecord* client);
int MQTTSPacket_send_willMsg(ClientRecord* client);
int MQTTSPacket_send_register(ClientRecord* client, int topicId, const char* topicName, int msgId);
int MQTTSPacket_send_regAck(ClientRecord* client, int msgId, int topicId, int returnCode);
// From a record laid out as a decoded PUBLISH: the two characters of topicName for a short topic, else topicId.
int MQTTSPacket_send_publish(ClientRecord* client, MQTTS_Publish* publish);
int MQTTSPacket_send_puback(ClientRecord* client, const char* topicName, int msgId, int returnCode);
int MQTTSPacket_send_pubrec(ClientRecord* client, int msgId);
int MQTTSPacket_send_pubrel(ClientRecord* client, int msgId);
int MQTTSPacket_send_pubcomp(ClientRecord* client, int msgId);
int MQTTSPacket_send_subscribe(ClientRecord* client, const char* topicName, int qos, int msgId);
int MQTTSPacket_send_subAck(ClientRecord* client, MQTTS_Subscribe* subscribe, int topicId, int qos, int returnCode);
int MQTTSPacket_send_unsubAck(ClientRecord* client, int msgId);
int MQTTSPacket_send_pingreq(ClientRecord* client);
int MQTTSPacket_send_pingresp(ClientRecord* client);
int MQTTSPacket_send_disconnect(ClientRecord* client);
int MQTTSPacket_send_willTopicResp(ClientRecord* client);
int MQTTSPacket_send_willMsgResp(ClientRecord* client);
