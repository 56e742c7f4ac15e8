// Behaviour of the subscription engine: one delivery per client at the QoS and priority of its most specific
// filter, "$SYS/" kept apart from ordinary wildcards, noLocal, the change count, refusals, unsubscribing one
// filter or all of a client's, and retained messages set, replaced, deleted, looked up, walked and cleared.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <cstring>
#include <string>
#include <vector>

#include "log/FFDC.h"
#include "log/Log.h"
#include "subs/SubsEngine.h"
#include "util/Heap.h"
#include "util/StackTrace.h"

namespace {

// Points into the static prefix string that SetUp builds. It stays null when no temporary
// directory could be made, and TearDown then has nothing to delete.
char* ffdc_directory = nullptr; // any severe message writes its report here, not into the working directory

// Runs once around the whole test program: googletest calls SetUp before the first test and
// TearDown after the last, so the heap figures and log settings are in place before a fixture
// reads them.
class SubsEngineEnvironment : public testing::Environment {
public:
    void SetUp() override
    {
        Heap_initialize();
        Log_initialize();
        Log_getSettings()->max_log_entries = 0; // kept log lines would count against the engine's heap balance
        // mkdtemp overwrites the six X's in place with the name it chose, so this has to be a
        // writable array and not a string literal.
        static char directory[] = "/tmp/quillmark_subs_XXXXXX";
        if (mkdtemp(directory) != nullptr) {
            // Static because ffdc_directory keeps pointing into this string's buffer after SetUp
            // has returned.
            static std::string prefix = std::string(directory) + "/";
            ffdc_directory = prefix.data();
            FFDCContext context{};
            context.ffdc_output = &ffdc_directory;
            FFDC_setContext(&context);
        }
    }
    void TearDown() override
    {
        if (ffdc_directory != nullptr)
            std::filesystem::remove_all(ffdc_directory);
    }
};
// Initialising a namespace-scope variable registers the environment before main runs the tests.
// googletest takes ownership of the object and deletes it, so nothing here may.
testing::Environment* const environment = testing::AddGlobalTestEnvironment(new SubsEngineEnvironment);

// Log lines published while a test runs, by topic: "$SYS/broker/log/<level letter>/<number>".
std::vector<std::string> logged;

// Installed as the log's publisher by the fixture. It copies the topic into a string of its own
// and ignores the payload, so tests can check which messages were logged but not their text.
void recordLogLine(const char* topic, const char*)
{
    logged.push_back(topic);
}

// The client records' identifiers: the engine only refers to them.
const char* const ALICE = "alice";
const char* const BOB = "bob";
const char* const CAROL = "carol";

// A copy of the fields of one delivery entry that the tests compare. It holds the identifier as a
// string, so it stays usable after the engine's list is freed and compares by text, not by
// pointer.
struct Subscriber {
    std::string clientID;
    int qos;
    int priority;
    bool operator==(const Subscriber&) const = default;
};

// googletest finds this overload through the argument's type and uses it to print entries when a
// comparison fails.
void PrintTo(const Subscriber& s, std::ostream* os)
{
    *os << s.clientID << " qos " << s.qos << " priority " << s.priority;
}

// A fresh engine per test; the heap must be back where it started once the engine is terminated.
class SubsEngineTest : public testing::Test {
protected:
    SubscriptionEngines* engine = nullptr;
    size_t heapAtStart = 0;

    void SetUp() override
    {
        // The baseline must be read before the engine is created. Otherwise the engine's own
        // allocations would be part of it and the comparison in TearDown would not balance.
        heapAtStart = Heap_get_info()->current_size;
        engine = SubscriptionEngines_initialize();
        ASSERT_NE(engine, nullptr);
        logged.clear();
        Log_setPublisher(recordLogLine);
        Log_setPublish(1);
    }

    void TearDown() override
    {
        // Publishing stops before the engine is taken down, so lines logged by the termination do
        // not reach recordLogLine.
        Log_setPublish(0);
        Log_setPublisher(nullptr);
        // The heap can be compared only after this call, since until then the engine still holds
        // its trees and whatever the test left subscribed or retained.
        SubscriptionEngines_terminate(engine);
        EXPECT_EQ(Heap_get_info()->current_size, heapAtStart) << "the engine left memory behind";
        EXPECT_EQ(StackTrace_getDepth(), 0);
    }

    // Shorthand with the commonest settings as defaults: own publications delivered, not durable,
    // priority 1. The engine keeps the clientID pointer, so that string must outlive the
    // subscription, while the filter may be a temporary.
    int subscribe(const char* clientID, const char* filter, int qos, int noLocal = 0, int durable = 0,
                  int priority = 1)
    {
        return SubscriptionEngines_subscribe(engine, clientID, filter, qos, noLocal, durable,
                                             priority);
    }

