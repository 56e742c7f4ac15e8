// Behaviour of the MQTT-S datagram codec through a real UDP socket pair: the decoded record of every message type,
// the long form at its boundary, the refusals and the length mismatch, and the exact bytes of the writers.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "broker/Clients.h"
#include "log/Log.h"
#include "mqtts/MQTTSPacket.h"
#include "mqtts/MQTTSPacketSerialize.h"
#include "net/Socket.h"
#include "util/Heap.h"

namespace {

using Bytes = std::string;

// Runs once before the first test, so the heap and log modules are set up before any fixture takes
// its heap reading.
class PacketEnvironment : public testing::Environment {
public:
    void SetUp() override
    {
        Heap_initialize();
        Log_initialize();
        Log_getSettings()->max_log_entries = 0; // kept log lines would count against the heap balance
    }
};
// The initializer runs before main, which is how the environment gets registered without a main of
// its own. gtest takes ownership of the object, so it must not be deleted here.
testing::Environment* const environment = testing::AddGlobalTestEnvironment(new PacketEnvironment);

// Builds a two-byte field with the high byte first: 900 is 0x0384 and becomes 03 84. Bits above
// the lowest 16 are dropped.
Bytes u16(int value)
{
    // Braces pick the constructor that takes a list of characters, so zero bytes are kept.
    // Parentheses would mean a count and a fill character.
    return Bytes{static_cast<char>((value >> 8) & 0xFF), static_cast<char>(value & 0xFF)};
}

// A short-form datagram of the given type and body.
Bytes datagram(int type, const Bytes& body)
{
    // The length byte counts itself and the type, hence the 2: a three-byte ADVERTISE body gives
    // length 5. The body may hold at most 253 bytes, because 254 + 2 no longer fits in one byte
    // and would wrap to 0.
    return Bytes{static_cast<char>(body.size() + 2), static_cast<char>(type)} + body;
}

// The leading 1 marks the long form, and the two bytes after it hold the total length. That total
// includes marker, length field and type, hence the 4: a body of 296 bytes starts 01 01 2C, which
// is 300.
Bytes longDatagram(int type, const Bytes& body)
{
    return Bytes{1} + u16(static_cast<int>(body.size()) + 4) + Bytes{static_cast<char>(type)} + body;
}

// Two UDP sockets on the loopback: `broker` is read by the factory and written by the writers, `peer` is the
// device. The heap must be back where it was at the end: every record was released.
class MQTTSPacketTest : public testing::Test {
protected:
    void SetUp() override
    {
        // Read before the codec is initialized, so that the comparison in TearDown, made after it
        // is terminated, also covers what the codec itself allocates.
        heap_before = Heap_get_info()->current_size;
        MQTTSPacket_initialize(nullptr);
        broker = openBound(&broker_address);
        peer = openBound(&peer_address);
        // Zeroing leaves the will null and the clean session flag 0. Tests share this one record
        // between table rows, so a row that sets such a field puts it back.
        memset(&client, 0, sizeof client);
        client.socket = broker;
        // Only the pointer is stored here. The text is written two lines below, once the peer's
        // port is known, and it lives as long as the fixture.
        client.addr = peer_text;
        client.clientID = const_cast<char*>("sensor");
        snprintf(peer_text, sizeof peer_text, "127.0.0.1:%d", ntohs(peer_address.sin_port));
    }

    // The order matters: the heap is compared only after the codec has been terminated. A record
    // that a test forgot to free is reported here, not at the line that leaked it.
    void TearDown() override
    {
        close(broker);
        close(peer);
        MQTTSPacket_terminate();
        EXPECT_EQ(Heap_get_info()->current_size, heap_before);
    }

    static int openBound(sockaddr_in* address)
    {
        int socket_number = socket(AF_INET, SOCK_DGRAM, 0);
        *address = sockaddr_in{};
        address->sin_family = AF_INET;
        address->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(socket_number, reinterpret_cast<sockaddr*>(address), sizeof *address);
        socklen_t length = sizeof *address;
        // The port was 0 until now. Without reading it back, the peer's address text would end in
        // ":0" and the datagrams sent by read() would have no usable destination.
        getsockname(socket_number, reinterpret_cast<sockaddr*>(address), &length);
        return socket_number;
    }

    // The peer sends the bytes; the factory reads them.
    void* read(const Bytes& bytes, int* outcome, char** address = nullptr)
    {
        // Sent from the bound peer socket, so the factory sees the peer's port as the source. The
        // address check of the decoding test depends on that.
        sendto(peer, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&broker_address),
               sizeof broker_address);
        // Waits at most two seconds for the datagram to arrive before the factory is called. A
        // timeout is recorded as a failure but does not stop the helper.
        pollfd ready{broker, POLLIN, 0};
        EXPECT_EQ(poll(&ready, 1, 2000), 1);
        char* text = nullptr;
        // The IPv6 structure is the larger of the two, so it also has room for the IPv4 source
        // address that these sockets deliver.
        sockaddr_in6 from{};
        void* packet = MQTTSPacket_Factory(broker, &text, &from, outcome);
        if (address != nullptr)
            *address = text;
        return packet;
    }

