// The MQTT-S wire format: one datagram read from a UDP socket and decoded into a typed record, the releasing of
// such records, and the writers of every datagram the broker sends. Knows datagrams, not sessions.
#include "mqtts/MQTTSPacket.h"

#include <cerrno>
#include <cstring>

#include "broker/Clients.h"
#include "log/Log.h"
#include "mqtts/MQTTSPacketSerialize.h"
#include "net/Socket.h"
#include "util/Heap.h"
#include "util/StackTrace.h"

// The id the client's registrations give for a topic name, pending or not; for the topic id of PUBACK.
int MQTTSProtocol_findTopicId(ClientRecord* client, const char* topicName);

namespace {

// Built-in protocol trace formats of the writers.
enum : int {
    // Each number selects a format text held by the log, so the count, order and types of the
    // values in a writer's trace call must change together with that text.
    TRACE_ADVERTISE_OUT = 30,
    TRACE_CONNECT_OUT = 38,
    TRACE_CONNACK_OUT = 40,
    TRACE_WILLTOPICREQ_OUT = 42,
    TRACE_WILLTOPIC_OUT = 44,
    TRACE_WILLMSGREQ_OUT = 46,
    TRACE_WILLMSG_OUT = 48,
    TRACE_REGISTER_OUT = 50,
    TRACE_REGACK_OUT = 52,
    TRACE_PUBLISH_OUT = 54,
    TRACE_PUBACK_OUT = 56,
    TRACE_PUBCOMP_OUT = 58,
    TRACE_PUBREC_OUT = 60,
    TRACE_PUBREL_OUT = 62,
    TRACE_SUBACK_OUT = 68,
    TRACE_UNSUBACK_OUT = 72,
    TRACE_PINGREQ_OUT = 74,
    TRACE_PINGRESP_OUT = 76,
    TRACE_DISCONNECT_OUT = 78,
    TRACE_WILLTOPICRESP_OUT = 84,
    TRACE_WILLMSGRESP_OUT = 88,
};

// The fixed fields of the variable-length packets, after the length field and the type.
constexpr int PUBLISH_FIXED = 5;  // flags, topic field, msgId
// One byte of flags, one of protocolId and two of duration. The reader uses the constant both as
// the smallest body it accepts and to size the string after it: a body of 9 bytes leaves 5 for the
// client identifier.
constexpr int CONNECT_FIXED = 4;  // flags, protocolId, duration
// The REGISTER writer states 6 plus the name length, which is these 4 bytes and the 2 of a short
// header.
constexpr int REGISTER_FIXED = 4; // topicId, msgId
// With a predefined topic id the body is this plus 2, exactly 5 bytes; otherwise the topic name
// takes what follows the first 3.
constexpr int SUBSCRIBE_FIXED = 3; // flags, msgId

BrokerState* broker = nullptr;
// One buffer serves every read, and the next MQTTSPacket_Factory call overwrites it. The readers
// therefore copy each string they keep, and no record points into it.
char* receive_buffer = nullptr;
// The room in receive_buffer, passed on as the limit of a read; 0 whenever there is no buffer.
int receive_size = 0;

// Indexed by packet type, as are readers and releasers below. A new type must take the same
// position in all three tables, and RESERVED here goes with a null reader and a null releaser.
const char* const packet_names[MQTTS_TYPES] = {
    "ADVERTISE",   "SEARCHGW",   "GWINFO",       "RESERVED",      "CONNECT",    "CONNACK",
    "WILLTOPICREQ", "WILLTOPIC", "WILLMSGREQ",   "WILLMSG",       "REGISTER",   "REGACK",
    "PUBLISH",     "PUBACK",     "PUBCOMP",      "PUBREC",        "PUBREL",     "RESERVED",
    "SUBSCRIBE",   "SUBACK",     "UNSUBSCRIBE",  "UNSUBACK",      "PINGREQ",    "PINGRESP",
    "DISCONNECT",  "RESERVED",   "WILLTOPICUPD", "WILLTOPICRESP", "WILLMSGUPD", "WILLMSGRESP",
};

// WILLTOPICRESP and WILLMSGRESP are read by MQTTSPacket_response: the broker writes them with a 16-bit code, and
// peers that follow the published 1.2 layout send a one-byte code; a bare header is accepted too.
const MQTTSReader readers[MQTTS_TYPES] = {
    MQTTSPacket_advertise,          MQTTSPacket_searchGw,          MQTTSPacket_gwInfo,
    nullptr,                        MQTTSPacket_connect,           MQTTSPacket_connack,
    MQTTSPacket_header_only,        MQTTSPacket_willTopic,         MQTTSPacket_header_only,
    MQTTSPacket_willMsg,            MQTTSPacket_register,          MQTTSPacket_ack_with_reasoncode,
    MQTTSPacket_publish,            MQTTSPacket_ack_with_reasoncode, MQTTSPacket_header_with_msgId,
    MQTTSPacket_header_with_msgId,  MQTTSPacket_header_with_msgId, nullptr,
    MQTTSPacket_subscribe,          MQTTSPacket_suback,            MQTTSPacket_subscribe,
    MQTTSPacket_header_with_msgId,  MQTTSPacket_pingreq,           MQTTSPacket_header_only,
    MQTTSPacket_disconnect,         nullptr,                       MQTTSPacket_willTopicUpd,
    MQTTSPacket_response,           MQTTSPacket_willMsgUpd,        MQTTSPacket_response,
};

// Takes the address of the field so that it can be cleared: a second call on the same field then
// does nothing. A string that was never read is null, because newRecord zeroes the record, and is
// skipped.
void MQTTSPacket_freeString(char** field)
{
    if (*field != nullptr) {
        HEAP_FREE(*field);
        *field = nullptr;
    }
}

// The owned strings of each type, released by MQTTSPacket_free_packet.
void MQTTSPacket_free_gwInfo(void* packet) { MQTTSPacket_freeString(&static_cast<MQTTS_GWInfo*>(packet)->gwAdd); }
void MQTTSPacket_free_connect(void* packet) { MQTTSPacket_freeString(&static_cast<MQTTS_Connect*>(packet)->clientID); }
void MQTTSPacket_free_willTopic(void* packet)
{
    MQTTSPacket_freeString(&static_cast<MQTTS_WillTopic*>(packet)->willTopic);
}
void MQTTSPacket_free_willMsg(void* packet) { MQTTSPacket_freeString(&static_cast<MQTTS_WillMsg*>(packet)->willMsg); }
void MQTTSPacket_free_register(void* packet)
{
    MQTTSPacket_freeString(&static_cast<MQTTS_Register*>(packet)->topicName);
}
// PUBLISH is the one type with two owned strings. topicName is null when the packet named its
// topic by id.
void MQTTSPacket_free_publish(void* packet)
{
    auto* publish = static_cast<MQTTS_Publish*>(packet);
    MQTTSPacket_freeString(&publish->data);
    MQTTSPacket_freeString(&publish->topicName);
}
// Serves SUBSCRIBE and UNSUBSCRIBE, which share a record type. topicName is null when a predefined
// topic id was given.
void MQTTSPacket_free_subscribe(void* packet)
{
    MQTTSPacket_freeString(&static_cast<MQTTS_Subscribe*>(packet)->topicName);
}
void MQTTSPacket_free_pingreq(void* packet) { MQTTSPacket_freeString(&static_cast<MQTTS_Pingreq*>(packet)->clientID); }
void MQTTSPacket_free_willTopicUpd(void* packet) { MQTTSPacket_free_willTopic(packet); }
void MQTTSPacket_free_willMsgUpd(void* packet) { MQTTSPacket_free_willMsg(packet); }

typedef void (*MQTTSReleaser)(void* packet);
// A null entry means that the record owns no strings, so releasing the record itself is enough. A
// type that gains a string field needs an entry here, or the string leaks.
const MQTTSReleaser releasers[MQTTS_TYPES] = {
    nullptr, nullptr, MQTTSPacket_free_gwInfo, nullptr, MQTTSPacket_free_connect, nullptr,
    nullptr, MQTTSPacket_free_willTopic, nullptr, MQTTSPacket_free_willMsg, MQTTSPacket_free_register, nullptr,
    MQTTSPacket_free_publish, nullptr, nullptr, nullptr, nullptr, nullptr,
    MQTTSPacket_free_subscribe, nullptr, MQTTSPacket_free_subscribe, nullptr, MQTTSPacket_free_pingreq, nullptr,
    nullptr, nullptr, MQTTSPacket_free_willTopicUpd, nullptr, MQTTSPacket_free_willMsgUpd, nullptr,
};

int readChar(const char** cursor)
{
    // The cast keeps bytes from 0x80 up positive where char is signed. Without it 0xFF would read
    // as -1 and spoil lengths, types and identifiers.
    int value = static_cast<unsigned char>(**cursor);
    ++(*cursor);
    return value;
}

int readInt(const char** cursor)
{
    // High byte first, as on the wire: 0x01 0x2C gives 1 * 256 + 44 = 300. The first byte is read
    // in its own statement because C++ does not fix the order in which the two operands of | are
    // evaluated, and both calls move the cursor.
    int high = readChar(cursor);
    return (high << 8) | readChar(cursor);
}

// A NUL-terminated heap copy of length bytes.
char* readString(const char** cursor, int length)
{
    // The extra byte holds the terminator, so a length of 0 yields an empty string rather than
    // null; null means that the allocation failed. The cursor moves on in both cases, so fields
    // read afterwards still start at the right byte.
    auto* text = static_cast<char*>(HEAP_ALLOC(static_cast<size_t>(length) + 1));
    if (text != nullptr) {
        memcpy(text, *cursor, static_cast<size_t>(length));
        text[length] = '\0';
    }
    *cursor += length;
    return text;
}

// A zeroed record of the given size with its header.
void* newRecord(size_t size, int length, int type)
{
    // Every record type must begin with the header fields, since the header is written here, and
    // read again by MQTTSPacket_free_packet, through a cast of the record's address. The zeroing
    // makes fields that a reader leaves unset null or 0, which the releasers depend on.
    void* record = HEAP_ALLOC(size);
    if (record != nullptr) {
        memset(record, 0, size);
        auto* header = static_cast<MQTTSHeader*>(record);
        header->len = length;
        header->type = static_cast<uint8_t>(type);
    }
    return record;
}

const char* textOrEmpty(const char* text)
{
    // Keeps null out of the trace values and out of strlen for clients without an address or
    // identifier and for wills without a topic or message.
    return (text == nullptr) ? "" : text;
}

// The trace line of a writer that takes a client: socket, address text, identifier, then the values.
#define TRACE_CLIENT(number, client, ...) \
    Log_message(TRACE_PROTOCOL, (number), nullptr, (client)->socket, textOrEmpty((client)->addr), \
                textOrEmpty((client)->clientID), __VA_ARGS__)

// Sends a built buffer to the client and releases it: the writer's result.
int sendBuffer(ClientRecord* client, PacketBuffer packet)
{
    // The result stays -1 when the serializer could not build a buffer. Otherwise the buffer is
    // released here whether or not the send worked, so a writer must not touch its own copy of the
    // packet after this call, nor release it.
    int rc = -1;
    if (packet.buffer != nullptr) {
        rc = MQTTSPacket_sendPacketBuffer(client->socket, client->addr, packet.length, packet.buffer);
        HEAP_FREE(packet.buffer);
    }
    return rc;
}

} // namespace

