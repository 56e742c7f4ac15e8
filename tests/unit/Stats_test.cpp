// The $SYS statistics pass: the rate and percentage arithmetic on its own, then whole passes over a small broker
// state with controlled times, read back from the retained values they leave in the subscription engine.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "broker/Clients.h"
#include "log/Log.h"
#include "mqtt/MQTTProtocol.h"
#include "subs/SubsEngine.h"
#include "util/Heap.h"
#include "util/StackTrace.h"

namespace {

// Runs once, before the first test, and leaves the shared bstate initialised; StatsPassTest then
// saves and restores it around each of its tests.
class StatsEnvironment : public testing::Environment {
public:
    void SetUp() override
    {
        Heap_initialize();
        Log_initialize();
        Log_getSettings()->max_log_entries = 0; // kept log lines would count against the heap balance
        MQTTProtocol_initialize(bstate);
    }
};
testing::Environment* const environment = testing::AddGlobalTestEnvironment(new StatsEnvironment);

// ---- the arithmetic ---------------------------------------------------------------------------------------------

struct RateCase {
    // Becomes the suffix of the generated test name, so it must be unique and made of letters and
    // digits only.
    const char* name;
    int64_t current;
    int64_t previous;
    int64_t now;
    int64_t previous_pass;
    int64_t rate;
};

class RateTest : public testing::TestWithParam<RateCase> {};

TEST_P(RateTest, GrowthPerSecondTruncatedAndZeroWithoutGrowth)
{
    const RateCase& c = GetParam();
    EXPECT_EQ(MQTTProtocol_rate(c.current, c.previous, c.now, c.previous_pass), c.rate);
}

// A present-day time in seconds, used as the base of the rate cases and as the start time of the
// whole passes.
constexpr int64_t T = 1'700'000'000;

// The rate is growth divided by elapsed seconds: (6,000,000,000 - 1,000,000,000) / 10 gives
// 500,000,000, and 5 / 10 truncates to 0. In the wrap case the times are 10 seconds apart although
// the low 32 bits of the later one are smaller, so 100 / 10 must give 10. With a previous pass of
// 0, 100,000 is divided by 1,700,000,000 and gives 0. Equal times must give 0 instead of dividing
// by zero.
INSTANTIATE_TEST_SUITE_P(
    Rates, RateTest,
    testing::Values(RateCase{"TenInTenSeconds", 10, 0, T + 10, T, 1},
                    RateCase{"FiveInTenSecondsTruncates", 5, 0, T + 10, T, 0},
                    RateCase{"NoGrowth", 42, 42, T + 6, T, 0},
                    RateCase{"CounterBelowItsLastValue", 3, 40, T + 6, T, 0},
                    RateCase{"FirstPassDividesByTheTimeSinceTheEpoch", 100000, 0, T, 0, 0},
                    RateCase{"BytesBeyondFourGibibytes", 6'000'000'000, 1'000'000'000, T + 10, T, 500'000'000},
                    RateCase{"LowThirtyTwoBitsWrapBetweenPasses", 100, 0, 0x100000004, 0xFFFFFFFA, 10},
                    RateCase{"NoSecondBetweenPasses", 100, 0, T, T, 0}),
    [](const testing::TestParamInfo<RateCase>& param) { return std::string(param.param.name); });

// A whole of 0 has no share to express, so the expected result is -1, which no real percentage can
// be mistaken for.
struct PercentCase {
    int part;
    int whole;
    int percent;
};

class PercentTest : public testing::TestWithParam<PercentCase> {};

TEST_P(PercentTest, ShareOfTheCallsTruncatedAndNoneWithoutCalls)
{
    EXPECT_EQ(MQTTProtocol_percent(GetParam().part, GetParam().whole), GetParam().percent);
}

// In the last case 30,000,000 * 100 is 3,000,000,000, above the 2,147,483,647 an int can hold, so
// the product needs a wider type to reach 75.
INSTANTIATE_TEST_SUITE_P(Percentages, PercentTest,
                         testing::Values(PercentCase{1, 4, 25}, PercentCase{1, 3, 33}, PercentCase{3, 3, 100},
                                         PercentCase{0, 5, 0}, PercentCase{0, 0, -1},
                                         PercentCase{30'000'000, 40'000'000, 75})); // part * 100 beyond 32 bits

// "N" followed by the unit, N a decimal number.
bool isNumberWithUnit(const std::string& text, const std::string& unit)
{
    // Text no longer than the unit is rejected first. That keeps the size subtraction from
    // wrapping below zero and guarantees at least one character before the unit; an empty number
    // would otherwise pass the digit check below.
    if (text.size() <= unit.size() || text.compare(text.size() - unit.size(), unit.size(), unit) != 0)
        return false;
    std::string number = text.substr(0, text.size() - unit.size());
    return number.find_first_not_of("0123456789") == std::string::npos;
}

// ---- whole passes -----------------------------------------------------------------------------------------------

// A broker state with its client trees and a fresh subscription engine; the first pass of every test is a baseline
// at `start`, so that the module's previous values do not depend on the tests that ran before.
class StatsPassTest : public testing::Test {
protected:
    // A member-by-member copy of the whole state. Restoring it undoes every setting, counter and
    // pointer a test changes, so the tests need not reset them one by one.
    BrokerState saved{};
    size_t heapAtStart = 0;
    int64_t start = T;