    // What the peer received from a writer: one datagram, or the empty string when none came within a short wait.
    Bytes received(int wait_ms = 2000)
    {
        pollfd ready{peer, POLLIN, 0};
        // A timeout yields the empty string, which a comparison with expected bytes then reports
        // as a mismatch. A zero-length datagram would look the same.
        if (poll(&ready, 1, wait_ms) != 1)
            return Bytes();
        // Larger than any UDP payload over IPv4 (65507 bytes), so a datagram is never cut and its
        // size can be compared exactly.
        char buffer[70000];
        // Each call takes one datagram off the queue. A test that sends without calling this
        // leaves the datagram for the next comparison.
        ssize_t length = recv(peer, buffer, sizeof buffer, 0);
        return Bytes(buffer, static_cast<size_t>(length > 0 ? length : 0));
    }

    size_t heap_before = 0;
    int broker = -1;
    int peer = -1;
    sockaddr_in broker_address{};
    sockaddr_in peer_address{};
    char peer_text[64] = {};
    ClientRecord client{};
};

// One row of the decoding table. The check receives the record as a plain pointer and casts it to
// the type that belongs to the message, so the cast must match the type byte in the bytes. It only
// looks at the record; the loop releases it.
struct DecodeCase {
    const char* name;
    Bytes bytes;
    std::function<void(void*)> check;
};

