// The MQTT wire format as the broker serves it: packet records, the factory that reads one packet from a socket,
// the readers, the releasing of records and every server-side writer. Knows bytes and records, not sessions.
#include "mqtt/MQTTPacket.h"

#include <cstddef>
#include <cstring>
#include <openssl/crypto.h>

#include "broker/Clients.h"
#include "log/Log.h"
#include "mqtt/MQTTPacketOut.h"
#include "net/Socket.h"
#include "util/Heap.h"
#include "util/StackTrace.h"

// A record of any type is dispatched and released on its first byte.
static_assert(sizeof(MQTTHeader) == 1);
static_assert(offsetof(Connect, header) == 0 && offsetof(Connack, header) == 0 && offsetof(Publish, header) == 0 &&
              offsetof(Ack, header) == 0 && offsetof(Subscribe, header) == 0 && offsetof(Suback, header) == 0 &&
              offsetof(Unsubscribe, header) == 0);

namespace {

// A packet header: the first byte and at most four remaining-length bytes, with room to spare.
constexpr int HEADER_BUFFER_SIZE = 10;
// Publications on these topics carry the broker's own log lines: tracing them would trace the tracing.
constexpr const char* LOG_TOPIC_PREFIX = "$SYS/broker/log";

// Protocol trace numbers (level 4) of the packets this module writes.
enum : int {
    TRACE_SEND_CONNACK = 2,
    TRACE_SEND_PINGRESP = 4,
    TRACE_SEND_SUBACK = 7,
    TRACE_SEND_UNSUBACK = 9,
    TRACE_SEND_PUBLISH = 10,
    TRACE_SEND_PUBACK = 12,
    TRACE_SEND_PUBREC = 13,
    TRACE_SEND_PUBREL = 16,
    TRACE_SEND_PUBCOMP = 18,
    TRACE_SEND_PUBLISH_QOS0 = 27,
    TRACE_SEND_DISCONNECT = 28,
};
// Trace numbers of the built-in table (levels 1 to 3) and catalogue numbers (level 9).
constexpr int TRACE_UNHANDLED_TYPE = 17;
constexpr int TRACE_WILL = 18;
constexpr int MSG_FIRST_PACKET_NOT_CONNECT = 23;

constexpr const char* PACKET_NAMES[MQTT_PACKET_TYPES] = {
    "RESERVED", "CONNECT",   "CONNACK", "PUBLISH",     "PUBACK",   "PUBREC",  "PUBREL",     "PUBCOMP",
    "SUBSCRIBE", "SUBACK",   "UNSUBSCRIBE", "UNSUBACK", "PINGREQ", "PINGRESP", "DISCONNECT",
};

// The readers by packet type; the factory calls none for an empty entry. `version` is that of the socket's client.
typedef void* (*PacketReader)(uint8_t header, char* data, int datalen, int version);
constexpr PacketReader PACKET_READERS[MQTT_PACKET_TYPES] = {
    nullptr,
    [](uint8_t header, char* data, int datalen, int) -> void* { return MQTTPacket_connect(header, data, datalen); },
    [](uint8_t header, char* data, int datalen, int) -> void* { return MQTTPacket_connack(header, data, datalen); },
    [](uint8_t header, char* data, int datalen, int version) -> void* {
        return MQTTPacket_publish(header, data, datalen, version);
    },
    [](uint8_t header, char* data, int datalen, int) -> void* { return MQTTPacket_ack(header, data, datalen); },
    [](uint8_t header, char* data, int datalen, int) -> void* { return MQTTPacket_ack(header, data, datalen); },
    [](uint8_t header, char* data, int datalen, int) -> void* { return MQTTPacket_ack(header, data, datalen); },
    [](uint8_t header, char* data, int datalen, int) -> void* { return MQTTPacket_ack(header, data, datalen); },
    [](uint8_t header, char* data, int datalen, int version) -> void* {
        return MQTTPacket_subscribe(header, data, datalen, version);
    },
    [](uint8_t header, char* data, int datalen, int) -> void* { return MQTTPacket_suback(header, data, datalen); },
    [](uint8_t header, char* data, int datalen, int version) -> void* {
        return MQTTPacket_unsubscribe(header, data, datalen, version);
    },
    [](uint8_t header, char* data, int datalen, int) -> void* { return MQTTPacket_ack(header, data, datalen); },
    [](uint8_t header, char* data, int datalen, int) -> void* {
        return MQTTPacket_header_only(header, data, datalen);
    },
    [](uint8_t header, char* data, int datalen, int) -> void* {
        return MQTTPacket_header_only(header, data, datalen);
    },
    [](uint8_t header, char* data, int datalen, int) -> void* {
        return MQTTPacket_header_only(header, data, datalen);
    },
};

// The protocol version whose text fields must be well-formed UTF-8 (3.1.1); the 3.1 versions keep the bytes sent.
constexpr int VERSION_UTF8_TEXT = 4;

// The lead bytes of UTF-8 sequences of two to four bytes, with the range their second byte must fall in: the
// narrower ranges refuse overlong forms (E0, F0), the surrogates U+D800 to U+DFFF (ED) and code points above
// U+10FFFF (F4). C0, C1 and F5 to FF lead nothing; later bytes are always 80 to BF.
struct UTF8Lead {
    uint8_t first, last; // the lead bytes of the row
    int continuations;
    uint8_t secondLow, secondHigh;
};
constexpr UTF8Lead UTF8_LEADS[] = {
    {0xC2, 0xDF, 1, 0x80, 0xBF}, {0xE0, 0xE0, 2, 0xA0, 0xBF}, {0xE1, 0xEC, 2, 0x80, 0xBF},
    {0xED, 0xED, 2, 0x80, 0x9F}, {0xEE, 0xEF, 2, 0x80, 0xBF}, {0xF0, 0xF0, 3, 0x90, 0xBF},
    {0xF1, 0xF3, 3, 0x80, 0xBF}, {0xF4, 0xF4, 3, 0x80, 0x8F},
};

const UTF8Lead* utf8Lead(uint8_t byte)
{
    for (const UTF8Lead& lead : UTF8_LEADS) {
        if (byte >= lead.first && byte <= lead.last)
            return &lead;
    }
    return nullptr;
}

struct AcceptedVersion {
    const char* protocol;
    int version;
};
constexpr AcceptedVersion ACCEPTED_VERSIONS[] = {
    {"MQIsdp", 3},
    {"MQIsdp", 0x83}, // a bridge peer that does not want its own publications back
    {"MQIpdp", 2},
    {"MQTT", 4},
    {"MQTT", 0x84}, // a 3.1.1 bridge peer, likewise
};

// PINGREQ, PINGRESP and DISCONNECT are never allocated: the latest one lives here.
MQTTHeader header_only_record;

inline int remaining(const char* cursor, const char* end)
{
    return static_cast<int>(end - cursor);
}

int maxPacketSize()
{
    return (bstate != nullptr && bstate->max_packet_size > 0) ? bstate->max_packet_size : MQTT_DEFAULT_MAX_PACKET_SIZE;
}

// The writers' trace lines name the client; refusals before a client exists may pass no name.
inline const char* traceName(const char* clientID)
{
    return clientID ? clientID : "";
}

} // namespace

