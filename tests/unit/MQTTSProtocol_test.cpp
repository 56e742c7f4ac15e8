// Behaviour of the MQTT-S gateway's registration list and size rule that no device can see on its own: ids from 1,
// the pending registration hidden from lookups, the 16-bit limit of ids, and the datagram size of a publication.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "broker/Clients.h"
#include "log/Log.h"
#include "mqtt/MQTTPacket.h"
#include "mqtts/MQTTSPacket.h"
#include "mqtts/MQTTSProtocol.h"
#include "mqtts/MQTTSProtocolOut.h"
#include "util/Heap.h"
#include "util/StackTrace.h"

namespace {

class GatewayEnvironment : public testing::Environment {
public:
    void SetUp() override
    {
        Heap_initialize();
        Log_initialize();
        Log_getSettings()->max_log_entries = 0; // kept log lines would count against the heap balance
    }
};
testing::Environment* const environment = testing::AddGlobalTestEnvironment(new GatewayEnvironment);

// A gateway client whose datagrams go to a UDP socket of the test, which nobody reads.
class MQTTSRegistrationTest : public testing::Test {
protected:
    void SetUp() override
    {
        saved = *bstate;
        heap_before = Heap_get_info()->current_size;
        sink = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(sink, reinterpret_cast<sockaddr*>(&address), sizeof address);
        socklen_t length = sizeof address;
        getsockname(sink, reinterpret_cast<sockaddr*>(&address), &length);
        snprintf(sink_text, sizeof sink_text, "127.0.0.1:%d", ntohs(address.sin_port));
        memset(&client, 0, sizeof client);
        client.protocol = PROTOCOL_MQTTS;
        client.socket = socket(AF_INET, SOCK_DGRAM, 0);
        client.addr = sink_text;
        client.clientID = const_cast<char*>("device");
        Clients_initializeLists(&client); // message identifiers are chosen against the inflight messages
        client.registrations = LinkedList_create();
    }

    void TearDown() override
    {
        MQTTSProtocol_freePendingExchanges(&client);
        MQTTSProtocol_freeRegistrationList(client.registrations);
        close(client.socket);
        close(sink);
        *bstate = saved;
        EXPECT_EQ(Heap_get_info()->current_size, heap_before);
        EXPECT_EQ(StackTrace_getDepth(), 0);
    }

