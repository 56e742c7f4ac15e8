// Behaviour of topic names and filters: the matching table with its empty levels, leading '/', '+' and '#'
// rules, the validity rules for wildcards, and the severe refusals of wildcard names and invalid filters.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "log/FFDC.h"
#include "log/Log.h"
#include "subs/Topics.h"
#include "util/Heap.h"
#include "util/StackTrace.h"

namespace {

char* ffdc_directory = nullptr; // severe messages write their reports here, not into the working directory

class TopicsEnvironment : public testing::Environment {
public:
    void SetUp() override
    {
        Heap_initialize();
        Log_initialize();
        static char directory[] = "/tmp/quillmark_topics_XXXXXX";
        if (mkdtemp(directory) != nullptr) {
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
testing::Environment* const environment = testing::AddGlobalTestEnvironment(new TopicsEnvironment);

// The topics of the log lines published while a test runs: "$SYS/broker/log/<level letter>/<number>".
std::vector<std::string> logged;

void recordLogLine(const char* topic, const char*)
{
    logged.push_back(topic);
}

class TopicsLog : public testing::Test {
protected:
    void SetUp() override
    {
        logged.clear();
        Log_setPublisher(recordLogLine);
        Log_setPublish(1);
    }
    void TearDown() override
    {
        Log_setPublish(0);
        Log_setPublisher(nullptr);
        EXPECT_EQ(StackTrace_getDepth(), 0);
    }
};

struct MatchCase {
    const char* filter;
    const char* name;
    int expected;
};

void PrintTo(const MatchCase& c, std::ostream* os)
{
    *os << "'" << c.filter << "' against '" << c.name << "'";
}

class TopicsMatchTable : public testing::TestWithParam<MatchCase> {};

TEST_P(TopicsMatchTable, filterMatchesNameAsTheTableSays)
{
    const MatchCase& c = GetParam();
    EXPECT_EQ(Topics_matches(c.filter, Topics_hasWildcards(c.filter), c.name), c.expected);
}

INSTANTIATE_TEST_SUITE_P(WorkedResults, TopicsMatchTable, testing::Values(
    MatchCase{"a/#", "a", 1},         // a '#' level also matches the parent level
    MatchCase{"a/#", "a/b/c", 1},
    MatchCase{"a/+", "a", 0},
    MatchCase{"a/+", "a/b", 1},
    MatchCase{"a/+", "a/b/c", 0},
    MatchCase{"a/+", "a//b", 1},      // the empty level is skipped
    MatchCase{"+", "a/", 1},          // a trailing '/' adds no level
    MatchCase{"+", "/a", 0},          // '+' first never matches a leading '/'
    MatchCase{"/+", "a", 0},          // a leading '/' needs a leading '/'
    MatchCase{"/+", "/a", 1},
    MatchCase{"#", "/x", 1},
    MatchCase{"/#", "x", 0},
    MatchCase{"#/b", "a/x/b", 1},     // a leading '#' matches any levels in front
    MatchCase{"#/b", "b", 1},
    MatchCase{"#/+/c", "a/b/c", 1},
    MatchCase{"a/b/", "a/b", 0}));    // no wildcard: byte-for-byte comparison

INSTANTIATE_TEST_SUITE_P(EdgeCases, TopicsMatchTable, testing::Values(
    MatchCase{"", "", 1},             // the empty filter matches only the empty name
    MatchCase{"", "a", 0},
    MatchCase{"#", "$SYS/broker/version", 1}, // keeping "$SYS/" apart is the engine's business
    MatchCase{"#", "/a", 1},
    MatchCase{"/#", "/a", 1},
    MatchCase{"+/#", "/a", 0},
    MatchCase{"+/#", "a", 1},
    MatchCase{"#/b", "a/b/c", 0},
    MatchCase{"#/a/b", "x/y/a/b", 1},
    MatchCase{"#/a/b", "a/b/x", 0},
    MatchCase{"#/", "a/b", 1},
    MatchCase{"a/+/c", "a/b/d", 0},
    MatchCase{"a/+/c", "a//b//c", 1},
    MatchCase{"+/+", "a/b", 1},
    MatchCase{"+", "", 0},
    MatchCase{"a/#", "ab", 0},
    MatchCase{"a/#", "b/a", 0},
    MatchCase{"ab/#", "ab", 1},
    MatchCase{"a/b", "a/b", 1}));     // a filter without wildcards stated as having them still matches itself

TEST(TopicsMatch, withoutWildcardsFlagTheComparisonIsExactEvenForWildcardCharacters)
{
    EXPECT_EQ(Topics_matches("a/+", 0, "a/b"), 0);
    EXPECT_EQ(Topics_matches("a/+", 0, "a/+"), 1);
}

TEST_F(TopicsLog, wildcardInTheNameLogsSevereAndDoesNotMatch)
{
    EXPECT_EQ(Topics_matches("a/#", 1, "a/+"), 0);
    EXPECT_EQ(Topics_matches("#", 1, "a/#"), 0);
    EXPECT_EQ(logged, (std::vector<std::string>{"$SYS/broker/log/S/0013", "$SYS/broker/log/S/0013"}));
}

TEST_F(TopicsLog, invalidFilterLogsSevereAndDoesNotMatch)
{
    EXPECT_EQ(Topics_matches("#/#", 1, "a/b"), 0);
    EXPECT_EQ(Topics_matches("a/#/b", 1, "a/x/b"), 0);
    EXPECT_EQ(logged, (std::vector<std::string>{"$SYS/broker/log/S/0013", "$SYS/broker/log/S/0013"}));
}

TEST_F(TopicsLog, validMatchesLogNothing)
{
    EXPECT_EQ(Topics_matches("a/+", 1, "a/b"), 1);
    EXPECT_EQ(Topics_matches("#/b", 1, "a/c"), 0);
    EXPECT_TRUE(logged.empty());
}

struct ValidityCase {
    const char* topic;
    int expected;
};

void PrintTo(const ValidityCase& c, std::ostream* os)
{
    *os << "'" << c.topic << "'";
}

class TopicsValidity : public testing::TestWithParam<ValidityCase> {};

TEST_P(TopicsValidity, wildcardsMustStandAloneAndHashOnlyAtAnEnd)
{
    EXPECT_EQ(Topics_isValidName(GetParam().topic), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Valid, TopicsValidity, testing::Values(
    ValidityCase{"", 1}, ValidityCase{"a", 1}, ValidityCase{"a//b", 1}, ValidityCase{"/a/", 1},
    ValidityCase{"#", 1}, ValidityCase{"+", 1}, ValidityCase{"a/#", 1}, ValidityCase{"#/a", 1},
    ValidityCase{"/#", 1}, ValidityCase{"+/+", 1}, ValidityCase{"a/+/b", 1}, ValidityCase{"#/+/c", 1},
    ValidityCase{"$SYS/#", 1}));

INSTANTIATE_TEST_SUITE_P(Invalid, TopicsValidity, testing::Values(
    ValidityCase{"#/#", 0},   // more than one '#'
    ValidityCase{"a/#/b", 0}, // '#' neither first nor last
    ValidityCase{"a/#/", 0},
    ValidityCase{"a#", 0},    // not after a '/'
    ValidityCase{"a+", 0},
    ValidityCase{"a/b+/c", 0},
    ValidityCase{"#a", 0},    // not followed by a '/'
    ValidityCase{"+a", 0},
    ValidityCase{"a/+b", 0},
    ValidityCase{"++", 0}));

TEST(TopicsWildcards, anyPlusOrHashCountsWherever)
{
    EXPECT_EQ(Topics_hasWildcards("a/+"), 1);
    EXPECT_EQ(Topics_hasWildcards("#"), 1);
    EXPECT_EQ(Topics_hasWildcards("ab#c"), 1);
    EXPECT_EQ(Topics_hasWildcards("a/b"), 0);
    EXPECT_EQ(Topics_hasWildcards(""), 0);
}

} // namespace
