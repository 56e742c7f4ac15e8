// The persistence files of retained messages and subscriptions: the exact record layout, what a restart brings
// back, the generations after good, repeated and failed saves, the previous generation after an interrupted save,
// and the readers on good, cut and hostile files. Then the saves on time and on hang-up, and the command file's
// log threshold and bridge connection commands.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "bridge/Bridge.h"
#include "broker/Broker.h"
#include "broker/Clients.h"
#include "log/FFDC.h"
#include "log/Log.h"
#include "log/Messages.h"
#include "persistence/Persistence.h"
#include "subs/SubsEngine.h"
#include "users/Users.h"
#include "util/Heap.h"
#include "util/StackTrace.h"

namespace {

namespace fs = std::filesystem;

class PersistenceEnvironment : public testing::Environment {
public:
    void SetUp() override
    {
        // The heap comes first because the catalogue texts are allocated from it. They stay loaded
        // for the whole run, so the starting figure that each test takes already includes them.
        Heap_initialize();
        Log_initialize();
        Log_getSettings()->max_log_entries = 0; // kept log lines would count against the heap balance
        ASSERT_EQ(Messages_initialize(BROKER_VERSION), 0) << "the catalogue must sit beside the test executable";
    }
};
testing::Environment* const environment = testing::AddGlobalTestEnvironment(new PersistenceEnvironment);

// ---- the bytes of records, as the files hold them -------------------------------------------------------------

std::string le32(int64_t value)
{
    // Going through an unsigned type makes negative values well defined: -5 becomes the bytes FB
    // FF FF FF. The tests use this to write lengths and QoS values that a good file would not
    // hold.
    auto bits = static_cast<uint32_t>(value);
    std::string bytes(4, '\0');
    // The lowest byte goes first whatever the byte order of the machine: 300, which is 0x12C,
    // becomes 2C 01 00 00.
    for (int i = 0; i < 4; ++i)
        bytes[i] = static_cast<char>((bits >> (8 * i)) & 0xFF);
    return bytes;
}

// A length and then the bytes, with no terminator. The length comes from the string's size, so a
// text with a zero byte inside is written whole.
std::string field(const std::string& text)
{
    return le32(static_cast<int64_t>(text.size())) + text;
}

// The payload stands before the topic in the file, the reverse of the parameters. The size is 12
// bytes plus both texts, so topic "a" with payload "1" takes 14, a figure that the offsets
// expected further down build on.
std::string retainedRecord(const std::string& topic, const std::string& payload, int qos = 0)
{
    return field(payload) + le32(qos) + field(topic);
}

// In the file noLocal stands before the QoS, while the parameters have them the other way round.
// The size is 16 bytes plus both texts: 24 for "alice" and "a/+".
std::string subscriptionRecord(const std::string& clientID, const std::string& filter, int qos = 1, int noLocal = 0)
{
    return field(clientID) + le32(noLocal) + le32(qos) + field(filter);
}

// An owner record; the empty user name stands for a session of clients without a user.
std::string ownerRecord(const std::string& clientID, const std::string& username)
{
    // A record without a user ends after the kind, with no empty name behind it. So "kiosk"
    // without a user takes 4 + 5 + 4 = 13 bytes, and "alice" owned by "alice" takes 22.
    return field(clientID) + (username.empty() ? le32(OWNER_NO_USER) : le32(OWNER_USER) + field(username));
}

// Counts occurrences that do not overlap. The part must not be empty, since the search moves on by
// its length.
int count(const std::string& text, const std::string& part)
{
    int found = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        ++found;
    return found;
}

const char* const ALICE = "alice";
const char* const BOB = "bob";

// A broker state configured with persistence in a directory of the test's own; the engine and the disconnected
// clients that the subscription file creates are released at the end, and the heap must be back where it was.
class PersistenceTest : public testing::Test {
protected:
    // Ends with a slash, because file names are appended to it directly, here and in the
    // persistence_location setting.
    std::string dir;
    BrokerState state{};
    // Null until the first restart(), so a test that needs no engine can leave it out and TearDown
    // has nothing to terminate.
    SubscriptionEngines* engine = nullptr;
    size_t heapAtStart = 0;
    std::string log;

    void SetUp() override
    {
        // Taken before anything is allocated for the test, so that TearDown can ask for exactly
        // the same figure once everything is released.
        heapAtStart = Heap_get_info()->current_size;
        char pattern[] = "/tmp/quillmark_persistence_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = std::string(pattern) + "/";
        configure("persistence true\npersistence_location " + dir + "\n");
        // Capturing begins after the configuration is read, so what that printed is not among the
        // lines a test gets from logged().
        testing::internal::CaptureStdout();
    }

    void TearDown() override
    {
        log += testing::internal::GetCapturedStdout();
        if (HasFailure())
            fprintf(stderr, "The log of the test:\n%s", log.c_str()); // what failed was printed while captured
        // The engine goes before the client records, because subscriptions read from a file point
        // at the identifiers stored in those records, which unconfigure() frees.
        if (engine != nullptr)
            SubscriptionEngines_terminate(engine);
        unconfigure();
        // Deleting entries needs write permission on the directory itself, so the owner's rights
        // are added before the removal.
        fs::permissions(dir, fs::perms::owner_all, fs::perm_options::add);
        fs::remove_all(dir);
        EXPECT_EQ(Heap_get_info()->current_size, heapAtStart) << "memory left allocated";
        EXPECT_EQ(StackTrace_getDepth(), 0);
    }

    void configure(const std::string& text)
    {
        std::string name = dir + "test.cfg";
        std::ofstream(name) << text;
        // The old state is overwritten without being released. A test that configures a second
        // time must call unconfigure() first, or the lists and trees of the first state are lost
        // and the heap check in TearDown fails.
        state = BrokerState{};
        state.listeners = LinkedList_create();
        Users_initialize(&state);
        ASSERT_EQ(Persistence_read_config(name.c_str(), &state, 1), 0);
        state.disconnected_clients = Tree_create(Clients_clientIDCompare);
        Bridge_initialize(&state.bridge, nullptr);
        // The configuration file sits in the same directory as the persistence files. It is
        // removed so that files() shows just what the code under test created.
        fs::remove(name);
    }

