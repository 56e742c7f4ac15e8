// The byte layouts of the fixed-form MQTT-S datagrams: the length field in its short and long forms, the
// acknowledgements, ADVERTISE, CONNECT and CONNACK. Builds buffers only; sending them is MQTTSPacket's business.
#pragma once
#include <cstdint>

// A datagram being built: `length` bytes at `buffer` (a heap block of exactly that size), `cursor` after the last
// byte written. The caller sends the buffer and releases it with HEAP_FREE.
struct PacketBuffer {
    int length;
    char* buffer;
    char* cursor;
};

// The length field takes one byte up to this total; beyond it the long form, 0x01 and a 16-bit total, which
// counts its two extra bytes.
constexpr int MQTTS_SHORT_FORM_MAX = 255;
constexpr int MQTTS_LONG_FORM_MARK = 0x01;
constexpr int MQTTS_LONG_FORM_EXTRA = 2;
// The largest total length a datagram can state.
constexpr int MQTTS_MAX_DATAGRAM = 65535;

// The total length on the wire of a datagram whose short-form length (body + 2) is shortLength.
int MQTTSPacketSerialize_totalLength(int shortLength);
// Allocates the buffer for a datagram of short-form length shortLength and writes the length field and the type;
// the cursor is at the body. A buffer of length 0 and null pointers when the datagram would not fit the long form.
PacketBuffer MQTTSPacketSerialize_header(int shortLength, int type);
// 2 bytes when msgId is negative, else 4 ending in the 16-bit msgId.
PacketBuffer MQTTSPacketSerialize_ack(int type, int msgId);
PacketBuffer MQTTSPacketSerialize_advertise(int gwId, int duration);
// Flags carry only cleansession (bit 2) and will (bit 3, for any non-zero value); the protocolId written is always 1.
PacketBuffer MQTTSPacketSerialize_connect(int cleansession, int will, int protocolId, int duration, const char* clientId);
PacketBuffer MQTTSSerialize_connack(int returnCode);

// Big-endian writers at the cursor; each moves the cursor on.
void MQTTSPacketSerialize_writeChar(PacketBuffer* packet, int value);
void MQTTSPacketSerialize_writeInt(PacketBuffer* packet, int value);
void MQTTSPacketSerialize_writeBytes(PacketBuffer* packet, const char* bytes, int length);
