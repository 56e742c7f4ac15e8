// Behaviour of the bridge's pure parts: address texts with IPv4, bracketed IPv6 and default ports, the checks a
// connection gets when it is first seen, client identifiers, notification topics and the topic rewriting table.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "bridge/Bridge.h"
#include "log/Log.h"
#include "mqtt/MQTTPacket.h"
#include "mqtt/MQTTProtocolOut.h"
#include "util/Heap.h"
#include "util/LinkedList.h"

namespace {

class BridgeEnvironment : public testing::Environment {
public:
    void SetUp() override
    {
        Heap_initialize();
        Log_initialize();
    }
};
testing::Environment* const environment = testing::AddGlobalTestEnvironment(new BridgeEnvironment);

struct AddressCase {
    const char* address;
    const char* host; // null: refused
    int port;
};

TEST(BridgeAddress, hostAndPortOfEveryFormOfAddressText)
{
    const std::string longHost(MAX_ADDRESS_HOST, 'h');
    const std::string tooLong(MAX_ADDRESS_HOST + 1, 'h');
    const std::string longAddress = longHost + ":1884";
    const std::string tooLongAddress = tooLong + ":1884";
    const AddressCase cases[] = {
        {"10.0.0.5:1884", "10.0.0.5", 1884},
        {"10.0.0.5", "10.0.0.5", 1883},
        {"[::1]:1884", "[::1", 1884}, // the opening bracket stays for the socket layer
        {"[::1]", "[::1", 1883},
        {"[fe80::1:2]", "[fe80::1:2", 1883},
        {longAddress.c_str(), longHost.c_str(), 1884},
        {tooLongAddress.c_str(), nullptr, 0},
        {tooLong.c_str(), nullptr, 0},
        {"10.0.0.5:", nullptr, 0},
        {"10.0.0.5:0", nullptr, 0},
        {"10.0.0.5:65536", nullptr, 0},
        {"10.0.0.5:18x3", nullptr, 0},
    };
    for (const AddressCase& test : cases) {
        int port = -7;
        const char* host = MQTTProtocol_addressPort(test.address, &port);
        if (test.host == nullptr)
            EXPECT_EQ(host, nullptr) << test.address;
        else {
            ASSERT_NE(host, nullptr) << test.address;
            EXPECT_STREQ(host, test.host) << test.address;
            EXPECT_EQ(port, test.port) << test.address;
        }
    }
}

// A connection record built the way the configuration reader builds one.
struct ConnectionFixture {
    LinkedList* list = nullptr;
    BridgeConnection* connection = nullptr;

