// Behaviour of the MQTT packet codec: the remaining length, the factory reading through a real socket (also one
// byte at a time), every reader's refusals, the size bound, and the exact bytes of the writers.
#include <gtest/gtest.h>

#include <chrono>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "broker/Clients.h"
#include "log/FFDC.h"
#include "log/Log.h"
#include "mqtt/MQTTPacket.h"
#include "mqtt/MQTTPacketOut.h"
#include "net/Socket.h"
#include "net/SocketBuffer.h"
#include "util/Heap.h"
#include "util/LinkedList.h"

namespace {

using Bytes = std::string;

// Heap tracking and logging must be up before any test runs, because the tests compare heap
// readings and the codec allocates its records through that heap. Doing it here rather than in a
// fixture also covers the tests that use no fixture.
class PacketEnvironment : public testing::Environment {
public:
    void SetUp() override
    {
        Heap_initialize();
        Log_initialize();
    }
};
// This runs while globals are initialised, before main starts the tests. googletest takes
// ownership of the object, so nothing here deletes it.
testing::Environment* const environment = testing::AddGlobalTestEnvironment(new PacketEnvironment);

// Readings are compared with each other and never with a fixed number. Memory taken by std::string
// or std::vector does not go through HEAP_ALLOC, so the test's own buffers do not disturb the
// comparison.
size_t heapInUse()
{
    return Heap_get_info()->current_size;
}

// Puts the two-byte length, high byte first, in front of the text: "a/b" becomes 00 03 61 2F 62.
// The size comes from the std::string, so text with an embedded NUL keeps its full length. Above
// 65535 bytes the prefix would wrap, so callers stay below that.
Bytes utf(const std::string& text)
{
    return Bytes{static_cast<char>(text.size() >> 8), static_cast<char>(text.size() & 0xFF)} + text;
}

// The encoder returns how many bytes it wrote and adds no terminator, so the count decides the
// string's length. Eight bytes leave room beyond the four that the largest encodable value takes.
Bytes lengthField(int length)
{
    char buffer[8];
    int count = MQTTPacket_encode(buffer, length);
    return Bytes(buffer, count);
}

// The length is computed from the body, so a test that wants a wrong or unfinished length has to
// build the bytes itself. An empty body still gets its length byte: header 0xC0 would give C0 00.
Bytes packet(uint8_t header, const Bytes& body)
{
    return Bytes(1, static_cast<char>(header)) + lengthField(static_cast<int>(body.size())) + body;
}

// Starting from a null item makes LinkedList_next yield the first element, and its null result
// ends the walk. The values are copied out, so the result does not depend on the record that owns
// the list.
std::vector<int> intsOf(LinkedList* list)
{
    std::vector<int> values;
    LinkedListItem* item = nullptr;
    while (LinkedList_next(list, &item) != nullptr)
        values.push_back(*static_cast<int*>(item->content));
    return values;
}

// Walks the list like intsOf, but the content must be NUL-terminated text, since the string is
// built from a bare char pointer.
std::vector<std::string> stringsOf(LinkedList* list)
{
    std::vector<std::string> values;
    LinkedListItem* item = nullptr;
    while (LinkedList_next(list, &item) != nullptr)
        values.emplace_back(static_cast<char*>(item->content));
    return values;
}

// One connected socket pair: `broker` is registered with the socket layer like an accepted connection, `peer` is
// the client end that the test writes to and reads from. At the end the heap must be back where it was: every
// record released, and whatever a pending write held released when the socket closed.
class MQTTPacketSocket : public testing::Test {
protected:
    // An assertion that fails here skips the test body, but TearDown still runs. That is why both
    // descriptors start at -1 and become real only after socketpair succeeded.
    void SetUp() override
    {
        // Read before the socket layer allocates anything, so that it can be compared with the
        // reading after Socket_outTerminate has undone that.
        heapAtStart = heapInUse();
        Socket_outInitialize();
        int pair[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
        broker = pair[0];
        peer = pair[1];
        // The 0 registers an inbound connection. The outbound test further down passes 1, which
        // lifts the rule that CONNECT comes first.
        ASSERT_EQ(Socket_addSocket(broker, 0), 0);
        Socket_removeNew(broker); // as after its CONNECT: every packet type is read
        // Without this, written() would block forever once it had drained the socket, as its loop
        // runs until read reports that nothing is left.
        fcntl(peer, F_SETFL, O_NONBLOCK);
        heapBefore = heapInUse();
    }
    // The order matters: closing the broker socket releases a pending write, terminating the layer
    // releases its tables, and only then can the heap equal the first reading. A test that closed
    // the peer itself leaves -1 there, and close(-1) merely fails.
    void TearDown() override
    {
        if (broker >= 0)
            Socket_close(broker);
        close(peer);
        Socket_outTerminate();
        if (checkHeapAtEnd) {
            EXPECT_EQ(heapInUse(), heapAtStart) << "the test leaked or released too much";
        }
    }

    // The assertion leaves only this helper, so the calling test continues after a short write,
    // though it is already marked as failed. The peer does not block, so this suits amounts that
    // fit the socket buffer.
    void feed(const Bytes& bytes)
    {
        ASSERT_EQ(write(peer, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    // The caller owns a returned record and must free it. A null result has several meanings,
    // which rc tells apart: incomplete, malformed, socket error, or OK for a packet that was
    // dropped. The version is read at each call, so a test may change it between packets.
    void* readPacket(int* rc)
    {
        return MQTTPacket_Factory(broker, clientVersion, rc);
    }
    // Everything the broker wrote so far.
    Bytes written()
    {
        Bytes bytes;
        char buffer[4096];
        ssize_t count = 0;
        // Ends on 0 when the broker side is closed and on -1 when the non-blocking peer has
        // nothing more. Since it drains the socket, a second call returns just what was written
        // after the first.
        while ((count = read(peer, buffer, sizeof(buffer))) > 0)
            bytes.append(buffer, count);
        return bytes;
    }

    int broker = -1;
    int peer = -1;
    int clientVersion = 3; // the protocol version of the client whose packets are read
    size_t heapAtStart = 0;
    size_t heapBefore = 0;   // once the socket is registered
    bool checkHeapAtEnd = true; // off where log lines are kept, which the log buffer holds on to
};

// The remaining length.

struct LengthCase {
    int value;
    Bytes bytes;
};

// The values sit on both sides of each change in length. Seven bits go into a byte, lowest group
// first, and the high bit says that another byte follows: 128 is 0 with the high bit, then 1, so
// 80 01. The largest is 128 to the fourth minus 1. Zero needs an explicit size, because "\x00"
// alone would make an empty string.
const LengthCase LENGTH_CASES[] = {
    {0, Bytes("\x00", 1)},
    {127, "\x7F"},
    {128, "\x80\x01"},
    {16383, "\xFF\x7F"},
    {16384, "\x80\x80\x01"},
    {2097151, "\xFF\xFF\x7F"},
    {2097152, "\x80\x80\x80\x01"},
    {268435455, "\xFF\xFF\xFF\x7F"},
};

TEST(MQTTPacketRemainingLength, EncodesEachValueInItsNumberOfBytes)
{
    for (const LengthCase& c : LENGTH_CASES) {
        char buffer[8] = {};
        int count = MQTTPacket_encode(buffer, c.value);
        EXPECT_EQ(Bytes(buffer, count), c.bytes) << c.value;
    }
}

// The decoder reads from the socket, not from a buffer, so this goes through the registered pair.
// Each case starts on an empty socket because the previous decode must have consumed exactly its
// own bytes.
TEST_F(MQTTPacketSocket, RemainingLengthDecodesEachEncodingBackToItsValue)
{
    for (const LengthCase& c : LENGTH_CASES) {
        feed(c.bytes);
        // Zero is one of the expected values, so the variable starts at something no case expects;
        // a decode that stored nothing would then show.
        int value = -1;
        EXPECT_EQ(MQTTPacket_decode(broker, &value), 0) << c.value;
        EXPECT_EQ(value, c.value);
        SocketBuffer_cleanup(broker); // forget the header bytes this read stored
    }
}

// The fourth length byte, FF, still has its continuation bit set, so the value claims a fifth
// byte. That breaks the framing itself, and the result is a socket error rather than the malformed
// result given for a bad body.
TEST_F(MQTTPacketSocket, FifthRemainingLengthByteIsRefusedAsSocketError)
{
    feed("\x30\xFF\xFF\xFF\xFF\x01");
    int rc = 0;
    EXPECT_EQ(readPacket(&rc), nullptr);
    EXPECT_EQ(rc, MQTTPACKET_SOCKET_ERROR);
}

// The factory.

TEST_F(MQTTPacketSocket, PacketArrivingOneByteAtATimeIsIncompleteUntilItsLastByte)
{
    // A PUBLISH at QoS 1 with a body of 5 + 2 + 7 = 14 bytes, hence 16 bytes in all. The first 15
    // reads must report incomplete and keep what arrived, wherever the cut falls: after the
    // header, inside the topic length or within the payload.
    Bytes bytes = packet(0x32, utf("a/b") + Bytes("\x01\x02", 2) + "payload");
    int rc = 0;
    void* record = nullptr;
    for (size_t i = 0; i < bytes.size(); ++i) {
        feed(bytes.substr(i, 1));
        record = readPacket(&rc);
        if (i + 1 < bytes.size()) {
            ASSERT_EQ(record, nullptr) << "byte " << i;
            ASSERT_EQ(rc, MQTTPACKET_INCOMPLETE) << "byte " << i;
        }
    }
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(rc, MQTTPACKET_OK);
    auto* publish = static_cast<Publish*>(record);
    EXPECT_STREQ(publish->topicName, "a/b");
    EXPECT_EQ(publish->msgId, 0x0102);
    // The payload is counted, not terminated, so it is compared by its length while the topic can
    // be compared as a C string.
    EXPECT_EQ(Bytes(publish->payload, publish->payloadlen), "payload");
    MQTTPacket_free_packet(publish);
}

TEST_F(MQTTPacketSocket, NothingToReadIsIncompleteAndClosedPeerIsSocketError)
{
    int rc = 0;
    EXPECT_EQ(readPacket(&rc), nullptr);
    EXPECT_EQ(rc, MQTTPACKET_INCOMPLETE);
    close(peer);
    // Keeps TearDown from closing the same number again, which could by then belong to another
    // descriptor.
    peer = -1;
    EXPECT_EQ(readPacket(&rc), nullptr);
    EXPECT_EQ(rc, MQTTPACKET_SOCKET_ERROR);
}

// Types 0 and 15 give a null record together with OK, so null alone does not mean failure. The two
// body bytes must be consumed as well, or the next read would take 'x' for a header instead of
// finding the PINGREQ.
TEST_F(MQTTPacketSocket, ReservedPacketTypesAreReadWholeAndDroppedAndTheNextPacketFollows)
{
    for (const char* reserved : {"\x00", "\xF0"}) {
        feed(packet(static_cast<uint8_t>(reserved[0]), "xy") + Bytes("\xC0\x00", 2));
        // Starts at a value that is no expected result, so OK must really have been stored by the
        // call.
        int rc = -9;
        EXPECT_EQ(readPacket(&rc), nullptr);
        EXPECT_EQ(rc, MQTTPACKET_OK);
        void* next = readPacket(&rc);
        ASSERT_NE(next, nullptr);
        EXPECT_EQ(static_cast<MQTTHeader*>(next)->type(), PINGREQ);
    }
}

// The accepted rows lie at the edges of the one-, two-, three- and four-byte forms and around the
// surrogate gap, and the refused rows just outside them. The length is passed separately, which is
// what lets an embedded NUL be seen and refused.
TEST(MQTTPacketText, UTF8ValidatorTakesWellFormedTextOnly)
{
    struct Case {
        Bytes text;
        int valid;
    };
    const Case cases[] = {
        {"", 1},
        {"plain/ascii", 1},
        {"\xC2\x80", 1},                  // U+0080, the first two-byte form
        {"\xDF\xBF", 1},                  // U+07FF
        {"\xE0\xA0\x80", 1},              // U+0800, the first three-byte form
        {"\xED\x9F\xBF", 1},              // U+D7FF, just below the surrogates
        {"\xEE\x80\x80", 1},              // U+E000, just above them
        {"\xEF\xBF\xBF", 1},              // U+FFFF
        {"\xF0\x90\x80\x80", 1},          // U+10000, the first four-byte form
        {"\xF4\x8F\xBF\xBF", 1},          // U+10FFFF, the last code point
        {"caf\xC3\xA9/\xE2\x82\xAC", 1},  // letters and a currency sign among ASCII
        {Bytes("a\0b", 3), 0},            // U+0000
        {"\x80", 0},                      // a continuation byte without a lead
        {"\xBF", 0},
        {"\xC0\xAF", 0},                  // overlong '/'
        {"\xC1\xBF", 0},                  // overlong U+007F
        {"\xE0\x9F\xBF", 0},              // overlong U+07FF
        {"\xF0\x8F\xBF\xBF", 0},          // overlong U+FFFF
        {"\xED\xA0\x80", 0},              // U+D800, the first surrogate
        {"\xED\xBF\xBF", 0},              // U+DFFF, the last
        {"\xF4\x90\x80\x80", 0},          // U+110000, beyond the last code point
        {"\xF5\x80\x80\x80", 0},          // a lead byte no code point has
        {"\xFF", 0},
        {"\xC3", 0},                      // cut after the lead byte
        {"\xE2\x82", 0},                  // cut before the last byte
        {"\xE2\x28\xA1", 0},              // a second byte that is no continuation
        {"\xE2\x82\x28", 0},              // a third byte that is no continuation
    };
    for (const Case& c : cases)
        EXPECT_EQ(MQTTPacket_isValidUTF8(c.text.data(), static_cast<int>(c.text.size())), c.valid)
            << testing::PrintToString(c.text);
}

// A CONNECT body of version 3 or 4 with a will and both credentials.
Bytes connectBody(int version, const Bytes& clientID, const Bytes& willTopic, const Bytes& username,
                  const Bytes& password)
{
    // 0xC6 is 1100 0110 in binary: user name, password, will and clean session, with will QoS 0
    // and no retain. The keep-alive is 60. The will message holds a NUL and an FF on purpose: it
    // is binary, so the accepted rows that use this body show that the text rules do not reach it.
    return utf(version == 4 ? "MQTT" : "MQIsdp") + Bytes{static_cast<char>(version), '\xC6', 0, 60} + utf(clientID) +
           utf(willTopic) + utf(Bytes("will\0\xFF", 6)) + utf(username) + utf(password);
}

// Two rules meet here. A NUL inside a text field is refused in both versions, while invalid UTF-8
// is refused only in version 4. The password is bound by the first rule but not by the second.
TEST_F(MQTTPacketSocket, TextFieldsWithANulAreMalformedAndVersion4RefusesInvalidUTF8)
{
    const Bytes nul("a/#\0x", 5);
    const Bytes latin1("caf\xE9"); // not UTF-8: kept as sent for 3.1, refused for 3.1.1
    struct Case {
        const char* field;
        Bytes packet;
        int version; // of the client reading it (a CONNECT says its own)
        int malformed;
    };
    // The CONNECT rows pass 0 as the reader's version because the version byte in the packet
    // decides. For the other types it comes from the client, so the same PUBLISH with a Latin-1
    // topic is accepted at 3 and refused at 4.
    const Case cases[] = {
        {"client identifier", packet(0x10, connectBody(3, Bytes("id\0x", 4), "w", "u", "p")), 0, 1},
        {"will topic", packet(0x10, connectBody(4, "id", nul, "u", "p")), 0, 1},
        {"user name", packet(0x10, connectBody(3, "id", "w", Bytes("alice\0", 6), "p")), 0, 1},
        {"password", packet(0x10, connectBody(4, "id", "w", "u", Bytes("pw\0junk", 7))), 0, 1},
        {"topic name", packet(0x30, utf(Bytes("t\0", 2)) + "payload"), 3, 1},
        {"filter", packet(0x82, Bytes("\0\x01", 2) + utf(nul) + Bytes(1, '\1')), 3, 1},
        {"unsubscribed filter", packet(0xA2, Bytes("\0\x01", 2) + utf(nul)), 4, 1},
        {"3.1 client identifier", packet(0x10, connectBody(3, latin1, "w", "u", "p")), 0, 0},
        {"3.1.1 client identifier", packet(0x10, connectBody(4, latin1, "w", "u", "p")), 0, 1},
        {"3.1.1 will topic", packet(0x10, connectBody(4, "id", latin1, "u", "p")), 0, 1},
        {"3.1.1 user name", packet(0x10, connectBody(4, "id", "w", latin1, "p")), 0, 1},
        {"3.1.1 binary password", packet(0x10, connectBody(4, "id", "w", "u", latin1)), 0, 0},
        {"3.1 topic name", packet(0x30, utf(latin1) + "payload"), 3, 0},
        {"3.1.1 topic name", packet(0x30, utf(latin1) + "payload"), 4, 1},
        {"3.1 filter", packet(0x82, Bytes("\0\x01", 2) + utf(latin1) + Bytes(1, '\1')), 3, 0},
        {"3.1.1 filter", packet(0x82, Bytes("\0\x01", 2) + utf(latin1) + Bytes(1, '\1')), 4, 1},
        {"3.1.1 unsubscribed filter", packet(0xA2, Bytes("\0\x01", 2) + utf(latin1)), 4, 1},
        {"3.1.1 text", packet(0x30, utf("caf\xC3\xA9") + "payload"), 4, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.field);
        clientVersion = c.version;
        feed(c.packet);
        int rc = 0;
        void* record = readPacket(&rc);
        EXPECT_EQ(rc, c.malformed ? MQTTPACKET_MALFORMED : MQTTPACKET_OK);
        // The record and rc must agree: a refusal hands out nothing to free, an accepted packet
        // always does.
        EXPECT_EQ(record == nullptr, c.malformed != 0);
        // Every record begins with its header, so the type can be read before knowing which struct
        // it is. It then selects the matching release function.
        if (record != nullptr && static_cast<MQTTHeader*>(record)->type() == CONNECT)
            MQTTPacket_freeConnect(static_cast<Connect*>(record));
        else if (record != nullptr)
            MQTTPacket_free_packet(record);
    }
}

TEST_F(MQTTPacketSocket, PingreqIsAHeaderOnlyRecordWithNothingToRelease)
{
    feed(Bytes("\xC0\x00", 2));
    int rc = 0;
    void* record = readPacket(&rc);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(static_cast<MQTTHeader*>(record)->type(), PINGREQ);
    // The reading is taken while the record is still held, so an equal value after the call shows
    // that releasing a header-only record gives nothing back to the heap. The test above relies on
    // this when it drops its PINGREQ records.
    size_t before = heapInUse();
    MQTTPacket_free_packet(record);
    EXPECT_EQ(heapInUse(), before);
}

// Does its own setup because the fixture calls Socket_removeNew, and this refusal applies while
// the socket still counts as new. A PINGREQ is well formed, so the cause is its position as first
// packet, and the result is a socket error rather than malformed.
TEST(MQTTPacketFactory, FirstPacketOtherThanConnectOnANewInboundSocketIsRefused)
{
    Socket_outInitialize();
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    ASSERT_EQ(Socket_addSocket(pair[0], 0), 0);
    ASSERT_EQ(write(pair[1], "\xC0\x00", 2), 2);
    int rc = 0;
    EXPECT_EQ(MQTTPacket_Factory(pair[0], 0, &rc), nullptr);
    EXPECT_EQ(rc, MQTTPACKET_SOCKET_ERROR);
    Socket_close(pair[0]);
    close(pair[1]);
    Socket_outTerminate();
}

// The same setup with 1 for outbound: here the broker is the client, and the first packet it gets
// is the CONNACK to its own CONNECT. The socket still counts as new, yet the packet must be read.
TEST(MQTTPacketFactory, OutboundSocketMayReceiveAnyPacketBeforeConnect)
{
    Socket_outInitialize();
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    ASSERT_EQ(Socket_addSocket(pair[0], 1), 0);
    ASSERT_EQ(write(pair[1], "\x20\x02\x00\x00", 4), 4);
    int rc = 0;
    auto* connack = static_cast<Connack*>(MQTTPacket_Factory(pair[0], 0, &rc));
    ASSERT_NE(connack, nullptr);
    EXPECT_EQ(connack->header.type(), CONNACK);
    EXPECT_EQ(connack->rc, 0);
    MQTTPacket_free_packet(connack);
    Socket_close(pair[0]);
    close(pair[1]);
    Socket_outTerminate();
}

// The size bound: the stated length is refused before anything is allocated for it.

class MQTTPacketSizeBound : public MQTTPacketSocket {
protected:
    MQTTPacketSizeBound() { checkHeapAtEnd = false; }
    // The pointer goes back first, since two tests set bstate to null and the next line writes
    // through it. The limit is then reset so that a maximum of 1000 does not carry over into later
    // tests.
    void TearDown() override
    {
        bstate = saved;
        bstate->max_packet_size = MQTT_DEFAULT_MAX_PACKET_SIZE;
        MQTTPacketSocket::TearDown();
    }
    // Initialised when the fixture object is built, before the test body can replace the global.
    BrokerState* saved = bstate;
};

TEST_F(MQTTPacketSizeBound, LengthAboveTheMaximumIsMalformedWithoutAllocatingIt)
{
    bstate->max_packet_size = 1000;
    size_t before = heapInUse();
    // Just the header and a stated length of 200,000,000 are sent, with no body. The refusal must
    // therefore come from the length alone; a reader that waited for the body would report
    // incomplete.
    feed(Bytes("\x30", 1) + lengthField(200 * 1000 * 1000));
    int rc = 0;
    EXPECT_EQ(readPacket(&rc), nullptr);
    EXPECT_EQ(rc, MQTTPACKET_MALFORMED);
    // The margin allows for small buffers and log lines, and is still far below the stated length.
    EXPECT_LT(heapInUse(), before + 64 * 1024);
}

TEST_F(MQTTPacketSizeBound, LengthAtTheMaximumIsRead)
{
    bstate->max_packet_size = 1000;
    // The topic takes 3 bytes and the payload 997, so the remaining length is exactly 1000. The
    // bound counts the body without the header and length bytes, and a value equal to it is
    // accepted.
    feed(packet(0x30, utf("t") + Bytes(1000 - 3, 'p')));
    int rc = 0;
    auto* publish = static_cast<Publish*>(readPacket(&rc));
    ASSERT_NE(publish, nullptr);
    EXPECT_EQ(publish->payloadlen, 997);
    MQTTPacket_free_packet(publish);
}

// With bstate null the reader has no configured limit to consult and must fall back on the default
// instead of following the pointer. One byte above that default is enough to be refused.
TEST_F(MQTTPacketSizeBound, WithoutBrokerStateTheDefaultMaximumApplies)
{
    bstate = nullptr;
    size_t before = heapInUse();
    feed(Bytes("\x30", 1) + lengthField(MQTT_DEFAULT_MAX_PACKET_SIZE + 1));
    int rc = 0;
    EXPECT_EQ(readPacket(&rc), nullptr);
    EXPECT_EQ(rc, MQTTPACKET_MALFORMED);
    EXPECT_LT(heapInUse(), before + 64 * 1024);
}

// A length equal to the default passes the bound, and only 3 bytes of body follow, so the packet
// is incomplete. Staying under half the maximum shows that the buffer is not sized from the stated
// length before the data arrives.
TEST_F(MQTTPacketSizeBound, LengthAtTheDefaultMaximumWaitsForItsBodyWithoutAllocatingIt)
{
    bstate = nullptr;
    size_t before = heapInUse();
    feed(Bytes("\x30", 1) + lengthField(MQTT_DEFAULT_MAX_PACKET_SIZE) + utf("t"));
    int rc = 0;
    EXPECT_EQ(readPacket(&rc), nullptr);
    EXPECT_EQ(rc, MQTTPACKET_INCOMPLETE);
    EXPECT_LT(heapInUse(), before + MQTT_DEFAULT_MAX_PACKET_SIZE / 2);
}

// The readers' refusals: every case is malformed (-4) and leaves nothing allocated.

struct MalformedCase {
    const char* what;
    uint8_t header;
    Bytes body;
};

// Protocol name and version byte, 9 bytes in all, shared by the CONNECT rows. It has to stand
// above the table, because globals in one file are initialised from top to bottom and the table
// copies it.
const Bytes MQISDP = utf("MQIsdp") + "\x03";

// In the CONNECT rows the byte after MQISDP holds the flags: 06 adds a will to clean session, 1E
// sets both will QoS bits, 82 announces a user name, 42 a password alone and C2 both. Strings with
// a NUL need their size given, and some literals are split because a hex escape would swallow a
// following letter such as 'a' or 'b'.
const MalformedCase MALFORMED_CASES[] = {
    {"CONNECT without a body", 0x10, ""},
    {"CONNECT protocol name running past the end", 0x10, Bytes("\x00\x09MQIsdp", 8)},
    {"CONNECT without a version byte", 0x10, utf("MQIsdp")},
    {"CONNECT without flags and keep-alive", 0x10, MQISDP + "\x02"},
    {"CONNECT without a client identifier", 0x10, MQISDP + Bytes("\x02\x00\x3C", 3)},
    {"CONNECT client identifier running past the end", 0x10, MQISDP + Bytes("\x02\x00\x3C\x00\x05id", 7)},
    {"CONNECT will without a will topic", 0x10, MQISDP + Bytes("\x06\x00\x3C", 3) + utf("id")},
    {"CONNECT will without a will message", 0x10, MQISDP + Bytes("\x06\x00\x3C", 3) + utf("id") + utf("w/t")},
    {"CONNECT will with QoS 3", 0x10, MQISDP + Bytes("\x1E\x00\x3C", 3) + utf("id") + utf("w/t") + utf("bye")},
    {"CONNECT empty user name at the end", 0x10, MQISDP + Bytes("\x82\x00\x3C", 3) + utf("id") + utf("")},
    {"CONNECT user name flag without a user name", 0x10, MQISDP + Bytes("\x82\x00\x3C", 3) + utf("id")},
    {"CONNECT password without a user name", 0x10, MQISDP + Bytes("\x42\x00\x3C", 3) + utf("id") + utf("pw")},
    {"CONNECT empty password at the end", 0x10, MQISDP + Bytes("\xC2\x00\x3C", 3) + utf("id") + utf("u") + utf("")},
    {"CONNECT password flag without a password", 0x10, MQISDP + Bytes("\xC2\x00\x3C", 3) + utf("id") + utf("user")},
    {"PUBLISH with QoS 3", 0x36, utf("a") + Bytes("\x00\x01", 2)},
    {"PUBLISH without a topic", 0x30, ""},
    {"PUBLISH topic running past the end", 0x30, Bytes("\x00\x05" "ab", 4)},
    {"PUBLISH QoS 1 without a message identifier", 0x32, utf("a/b")},
    {"PUBLISH QoS 2 with half a message identifier", 0x34, utf("a/b") + Bytes("\x00", 1)},
    {"PUBACK without a message identifier", 0x40, ""},
    {"PUBREC with one byte", 0x50, Bytes("\x00", 1)},
    {"PUBREL with one byte", 0x62, Bytes("\x00", 1)},
    {"PUBCOMP without a message identifier", 0x70, ""},
    {"UNSUBACK with one byte", 0xB0, Bytes("\x01", 1)},
    {"CONNACK without a return code", 0x20, Bytes("\x00", 1)},
    {"SUBACK without a message identifier", 0x90, Bytes("\x01", 1)},
    {"SUBSCRIBE without a message identifier", 0x82, Bytes("\x00", 1)},
    {"SUBSCRIBE topic without its QoS", 0x82, Bytes("\x00\x01", 2) + utf("a/b")},
    {"SUBSCRIBE topic running past the end", 0x82, Bytes("\x00\x01\x00\x09" "a/b", 7)},
    {"SUBSCRIBE requesting QoS 3", 0x82, Bytes("\x00\x01", 2) + utf("a") + Bytes("\x00", 1) + utf("b") + "\x03"},
    {"SUBSCRIBE requesting QoS -1", 0x82, Bytes("\x00\x01", 2) + utf("a") + "\xFF"},
    {"SUBSCRIBE requesting QoS 4", 0x82, Bytes("\x00\x01", 2) + utf("a") + "\x04"},
    {"SUBSCRIBE requesting QoS 0x80", 0x82, Bytes("\x00\x01", 2) + utf("a") + "\x80"},
    {"SUBSCRIBE with one stray byte after a topic", 0x82, Bytes("\x00\x01", 2) + utf("a") + Bytes("\x01\x00", 2)},
    {"UNSUBSCRIBE without a message identifier", 0xA2, ""},
    {"UNSUBSCRIBE topic running past the end", 0xA2, Bytes("\x00\x01\x00\x04" "a", 5)},
    {"UNSUBSCRIBE with one stray byte after a topic", 0xA2, Bytes("\x00\x01", 2) + utf("a") + Bytes("\x00", 1)},
};

// All cases share one socket, so a refused packet must also be consumed whole: a leftover byte
// would be taken for the header of the next case.
TEST_F(MQTTPacketSocket, EveryMalformedPacketIsRefusedAndLeavesNothingAllocated)
{
    // A first packet larger than every case grows the read buffer once, so that the heap is comparable afterwards.
    feed(packet(0x30, utf("warm") + Bytes(200, 'x')));
    int rc = 0;
    MQTTPacket_free_packet(readPacket(&rc));

    for (const MalformedCase& c : MALFORMED_CASES) {
        // Measured anew for each case, so that a leak is reported under the case that caused it
        // and does not fail the ones after it.
        size_t before = heapInUse();
        feed(packet(c.header, c.body));
        EXPECT_EQ(readPacket(&rc), nullptr) << c.what;
        EXPECT_EQ(rc, MQTTPACKET_MALFORMED) << c.what;
        EXPECT_EQ(heapInUse(), before) << c.what;
    }
}

// The readers' records.

TEST_F(MQTTPacketSocket, ConnectWithAnUnacceptedVersionIsAShortRecordThatFailsTheVersionCheck)
{
    // Version 4 belongs with the name "MQTT", not with "MQIsdp". The reader stops after the
    // version, so the client identifier stays null although the packet has one. This is no
    // malformed packet: a record comes back, and the caller has to run MQTTPacket_checkVersion
    // before using further fields.
    feed(packet(0x10, utf("MQIsdp") + "\x04" + Bytes("\x02\x00\x3C", 3) + utf("client")));
    int rc = 0;
    auto* connect = static_cast<Connect*>(readPacket(&rc));
    ASSERT_NE(connect, nullptr);
    EXPECT_STREQ(connect->Protocol, "MQIsdp");
    EXPECT_EQ(connect->version, 4);
    EXPECT_EQ(connect->clientID, nullptr);
    EXPECT_EQ(MQTTPacket_checkVersion(connect), 0);
    MQTTPacket_freeConnect(connect);
}

TEST_F(MQTTPacketSocket, AcceptedProtocolNamesAndVersionsPassTheVersionCheck)
{
    // Name and version are accepted as a pair. 0x83 is version 3 with the high bit set, and the
    // reader must take the byte as unsigned for it to match.
    const std::pair<const char*, int> versions[] = {{"MQIsdp", 3}, {"MQIsdp", 0x83}, {"MQIpdp", 2}, {"MQTT", 4}};
    for (auto [name, version] : versions) {
        feed(packet(0x10, utf(name) + static_cast<char>(version) + Bytes("\x02\x00\x3C", 3) + utf("client")));
        int rc = 0;
        auto* connect = static_cast<Connect*>(readPacket(&rc));
        ASSERT_NE(connect, nullptr) << name << " " << version;
        EXPECT_EQ(MQTTPacket_checkVersion(connect), 1);
        EXPECT_STREQ(connect->clientID, "client");
        MQTTPacket_freeConnect(connect);
    }
}

TEST_F(MQTTPacketSocket, ConnectCarriesItsWillCredentialsAndFlags)
{
    // user name, password, will retain, will QoS 1, will, clean session
    feed(packet(0x10, MQISDP + Bytes("\xEE\x01\x2C", 3) + utf("client") + utf("will/topic") + utf("gone") +
                          utf("user") + utf("secret")));
    int rc = 0;
    auto* connect = static_cast<Connect*>(readPacket(&rc));
    ASSERT_NE(connect, nullptr);
    // The bytes 01 2C are 256 + 44 = 300. The flags byte EE is made up of 80 user name, 40
    // password, 20 will retain, 08 will QoS 1, 04 will and 02 clean session.
    EXPECT_EQ(connect->keepAliveTimer, 300);
    EXPECT_EQ(connect->flags.cleansession(), 1);
    EXPECT_EQ(connect->flags.willFlag(), 1);
    EXPECT_EQ(connect->flags.willQoS(), 1);
    EXPECT_EQ(connect->flags.willRetain(), 1);
    EXPECT_STREQ(connect->willTopic, "will/topic");
    EXPECT_STREQ(connect->willMsg, "gone");
    EXPECT_STREQ(connect->username, "user");
    EXPECT_STREQ(connect->password, "secret");
    MQTTPacket_free_packet(connect); // releases the strings too, as MQTTPacket_freeConnect does
}

// Topics and QoS values are kept in two parallel lists, so the order in both is what ties a filter
// to its QoS: "b/+" is second in one and its 1 is second in the other.
TEST_F(MQTTPacketSocket, SubscribeWithQoS0To2YieldsItsTopicsInOrder)
{
    feed(packet(0x82, Bytes("\x00\x07", 2) + utf("a") + Bytes("\x00", 1) + utf("b/+") + "\x01" + utf("#") + "\x02"));
    int rc = 0;
    auto* subscribe = static_cast<Subscribe*>(readPacket(&rc));
    ASSERT_NE(subscribe, nullptr);
    EXPECT_EQ(subscribe->msgId, 7);
    EXPECT_EQ(subscribe->noTopics, 3);
    EXPECT_EQ(stringsOf(subscribe->topics), (std::vector<std::string>{"a", "b/+", "#"}));
    EXPECT_EQ(intsOf(subscribe->qoss), (std::vector<int>{0, 1, 2}));
    MQTTPacket_free_packet(subscribe);
}

// Nothing after the message identifier is a valid end of the list, whereas a missing identifier is
// malformed. Code that uses the record must cope with zero topics.
TEST_F(MQTTPacketSocket, SubscribeWithoutTopicsIsValid)
{
    feed(packet(0x82, Bytes("\x00\x07", 2)));
    int rc = 0;
    auto* subscribe = static_cast<Subscribe*>(readPacket(&rc));
    ASSERT_NE(subscribe, nullptr);
    EXPECT_EQ(subscribe->noTopics, 0);
    MQTTPacket_free_packet(subscribe);
}

// The bytes 00 01 after the topic look like a message identifier, but at QoS 0 there is none, so
// they belong to the payload and msgId stays 0. Header 0x31 is a PUBLISH with just the retain bit.
TEST_F(MQTTPacketSocket, PublishAtQoS0HasNoMessageIdentifierAndThePayloadIsTheRest)
{
    feed(packet(0x31, utf("a/b") + Bytes("\x00\x01rest", 6)));
    int rc = 0;
    auto* publish = static_cast<Publish*>(readPacket(&rc));
    ASSERT_NE(publish, nullptr);
    EXPECT_EQ(publish->header.retain(), 1);
    EXPECT_EQ(publish->msgId, 0);
    EXPECT_EQ(Bytes(publish->payload, publish->payloadlen), Bytes("\x00\x01rest", 6));
    MQTTPacket_free_packet(publish);
}

TEST_F(MQTTPacketSocket, UnsubscribeAndAcksAndSubackAreRead)
{
    // Three packets arrive in one write, so each read must stop at the end of its own packet and
    // leave the rest for the next call. 0x6A is a PUBREL with the dup bit 08 on top of its usual
    // 02.
    feed(packet(0xA2, Bytes("\x00\x09", 2) + utf("a/#") + utf("b")) + packet(0x6A, Bytes("\x12\x34", 2)) +
         packet(0x90, Bytes("\x00\x05\x00\x80\x02", 5)));
    int rc = 0;
    auto* unsubscribe = static_cast<Unsubscribe*>(readPacket(&rc));
    ASSERT_NE(unsubscribe, nullptr);
    EXPECT_EQ(unsubscribe->msgId, 9);
    EXPECT_EQ(unsubscribe->noTopics, 2);
    EXPECT_EQ(stringsOf(unsubscribe->topics), (std::vector<std::string>{"a/#", "b"}));
    MQTTPacket_free_packet(unsubscribe);

    auto* pubrel = static_cast<Ack*>(readPacket(&rc));
    ASSERT_NE(pubrel, nullptr);
    EXPECT_EQ(pubrel->header.type(), PUBREL);
    EXPECT_EQ(pubrel->header.dup(), 1);
    EXPECT_EQ(pubrel->msgId, 0x1234);
    MQTTPacket_free_packet(pubrel);

    auto* suback = static_cast<Suback*>(readPacket(&rc));
    ASSERT_NE(suback, nullptr);
    EXPECT_EQ(suback->msgId, 5);
    // The return codes are stored as signed characters widened to int, so the refusal code 0x80
    // reads back as -128. A comparison with 128 would not match.
    EXPECT_EQ(intsOf(suback->qoss), (std::vector<int>{0, -128, 2}));
    // A Suback owns its list of codes and is released by its own function here, unlike the two
    // records before it.
    MQTTPacket_freeSuback(suback);
}

// Type 0 has an entry in the table, but 15 lies past its end and -1 before its start. Both must be
// caught by a range check before the lookup.
TEST(MQTTPacketNames, NamesComeFromTheTypeTableAndAnythingElseIsUnknown)
{
    EXPECT_STREQ(MQTTPacket_name(0), "RESERVED");
    EXPECT_STREQ(MQTTPacket_name(PUBREL), "PUBREL");
    EXPECT_STREQ(MQTTPacket_name(DISCONNECT), "DISCONNECT");
    EXPECT_STREQ(MQTTPacket_name(15), "UNKNOWN");
    EXPECT_STREQ(MQTTPacket_name(-1), "UNKNOWN");
}

// The writers' bytes.

TEST_F(MQTTPacketSocket, ConnackIsWrittenWithTheFirstByteTheCallerGives)
{
    // The short form puts 0 in the first byte and the return code in the second. The form with
    // flags takes the first byte as its first argument, so 1, 0 gives 01 00. Each call to
    // written() empties the socket, which keeps the two packets apart.
    EXPECT_EQ(MQTTPacket_send_connack(5, broker, "c"), MQTTPACKET_SENT);
    EXPECT_EQ(written(), Bytes("\x20\x02\x00\x05", 4));
    EXPECT_EQ(MQTTPacket_send_connack_flags(1, 0, broker, "c"), MQTTPACKET_SENT);
    EXPECT_EQ(written(), Bytes("\x20\x02\x01\x00", 4));
}

TEST_F(MQTTPacketSocket, AcknowledgementsAreWrittenWithTheirHeaders)
{
    struct AckCase {
        const char* what;
        // Lambdas without captures convert to this pointer type, which lets writers with different
        // parameters share one table. Those without a message identifier ignore the first
        // argument.
        int (*send)(int msgid, int socket);
        Bytes bytes;
    };
    // The identifier 0x0102 has different bytes, so swapped ones would show. PUBREL carries 02 in
    // its low header bits, and dup adds 08 to make 6A. The last three rows end in a NUL, hence
    // their explicit sizes.
    const AckCase cases[] = {
        {"PUBACK", [](int id, int s) { return MQTTPacket_send_puback(id, s, "c"); }, "\x40\x02\x01\x02"},
        {"PUBREC", [](int id, int s) { return MQTTPacket_send_pubrec(id, s, "c"); }, "\x50\x02\x01\x02"},
        {"PUBREL", [](int id, int s) { return MQTTPacket_send_pubrel(id, 0, s, "c"); }, "\x62\x02\x01\x02"},
        {"PUBREL dup", [](int id, int s) { return MQTTPacket_send_pubrel(id, 1, s, "c"); }, "\x6A\x02\x01\x02"},
        {"PUBCOMP", [](int id, int s) { return MQTTPacket_send_pubcomp(id, s, "c"); }, "\x70\x02\x01\x02"},
        {"UNSUBACK", [](int id, int s) { return MQTTPacket_send_unsuback(id, s, "c"); }, "\xB0\x02\x01\x02"},
        {"PINGRESP", [](int, int s) { return MQTTPacket_send_pingresp(s, "c"); }, Bytes("\xD0\x00", 2)},
        {"DISCONNECT", [](int, int s) { return MQTTPacket_send_disconnect(s, "c"); }, Bytes("\xE0\x00", 2)},
        {"PINGREQ", [](int, int s) { return MQTTPacket_send_pingreq(s, "c"); }, Bytes("\xC0\x00", 2)},
    };
    for (const AckCase& c : cases) {
        EXPECT_EQ(c.send(0x0102, broker), MQTTPACKET_SENT) << c.what;
        EXPECT_EQ(written(), c.bytes) << c.what;
    }
}

TEST_F(MQTTPacketSocket, SubackCarriesOneReturnCodePerFilterIncludingRefusals)
{
    // The length is 5: two bytes of message identifier and three codes. 0x80 comes in as the int
    // 128 and must leave as a single byte, without being mistaken for an invalid QoS.
    const int codes[] = {0, 0x80, 2};
    EXPECT_EQ(MQTTPacket_send_suback(1, 3, codes, broker, "c"), MQTTPACKET_SENT);
    EXPECT_EQ(written(), Bytes("\x90\x05\x00\x01\x00\x80\x02", 7));
}

TEST_F(MQTTPacketSocket, PublishIsWrittenWithAMessageIdentifierOnlyAboveQoS0)
{
    char topic[] = "a/b";
    char payload[] = "hi";
    Publish publish{};
    publish.topicName = topic;
    publish.payload = payload;
    publish.payloadlen = 2;
    // Set for both calls, so the QoS 0 packet shows that a nonzero identifier in the record is not
    // written.
    publish.msgId = 10;

    EXPECT_EQ(MQTTPacket_send_publish(&publish, 0, 0, 0, broker, "c"), MQTTPACKET_SENT);
    EXPECT_EQ(written(), Bytes("\x30\x07\x00\x03" "a/bhi", 9));
    // With all three arguments set the header is 30 + 08 + 02 + 01 = 3B. The length grows from 7
    // to 9 by the two identifier bytes, which stand between topic and payload.
    EXPECT_EQ(MQTTPacket_send_publish(&publish, 1, 1, 1, broker, "c"), MQTTPACKET_SENT);
    EXPECT_EQ(written(), Bytes("\x3B\x09\x00\x03" "a/b\x00\x0Ahi", 11));
}

TEST_F(MQTTPacketSocket, PartlyWrittenPublishLeavesItsBuffersToThePendingWrite)
{
    int size = 4096;
    // With a small send buffer and a peer that is not reading, the kernel can take only part of
    // the 1 MiB, which forces the partial result.
    setsockopt(broker, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
    std::vector<char> payload(1024 * 1024, 'p');
    char topic[] = "big";
    Publish publish{};
    publish.topicName = topic;
    publish.payload = payload.data();
    publish.payloadlen = static_cast<int>(payload.size());
    publish.msgId = 3;

    EXPECT_EQ(MQTTPacket_send_publish(&publish, 0, 1, 0, broker, "c"), MQTTPACKET_SEND_PARTIAL);
    EXPECT_GT(heapInUse(), heapBefore) << "header, topic length and message identifier are held";
    // Closing the socket releases what the pending write owns; the fixture checks that nothing is left.
}

// The writers lend their header and small buffers for the call only: what a partial write still has to send must
// come out intact after the writer has returned and its buffers are gone.
TEST_F(MQTTPacketSocket, PartlyWrittenPacketsAreFinishedWithTheirOwnBytesAfterTheWriterReturned)
{
    int size = 4096;
    setsockopt(broker, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
    std::vector<char> payload(512 * 1024);
    // The factor is odd, so 256 bytes in a row are all different before the pattern repeats. Bytes
    // lost, doubled or out of order would therefore change the comparison, which a constant fill
    // would hide.
    for (size_t i = 0; i < payload.size(); ++i)
        payload[i] = static_cast<char>(i * 13);
    char topic[] = "t/partial";
    Publish publish{};
    publish.topicName = topic;
    publish.payload = payload.data();
    publish.payloadlen = static_cast<int>(payload.size());
    publish.msgId = 0x1234;
    ASSERT_EQ(MQTTPacket_send_publish(&publish, 0, 1, 0, broker, "c"), MQTTPACKET_SEND_PARTIAL);

    Bytes expected("\x32", 1);
    // The length is 2 + 9 + 2 + 524288 = 524301. It is encoded by hand below rather than with
    // lengthField, so the expectation does not rest on the encoder: 13 with the high bit, 0 with
    // the high bit, then 32, giving 8D 80 20.
    int remaining = 2 + static_cast<int>(strlen(topic)) + 2 + publish.payloadlen;
    do {
        char digit = static_cast<char>(remaining % 128);
        remaining /= 128;
        expected += static_cast<char>(remaining > 0 ? (digit | 0x80) : digit);
    } while (remaining > 0);
    expected += Bytes("\x00\x09" "t/partial\x12\x34", 13) + Bytes(payload.data(), payload.size());

    Bytes received;
    // The deadline turns a write that never finishes into a failed comparison instead of a test
    // that hangs.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // The two steps depend on each other: reading at the peer makes room in the socket, and the
    // next call can then send more. Without the read the write would stay stuck.
    while (!Socket_noPendingWrites(broker) && std::chrono::steady_clock::now() < until) {
        received += written();
        timeval briefly{0, 1000};
        Socket_getReadySocket(0, &briefly); // continues the pending write once the socket can take more
    }
    // The step that completed the write also ended the loop, so its bytes have not been read yet.
    received += written();
    EXPECT_EQ(received.size(), expected.size());
    // Compared as a bool so that a failure does not print half a megabyte of binary data. The size
    // check before it tells missing bytes from changed ones.
    EXPECT_TRUE(received == expected) << "the bytes differ from what was written";
}

// A listener with a mount point: its clients see topics without it.
TEST(MQTTPacketMountPoint, PublishIsSentWithoutTheListenersMountPointAndNeverPastTheTopicsEnd)
{
    // The refusal below is a severe line, which would otherwise write a report. The context stays in use after
    // the test, so it lives as long as the program.
    static char ffdcOff[] = "off";
    static char* ffdcOutput = ffdcOff;
    static char* persistence = nullptr;
    static int ffdcCount = 0;
    static const char* configName = "none";
    // The context holds the addresses of the pointers and the counter, not their values, so these
    // have to be static as well and not just the context itself.
    static const FFDCContext context{"test", "0", "now", "", &ffdcOutput, &persistence, &ffdcCount, &configName};
    FFDC_setContext(&context);

    ListenerRecord* listener = Socket_new_listener();
    listener->bind_address = HEAP_STRDUP("127.0.0.1");
    listener->port = 0;
    listener->mount_point = HEAP_STRDUP("mp/");
    LinkedList* listeners = LinkedList_create();
    // The list refers to the listener and does not copy it, so the same object is still used
    // directly for the release at the end.
    LinkedList_append(listeners, listener, sizeof(ListenerRecord));
    ASSERT_EQ(Socket_initialize(listeners), 0);
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    ASSERT_EQ(Socket_addSocket(pair[0], 0), 0);

    struct MountCase {
        const char* topic;
        Bytes sent;
    };
    // The length of the mount point, 3, is cut from the front whether or not the topic starts with
    // it. "mp/a/b" leaves "a/b" and a length of 2 + 3 = 5. For "m" the cut has to stop at the
    // terminator, which leaves an empty topic and a length of 2.
    const MountCase cases[] = {
        {"mp/a/b", Bytes("\x30\x05\x00\x03" "a/b", 7)},
        {"mq/abc", Bytes("\x30\x05\x00\x03" "abc", 7)}, // outside the mount point: logged, then cut as well
        {"m", Bytes("\x30\x02\x00\x00", 4)},          // shorter than the mount point: nothing is left
    };
    for (const MountCase& c : cases) {
        // The record's topic pointer is not const, so the literal is copied into a writable
        // buffer. The payload stays null with length 0, which the writer must accept.
        char topic[16];
        snprintf(topic, sizeof(topic), "%s", c.topic);
        Publish publish{};
        publish.topicName = topic;
        EXPECT_EQ(MQTTPacket_send_publish(&publish, 0, 0, 0, pair[0], "c"), MQTTPACKET_SENT) << c.topic;
        char buffer[64];
        // This socket blocks, unlike the fixture's peer, so a single read is used. It relies on
        // the packet having been sent completely, which the check before it expects.
        ssize_t count = read(pair[1], buffer, sizeof(buffer));
        EXPECT_EQ(Bytes(buffer, count > 0 ? count : 0), c.sent) << c.topic;
    }

    Socket_close(pair[0]);
    close(pair[1]);
    // The socket layer is shut down while the listener still exists, because it was initialised
    // with that list. The listener is then freed by its own function, so the list must be freed
    // without its content.
    Socket_terminate();
    Socket_free_listener(listener);
    LinkedList_freeNoContent(listeners);
}

// The client side: what the bridge sends reads back as the same packet.

TEST_F(MQTTPacketSocket, ConnectOfAnOutboundClientReadsBackWithEveryField)
{
    char clientID[] = "bridge.one";
    WillRecord will{const_cast<char*>("$SYS/broker/connection/one/state"), const_cast<char*>("0"), 1, 1};
    ClientRecord client{};
    client.socket = broker;
    client.clientID = clientID;
    client.username = "user";
    client.password = "secret";
    client.cleansession = 1;
    // This client is written with version 0x83, while the one in the next test, which leaves this
    // field at 0, gets a plain 3.
    client.noLocal = 1;
    client.keepAliveInterval = 60;
    client.will = &will;

    ASSERT_EQ(MQTTPacket_send_connect(&client), MQTTPACKET_SENT);
    Bytes bytes = written();
    ASSERT_GE(bytes.size(), 2u);
    EXPECT_EQ(static_cast<uint8_t>(bytes[0]), 0x10);
    // Drops the header and the length. The length takes one byte here, as the body of 75 bytes is
    // below 128.
    Bytes body = bytes.substr(2);
    // In order: 14 for name, version, flags, keep-alive and the identifier's length, 10 for the
    // identifier, 4 for the two will lengths, 32 and 1 for the will itself, then 2 + 4 and 2 + 6
    // for the credentials.
    EXPECT_EQ(static_cast<int>(body.size()), 14 + 10 + 4 + 32 + 1 + 2 + 4 + 2 + 6);

    // The reader is called directly on the buffer, so neither the socket nor the factory's rule
    // about first packets plays a part.
    Connect* connect = MQTTPacket_connect(0x10, body.data(), static_cast<int>(body.size()));
    ASSERT_NE(connect, nullptr);
    EXPECT_STREQ(connect->Protocol, "MQIsdp");
    EXPECT_EQ(connect->version, 0x83);
    EXPECT_EQ(connect->flags.byte, 0xEE);
    EXPECT_EQ(connect->keepAliveTimer, 60);
    EXPECT_STREQ(connect->clientID, "bridge.one");
    EXPECT_STREQ(connect->willTopic, "$SYS/broker/connection/one/state");
    EXPECT_STREQ(connect->willMsg, "0");
    EXPECT_STREQ(connect->username, "user");
    EXPECT_STREQ(connect->password, "secret");
    MQTTPacket_freeConnect(connect);
}

TEST_F(MQTTPacketSocket, ConnectWithoutWillOrCredentialsIsVersion3)
{
    char clientID[] = "b";
    ClientRecord client{};
    client.socket = broker;
    client.clientID = clientID;
    client.keepAliveInterval = 20;
    ASSERT_EQ(MQTTPacket_send_connect(&client), MQTTPACKET_SENT);
    // The length 0F is 8 for the name, 1 version, 1 flags, 2 keep-alive, 2 identifier length and 1
    // identifier. All flags are 0 as the record was zeroed, and 20 seconds is 14 in hex. The
    // literal is split before "b", which would otherwise become part of the escape.
    EXPECT_EQ(written(), Bytes("\x10\x0F\x00\x06MQIsdp\x03\x00\x00\x14\x00\x01" "b", 17));
}

TEST_F(MQTTPacketSocket, SubscribeAndUnsubscribeAreWrittenWithQoS1Headers)
{
    LinkedList* topics = LinkedList_create();
    LinkedList* qoss = LinkedList_create();
    const char* names[] = {"a/#", "b"};
    for (int i = 0; i < 2; ++i) {
        LinkedList_append(topics, HEAP_STRDUP(names[i]), 4);
        // The values are allocated on the tracked heap because LinkedList_free releases the
        // content along with the list, and the fixture checks the balance.
        auto* qos = static_cast<int*>(HEAP_ALLOC(sizeof(int)));
        *qos = i + 1;
        LinkedList_append(qoss, qos, sizeof(int));
    }
    // The length 0C is 2 for the identifier, 2 + 3 + 1 for "a/#" with its QoS and 2 + 1 + 1 for
    // "b".
    EXPECT_EQ(MQTTPacket_send_subscribe(topics, qoss, 0x0203, 0, broker, "c"), MQTTPACKET_SENT);
    EXPECT_EQ(written(), Bytes("\x82\x0C\x02\x03\x00\x03" "a/#\x01\x00\x01" "b\x02", 14));
    // The same topics are used again, so the first writer must have left the list to its caller.
    // There are no QoS bytes this time, giving 2 + 5 + 3 = 10, and the 1 sets the dup bit, turning
    // A2 into AA.
    EXPECT_EQ(MQTTPacket_send_unsubscribe(topics, 0x0203, 1, broker, "c"), MQTTPACKET_SENT);
    EXPECT_EQ(written(), Bytes("\xAA\x0A\x02\x03\x00\x03" "a/#\x00\x01" "b", 12));
    LinkedList_free(topics);
    LinkedList_free(qoss);
}

} // namespace