    // Returns the delivery entries in the engine's order, so comparing the vectors checks the
    // order too. The default publisher is not the identifier of any subscriber used here, so
    // noLocal has an effect only where a test names the publisher.
    std::vector<Subscriber> subscribers(const char* topic, const char* publisher = "publisher")
    {
        std::vector<Subscriber> result;
        LinkedList* list = SubscriptionEngines_getSubscribers(engine, topic, publisher);
        LinkedListItem* item = nullptr;
        // LinkedList_next starts at the head when item is null, moves item on at each call and
        // returns null past the end.
        while (LinkedList_next(list, &item)) {
            auto* entry = static_cast<Subscription*>(item->content);
            result.push_back({entry->clientID, entry->qos, entry->priority});
        }
        // The entries were made for this lookup and go with the list. Their values are already
        // copied into result.
        LinkedList_free(list);
        return result;
    }

    // The length passed leaves out the terminating zero. An empty payload would have length 0,
    // which deletes the message and does not store an empty one.
    void retain(const char* topic, const char* payload, int qos = 0)
    {
        SubscriptionEngines_setRetained(engine, topic, qos, payload, static_cast<int>(strlen(payload)));
    }

    // Builds the payload string from payloadlen, so the stored payload need not end in a zero
    // byte.
    static std::string text(const RetainedPublication* message)
    {
        return std::string(message->topicName) + "=" +
               std::string(message->payload, static_cast<size_t>(message->payloadlen));
    }