// Each row takes the same path: send, decode, compare the common header and the sender's address,
// run the row's own check, release the record.
TEST_F(MQTTSPacketTest, every_message_type_decodes_into_its_record)
{
    // The flag bytes in these rows combine the duplicate bit 0x80, two QoS bits 0x60, retain 0x10,
    // will 0x08, clean session 0x04 and a topic type in the lowest two bits: 0 for a normal topic,
    // 1 for a predefined id, 2 for a short name. Both QoS bits set stand for QoS -1.
    const DecodeCase cases[] = {
        {"ADVERTISE", datagram(MQTTS_ADVERTISE, Bytes{7} + u16(900)),
         [](void* p) {
             auto* r = static_cast<MQTTS_Advertise*>(p);
             EXPECT_EQ(r->gwId, 7);
             EXPECT_EQ(r->duration, 900);
         }},
        {"SEARCHGW", datagram(MQTTS_SEARCHGW, Bytes{3}),
         [](void* p) { EXPECT_EQ(static_cast<MQTTS_SearchGW*>(p)->radius, 3); }},
        {"GWINFO without address", datagram(MQTTS_GWINFO, Bytes{9}),
         [](void* p) { EXPECT_EQ(static_cast<MQTTS_GWInfo*>(p)->gwAdd, nullptr); }},
        {"GWINFO with address", datagram(MQTTS_GWINFO, Bytes{9} + "gw1"),
         [](void* p) { EXPECT_STREQ(static_cast<MQTTS_GWInfo*>(p)->gwAdd, "gw1"); }},
        {"CONNECT", datagram(MQTTS_CONNECT, Bytes{0x0C, 1} + u16(60) + "dev-1"),
         [](void* p) {
             auto* r = static_cast<MQTTS_Connect*>(p);
             // 0x0C is 0x08 + 0x04, so both the will and the clean session flag are set.
             EXPECT_EQ(MQTTSFlags_will(r->flags), 1);
             EXPECT_EQ(MQTTSFlags_cleansession(r->flags), 1);
             EXPECT_EQ(r->protocolID, 1);
             EXPECT_EQ(r->duration, 60);
             EXPECT_STREQ(r->clientID, "dev-1");
         }},
        {"CONNECT with empty identifier", datagram(MQTTS_CONNECT, Bytes{0, 1} + u16(0)),
         [](void* p) { EXPECT_STREQ(static_cast<MQTTS_Connect*>(p)->clientID, ""); }},
        {"CONNACK", datagram(MQTTS_CONNACK, Bytes{2}),
         [](void* p) { EXPECT_EQ(static_cast<MQTTS_Connack*>(p)->returnCode, 2); }},
        {"WILLTOPICREQ", datagram(MQTTS_WILLTOPICREQ, ""), [](void*) {}},
        {"WILLTOPIC", datagram(MQTTS_WILLTOPIC, Bytes{0x30} + "will/t"),
         [](void* p) {
             auto* r = static_cast<MQTTS_WillTopic*>(p);
             // 0x30 is 0x20 + 0x10: QoS 1 with retain.
             EXPECT_EQ(MQTTSFlags_qos(r->flags), 1);
             EXPECT_EQ(MQTTSFlags_retain(r->flags), 1);
             EXPECT_STREQ(r->willTopic, "will/t");
         }},
        {"WILLMSG", datagram(MQTTS_WILLMSG, "gone"),
         [](void* p) { EXPECT_STREQ(static_cast<MQTTS_WillMsg*>(p)->willMsg, "gone"); }},
        {"REGISTER", datagram(MQTTS_REGISTER, u16(0) + u16(5) + "a/b/c"),
         [](void* p) {
             auto* r = static_cast<MQTTS_Register*>(p);
             EXPECT_EQ(r->msgId, 5);
             EXPECT_STREQ(r->topicName, "a/b/c");
         }},
        {"REGACK", datagram(MQTTS_REGACK, u16(3) + u16(5) + Bytes{0}),
         [](void* p) {
             auto* r = static_cast<MQTTS_Ack*>(p);
             EXPECT_EQ(r->topicId, 3);
             EXPECT_EQ(r->msgId, 5);
             EXPECT_EQ(r->returnCode, 0);
         }},
        {"PUBLISH registered id", datagram(MQTTS_PUBLISH, Bytes{0x20} + u16(4) + u16(9) + "hi"),
         [](void* p) {
             auto* r = static_cast<MQTTS_Publish*>(p);
             EXPECT_EQ(MQTTSFlags_qos(r->flags), 1);
             EXPECT_EQ(r->topicId, 4);
             // With topic type 0 the two topic bytes are a registered id. The decoder reports the
             // id and leaves the name null; it does not look it up.
             EXPECT_EQ(r->topicName, nullptr);
             EXPECT_EQ(r->msgId, 9);
             // Compared by length, since publication data need not be text: 9 bytes in all less 7
             // of header, flags, topic and message id leave 2.
             EXPECT_EQ(Bytes(r->data, r->dataLen), "hi");
         }},
        {"PUBLISH short topic", datagram(MQTTS_PUBLISH, Bytes{0x02} + "ab" + u16(0) + "x"),
         [](void* p) {
             auto* r = static_cast<MQTTS_Publish*>(p);
             // With topic type 2 the same two bytes are the name itself, so the id stays 0.
             EXPECT_STREQ(r->topicName, "ab");
             EXPECT_EQ(r->topicId, 0);
             EXPECT_EQ(r->dataLen, 1);
         }},
        {"PUBLISH QoS -1 inline name", datagram(MQTTS_PUBLISH, Bytes{0x60} + u16(5) + u16(0) + "x/y/z" + "hi"),
         [](void* p) {
             auto* r = static_cast<MQTTS_Publish*>(p);
             // With QoS -1 and topic type 0 the topic field is the length of a name that precedes
             // the data. Here it is 5, so "x/y/zhi" splits into "x/y/z" and "hi".
             EXPECT_STREQ(r->topicName, "x/y/z");
             EXPECT_EQ(r->topicId, 0);
             EXPECT_EQ(Bytes(r->data, r->dataLen), "hi");
         }},
        {"PUBLISH QoS -1 predefined", datagram(MQTTS_PUBLISH, Bytes{0x61} + u16(5) + u16(0) + "hi"),
         [](void* p) {
             auto* r = static_cast<MQTTS_Publish*>(p);
             // Differs from the row before only in topic type 1, which turns the 5 back into an id
             // and leaves the whole remainder as data.
             EXPECT_EQ(r->topicId, 5);
             EXPECT_EQ(r->topicName, nullptr);
         }},
        {"PUBACK", datagram(MQTTS_PUBACK, u16(4) + u16(9) + Bytes{0}),
         [](void* p) { EXPECT_EQ(static_cast<MQTTS_Ack*>(p)->msgId, 9); }},
        {"PUBCOMP", datagram(MQTTS_PUBCOMP, u16(10)), [](void* p) { EXPECT_EQ(static_cast<MQTTS_MsgId*>(p)->msgId, 10); }},
        {"PUBREC", datagram(MQTTS_PUBREC, u16(11)), [](void* p) { EXPECT_EQ(static_cast<MQTTS_MsgId*>(p)->msgId, 11); }},
        {"PUBREL", datagram(MQTTS_PUBREL, u16(12)), [](void* p) { EXPECT_EQ(static_cast<MQTTS_MsgId*>(p)->msgId, 12); }},
        {"SUBSCRIBE by name", datagram(MQTTS_SUBSCRIBE, Bytes{0x20} + u16(2) + "s/#"),
         [](void* p) {
             auto* r = static_cast<MQTTS_Subscribe*>(p);
             EXPECT_EQ(r->msgId, 2);
             EXPECT_STREQ(r->topicName, "s/#");
             // With topic type 0 everything after the message id is the topic name, and no id is
             // reported.
             EXPECT_EQ(r->topicId, 0);
         }},
        {"SUBSCRIBE short name", datagram(MQTTS_SUBSCRIBE, Bytes{0x02} + u16(2) + "ab"),
         [](void* p) { EXPECT_STREQ(static_cast<MQTTS_Subscribe*>(p)->topicName, "ab"); }},
        {"SUBSCRIBE predefined", datagram(MQTTS_SUBSCRIBE, Bytes{0x01} + u16(2) + u16(7)),
         [](void* p) {
             auto* r = static_cast<MQTTS_Subscribe*>(p);
             // Topic type 1 makes the last two bytes an id, so there is no name to report.
             EXPECT_EQ(r->topicId, 7);
             EXPECT_EQ(r->topicName, nullptr);
         }},
        {"SUBACK", datagram(MQTTS_SUBACK, Bytes{0x20} + u16(7) + u16(2) + Bytes{0}),
         [](void* p) {
             auto* r = static_cast<MQTTS_Suback*>(p);
             EXPECT_EQ(r->topicId, 7);
             EXPECT_EQ(r->msgId, 2);
         }},
        {"UNSUBSCRIBE", datagram(MQTTS_UNSUBSCRIBE, Bytes{0} + u16(3) + "s/t"),
         [](void* p) { EXPECT_STREQ(static_cast<MQTTS_Subscribe*>(p)->topicName, "s/t"); }},
        {"UNSUBACK", datagram(MQTTS_UNSUBACK, u16(3)), [](void* p) { EXPECT_EQ(static_cast<MQTTS_MsgId*>(p)->msgId, 3); }},
        {"PINGREQ", datagram(MQTTS_PINGREQ, ""), [](void* p) { EXPECT_EQ(static_cast<MQTTS_Pingreq*>(p)->clientID, nullptr); }},
        {"PINGREQ with identifier", datagram(MQTTS_PINGREQ, "dev"),
         [](void* p) { EXPECT_STREQ(static_cast<MQTTS_Pingreq*>(p)->clientID, "dev"); }},
        {"PINGRESP", datagram(MQTTS_PINGRESP, ""), [](void*) {}},
        {"DISCONNECT", datagram(MQTTS_DISCONNECT, ""),
         [](void* p) { EXPECT_EQ(static_cast<MQTTS_Disconnect*>(p)->duration, 0); }},
        {"DISCONNECT with duration", datagram(MQTTS_DISCONNECT, u16(300)),
         [](void* p) { EXPECT_EQ(static_cast<MQTTS_Disconnect*>(p)->duration, 300); }},
        {"WILLTOPICUPD empty", datagram(MQTTS_WILLTOPICUPD, ""),
         [](void* p) { EXPECT_EQ(static_cast<MQTTS_WillTopic*>(p)->willTopic, nullptr); }},
        {"WILLTOPICUPD", datagram(MQTTS_WILLTOPICUPD, Bytes{0x40} + "w/2"),
         [](void* p) {
             auto* r = static_cast<MQTTS_WillTopic*>(p);
             // 0x40 sets only the upper of the two QoS bits, which reads as 2.
             EXPECT_EQ(MQTTSFlags_qos(r->flags), 2);
             EXPECT_STREQ(r->willTopic, "w/2");
         }},
        {"WILLMSGUPD", datagram(MQTTS_WILLMSGUPD, "new"),
         [](void* p) { EXPECT_STREQ(static_cast<MQTTS_WillMsg*>(p)->willMsg, "new"); }},
        // The broker's own 16-bit code, the one-byte code of the published layout, and a bare header.
        {"WILLTOPICRESP of 4 bytes", datagram(MQTTS_WILLTOPICRESP, u16(0)), [](void*) {}},
        {"WILLTOPICRESP of 3 bytes", datagram(MQTTS_WILLTOPICRESP, Bytes{0}), [](void*) {}},
        {"WILLMSGRESP of 2 bytes", datagram(MQTTS_WILLMSGRESP, ""), [](void*) {}},
    };
    for (const DecodeCase& entry : cases) {
        SCOPED_TRACE(entry.name);
        int outcome = 99;
        char* address = nullptr;
        void* packet = read(entry.bytes, &outcome, &address);
        // The lines below dereference the record, so a null one ends the whole test and the
        // remaining rows are not run.
        ASSERT_NE(packet, nullptr);
        // Index 1 is the type only because every row is in the short form; in the long form it
        // would be index 3. The cast to MQTTSHeader relies on each record starting with its
        // header.
        EXPECT_EQ(static_cast<MQTTSHeader*>(packet)->type, static_cast<uint8_t>(entry.bytes[1]));
        // The length in the header is that of the whole datagram, header bytes included: 2 for a
        // bare PINGRESP.
        EXPECT_EQ(static_cast<MQTTSHeader*>(packet)->len, static_cast<int>(entry.bytes.size()));
        char expected[64];
        snprintf(expected, sizeof expected, "127.0.0.1:%d", ntohs(peer_address.sin_port));
        EXPECT_STREQ(address, expected);
        entry.check(packet);
        // Comes after the check, because the names and data the check reads are reached through
        // the record.
        MQTTSPacket_free_packet(packet);
    }
}