    BrokerState saved{};
    size_t heap_before = 0;
    int sink = -1;
    char sink_text[64] = {};
    ClientRecord client{};
};

TEST_F(MQTTSRegistrationTest, ids_count_from_one_and_lookups_find_them_both_ways)
{
    EXPECT_EQ(MQTTSProtocol_registerTopic(&client, HEAP_STRDUP("a/b/c"))->id, 1);
    EXPECT_EQ(MQTTSProtocol_registerTopic(&client, HEAP_STRDUP("a/b/d"))->id, 2);
    EXPECT_EQ(MQTTSProtocol_getRegisteredTopicId(&client, "a/b/d"), 2);
    EXPECT_STREQ(MQTTSProtocol_getRegisteredTopicName(&client, 1), "a/b/c");
    EXPECT_EQ(MQTTSProtocol_getRegisteredTopicName(&client, 3), nullptr);
    EXPECT_EQ(MQTTSProtocol_getRegisteredTopicId(&client, "a/b"), 0);
    MQTTSProtocol_emptyRegistrationList(client.registrations);
    EXPECT_EQ(MQTTSProtocol_registerTopic(&client, HEAP_STRDUP("x/y/z"))->id, 1);
}

TEST_F(MQTTSRegistrationTest, a_pending_registration_is_hidden_until_acknowledged)
{
    EXPECT_EQ(MQTTSProtocol_needsRegistration(&client, "temp/1"), 1);
    EXPECT_EQ(MQTTSProtocol_startRegistration(&client, "temp/1"), 0);
    ASSERT_NE(client.pendingRegistration, nullptr);
    EXPECT_EQ(MQTTSProtocol_getRegisteredTopicId(&client, "temp/1"), 0);
    EXPECT_EQ(MQTTSProtocol_getRegisteredTopicName(&client, 1), nullptr);
    EXPECT_EQ(MQTTSProtocol_findTopicId(&client, "temp/1"), 1); // PUBACK names it all the same
    EXPECT_EQ(MQTTSProtocol_needsRegistration(&client, "temp/1"), 1);
    // No second registration while one is pending.
    EXPECT_EQ(MQTTSProtocol_startRegistration(&client, "temp/2"), 0);
    EXPECT_EQ(client.registrations->count, 1);
    MQTTSProtocol_freePendingExchanges(&client);
    EXPECT_EQ(MQTTSProtocol_getRegisteredTopicId(&client, "temp/1"), 1);
    EXPECT_EQ(MQTTSProtocol_needsRegistration(&client, "temp/1"), 0);
}

TEST_F(MQTTSRegistrationTest, short_topics_and_mqtt_clients_need_no_registration)
{
    EXPECT_EQ(MQTTSProtocol_needsRegistration(&client, "ab"), 0);
    EXPECT_EQ(MQTTSProtocol_needsRegistration(&client, "a"), 0);
    EXPECT_EQ(MQTTSProtocol_needsRegistration(&client, ""), 0);
    client.protocol = PROTOCOL_MQTT;
    EXPECT_EQ(MQTTSProtocol_needsRegistration(&client, "long/topic"), 0);
}

TEST_F(MQTTSRegistrationTest, topic_ids_stop_at_65535)
{
    for (int id = 1; id <= 65535; ++id)
        ASSERT_NE(MQTTSProtocol_registerTopic(&client, HEAP_STRDUP(("t/" + std::to_string(id)).c_str())), nullptr);
    EXPECT_EQ(MQTTSProtocol_registerTopic(&client, HEAP_STRDUP("one/too/many")), nullptr); // the name is released
    EXPECT_EQ(MQTTSProtocol_getRegisteredTopicId(&client, "t/65535"), 65535);
}

struct SizeCase {
    int payloadlen;
    const char* topic;
    int qos;
    int fits;
};

TEST_F(MQTTSRegistrationTest, a_publication_fits_when_its_whole_datagram_does)
{
    bstate->max_mqtts_packet_size = 300;
    // A PUBLISH of n data bytes is n + 7 bytes, n + 9 in the long form from a short length of 256 on.
    const SizeCase cases[] = {
        {248, "a/b/c", 1, 1}, {249, "a/b/c", 1, 1}, {291, "a/b/c", 1, 1}, {292, "a/b/c", 1, 0},
        {286, "a/b/c", 3, 1}, {287, "a/b/c", 3, 0}, {291, "ab", 3, 1}, {292, "ab", 3, 0},
    };
    std::string payload(400, 'p');
    for (const SizeCase& entry : cases) {
        SCOPED_TRACE(std::to_string(entry.payloadlen) + " " + entry.topic + " qos " + std::to_string(entry.qos));
        Publish publish{};
        publish.topicName = const_cast<char*>(entry.topic);
        publish.payload = payload.data();
        publish.payloadlen = entry.payloadlen;
        EXPECT_EQ(MQTTSProtocol_fitsDatagram(&client, &publish, entry.qos), entry.fits);
    }
    bstate->max_mqtts_packet_size = 1 << 20; // beyond the 16-bit length field, the field is the limit
    Publish publish{};
    publish.topicName = const_cast<char*>("ab");
    publish.payload = payload.data();
    publish.payloadlen = 65535 - 9;
    EXPECT_EQ(MQTTSProtocol_fitsDatagram(&client, &publish, 0), 1);
    publish.payloadlen = 65535 - 8;
    EXPECT_EQ(MQTTSProtocol_fitsDatagram(&client, &publish, 0), 0);
}

} // namespace

// The outbound client's datagrams take their port from the address text: one without a port gets 1883.
TEST(MQTTSOutboundAddress, anAddressWithoutAPortIsCompletedWith1883)
{
    struct Case {
        const char* given;
        const char* sent;
    } cases[] = {
        {"127.0.0.1", "127.0.0.1:1883"},
        {"127.0.0.1:1884", "127.0.0.1:1884"},
        {"[::1]", "[::1]:1883"},
        {"[::1]:1884", "[::1]:1884"},
    };
    for (const Case& c : cases) {
        char* complete = MQTTSProtocol_completeAddress(c.given);
        EXPECT_STREQ(complete, c.sent);
        Heap_release(__FILE__, __LINE__, complete);
    }
}