    // "topic=payload" for each retained message matching the filter, in the order a walk hands them out; the
    // list of them all must hold the same.
    std::vector<std::string> retained(const char* filter)
    {
        // Collects the matches twice, once message by message through a walk and once as a
        // complete list, so each test that calls this helper also checks that the two agree in
        // content and order.
        std::vector<std::string> walked;
        RetainedWalk walk;
        SubscriptionEngines_startRetainedWalk(engine, filter, &walk);
        while (RetainedPublication* message = SubscriptionEngines_nextRetained(&walk))
            walked.push_back(text(message));
        EXPECT_EQ(SubscriptionEngines_nextRetained(&walk), nullptr) << "a finished walk stays finished";

        std::vector<std::string> listed;
        LinkedList* list = SubscriptionEngines_getRetained(engine, filter);
        LinkedListItem* item = nullptr;
        while (LinkedList_next(list, &item))
            listed.push_back(text(static_cast<RetainedPublication*>(item->content)));
        // Frees the list but not its content: the messages still belong to the engine and are
        // looked up again by later calls.
        LinkedList_freeNoContent(list);
        EXPECT_EQ(walked, listed) << filter;
        return walked;
    }
};

// ---- the most specific filter ---------------------------------------------------------------------------------

struct MostSpecificCase {
    const char* current;
    const char* candidate;
    bool candidateWins;
};

// Needs no engine fixture, because the function under test works on its two filter strings alone.
class SubsEngineMostSpecific : public testing::TestWithParam<MostSpecificCase> {};

// "Most specific" is the longer literal prefix before the first wildcard; on equal prefixes the newer filter
// wins unless it goes on with '#'.
TEST_P(SubsEngineMostSpecific, longerLiteralPrefixWinsAndHashLosesTies)
{
    const MostSpecificCase& c = GetParam();
    // EXPECT_EQ on two const char* values compares addresses, so the function must hand back one
    // of the two pointers it was given. A copy with equal text would fail.
    const char* expected = c.candidateWins ? c.candidate : c.current;
    EXPECT_EQ(SubscriptionEngines_mostSpecific(c.current, c.candidate), expected)
        << c.current << " against " << c.candidate;
}

// The prefix lengths decide: 'a/#' has 2 literal characters before its wildcard and 'a/b/+' has 4,
// so the latter wins from either side. 'a/+' and 'a/#' tie at 2, and 'a/#' loses as the candidate.
// In the last row both prefixes are empty and the candidate does not go on with '#', so it wins.
INSTANTIATE_TEST_SUITE_P(Table, SubsEngineMostSpecific, testing::Values(
    MostSpecificCase{"a/#", "a/b/+", true},
    MostSpecificCase{"a/b/+", "a/#", false},
    MostSpecificCase{"a/+", "a/#", false},
    MostSpecificCase{"a/#", "a/+", true},
    MostSpecificCase{"a/b/#", "a/b", false},
    MostSpecificCase{"#", "+/b", true}));

struct OverlapCase {
    // The order matters: several rows repeat the same pair reversed to show that the result does
    // not depend on which filter came first.
    std::vector<std::pair<const char*, int>> filters; // subscribed in this order, with their QoS
    const char* topic;
    int expectedQos;
};

void PrintTo(const OverlapCase& c, std::ostream* os)
{
    for (auto& [filter, qos] : c.filters)
        *os << filter << "@" << qos << " ";
    *os << "on " << c.topic;
}

class SubsEngineOverlap : public SubsEngineTest, public testing::WithParamInterface<OverlapCase> {};

// Each filter is new to the client, so each subscribe must return 1. The lookup must then merge
// the matches into a single entry, whose priority is the helper's default of 1.
TEST_P(SubsEngineOverlap, clientGetsOneEntryAtTheQosOfItsMostSpecificFilter)
{
    for (auto& [filter, qos] : GetParam().filters)
        ASSERT_EQ(subscribe(ALICE, filter, qos), 1);
    EXPECT_EQ(subscribers(GetParam().topic), (std::vector<Subscriber>{{ALICE, GetParam().expectedQos, 1}}));
}

// In the last row the literal prefixes are 2, 6 and 4 characters long. Weighed against the first
// match, 'a/b/+' would win with 4 over 2 and give QoS 1. Weighed against the best so far it loses
// with 4 to 6, and QoS 2 stands.
INSTANTIATE_TEST_SUITE_P(Filters, SubsEngineOverlap, testing::Values(
    OverlapCase{{{"a/#", 0}, {"a/b/+", 2}}, "a/b/c", 2},
    OverlapCase{{{"a/b/+", 2}, {"a/#", 0}}, "a/b/c", 2},
    OverlapCase{{{"a/b/#", 1}, {"a/b", 0}}, "a/b", 1},   // 'a/b/#' has the longer literal prefix
    OverlapCase{{{"a/b", 0}, {"a/b/#", 1}}, "a/b", 1},
    OverlapCase{{{"a/+", 0}, {"a/b", 2}}, "a/b", 2},     // the exact filter beats '+'
    OverlapCase{{{"#", 2}, {"a/+", 1}}, "a/b", 1},
    // A third filter is weighed against the most specific so far, not against the first one matched.
    OverlapCase{{{"a/#", 0}, {"a/b/c/#", 2}, {"a/b/+", 1}}, "a/b/c", 2}));

// QoS and priority must come from the same filter. On 'a/b' ALICE's exact filter has 3 literal
// characters against 2 for 'a/#', so both values are taken from it. On 'a/c' only 'a/#' matches,
// and she falls back to QoS 0 and priority 0.
TEST_F(SubsEngineTest, entryTakesThePriorityOfTheMostSpecificFilter)
{
    subscribe(ALICE, "a/#", 0, 0, 0, 0);
    subscribe(ALICE, "a/b", 1, 0, 0, 2);
    subscribe(BOB, "a/#", 2, 0, 0, 0);
    EXPECT_EQ(subscribers("a/b"), (std::vector<Subscriber>{{ALICE, 1, 2}, {BOB, 2, 0}}));
    EXPECT_EQ(subscribers("a/c"), (std::vector<Subscriber>{{ALICE, 0, 0}, {BOB, 2, 0}}));
}

TEST_F(SubsEngineTest, wildcardSubscribersComeFirstThenExactOnesInOrderAdded)
{
    subscribe(CAROL, "x/y", 0);
    subscribe(BOB, "x/+", 1);
    subscribe(ALICE, "x/y", 2);
    subscribe(ALICE, "#", 0);
    // BOB and ALICE enter through their wildcard filters, in the order these were added. ALICE's
    // exact filter then raises her existing entry from QoS 0 to 2 without moving it. CAROL
    // subscribed first but has only an exact filter, so she comes last.
    EXPECT_EQ(subscribers("x/y"), (std::vector<Subscriber>{{BOB, 1, 1}, {ALICE, 2, 1}, {CAROL, 0, 1}}));
}

// ---- "$SYS/" and noLocal --------------------------------------------------------------------------------------

TEST_F(SubsEngineTest, hashDoesNotSeeSysTopicsWhileSysFiltersSeeThemAll)
{
    subscribe(ALICE, "#", 0);
    // By its levels alone this filter would match '$SYS/broker/uptime'. It must still not see it,
    // because a filter reaches those topics only if it starts with '$SYS/' itself.
    subscribe(ALICE, "+/broker/#", 0);
    subscribe(BOB, "$SYS/#", 1);
    subscribe(CAROL, "$SYS/broker/uptime", 2);
    EXPECT_EQ(subscribers("$SYS/broker/uptime"), (std::vector<Subscriber>{{BOB, 1, 1}, {CAROL, 2, 1}}));
    EXPECT_EQ(subscribers("$SYS/broker/version"), (std::vector<Subscriber>{{BOB, 1, 1}}));
    EXPECT_EQ(subscribers("x/broker/y"), (std::vector<Subscriber>{{ALICE, 0, 1}}));
    // The statistics count only the ordinary containers.
    EXPECT_EQ(engine->wildcard_subs->count, 2);
    // CAROL's exact '$SYS/' filter is not held in subs, so that container stays empty although an
    // exact subscription exists.
    EXPECT_EQ(engine->subs->count, 0);
}

TEST_F(SubsEngineTest, noLocalSubscriberIsNotSentItsOwnPublications)
{
    // The fourth argument turns noLocal on. ALICE has it on a wildcard filter and BOB on an exact
    // one, so both lookup paths are covered.
    subscribe(ALICE, "a/#", 1, 1);
    subscribe(BOB, "a/b", 1, 1);
    subscribe(CAROL, "a/b", 1, 0);
    EXPECT_EQ(subscribers("a/b", ALICE), (std::vector<Subscriber>{{BOB, 1, 1}, {CAROL, 1, 1}}));
    EXPECT_EQ(subscribers("a/b", BOB), (std::vector<Subscriber>{{ALICE, 1, 1}, {CAROL, 1, 1}}));
    EXPECT_EQ(subscribers("a/b", CAROL).size(), 3u); // without noLocal a client gets its own publications
}

// ---- subscribe results, changes and refusals -----------------------------------------------------------------

TEST_F(SubsEngineTest, subscribeResultSaysWhetherAnythingChangedAndOnlyDurableChangesCount)
{
    EXPECT_EQ(subscribe(ALICE, "a/b", 1), 1);
    EXPECT_EQ(subscribe(ALICE, "a/b", 1), 0) << "identical settings";
    EXPECT_EQ(subscribe(ALICE, "a/b", 2), 1) << "QoS of a non-durable subscription";
    // The return value and the change count differ on purpose: the call above returned 1 because
    // the QoS changed, yet a subscription that is not durable leaves the count alone.
    EXPECT_EQ(engine->changes, 0);

    EXPECT_EQ(subscribe(ALICE, "a/b", 2, 0, 1), 1) << "becomes durable";
    EXPECT_EQ(engine->changes, 1);
    EXPECT_EQ(subscribe(ALICE, "a/b", 2, 0, 1), 0);
    EXPECT_EQ(engine->changes, 1);
    EXPECT_EQ(subscribe(ALICE, "a/b", 2, 0, 1, 2), 1) << "priority of a durable subscription";
    EXPECT_EQ(engine->changes, 2);
    EXPECT_EQ(subscribe(BOB, "c/#", 0, 0, 1), 1) << "a new durable one";
    EXPECT_EQ(engine->changes, 3);

    EXPECT_EQ(subscribers("a/b"), (std::vector<Subscriber>{{ALICE, 2, 2}}));
    // Five successful or repeated calls for 'a/b' updated one subscription in place. The filter
    // 'c/#' has a wildcard and is counted elsewhere.
    EXPECT_EQ(engine->subs->count, 1);
}

TEST_F(SubsEngineTest, theEngineKeepsItsOwnCopyOfTheFilter)
{
    char* filter = HEAP_STRDUP("a/+");
    ASSERT_EQ(SubscriptionEngines_subscribe(engine, ALICE, filter, 0, 0, 0, 1), 1);
    // Overwrites the caller's three characters before freeing them. An engine that had kept the
    // pointer would no longer find 'a/+' there, and the lookup below would fail.
    memset(filter, 'x', 3);
    HEAP_FREE(filter);
    EXPECT_EQ(subscribers("a/b"), (std::vector<Subscriber>{{ALICE, 0, 1}}));
    EXPECT_EQ(subscribe(ALICE, "a/+", 1), 1) << "found again by its text";
    EXPECT_EQ(subscribers("a/b"), (std::vector<Subscriber>{{ALICE, 1, 1}}));
}

struct RefusedCase {
    const char* filter;
    int qos;
};

void PrintTo(const RefusedCase& c, std::ostream* os)
{
    *os << "'" << c.filter << "' at qos " << c.qos;
}

// Derives from the engine fixture as well as the parameter interface, so each refusal also goes
// through the heap and stack depth checks in TearDown.
class SubsEngineRefused : public SubsEngineTest, public testing::WithParamInterface<RefusedCase> {};

TEST_P(SubsEngineRefused, nothingIsStored)
{
    size_t before = Heap_get_info()->current_size;
    // Asks for a durable subscription, because only those raise the change count. With a plain one
    // the check on changes below would prove nothing.
    EXPECT_EQ(subscribe(ALICE, GetParam().filter, GetParam().qos, 0, 1), SUBSCRIBE_REFUSED);
    EXPECT_EQ(Heap_get_info()->current_size, before);
    EXPECT_EQ(engine->changes, 0);
    EXPECT_EQ(engine->subs->count + engine->wildcard_subs->count + engine->system_subs->count, 0);
    EXPECT_TRUE(subscribers("").empty());
}

INSTANTIATE_TEST_SUITE_P(Subscriptions, SubsEngineRefused, testing::Values(
    RefusedCase{"", 0},      // the empty filter
    RefusedCase{"a/b", 3},   // QoS outside 0..2
    RefusedCase{"a/b", -1},
    RefusedCase{"a/#/b", 1}, // an invalid filter could never match
    RefusedCase{"#/#", 1}));

TEST_F(SubsEngineTest, missingClientIdentifierIsRefused)
{
    EXPECT_EQ(SubscriptionEngines_subscribe(engine, nullptr, "a", 0, 0, 0, 1), SUBSCRIBE_REFUSED);
}

// ---- unsubscribe ---------------------------------------------------------------------------------------------

TEST_F(SubsEngineTest, unsubscribeRemovesOnlyThatFilterOfThatClient)
{
    subscribe(ALICE, "a/b", 0);
    subscribe(ALICE, "a/+", 1);
    subscribe(BOB, "a/b", 2);
    subscribe(BOB, "a/+", 2);
    subscribe(ALICE, "$SYS/broker/#", 0);

    SubscriptionEngines_unsubscribe(engine, ALICE, "a/+");
    // ALICE's exact subscription survives, but BOB now comes first because he is the only one left
    // with a matching wildcard filter.
    EXPECT_EQ(subscribers("a/b"), (std::vector<Subscriber>{{BOB, 2, 1}, {ALICE, 0, 1}}));
    EXPECT_EQ(subscribers("a/c"), (std::vector<Subscriber>{{BOB, 2, 1}}));

    SubscriptionEngines_unsubscribe(engine, ALICE, "a/b");
    // Removing a filter the client never had must leave everything else as it was.
    SubscriptionEngines_unsubscribe(engine, ALICE, "never/subscribed");
    EXPECT_EQ(subscribers("a/b"), (std::vector<Subscriber>{{BOB, 2, 1}}));

    SubscriptionEngines_unsubscribe(engine, BOB, "a/b");
    EXPECT_EQ(engine->subs->count, 0) << "an emptied per-topic list leaves the tree";

    SubscriptionEngines_unsubscribe(engine, ALICE, "$SYS/broker/#");
    EXPECT_TRUE(subscribers("$SYS/broker/load").empty());
}

TEST_F(SubsEngineTest, unsubscribeHashDropsEveryOrdinarySubscriptionOfTheClientAndSysHashTheRest)
{
    // Many exact topics, half of them shared with another client, so that emptied lists leave a tree that has
    // to rebalance under the walk.
    std::vector<std::string> topics;
    for (int i = 0; i < 64; ++i)
        topics.push_back("t/" + std::to_string(i));
    for (size_t i = 0; i < topics.size(); ++i) {
        subscribe(ALICE, topics[i].c_str(), 1, 0, 1);
        if (i % 2 == 0)
            subscribe(BOB, topics[i].c_str(), 2);
    }
    subscribe(ALICE, "t/#", 0, 0, 1);
    subscribe(BOB, "t/+", 2);
    subscribe(ALICE, "$SYS/#", 0);
    int changesBefore = engine->changes;

    // Here '#' means all of the client's ordinary subscriptions, although ALICE never subscribed
    // to '#' itself. SubscriptionEngines_unsubscribeExactly is the call that takes it as a plain
    // filter.
    SubscriptionEngines_unsubscribe(engine, ALICE, "#");
    // 64 exact topics plus 't/#' make 65. The '$SYS/#' subscription is neither durable nor touched
    // by this call.
    EXPECT_EQ(engine->changes, changesBefore + 65) << "every durable subscription removed is a change";
    // The 32 even-numbered topics keep their list because BOB is still on it. The 32 odd ones had
    // ALICE alone, so their lists are gone.
    EXPECT_EQ(engine->subs->count, 32);
    EXPECT_EQ(engine->wildcard_subs->count, 1);
    // BOB gets one entry at QoS 2 on each topic: through 't/+' alone on the odd ones, and merged
    // with his exact subscription on the even ones.
    for (size_t i = 0; i < topics.size(); ++i)
        EXPECT_EQ(subscribers(topics[i].c_str()), (std::vector<Subscriber>{{BOB, 2, 1}})) << topics[i];
    EXPECT_EQ(subscribers("$SYS/broker/version"), (std::vector<Subscriber>{{ALICE, 0, 1}}));

    SubscriptionEngines_unsubscribe(engine, ALICE, "$SYS/#");
    EXPECT_TRUE(subscribers("$SYS/broker/version").empty());
    EXPECT_EQ(engine->system_subs->count, 0);
}

TEST_F(SubsEngineTest, aClientsFiltersAreListedAndHashIsRemovedExactlyLikeAnyOtherFilter)
{
    subscribe(ALICE, "#", 1);
    subscribe(ALICE, "a/b", 1);
    subscribe(ALICE, "$SYS/#", 0);
    subscribe(ALICE, "$SYS/broker/uptime", 0);
    subscribe(BOB, "a/c", 2);
    LinkedList* filters = SubscriptionEngines_getFilters(engine, ALICE);
    std::vector<std::string> listed;
    LinkedListItem* item = nullptr;
    while (LinkedList_next(filters, &item) != nullptr)
        listed.emplace_back(static_cast<char*>(item->content));
    LinkedList_free(filters);
    // Sorted before comparing, so the test does not depend on the order in which the engine lists
    // the filters.
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed, (std::vector<std::string>{"#", "$SYS/#", "$SYS/broker/uptime", "a/b"}));

