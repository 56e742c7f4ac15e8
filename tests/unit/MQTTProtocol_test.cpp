// Behaviour of the MQTT delivery and session helpers that no client can reach on its own: message identifiers
// across the wrap, the queue limits with their warnings, the sharing of one stored publication, the walk over a
// client tree that survives released records, and the client identifier prefixes.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <sys/socket.h>
#include <unistd.h>

#include "broker/Clients.h"
#include "broker/Protocol.h"
#include "log/FFDC.h"
#include "log/Log.h"
#include "mqtt/MQTTPacket.h"
#include "mqtt/MQTTProtocol.h"
#include "mqtt/MQTTProtocolClient.h"
#include "net/Socket.h"
#include "subs/SubsEngine.h"
#include "util/Heap.h"
#include "util/StackTrace.h"

namespace {

// Stays null when no temporary directory could be made, and the teardown tests for that. It lives
// at namespace scope because the FFDC context is given the address of this pointer, not the text.
char* ffdc_directory = nullptr; // the error-level messages write their reports here

// Set up once before the first test and torn down after the last, since the heap, log, socket and
// FFDC set-up is process-wide; the per-test heap balance is taken on top of it.
class ProtocolEnvironment : public testing::Environment {
public:
    void SetUp() override
    {
        Heap_initialize();
        Log_initialize();
        Log_getSettings()->max_log_entries = 0; // kept log lines would count against the heap balance
        Socket_outInitialize(); // deliveries ask the socket layer about pending writes
        // mkdtemp writes the chosen name over the X characters, so this must be a writable array
        // and not a pointer to a literal.
        static char directory[] = "/tmp/quillmark_mqttprotocol_XXXXXX";
        if (mkdtemp(directory) != nullptr) {
            // Static because ffdc_directory keeps pointing into this string's buffer long after
            // SetUp has returned.
            static std::string prefix = std::string(directory) + "/";
            ffdc_directory = prefix.data();
            FFDCContext context{};
            context.ffdc_output = &ffdc_directory;
            FFDC_setContext(&context);
        }
    }
    void TearDown() override
    {
        Socket_outTerminate();
        // A failed mkdtemp leaves the pointer null, and a filesystem path cannot be built from
        // null.
        if (ffdc_directory != nullptr)
            std::filesystem::remove_all(ffdc_directory);
    }
};
// Initialising this variable registers the environment before main starts the tests. GoogleTest
// takes ownership of the object and deletes it, so nothing here may.
testing::Environment* const environment = testing::AddGlobalTestEnvironment(new ProtocolEnvironment);

// Log lines published while a test runs, by topic: "$SYS/broker/log/<level letter>/<number>".
std::vector<std::string> logged;

// Keeps the topic and drops the text: level letter and message number are both in the topic, so
// tests do not depend on the wording of a message.
void recordLogLine(const char* topic, const char*)
{
    logged.push_back(topic);
}

// Counts exact matches on the whole topic, so the level letter must be right as well as the
// number.
long countLogged(const char* topic)
{
    return std::count(logged.begin(), logged.end(), std::string(topic));
}

// A client record as the CONNECT handler makes it, not connected, in no tree.
ClientRecord* newClient(const char* clientID)
{
    auto* client = static_cast<ClientRecord*>(HEAP_ALLOC(sizeof(ClientRecord)));
    // Tests build on these zeros: msgID 0 makes 1 the first identifier, and discardedMsgs counts
    // up from 0.
    memset(client, 0, sizeof(ClientRecord));
    // Both strings are heap copies, even of literals, because freeClient hands them to HEAP_FREE.
    client->clientID = HEAP_STRDUP(clientID);
    client->addr = HEAP_STRDUP("127.0.0.1:1");
    // Has to follow the memset, which would otherwise wipe the list pointers again.
    Clients_initializeLists(client);
    return client;
}

// Releases a record and everything it holds. The record must already be out of its tree, or the
// tree would keep a dangling pointer. Emptying the lists through the protocol code also gives up
// each message's hold on its stored publication, which the teardown checks.
void freeClient(ClientRecord* client)
{
    MQTTProtocol_emptyMessageList(client->inboundMsgs);
    MQTTProtocol_emptyMessageList(client->outboundMsgs);
    for (LinkedList* queue : client->queuedMsgs)
        MQTTProtocol_emptyMessageList(queue);
    HEAP_FREE(client->clientID);
    HEAP_FREE(client->addr);
    HEAP_FREE(client);
}

Publish publication(const char* topic, const char* payload, int qos = 1)
{
    // Fields not set below stay zero, msgId among them; putInFlight fills that one in itself.
    Publish publish{};
    publish.header = MQTTHeader_make(PUBLISH, 0, qos, 0);
    // Topic and payload are borrowed, not copied, so the caller's strings must outlive the
    // returned Publish. The casts only satisfy the field types.
    publish.topicName = const_cast<char*>(topic);
    publish.payload = const_cast<char*>(payload);
    // The length leaves out the terminating null, so "body" counts as 4 bytes.
    publish.payloadlen = static_cast<int>(strlen(payload));
    return publish;
}

// Every test must give back what it took from the tracked heap and leave the function-entry stack balanced.
class MQTTProtocolTest : public testing::Test {
protected:
    size_t heapAtStart = 0;
    // A shallow copy of the whole broker state. Restoring it puts the old pointers back, so a
    // derived fixture must free the trees and engines it hung there before it calls this class's
    // TearDown.
    BrokerState saved{};