// Must run before the first read. It may be called again, for instance with a new size setting:
// the old buffer is released before the new one is allocated. Without a state the largest size is
// used.
int MQTTSPacket_initialize(BrokerState* state)
{
    FUNC_ENTRY;
    broker = state;
    int size = (state == nullptr) ? MQTTS_MAX_DATAGRAM : state->max_mqtts_packet_size;
    // A setting below the smallest datagram, or above what a length field can state, is brought within them.
    if (size < 2)
        size = 2;
    // A setting of 100000, for example, comes down to MQTTS_MAX_DATAGRAM, and one of 1 has become
    // 2 just above, enough for a length byte and a type.
    if (size > MQTTS_MAX_DATAGRAM)
        size = MQTTS_MAX_DATAGRAM;
    if (receive_buffer != nullptr)
        HEAP_FREE(receive_buffer);
    receive_buffer = static_cast<char*>(HEAP_ALLOC(static_cast<size_t>(size)));
    // States the room that is really there, so it falls to 0 if the allocation gave nothing.
    receive_size = (receive_buffer == nullptr) ? 0 : size;
    int rc = 0;
    FUNC_EXIT_RC(rc);
    return rc;
}

void MQTTSPacket_terminate()
{
    FUNC_ENTRY;
    if (receive_buffer != nullptr)
        HEAP_FREE(receive_buffer);
    // Clearing the pointer lets MQTTSPacket_initialize run again later without releasing the same
    // buffer twice.
    receive_buffer = nullptr;
    receive_size = 0;
    FUNC_EXIT;
}