    SubscriptionEngines_unsubscribeExactly(engine, ALICE, "#");
    SubscriptionEngines_unsubscribeExactly(engine, ALICE, "$SYS/#");
    EXPECT_EQ(subscribers("a/b"), (std::vector<Subscriber>{{ALICE, 1, 1}}));
    // Only '#' could have matched 'a/x', so an empty result shows that it is gone, while the check
    // above shows that 'a/b' was spared.
    EXPECT_TRUE(subscribers("a/x").empty());
    EXPECT_EQ(subscribers("$SYS/broker/uptime"), (std::vector<Subscriber>{{ALICE, 0, 1}}));
    EXPECT_TRUE(subscribers("$SYS/broker/version").empty());
    SubscriptionEngines_unsubscribeExactly(engine, ALICE, "a/b");
    EXPECT_TRUE(subscribers("a/b").empty());
    EXPECT_EQ(subscribers("a/c"), (std::vector<Subscriber>{{BOB, 2, 1}}));
}

// Removing all of a client's subscriptions visits only that client's topics (through an index by identifier): it
// must find every one of them whoever else shares the topic, through the index growing and entries leaving it.
TEST_F(SubsEngineTest, unsubscribeHashFindsEachClientsOwnTopicsAmongManyClients)
{
    constexpr int CLIENTS = 600; // the index doubles several times, and its entries leave from every position
    // The list is completed before the first subscribe. The engine keeps pointers to these
    // identifiers, and a vector that grows moves its strings, which would leave pointers to short
    // ones dangling.
    std::vector<std::string> ids;
    for (int i = 0; i < CLIENTS; ++i)
        ids.push_back("client-" + std::to_string(i));
    for (const std::string& id : ids) {
        subscribe(id.c_str(), (id + "/a").c_str(), 1);
        subscribe(id.c_str(), "shared", 1);
        subscribe(id.c_str(), (id + "/b").c_str(), 2);
    }
    // The index has one entry per client, not per subscription: 1800 subscriptions give 600
    // entries.
    EXPECT_EQ(engine->client_index_count, CLIENTS);

    std::vector<Subscriber> sharers;
    for (int i = 0; i < CLIENTS; ++i) {
        const char* id = ids[static_cast<size_t>(i)].c_str();
        // Three groups by remainder: 0 loses everything, 1 loses only its own '/a' topic, and 2
        // keeps everything. Groups 1 and 2 stay on 'shared', and sharers lists them in the order
        // they subscribed.
        if (i % 3 == 0)
            SubscriptionEngines_unsubscribe(engine, id, "#");
        else if (i % 3 == 1)
            SubscriptionEngines_unsubscribe(engine, id, (ids[static_cast<size_t>(i)] + "/a").c_str());
        if (i % 3 != 0)
            sharers.push_back({id, 1, 1});
    }
    EXPECT_EQ(subscribers("shared"), sharers);
    for (int i = 0; i < CLIENTS; ++i) {
        const std::string& id = ids[static_cast<size_t>(i)];
        size_t expectA = (i % 3 == 2) ? 1 : 0;
        size_t expectB = (i % 3 == 0) ? 0 : 1;
        EXPECT_EQ(subscribers((id + "/a").c_str()).size(), expectA) << id;
        EXPECT_EQ(subscribers((id + "/b").c_str()).size(), expectB) << id;
    }
    // The 200 clients of the first group have no subscriptions left, so their entries must be
    // gone, leaving 400. Group 1 lost one topic but stays in the index.
    EXPECT_EQ(engine->client_index_count, CLIENTS - CLIENTS / 3);

    // Includes the clients emptied above, so a second removal must do no harm. It also takes out
    // the remaining references to ids before that vector is destroyed, which happens ahead of
    // TearDown.
    for (const std::string& id : ids)
        SubscriptionEngines_unsubscribe(engine, id.c_str(), "#");
    EXPECT_EQ(engine->subs->count, 0);
    EXPECT_EQ(engine->client_index_count, 0);
    EXPECT_EQ(subscribe(ALICE, "shared", 0), 1) << "a topic emptied through the index can be subscribed again";
    EXPECT_EQ(subscribers("shared"), (std::vector<Subscriber>{{ALICE, 0, 1}}));
}