    void SetUp() override
    {
        saved = *bstate;
        bstate->state = RUNNING;
        // Whatever is taken from the tracked heap after this line must be returned by the end of
        // the test. Allocations that are meant to stay belong before it.
        heapAtStart = Heap_get_info()->current_size;
        logged.clear();
        // The receiver is installed before publishing is switched on, and the teardown goes the
        // other way round, so publishing is not left on without a receiver.
        Log_setPublisher(recordLogLine);
        Log_setPublish(1);
    }

    void TearDown() override
    {
        Log_setPublish(0);
        Log_setPublisher(nullptr);
        *bstate = saved;
        // Stored publications sit in one list shared by all clients, so a message that was not
        // released shows up here even when its client record is gone.
        EXPECT_EQ(MQTTProtocol_getState()->publications.count, 0) << "a publication outlived its last holder";
        // Checked for equality, so giving back too much fails as well as giving back too little.
        EXPECT_EQ(Heap_get_info()->current_size, heapAtStart) << "memory left behind";
        EXPECT_EQ(StackTrace_getDepth(), 0);
    }

    // A message in flight with the given identifier.
    void putInFlight(ClientRecord* client, int msgid)
    {
        Publish publish = publication("t", "x");
        publish.msgId = msgid;
        // Null means there is no stored publication to share yet, so each call makes one of its
        // own.
        ClientMessage* shared = nullptr;
        ClientMessage* message = MQTTProtocol_createMessage(&publish, &shared, 1, 0);
        // The outbound list is where MQTTProtocol_assignMsgId finds the identifiers that are still
        // taken.
        LinkedList_append(client->outboundMsgs, message, message->len);
    }
};

// ---- message identifiers --------------------------------------------------------------------------------------

TEST_F(MQTTProtocolTest, FirstIdentifierOfANewSessionIsOne)
{
    ClientRecord* client = newClient("ids");
    EXPECT_EQ(MQTTProtocol_assignMsgId(client), 1);
    EXPECT_EQ(MQTTProtocol_assignMsgId(client), 2);
    freeClient(client);
}

TEST_F(MQTTProtocolTest, IdentifiersAfter65534StartAgainAtOne)
{
    ClientRecord* client = newClient("wrap");
    // msgID holds the last identifier given out, so the next is 65534, and the one after that
    // wraps to 1. 65535 is not used.
    client->msgID = 65533;
    EXPECT_EQ(MQTTProtocol_assignMsgId(client), 65534);
    EXPECT_EQ(MQTTProtocol_assignMsgId(client), 1);
    freeClient(client);
}

TEST_F(MQTTProtocolTest, IdentifiersStillInFlightAreSkippedAfterTheWrap)
{
    ClientRecord* client = newClient("inuse");
    putInFlight(client, 1);
    putInFlight(client, 2);
    putInFlight(client, 4);
    // The search restarts at 1: 1 and 2 are taken, so 3 is given out. The next call goes on from
    // 3, finds 4 taken and gives 5.
    client->msgID = 65534;
    EXPECT_EQ(MQTTProtocol_assignMsgId(client), 3);
    EXPECT_EQ(MQTTProtocol_assignMsgId(client), 5);
    freeClient(client);
}

// ---- queues ---------------------------------------------------------------------------------------------------

TEST_F(MQTTProtocolTest, QueueWarnsAtEightyPercentThenDropsAndCountsBeyondItsLimit)
{
    bstate->max_queued_messages = 10; // 80 % mark 8, discard limit 100
    ClientRecord* client = newClient("queued");
    Publish publish = publication("q", "payload");
    for (int i = 0; i < 10; ++i) {
        // A fresh null pointer in each round makes every queued message bring its own stored
        // publication instead of sharing the previous one.
        ClientMessage* message = nullptr;
        EXPECT_EQ(MQTTProtocol_queuePublish(client, &publish, 1, 0, PRIORITY_NORMAL, &message), 0);
    }
    EXPECT_EQ(Clients_queuedCount(client), 10);
    EXPECT_EQ(countLogged("$SYS/broker/log/W/0145"), 1) << "the 9th message passes the 80 % mark once";

    // The queue is full from here on. Each of these 100 calls drops its message yet returns 0,
    // because the count does not go above the discard limit until drop 101.
    for (int drop = 1; drop <= 100; ++drop) {
        ClientMessage* message = nullptr;
        EXPECT_EQ(MQTTProtocol_queuePublish(client, &publish, 1, 0, PRIORITY_NORMAL, &message), 0);
    }
    EXPECT_EQ(client->discardedMsgs, 100);
    EXPECT_EQ(countLogged("$SYS/broker/log/W/0045"), 3) << "drops 1, 10 and 100 are logged";
    ClientMessage* message = nullptr;
    EXPECT_EQ(MQTTProtocol_queuePublish(client, &publish, 1, 0, PRIORITY_NORMAL, &message), -1)
        << "a drop above the discard limit fails the client";
    EXPECT_EQ(Clients_queuedCount(client), 10);
    freeClient(client);
}

TEST_F(MQTTProtocolTest, PriorityOutsideTheThreeQueuesIsLoggedAndQueuedAsNormal)
{
    ClientRecord* client = newClient("priority");
    Publish publish = publication("p", "x");
    ClientMessage* message = nullptr;
    // Priorities index the queues from 0, so 3 is the first value past the last queue. The call
    // still succeeds and the message is not lost.
    EXPECT_EQ(MQTTProtocol_queuePublish(client, &publish, 1, 0, 3, &message), 0);
    EXPECT_EQ(client->queuedMsgs[PRIORITY_NORMAL]->count, 1);
    EXPECT_EQ(countLogged("$SYS/broker/log/E/-0001"), 1);
    freeClient(client);
}

// ---- shared publications ----------------------------------------------------------------------------------------

TEST_F(MQTTProtocolTest, DeliveriesOfOnePublicationShareOneStoredCopyUntilTheLastLetsGo)
{
    ClientRecord* first = newClient("first");
    ClientRecord* second = newClient("second");
    Publish publish = publication("shared/topic", "body");
    // Passed to both calls: null on the first, which stores the publication and leaves its message
    // here; the second finds it and takes a further reference instead of another copy.
    ClientMessage* shared = nullptr;
    ASSERT_EQ(MQTTProtocol_queuePublish(first, &publish, 1, 0, PRIORITY_HIGH, &shared), 0);
    ASSERT_EQ(MQTTProtocol_queuePublish(second, &publish, 2, 0, PRIORITY_LOW, &shared), 0);

    auto* one = static_cast<ClientMessage*>(first->queuedMsgs[PRIORITY_HIGH]->first->content);
    auto* two = static_cast<ClientMessage*>(second->queuedMsgs[PRIORITY_LOW]->first->content);
    ASSERT_EQ(one->publication, two->publication);
    EXPECT_EQ(one->publication->refcount, 2);
    EXPECT_STREQ(one->publication->topicName, "shared/topic");
    // Compares addresses, not text. The stored topic must be separate because the caller's strings
    // are only borrowed.
    EXPECT_NE(one->publication->topicName, publish.topicName) << "the publication keeps copies";
    // The second delivery is QoS 2, whose first answer from the receiver is PUBREC.
    EXPECT_EQ(two->nextMessageType, PUBREC);
    EXPECT_EQ(MQTTProtocol_getState()->publications.count, 1);

    freeClient(first);
    // Only `two` may be read now; `one` went with the first client.
    EXPECT_EQ(two->publication->refcount, 1);
    freeClient(second);
}

TEST_F(MQTTProtocolTest, RemovingQoS0MessagesKeepsTheOthersAndTheirPublications)
{
    ClientRecord* client = newClient("mixed");
    Publish publish = publication("m", "x");
    for (int qos : {0, 1, 0, 2}) {
        // Null in each round gives four messages with four stored publications. Removing the two
        // QoS 0 messages must therefore leave two of each.
        ClientMessage* message = nullptr;
        ASSERT_EQ(MQTTProtocol_queuePublish(client, &publish, qos, 0, PRIORITY_NORMAL, &message), 0);
    }
    MQTTProtocol_removeQoS0Messages(client->queuedMsgs[PRIORITY_NORMAL]);
    ASSERT_EQ(client->queuedMsgs[PRIORITY_NORMAL]->count, 2);
    EXPECT_EQ(MQTTProtocol_getState()->publications.count, 2);
    freeClient(client);
}

// ---- walking the client trees -------------------------------------------------------------------------------------

TEST_F(MQTTProtocolTest, WalkVisitsEveryRecordLeftWhenRecordsAreReleasedDuringIt)
{
    Tree* tree = Tree_create(Clients_clientIDCompare);
    const std::vector<std::string> ids = {"a", "b", "c", "d", "e", "f", "g"};
    for (const std::string& id : ids)
        Tree_add(tree, newClient(id.c_str()), static_cast<int>(sizeof(ClientRecord)));

    // The first record visited releases two records not visited yet, as a session whose will fails other
    // deliveries would.
    std::vector<std::string> visited;
    std::vector<std::string> released;
    // The tree is changed below through plain Tree_removeKey, which is told nothing of this walk,
    // so the walk itself has to cope with records that vanish.
    ClientWalk walk;
    MQTTProtocol_startWalk(&walk, tree);
    while (ClientRecord* client = MQTTProtocol_nextClient(&walk)) {
        visited.push_back(client->clientID);
        for (const std::string& id : ids) {
            // Acts only during the first visit and spares the current record, whose clientID is
            // still being compared. If "d" came first, "a" and "b" would be released and five
            // records left to visit.
            if (visited.size() == 1 && released.size() < 2 && id != client->clientID) {
                freeClient(static_cast<ClientRecord*>(Tree_removeKey(tree, const_cast<char*>(id.c_str()))));
                released.push_back(id);
            }
        }
    }
    MQTTProtocol_endWalk(&walk);
    std::vector<std::string> expected;
    for (const std::string& id : ids) {
        if (std::find(released.begin(), released.end(), id) == released.end())
            expected.push_back(id);
    }
    // The walk promises no particular order, so the result is sorted before comparing. A record
    // visited twice would still show as a duplicate.
    std::sort(visited.begin(), visited.end());
    EXPECT_EQ(visited, expected) << "each remaining record once, no released one";

    while (tree->count > 0)
        freeClient(static_cast<ClientRecord*>(Tree_removeNodeIndex(tree, tree->index[0].root, 0)));
    Tree_free(tree);
}

// ---- queues behind a pending write ---------------------------------------------------------------------------

// A client on a socket pair whose send buffer is small, in the client tree, so that writes to it go out in parts.
class PendingWriteTest : public MQTTProtocolTest {
protected:
    ClientRecord* client = nullptr;
    int peer = -1;