TEST_F(MQTTSPacketTest, long_form_publish_of_300_bytes_carries_291_data_bytes)
{
    // 1 flag byte, 2 of topic id, 2 of message id and 291 of data make 296; the long header adds 4
    // for a total of 300.
    Bytes body = Bytes{0x00} + u16(3) + u16(1) + Bytes(291, 'd');
    int outcome = 99;
    auto* packet = static_cast<MQTTS_Publish*>(read(longDatagram(MQTTS_PUBLISH, body), &outcome));
    ASSERT_NE(packet, nullptr);
    EXPECT_EQ(packet->header.len, 300);
    EXPECT_EQ(packet->topicId, 3);
    // The long form costs 9 bytes ahead of the data, 4 of header and 5 of fixed fields, so 300 - 9
    // = 291.
    EXPECT_EQ(packet->dataLen, 291);
    MQTTSPacket_free_packet(packet);
}

TEST_F(MQTTSPacketTest, writer_uses_the_long_form_exactly_from_a_short_length_of_256)
{
    // The length passed in is always the short-form one, body plus 2. 255 is the largest value one
    // byte can hold, so this datagram still goes out in the short form.
    EXPECT_EQ(MQTTSPacket_send(broker, peer_text, 255, MQTTS_WILLMSG, Bytes(253, 'm').data(), 253), 0);
    Bytes shortForm = received();
    ASSERT_EQ(shortForm.size(), 255u);
    EXPECT_EQ(shortForm.substr(0, 2), (Bytes{static_cast<char>(255), MQTTS_WILLMSG}));

    // One byte more no longer fits. The writer switches to a four-byte header, so 254 bytes of
    // body become a datagram of 258, two more than the length passed in.
    EXPECT_EQ(MQTTSPacket_send(broker, peer_text, 256, MQTTS_WILLMSG, Bytes(254, 'm').data(), 254), 0);
    Bytes longForm = received();
    ASSERT_EQ(longForm.size(), 258u);
    // The marker 1, then 258 as 01 02, then the type. The length on the wire is the long total,
    // not the 256 given to the writer.
    EXPECT_EQ(longForm.substr(0, 4), (Bytes{1, 1, 2, MQTTS_WILLMSG}));
    // Both forms read back.
    int outcome = 99;
    void* packet = read(longForm, &outcome);
    ASSERT_NE(packet, nullptr);
    // strlen works because the decoded message is terminated, although the datagram carries no
    // terminator: 258 - 4 = 254.
    EXPECT_EQ(strlen(static_cast<MQTTS_WillMsg*>(packet)->willMsg), 254u);
    MQTTSPacket_free_packet(packet);
}

