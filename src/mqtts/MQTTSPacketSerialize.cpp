// The byte layouts of the fixed-form MQTT-S datagrams: the length field in its short and long forms, the
// acknowledgements, ADVERTISE, CONNECT and CONNACK. Builds buffers only; sending them is MQTTSPacket's business.
#include "mqtts/MQTTSPacketSerialize.h"

#include <cstring>

#include "mqtts/MQTTSPacket.h"
#include "util/Heap.h"
#include "util/StackTrace.h"

namespace {

constexpr int FLAG_WILL = 0x08;
constexpr int FLAG_CLEANSESSION = 0x04;
constexpr int PROTOCOL_ID = 1;

} // namespace

// The step at the limit skips two totals: 255 stays 255, but 256 becomes 258, so 256 and 257 never
// result.
int MQTTSPacketSerialize_totalLength(int shortLength)
{
    return (shortLength <= MQTTS_SHORT_FORM_MAX) ? shortLength : shortLength + MQTTS_LONG_FORM_EXTRA;
}

PacketBuffer MQTTSPacketSerialize_header(int shortLength, int type)
{
    FUNC_ENTRY;
    PacketBuffer packet{0, nullptr, nullptr};
    int total = MQTTSPacketSerialize_totalLength(shortLength);
    // The minimum of 2 covers the length byte and the type. The upper test is on the total, so the
    // largest shortLength accepted is 65533.
    if (shortLength >= 2 && total <= MQTTS_MAX_DATAGRAM) {
        packet.buffer = static_cast<char*>(HEAP_ALLOC(static_cast<size_t>(total)));
        if (packet.buffer != nullptr) {
            // Set only once the block exists, so a failed allocation returns the same empty packet
            // as a refused length, and callers need test only the buffer.
            packet.length = total;
            packet.cursor = packet.buffer;
            if (total <= MQTTS_SHORT_FORM_MAX)
                MQTTSPacketSerialize_writeChar(&packet, total);
            else {
                // A shortLength of 300 gives a total of 302, written as 01 01 2E before the type.
                MQTTSPacketSerialize_writeChar(&packet, MQTTS_LONG_FORM_MARK);
                MQTTSPacketSerialize_writeInt(&packet, total);
            }
            MQTTSPacketSerialize_writeChar(&packet, type);
        }
    }
    FUNC_EXIT_RC(packet.length);
    return packet;
}

PacketBuffer MQTTSPacketSerialize_ack(int type, int msgId)
{
    FUNC_ENTRY;
    // Zero is still written as an id; only a negative msgId drops the field.
    PacketBuffer packet = MQTTSPacketSerialize_header(msgId < 0 ? 2 : 4, type);
    if (packet.buffer != nullptr && msgId >= 0)
        MQTTSPacketSerialize_writeInt(&packet, msgId);
    FUNC_EXIT;
    return packet;
}

PacketBuffer MQTTSPacketSerialize_advertise(int gwId, int duration)
{
    FUNC_ENTRY;
    PacketBuffer packet = MQTTSPacketSerialize_header(5, MQTTS_ADVERTISE);
    if (packet.buffer != nullptr) {
        MQTTSPacketSerialize_writeChar(&packet, gwId);
        MQTTSPacketSerialize_writeInt(&packet, duration);
    }
    FUNC_EXIT;
    return packet;
}

PacketBuffer MQTTSPacketSerialize_connect(int cleansession, int will, int, int duration, const char* clientId)
{
    FUNC_ENTRY;
    int idlen = (clientId == nullptr) ? 0 : static_cast<int>(strlen(clientId));
    // Six bytes are length, type, flags, protocol id and the two of duration. This sum must match
    // the writes below, because the writers do not check the end of the block. A 249-character
    // identifier still fits the short form (255); one more makes 258.
    PacketBuffer packet = MQTTSPacketSerialize_header(6 + idlen, MQTTS_CONNECT);
    if (packet.buffer != nullptr) {
        int flags = (cleansession ? FLAG_CLEANSESSION : 0) | (will ? FLAG_WILL : 0);
        MQTTSPacketSerialize_writeChar(&packet, flags);
        MQTTSPacketSerialize_writeChar(&packet, PROTOCOL_ID);
        MQTTSPacketSerialize_writeInt(&packet, duration);
        MQTTSPacketSerialize_writeBytes(&packet, clientId, idlen);
    }
    FUNC_EXIT;
    return packet;
}

PacketBuffer MQTTSSerialize_connack(int returnCode)
{
    FUNC_ENTRY;
    PacketBuffer packet = MQTTSPacketSerialize_header(3, MQTTS_CONNACK);
    if (packet.buffer != nullptr)
        MQTTSPacketSerialize_writeChar(&packet, returnCode);
    FUNC_EXIT;
    return packet;
}

void MQTTSPacketSerialize_writeChar(PacketBuffer* packet, int value)
{
    *packet->cursor++ = static_cast<char>(value & 0xFF);
}

// Only the low 16 bits are kept: 300 goes out as 01 2C, and 65536 as 00 00.
void MQTTSPacketSerialize_writeInt(PacketBuffer* packet, int value)
{
    *packet->cursor++ = static_cast<char>((value >> 8) & 0xFF);
    *packet->cursor++ = static_cast<char>(value & 0xFF);
}

void MQTTSPacketSerialize_writeBytes(PacketBuffer* packet, const char* bytes, int length)
{
    // A CONNECT with a null clientId arrives here with length 0, so memcpy never sees the null
    // pointer.
    if (length > 0) {
        memcpy(packet->cursor, bytes, static_cast<size_t>(length));
        packet->cursor += length;
    }
}