    void unconfigure()
    {
        TreeNode* node = nullptr;
        // Freeing the tree releases the nodes and the records but not the strings they point to,
        // so the strings have to go while the records can still be reached. The owner is null for
        // a record that has no user.
        while ((node = Tree_nextElement(state.disconnected_clients, node)) != nullptr) {
            auto* client = static_cast<ClientRecord*>(node->content);
            HEAP_FREE(client->clientID); // the record holds its own (empty) message lists
            if (client->owner != nullptr)
                HEAP_FREE(client->owner);
        }
        Tree_free(state.disconnected_clients); // and the records
        Bridge_terminate(&state.bridge);
        Persistence_free_config(&state);
    }

    // Everything logged since the last call, also kept in `log`.
    std::string logged()
    {
        std::string text = testing::internal::GetCapturedStdout();
        log += text;
        // Capturing starts again at once, so the next call returns just the lines printed since
        // this one and TearDown still finds a capture to end. Tests also call this and ignore the
        // result, to set aside lines they don't want to count.
        testing::internal::CaptureStdout();
        return text;
    }

    std::string path(const std::string& name) const { return dir + name; }

    // The names in the directory, in order.
    std::vector<std::string> files() const
    {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir))
            names.push_back(entry.path().filename().string());
        // A directory is listed in no particular order, so the names are sorted before they are
        // compared with a fixed list.
        std::sort(names.begin(), names.end());
        return names;
    }

    // A file that cannot be opened gives the empty string, the same as an empty file. Tests that
    // must tell the two apart look at files() as well.
    std::string contents(const std::string& name) const
    {
        std::ifstream file(path(name), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(file), {});
    }

    // Replaces the whole file and closes it before returning, so a restart on the next line reads
    // the complete bytes.
    void write(const std::string& name, const std::string& bytes) const
    {
        std::ofstream(path(name), std::ios::binary) << bytes;
    }

    // A new engine from the files, as at start-up.
    void restart()
    {
        // Just the engine is replaced. The state and its disconnected clients stay, so a test that
        // wants to see what the files alone bring back calls unconfigure() and configure() before
        // this.
        if (engine != nullptr)
            SubscriptionEngines_terminate(engine);
        engine = SubscriptionEngines_initialize();
        ASSERT_NE(engine, nullptr);
    }

    void retain(const char* topic, const std::string& payload, int qos = 0)
    {
        SubscriptionEngines_setRetained(engine, topic, qos, payload.data(), static_cast<int>(payload.size()));
    }

    // Here noLocal comes last so that it can be left out, but the engine takes it before durable.
    void subscribe(const char* clientID, const char* filter, int qos, int durable, int noLocal = 0)
    {
        SubscriptionEngines_subscribe(engine, clientID, filter, qos, noLocal, durable, 1);
    }

    // "topic=payload@qos" of every retained message not under "$SYS/", in topic order.
    std::vector<std::string> retained() const
    {
        std::vector<std::string> result;
        TreeNode* node = nullptr;
        while ((node = Tree_nextElement(engine->retaineds, node)) != nullptr) {
            auto* message = static_cast<RetainedPublication*>(node->content);
            // The payload is taken by its stored length, so it needs no terminator and may hold
            // zero bytes.
            result.push_back(std::string(message->topicName) + "=" +
                             std::string(message->payload, static_cast<size_t>(message->payloadlen)) + "@" +
                             std::to_string(message->qos));
        }
        return result;
    }

    static void describe(LinkedList* list, std::vector<std::string>* result)
    {
        LinkedListItem* item = nullptr;
        while (LinkedList_next(list, &item)) {
            auto* sub = static_cast<Subscription*>(item->content);
            // The flags appear only when they are set, so the expected text for a plain durable
            // subscription reads "alice a/+ qos 1 durable priority 1", without a word about
            // noLocal.
            result->push_back(std::string(sub->clientID) + " " + sub->topicName + " qos " + std::to_string(sub->qos) +
                              (sub->noLocal ? " noLocal" : "") + (sub->durable ? " durable" : "") + " priority " +
                              std::to_string(sub->priority));
        }
    }

    // Every subscription: wildcard ones in order, then the exact ones by topic, then the "$SYS/" ones.
    std::vector<std::string> subscriptions() const
    {
        std::vector<std::string> result;
        describe(engine->wildcard_subs, &result);
        // This tree has one node per topic, and the content of a node is the list of subscriptions
        // to that topic, not a single subscription.
        TreeNode* node = nullptr;
        while ((node = Tree_nextElement(engine->subs, node)) != nullptr)
            describe(static_cast<LinkedList*>(node->content), &result);
        describe(engine->system_subs, &result);
        return result;
    }

    // Finds the record by client identifier, the order the tree was created with in configure().
    // The result is null when there is no record, which tests use to show that none was made.
    ClientRecord* disconnected(const char* clientID) const
    {
        TreeNode* node = Tree_find(state.disconnected_clients, const_cast<char*>(clientID));
        return node == nullptr ? nullptr : static_cast<ClientRecord*>(node->content);
    }
};

// ---- what a save writes and a restart reads back --------------------------------------------------------------

TEST_F(PersistenceTest, RecordsAreWrittenLittleEndianWithoutTerminators)
{
    restart();
    retain("a/b", "xyz", 1);
    subscribe(ALICE, "c/#", 2, 1, 1);
    ASSERT_EQ(SubscriptionEngines_save(engine), 0);
    // The bytes are spelled out instead of being built by the helpers, so a mistake in the helpers
    // cannot hide here. The length is passed because the text holds zero bytes: 4 + 3 + 4 + 4 + 3
    // = 18 here and 4 + 5 + 4 + 4 + 4 + 3 = 24 below.
    EXPECT_EQ(contents("broker.rms"), std::string("\x03\0\0\0xyz\x01\0\0\0\x03\0\0\0a/b", 18));
    EXPECT_EQ(contents("broker.sub"), std::string("\x05\0\0\0alice\x01\0\0\0\x02\0\0\0\x03\0\0\0c/#", 24));
}