// A publication looks only at the wildcard filters that can match its first level, unless every filter looked at
// is to be traced: both ways must give the same subscribers, in the same order, at the same QoS, for every form
// of filter and topic (leading, doubled and trailing separators, a leading '#', '+' first).
TEST_F(SubsEngineTest, wildcardFiltersLookedUpByFirstLevelGiveWhatTheFullScanGives)
{
    const char* const filters[] = {"a/+",  "+/b",    "#",    "/#",   "#/x", "/a/#", "//a/+", "a/#", "+",
                                   "+/+",  "a/b/#",  "b/+/c", "a/+/#", "+/x", "c/#", "a//+", "x/#", "/+"};
    const char* const topics[] = {"a",     "a/b",   "/a/b", "a//b",    "//a/x", "b/x/c", "x",   "/",
                                  "a/b/c", "c/x",   "x/y",  "a/b/c/x", "q",     "/x",    "b/b", "a/"};
    const char* const clients[] = {ALICE, BOB, CAROL};
    int n = 0;
    for (const char* filter : filters) {
        // Each filter is subscribed by one or two clients at varying QoS, so that clients merge several filters.
        subscribe(clients[n % 3], filter, n % 3);
        // For example, filter 0, 'a/+', goes to ALICE at QoS 0 and to BOB at QoS 2, while filter
        // 4, '#/x', goes to BOB and CAROL, both at QoS 1.
        if (n % 4 == 0)
            subscribe(clients[(n + 1) % 3], filter, 2 - n % 3);
        ++n;
    }
    subscribe(ALICE, "a/b", 1); // exact subscribers come after the wildcard ones
    SubscriptionEngines_unsubscribe(engine, BOB, "+/b"); // removals leave the index as well
    // This removes all of CAROL's ordinary subscriptions and not just her '#' filter, so the
    // comparison below runs on what ALICE and BOB still hold.
    SubscriptionEngines_unsubscribe(engine, CAROL, "#");

    // The trace level is a global setting shared with the other tests, so it is saved here and put
    // back after the two lookups.
    int traceLevel = Log_getSettings()->trace_level;
    for (const char* topic : topics) {
        Log_getSettings()->trace_level = TRACE_MINIMUM;
        std::vector<Subscriber> indexed = subscribers(topic);
        Log_getSettings()->trace_level = TRACE_MAXIMUM; // every filter is traced: all are looked at
        std::vector<Subscriber> scanned = subscribers(topic);
        Log_getSettings()->trace_level = traceLevel;
        EXPECT_EQ(indexed, scanned) << topic;
    }
    Log_getSettings()->trace_level = traceLevel;
    EXPECT_EQ(subscribers("a/b"), subscribers("a/b")) << "a lookup changes nothing";
}