const char* MQTTPacket_name(int type)
{
    return (type >= 0 && type < MQTT_PACKET_TYPES) ? PACKET_NAMES[type] : "UNKNOWN";
}

// Reading.

void* MQTTPacket_Factory(int socket, int version, int* rc)
{
    FUNC_ENTRY;
    void* packet = nullptr;
    char first = 0;
    int length = 0;
    int received = 0;
    char* data = nullptr;
    MQTTHeader header{};
    NewSocket* fresh = nullptr;

    *rc = Socket_getch(socket, &first);
    if (*rc != 0)
        goto exit; // -2: no byte yet; -1: error or end of stream
    header.byte = static_cast<uint8_t>(first);

    // A socket that has not sent CONNECT may send nothing else, unless the broker opened it itself.
    fresh = Socket_findNew(socket);
    if (fresh != nullptr && !fresh->outbound && header.type() != CONNECT) {
        Log_message(LOG_WARNING, MSG_FIRST_PACKET_NOT_CONNECT, nullptr, socket, Socket_getpeer(socket),
                    MQTTPacket_name(header.type()));
        *rc = MQTTPACKET_SOCKET_ERROR;
        goto exit;
    }

    *rc = MQTTPacket_decode(socket, &length);
    if (*rc != 0)
        goto exit;

    // Refused before the socket layer sizes its buffer for the body: a stated length alone must not make the
    // broker allocate it.
    if (length > maxPacketSize()) {
        Log_message(LOG_WARNING, MQTTPACKET_TOO_LARGE_MESSAGE,
                    "Packet of %d bytes (type %s) on socket %d exceeds the maximum packet size of %d bytes",
                    length, MQTTPacket_name(header.type()), socket, maxPacketSize());
        *rc = MQTTPACKET_MALFORMED;
        goto exit;
    }

    data = Socket_getdata(socket, length, &received);
    if (data == nullptr) {
        *rc = MQTTPACKET_SOCKET_ERROR;
        goto exit;
    }
    if (received < length) {
        *rc = MQTTPACKET_INCOMPLETE;
        goto exit;
    }

    if (header.type() >= MQTT_PACKET_TYPES || PACKET_READERS[header.type()] == nullptr) {
        // The reserved types 0 and 15, and a known type without a reader, are read whole and dropped: the
        // protocol gives a server no rule for them, and the connection stays open.
        Log_message(TRACE_MAXIMUM, TRACE_UNHANDLED_TYPE, nullptr, header.type());
        *rc = MQTTPACKET_OK;
        goto exit;
    }
    packet = PACKET_READERS[header.type()](header.byte, data, length, version);
    *rc = (packet == nullptr) ? MQTTPACKET_MALFORMED : MQTTPACKET_OK;

exit:
    FUNC_EXIT_RC(*rc);
    return packet;
}