TEST_F(PersistenceTest, RestartBringsBackRetainedMessagesAndDurableSubscriptionsOnly)
{
    restart();
    retain("news/today", "sunny", 1);
    retain("news/tomorrow", "rain");
    retain("$SYS/broker/version", "1.0");
    subscribe(ALICE, "news/#", 1, 1);
    subscribe(ALICE, "news/today", 2, 1, 1);
    subscribe(BOB, "news/today", 0, 0);     // not durable
    subscribe(BOB, "$SYS/broker/#", 0, 1);  // "$SYS/" subscriptions are never saved
    ASSERT_EQ(SubscriptionEngines_save(engine), 0);
    EXPECT_EQ(engine->changes, 0);

    restart();
    EXPECT_EQ(retained(), (std::vector<std::string>{"news/today=sunny@1", "news/tomorrow=rain@0"}));
    EXPECT_EQ(engine->system_retaineds->count, 0);
    EXPECT_EQ(subscriptions(), (std::vector<std::string>{"alice news/# qos 1 durable priority 1",
                                                         "alice news/today qos 2 noLocal durable priority 1"}));
    EXPECT_EQ(engine->changes, 0) << "what was read back is no change to save";

    // Alice is a persistent session that is not connected: one record for both subscriptions, which refer to it.
    ASSERT_EQ(state.disconnected_clients->count, 1);
    ClientRecord* alice = disconnected(ALICE);
    ASSERT_NE(alice, nullptr);
    EXPECT_EQ(alice->socket, 0);
    EXPECT_EQ(alice->cleansession, 0u);
    EXPECT_EQ(alice->connected, 0u);
    ASSERT_NE(alice->inboundMsgs, nullptr);
    ASSERT_NE(alice->outboundMsgs, nullptr);
    for (LinkedList* queue : alice->queuedMsgs)
        ASSERT_NE(queue, nullptr);
    auto* first = static_cast<Subscription*>(engine->wildcard_subs->first->content);
    // This compares two pointers, not two texts: the subscription has to use the string inside the
    // client record. TearDown relies on the same link when it releases the engine first.
    EXPECT_EQ(first->clientID, alice->clientID);

    // Both of Alice's subscriptions match this topic, yet she is listed once, with the higher QoS:
    // 2 from the exact filter, not 1 from "news/#". Her noLocal flag does not matter, since the
    // publisher is another client.
    LinkedList* subscribers = SubscriptionEngines_getSubscribers(engine, "news/today", "publisher");
    ASSERT_EQ(subscribers->count, 1);
    EXPECT_EQ(static_cast<Subscription*>(subscribers->first->content)->qos, 2);
    // The list belongs to the caller. Left unfreed, it would show up in the heap check of
    // TearDown.
    LinkedList_free(subscribers);
    // The first restart found no files. The second read three: retained messages, session owners
    // and subscriptions.
    EXPECT_EQ(count(logged(), "TQXRB0011I"), 3);
}

TEST_F(PersistenceTest, SubscriptionOfAKnownDisconnectedClientRefersToItsRecord)
{
    write("broker.sub", subscriptionRecord("carol", "x/y"));
    // The record takes over the duplicated identifier, and unconfigure() frees it. It has to be in
    // the tree before the restart, because the reader looks there before it makes a record of its
    // own.
    ClientRecord* carol = Persistence_createDefaultClient(HEAP_STRDUP("carol"));
    Tree_add(state.disconnected_clients, carol, static_cast<int>(sizeof(ClientRecord)));
    restart();
    EXPECT_EQ(state.disconnected_clients->count, 1);
    TreeNode* node = Tree_nextElement(engine->subs, nullptr);
    ASSERT_NE(node, nullptr);
    // Equal pointers, not just equal names, show that the record already present was used. A
    // second record with the same name would pass a comparison of texts.
    EXPECT_EQ(static_cast<Subscription*>(static_cast<LinkedList*>(node->content)->first->content)->clientID,
              carol->clientID);
}

TEST_F(PersistenceTest, FirstStartReportsEveryFileMissingAndCreatesNothing)
{
    restart();
    std::string text = logged();
    EXPECT_EQ(count(text, "TQXRB0010W"), 3) << text; // retained messages, session owners, subscriptions
    EXPECT_EQ(files(), std::vector<std::string>{});
    EXPECT_EQ(retained().size(), 0u);
}

TEST_F(PersistenceTest, PersistenceOffOpensNoFileAndWritesFail)
{
    unconfigure();
    // Without the line "persistence true", persistence is off even though a location is given.
    // Opening then gives null, a write reports -1 because no file is open, and closing still
    // succeeds.
    configure("persistence_location " + dir + "\n");
    EXPECT_EQ(Persistence_open_retained('w'), nullptr);
    EXPECT_EQ(Persistence_write_retained("x", 1, 0, "t"), -1);
    EXPECT_EQ(Persistence_close_common(0), 0);
    EXPECT_EQ(Persistence_open_subscriptions('r'), nullptr);
    EXPECT_EQ(files(), std::vector<std::string>{});
    EXPECT_EQ(count(logged(), "TQXRB"), 0);
}

// ---- generations ------------------------------------------------------------------------------------------------

TEST_F(PersistenceTest, GoodSavesKeepTheCurrentAndThePreviousGeneration)
{
    restart();
    subscribe(ALICE, "s", 0, 1);
    // The first save finds nothing to move aside. The second turns the current files into the
    // previous generation, and the third shows that the number of files stops growing at six.
    const std::vector<std::string> expected[] = {
        {"broker.own", "broker.rms", "broker.sub"},
        {"broker.1ms", "broker.1ub", "broker.1wn", "broker.own", "broker.rms", "broker.sub"},
        {"broker.1ms", "broker.1ub", "broker.1wn", "broker.own", "broker.rms", "broker.sub"},
    };
    for (int save = 0; save < 3; ++save) {
        retain("t", std::string("v") + std::to_string(save));
        ASSERT_EQ(SubscriptionEngines_save(engine), 0);
        EXPECT_EQ(files(), expected[save]) << "after save " << save + 1;
        EXPECT_EQ(contents("broker.rms"), retainedRecord("t", std::string("v") + std::to_string(save)));
        if (save > 0) {
            // After the third save the current file holds "v2" and the previous one "v1", while
            // "v0" is gone.
            EXPECT_EQ(contents("broker.1ms"), retainedRecord("t", std::string("v") + std::to_string(save - 1)));
        }
    }
}