// ---- retained messages ---------------------------------------------------------------------------------------

TEST_F(SubsEngineTest, retainedMessageIsSetReplacedAndDeletedByAnEmptyPayload)
{
    retain("a/b", "first", 1);
    EXPECT_EQ(retained("a/b"), (std::vector<std::string>{"a/b=first"}));
    retain("a/b", "second, longer");
    retain("a/c", "other");
    EXPECT_EQ(retained("a/b"), (std::vector<std::string>{"a/b=second, longer"}));
    retain("a/b", "same length!!!"); // the same length reuses the stored area
    EXPECT_EQ(retained("a/b"), (std::vector<std::string>{"a/b=same length!!!"}));
    // Replacing 'a/b' three times over did not add messages: one remains for each of the topics
    // 'a/b' and 'a/c'.
    EXPECT_EQ(engine->retaineds->count, 2);

    SubscriptionEngines_setRetained(engine, "a/b", 0, "", 0);
    EXPECT_TRUE(retained("a/b").empty());
    EXPECT_EQ(engine->retaineds->count, 1);
    SubscriptionEngines_setRetained(engine, "never/set", 0, "", 0);
    // Four calls to retain, the deletion of 'a/b' and the deletion of the missing 'never/set' add
    // up to 6.
    EXPECT_EQ(engine->changes, 6) << "every set counts, the deletion of a missing message included";
}