int MQTTPacket_decode(int socket, int* value)
{
    FUNC_ENTRY;
    int rc = 0;
    int multiplier = 1;
    int bytes = 0;
    char digit = 0;

    *value = 0;
    do {
        if (++bytes > MQTT_MAX_LENGTH_BYTES) {
            rc = -1;
            break;
        }
        rc = Socket_getch(socket, &digit);
        if (rc != 0)
            break;
        *value += (static_cast<uint8_t>(digit) & 127) * multiplier;
        multiplier *= 128;
    } while ((static_cast<uint8_t>(digit) & 128) != 0);
    FUNC_EXIT_RC(rc);
    return rc;
}

uint8_t readChar(char** cursor)
{
    uint8_t value = static_cast<uint8_t>(**cursor);
    ++*cursor;
    return value;
}

int readInt(char** cursor)
{
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(*cursor);
    int value = 256 * bytes[0] + bytes[1];
    *cursor += 2;
    return value;
}

char* readUTFlen(char** cursor, const char* end, int* len)
{
    char* string = nullptr;

    *len = 0;
    if (remaining(*cursor, end) < 2)
        return nullptr;
    *len = readInt(cursor);
    if (*len > remaining(*cursor, end))
        return nullptr;
    string = static_cast<char*>(HEAP_ALLOC(*len + 1));
    if (string != nullptr) {
        memcpy(string, *cursor, *len);
        string[*len] = '\0';
    }
    *cursor += *len;
    return string;
}

char* readUTF(char** cursor, const char* end)
{
    int len = 0;
    return readUTFlen(cursor, end, &len);
}

int MQTTPacket_isValidUTF8(const char* text, int length)
{
    const auto* bytes = reinterpret_cast<const uint8_t*>(text);
    int i = 0;
    while (i < length) {
        uint8_t byte = bytes[i++];
        if (byte == 0)
            return 0; // U+0000
        if (byte < 0x80)
            continue;
        const UTF8Lead* lead = utf8Lead(byte);
        if (lead == nullptr || length - i < lead->continuations)
            return 0;
        if (bytes[i] < lead->secondLow || bytes[i] > lead->secondHigh)
            return 0;
        for (int k = 1; k < lead->continuations; ++k) {
            if (bytes[i + k] < 0x80 || bytes[i + k] > 0xBF)
                return 0;
        }
        i += lead->continuations;
    }
    return 1;
}

char* readText(char** cursor, const char* end, int* len, int version)
{
    char* text = readUTFlen(cursor, end, len);
    if (text != nullptr && (memchr(text, '\0', static_cast<size_t>(*len)) != nullptr ||
                            (version == VERSION_UTF8_TEXT && !MQTTPacket_isValidUTF8(text, *len)))) {
        HEAP_FREE(text);
        text = nullptr;
    }
    return text;
}