// The temporary file cannot be created when its name is taken by a directory, whoever runs the test.
TEST_F(PersistenceTest, SaveThatCannotCreateItsFileLeavesEveryGenerationAndKeepsCounting)
{
    restart();
    subscribe(ALICE, "s", 0, 1);
    retain("t", "first");
    ASSERT_EQ(SubscriptionEngines_save(engine), 0);
    retain("t", "second");
    ASSERT_EQ(SubscriptionEngines_save(engine), 0);
    // Two good saves have left a current and a previous file before the name is blocked. That way
    // the test can see whether the failed save moves either of them.
    fs::create_directory(path("broker.rms.tmp"));
    logged();

    retain("t", "third");
    EXPECT_EQ(SubscriptionEngines_save(engine), -1);
    std::string text = logged();
    EXPECT_EQ(count(text, "TQXRB0009W"), 1) << text;
    EXPECT_EQ(count(text, "TQXRB0147W"), 1) << text;
    EXPECT_EQ(count(text, "TQXRB0148W"), 0) << "the subscription files are left alone";
    // Still "second" and "first". Had the current file been moved aside before the new one was
    // written, "first" would be lost and broker.rms missing.
    EXPECT_EQ(contents("broker.rms"), retainedRecord("t", "second"));
    EXPECT_EQ(contents("broker.1ms"), retainedRecord("t", "first"));
    EXPECT_EQ(files(), (std::vector<std::string>{"broker.1ms", "broker.1ub", "broker.1wn", "broker.own", "broker.rms",
                                                 "broker.rms.tmp", "broker.sub"}));
    // The one change counted is the third retain, since the good save before it brought the
    // counter back to 0.
    EXPECT_EQ(engine->changes, 1) << "the next autosave must try again";
}

TEST_F(PersistenceTest, SaveIntoAMissingDirectoryFailsAndCreatesNothing)
{
    unconfigure();
    // The location is a subdirectory that nobody creates, while files() lists its parent. An empty
    // list therefore also shows that the save did not make the directory.
    configure("persistence true\npersistence_location " + dir + "missing/\n");
    restart();
    logged();
    subscribe(ALICE, "s", 0, 1); // only subscriptions: still a failed save, since nothing could be written
    EXPECT_EQ(SubscriptionEngines_save(engine), -1);
    std::string text = logged();
    EXPECT_EQ(count(text, "TQXRB0009W"), 1) << text;
    EXPECT_EQ(count(text, "TQXRB0147W"), 1) << text;
    EXPECT_EQ(files(), std::vector<std::string>{});
    EXPECT_EQ(engine->changes, 1);
}

// A crash between moving the current file aside and putting the new one in place leaves the previous generation
// complete and a temporary file that may be cut anywhere.
TEST_F(PersistenceTest, InterruptedSaveIsReadFromThePreviousGenerationAndTheNextSaveKeepsIt)
{
    write("broker.1ms", retainedRecord("t", "last good"));
    // Six bytes are the length field and the first two letters of the payload. Nothing of "half"
    // may appear after the restart, since the temporary file is not a source to read from.
    write("broker.rms.tmp", retainedRecord("t", "half").substr(0, 6));
    write("broker.1ub", subscriptionRecord("alice", "s"));
    restart();
    EXPECT_EQ(retained(), std::vector<std::string>{"t=last good@0"});
    EXPECT_EQ(subscriptions().size(), 1u);
    std::string text = logged();
    EXPECT_EQ(count(text, "is missing; reading the previous generation " + path("broker.1ms")), 1) << text;
    // Two files are read, both from the previous generation. There is no owner file of either
    // generation.
    EXPECT_EQ(count(text, "TQXRB0011I"), 2) << text;

    retain("t", "new");
    ASSERT_EQ(SubscriptionEngines_save(engine), 0);
    EXPECT_EQ(contents("broker.rms"), retainedRecord("t", "new"));
    // There was no current file to move aside, so the save must leave the previous one in place.
    // Removing it first would throw away the last complete copy before the new one is known to be
    // good.
    EXPECT_EQ(contents("broker.1ms"), retainedRecord("t", "last good"));
    // The leftover temporary file is gone, because the save writes over it and then renames it.
    // broker.1wn is absent because no owner file existed before this save.
    EXPECT_EQ(files(), (std::vector<std::string>{"broker.1ms", "broker.1ub", "broker.own", "broker.rms",
                                                 "broker.sub"}));
}

// ---- readers on good, cut and hostile files ---------------------------------------------------------------------

struct FileCase {
    // Also becomes part of the test's name through the generators below, so it may hold letters
    // and digits only, and no two entries of one table may share it.
    const char* name;
    std::string bytes;
    std::vector<std::string> restored; // retained(), or subscriptions()
    std::vector<std::string> log;      // parts each logged once
};

// GoogleTest finds this by argument type and prints the name when a case fails, instead of the
// bytes of the structure.
void PrintTo(const FileCase& file, std::ostream* out)
{
    *out << file.name;
}

// These strings stand above the tables because objects in one source file are initialized in
// order, and the tables are built from them.
const std::string GOOD_A = retainedRecord("a", "1");
const std::string GOOD_B = retainedRecord("b", "2", 2);

// Two kinds of damage are told apart. A length that cannot be right hides where the next record
// begins, so reading stops there. A record with sound lengths but an unacceptable topic or QoS is
// dropped and the next one is read. Offsets count from the start of the file: after the 14 bytes
// of GOOD_A, a payload field of 5 bytes and a QoS of 4, the topic length stands at 23.
const FileCase RETAINED_CASES[] = {
    {"TwoGoodRecords", GOOD_A + GOOD_B, {"a=1@0", "b=2@2"}, {}},
    {"EmptyFile", "", {}, {}},
    {"ZeroPayloadLength", le32(0) + le32(0) + field("a"), {}, {"payload length 0 is not above 0 at offset 0"}},
    {"NegativeTopicLength", GOOD_A + field("x") + le32(0) + le32(-5) + "abcde", {"a=1@0"},
     {"topic length -5 is not above 0 at offset 23"}},
    {"HugePayloadLength", GOOD_A + le32(0x7FFFFFFF) + "xx", {"a=1@0"},
     {"payload length 2147483647 is more than the 2 bytes left at offset 14"}},
    {"TopicLengthPastTheEnd", GOOD_A + field("x") + le32(0) + le32(10) + "abc", {"a=1@0"},
     {"topic length 10 is more than the 3 bytes left at offset 23"}},
    {"CutInsideALengthField", GOOD_A + "\x01\x00", {"a=1@0"}, {"the record is cut short at offset 14"}},
    {"WildcardSysInvalidAndZeroByteTopicsAreDropped",
     retainedRecord("a/#", "w") + retainedRecord("$SYS/x", "s") + retainedRecord("a/#/b", "i") +
         retainedRecord(std::string("c\0d", 3), "z") + GOOD_B,
     {"b=2@2"},
     {"TQXRB0066I Retained message on topic a/# not", "topic $SYS/x not", "topic a/#/b not", "topic c not"}},
    {"QosOutsideTheRangeIsDropped", retainedRecord("q", "x", 3) + GOOD_A, {"a=1@0"}, {"its QoS 3 is not 0, 1 or 2"}},
    {"TopicThatComesTwiceKeepsItsLaterMessage", retainedRecord("a", "old") + retainedRecord("a", "new"), {"a=new@0"},
     {}},
};