// A datagram that must give no record, with the outcome the factory reports in its place.
struct RefusalCase {
    const char* name;
    Bytes bytes;
    int outcome;
};

TEST_F(MQTTSPacketTest, wrong_lengths_and_unusable_datagrams_give_no_record)
{
    // The expected outcomes fall into three groups. A consistent datagram whose size or content
    // does not suit its type is refused, such as a PUBLISH that announces a 9-byte name and
    // carries 3. A stated length that differs from the received one is a mismatch, such as 10
    // against 2 + 7 = 9. A header that cannot be read, or an unknown type, is a read failure: {1,
    // 0, 3} states its true size of 3 but ends before the type.
    const RefusalCase cases[] = {
        {"PINGRESP of 3 bytes", datagram(MQTTS_PINGRESP, Bytes{0}), MQTTS_REFUSED},
        {"PUBREL of 5 bytes", datagram(MQTTS_PUBREL, u16(1) + Bytes{0}), MQTTS_REFUSED},
        {"PUBACK of 6 bytes", datagram(MQTTS_PUBACK, u16(1) + u16(2)), MQTTS_REFUSED},
        {"REGACK of 8 bytes", datagram(MQTTS_REGACK, u16(1) + u16(2) + Bytes{0, 0}), MQTTS_REFUSED},
        {"CONNECT of 5 bytes", datagram(MQTTS_CONNECT, Bytes{0, 1, 0}), MQTTS_REFUSED},
        {"PUBLISH of 6 bytes", datagram(MQTTS_PUBLISH, Bytes{0} + u16(1) + Bytes{0}), MQTTS_REFUSED},
        {"PUBLISH shorter than its inline name", datagram(MQTTS_PUBLISH, Bytes{0x60} + u16(9) + u16(0) + "abc"),
         MQTTS_REFUSED},
        {"DISCONNECT of 3 bytes", datagram(MQTTS_DISCONNECT, Bytes{1}), MQTTS_REFUSED},
        {"SUBSCRIBE predefined without its id", datagram(MQTTS_SUBSCRIBE, Bytes{0x01} + u16(2)), MQTTS_REFUSED},
        {"WILLMSGRESP of 5 bytes", datagram(MQTTS_WILLMSGRESP, u16(0) + Bytes{0}), MQTTS_REFUSED},
        {"ADVERTISE of 4 bytes", datagram(MQTTS_ADVERTISE, Bytes{1, 2}), MQTTS_REFUSED},
        {"length byte 10, 9 bytes", Bytes{10, MQTTS_PINGREQ} + "1234567", MQTTS_LENGTH_MISMATCH},
        {"long form stating 9, 10 bytes", Bytes{1} + u16(9) + Bytes{MQTTS_PINGREQ} + "123456", MQTTS_LENGTH_MISMATCH},
        {"one byte", Bytes{1}, MQTTS_READ_FAILED},
        {"long form cut in its length", Bytes{1, 0, 3}, MQTTS_READ_FAILED},
        {"reserved type", datagram(0x03, ""), MQTTS_READ_FAILED},
        {"type beyond the table", datagram(0x40, ""), MQTTS_READ_FAILED},
    };
    for (const RefusalCase& entry : cases) {
        SCOPED_TRACE(entry.name);
        int outcome = 99;
        // With no record there is nothing to release, so the heap check in TearDown also shows
        // that a refusal leaves nothing behind.
        EXPECT_EQ(read(entry.bytes, &outcome), nullptr);
        EXPECT_EQ(outcome, entry.outcome);
    }
}