    void SetUp() override
    {
        saved = *bstate;
        // Read before the engine and trees are allocated, so that the comparison in TearDown
        // covers everything a test creates.
        heapAtStart = Heap_get_info()->current_size;
        bstate->subscription_engines = SubscriptionEngines_initialize();
        // Connected clients can be looked up by socket or, through the added index, by client ID.
        // The trees of disconnected clients are ordered by client ID alone.
        bstate->clients = Tree_create(Clients_socketCompare);
        Tree_addIndex(bstate->clients, Clients_clientIDCompare);
        bstate->disconnected_clients = Tree_create(Clients_clientIDCompare);
        bstate->mqtts_clients = Tree_create(Clients_addrCompare);
        Tree_addIndex(bstate->mqtts_clients, Clients_clientIDCompare);
        bstate->disconnected_mqtts_clients = Tree_create(Clients_clientIDCompare);
        bstate->start_time = start;
        bstate->persistence = 0;
        bstate->hup_received = 0;
        bstate->msgs_sent = bstate->msgs_received = 0;
        bstate->bytes_sent = bstate->bytes_received = 0;
        // The counters must already be zero here: this pass makes 0 and the start time the
        // previous values, so a later pass at start + 10 divides the full counter by 10.
        MQTTProtocol_update(start);
    }

    void TearDown() override
    {
        // The trees and the engine are released through bstate, so this has to happen before the
        // saved copy overwrites their pointers. The heap check comes last, once nothing from the
        // test should remain.
        Tree_free(bstate->clients);
        Tree_free(bstate->disconnected_clients);
        Tree_free(bstate->mqtts_clients);
        Tree_free(bstate->disconnected_mqtts_clients);
        SubscriptionEngines_terminate(bstate->subscription_engines);
        *bstate = saved;
        EXPECT_EQ(Heap_get_info()->current_size, heapAtStart) << "memory left behind";
        EXPECT_EQ(StackTrace_getDepth(), 0);
    }