TEST_F(SubsEngineTest, sysRetainedMessagesAreKeptApartAndNotCounted)
{
    retain("$SYS/broker/version", "1.3.0.2");
    retain("$SYS/broker/uptime", "10 seconds");
    retain("broker/x", "ordinary");
    // Three messages were set, but only 'broker/x' lies outside '$SYS/' and counts as a change.
    EXPECT_EQ(engine->changes, 1);
    EXPECT_EQ(engine->retaineds->count, 1);
    EXPECT_EQ(retained("#"), (std::vector<std::string>{"broker/x=ordinary"}));
    EXPECT_EQ(retained("$SYS/#"),
              (std::vector<std::string>{"$SYS/broker/uptime=10 seconds", "$SYS/broker/version=1.3.0.2"}));
    EXPECT_EQ(retained("$SYS/broker/version"), (std::vector<std::string>{"$SYS/broker/version=1.3.0.2"}));
}

TEST_F(SubsEngineTest, emptyTopicIsNeverRetained)
{
    retain("", "payload");
    EXPECT_EQ(engine->changes, 0);
    EXPECT_EQ(engine->retaineds->count, 0);
    EXPECT_TRUE(retained("").empty());
}

TEST_F(SubsEngineTest, newWildcardSubscriberFindsMatchingRetainedMessagesInTopicOrder)
{
    retain("sensor/b/temp", "2");
    retain("sensor/a/temp", "1");
    retain("sensor/a/humidity", "3");
    retain("other/a/temp", "4");
    retain("sensor", "5");
    // A '+' stands for exactly one level here. The two matches come back in topic order although
    // 'sensor/b/temp' was stored first.
    EXPECT_EQ(retained("sensor/+/temp"), (std::vector<std::string>{"sensor/a/temp=1", "sensor/b/temp=2"}));
    EXPECT_EQ(retained("sensor/#"), (std::vector<std::string>{"sensor=5", "sensor/a/humidity=3", "sensor/a/temp=1",
                                                              "sensor/b/temp=2"}));
    EXPECT_EQ(retained("#/temp"), (std::vector<std::string>{"other/a/temp=4", "sensor/a/temp=1",
                                                            "sensor/b/temp=2"}));
    // Without a wildcard only the exact topic is looked up. Messages exist below 'sensor/a' but
    // none on it.
    EXPECT_TRUE(retained("sensor/a").empty());
    EXPECT_TRUE(logged.empty());
}