class RetainedFileTest : public PersistenceTest, public testing::WithParamInterface<FileCase> {};

TEST_P(RetainedFileTest, LoadsWhatIsSoundBeforeTheBadPoint)
{
    const FileCase& file = GetParam();
    write("broker.rms", file.bytes);
    restart();
    EXPECT_EQ(retained(), file.restored);
    std::string text = logged();
    for (const std::string& part : file.log)
        EXPECT_EQ(count(text, part), 1) << "\"" << part << "\" in\n" << text;
    // The lines for refused topics carry TQXRB0066I, so they are subtracted from the expected
    // parts and the remainder must equal the number of TQXRB-0001W lines. With four refused topics
    // that is 4 - 4 = 0. A case without expected parts must log no such line at all.
    EXPECT_EQ(count(text, "TQXRB-0001W"), static_cast<int>(file.log.size()) - count(text, "TQXRB0066I")) << text;
}

INSTANTIATE_TEST_SUITE_P(Persistence, RetainedFileTest, testing::ValuesIn(RETAINED_CASES),
                         [](const testing::TestParamInfo<FileCase>& param) { return std::string(param.param.name); });

// 24 bytes long, so the record after it starts at offset 24. With "bob", a noLocal value and a QoS
// behind it, the filter length stands at 24 + 7 + 4 + 4 = 39.
const std::string GOOD_SUB = subscriptionRecord("alice", "a/+", 1);
const std::string GOOD_SUB_TEXT = "alice a/+ qos 1 durable priority 1";

// The expected subscriptions follow the order of subscriptions(), not that of the file: Alice's
// wildcard filter comes before Bob's exact one. A bad QoS, filter or identifier costs one record,
// while a bad length ends the reading.
const FileCase SUBSCRIPTION_CASES[] = {
    {"GoodRecordsOfTwoClients", GOOD_SUB + subscriptionRecord("bob", "b", 0, 1),
     {GOOD_SUB_TEXT, "bob b qos 0 noLocal durable priority 1"}, {}},
    {"QosOutsideTheRangeIsDropped", subscriptionRecord("bob", "b", 3) + subscriptionRecord("bob", "c", -1) + GOOD_SUB,
     {GOOD_SUB_TEXT}, {"client bob to b at offset 0 not restored: the QoS is not 0, 1 or 2", "client bob to c"}},
    {"InvalidFilterIsDropped", subscriptionRecord("bob", "a/#/b") + GOOD_SUB, {GOOD_SUB_TEXT},
     {"to a/#/b at offset 0 not restored: the topic filter is not valid"}},
    {"ZeroByteInsideTheIdentifierIsDropped", subscriptionRecord(std::string("bo\0b", 4), "b") + GOOD_SUB,
     {GOOD_SUB_TEXT}, {"the client identifier holds a zero byte"}},
    {"EmptyFilterEndsTheReading", GOOD_SUB + field("bob") + le32(0) + le32(0) + le32(0), {GOOD_SUB_TEXT},
     {"topic filter length 0 is not above 0 at offset 39"}},
    {"HugeIdentifierLength", GOOD_SUB + le32(0x40000000) + "bob", {GOOD_SUB_TEXT},
     {"client identifier length 1073741824 is more than the 3 bytes left at offset 24"}},
};

class SubscriptionFileTest : public PersistenceTest, public testing::WithParamInterface<FileCase> {};

TEST_P(SubscriptionFileTest, LoadsWhatIsSoundAndMakesClientsOnlyForIt)
{
    const FileCase& file = GetParam();
    write("broker.sub", file.bytes);
    restart();
    EXPECT_EQ(subscriptions(), file.restored);
    std::string text = logged();
    for (const std::string& part : file.log)
        EXPECT_EQ(count(text, part), 1) << "\"" << part << "\" in\n" << text;
    // A client record exactly for each client with a restored subscription: a dropped one leaves none behind.
    int clients = 0;
    for (const std::string clientID : {"alice", "bob"}) {
        // A search from position 0 that must match there is a test for a prefix. The space after
        // the name keeps a longer identifier with the same beginning from matching.
        bool restored = std::any_of(file.restored.begin(), file.restored.end(),
                                    [&](const std::string& sub) { return sub.rfind(clientID + " ", 0) == 0; });
        EXPECT_EQ(disconnected(clientID.c_str()) != nullptr, restored) << clientID;
        clients += restored;
    }
    // The total also catches records under names the loop does not ask for, such as "bo", which is
    // what is left of the identifier with a zero byte when it is read as a C string.
    EXPECT_EQ(state.disconnected_clients->count, clients);
}

INSTANTIATE_TEST_SUITE_P(Persistence, SubscriptionFileTest, testing::ValuesIn(SUBSCRIPTION_CASES),
                         [](const testing::TestParamInfo<FileCase>& param) { return std::string(param.param.name); });

TEST_F(PersistenceTest, FileCutAnywhereInItsLastRecordReadsBackEveryEarlierRecord)
{
    const std::string last = retainedRecord("last/topic", "payload");
    const std::string lastSub = subscriptionRecord("bob", "last/filter");
    // The two records are 29 and 30 bytes long, and cut runs from 1 to 28, so both files end
    // inside their last record each time. A cut of 0 is left out because the file would then end
    // cleanly after the first record, with nothing to report.
    for (size_t cut = 1; cut < last.size(); ++cut) {
        write("broker.rms", GOOD_A + last.substr(0, cut));
        // The minimum keeps the subscription record incomplete even if it were the shorter of the
        // two.
        write("broker.sub", GOOD_SUB + lastSub.substr(0, std::min(cut, lastSub.size() - 1)));
        restart();
        EXPECT_EQ(retained(), std::vector<std::string>{"a=1@0"}) << "cut after " << cut << " bytes";
        EXPECT_EQ(subscriptions(), std::vector<std::string>{GOOD_SUB_TEXT}) << "cut after " << cut << " bytes";
        // Two lines are expected, one from each of the damaged files.
        EXPECT_EQ(count(logged(), "the rest of the file is not read"), 2) << "cut after " << cut << " bytes";
    }
}