// readText without the length.
static char* readName(char** cursor, const char* end, int version)
{
    int len = 0;
    return readText(cursor, end, &len, version);
}

int MQTTPacket_checkVersion(const Connect* connect)
{
    FUNC_ENTRY;
    int rc = 0;
    for (const AcceptedVersion& accepted : ACCEPTED_VERSIONS) {
        if (connect->Protocol != nullptr && strcmp(connect->Protocol, accepted.protocol) == 0 &&
            connect->version == accepted.version) {
            rc = 1;
            break;
        }
    }
    FUNC_EXIT_RC(rc);
    return rc;
}

// The will and the credentials of a CONNECT whose version was accepted; 0 when they are well formed.
static int MQTTPacket_readConnectBody(Connect* connect, char** cursor, const char* end)
{
    FUNC_ENTRY;
    int rc = -1;

    if (remaining(*cursor, end) < 3)
        goto exit; // no room for the flags and the keep-alive
    connect->flags.byte = readChar(cursor);
    connect->keepAliveTimer = readInt(cursor);
    if ((connect->clientID = readName(cursor, end, connect->version)) == nullptr)
        goto exit;

    if (connect->flags.willFlag()) {
        // A will QoS of 3 is as malformed as a PUBLISH with QoS 3: the will would be published with it.
        if (connect->flags.willQoS() == 3)
            goto exit;
        // The will message is a payload: its bytes are not checked.
        if ((connect->willTopic = readName(cursor, end, connect->version)) == nullptr ||
            (connect->willMsg = readUTF(cursor, end)) == nullptr)
            goto exit;
        Log_message(TRACE_MAXIMUM, TRACE_WILL, nullptr, connect->willTopic, connect->willMsg,
                    connect->flags.willRetain());
    }

    if (connect->flags.usernameFlag()) {
        // The credentials must carry at least one byte each: an empty one at the end of the packet is refused.
        if (remaining(*cursor, end) < 3 || (connect->username = readName(cursor, end, connect->version)) == nullptr)
            goto exit;
        // 3.1.1 makes the password binary data, not text: only a NUL byte (which would cut it short in every
        // comparison) is refused, whatever the version.
        if (connect->flags.passwordFlag() &&
            (remaining(*cursor, end) < 3 || (connect->password = readName(cursor, end, 0)) == nullptr))
            goto exit;
    } else if (connect->flags.passwordFlag())
        goto exit; // a password without a user name
    rc = 0;

exit:
    FUNC_EXIT_RC(rc);
    return rc;
}

Connect* MQTTPacket_connect(uint8_t header, char* data, int datalen)
{
    FUNC_ENTRY;
    char* cursor = data;
    const char* end = data + datalen;
    Connect* connect = static_cast<Connect*>(HEAP_ALLOC(sizeof(Connect)));

    if (connect == nullptr)
        goto exit;
    *connect = Connect{};
    connect->header.byte = header;

    if ((connect->Protocol = readName(&cursor, end, 0)) == nullptr || remaining(cursor, end) < 1)
        goto malformed;
    connect->version = readChar(&cursor);
    // An unaccepted protocol is answered by the session layer with CONNACK 1: it needs only the name and version.
    if (!MQTTPacket_checkVersion(connect))
        goto exit;
    if (MQTTPacket_readConnectBody(connect, &cursor, end) == 0)
        goto exit;

malformed:
    MQTTPacket_freeConnect(connect);
    connect = nullptr;
exit:
    OPENSSL_cleanse(data, static_cast<size_t>(datalen)); // the body's password must not stay in the read buffer
    FUNC_EXIT;
    return connect;
}

Publish* MQTTPacket_publish(uint8_t header, char* data, int datalen, int version)
{
    FUNC_ENTRY;
    char* cursor = data;
    const char* end = data + datalen;
    Publish* publish = nullptr;
    MQTTHeader bits{header};

    if (bits.qos() == 3)
        goto exit;
    if ((publish = static_cast<Publish*>(HEAP_ALLOC(sizeof(Publish)))) == nullptr)
        goto exit;
    *publish = Publish{};
    publish->header = bits;
    if ((publish->topicName = readName(&cursor, end, version)) == nullptr)
        goto malformed;
    if (bits.qos() > 0) {
        if (remaining(cursor, end) < 2)
            goto malformed;
        publish->msgId = readInt(&cursor);
    }
    publish->payload = cursor;
    publish->payloadlen = remaining(cursor, end);
    goto exit;

malformed:
    MQTTPacket_freePublish(publish);
    publish = nullptr;
exit:
    FUNC_EXIT;
    return publish;
}