    // Returns the retained payload for a topic, or an empty string if nothing is retained there;
    // an empty payload would look the same.
    static std::string value(const char* topic)
    {
        std::string text;
        LinkedList* found = SubscriptionEngines_getRetained(bstate->subscription_engines, topic);
        if (found->count > 0) {
            auto* retained = static_cast<RetainedPublication*>(found->first->content);
            // Copied by its stated length, so the payload need not end in a null character.
            text.assign(retained->payload, static_cast<size_t>(retained->payloadlen));
        }
        // Frees only the list and its nodes. The publications in it still belong to the engine,
        // which later lookups read again.
        LinkedList_freeNoContent(found);
        return text;
    }
};

TEST_F(StatsPassTest, MessageRateIsOneForTenInTenSecondsAndZeroForFive)
{
    // Over 10 seconds, 10 messages give a rate of 1, while 5 give 0 after truncation.
    bstate->msgs_sent = 10;
    bstate->msgs_received = 5;
    MQTTProtocol_update(start + 10);
    EXPECT_EQ(value("$SYS/broker/messages/sent"), "10");
    EXPECT_EQ(value("$SYS/broker/messages/per second/sent"), "1");
    EXPECT_EQ(value("$SYS/broker/messages/received"), "5");
    EXPECT_EQ(value("$SYS/broker/messages/per second/received"), "0");

    MQTTProtocol_update(start + 20); // no traffic since: the rates fall back to 0, the counters stay
    EXPECT_EQ(value("$SYS/broker/messages/sent"), "10");
    EXPECT_EQ(value("$SYS/broker/messages/per second/sent"), "0");
}

TEST_F(StatsPassTest, ByteCountersBeyondTwoGibibytesKeepTheirWholeValueAndAPositiveRate)
{
    // The first pass only sets the previous values for the second one; its own output is not
    // checked.
    bstate->bytes_sent = 1'000'000'000;
    bstate->bytes_received = 4'000'000'000;
    MQTTProtocol_update(start + 10);
    bstate->bytes_sent = 6'000'000'000;
    // The growth is exactly 2 to the power of 32, which a 32-bit counter would see as no change
    // and report as 0. The full value gives 4,294,967,296 / 10, truncated to 429,496,729.
    bstate->bytes_received = 4'294'967'296 + 4'000'000'000;
    MQTTProtocol_update(start + 20);
    EXPECT_EQ(value("$SYS/broker/bytes/sent"), "6000000000");
    EXPECT_EQ(value("$SYS/broker/bytes/per second/sent"), "500000000");
    EXPECT_EQ(value("$SYS/broker/bytes/received"), "8294967296");
    EXPECT_EQ(value("$SYS/broker/bytes/per second/received"), "429496729");
}

TEST_F(StatsPassTest, ValuesCarryTheirUnitsAndTheSettingsAndCounts)
{
    bstate->max_queued_messages = 77;
    bstate->max_inflight_messages = 3;
    bstate->ffdc_count = 2;
    SubscriptionEngines* engine = bstate->subscription_engines;
    // One plain filter and two with wildcards, one for each wildcard character. They are counted
    // apart, hence the expected 1 and 2.
    SubscriptionEngines_subscribe(engine, "c1", "plain/topic", 0, 0, 0, PRIORITY_NORMAL);
    SubscriptionEngines_subscribe(engine, "c1", "wild/#", 0, 0, 0, PRIORITY_NORMAL);
    SubscriptionEngines_subscribe(engine, "c2", "wild/+", 0, 0, 0, PRIORITY_NORMAL);
    // The baseline pass has already left its own retained values in this engine, so a count of 1
    // shows that only this topic is included.
    SubscriptionEngines_setRetained(engine, "kept", 0, "x", 1);
    MQTTProtocol_update(start + 37);

    EXPECT_EQ(value("$SYS/broker/uptime"), "37 seconds");
    EXPECT_EQ(value("$SYS/broker/restart count"), "0");
    EXPECT_EQ(value("$SYS/broker/settings/max_queued_messages"), "77");
    EXPECT_EQ(value("$SYS/broker/settings/max_inflight_messages"), "3");
    EXPECT_EQ(value("$SYS/broker/ffdc/count"), "2");
    EXPECT_EQ(value("$SYS/broker/client count/connected"), "0");
    EXPECT_EQ(value("$SYS/broker/client count/disconnected"), "0");
    EXPECT_EQ(value("$SYS/broker/subscriptions/count"), "1");
    EXPECT_EQ(value("$SYS/broker/wildcard_subscriptions/count"), "2");
    EXPECT_EQ(value("$SYS/broker/retained messages/count"), "1") << "the $SYS values themselves are not counted";
    // The heap figures depend on what is allocated at the moment of the pass, so only their form
    // is checked, not their value.
    for (const char* topic : {"$SYS/broker/heap/current size", "$SYS/broker/heap/maximum size"}) {
        std::string text = value(topic);
        EXPECT_TRUE(isNumberWithUnit(text, " bytes")) << topic << ": " << text;
    }

    // Drops the subscriptions of both client IDs while the engine is still alive, ahead of the
    // heap comparison in TearDown.
    MQTTProtocol_removeAllSubscriptions("c1");
    MQTTProtocol_removeAllSubscriptions("c2");
}

TEST_F(StatsPassTest, PercentagesAreNotPublishedWhenNoCallsWereCounted)
{
    // No socket wait ran in this process, so the counts are all zero: no division by zero, no value.
    MQTTProtocol_update(start + 10);
    // An empty result means that nothing was retained under the topic. This is the pass-level
    // counterpart of the -1 expected from MQTTProtocol_percent when the whole is 0.
    for (const char* topic : {"$SYS/broker/internal/more_work%", "$SYS/broker/internal/not_more_work%",
                              "$SYS/broker/internal/timeout_zero%", "$SYS/broker/internal/timeout_non_zero%"})
        EXPECT_EQ(value(topic), "") << topic;
    // Shows that the pass did run and publish, so the empty values above are not the result of a
    // pass that did nothing.
    EXPECT_EQ(value("$SYS/broker/uptime"), "10 seconds");
}

TEST_F(StatsPassTest, HangupRequestStaysPendingWithoutPersistenceAndIsClearedWithIt)
{
    // Set only once: the second pass has to find the request still pending from the first, so the
    // order of the two halves matters.
    bstate->hup_received = 1;
    MQTTProtocol_update(start + 10);
    EXPECT_EQ(bstate->hup_received, 1);

    bstate->persistence = 1; // nothing changed, so nothing is written: only the "nothing to save" line
    MQTTProtocol_update(start + 20);
    EXPECT_EQ(bstate->hup_received, 0);
}

} // namespace