TEST_F(PersistenceTest, RandomBytesNeverCrashAndNeverAllocateTheirStatedSizes)
{
    // A fixed seed, and plain use of the generator's numbers instead of a distribution, give the
    // same bytes on each run and platform, so a failing round can be repeated.
    std::mt19937 random(20240601);
    for (int round = 0; round < 200; ++round) {
        // 0 to 63 bytes, which covers the empty file and files too short for a single length
        // field.
        std::string bytes(random() % 64, '\0');
        for (char& byte : bytes)
            byte = static_cast<char>(random());
        write("broker.rms", bytes);
        write("broker.sub", bytes);
        write("broker.own", bytes);
        size_t before = Heap_get_info()->current_size;
        restart();
        // The peak is checked, not the current size, because a large block could have been freed
        // again by now. Four random bytes can state a length of up to 2147483647, and a reader
        // that allocated it before comparing it with the bytes left would go far beyond the
        // 1048576 bytes granted here.
        EXPECT_LT(Heap_get_info()->max_size, before + (1u << 20)) << "round " << round;
    }
    logged();
}

// ---- the owners of sessions --------------------------------------------------------------------------------------

TEST_F(PersistenceTest, OwnersOfPersistentSessionsAreSavedAndComeBackOnTheirRecords)
{
    restart();
    subscribe(ALICE, "a/#", 1, 1);
    // owned and owner are separate facts. A null owner with owned set means that the session was
    // claimed by clients without a user, and owned not set means that nobody has claimed it. The
    // table has both, and the file must keep them apart.
    const struct {
        const char* clientID;
        const char* owner;
        bool owned;
        bool clean;
    } sessions[] = {
        {"alice", "alice", true, false},  // read back with her subscription
        {"kiosk", nullptr, true, false},  // a session of clients without a user
        {"legacy", nullptr, false, false}, // nobody has claimed it: no record
        {"brief", "bob", true, true},      // clean session: forgotten at its end, no record
    };
    for (const auto& session : sessions) {
        ClientRecord* client = disconnected(session.clientID);
        if (client == nullptr) {
            client = Persistence_createDefaultClient(HEAP_STRDUP(session.clientID));
            Tree_add(state.disconnected_clients, client, static_cast<int>(sizeof(ClientRecord)));
        }
        client->owned = session.owned;
        // A copy on the tracked heap, because unconfigure() frees the owner with HEAP_FREE. A
        // string literal could not be released that way.
        client->owner = (session.owner == nullptr) ? nullptr : HEAP_STRDUP(session.owner);
        client->cleansession = session.clean;
    }
    ASSERT_EQ(SubscriptionEngines_save(engine), 0);
    // One record per owned persistent session, in the order of the client tree.
    const std::string own = contents("broker.own");
    const std::string records[] = {ownerRecord("alice", "alice"), ownerRecord("kiosk", "")};
    // 22 bytes for alice and 13 for kiosk make 35. With the size fixed and both records found,
    // there is no room for one of "legacy" or "brief". The order of the two is not checked.
    EXPECT_EQ(own.size(), records[0].size() + records[1].size());
    for (const std::string& record : records)
        EXPECT_NE(own.find(record), std::string::npos);
    EXPECT_EQ(contents("broker.sub"), subscriptionRecord("alice", "a/#")) << "the subscription format stays as it was";

    // This throws away the client records made above, so whatever is found after the restart can
    // have come only from the files.
    unconfigure();
    configure("persistence true\npersistence_location " + dir + "\n");
    restart();
    // Alice is named in both the owner and the subscription file and still gets one record. Kiosk
    // has no subscription, so its record comes from the owner file alone.
    ASSERT_EQ(state.disconnected_clients->count, 2);
    ClientRecord* alice = disconnected(ALICE);
    ASSERT_NE(alice, nullptr);
    EXPECT_TRUE(alice->owned);
    EXPECT_STREQ(alice->owner, "alice");
    ClientRecord* kiosk = disconnected("kiosk");
    ASSERT_NE(kiosk, nullptr);
    EXPECT_TRUE(kiosk->owned);
    EXPECT_EQ(kiosk->owner, nullptr);
    EXPECT_EQ(subscriptions(), std::vector<std::string>{"alice a/# qos 1 durable priority 1"});
}

// The offsets follow from the 22 bytes of the first record. The kind of the second stands at 22 +
// 7 = 29, and its user name length 4 bytes later, at 33. An unknown kind ends the reading because
// it does not tell whether a name follows. In the last case the name replaced must also be freed,
// or the heap check in TearDown fails.
const FileCase OWNER_CASES[] = {
    {"GoodRecords", ownerRecord("alice", "alice") + ownerRecord("kiosk", ""), {"alice=alice", "kiosk="}, {}},
    {"UnknownKindEndsTheReading", ownerRecord("alice", "alice") + field("bob") + le32(7) + field("bob"),
     {"alice=alice"}, {"the owner kind 7 is neither 0 nor 1 at offset 29"}},
    {"ZeroByteInANameIsDropped", ownerRecord("bob", std::string("b\0b", 3)) + ownerRecord("carol", "carol"), {"carol=carol"},
     {"owner record of client bob at offset 0 not restored"}},
    {"CutUserName", ownerRecord("alice", "alice") + field("bob") + le32(OWNER_USER) + le32(50) + "bo",
     {"alice=alice"}, {"user name length 50 is more than the 2 bytes left at offset 33"}},
    {"ClientNamedTwiceKeepsItsLaterOwner", ownerRecord("alice", "mallory") + ownerRecord("alice", "alice"),
     {"alice=alice"}, {}},
};

class OwnerFileTest : public PersistenceTest, public testing::WithParamInterface<FileCase> {};

TEST_P(OwnerFileTest, LoadsWhatIsSoundBeforeTheBadPoint)
{
    const FileCase& file = GetParam();
    write("broker.own", file.bytes);
    restart();
    std::vector<std::string> owners;
    TreeNode* node = nullptr;
    while ((node = Tree_nextElement(state.disconnected_clients, node)) != nullptr) {
        auto* client = static_cast<ClientRecord*>(node->content);
        EXPECT_TRUE(client->owned);
        // A null owner is shown as nothing after the equals sign, so a session without a user
        // reads "kiosk=".
        owners.push_back(std::string(client->clientID) + "=" + (client->owner ? client->owner : ""));
    }
    std::sort(owners.begin(), owners.end());
    EXPECT_EQ(owners, file.restored);
    std::string text = logged();
    for (const std::string& part : file.log)
        EXPECT_EQ(count(text, part), 1) << "\"" << part << "\" in\n" << text;
}