    void SetUp() override
    {
        // The socket layer's tables grow with the first socket it watches, and stay: one socket comes and goes
        // before the balance is taken.
        int pair[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
        Socket_addSocket(pair[0], 0);
        Socket_close(pair[0]);
        // The socket layer was never given this end, so it is closed directly.
        close(pair[1]);

        MQTTProtocolTest::SetUp();
        // Made after the base SetUp, so the tree counts in the heap balance and must be freed
        // before the base TearDown.
        bstate->clients = Tree_create(Clients_socketCompare);
        Tree_addIndex(bstate->clients, Clients_clientIDCompare);
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
        int small = 4096;
        // The kernel may round or double this size, which does no harm: the test's payload is far
        // larger either way.
        setsockopt(pair[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
        ASSERT_EQ(Socket_addSocket(pair[0], 0), 0);
        Socket_removeNew(pair[0]);
        peer = pair[1];
        client = newClient("slow");
        // Must be set before Tree_add, because the tree's first index orders clients by socket.
        client->socket = pair[0];
        client->connected = 1;
        client->good = 1;
        Tree_add(bstate->clients, client, static_cast<int>(sizeof(ClientRecord)));
    }

    void TearDown() override
    {
        Socket_close(client->socket);
        MQTTProtocol_removePendingWrites(client);
        // The tree finds the record by its socket and identifier, so it has to leave the tree
        // while it is still intact.
        Tree_remove(bstate->clients, client);
        freeClient(client);
        Tree_free(bstate->clients);
        close(peer);
        MQTTProtocolTest::TearDown();
    }

    // Reads what the peer has been sent; true once `text` has been seen in it.
    bool drain(std::string& received, const std::string& text)
    {
        char chunk[65536];
        ssize_t count = 0;
        // MSG_DONTWAIT makes recv return -1 once nothing more is waiting, so the loop ends instead
        // of blocking.
        while ((count = recv(peer, chunk, sizeof(chunk), MSG_DONTWAIT)) > 0)
            received.append(chunk, static_cast<size_t>(count));
        // Searches everything received so far, so a text split across two calls is still found.
        return received.find(text) != std::string::npos;
    }
};

// What was queued because a write was still going out (here a QoS 1 PUBLISH, which is no pending QoS 0 write)
// is sent as soon as that write has finished, at the next pass, not at the next housekeeping.
TEST_F(PendingWriteTest, QueueBehindAPendingWriteMovesOnAsSoonAsTheWriteIsDone)
{
    // 256 KiB cannot fit the small send buffer. The string is named because the Publish below only
    // points at its characters.
    std::string big(256 * 1024, 'b');
    Publish large = publication("t/large", big.c_str(), 1);
    ClientMessage* message = nullptr;
    ASSERT_EQ(Protocol_startOrQueuePublish(client, &large, 1, 0, PRIORITY_NORMAL, &message), MQTTPACKET_SEND_PARTIAL);
    ASSERT_EQ(Socket_noPendingWrites(client->socket), 0) << "the large PUBLISH must be written in parts";
    Publish small = publication("t/after", "queued", 0);
    // Cleared so that the second message is not taken for another delivery of the large
    // publication.
    message = nullptr;
    ASSERT_EQ(Protocol_startOrQueuePublish(client, &small, 0, 0, PRIORITY_NORMAL, &message), 0);
    ASSERT_EQ(Clients_queuedCount(client), 1);

    std::string received;
    // Bounds the loop, so a message that never arrives fails the test instead of hanging it.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    bool arrived = false;
    while (!arrived && std::chrono::steady_clock::now() < until) {
        timeval briefly{0, 1000};
        Socket_getReadySocket(0, &briefly); // continues the write
        MQTTProtocol_checkPendingWrites();  // what the pass does next
        // Reading also makes room for the rest of the write. A QoS 0 PUBLISH carries no packet
        // identifier, so topic and payload are adjacent on the wire and can be matched as one
        // string.
        arrived = drain(received, "t/afterqueued");
    }
    EXPECT_TRUE(arrived) << "the queued message was not sent after the write finished";
    EXPECT_EQ(Clients_queuedCount(client), 0);
    EXPECT_EQ(client->outboundMsgs->count, 1) << "the QoS 1 message waits for its PUBACK";
}

// ---- $SYS values ---------------------------------------------------------------------------------------------

// The broker's own state with an engine and a connected subscriber to "$SYS/broker/#" whose queue is not empty,
// so that every publication it receives is queued where the test can count it.
class SysPublishTest : public MQTTProtocolTest {
protected:
    ClientRecord* watcher = nullptr;

    void SetUp() override
    {
        MQTTProtocolTest::SetUp();
        bstate->subscription_engines = SubscriptionEngines_initialize();
        bstate->clients = Tree_create(Clients_socketCompare);
        Tree_addIndex(bstate->clients, Clients_clientIDCompare);
        bstate->disconnected_clients = Tree_create(Clients_clientIDCompare);
        bstate->mqtts_clients = Tree_create(Clients_addrCompare);
        Tree_addIndex(bstate->mqtts_clients, Clients_clientIDCompare);
        bstate->disconnected_mqtts_clients = Tree_create(Clients_clientIDCompare);
        watcher = newClient("watcher");
        // Only a number to order by; no socket is opened, as the queued message below keeps
        // deliveries from being written.
        watcher->socket = 99;
        watcher->connected = 1;
        watcher->good = 1;
        // This message makes the queue count start at 1, so the first $SYS value brings it to 2.
        Publish first = publication("earlier", "x", 0);
        ClientMessage* message = nullptr;
        MQTTProtocol_queuePublish(watcher, &first, 0, 0, PRIORITY_NORMAL, &message);
        Tree_add(bstate->clients, watcher, static_cast<int>(sizeof(ClientRecord)));
        SubscriptionEngines_subscribe(bstate->subscription_engines, watcher->clientID, "$SYS/broker/#",
                                      0, 0, 0, PRIORITY_NORMAL);
    }

    void TearDown() override
    {
        // Needs the client identifier and the engines, so it comes before both are released.
        MQTTProtocol_removeAllSubscriptions(watcher->clientID);
        Tree_remove(bstate->clients, watcher);
        freeClient(watcher);
        Tree_free(bstate->clients);
        Tree_free(bstate->disconnected_clients);
        Tree_free(bstate->mqtts_clients);
        Tree_free(bstate->disconnected_mqtts_clients);
        // Retained $SYS values are held by the engines, so they must end before the base class
        // compares the heap.
        SubscriptionEngines_terminate(bstate->subscription_engines);
        MQTTProtocolTest::TearDown();
    }

    std::string retainedValue(const char* topic)
    {
        std::string value;
        LinkedList* found = SubscriptionEngines_getRetained(bstate->subscription_engines, topic);
        if (found->count > 0) {
            auto* retained = static_cast<RetainedPublication*>(found->first->content);
            // Copied by length, so the payload needs no terminating null.
            value.assign(retained->payload, static_cast<size_t>(retained->payloadlen));
        }
        // Frees only the result list; the retained publications in it still belong to the engine.
        LinkedList_freeNoContent(found);
        return value;
    }
};

TEST_F(SysPublishTest, ValueIsRetainedAndPublishedAgainOnlyWhenItChanged)
{
    MQTTProtocol_sys_publish("$SYS/broker/uptime", "5 seconds");
    EXPECT_EQ(retainedValue("$SYS/broker/uptime"), "5 seconds");
    EXPECT_EQ(Clients_queuedCount(watcher), 2);

    MQTTProtocol_sys_publish("$SYS/broker/uptime", "5 seconds");
    EXPECT_EQ(Clients_queuedCount(watcher), 2) << "an unchanged value is not published";

    // One character shorter and otherwise the same, so a comparison over the new value's length
    // alone would wrongly call it unchanged.
    MQTTProtocol_sys_publish("$SYS/broker/uptime", "5 second");
    EXPECT_EQ(retainedValue("$SYS/broker/uptime"), "5 second");
    EXPECT_EQ(Clients_queuedCount(watcher), 3) << "a value of another length is";
    EXPECT_EQ(bstate->msgs_received, 0) << "the broker's own publications are not counted";
}

// ---- client identifier prefixes -------------------------------------------------------------------------------------

struct PrefixCase {
    const char* prefix;
    const char* clientID;
    int matches;
};

class PrefixTest : public testing::TestWithParam<PrefixCase> {};

TEST_P(PrefixTest, IdentifierMustBeginWithThePrefix)
{
    const PrefixCase& c = GetParam();
    EXPECT_EQ(Protocol_prefixMatches(const_cast<char*>(c.prefix), const_cast<char*>(c.clientID)), c.matches);
}

// Covers an identifier longer than the prefix, one equal to it, one holding it only further on,
// and one that ends before the prefix does.
INSTANTIATE_TEST_SUITE_P(Prefixes, PrefixTest,
                         testing::Values(PrefixCase{"abc", "abcd", 1}, PrefixCase{"abc", "abc", 1},
                                         PrefixCase{"abc", "xabc", 0}, PrefixCase{"abc", "ab", 0},
                                         PrefixCase{"", "anything", 1}));

} // namespace