    explicit ConnectionFixture(const char* name = "conn")
    {
        connection = Bridge_new_connection(&list, name);
        LinkedList_append(list, connection, sizeof(BridgeConnection));
    }
    ~ConnectionFixture()
    {
        LinkedList_detach(list, connection);
        connection->state = BRIDGE_DELETED;
        Bridge_freeConnection(connection);
        LinkedList_free(list);
    }
    void address(const char* text)
    {
        LinkedList_append(connection->addresses, Heap_strdup(__FILE__, __LINE__, text),
                          static_cast<int>(strlen(text) + 1));
    }
    void topic(const char* pattern, int direction, const char* local, const char* remote)
    {
        BridgeTopic* topic = Bridge_new_topic(pattern);
        topic->direction = direction;
        topic->local_prefix = local ? Heap_strdup(__FILE__, __LINE__, local) : nullptr;
        topic->remote_prefix = remote ? Heap_strdup(__FILE__, __LINE__, remote) : nullptr;
        LinkedList_append(connection->topics, topic, sizeof(BridgeTopic));
    }
};

TEST(BridgeConnectionCheck, unusableAddressesAreDroppedAndAConnectionWithoutAnyIsRefused)
{
    ConnectionFixture fixture;
    fixture.address((std::string(MAX_ADDRESS_HOST + 1, 'h') + ":1883").c_str());
    fixture.address("127.0.0.1:1884");
    EXPECT_EQ(Bridge_checkConnection(fixture.connection), 0);
    ASSERT_EQ(fixture.connection->addresses->count, 1);
    EXPECT_STREQ(static_cast<char*>(fixture.connection->addresses->first->content), "127.0.0.1:1884");

    ConnectionFixture refused("refused");
    refused.address("127.0.0.1:99999");
    EXPECT_EQ(Bridge_checkConnection(refused.connection), -1);

}

// MQTT-S and multicast connections take the same address texts; a multicast one may add an interface after a
// space, which takes no part in the check.
TEST(BridgeConnectionCheck, mqttsAndMulticastAddresses)
{
    struct Case {
        int protocol;
        const char* address;
        bool usable;
    } cases[] = {
        {1, "127.0.0.1:1884", true},
        {1, "127.0.0.1", true},
        {1, "[::1]:1884", true},
        {1, "127.0.0.1:0", false},
        {2, "239.1.2.3:1884", true},
        {2, "239.1.2.3:1884 127.0.0.1", true},
        {2, "[ff02::1]:1884 lo", true},
        {2, "239.1.2.3:port 127.0.0.1", false},
    };
    for (const Case& c : cases) {
        ConnectionFixture fixture("gateway");
        fixture.address(c.address);
        fixture.connection->protocol = c.protocol;
        EXPECT_EQ(Bridge_checkConnection(fixture.connection), c.usable ? 0 : -1) << c.address;
    }
}

TEST(BridgeClientID, hostNameAndConnectionNameOrTheConfiguredIdentifierWithinTwentyThreeCharacters)
{
    ConnectionFixture fixture("uplink");
    char* primary = Bridge_clientID(fixture.connection, false, "gatewayhost.example.org");
    char* secondary = Bridge_clientID(fixture.connection, true, "averyveryverylonghostname");
    EXPECT_STREQ(primary, "gatewayhost.uplink");
    EXPECT_STREQ(secondary, "averyveryveryl-uplink"); // the host name cut to 14 characters
    Heap_release(__FILE__, __LINE__, primary);
    Heap_release(__FILE__, __LINE__, secondary);

    fixture.connection->clientid = Heap_strdup(__FILE__, __LINE__, "bridge-client-0123456789-too-long");
    primary = Bridge_clientID(fixture.connection, false, "host");
    secondary = Bridge_clientID(fixture.connection, true, "host");
    EXPECT_STREQ(primary, "bridge-client-012345678");
    EXPECT_STREQ(secondary, "-ridge-client-012345678");
    Heap_release(__FILE__, __LINE__, primary);
    Heap_release(__FILE__, __LINE__, secondary);
}

TEST(BridgeNotification, theClientIdentifierTakesThePlaceOfTheFirstPercentSOnly)
{
    ConnectionFixture fixture;
    char* topic = Bridge_notificationTopic(fixture.connection, "host.conn");
    EXPECT_STREQ(topic, "$SYS/broker/connection/host.conn/state");
    Heap_release(__FILE__, __LINE__, topic);
    fixture.connection->notification_topic = Heap_strdup(__FILE__, __LINE__, "state/%s/%d%n/%s");
    topic = Bridge_notificationTopic(fixture.connection, "id");
    EXPECT_STREQ(topic, "state/id/%d%n/%s");
    Heap_release(__FILE__, __LINE__, topic);
}

struct RewriteCase {
    const char* topic;
    int direction;           // BRIDGE_INBOUND or BRIDGE_OUTBOUND
    const char* rewritten;   // null: no pattern matches, the topic stays
};

// One connection holding the shapes of pattern a bridge meets: prefixes on both sides, a remote prefix alone, the
// empty pattern, two patterns of which the more specific must win, and an inbound pattern that never goes out.
TEST(BridgeTopicMapping, theMostSpecificMatchingPatternRewritesThePrefixes)
{
    ConnectionFixture fixture;
    fixture.topic("sensors/#", BRIDGE_OUT, "local/", "remote/");
    fixture.topic("#", BRIDGE_IN, nullptr, "r/");
    fixture.topic("", BRIDGE_BOTH, "a/", "b/");
    fixture.topic("x/#", BRIDGE_OUT, "p/", "general/");
    fixture.topic("x/y/#", BRIDGE_OUT, "p/", "specific/");
    fixture.topic("cmd/+", BRIDGE_IN, "in/", "out/");
    const RewriteCase cases[] = {
        {"local/sensors/a", BRIDGE_OUTBOUND, "remote/sensors/a"},
        {"r/x", BRIDGE_INBOUND, "x"},
        {"a/", BRIDGE_OUTBOUND, "b/"},
        {"b/", BRIDGE_INBOUND, "a/"},
        {"a/more", BRIDGE_OUTBOUND, nullptr},
        {"p/x/z", BRIDGE_OUTBOUND, "general/x/z"},
        {"p/x/y/c", BRIDGE_OUTBOUND, "specific/x/y/c"},
        {"out/cmd/go", BRIDGE_INBOUND, "in/cmd/go"},
        {"in/cmd/go", BRIDGE_OUTBOUND, nullptr}, // an inbound pattern carries nothing out
        {"remote/sensors/a", BRIDGE_INBOUND, nullptr}, // nor an outbound one anything in
        {"r/a/#", BRIDGE_INBOUND, nullptr}, // a name with wildcards matches nothing
    };
    for (const RewriteCase& test : cases) {
        Publish publish{};
        publish.topicName = Heap_strdup(__FILE__, __LINE__, test.topic);
        char* original = publish.topicName;
        BridgeTopic* chosen = Bridge_stripAndReplace(fixture.connection, &publish, test.direction);
        if (test.rewritten == nullptr) {
            EXPECT_EQ(chosen, nullptr) << test.topic;
            EXPECT_EQ(publish.topicName, original) << test.topic;
        } else {
            ASSERT_NE(chosen, nullptr) << test.topic;
            EXPECT_STREQ(publish.topicName, test.rewritten) << test.topic;
        }
        // Inbound the old string was released; outbound it is left to the caller.
        if (test.direction == BRIDGE_OUTBOUND && publish.topicName != original)
            Heap_release(__FILE__, __LINE__, original);
        Heap_release(__FILE__, __LINE__, publish.topicName);
    }
}

} // namespace