TEST_F(MQTTSPacketTest, a_datagram_larger_than_the_receive_buffer_is_a_read_failure)
{
    // SetUp has already initialized the codec without a broker state. It is terminated first so
    // that each initialization has its own termination; the one in TearDown pairs with the second.
    MQTTSPacket_terminate();
    BrokerState small{};
    small.max_mqtts_packet_size = 16;
    MQTTSPacket_initialize(&small);
    int outcome = 99;
    // 30 bytes of body and 2 of header make 32, twice the limit of 16. UDP drops the rest of a
    // datagram that is cut on reading, so no remainder is left to be taken for the next one.
    EXPECT_EQ(read(datagram(MQTTS_WILLMSG, Bytes(30, 'x')), &outcome), nullptr);
    EXPECT_EQ(outcome, MQTTS_READ_FAILED);
    // The next datagram that fits reads as usual.
    void* packet = read(datagram(MQTTS_PINGRESP, ""), &outcome);
    EXPECT_NE(packet, nullptr);
    MQTTSPacket_free_packet(packet);
}

// One writer call and the exact datagram it must produce. The function object lets a row name a
// writer directly or wrap it in a lambda that prepares the client first.
struct WriterCase {
    const char* name;
    std::function<int(ClientRecord*)> write;
    Bytes bytes;
};