Ack* MQTTPacket_ack(uint8_t header, char* data, int datalen)
{
    FUNC_ENTRY;
    char* cursor = data;
    Ack* ack = nullptr;

    if (datalen >= 2 && (ack = static_cast<Ack*>(HEAP_ALLOC(sizeof(Ack)))) != nullptr) {
        ack->header.byte = header;
        ack->msgId = readInt(&cursor);
    }
    FUNC_EXIT;
    return ack;
}

Subscribe* MQTTPacket_subscribe(uint8_t header, char* data, int datalen, int version)
{
    FUNC_ENTRY;
    char* cursor = data;
    const char* end = data + datalen;
    Subscribe* subscribe = nullptr;

    if (datalen < 2 || (subscribe = static_cast<Subscribe*>(HEAP_ALLOC(sizeof(Subscribe)))) == nullptr)
        goto exit;
    *subscribe = Subscribe{};
    subscribe->header.byte = header;
    subscribe->msgId = readInt(&cursor);
    subscribe->topics = LinkedList_create();
    subscribe->qoss = LinkedList_create();

    while (cursor < end) {
        int len = 0;
        char* topic = readText(&cursor, end, &len, version);
        if (topic == nullptr)
            goto malformed;
        LinkedList_append(subscribe->topics, topic, len);
        if (remaining(cursor, end) < 1)
            goto malformed;
        // Only QoS 0 to 2 can be granted; anything else (3, or a negative or high byte) refuses the whole packet.
        int requested = static_cast<int8_t>(readChar(&cursor));
        if (requested < 0 || requested > 2)
            goto malformed;
        int* qos = static_cast<int*>(HEAP_ALLOC(sizeof(int)));
        *qos = requested;
        LinkedList_append(subscribe->qoss, qos, sizeof(int));
        ++subscribe->noTopics;
    }
    goto exit;

malformed:
    MQTTPacket_freeSubscribe(subscribe, 1);
    subscribe = nullptr;
exit:
    FUNC_EXIT;
    return subscribe;
}

Unsubscribe* MQTTPacket_unsubscribe(uint8_t header, char* data, int datalen, int version)
{
    FUNC_ENTRY;
    char* cursor = data;
    const char* end = data + datalen;
    Unsubscribe* unsubscribe = nullptr;

    if (datalen < 2 || (unsubscribe = static_cast<Unsubscribe*>(HEAP_ALLOC(sizeof(Unsubscribe)))) == nullptr)
        goto exit;
    *unsubscribe = Unsubscribe{};
    unsubscribe->header.byte = header;
    unsubscribe->msgId = readInt(&cursor);
    unsubscribe->topics = LinkedList_create();

    while (cursor < end) {
        int len = 0;
        char* topic = readText(&cursor, end, &len, version);
        if (topic == nullptr) {
            MQTTPacket_freeUnsubscribe(unsubscribe);
            unsubscribe = nullptr;
            break;
        }
        LinkedList_append(unsubscribe->topics, topic, len);
        ++unsubscribe->noTopics;
    }
exit:
    FUNC_EXIT;
    return unsubscribe;
}

MQTTHeader* MQTTPacket_header_only(uint8_t header, char*, int)
{
    FUNC_ENTRY;
    header_only_record.byte = header;
    FUNC_EXIT;
    return &header_only_record;
}

// Releasing.

void MQTTPacket_freeConnect(Connect* connect)
{
    FUNC_ENTRY;
    // The readers set only what they read, and a handler that takes a string over sets it to null.
    char* strings[] = {connect->Protocol, connect->clientID, connect->willTopic,
                       connect->willMsg,  connect->username, connect->password};
    for (char* string : strings) {
        if (string != nullptr)
            HEAP_FREE(string);
    }
    HEAP_FREE(connect);
    FUNC_EXIT;
}