INSTANTIATE_TEST_SUITE_P(Persistence, OwnerFileTest, testing::ValuesIn(OWNER_CASES),
                         [](const testing::TestParamInfo<FileCase>& param) { return std::string(param.param.name); });

TEST_F(PersistenceTest, SubscriptionsReadBackAreHeldToTheirOwnersRulesAsTheyAreNow)
{
    write("broker.pwd", "alice:plain\n");
    // The line before the first user applies to everybody, and the one after "user alice" to her
    // alone. So "private/alice/#" is open to Alice and to none of the other users.
    write("broker.acl", "topic read public/#\nuser alice\ntopic read private/alice/#\n");
    unconfigure();
    configure("persistence true\npersistence_location " + dir + "\npassword_file " + dir + "broker.pwd\nacl_file " +
              dir + "broker.acl\n");
    // The clients cover each kind of owner: alice has a known user, kiosk has none, gone belongs
    // to "zoe", who is not in the password file, and legacy has no owner record at all.
    write("broker.own", ownerRecord("alice", "alice") + ownerRecord("kiosk", "") + ownerRecord("gone", "zoe"));
    write("broker.sub", subscriptionRecord("alice", "private/alice/#") + subscriptionRecord("alice", "private/bob") +
                            subscriptionRecord("kiosk", "public/news") + subscriptionRecord("kiosk", "private/#") +
                            subscriptionRecord("gone", "private/alice/x") + subscriptionRecord("gone", "public/x") +
                            subscriptionRecord("legacy", "private/#"));
    restart();
    // A user no longer in the password file keeps the default rules; a session nobody claimed keeps everything.
    EXPECT_EQ(subscriptions(), (std::vector<std::string>{"alice private/alice/# qos 1 durable priority 1",
                                                         "legacy private/# qos 1 durable priority 1",
                                                         "kiosk public/news qos 1 durable priority 1",
                                                         "gone public/x qos 1 durable priority 1"}));
    std::string text = logged();
    EXPECT_EQ(count(text, "TQXRB0155W"), 3) << text;
    // The space at the end of each part makes the filter match whole, not just as the beginning of
    // a longer one.
    for (const char* dropped : {"alice to private/bob ", "kiosk to private/# ", "gone to private/alice/x "})
        EXPECT_EQ(count(text, dropped), 1) << dropped << " in\n" << text;
}

// ---- when saves happen --------------------------------------------------------------------------------------------

TEST_F(PersistenceTest, HangUpSavesWhenThereAreChangesAndIsClearedEitherWay)
{
    restart();
    // The save operation reaches the engine through the state, and restart() does not set this
    // pointer.
    state.subscription_engines = engine;
    state.hup_received = 1;
    // Nothing has changed since the restart, so this request writes no file and logs a different
    // message. The flag must be cleared all the same, or it would be handled again on the next
    // call.
    Persistence_autosave(&state, 0);
    EXPECT_EQ(count(logged(), "TQXRB0105I"), 1);
    EXPECT_EQ(state.hup_received, 0);
    EXPECT_EQ(files(), std::vector<std::string>{});

    retain("t", "v");
    state.hup_received = 1;
    Persistence_autosave(&state, 0);
    EXPECT_EQ(count(logged(), "TQXRB0104I"), 1);
    EXPECT_EQ(state.hup_received, 0);
    EXPECT_EQ(contents("broker.rms"), retainedRecord("t", "v"));
    // TearDown terminates the engine while the state is still in use, so the state must not go on
    // pointing to it.
    state.subscription_engines = nullptr;
}

TEST_F(PersistenceTest, SaveOnTimeOnlyAfterTheIntervalAndOnlyWithChanges)
{
    restart();
    state.subscription_engines = engine;
    state.autosave_interval = 60;
    state.last_autosave = 1000;
    // 1000 seconds have passed, far more than the interval, so the missing change is the one thing
    // that holds the save back.
    Persistence_autosave(&state, 2000); // nothing changed
    retain("t", "v");
    // 1060 - 1000 is exactly 60, and the interval has to be exceeded, so this call does nothing.
    // One second later the save happens.
    Persistence_autosave(&state, 1060); // not more than 60 seconds
    EXPECT_EQ(count(logged(), "TQXRB0101I"), 0);
    EXPECT_EQ(files(), std::vector<std::string>{});
    Persistence_autosave(&state, 1061);
    EXPECT_EQ(count(logged(), "TQXRB0101I"), 1);
    // The time given to the call becomes the new starting point, so the next save on time can come
    // no earlier than 1122.
    EXPECT_EQ(state.last_autosave, 1061);
    EXPECT_EQ(engine->changes, 0);
    EXPECT_EQ(contents("broker.rms"), retainedRecord("t", "v"));
    state.subscription_engines = nullptr;
}

// ---- the command file ---------------------------------------------------------------------------------------------

TEST_F(PersistenceTest, CommandFileLowersTheThresholdWhileReadAndKeepsALevelItSets)
{
    // The log settings belong to the whole process, so they are copied here and put back at the
    // end for the tests that follow.
    LogSettings saved = *Log_getSettings();
    write("broker.upd", "max_trace_entries 50\nconnection probe\nbogus 1\n");
    Persistence_read_command(&state);
    std::string text = logged();
    EXPECT_EQ(count(text, "TQXRB0068I Processing command file " + path("broker.upd")), 1) << text;
    EXPECT_EQ(count(text, "TQXRB0006C Adding probe to connections"), 1) << "config echoes are shown\n" << text;
    // The unknown keyword is reported with its line number, and the lines before it have still
    // taken effect.
    EXPECT_EQ(count(text, "TQXRB0008W Unknown keyword bogus on line 3"), 1) << text;
    EXPECT_EQ(Log_getSettings()->max_trace_entries, 50);
    EXPECT_EQ(Log_getSettings()->log_level, LOG_INFO) << "put back: the file set no level";
    EXPECT_FALSE(fs::exists(path("broker.upd")));

    const std::pair<const char*, int> levels[] = {{"detail", LOG_DETAIL}, {"config", LOG_CONFIG}};
    for (const auto& [word, level] : levels) {
        write("broker.upd", std::string("log_level ") + word + "\n");
        Persistence_read_command(&state);
        EXPECT_EQ(Log_getSettings()->log_level, level) << word;
        EXPECT_FALSE(fs::exists(path("broker.upd")));
        // Back to the usual level, so that the next round shows the level set by its own file and
        // not one left over from this round.
        Log_getSettings()->log_level = LOG_INFO;
    }
    logged();
    Persistence_read_command(&state); // no file: nothing happens
    EXPECT_EQ(logged(), "");
    *Log_getSettings() = saved;
}