TEST_F(MQTTSPacketTest, writers_send_exactly_these_bytes)
{
    // The last two values are retain 1 and QoS 2, which appear in the WILLTOPIC row as 0x40 + 0x10
    // = 0x50. The strings are literals, so rows that lend this will to the client take it back
    // before returning.
    WillRecord will{const_cast<char*>("w/t"), const_cast<char*>("bye"), 1, 2};
    MQTTS_Subscribe subscribe{};
    // The two bytes differ, so a writer that swapped them would fail the SUBACK row.
    subscribe.msgId = 0x0102;
    char shortName[] = "ab";
    char one[] = "a";
    char data[] = "hi";
    // Argument order and wire order are not the same thing: the REGACK writer is given message id
    // 7 before topic id 3, but the datagram carries the topic id first. The PUBACK row expects
    // topic id 0 because this client has no registration for the name.
    const WriterCase cases[] = {
        {"ack", [](ClientRecord* c) { return MQTTSPacket_send_ack(c, MQTTS_PINGRESP); }, Bytes{2, MQTTS_PINGRESP}},
        {"ack with msgId", [](ClientRecord* c) { return MQTTSPacket_send_ack_with_msgId(c, MQTTS_PUBREL, 258); },
         Bytes{4, MQTTS_PUBREL, 1, 2}},
        {"CONNACK", [](ClientRecord* c) { return MQTTSPacket_send_connack(c, 0); }, Bytes{3, MQTTS_CONNACK, 0}},
        {"WILLTOPICREQ", MQTTSPacket_send_willTopicReq, Bytes{2, MQTTS_WILLTOPICREQ}},
        {"WILLMSGREQ", MQTTSPacket_send_willMsgReq, Bytes{2, MQTTS_WILLMSGREQ}},
        {"WILLTOPIC", [&](ClientRecord* c) { c->will = &will; int rc = MQTTSPacket_send_willTopic(c); c->will = nullptr; return rc; },
         Bytes{6, MQTTS_WILLTOPIC, 0x50} + "w/t"},
        {"WILLMSG", [&](ClientRecord* c) { c->will = &will; int rc = MQTTSPacket_send_willMsg(c); c->will = nullptr; return rc; },
         Bytes{5, MQTTS_WILLMSG} + "bye"},
        {"CONNECT", [&](ClientRecord* c) {
             // These settings live in the shared client, so they are undone after the call. They
             // give flags 0x08 + 0x04 = 0x0C, and the length is 2 of header, 4 of fixed fields and
             // 6 for "sensor", 12 in all.
             c->cleansession = 1;
             c->keepAliveInterval = 30;
             c->will = &will;
             int rc = MQTTSPacket_send_connect(c);
             c->will = nullptr;
             c->cleansession = 0;
             return rc;
         },
         Bytes{12, MQTTS_CONNECT, 0x0C, 1} + u16(30) + "sensor"},
        {"REGISTER", [](ClientRecord* c) { return MQTTSPacket_send_register(c, 3, "a/b", 7); },
         Bytes{9, MQTTS_REGISTER} + u16(3) + u16(7) + "a/b"},
        {"REGACK", [](ClientRecord* c) { return MQTTSPacket_send_regAck(c, 7, 3, 0); },
         Bytes{7, MQTTS_REGACK} + u16(3) + u16(7) + Bytes{0}},
        {"PUBLISH with topic id", [&](ClientRecord* c) {
             MQTTS_Publish p{};
             // Duplicate 0x80, QoS 1 as 0x20 and retain 0x10 add up to the 0xB0 expected below.
             p.flags = static_cast<uint8_t>(MQTTSFlags_make(1, 1, 1, MQTTS_TOPIC_NORMAL));
             p.topicId = 3;
             p.msgId = 9;
             p.data = data;
             p.dataLen = 2;
             return MQTTSPacket_send_publish(c, &p);
         },
         Bytes{9, MQTTS_PUBLISH, static_cast<char>(0xB0)} + u16(3) + u16(9) + "hi"},
        {"PUBLISH short topic", [&](ClientRecord* c) {
             MQTTS_Publish p{};
             p.flags = static_cast<uint8_t>(MQTTSFlags_make(0, 0, 0, MQTTS_TOPIC_SHORT));
             // A short name travels in the two bytes that otherwise hold the topic id, so the id
             // is left at 0 here.
             p.topicName = shortName;
             p.data = data;
             p.dataLen = 2;
             return MQTTSPacket_send_publish(c, &p);
         },
         Bytes{9, MQTTS_PUBLISH, 0x02} + "ab" + u16(0) + "hi"},
        {"PUBLISH one-character topic", [&](ClientRecord* c) {
             MQTTS_Publish p{};
             p.flags = static_cast<uint8_t>(MQTTSFlags_make(0, 0, 0, MQTTS_TOPIC_SHORT));
             // The topic field always has two bytes, so a one-character name is padded with a zero
             // byte.
             p.topicName = one;
             p.data = data;
             // The length decides, not the pointer: data is set, yet the datagram ends after the
             // message id at 7 bytes.
             p.dataLen = 0;
             return MQTTSPacket_send_publish(c, &p);
         },
         Bytes{7, MQTTS_PUBLISH, 0x02, 'a', 0} + u16(0)},
        {"PUBACK without registration", [](ClientRecord* c) { return MQTTSPacket_send_puback(c, "a/b", 9, 0); },
         Bytes{7, MQTTS_PUBACK} + u16(0) + u16(9) + Bytes{0}},
        {"PUBREC", [](ClientRecord* c) { return MQTTSPacket_send_pubrec(c, 5); }, Bytes{4, MQTTS_PUBREC} + u16(5)},
        {"PUBREL", [](ClientRecord* c) { return MQTTSPacket_send_pubrel(c, 5); }, Bytes{4, MQTTS_PUBREL} + u16(5)},
        {"PUBCOMP", [](ClientRecord* c) { return MQTTSPacket_send_pubcomp(c, 5); }, Bytes{4, MQTTS_PUBCOMP} + u16(5)},
        {"SUBSCRIBE", [](ClientRecord* c) { return MQTTSPacket_send_subscribe(c, "s/#", 1, 4); },
         Bytes{8, MQTTS_SUBSCRIBE, 0x20} + u16(4) + "s/#"},
        {"SUBACK", [&](ClientRecord* c) { return MQTTSPacket_send_subAck(c, &subscribe, 6, 2, 0); },
         Bytes{8, MQTTS_SUBACK, 0x40} + u16(6) + u16(0x0102) + Bytes{0}},
        {"UNSUBACK", [](ClientRecord* c) { return MQTTSPacket_send_unsubAck(c, 4); }, Bytes{4, MQTTS_UNSUBACK} + u16(4)},
        {"PINGREQ", MQTTSPacket_send_pingreq, Bytes{2, MQTTS_PINGREQ}},
        {"PINGRESP", MQTTSPacket_send_pingresp, Bytes{2, MQTTS_PINGRESP}},
        {"DISCONNECT", MQTTSPacket_send_disconnect, Bytes{2, MQTTS_DISCONNECT}},
        {"WILLTOPICRESP", MQTTSPacket_send_willTopicResp, Bytes{4, MQTTS_WILLTOPICRESP, 0, 0}},
        {"WILLMSGRESP", MQTTSPacket_send_willMsgResp, Bytes{4, MQTTS_WILLMSGRESP, 0, 0}},
        {"ADVERTISE", [&](ClientRecord* c) { return MQTTSPacket_send_advertise(c->socket, c->addr, 200, 900); },
         Bytes{5, MQTTS_ADVERTISE, static_cast<char>(200)} + u16(900)},
    };
    for (const WriterCase& entry : cases) {
        SCOPED_TRACE(entry.name);
        EXPECT_EQ(entry.write(&client), 0);
        // Reading after every write keeps the queue empty, so each row is compared with its own
        // datagram.
        EXPECT_EQ(received(), entry.bytes);
    }
}