void MQTTPacket_freePublish(Publish* publish)
{
    FUNC_ENTRY;
    if (publish->topicName != nullptr)
        HEAP_FREE(publish->topicName);
    HEAP_FREE(publish);
    FUNC_EXIT;
}

void MQTTPacket_freeSubscribe(Subscribe* subscribe, int all)
{
    FUNC_ENTRY;
    if (subscribe->topics != nullptr) {
        if (all)
            LinkedList_free(subscribe->topics);
        else
            LinkedList_freeNoContent(subscribe->topics);
    }
    if (subscribe->qoss != nullptr)
        LinkedList_free(subscribe->qoss);
    HEAP_FREE(subscribe);
    FUNC_EXIT;
}

void MQTTPacket_freeUnsubscribe(Unsubscribe* unsubscribe)
{
    FUNC_ENTRY;
    if (unsubscribe->topics != nullptr)
        LinkedList_free(unsubscribe->topics);
    HEAP_FREE(unsubscribe);
    FUNC_EXIT;
}

void MQTTPacket_freeSuback(Suback* suback)
{
    FUNC_ENTRY;
    if (suback->qoss != nullptr)
        LinkedList_free(suback->qoss);
    HEAP_FREE(suback);
    FUNC_EXIT;
}

void MQTTPacket_free_packet(void* packet)
{
    FUNC_ENTRY;
    switch ((packet == nullptr) ? 0 : static_cast<MQTTHeader*>(packet)->type()) {
    case 0:
        break; // nothing was read
    case CONNECT:
        MQTTPacket_freeConnect(static_cast<Connect*>(packet)); // so that no path leaks its strings
        break;
    case PUBLISH:
        MQTTPacket_freePublish(static_cast<Publish*>(packet));
        break;
    case SUBSCRIBE:
        MQTTPacket_freeSubscribe(static_cast<Subscribe*>(packet), 1);
        break;
    case SUBACK:
        MQTTPacket_freeSuback(static_cast<Suback*>(packet));
        break;
    case UNSUBSCRIBE:
        MQTTPacket_freeUnsubscribe(static_cast<Unsubscribe*>(packet));
        break;
    case PINGREQ:
    case PINGRESP:
    case DISCONNECT:
        break; // the static header-only record
    default:
        HEAP_FREE(packet);
        break;
    }
    FUNC_EXIT;
}

// Writing.

int MQTTPacket_encode(char* buffer, int length)
{
    int count = 0;
    do {
        uint8_t digit = length % 128;
        length /= 128;
        if (length > 0)
            digit |= 0x80;
        buffer[count++] = static_cast<char>(digit);
    } while (length > 0);
    return count;
}

void writeChar(char** cursor, uint8_t value)
{
    **cursor = static_cast<char>(value);
    ++*cursor;
}

void writeInt(char** cursor, int value)
{
    writeChar(cursor, static_cast<uint8_t>((value >> 8) & 0xFF));
    writeChar(cursor, static_cast<uint8_t>(value & 0xFF));
}

void writeUTF(char** cursor, const char* string)
{
    int len = static_cast<int>(strlen(string));
    writeInt(cursor, len);
    memcpy(*cursor, string, len);
    *cursor += len;
}

int MQTTPacket_sends(int socket, MQTTHeader header, int count, char** buffers, int* buflens)
{
    FUNC_ENTRY;
    int rc = MQTTPACKET_SEND_ERROR;
    long long total = 0;
    char headerBuffer[HEADER_BUFFER_SIZE];
    char* cursor = headerBuffer;

    for (int i = 0; i < count; ++i)
        total += buflens[i];
    // The length field cannot say more: a longer packet would reach the peer as garbage.
    if (total > MQTT_MAX_REMAINING_LENGTH) {
        Log_message(LOG_WARNING, MQTTPACKET_TOO_LARGE_MESSAGE,
                    "%s packet of %lld bytes for socket %d is longer than MQTT allows and is not sent",
                    MQTTPacket_name(header.type()), total, socket);
        goto exit;
    }
    writeChar(&cursor, header.byte);
    cursor += MQTTPacket_encode(cursor, static_cast<int>(total));
    // The header and the small body buffers are lent for this call: a partial write keeps copies of them.
    rc = Socket_putdatasLent(socket, headerBuffer, static_cast<int>(cursor - headerBuffer), count, buffers, buflens);
exit:
    FUNC_EXIT_RC(rc);
    return rc;
}