// Reads one datagram and hands it to MQTTSPacket_decode. The caller should test the returned
// packet first: outcome explains a null result and is not changed on success. The packet belongs
// to the caller, who releases it with MQTTSPacket_free_packet.
void* MQTTSPacket_Factory(int socket, char** address, sockaddr_in6* from, int* outcome)
{
    FUNC_ENTRY;
    void* packet = nullptr;
    *outcome = MQTTS_READ_FAILED;
    *address = nullptr;
    // After a failed read the caller finds a zeroed sender instead of leftover bytes.
    memset(from, 0, sizeof(sockaddr_in6));
    int received = Socket_receiveDatagram(socket, receive_buffer, receive_size, from);
    if (received < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        *outcome = MQTTS_REFUSED; // nothing to read after all: the pass ends without a word
    else if (received < 0) {
        // Only real failures get here; EAGAIN, EWOULDBLOCK and EINTR were sorted out above because
        // they are normal on a non-blocking socket. errno must still hold the error of the read
        // when it is compared with EINVAL below.
        Socket_error("UDP read error", socket);
        if (errno == EINVAL)
            Log_message(LOG_WARNING, 0, "EINVAL");
    } else {
        *address = Socket_getaddrname(reinterpret_cast<sockaddr*>(from), socket);
        // The address was set before decoding, so the caller knows who sent a datagram even when
        // it cannot be decoded. Only the bytes received are passed on, not the size of the buffer.
        packet = MQTTSPacket_decode(receive_buffer, received, outcome);
    }
    FUNC_EXIT;
    return packet;
}

// Finds length and type in either header form, checks the length against what arrived, and lets
// the reader for the type build the record. Null comes with one of three outcomes:
// MQTTS_LENGTH_MISMATCH, MQTTS_REFUSED when the reader returned null, or MQTTS_READ_FAILED for a
// header that is too short or a type without a reader.
void* MQTTSPacket_decode(const char* bytes, int received, int* outcome)
{
    FUNC_ENTRY;
    void* packet = nullptr;
    *outcome = MQTTS_READ_FAILED;
    const char* cursor = bytes;
    // -1 marks a header that could not be read; both checks below skip it, which leaves the
    // outcome at MQTTS_READ_FAILED.
    int length = -1;
    int type = -1;
    // The short form is one length byte and the type: 0x02 0x16 is length 2, type 22, a PINGREQ
    // without a body. A first byte equal to the mark announces the long form, which needs 4 bytes,
    // so a marked datagram of 2 or 3 bytes matches neither branch.
    if (received >= 2 && static_cast<unsigned char>(bytes[0]) != MQTTS_LONG_FORM_MARK) {
        length = readChar(&cursor);
        type = readChar(&cursor);
    } else if (received >= 4) {
        // Steps over the mark; two length bytes and the type follow. After the mark, 0x01 0x2C
        // 0x0C is length 300, type 12, a PUBLISH with a body of 300 - 4 = 296 bytes.
        ++cursor;
        length = readInt(&cursor);
        type = readChar(&cursor);
    }
    // Too short for its length field and type: unusable, outcome -1.
    if (length >= 0 && length != received)
        *outcome = MQTTS_LENGTH_MISMATCH;
    else if (length >= 0) {
        // What remains after a header of 2 or 4 bytes. It cannot be negative, because each branch
        // above required its whole header to be present, and the readers count on that.
        int bodyLength = received - static_cast<int>(cursor - bytes);
        // The type comes from one unsigned byte, 0 to 255, so only the upper bound needs a test
        // before it is used as an index. Reserved types give a null reader as well.
        MQTTSReader reader = (type < MQTTS_TYPES) ? readers[type] : nullptr;
        if (reader == nullptr)
            Log_message(TRACE_MAXIMUM, -1, "Packet_Factory: unhandled packet type %d", type);
        else if ((packet = reader(length, type, cursor, bodyLength)) == nullptr)
            *outcome = MQTTS_REFUSED;
        else
            Log_hexdump(TRACE_MAXIMUM, "mqttsn-rx", 0, bytes, received);
    }
    FUNC_EXIT;
    return packet;
}

// Null is accepted. The strings go first because their pointers are stored in the record, which is
// released last.
void MQTTSPacket_free_packet(void* packet)
{
    FUNC_ENTRY;
    if (packet != nullptr) {
        // The type written by newRecord selects the releaser, so nobody may change it while the
        // record lives; a different type would treat the record as another structure.
        int type = static_cast<MQTTSHeader*>(packet)->type;
        if (type < MQTTS_TYPES && releasers[type] != nullptr)
            releasers[type](packet);
        HEAP_FREE(packet);
    }
    FUNC_EXIT;
}

// Any int may be passed: a negative type or one beyond the table gives "UNKNOWN". The result is a
// constant text that must not be released.
const char* MQTTSPacket_name(int type)
{
    return (type >= 0 && type < MQTTS_TYPES) ? packet_names[type] : "UNKNOWN";
}

// The readers. Each checks that the body holds its fixed fields before reading them; a string that runs to the
// end of the datagram takes whatever the body has left. Those with refusals read inside a lambda, so that the
// refusals can return early and the function still reports one entry and one exit.

void* MQTTSPacket_header_only(int length, int type, const char*, int)
{
    FUNC_ENTRY;
    // Nothing may follow the header, and only the short form passes: the long form of the same
    // packet would state length 4.
    void* packet = (length == 2) ? newRecord(sizeof(MQTTS_Header), length, type) : nullptr;
    FUNC_EXIT;
    return packet;
}

void* MQTTSPacket_header_with_msgId(int length, int type, const char* body, int bodyLength)
{
    FUNC_ENTRY;
    void* record = [&]() -> void* {
        // Both numbers are needed to admit just the short form with an identifier. A long form
        // with a 2-byte body has length 6, and one of length 4 has no body at all.
        if (length != 4 || bodyLength != 2)
            return nullptr;
        auto* packet = static_cast<MQTTS_MsgId*>(newRecord(sizeof(MQTTS_MsgId), length, type));
        if (packet != nullptr)
            packet->msgId = readInt(&body);
        return packet;
    }();
    FUNC_EXIT;
    return record;
}

// Reads REGACK and PUBACK, which share one layout: topic id in 2 bytes, message identifier in 2
// and return code in 1, 5 in all and 7 with the short header.
void* MQTTSPacket_ack_with_reasoncode(int length, int type, const char* body, int bodyLength)
{
    FUNC_ENTRY;
    void* record = [&]() -> void* {
        if (length != 7 || bodyLength != 5)
            return nullptr;
        auto* packet = static_cast<MQTTS_Ack*>(newRecord(sizeof(MQTTS_Ack), length, type));
        if (packet != nullptr) {
            packet->topicId = static_cast<uint16_t>(readInt(&body));
            packet->msgId = readInt(&body);
            packet->returnCode = static_cast<uint8_t>(readChar(&body));
        }
        return packet;
    }();
    FUNC_EXIT;
    return record;
}

void* MQTTSPacket_response(int length, int type, const char*, int)
{
    FUNC_ENTRY;
    // Length 2 is the bare header, 3 adds a one-byte code and 4 a 16-bit one. The code itself is
    // not read, so the record holds the header alone and the caller cannot learn the peer's answer
    // from it.
    void* packet = (length >= 2 && length <= 4) ? newRecord(sizeof(MQTTS_Header), length, type) : nullptr;
    FUNC_EXIT;
    return packet;
}

void* MQTTSPacket_advertise(int length, int type, const char* body, int bodyLength)
{
    FUNC_ENTRY;
    void* record = [&]() -> void* {
        // One byte of gwId and two of duration. Only the body is measured here, so the short and
        // the long header form are both accepted.
        if (bodyLength != 3)
            return nullptr;
        auto* packet = static_cast<MQTTS_Advertise*>(newRecord(sizeof(MQTTS_Advertise), length, type));
        if (packet != nullptr) {
            packet->gwId = static_cast<uint8_t>(readChar(&body));
            packet->duration = static_cast<uint16_t>(readInt(&body));
        }
        return packet;
    }();
    FUNC_EXIT;
    return record;
}

void* MQTTSPacket_searchGw(int length, int type, const char* body, int bodyLength)
{
    FUNC_ENTRY;
    void* record = [&]() -> void* {
        if (bodyLength != 1)
            return nullptr;
        auto* packet = static_cast<MQTTS_SearchGW*>(newRecord(sizeof(MQTTS_SearchGW), length, type));
        if (packet != nullptr)
            packet->radius = static_cast<uint8_t>(readChar(&body));
        return packet;
    }();
    FUNC_EXIT;
    return record;
}

void* MQTTSPacket_gwInfo(int length, int type, const char* body, int bodyLength)
{
    FUNC_ENTRY;
    void* record = [&]() -> void* {
        // The address is optional: a body of 1 byte leaves gwAdd null, while a body of 5 gives the
        // gateway id and a 4-byte address.
        if (bodyLength < 1)
            return nullptr;
        auto* packet = static_cast<MQTTS_GWInfo*>(newRecord(sizeof(MQTTS_GWInfo), length, type));
        if (packet != nullptr) {
            packet->gwId = static_cast<uint8_t>(readChar(&body));
            if (bodyLength > 1)
                packet->gwAdd = readString(&body, bodyLength - 1);
        }
        return packet;
    }();
    FUNC_EXIT;
    return record;
}

// Everything after the 4 fixed bytes is the client identifier. A body of exactly 4 bytes gives an
// empty string, not null, so a null clientID means that its copy could not be allocated.
void* MQTTSPacket_connect(int length, int type, const char* body, int bodyLength)
{
    FUNC_ENTRY;
    void* record = [&]() -> void* {
        if (bodyLength < CONNECT_FIXED)
            return nullptr;
        auto* packet = static_cast<MQTTS_Connect*>(newRecord(sizeof(MQTTS_Connect), length, type));
        if (packet != nullptr) {
            packet->flags = static_cast<uint8_t>(readChar(&body));
            packet->protocolID = static_cast<uint8_t>(readChar(&body));
            packet->duration = static_cast<uint16_t>(readInt(&body));
            packet->clientID = readString(&body, bodyLength - CONNECT_FIXED);
        }
        return packet;
    }();
    FUNC_EXIT;
    return record;
}

void* MQTTSPacket_connack(int length, int type, const char* body, int bodyLength)
{
    FUNC_ENTRY;
    void* record = [&]() -> void* {
        if (bodyLength != 1)
            return nullptr;
        auto* packet = static_cast<MQTTS_Connack*>(newRecord(sizeof(MQTTS_Connack), length, type));
        if (packet != nullptr)
            packet->returnCode = static_cast<uint8_t>(readChar(&body));
        return packet;
    }();
    FUNC_EXIT;
    return record;
}

void* MQTTSPacket_willTopic(int length, int type, const char* body, int bodyLength)
{
    FUNC_ENTRY;
    void* record = [&]() -> void* {
        // The flags byte is required here, and a body of just that byte gives an empty topic.
        // MQTTSPacket_willTopicUpd differs: it also accepts a body of 0 bytes.
        if (bodyLength < 1)
            return nullptr;
        auto* packet = static_cast<MQTTS_WillTopic*>(newRecord(sizeof(MQTTS_WillTopic), length, type));
        if (packet != nullptr) {
            packet->flags = static_cast<uint8_t>(readChar(&body));
            packet->willTopic = readString(&body, bodyLength - 1);
        }
        return packet;
    }();
    FUNC_EXIT;
    return record;
}

void* MQTTSPacket_willMsg(int length, int type, const char* body, int bodyLength)
{
    FUNC_ENTRY;
    // Has no size to check: the whole body is the message, and an empty body gives an empty
    // string. Null is returned only when the record cannot be allocated.
    void* record = [&]() -> void* {
        auto* packet = static_cast<MQTTS_WillMsg*>(newRecord(sizeof(MQTTS_WillMsg), length, type));
        if (packet != nullptr)
            packet->willMsg = readString(&body, bodyLength);
        return packet;
    }();
    FUNC_EXIT;
    return record;
}

void* MQTTSPacket_register(int length, int type, const char* body, int bodyLength)
{
    FUNC_ENTRY;
    void* record = [&]() -> void* {
        // A body of 4 bytes passes and gives an empty topic name; one of 7 gives a name of 3
        // characters.
        if (bodyLength < REGISTER_FIXED)
            return nullptr;
        auto* packet = static_cast<MQTTS_Register*>(newRecord(sizeof(MQTTS_Register), length, type));
        if (packet != nullptr) {
            packet->topicId = static_cast<uint16_t>(readInt(&body));
            packet->msgId = readInt(&body);
            packet->topicName = readString(&body, bodyLength - REGISTER_FIXED);
        }
        return packet;
    }();
    FUNC_EXIT;
    return record;
}

// The two bytes after the flags mean one of three things: the two characters of a short topic
// name, the length of a name placed in front of the payload, or a topic id. The flags decide
// which. The record gets either topicName or topicId; the other stays null or 0.
void* MQTTSPacket_publish(int length, int type, const char* body, int bodyLength)
{
    FUNC_ENTRY;
    void* record = [&]() -> void* {
        if (bodyLength < PUBLISH_FIXED)
            return nullptr;
        // A cursor of its own, so that body still points at the start and the topic field can be
        // read a second time as characters.
        const char* cursor = body;
        int flags = readChar(&cursor);
        int topicField = readInt(&cursor);
        // A sender of QoS -1 has no session in which an id could have been registered, so with the
        // normal topic type the name itself travels in the packet.
        bool inlineName = MQTTSFlags_topicIdType(flags) == MQTTS_TOPIC_NORMAL &&
                          MQTTSFlags_qos(flags) == MQTTS_QOS_MINUS_ONE;
        // The name must fit in what follows the fixed fields. With a body of 12 and a topic field
        // of 5, 12 - 5 = 7 bytes remain, the name takes 5 of them and the payload 2. A topic field
        // of 8 would be refused, before anything is allocated.
        int nameLength = inlineName ? topicField : 0;
        if (bodyLength - PUBLISH_FIXED < nameLength)
            return nullptr; // too short for the inline topic name it announces
        auto* packet = static_cast<MQTTS_Publish*>(newRecord(sizeof(MQTTS_Publish), length, type));
        if (packet != nullptr) {
            packet->flags = static_cast<uint8_t>(flags);
            if (MQTTSFlags_topicIdType(flags) == MQTTS_TOPIC_SHORT) {
                // The short name sits where the id would be, just behind the flags byte.
                // readString moves this separate pointer and leaves cursor in front of msgId.
                const char* name = body + 1;
                packet->topicName = readString(&name, 2);
            } else if (!inlineName)
                packet->topicId = static_cast<uint16_t>(topicField);
            // msgId comes before the inline name on the wire, so these two reads cannot change
            // places.
            packet->msgId = readInt(&cursor);
            if (inlineName)
                packet->topicName = readString(&cursor, nameLength);
            packet->dataLen = bodyLength - PUBLISH_FIXED - nameLength;
            // The additional byte keeps the request above 0 for an empty payload, so data is not
            // null then either. It is not set to NUL: the payload may hold any bytes and has to be
            // read by dataLen, not as text.
            packet->data = static_cast<char*>(HEAP_ALLOC(static_cast<size_t>(packet->dataLen) + 1));
            if (packet->data != nullptr)
                memcpy(packet->data, cursor, static_cast<size_t>(packet->dataLen));
        }
        return packet;
    }();
    FUNC_EXIT;
    return record;
}

// Also reads UNSUBSCRIBE, which has the same layout; the type in the header tells the two apart.
void* MQTTSPacket_subscribe(int length, int type, const char* body, int bodyLength)
{
    FUNC_ENTRY;
    void* record = [&]() -> void* {
        if (bodyLength < SUBSCRIBE_FIXED)
            return nullptr;
        // Looks at the flags without moving body, because the size check depends on them and has
        // to come before the record is allocated. The byte is read again below to advance.
        int flags = static_cast<unsigned char>(body[0]);
        bool predefined = MQTTSFlags_topicIdType(flags) == MQTTS_TOPIC_PREDEFINED;
        // A predefined topic is given by a 2-byte id, so the body must be exactly 5 bytes. Any
        // other topic type is taken as text up to the end of the body, a two-character short name
        // included.
        if (predefined && bodyLength != SUBSCRIBE_FIXED + 2)
            return nullptr;
        auto* packet = static_cast<MQTTS_Subscribe*>(newRecord(sizeof(MQTTS_Subscribe), length, type));
        if (packet != nullptr) {
            packet->flags = static_cast<uint8_t>(readChar(&body));
            packet->msgId = readInt(&body);
            if (predefined)
                packet->topicId = static_cast<uint16_t>(readInt(&body));
            else
                packet->topicName = readString(&body, bodyLength - SUBSCRIBE_FIXED);
        }
        return packet;
    }();
    FUNC_EXIT;
    return record;
}

void* MQTTSPacket_suback(int length, int type, const char* body, int bodyLength)
{
    FUNC_ENTRY;
    void* record = [&]() -> void* {
        // Flags 1, topic id 2, message identifier 2, return code 1: the same 6 bytes that
        // MQTTSPacket_send_subAck writes.
        if (bodyLength != 6)
            return nullptr;
        auto* packet = static_cast<MQTTS_Suback*>(newRecord(sizeof(MQTTS_Suback), length, type));
        if (packet != nullptr) {
            packet->flags = static_cast<uint8_t>(readChar(&body));
            packet->topicId = static_cast<uint16_t>(readInt(&body));
            packet->msgId = readInt(&body);
            packet->returnCode = static_cast<uint8_t>(readChar(&body));
        }
        return packet;
    }();
    FUNC_EXIT;
    return record;
}

void* MQTTSPacket_pingreq(int length, int type, const char* body, int bodyLength)
{
    FUNC_ENTRY;
    void* record = [&]() -> void* {
        auto* packet = static_cast<MQTTS_Pingreq*>(newRecord(sizeof(MQTTS_Pingreq), length, type));
        // The identifier is optional. Without one clientID stays null, not empty, so the caller
        // can tell a plain ping from one that names its client.
        if (packet != nullptr && bodyLength > 0)
            packet->clientID = readString(&body, bodyLength);
        return packet;
    }();
    FUNC_EXIT;
    return record;
}

void* MQTTSPacket_disconnect(int length, int type, const char* body, int bodyLength)
{
    FUNC_ENTRY;
    void* record = [&]() -> void* {
        if (bodyLength != 0 && bodyLength != 2)
            return nullptr; // a duration needs both of its bytes
        auto* packet = static_cast<MQTTS_Disconnect*>(newRecord(sizeof(MQTTS_Disconnect), length, type));
        // Without a duration the field keeps its 0, so a packet that states 0 and one that states
        // none look the same to the caller.
        if (packet != nullptr && bodyLength == 2)
            packet->duration = static_cast<uint16_t>(readInt(&body));
        return packet;
    }();
    FUNC_EXIT;
    return record;
}

void* MQTTSPacket_willTopicUpd(int length, int type, const char* body, int bodyLength)
{
    FUNC_ENTRY;
    void* record = [&]() -> void* {
        auto* packet = static_cast<MQTTS_WillTopic*>(newRecord(sizeof(MQTTS_WillTopic), length, type));
        // An empty body is valid and leaves willTopic null and flags 0. A body holding only the
        // flags gives an empty string instead, so the caller can tell the two apart.
        if (packet != nullptr && bodyLength > 0) {
            packet->flags = static_cast<uint8_t>(readChar(&body));
            packet->willTopic = readString(&body, bodyLength - 1);
        }
        return packet;
    }();
    FUNC_EXIT;
    return record;
}

void* MQTTSPacket_willMsgUpd(int length, int type, const char* body, int bodyLength)
{
    FUNC_ENTRY;
    // The layout is that of WILLMSG. The type is handed through, so the record keeps WILLMSGUPD in
    // its header and is released through that type's own entry.
    void* packet = MQTTSPacket_willMsg(length, type, body, bodyLength);
    FUNC_EXIT;
    return packet;
}

// Writing.

int MQTTSPacket_send(int socket, const char* address, int shortLength, int type, const char* body, int bodyLength)
{
    // For a body that is already one run of bytes. shortLength counts the 2 bytes of a short
    // header as well, so callers pass bodyLength + 2.
    FUNC_ENTRY;
    int rc = -1;
    PacketBuffer packet = MQTTSPacketSerialize_header(shortLength, type);
    if (packet.buffer != nullptr) {
        MQTTSPacketSerialize_writeBytes(&packet, body, bodyLength);
        rc = MQTTSPacket_sendPacketBuffer(socket, address, packet.length, packet.buffer);
        // Reported before the buffer is released. Writers that go through sendBuffer do not make
        // this report; they only return the result.
        if (rc != 0)
            Socket_error("sendto", socket);
        HEAP_FREE(packet.buffer);
    }
    FUNC_EXIT_RC(rc);
    return rc;
}

// Every datagram written here leaves through this function. The dump comes before the send, so it
// also shows datagrams whose sending failed. The buffer still belongs to the caller afterwards.
int MQTTSPacket_sendPacketBuffer(int socket, const char* address, int length, const char* buffer)
{
    FUNC_ENTRY;
    Log_hexdump(TRACE_MAXIMUM, "mqttsn-tx", 0, buffer, length);
    int rc = Socket_sendDatagram(socket, address, buffer, length);
    FUNC_EXIT_RC(rc);
    return rc;
}

int MQTTSPacket_publishLength(int dataLen)
{
    // The same sum that MQTTSPacket_send_publish gives to its header, 2 bytes of short header and
    // 5 fixed ones: 100 bytes of payload give 107. The two must change together, or a size check
    // made with this function no longer matches what is sent.
    return MQTTSPacketSerialize_totalLength(dataLen + 2 + PUBLISH_FIXED);
}

// The -1 says that there is no message identifier. It cannot be 0, because
// MQTTSPacket_send_willTopicResp passes 0 as a value to be written.
int MQTTSPacket_send_ack(ClientRecord* client, int type)
{
    FUNC_ENTRY;
    int rc = sendBuffer(client, MQTTSPacketSerialize_ack(type, -1));
    FUNC_EXIT_RC(rc);
    return rc;
}

int MQTTSPacket_send_ack_with_msgId(ClientRecord* client, int type, int msgId)
{
    FUNC_ENTRY;
    int rc = sendBuffer(client, MQTTSPacketSerialize_ack(type, msgId));
    FUNC_EXIT_RC(rc);
    return rc;
}

// Takes a socket and an address instead of a client, since an advertisement is not addressed to a
// session. For the same reason it does its own sending and releasing rather than calling
// sendBuffer.
int MQTTSPacket_send_advertise(int socket, const char* address, int gwId, int duration)
{
    FUNC_ENTRY;
    int rc = -1;
    PacketBuffer packet = MQTTSPacketSerialize_advertise(gwId, duration);
    if (packet.buffer != nullptr) {
        rc = MQTTSPacket_sendPacketBuffer(socket, address, packet.length, packet.buffer);
        HEAP_FREE(packet.buffer);
    }
    Log_message(TRACE_PROTOCOL, TRACE_ADVERTISE_OUT, nullptr, socket, "", address, gwId, duration, rc);
    FUNC_EXIT_RC(rc);
    return rc;
}

int MQTTSPacket_send_connect(ClientRecord* client)
{
    FUNC_ENTRY;
    // The will is only announced here; its topic and message follow when the peer asks for them
    // with WILLTOPICREQ and WILLMSGREQ. The mask fits the interval to the two-byte duration field.
    int rc = sendBuffer(client, MQTTSPacketSerialize_connect(client->cleansession, client->will != nullptr, 1,
                                                             client->keepAliveInterval & 0xFFFF, client->clientID));
    TRACE_CLIENT(TRACE_CONNECT_OUT, client, static_cast<int>(client->cleansession), rc);
    FUNC_EXIT_RC(rc);
    return rc;
}

int MQTTSPacket_send_connack(ClientRecord* client, int returnCode)
{
    FUNC_ENTRY;
    int rc = sendBuffer(client, MQTTSSerialize_connack(returnCode));
    TRACE_CLIENT(TRACE_CONNACK_OUT, client, returnCode, rc);
    FUNC_EXIT_RC(rc);
    return rc;
}

int MQTTSPacket_send_willTopicReq(ClientRecord* client)
{
    FUNC_ENTRY;
    int rc = MQTTSPacket_send_ack(client, MQTTS_WILLTOPICREQ);
    TRACE_CLIENT(TRACE_WILLTOPICREQ_OUT, client, rc);
    FUNC_EXIT_RC(rc);
    return rc;
}

int MQTTSPacket_send_willTopic(ClientRecord* client)
{
    FUNC_ENTRY;
    // A client without a will still gets a valid packet: QoS 0, not retained, empty topic.
    WillRecord* will = client->will;
    const char* topic = (will == nullptr) ? "" : textOrEmpty(will->topic);
    int qos = (will == nullptr) ? 0 : will->qos;
    int retained = (will == nullptr) ? 0 : will->retained;
    int topicLength = static_cast<int>(strlen(topic));
    int rc = -1;
    // Length byte, type and flags make 3; the topic "a/b" brings the packet to 6. The topic goes
    // out without a terminator, as the reader takes it from the length.
    PacketBuffer packet = MQTTSPacketSerialize_header(3 + topicLength, MQTTS_WILLTOPIC);
    if (packet.buffer != nullptr) {
        MQTTSPacketSerialize_writeChar(&packet, MQTTSFlags_make(0, qos, retained, 0));
        MQTTSPacketSerialize_writeBytes(&packet, topic, topicLength);
        rc = sendBuffer(client, packet);
    }
    TRACE_CLIENT(TRACE_WILLTOPIC_OUT, client, qos, retained, topic, rc);
    FUNC_EXIT_RC(rc);
    return rc;
}

int MQTTSPacket_send_willMsgReq(ClientRecord* client)
{
    FUNC_ENTRY;
    int rc = MQTTSPacket_send_ack(client, MQTTS_WILLMSGREQ);
    TRACE_CLIENT(TRACE_WILLMSGREQ_OUT, client, rc);
    FUNC_EXIT_RC(rc);
    return rc;
}

int MQTTSPacket_send_willMsg(ClientRecord* client)
{
    FUNC_ENTRY;
    const char* msg = (client->will == nullptr) ? "" : textOrEmpty(client->will->msg);
    // The will message is handled as text, so it ends at its first NUL byte.
    int msgLength = static_cast<int>(strlen(msg));
    int rc = MQTTSPacket_send(client->socket, client->addr, msgLength + 2, MQTTS_WILLMSG, msg, msgLength);
    TRACE_CLIENT(TRACE_WILLMSG_OUT, client, msg, rc);
    FUNC_EXIT_RC(rc);
    return rc;
}

int MQTTSPacket_send_register(ClientRecord* client, int topicId, const char* topicName, int msgId)
{
    FUNC_ENTRY;
    int nameLength = static_cast<int>(strlen(topicName));
    int rc = -1;
    // Length byte, type and two 16-bit fields make 6, so the topic "a/b" gives a packet of 9
    // bytes.
    PacketBuffer packet = MQTTSPacketSerialize_header(6 + nameLength, MQTTS_REGISTER);
    if (packet.buffer != nullptr) {
        MQTTSPacketSerialize_writeInt(&packet, topicId);
        MQTTSPacketSerialize_writeInt(&packet, msgId);
        MQTTSPacketSerialize_writeBytes(&packet, topicName, nameLength);
        rc = sendBuffer(client, packet);
    }
    // The trace takes the message identifier before the topic id, the reverse of the order on the
    // wire. Both are plain ints, so the compiler would not notice a swap.
    TRACE_CLIENT(TRACE_REGISTER_OUT, client, msgId, topicId, topicName, rc);
    FUNC_EXIT_RC(rc);
    return rc;
}

// The message identifier comes before the topic id in the parameters, whereas
// MQTTSPacket_send_register takes the topic id first. A caller that mixes them up still compiles.
int MQTTSPacket_send_regAck(ClientRecord* client, int msgId, int topicId, int returnCode)
{
    FUNC_ENTRY;
    int rc = -1;
    PacketBuffer packet = MQTTSPacketSerialize_header(7, MQTTS_REGACK);
    if (packet.buffer != nullptr) {
        MQTTSPacketSerialize_writeInt(&packet, topicId);
        MQTTSPacketSerialize_writeInt(&packet, msgId);
        MQTTSPacketSerialize_writeChar(&packet, returnCode);
        rc = sendBuffer(client, packet);
    }
    TRACE_CLIENT(TRACE_REGACK_OUT, client, msgId, topicId, returnCode, rc);
    FUNC_EXIT_RC(rc);
    return rc;
}

int MQTTSPacket_send_publish(ClientRecord* client, MQTTS_Publish* publish)
{
    FUNC_ENTRY;
    int rc = -1;
    // Must stay equal to the sum in MQTTSPacket_publishLength. The serializer is given the length
    // as the short form would have it.
    PacketBuffer packet = MQTTSPacketSerialize_header(publish->dataLen + 2 + PUBLISH_FIXED, MQTTS_PUBLISH);
    if (packet.buffer != nullptr) {
        MQTTSPacketSerialize_writeChar(&packet, publish->flags);
        if (MQTTSFlags_topicIdType(publish->flags) == MQTTS_TOPIC_SHORT) {
            const char* name = textOrEmpty(publish->topicName);
            MQTTSPacketSerialize_writeChar(&packet, name[0]);
            // Guards names shorter than two characters. "a" sends 'a' and then its own terminator,
            // 0; for an empty name the second byte is set to 0 without reading beyond the
            // terminator.
            MQTTSPacketSerialize_writeChar(&packet, (name[0] == '\0') ? 0 : name[1]);
        } else
            MQTTSPacketSerialize_writeInt(&packet, publish->topicId);
        MQTTSPacketSerialize_writeInt(&packet, publish->msgId);
        MQTTSPacketSerialize_writeBytes(&packet, publish->data, publish->dataLen);
        rc = sendBuffer(client, packet);
    }
    int qos = MQTTSFlags_qos(publish->flags);
    // The trace shows a message identifier only for QoS 1 and 2, where it matters, and 0
    // otherwise; the packet itself carries whatever msgId holds. The flags store QoS -1 as a bit
    // pattern, which is turned back into -1 for the reader of the trace.
    TRACE_CLIENT(TRACE_PUBLISH_OUT, client, (qos == 1 || qos == 2) ? publish->msgId : 0,
                 (qos == MQTTS_QOS_MINUS_ONE) ? -1 : qos, MQTTSFlags_retain(publish->flags), rc);
    FUNC_EXIT_RC(rc);
    return rc;
}

int MQTTSPacket_send_puback(ClientRecord* client, const char* topicName, int msgId, int returnCode)
{
    FUNC_ENTRY;
    int rc = -1;
    PacketBuffer packet = MQTTSPacketSerialize_header(7, MQTTS_PUBACK);
    if (packet.buffer != nullptr) {
        // PUBACK carries a topic id although the caller knows only the name, so the id is looked
        // up in this client's own registrations. The same name can have another id for another
        // client.
        MQTTSPacketSerialize_writeInt(&packet, MQTTSProtocol_findTopicId(client, topicName));
        MQTTSPacketSerialize_writeInt(&packet, msgId);
        MQTTSPacketSerialize_writeChar(&packet, returnCode);
        rc = sendBuffer(client, packet);
    }
    TRACE_CLIENT(TRACE_PUBACK_OUT, client, msgId, rc);
    FUNC_EXIT_RC(rc);
    return rc;
}

// First answer to a received QoS 2 publication. The peer replies with PUBREL, and
// MQTTSPacket_send_pubcomp ends the exchange; all three carry the identifier of the original
// PUBLISH.
int MQTTSPacket_send_pubrec(ClientRecord* client, int msgId)
{
    FUNC_ENTRY;
    int rc = MQTTSPacket_send_ack_with_msgId(client, MQTTS_PUBREC, msgId);
    TRACE_CLIENT(TRACE_PUBREC_OUT, client, msgId, rc);
    FUNC_EXIT_RC(rc);
    return rc;
}

// Sent by the side that delivers a QoS 2 publication, once the receiver's PUBREC has arrived.
int MQTTSPacket_send_pubrel(ClientRecord* client, int msgId)
{
    FUNC_ENTRY;
    int rc = MQTTSPacket_send_ack_with_msgId(client, MQTTS_PUBREL, msgId);
    TRACE_CLIENT(TRACE_PUBREL_OUT, client, msgId, rc);
    FUNC_EXIT_RC(rc);
    return rc;
}

int MQTTSPacket_send_pubcomp(ClientRecord* client, int msgId)
{
    FUNC_ENTRY;
    int rc = MQTTSPacket_send_ack_with_msgId(client, MQTTS_PUBCOMP, msgId);
    TRACE_CLIENT(TRACE_PUBCOMP_OUT, client, msgId, rc);
    FUNC_EXIT_RC(rc);
    return rc;
}

int MQTTSPacket_send_subscribe(ClientRecord* client, const char* topicName, int qos, int msgId)
{
    FUNC_ENTRY;
    int nameLength = static_cast<int>(strlen(topicName));
    int rc = -1;
    // Length byte, type, flags and the 2-byte message identifier make 5. The topic type is the
    // normal one for every name, so even a two-character topic is sent as a full name.
    PacketBuffer packet = MQTTSPacketSerialize_header(5 + nameLength, MQTTS_SUBSCRIBE);
    if (packet.buffer != nullptr) {
        MQTTSPacketSerialize_writeChar(&packet, MQTTSFlags_make(0, qos, 0, MQTTS_TOPIC_NORMAL));
        MQTTSPacketSerialize_writeInt(&packet, msgId);
        MQTTSPacketSerialize_writeBytes(&packet, topicName, nameLength);
        rc = sendBuffer(client, packet);
    }
    FUNC_EXIT_RC(rc);
    return rc;
}

// Of the subscribe record only msgId is used, to match the answer to the request, so the record
// must not be released before this call. The QoS and topic id are the ones the caller grants, not
// those requested.
int MQTTSPacket_send_subAck(ClientRecord* client, MQTTS_Subscribe* subscribe, int topicId, int qos, int returnCode)
{
    FUNC_ENTRY;
    int rc = -1;
    // Header 2, flags 1, topic id 2, message identifier 2 and return code 1 give 8.
    PacketBuffer packet = MQTTSPacketSerialize_header(8, MQTTS_SUBACK);
    if (packet.buffer != nullptr) {
        MQTTSPacketSerialize_writeChar(&packet, MQTTSFlags_make(0, qos, 0, 0));
        MQTTSPacketSerialize_writeInt(&packet, topicId);
        MQTTSPacketSerialize_writeInt(&packet, subscribe->msgId);
        MQTTSPacketSerialize_writeChar(&packet, returnCode);
        rc = sendBuffer(client, packet);
    }
    TRACE_CLIENT(TRACE_SUBACK_OUT, client, subscribe->msgId, topicId, returnCode, rc);
    FUNC_EXIT_RC(rc);
    return rc;
}

int MQTTSPacket_send_unsubAck(ClientRecord* client, int msgId)
{
    FUNC_ENTRY;
    int rc = MQTTSPacket_send_ack_with_msgId(client, MQTTS_UNSUBACK, msgId);
    TRACE_CLIENT(TRACE_UNSUBACK_OUT, client, msgId, rc);
    FUNC_EXIT_RC(rc);
    return rc;
}

int MQTTSPacket_send_pingreq(ClientRecord* client)
{
    FUNC_ENTRY;
    // Sent as a bare header without the client identifier, so a reader such as MQTTSPacket_pingreq
    // leaves clientID null.
    int rc = MQTTSPacket_send_ack(client, MQTTS_PINGREQ);
    TRACE_CLIENT(TRACE_PINGREQ_OUT, client, rc);
    FUNC_EXIT_RC(rc);
    return rc;
}

int MQTTSPacket_send_pingresp(ClientRecord* client)
{
    FUNC_ENTRY;
    int rc = MQTTSPacket_send_ack(client, MQTTS_PINGRESP);
    TRACE_CLIENT(TRACE_PINGRESP_OUT, client, rc);
    FUNC_EXIT_RC(rc);
    return rc;
}

int MQTTSPacket_send_disconnect(ClientRecord* client)
{
    FUNC_ENTRY;
    // A bare header, so no duration is stated.
    int rc = MQTTSPacket_send_ack(client, MQTTS_DISCONNECT);
    TRACE_CLIENT(TRACE_DISCONNECT_OUT, client, 0, rc);
    FUNC_EXIT_RC(rc);
    return rc;
}

int MQTTSPacket_send_willTopicResp(ClientRecord* client)
{
    FUNC_ENTRY;
    // The 0 is the return code, not an identifier: it is written in the 16-bit place where other
    // packets carry their msgId. The result is 4 bytes long, the upper limit that
    // MQTTSPacket_response accepts.
    int rc = MQTTSPacket_send_ack_with_msgId(client, MQTTS_WILLTOPICRESP, 0);
    TRACE_CLIENT(TRACE_WILLTOPICRESP_OUT, client, 0, rc);
    FUNC_EXIT_RC(rc);
    return rc;
}

int MQTTSPacket_send_willMsgResp(ClientRecord* client)
{
    FUNC_ENTRY;
    // Uses the 16-bit field for return code 0 in the same way as MQTTSPacket_send_willTopicResp.
    int rc = MQTTSPacket_send_ack_with_msgId(client, MQTTS_WILLMSGRESP, 0);
    TRACE_CLIENT(TRACE_WILLMSGRESP_OUT, client, 0, rc);
    FUNC_EXIT_RC(rc);
    return rc;
}