TEST_F(MQTTSPacketTest, serializers_build_the_fixed_datagrams)
{
    struct Built {
        PacketBuffer packet;
        Bytes bytes;
    };
    // All the buffers are allocated while this array is built, before the first check. A message
    // id of -1 means none and gives the bare two-byte form, while 7 adds two bytes.
    const Built cases[] = {
        {MQTTSPacketSerialize_ack(MQTTS_PINGREQ, -1), Bytes{2, MQTTS_PINGREQ}},
        {MQTTSPacketSerialize_ack(MQTTS_PUBCOMP, 7), Bytes{4, MQTTS_PUBCOMP} + u16(7)},
        {MQTTSPacketSerialize_advertise(1, 60), Bytes{5, MQTTS_ADVERTISE, 1} + u16(60)},
        {MQTTSPacketSerialize_connect(0, 0, 1, 10, "id"), Bytes{8, MQTTS_CONNECT, 0, 1} + u16(10) + "id"},
        {MQTTSSerialize_connack(3), Bytes{3, MQTTS_CONNACK, 3}},
    };
    for (const Built& entry : cases) {
        EXPECT_EQ(Bytes(entry.packet.buffer, static_cast<size_t>(entry.packet.length)), entry.bytes);
        // The cursor must end exactly behind the last byte written, which shows that the length
        // and the bytes stored agree.
        EXPECT_EQ(entry.packet.cursor, entry.packet.buffer + entry.packet.length);
        // The buffer belongs to the caller. The checks above do not stop the test on failure, so
        // every row is still released.
        HEAP_FREE(entry.packet.buffer);
    }
}

TEST_F(MQTTSPacketTest, an_address_that_does_not_convert_sends_nothing)
{
    // In turn: a host name instead of a numeric address, a missing port, a malformed IPv6 address,
    // a port that is not a number, and one above 65535.
    const char* addresses[] = {"nowhere:1884", "127.0.0.1", "[fe80::zz]:1884", "127.0.0.1:port", "127.0.0.1:70000"};
    for (const char* address : addresses) {
        SCOPED_TRACE(address);
        client.addr = const_cast<char*>(address);
        EXPECT_EQ(MQTTSPacket_send_pingresp(&client), -1);
    }
    client.addr = peer_text;
    // One look at the end covers all five attempts. Silence is the expected result, so the wait is
    // short, as a passing run always waits it out.
    EXPECT_EQ(received(200), Bytes());
}

TEST_F(MQTTSPacketTest, an_ipv6_address_text_is_sent_to_without_its_brackets)
{
    int peer6 = socket(AF_INET6, SOCK_DGRAM, 0);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;
    // A machine without an IPv6 loopback skips the test instead of failing it.
    if (peer6 < 0 || bind(peer6, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        GTEST_SKIP() << "no IPv6 loopback";
    socklen_t length = sizeof address;
    getsockname(peer6, reinterpret_cast<sockaddr*>(&address), &length);
    // The fixture's sockets are IPv4 and cannot send to an IPv6 address, so this test opens its
    // own pair and closes it itself. The sender needs no bind; the system gives it a port on the
    // first send.
    int broker6 = socket(AF_INET6, SOCK_DGRAM, 0);
    char text[64];
    snprintf(text, sizeof text, "[::1]:%d", ntohs(address.sin6_port));
    client.socket = broker6;
    client.addr = text;
    EXPECT_EQ(MQTTSPacket_send_pingresp(&client), 0);
    // The writer must leave the client's address text as it was, brackets included, since later
    // sends use the same text.
    EXPECT_STREQ(client.addr, text);
    pollfd ready{peer6, POLLIN, 0};
    EXPECT_EQ(poll(&ready, 1, 2000), 1);
    char buffer[8];
    // A PINGRESP is just the length and the type. The larger buffer would reveal extra bytes.
    EXPECT_EQ(recv(peer6, buffer, sizeof buffer, 0), 2);
    close(peer6);
    close(broker6);
}

// Needs no fixture: the name lookup works without sockets or an initialized codec.
TEST(MQTTSPacketNames, names_of_the_types)
{
    EXPECT_STREQ(MQTTSPacket_name(MQTTS_ADVERTISE), "ADVERTISE");
    // A gap inside the range of types has a name of its own, although the factory rejects a
    // datagram of this type.
    EXPECT_STREQ(MQTTSPacket_name(0x03), "RESERVED");
    EXPECT_STREQ(MQTTSPacket_name(MQTTS_WILLMSGRESP), "WILLMSGRESP");
    // 30 and -1 lie just outside the named range on either side, so the lookup has to check both
    // bounds before using the number.
    EXPECT_STREQ(MQTTSPacket_name(30), "UNKNOWN");
    EXPECT_STREQ(MQTTSPacket_name(-1), "UNKNOWN");
}

} // namespace