int MQTTPacket_send(int socket, MQTTHeader header, char* buffer, int buflen)
{
    FUNC_ENTRY;
    int rc = MQTTPacket_sends(socket, header, 1, &buffer, &buflen);
    FUNC_EXIT_RC(rc);
    return rc;
}

int MQTTPacket_send_ack(int type, int msgid, int dup, int socket)
{
    FUNC_ENTRY;
    char body[2];
    char* cursor = body;
    writeInt(&cursor, msgid);
    int rc = MQTTPacket_send(socket, MQTTHeader_make(type, dup, (type == PUBREL) ? 1 : 0, 0), body, 2);
    FUNC_EXIT_RC(rc);
    return rc;
}

int MQTTPacket_send_connack_flags(int flags, int rc, int socket, const char* clientID)
{
    FUNC_ENTRY;
    // The body is the flags byte and the return code: the two bytes an acknowledgement's identifier takes.
    int result = MQTTPacket_send_ack(CONNACK, ((flags & 0xFF) << 8) | (rc & 0xFF), 0, socket);
    Log_message(TRACE_PROTOCOL, TRACE_SEND_CONNACK, nullptr, socket, traceName(clientID), rc, result);
    FUNC_EXIT_RC(result);
    return result;
}

int MQTTPacket_send_connack(int rc, int socket, const char* clientID)
{
    FUNC_ENTRY;
    int result = MQTTPacket_send_connack_flags(0, rc, socket, clientID);
    FUNC_EXIT_RC(result);
    return result;
}

int MQTTPacket_send_puback(int msgid, int socket, const char* clientID)
{
    FUNC_ENTRY;
    int rc = MQTTPacket_send_ack(PUBACK, msgid, 0, socket);
    Log_message(TRACE_PROTOCOL, TRACE_SEND_PUBACK, nullptr, socket, traceName(clientID), msgid, rc);
    FUNC_EXIT_RC(rc);
    return rc;
}

int MQTTPacket_send_pubrec(int msgid, int socket, const char* clientID)
{
    FUNC_ENTRY;
    int rc = MQTTPacket_send_ack(PUBREC, msgid, 0, socket);
    Log_message(TRACE_PROTOCOL, TRACE_SEND_PUBREC, nullptr, socket, traceName(clientID), msgid, rc);
    FUNC_EXIT_RC(rc);
    return rc;
}

int MQTTPacket_send_pubrel(int msgid, int dup, int socket, const char* clientID)
{
    FUNC_ENTRY;
    int rc = MQTTPacket_send_ack(PUBREL, msgid, dup, socket);
    Log_message(TRACE_PROTOCOL, TRACE_SEND_PUBREL, nullptr, socket, traceName(clientID), msgid, rc);
    FUNC_EXIT_RC(rc);
    return rc;
}

int MQTTPacket_send_pubcomp(int msgid, int socket, const char* clientID)
{
    FUNC_ENTRY;
    int rc = MQTTPacket_send_ack(PUBCOMP, msgid, 0, socket);
    Log_message(TRACE_PROTOCOL, TRACE_SEND_PUBCOMP, nullptr, socket, traceName(clientID), msgid, rc);
    FUNC_EXIT_RC(rc);
    return rc;
}

int MQTTPacket_send_unsuback(int msgid, int socket, const char* clientID)
{
    FUNC_ENTRY;
    int rc = MQTTPacket_send_ack(UNSUBACK, msgid, 0, socket);
    Log_message(TRACE_PROTOCOL, TRACE_SEND_UNSUBACK, nullptr, socket, traceName(clientID), msgid, rc);
    FUNC_EXIT_RC(rc);
    return rc;
}

int MQTTPacket_send_suback(int msgid, int count, const int qoss[], int socket, const char* clientID)
{
    FUNC_ENTRY;
    int rc = MQTTPACKET_SEND_ERROR;
    int buflen = 2 + count;
    char* body = static_cast<char*>(HEAP_ALLOC(buflen));
    char* cursor = body;

    if (body != nullptr) {
        writeInt(&cursor, msgid);
        for (int i = 0; i < count; ++i)
            writeChar(&cursor, static_cast<uint8_t>(qoss[i]));
        rc = MQTTPacket_send(socket, MQTTHeader_make(SUBACK, 0, 0, 0), body, buflen);
        HEAP_FREE(body); // lent for the call
    }
    Log_message(TRACE_PROTOCOL, TRACE_SEND_SUBACK, nullptr, socket, traceName(clientID), msgid, rc);
    FUNC_EXIT_RC(rc);
    return rc;
}