TEST_F(SubsEngineTest, aWalkStopsWhenTheRetainedMessagesChangeUnderIt)
{
    retain("w/1", "1");
    retain("w/2", "2");
    retain("w/3", "3");
    struct Change {
        const char* name;
        // A plain function pointer, which the lambdas below can convert to because they capture
        // nothing. That is why the engine is passed as an argument.
        void (*apply)(SubscriptionEngines*);
    };
    // The changes add up over the loop: 'w/2' goes first and 'w/3' last. None of them touches
    // 'w/1', so each new walk can still begin with it. The '$SYS/' case shows that a change
    // outside the walk's own filter stops it too.
    const Change changes[] = {
        {"deleted", [](SubscriptionEngines* e) { SubscriptionEngines_setRetained(e, "w/2", 0, "", 0); }},
        {"added under $SYS/", [](SubscriptionEngines* e) { SubscriptionEngines_setRetained(e, "$SYS/x", 0, "x", 1); }},
        {"cleared", [](SubscriptionEngines* e) { SubscriptionEngines_clearRetained(e, "w/3"); }},
    };
    for (const Change& change : changes) {
        SCOPED_TRACE(change.name);
        RetainedWalk walk;
        SubscriptionEngines_startRetainedWalk(engine, "w/#", &walk);
        RetainedPublication* first = SubscriptionEngines_nextRetained(&walk);
        ASSERT_NE(first, nullptr);
        EXPECT_EQ(text(first), "w/1=1");
        change.apply(engine);
        // Emptied after the change and before the next step of the walk, so the count below covers
        // only what the walk itself logs.
        logged.clear();
        EXPECT_EQ(SubscriptionEngines_nextRetained(&walk), nullptr);
        EXPECT_EQ(SubscriptionEngines_nextRetained(&walk), nullptr);
        EXPECT_EQ(logged.size(), 1u) << "one warning when the walk stops";
    }
    EXPECT_EQ(retained("w/#"), (std::vector<std::string>{"w/1=1"}));
}

TEST_F(SubsEngineTest, clearingWithHashEmptiesOrdinaryRetainedMessagesAndCountsEach)
{
    for (int i = 0; i < 40; ++i)
        retain(("r/" + std::to_string(i)).c_str(), "x");
    retain("$SYS/broker/version", "1.3.0.2");
    int changesBefore = engine->changes;

    SubscriptionEngines_clearRetained(engine, "r/1");
    EXPECT_EQ(engine->retaineds->count, 39);
    SubscriptionEngines_clearRetained(engine, "#");
    EXPECT_EQ(engine->retaineds->count, 0);
    // One change for 'r/1' and 39 for the messages that '#' removed make 40.
    EXPECT_EQ(engine->changes, changesBefore + 40);
    EXPECT_EQ(retained("$SYS/#").size(), 1u);
}

TEST_F(SubsEngineTest, clearingUnderSysOrWithAnInvalidFilterIsRefusedWithOneAuditLine)
{
    retain("$SYS/broker/version", "1.3.0.2");
    // This topic would fit 'a/#/b' if a '#' were allowed in the middle, so its survival shows that
    // the invalid filter was refused and not applied.
    retain("a/x/b", "kept");
    SubscriptionEngines_clearRetained(engine, "$SYS/#");
    SubscriptionEngines_clearRetained(engine, "a/#/b");
    EXPECT_EQ(logged, (std::vector<std::string>{"$SYS/broker/log/A/0065", "$SYS/broker/log/A/0065"}));
    EXPECT_EQ(retained("$SYS/#").size(), 1u);
    EXPECT_EQ(retained("a/x/b").size(), 1u);
    // The single change is the ordinary message set above. The '$SYS/' message does not count, and
    // neither refusal adds to it.
    EXPECT_EQ(engine->changes, 1);
}

// ---- persistence placeholder ---------------------------------------------------------------------------------

TEST_F(SubsEngineTest, aFailedSaveKeepsTheChangeCountForTheNextTry)
{
    // With persistence off no file opens, so a save with records to write fails and the changes stay counted.
    retain("a", "1");
    // A result other than 0 reports the failure. The count must still be 1 afterwards, because
    // resetting it would make the unsaved message look already written.
    EXPECT_NE(SubscriptionEngines_save(engine), 0);
    EXPECT_EQ(engine->changes, 1);
}

} // namespace