TEST_F(PersistenceTest, ConnectionCommandsFindTheConnectionByNameAndChangeItsState)
{
    write("broker.upd",
          "connection alpha\naddress 127.0.0.1:1\nconnection beta\naddress 127.0.0.1:2\nstart_type once\n");
    Persistence_read_command(&state);
    ASSERT_NE(Bridge_findConnection("alpha"), nullptr);
    BridgeConnection* beta = Bridge_findConnection("beta");
    ASSERT_NE(beta, nullptr);
    // start_type belongs to the connection named last, so it applies to beta. This is what makes
    // beta behave differently from alpha when it is stopped below.
    EXPECT_EQ(beta->start_type, START_ONCE);
    EXPECT_EQ(beta->state, BRIDGE_STOPPED);

    struct Step {
        const char* command;
        const char* name;
        // With -1 the connection is not looked up after the command, which suits the name that no
        // connection has.
        int state;       // of the connection afterwards; -1: deleted
        int manual_stop;
        const char* logged;
    };
    // The steps build on each other, so their order matters. Alpha is stopped before it runs,
    // which gives a warning and leaves manual_stop at 0, then started twice, the second time
    // without effect. A start while it is stopping is ignored, and a deletion then waits in
    // BRIDGE_DELETING. Beta starts just once, so stopping it leads straight to BRIDGE_DELETING.
    const Step steps[] = {
        {"stop_connection", "alpha", BRIDGE_STOPPED, 0, "TQXRB0061W"},
        {"start_connection", "alpha", BRIDGE_RUNNING, 0, nullptr},
        {"start_connection", "alpha", BRIDGE_RUNNING, 0, nullptr},
        {"stop_connection", "alpha", BRIDGE_STOPPING, 1, "TQXRB0060I Stopping bridge connection alpha"},
        {"start_connection", "alpha", BRIDGE_STOPPING, 1, nullptr},
        {"delete_connection", "alpha", BRIDGE_DELETING, 1, nullptr},
        {"start_connection", "beta", BRIDGE_RUNNING, 0, nullptr},
        {"stop_connection", "beta", BRIDGE_DELETING, 1, "TQXRB0060I"},
        {"start_connection", "nothing", -1, 0, "TQXRB0059I No bridge connection named nothing"},
        {"stop_connection", "nothing", -1, 0, "TQXRB0059I"},
        {"delete_connection", "nothing", -1, 0, "TQXRB0059I"},
    };
    for (const Step& step : steps) {
        // One command for each file, so that the state can be checked between commands. The file
        // is deleted once it has been processed and has to be written anew.
        write("broker.upd", std::string(step.command) + " " + step.name + "\n");
        Persistence_read_command(&state);
        std::string text = logged();
        // Null means that the step makes no claim about the log, not that the log must be empty.
        if (step.logged != nullptr) {
            EXPECT_EQ(count(text, step.logged), 1) << step.command << " " << step.name << "\n" << text;
        }
        if (step.state >= 0) {
            BridgeConnection* connection = Bridge_findConnection(step.name);
            ASSERT_NE(connection, nullptr);
            EXPECT_EQ(connection->state, step.state) << step.command << " " << step.name;
            EXPECT_EQ(connection->manual_stop, step.manual_stop) << step.command << " " << step.name;
        }
    }

    // A stopped connection is deleted at once.
    Bridge_findConnection("alpha")->state = BRIDGE_STOPPED;
    write("broker.upd", "delete_connection alpha\n");
    Persistence_read_command(&state);
    EXPECT_EQ(count(logged(), "TQXRB0057I Bridge connection alpha deleted"), 1);
    // The one left is beta, which is still waiting in BRIDGE_DELETING.
    EXPECT_EQ(state.bridge.connections->count, 1);
    // The result is not needed: a lookup that finds nothing logs TQXRB0059I, and the next line
    // counts that.
    Bridge_findConnection("alpha");
    EXPECT_EQ(count(logged(), "TQXRB0059I"), 1);
}

TEST_F(PersistenceTest, ClearRetainedCommandKeepsSysTopics)
{
    restart();
    state.subscription_engines = engine;
    retain("a", "1");
    retain("b/c", "2");
    retain("$SYS/broker/version", "v");
    // A filter for the "$SYS/" topics themselves is answered with a message and removes nothing.
    write("broker.upd", "clear_retained $SYS/#\n");
    Persistence_read_command(&state);
    EXPECT_EQ(count(logged(), "TQXRB0065A"), 1);
    EXPECT_EQ(engine->system_retaineds->count, 1);
    // "#" takes "a" and "b/c", but does not reach the "$SYS/" message, which the engine keeps in a
    // tree of its own.
    write("broker.upd", "clear_retained #\n");
    Persistence_read_command(&state);
    EXPECT_EQ(retained(), std::vector<std::string>{});
    EXPECT_EQ(engine->system_retaineds->count, 1);
    state.subscription_engines = nullptr;
}

// No line of the command file is that long; the operation itself cuts the reason.
TEST_F(PersistenceTest, RequestedReportCarriesItsReasonCutTo255CharactersAndIsNotCounted)
{
    std::string output = dir;
    char* output_text = output.data();
    char* location = nullptr;
    const char* config = "broker.cfg";
    int ffdc_count = 0;
    // The context holds the addresses of local variables, so it must be taken away again before
    // they go out of scope. The test's directory is given as the output location, which makes the
    // report appear in files().
    FFDCContext context{"Quillmark", "1", "now", "", &output_text, &location, &ffdc_count, &config};
    FFDC_setContext(&context);
    Persistence_take_ffdc(std::string(300, 'r').c_str());
    FFDC_setContext(nullptr);
    // The counter is reached through the context, so it would show here if a requested report were
    // counted like one for a failure.
    EXPECT_EQ(ffdc_count, 0);
    std::vector<std::string> reports = files();
    ASSERT_EQ(reports.size(), 1u);
    std::string report = contents(reports[0]);
    // The opening words take 22 characters with the space at their end, which leaves 233 of the
    // 300 letters.
    std::string reason = "Requested by command. " + std::string(255 - 22, 'r');
    // The newline directly after the reason proves the cut: a 234th letter would stand in its
    // place and the line would not be found.
    EXPECT_EQ(count(report, "Reason       :- " + reason + "\n"), 1) << report.substr(0, 600);
}

} // namespace