// A packet without a body still hands the socket layer an (empty) body buffer: a pending write always has a
// header and at least one more buffer.
static int MQTTPacket_send_header_only(int type, int socket)
{
    FUNC_ENTRY;
    int rc = MQTTPacket_send(socket, MQTTHeader_make(type, 0, 0, 0), nullptr, 0);
    FUNC_EXIT_RC(rc);
    return rc;
}

int MQTTPacket_send_pingresp(int socket, const char* clientID)
{
    FUNC_ENTRY;
    int rc = MQTTPacket_send_header_only(PINGRESP, socket);
    Log_message(TRACE_PROTOCOL, TRACE_SEND_PINGRESP, nullptr, socket, traceName(clientID), rc);
    FUNC_EXIT_RC(rc);
    return rc;
}

int MQTTPacket_send_disconnect(int socket, const char* clientID)
{
    FUNC_ENTRY;
    int rc = MQTTPacket_send_header_only(DISCONNECT, socket);
    Log_message(TRACE_PROTOCOL, TRACE_SEND_DISCONNECT, nullptr, socket, traceName(clientID), rc);
    FUNC_EXIT_RC(rc);
    return rc;
}

// The topic as the client sees it: without the mount point of the socket's listener.
static char* MQTTPacket_clientTopic(char* topic, int socket)
{
    FUNC_ENTRY;
    ListenerRecord* listener = Socket_getParentListener(socket);

    if (listener != nullptr && listener->mount_point != nullptr) {
        size_t mountLength = strlen(listener->mount_point);
        size_t topicLength = strlen(topic);
        if (strncmp(topic, listener->mount_point, mountLength) != 0) {
            Log_message(LOG_SEVERE, -1, "wrong listener topic %s", topic);
            // Never step past the end of a topic shorter than the mount point.
            mountLength = (topicLength < mountLength) ? topicLength : mountLength;
        }
        topic += mountLength;
    }
    FUNC_EXIT;
    return topic;
}

int MQTTPacket_send_publish(Publish* publish, int dup, int qos, int retained, int socket, const char* clientID)
{
    FUNC_ENTRY;
    int rc = MQTTPACKET_SEND_ERROR;
    char* topic = MQTTPacket_clientTopic(publish->topicName, socket);
    int topicLen = static_cast<int>(strlen(topic));
    char topicLength[2];
    char msgId[2];
    char* cursor = topicLength;
    MQTTHeader header = MQTTHeader_make(PUBLISH, dup, qos, retained);

    // A partial write keeps copies of the header, the topic length and the message identifier; the topic and the
    // payload it only points to, so they must outlive the write (a publication's stored copies).
    writeInt(&cursor, topicLen);
    if (qos == 0) {
        char* buffers[] = {topicLength, topic, publish->payload};
        int buflens[] = {2, topicLen, publish->payloadlen};
        rc = MQTTPacket_sends(socket, header, 3, buffers, buflens);
    } else {
        cursor = msgId;
        writeInt(&cursor, publish->msgId);
        char* buffers[] = {topicLength, topic, msgId, publish->payload};
        int buflens[] = {2, topicLen, 2, publish->payloadlen};
        rc = MQTTPacket_sends(socket, header, 4, buffers, buflens);
    }

    if (strncmp(publish->topicName, LOG_TOPIC_PREFIX, strlen(LOG_TOPIC_PREFIX)) != 0) {
        if (qos == 0)
            Log_message(TRACE_PROTOCOL, TRACE_SEND_PUBLISH_QOS0, nullptr, socket, traceName(clientID), retained, rc);
        else
            Log_message(TRACE_PROTOCOL, TRACE_SEND_PUBLISH, nullptr, socket, traceName(clientID), publish->msgId,
                        qos, retained, rc);
    }
    FUNC_EXIT_RC(rc);
    return rc;
}
