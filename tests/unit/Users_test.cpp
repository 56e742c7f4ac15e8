// Access control: which rule covers which subscription, the decisions over default and user rules, stored
// passwords in the clear and as salted hashes, and the reading of the password and access-rule files.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "broker/Broker.h"
#include "broker/Clients.h"
#include "log/Log.h"
#include "log/Messages.h"
#include "persistence/Persistence.h"
#include "subs/Topics.h"
#include "users/Users.h"
#include "util/Heap.h"
#include "util/LinkedList.h"

namespace {

// The catalogue beside the test executable gives the numbered messages their texts, so that a test can see that
// their arguments come in the right order.
class UsersEnvironment : public testing::Environment {
public:
    void SetUp() override { ASSERT_EQ(Messages_initialize(BROKER_VERSION), 0); }
    void TearDown() override { Messages_terminate(); }
};
testing::Environment* const environment = testing::AddGlobalTestEnvironment(new UsersEnvironment);

// One directory per process, so that parallel test runs never share it.
const std::string TEST_DIR =
    (std::filesystem::temp_directory_path() / ("quillmark_users_" + std::to_string(getpid()))).string();

int Users_count(const std::string& text, const std::string& part)
{
    int count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        ++count;
    return count;
}

// A broker state with users and rules, released and checked for leaks after each test.
class UsersTest : public testing::Test {
protected:
    void SetUp() override
    {
        heap_start = Heap_get_info()->current_size;
        ASSERT_EQ(Log_initialize(), 0);
        Users_initialize(&state);
        state.users = LinkedList_create();
        std::filesystem::create_directories(TEST_DIR);
    }

    void TearDown() override
    {
        Persistence_free_config(&state);
        Log_terminate();
        std::filesystem::remove_all(TEST_DIR);
        EXPECT_EQ(Heap_get_info()->current_size, heap_start) << "users or rules were left allocated";
    }

    static std::string Users_write(const std::string& name, const std::string& text)
    {
        std::string path = TEST_DIR + "/" + name;
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }

    // Reads a configuration naming a password file of the given text and an access-rule file (null: none) the
    // way start-up does; the log it printed lands in `log`.
    int Users_readFiles(const std::string& passwords, const char* rules)
    {
        std::string config = "password_file " + Users_write("passwords", passwords) + "\n";
        if (rules != nullptr)
            config += "acl_file " + Users_write("acl", rules) + "\n";
        std::string path = Users_write("broker.cfg", config);
        testing::internal::CaptureStdout();
        int rc = Persistence_read_config(path.c_str(), &state, 1);
        log = testing::internal::GetCapturedStdout();
        return rc;
    }

    BrokerState state{};
    std::string log;
    size_t heap_start = 0;
};

/* ---------------------------------------------------------------------------------------------------------------
 * Subscription coverage
 * ------------------------------------------------------------------------------------------------------------- */

struct Coverage {
    const char* rule;
    const char* filter;
    int covered;
};

const Coverage COVERAGE[] = {
    // A filter without wildcards is one topic name: the rule must match it.
    {"a/#", "a", 1},
    {"a/b", "a/b", 1},
    {"a/+", "a/b", 1},
    {"a/b", "a/c", 0},
    // A rule without wildcards covers no wildcard filter: 'a/b/#' also receives 'a/b/c', and 'xy/#' is not 'x'.
    {"a/b", "a/b/#", 0},
    {"x", "xy/#", 0},
    {"a/b", "a/b/+", 0},
    // A trailing '#' covers every filter below the same levels.
    {"a/#", "a/+/c", 1},
    {"a/#", "a/#", 1},
    {"a/#", "a//+", 1},    // empty levels count for nothing
    {"a/#", "/a/+", 1},    // 'a/#' matches '/a/x' too: a leading '/' adds no level
    {"a/b/#", "a/b", 1},
    {"a/b/#", "a/b/+/#", 1},
    {"a/#", "b/#", 0},
    {"a/#", "ab/#", 0},
    {"a/b/#", "a/#", 0},   // 'a/#' also receives 'a/c'
    {"a/b/#", "a/+/#", 0},
    {"a/b/#", "a/+", 0},
    {"a/#", "+/a", 0},
    {"a/#", "#", 0},
    // "#" covers everything, "$SYS/" topics included; "/#" only what begins with '/'.
    {"#", "#", 1},
    {"#", "+/+", 1},
    {"#", "#/a", 1},
    {"#", "$SYS/#", 1},
    {"/#", "/a/+", 1},
    {"/#", "/#", 1},
    {"/#", "a/#", 0},
    {"/#", "+/a", 0},      // '+' never matches before a leading '/'
    {"/#", "#", 0},
    // A filter that begins with '#' ends anywhere: only "#" covers it.
    {"a/#", "#/a", 0},
    // '+' in a rule (write rules only, never read from a file for reading): one level, no leading '/'.
    {"+/#", "+", 1},
    {"+/#", "+/a/#", 1},
    {"+/#", "a/#", 0},     // 'a/#' also receives '/a'
    {"+/#", "/+", 0},
    {"a/+", "a/+", 1},
    {"a/+", "a/#", 0},
    {"a/+", "a/+/+", 0},
    // A rule that begins with '#' is not taken to cover wildcard filters; invalid strings cover nothing.
    {"#/a", "x/+/a", 0},
    {"#", "a+", 0},
    {"a/#/b", "a/b", 0},
    {"a#", "a/+", 0},
};

TEST_F(UsersTest, RuleCoversAFilterOnlyWhenItMatchesEveryNameOfTheFilter)
{
    for (const Coverage& entry : COVERAGE)
        EXPECT_EQ(Users_subscription_matches(entry.rule, entry.filter), entry.covered)
            << "rule '" << entry.rule << "' filter '" << entry.filter << "'";
}

// The coverage judged against the matching itself: whenever a rule is said to cover a filter, every sample name
// that the filter matches is matched by the rule.
TEST_F(UsersTest, CoveredFilterNeverReachesANameTheRuleRefuses)
{
    const std::vector<std::string> levels = {"a", "b", "+", "#"};
    std::vector<std::string> patterns = {""};
    for (int depth = 0; depth < 3; ++depth) {
        std::vector<std::string> longer;
        for (const std::string& start : patterns)
            for (const std::string& level : levels)
                longer.push_back(start.empty() ? level : start + "/" + level);
        patterns.insert(patterns.end(), longer.begin(), longer.end());
    }
    std::vector<std::string> filters;
    for (const std::string& pattern : patterns) {
        for (const std::string& form : {pattern, "/" + pattern, pattern + "/"})
            if (!form.empty() && Topics_isValidName(form.c_str()))
                filters.push_back(form);
    }
    std::vector<std::string> names = {"", "/", "c", "/c", "a//b", "$SYS/a"};
    for (const std::string& filter : filters)
        if (!Topics_hasWildcards(filter.c_str())) {
            names.push_back(filter);
            names.push_back(filter + "/c");
            names.push_back("c/" + filter);
        }

    testing::internal::CaptureStdout();
    int covered = 0;
    for (const std::string& rule : filters) {
        if (rule.find('+') != std::string::npos && rule[0] == '#')
            continue;
        int rule_wildcards = Topics_hasWildcards(rule.c_str());
        for (const std::string& filter : filters) {
            if (!Users_subscription_matches(rule.c_str(), filter.c_str()))
                continue;
            ++covered;
            int filter_wildcards = Topics_hasWildcards(filter.c_str());
            for (const std::string& name : names) {
                if (Topics_matches(filter.c_str(), filter_wildcards, name.c_str())) {
                    ASSERT_TRUE(Topics_matches(rule.c_str(), rule_wildcards, name.c_str()))
                        << "rule '" << rule << "' covers '" << filter << "', which receives '" << name << "'";
                }
            }
        }
    }
    std::string output = testing::internal::GetCapturedStdout();
    EXPECT_GT(covered, 1000);
    EXPECT_EQ(Users_count(output, "TQXRB"), 0) << output;
}

/* ---------------------------------------------------------------------------------------------------------------
 * Decisions
 * ------------------------------------------------------------------------------------------------------------- */

struct Decision {
    const char* user; // null: an anonymous client
    const char* topic;
    int action;
    int allowed;
};

TEST_F(UsersTest, DefaultRulesApplyToEveryoneAndUserRulesOnlyToTheirUser)
{
    Users_add_default_rule("#", ACL_READ);
    Users_add_default_rule("public/#", ACL_FULL);
    Users_add_user("alice", "a");
    Users_add_user("bob", "b");
    User* alice = Users_get_user("alice");
    Users_add_rule(alice, "sensors/+/temp", ACL_WRITE);
    Users_add_rule(alice, "a/#", ACL_READ);
    Users_add_rule(alice, "own", ACL_FULL);

    const Decision decisions[] = {
        // 'topic read #': everyone subscribes to anything and nobody publishes on its strength.
        {nullptr, "anything/at/all", ACTION_SUBSCRIBE, 1},
        {nullptr, "#", ACTION_SUBSCRIBE, 1},
        {"bob", "$SYS/#", ACTION_SUBSCRIBE, 1},
        {nullptr, "anything", ACTION_PUBLISH, 0},
        {"bob", "sensors/a/temp", ACTION_PUBLISH, 0},
        // A read-and-write default rule.
        {nullptr, "public/news", ACTION_PUBLISH, 1},
        {nullptr, "public/news", ACTION_SUBSCRIBE, 1},
        // A write rule with '+': publish only, one level only.
        {"alice", "sensors/a/temp", ACTION_PUBLISH, 1},
        {"alice", "sensors/a/b/temp", ACTION_PUBLISH, 0},
        {"alice", "own", ACTION_PUBLISH, 1},
        {"bob", "own", ACTION_PUBLISH, 0},
        {nullptr, "own", ACTION_PUBLISH, 0},
    };
    for (const Decision& decision : decisions) {
        User* user = decision.user == nullptr ? nullptr : Users_get_user(decision.user);
        EXPECT_EQ(Users_authorise(user, "client", decision.topic, decision.action), decision.allowed)
            << (decision.user ? decision.user : "anonymous") << " " << decision.topic << " action "
            << decision.action;
    }
}

TEST_F(UsersTest, UserRulesDecideSubscriptionsByCoverage)
{
    Users_add_user("alice", "a");
    User* alice = Users_get_user("alice");
    Users_add_rule(alice, "sensors/+/temp", ACL_WRITE);
    Users_add_rule(alice, "a/#", ACL_READ);
    Users_add_rule(alice, "x/y", ACL_FULL);
    const Decision decisions[] = {
        {"alice", "sensors/a/temp", ACTION_SUBSCRIBE, 0}, // a write rule never grants reading
        {"alice", "a/+/b", ACTION_SUBSCRIBE, 1},
        {"alice", "a", ACTION_SUBSCRIBE, 1},
        {"alice", "b/#", ACTION_SUBSCRIBE, 0},
        {"alice", "a/b", ACTION_PUBLISH, 0},              // a read rule never grants writing
        {"alice", "x/y", ACTION_SUBSCRIBE, 1},
        {"alice", "x/y/#", ACTION_SUBSCRIBE, 0},          // would receive 'x/y/z', which no rule grants
        {"alice", "x/y", ACTION_PUBLISH, 1},
        {nullptr, "a", ACTION_SUBSCRIBE, 0},              // no default rules: anonymous clients get nothing
    };
    for (const Decision& decision : decisions) {
        User* user = decision.user == nullptr ? nullptr : Users_get_user(decision.user);
        EXPECT_EQ(Users_authorise(user, "client", decision.topic, decision.action), decision.allowed)
            << (decision.user ? decision.user : "anonymous") << " " << decision.topic << " action "
            << decision.action;
    }
}

/* ---------------------------------------------------------------------------------------------------------------
 * Stored passwords
 * ------------------------------------------------------------------------------------------------------------- */

// "hello" with the salt bytes "saltsaltsalt" (c2FsdHNhbHRzYWx0), as the common password tool writes them.
const char* const SHA512_HELLO = "$6$c2FsdHNhbHRzYWx0$qwnp7pXjCHcqbdrHPosSR0DHKKD53YQXRMyLCBtpZt2KHwu7YWrdtxow5Tlq"
                                 "MfSL2H/w3wAgIQEAbT/8V/eFLQ==";

TEST_F(UsersTest, StoredPasswordFormsAreRecognisedAndMalformedHashesRefused)
{
    const std::string key(86, 'A');
    const std::string hash = key + "==";
    const std::string salt = "c2FsdHNhbHRzYWx0";
    const std::vector<std::pair<std::string, PasswordForm>> forms = {
        {"secret", PASSWORD_PLAIN},
        {"$notahash", PASSWORD_PLAIN},
        {"$a-b$c", PASSWORD_PLAIN},
        {SHA512_HELLO, PASSWORD_SHA512},
        {"$6$" + salt + "$" + key, PASSWORD_SHA512},          // padding may be left out
        {"$7$101$" + salt + "$" + hash, PASSWORD_PBKDF2},
        {"$7$10000000$" + salt + "$" + hash, PASSWORD_PBKDF2},
        {"$7$0$" + salt + "$" + hash, PASSWORD_MALFORMED},     // iteration counts 1 to 10000000
        {"$7$10000001$" + salt + "$" + hash, PASSWORD_MALFORMED},
        {"$7$999999999999999999999$" + salt + "$" + hash, PASSWORD_MALFORMED},
        {"$7$-5$" + salt + "$" + hash, PASSWORD_MALFORMED},
        {"$7$$" + salt + "$" + hash, PASSWORD_MALFORMED},
        {"$7$101$" + salt, PASSWORD_MALFORMED},                // no hash
        {"$6$" + salt + "$" + hash.substr(4), PASSWORD_MALFORMED}, // not 64 bytes
        {"$6$" + salt + "$" + hash + "AAAA", PASSWORD_MALFORMED},
        {"$6$c2Fsd!NhbHRz$" + hash, PASSWORD_MALFORMED},       // not base64
        {"$6$" + salt + "=$" + hash, PASSWORD_MALFORMED},     // padding that completes no group
        {"$6$c2F=sdHN$" + hash, PASSWORD_MALFORMED},           // padding inside
        {"$6$c$" + hash, PASSWORD_MALFORMED},                  // a lone last character
        {"$6$$" + hash, PASSWORD_MALFORMED},                   // no salt
        {"$6$" + salt + "$" + hash + "$x", PASSWORD_MALFORMED},
        {"$5$" + salt + "$" + hash, PASSWORD_MALFORMED},       // a kind not known here
        {"$2y$10$abcdefghijklmnopqrstuv", PASSWORD_MALFORMED},
    };
    for (const auto& [stored, form] : forms) {
        const char* problem = nullptr;
        EXPECT_EQ(Users_passwordForm(stored.c_str(), &problem), form) << stored;
        if (form == PASSWORD_MALFORMED) {
            ASSERT_NE(problem, nullptr) << stored;
            EXPECT_EQ(std::string(problem).find(salt), std::string::npos);
        }
    }
}

TEST_F(UsersTest, AuthenticationComparesThePasswordExactlyInEveryForm)
{
    char created[256];
    ASSERT_EQ(Users_hashPassword("pbkdf2 pass", 1000, created, sizeof created), 0);
    EXPECT_EQ(std::string(created).rfind("$7$1000$", 0), 0u) << created;
    Users_add_user("plain", "secret");
    Users_add_user("sha", SHA512_HELLO);
    Users_add_user("new", created);
    Users_add_user("plain", "second entry"); // the first entry of a name wins

    const struct {
        const char* user;
        const char* password;
        int accepted;
    } attempts[] = {
        {"plain", "secret", 1},     {"plain", "secre", 0},       {"plain", "secrets", 0},
        {"plain", "second entry", 0}, {"plain", "", 0},          {"sha", "hello", 1},
        {"sha", "hell", 0},         {"sha", SHA512_HELLO, 0},    {"new", "pbkdf2 pass", 1},
        {"new", "pbkdf2 pas", 0},   {"new", created, 0},         {"nobody", "secret", 0},
    };
    for (const auto& attempt : attempts)
        EXPECT_EQ(Users_authenticate(attempt.user, attempt.password), attempt.accepted)
            << attempt.user << " / " << attempt.password;
}

TEST_F(UsersTest, EveryNewHashHasItsOwnSaltAndBadRequestsWriteNothing)
{
    char first[256];
    char second[256];
    ASSERT_EQ(Users_hashPassword("same", 10, first, sizeof first), 0);
    ASSERT_EQ(Users_hashPassword("same", 10, second, sizeof second), 0);
    EXPECT_STRNE(first, second);
    EXPECT_EQ(Users_passwordForm(first, nullptr), PASSWORD_PBKDF2);
    char small[40];
    EXPECT_EQ(Users_hashPassword("same", 10, small, sizeof small), -1);
    EXPECT_STREQ(small, "");
    EXPECT_EQ(Users_hashPassword("same", 0, first, sizeof first), -1);
    EXPECT_EQ(Users_hashPassword("same", PASSWORD_MAX_ITERATIONS + 1, first, sizeof first), -1);
}

// Entries written by the common password tool in both of its forms, exactly as users' files hold them.
TEST_F(UsersTest, FilesOfTheCommonPasswordToolAuthenticateUnchanged)
{
    if (system("command -v mosquitto_passwd > /dev/null 2>&1") != 0)
        GTEST_SKIP() << "mosquitto_passwd is not installed: install the package mosquitto to run this test";
    std::string path = TEST_DIR + "/tool_passwords";
    std::string commands = "mosquitto_passwd -b -c " + path + " alice 'wonder land' && " +
                           "mosquitto_passwd -H sha512 -b " + path + " bob builder && " +
                           "mosquitto_passwd -H sha512-pbkdf2 -b " + path + " carol 'x$y'";
    ASSERT_EQ(system(commands.c_str()), 0);
    std::ifstream file(path);
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    EXPECT_EQ(Users_count(text, ":$7$"), 2) << text;
    EXPECT_EQ(Users_count(text, ":$6$"), 1) << text;

    EXPECT_EQ(Users_readFiles(text, nullptr), 0) << log;
    EXPECT_EQ(Users_count(log, "TQXRB"), 0) << log;
    EXPECT_EQ(Users_authenticate("alice", "wonder land"), 1);
    EXPECT_EQ(Users_authenticate("alice", "wonderland"), 0);
    EXPECT_EQ(Users_authenticate("bob", "builder"), 1);
    EXPECT_EQ(Users_authenticate("bob", "Builder"), 0);
    EXPECT_EQ(Users_authenticate("carol", "x$y"), 1);
    EXPECT_EQ(Users_authenticate("carol", "x"), 0);
}

// The tool shipped beside the broker writes entries the broker accepts, and replaces and deletes them.
TEST_F(UsersTest, FilesOfQuillmarkPasswdAuthenticate)
{
    const char* binary_dir = getenv("QUILLMARK_BINARY_DIR");
    std::string tool = std::string(binary_dir != nullptr ? binary_dir : ".") + "/quillmark_passwd";
    if (access(tool.c_str(), X_OK) != 0)
        GTEST_SKIP() << tool << " is not built";
    std::string path = TEST_DIR + "/own_passwords";
    std::string commands = tool + " -c -b " + path + " alice first && " + tool + " -b " + path + " bob 'b:c d' && " +
                           tool + " -I 1000 -b " + path + " alice second && " + tool + " -b " + path +
                           " carol third && " + tool + " -D " + path + " carol";
    ASSERT_EQ(system(commands.c_str()), 0);
    EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    std::ifstream file(path);
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text.find("alice:$7$1000$"), 0u) << text; // replaced in place, with the count asked for
    EXPECT_EQ(Users_count(text, "\n"), 2) << text;
    EXPECT_EQ(Users_count(text, "$" + std::to_string(PASSWORD_DEFAULT_ITERATIONS) + "$"), 1) << text; // default

    EXPECT_EQ(Users_readFiles(text, nullptr), 0) << log;
    EXPECT_EQ(Users_authenticate("alice", "second"), 1);
    EXPECT_EQ(Users_authenticate("alice", "first"), 0);
    EXPECT_EQ(Users_authenticate("bob", "b:c d"), 1); // a hashed password may hold ':'
    EXPECT_EQ(Users_get_user("carol"), nullptr);
}

/* ---------------------------------------------------------------------------------------------------------------
 * Remembered passwords and unknown names
 * ------------------------------------------------------------------------------------------------------------- */

TEST_F(UsersTest, ReconnectWithTheVerifiedPasswordPassesAndAWrongOneNeitherPassesNorReplacesIt)
{
    char hashed[256];
    ASSERT_EQ(Users_hashPassword("right", 1000, hashed, sizeof hashed), 0);
    const char* const entries[] = {"right", SHA512_HELLO, hashed};
    const char* const passwords[] = {"right", "hello", "right"};
    for (size_t i = 0; i < std::size(entries); ++i) {
        std::string name = "user" + std::to_string(i);
        Users_add_user(name.c_str(), entries[i]);
        User* user = Users_get_user(name.c_str());
        EXPECT_EQ(Users_authenticate(name.c_str(), "wrong"), 0) << entries[i];
        EXPECT_EQ(user->verified, nullptr) << "a refused password is not remembered";
        EXPECT_EQ(Users_authenticate(name.c_str(), passwords[i]), 1) << entries[i];
        ASSERT_NE(user->verified, nullptr) << entries[i];
        std::vector<unsigned char> remembered(user->verified, user->verified + USERS_DIGEST_BYTES);
        EXPECT_EQ(Users_authenticate(name.c_str(), passwords[i]), 1) << "the remembered password, " << entries[i];
        for (const char* wrong : {"wrong", "", "righ", "rightt", "hello!"})
            EXPECT_EQ(Users_authenticate(name.c_str(), wrong), 0) << entries[i] << " / " << wrong;
        EXPECT_EQ(std::vector<unsigned char>(user->verified, user->verified + USERS_DIGEST_BYTES), remembered);
        EXPECT_EQ(Users_authenticate(name.c_str(), passwords[i]), 1) << entries[i];
    }
    // The same entry and password under another name: a digest of its own, and the first user's does not admit.
    Users_add_user("twin", hashed);
    EXPECT_EQ(Users_authenticate("twin", "right"), 1);
    EXPECT_NE(memcmp(Users_get_user("twin")->verified, Users_get_user("user2")->verified, USERS_DIGEST_BYTES), 0);
}

TEST_F(UsersTest, RememberedPasswordsGoWithTheUsersAndAReadFileStartsWithNone)
{
    char first[256];
    char second[256];
    ASSERT_EQ(Users_hashPassword("first", 1000, first, sizeof first), 0);
    ASSERT_EQ(Users_hashPassword("second", 1000, second, sizeof second), 0);
    size_t before_read = Heap_get_info()->current_size;
    ASSERT_EQ(Users_readFiles(std::string("alice:") + first + "\n", nullptr), 0) << log;
    EXPECT_EQ(Users_authenticate("alice", "first"), 1);
    EXPECT_EQ(Users_authenticate("nobody", "first"), 0); // makes the stand-in entry too
    ASSERT_NE(Users_get_user("alice")->verified, nullptr);
    Persistence_free_config(&state);
    Users_initialize(&state);
    state.users = LinkedList_create();
    EXPECT_EQ(Heap_get_info()->current_size, before_read) << "digests, key or stand-in left allocated";

    // The file read again with alice's password changed: only the new one passes, and nothing is remembered yet.
    ASSERT_EQ(Users_readFiles(std::string("alice:") + second + "\n", nullptr), 0) << log;
    EXPECT_EQ(Users_get_user("alice")->verified, nullptr);
    EXPECT_EQ(Users_authenticate("alice", "first"), 0);
    EXPECT_EQ(Users_authenticate("alice", "second"), 1);
    EXPECT_EQ(Users_authenticate("alice", "second"), 1);
}

// An unknown name is checked against a stand-in shaped like the file's entries; whatever the password, and
// whatever the file holds, it is refused.
TEST_F(UsersTest, UnknownUserIsRefusedWhateverTheFileHolds)
{
    char low[256];
    char high[256];
    ASSERT_EQ(Users_hashPassword("pw", 1000, low, sizeof low), 0);
    ASSERT_EQ(Users_hashPassword("pw", 2000, high, sizeof high), 0);
    const std::vector<std::vector<const char*>> files = {
        {},                           // no users: the default count
        {"pw", "other"},              // plain text only
        {SHA512_HELLO, "pw"},         // as many plain as "$6$"
        {low, high, low, "pw"},       // "$7$" at its most common count
        {high, SHA512_HELLO, SHA512_HELLO},
    };
    const char* const guesses[] = {"pw", "hello", "", "stand-in for an unknown user", "$7$1000$AAAA$AAAA"};
    for (size_t f = 0; f < files.size(); ++f) {
        Users_free_list();
        Users_initialize(&state);
        state.users = LinkedList_create();
        for (size_t i = 0; i < files[f].size(); ++i)
            Users_add_user(("u" + std::to_string(f) + "_" + std::to_string(i)).c_str(), files[f][i]);
        for (const char* guess : guesses)
            EXPECT_EQ(Users_authenticate("nobody", guess), 0) << "file " << f << " / " << guess;
        EXPECT_EQ(Users_authenticate("nobody", nullptr), 0);
        EXPECT_EQ(Users_authenticate(nullptr, "pw"), 0);
    }
    EXPECT_EQ(Users_authenticate("u4_0", "pw"), 1); // the users themselves still pass
}

/* ---------------------------------------------------------------------------------------------------------------
 * The password file
 * ------------------------------------------------------------------------------------------------------------- */

struct FileCase {
    const char* name;
    std::string text;
    int rc;
    std::vector<std::pair<std::string, int>> log; // how often each identifier or text appears
    int users;                                    // users read, -1 not checked
};

void PrintTo(const FileCase& entry, std::ostream* out)
{
    *out << entry.name;
}

const std::string GOOD_HASH = "$7$101$oC4almiP0mFM81X+$4YFoeISt706sSKhhdtg8laoE59DyP7GxHFyQe/uEutT8uk1MWInyv5tHLsAE"
                              "K6sR23eiDWZUR/oKe8UXqZbHuQ==";
const std::string BAD_BASE64 = "$7$101$oC4almiP0mFM81X+$4YFoeISt706sSKhhdtg8laoE59DyP7GxHFyQe/uEutT8uk1MWInyv5tH*sAE"
                               "K6sR23eiDWZUR/oKe8UXqZbHuQ==";

const FileCase PASSWORD_FILES[] = {
    {"PlainTextEntryIsReadWithAWarningNamingTheLine", "# users\n\nalice:secret\n", 0,
     {{"line 3 holds a plain-text password", 1}, {"secret", 0}}, 1},
    {"HashedEntriesLongerThanAConfigurationLineAreRead", "alice:" + GOOD_HASH + "\r\nbob:" + GOOD_HASH, 0,
     {{"TQXRB", 0}}, 2},
    {"LineWithoutColonStopsWithMessage39", "alice:secret\nbob\ncarol:x\n", CONFIG_ERROR,
     {{"TQXRB0039W", 1}, {"Line 2 of the password file", 1}}, 1},
    {"EmptyPasswordStopsWithMessage39", "alice:\n", CONFIG_ERROR, {{"TQXRB0039W", 1}}, 0},
    {"EmptyFieldsAreNotSkipped", "alice::x\n", CONFIG_ERROR, {{"TQXRB0039W", 1}}, 0},
    {"MissingNameStopsWithMessage39", ":secret\n", CONFIG_ERROR, {{"TQXRB0039W", 1}}, 0},
    {"BadBase64IsRefusedWithoutQuotingTheHash", "alice:" + GOOD_HASH + "\nbob:" + BAD_BASE64 + "\n", CONFIG_ERROR,
     {{"line 2 holds a malformed password hash (its hash is not 64 bytes of valid base64)", 1}, {"oC4a", 0}}, 1},
    {"IterationCountOutOfRangeIsRefused", "alice:$7$0$oC4almiP0mFM81X+$" + GOOD_HASH.substr(24) + "\n",
     CONFIG_ERROR, {{"line 1 holds a malformed password hash (its iteration count", 1}}, 0},
    {"OverlongLineIsRefusedNotSplit", "alice:" + std::string(1018, 'p') + "\nbob:x\n", CONFIG_ERROR,
     {{"line 1 is longer than 1023 characters", 1}, {"ppp", 0}}, 0},
    {"NulByteIsRefused", std::string("alice:sec\0ret\n", 14), CONFIG_ERROR, {{"line 1 holds a NUL byte", 1}}, 0},
};

class PasswordFileTest : public UsersTest, public testing::WithParamInterface<FileCase> {};

TEST_P(PasswordFileTest, ReadsOrRefusesTheFile)
{
    const FileCase& entry = GetParam();
    EXPECT_EQ(Users_readFiles(entry.text, nullptr), entry.rc);
    for (const auto& [part, count] : entry.log)
        EXPECT_EQ(Users_count(log, part), count) << "\"" << part << "\" in the log:\n" << log;
    if (entry.users >= 0) {
        EXPECT_EQ(state.users->count, entry.users);
    }
}

INSTANTIATE_TEST_SUITE_P(Users, PasswordFileTest, testing::ValuesIn(PASSWORD_FILES),
                         [](const testing::TestParamInfo<FileCase>& param) { return std::string(param.param.name); });

TEST_F(UsersTest, PasswordFileSplitsNameAndPasswordAsWritten)
{
    const std::string long_password(1019, 'q'); // "bob:" and these: the longest line read
    const std::string text = "al ice:p w:ignored\r\nbob:" + long_password + "\n";
    ASSERT_EQ(Users_readFiles(text, nullptr), 0) << log;
    ASSERT_NE(Users_get_user("al ice"), nullptr);
    EXPECT_STREQ(Users_get_user("al ice")->password, "p w");
    EXPECT_EQ(Users_authenticate("al ice", "p w"), 1);
    EXPECT_EQ(Users_authenticate("bob", long_password.c_str()), 1);
}

/* ---------------------------------------------------------------------------------------------------------------
 * The access-rule file
 * ------------------------------------------------------------------------------------------------------------- */

const char* const ACL_USERS = "alice:a\nbob:b\n";

const FileCase ACL_FILES[] = {
    {"UnknownUserStopsWithMessage40", "topic read #\nuser carol\ntopic x\n", CONFIG_ERROR,
     {{"TQXRB0040W", 1}, {"User carol on line 2", 1}}, -1},
    {"TopicAloneStopsWithMessage41", "topic\n", CONFIG_ERROR, {{"TQXRB0041W", 1}}, -1},
    {"AccessWordWithOnlyBlanksStopsWithMessage41", "topic read \t \r\n", CONFIG_ERROR,
     {{"Line 1 of the access-rule file", 1}}, -1},
    {"OtherFirstWordStopsWithMessage41", "# rules\n\nuser alice\ntopics x\n", CONFIG_ERROR,
     {{"Line 4 of the access-rule file", 1}}, -1},
    {"UserWithoutNameStopsWithMessage41", "user\n", CONFIG_ERROR, {{"TQXRB0041W", 1}}, -1},
    {"UserWithTwoWordsStopsWithMessage41", "user alice bob\n", CONFIG_ERROR, {{"TQXRB0041W", 1}}, -1},
    {"ReadRuleWithPlusStopsWithMessage151", "topic read a/+\n", CONFIG_ERROR,
     {{"TQXRB0151W", 1}, {"topic a/+ may not", 1}}, -1},
    {"ReadWriteRuleWithInnerHashStopsWithMessage151", "topic a/#/b\n", CONFIG_ERROR, {{"TQXRB0151W", 1}}, -1},
    {"InvalidWriteTopicIsRefused", "topic write a+\n", CONFIG_ERROR, {{"topic a+ is not a valid topic filter", 1}},
     -1},
    {"InvalidReadTopicIsRefused", "topic read a#\n", CONFIG_ERROR, {{"topic a# is not a valid topic filter", 1}},
     -1},
    {"PatternAloneStopsWithMessage41", "pattern readwrite \n", CONFIG_ERROR, {{"TQXRB0041W", 1}}, -1},
    // Checked as written, before substitution: '+' in a read pattern is refused like in a read topic.
    {"ReadPatternWithPlusStopsWithMessage151", "pattern read +/%c\n", CONFIG_ERROR, {{"TQXRB0151W", 1}}, -1},
    {"ReadWritePatternWithInnerHashStopsWithMessage151", "pattern readwrite a/#/%u\n", CONFIG_ERROR,
     {{"TQXRB0151W", 1}}, -1},
};

class AclFileTest : public UsersTest, public testing::WithParamInterface<FileCase> {};

TEST_P(AclFileTest, RefusesTheBadLine)
{
    const FileCase& entry = GetParam();
    EXPECT_EQ(Users_readFiles(ACL_USERS, entry.text.c_str()), entry.rc);
    for (const auto& [part, count] : entry.log)
        EXPECT_EQ(Users_count(log, part), count) << "\"" << part << "\" in the log:\n" << log;
}

INSTANTIATE_TEST_SUITE_P(Users, AclFileTest, testing::ValuesIn(ACL_FILES),
                         [](const testing::TestParamInfo<FileCase>& param) { return std::string(param.param.name); });

const AccessRule* Users_rule(const LinkedList* rules, int index)
{
    const LinkedListItem* item = rules->first;
    for (int i = 0; i < index && item != nullptr; ++i)
        item = item->next;
    return item == nullptr ? nullptr : static_cast<const AccessRule*>(item->content);
}

TEST_F(UsersTest, AclFileGivesRulesToTheDefaultsAndToTheLastNamedUser)
{
    ASSERT_EQ(Users_readFiles(ACL_USERS, "# defaults first\n"
                                         "topic read $SYS/#\n"
                                         "topic read\n"
                                         "user alice\n"
                                         "\ttopic\twrite sensors/+/temp\r\n"
                                         "topic a b/c\n"
                                         "user bob\n"
                                         "topic readings/#\n"
                                         "topic write #/alarm\n"),
              0)
        << log;
    EXPECT_EQ(Users_count(log, "TQXRB"), 2) << log; // the warnings of the two plain-text passwords
    ASSERT_EQ(state.default_rules->count, 2);
    EXPECT_STREQ(Users_rule(state.default_rules, 0)->topic, "$SYS/#");
    EXPECT_EQ(Users_rule(state.default_rules, 0)->access, ACL_READ);
    // 'read' is an access word only when a blank follows it.
    EXPECT_STREQ(Users_rule(state.default_rules, 1)->topic, "read");
    EXPECT_EQ(Users_rule(state.default_rules, 1)->access, ACL_FULL);

    const LinkedList* alice = Users_get_user("alice")->rules;
    ASSERT_EQ(alice->count, 2);
    EXPECT_STREQ(Users_rule(alice, 0)->topic, "sensors/+/temp");
    EXPECT_EQ(Users_rule(alice, 0)->access, ACL_WRITE);
    EXPECT_STREQ(Users_rule(alice, 1)->topic, "a b/c"); // a topic may hold spaces
    EXPECT_EQ(Users_rule(alice, 1)->access, ACL_FULL);

    const LinkedList* bob = Users_get_user("bob")->rules;
    ASSERT_EQ(bob->count, 2);
    EXPECT_STREQ(Users_rule(bob, 0)->topic, "readings/#"); // "readings" is not the word "read"
    EXPECT_EQ(Users_rule(bob, 1)->access, ACL_WRITE);       // a write rule may begin with '#'
}

// The forms of rule lines that access-rule files written for other brokers hold: which list each rule lands in,
// with its topic and access, and the warnings.
struct RuleForm {
    const char* name;
    const char* text;
    const char* list; // "default", "alice" or "pattern": where the one rule of the text lands
    const char* topic;
    int access;
    int deny_warnings;
};

const RuleForm RULE_FORMS[] = {
    {"TopicReadwriteIsAReadAndWriteRule", "topic readwrite a/b\n", "default", "a/b", ACL_FULL, 0},
    {"TopicReadwriteWithTabs", "topic\treadwrite\t a/#\r\n", "default", "a/#", ACL_FULL, 0},
    {"ReadwriteAloneIsATopicName", "topic readwrite\n", "default", "readwrite", ACL_FULL, 0},
    {"ReadwritingIsNotTheWord", "topic readwriting/x\n", "default", "readwriting/x", ACL_FULL, 0},
    {"UserTopicReadwrite", "user alice\ntopic readwrite own/#\n", "alice", "own/#", ACL_FULL, 0},
    {"PatternWithoutAccessWord", "pattern devices/%c/#\n", "pattern", "devices/%c/#", ACL_FULL, 0},
    {"PatternRead", "pattern read users/%u/#\n", "pattern", "users/%u/#", ACL_READ, 0},
    {"PatternWriteMayHoldPlus", "pattern write +/%c/out\n", "pattern", "+/%c/out", ACL_WRITE, 0},
    {"PatternReadwrite", "pattern readwrite %u/%c\n", "pattern", "%u/%c", ACL_FULL, 0},
    // Wherever it stands, a pattern is for every client: after "user alice" it is still not alice's.
    {"PatternAfterAUserLineIsForEveryone", "user alice\npattern write %c/log\n", "pattern", "%c/log", ACL_WRITE, 0},
    {"DenyIsReadAsATopicNameWithAWarning", "topic deny secret/#\n", "default", "deny secret/#", ACL_FULL, 1},
    {"DenyAfterAnAccessWord", "user alice\ntopic read deny\tx\n", "alice", "deny\tx", ACL_READ, 1},
    {"DenyInAPattern", "pattern deny %c\n", "pattern", "deny %c", ACL_FULL, 1},
    {"DenyingIsNoWarning", "topic denying/x\n", "default", "denying/x", ACL_FULL, 0},
};

void PrintTo(const RuleForm& form, std::ostream* out)
{
    *out << form.name;
}

class RuleFormTest : public UsersTest, public testing::WithParamInterface<RuleForm> {};

TEST_P(RuleFormTest, LandsInItsListWithItsAccess)
{
    const RuleForm& form = GetParam();
    ASSERT_EQ(Users_readFiles("alice:$6$" + std::string("c2FsdA==$") + std::string(86, 'A') + "==\n", form.text), 0)
        << log;
    const std::string list = form.list;
    LinkedList* lists[] = {state.default_rules, Users_get_user("alice")->rules, Users_pattern_rules()};
    const char* names[] = {"default", "alice", "pattern"};
    for (int index = 0; index < 3; ++index) {
        SCOPED_TRACE(names[index]);
        ASSERT_EQ(lists[index]->count, list == names[index] ? 1 : 0);
        if (list == names[index]) {
            EXPECT_STREQ(Users_rule(lists[index], 0)->topic, form.topic);
            EXPECT_EQ(Users_rule(lists[index], 0)->access, form.access);
        }
    }
    EXPECT_EQ(Users_count(log, "is read as a topic name; there are no deny rules"), form.deny_warnings) << log;
    EXPECT_EQ(Users_count(log, "TQXRB"), form.deny_warnings) << log;
}

INSTANTIATE_TEST_SUITE_P(Users, RuleFormTest, testing::ValuesIn(RULE_FORMS),
                         [](const testing::TestParamInfo<RuleForm>& param) { return std::string(param.param.name); });

struct Substitution {
    const char* pattern;
    const char* clientID;
    const char* username;
    const char* topic; // null: the pattern does not apply to this client
};

const Substitution SUBSTITUTIONS[] = {
    {"devices/%c/#", "dev1", "alice", "devices/dev1/#"},
    {"users/%u/%c", "dev1", "alice", "users/alice/dev1"},
    {"%c%c-%u", "x", "y", "xx-y"},
    {"plain/topic", nullptr, nullptr, "plain/topic"},
    {"100%/%d/%", "c", "u", "100%/%d/%"}, // other marks and a lone '%' stay as written
    {"%cc", "id", nullptr, "idc"},
    // A pattern naming the user name never applies to a client without one; nor to an empty value.
    {"users/%u/#", "dev1", nullptr, nullptr},
    {"users/%u/#", "dev1", "", nullptr},
    {"devices/%c", "", "alice", nullptr},
    {"devices/%c", nullptr, "alice", nullptr},
    // A value holding a wildcard or a level separator would reach other clients' topics.
    {"devices/%c/#", "a/b", "alice", nullptr},
    {"devices/%c/#", "+", "alice", nullptr},
    {"devices/%c/#", "#", "alice", nullptr},
    {"users/%u", "dev1", "ev/il", nullptr},
    {"users/%u", "dev1", "a+b", nullptr},
    // Only the marks the pattern uses are looked at.
    {"devices/%c", "dev1", "a/b", "devices/dev1"},
};

TEST_F(UsersTest, PatternTopicIsSubstitutedForEachClientWithoutWideningIt)
{
    for (const Substitution& entry : SUBSTITUTIONS) {
        char* topic = Users_substitute(entry.pattern, entry.clientID, entry.username);
        if (entry.topic == nullptr)
            EXPECT_EQ(topic, nullptr) << entry.pattern << " gave " << topic;
        else
            EXPECT_STREQ(topic, entry.topic) << entry.pattern;
        if (topic != nullptr)
            HEAP_FREE(topic);
    }
}

struct PatternDecision {
    const char* user; // null: an anonymous client
    const char* clientID;
    const char* topic;
    int action;
    int allowed;
};

TEST_F(UsersTest, PatternRulesDecideForEveryClientWithItsOwnValues)
{
    ASSERT_EQ(Users_readFiles(ACL_USERS, "user alice\n"
                                         "topic read news/#\n"
                                         "pattern write devices/%c/out\n"
                                         "pattern read devices/%c/in/#\n"
                                         "user bob\n"
                                         "pattern users/%u/#\n"),
              0)
        << log;
    const PatternDecision decisions[] = {
        {"alice", "dev1", "devices/dev1/out", ACTION_PUBLISH, 1},
        {"bob", "dev2", "devices/dev2/out", ACTION_PUBLISH, 1},   // written after "user alice", for every client
        {nullptr, "dev3", "devices/dev3/out", ACTION_PUBLISH, 1}, // anonymous clients too
        {"alice", "dev1", "devices/dev2/out", ACTION_PUBLISH, 0}, // another client's topic
        {"alice", "dev1", "devices/dev1/in/cmd", ACTION_PUBLISH, 0}, // a read pattern never grants writing
        {"alice", "dev1", "devices/dev1/out", ACTION_SUBSCRIBE, 0},  // nor a write pattern reading
        {"alice", "dev1", "devices/dev1/in/#", ACTION_SUBSCRIBE, 1},
        {"alice", "dev1", "devices/dev1/in/+", ACTION_SUBSCRIBE, 1},
        {"alice", "dev1", "devices/+/in/#", ACTION_SUBSCRIBE, 0},
        {"alice", "dev1", "devices/#", ACTION_SUBSCRIBE, 0},
        {"alice", "+", "devices/+/in/#", ACTION_SUBSCRIBE, 0},   // an identifier '+' widens nothing
        {"alice", "#", "devices/#", ACTION_SUBSCRIBE, 0},
        {"alice", "a/b", "devices/a/b/out", ACTION_PUBLISH, 0},  // nor one that holds a level separator
        {"bob", "x", "users/bob/notes", ACTION_PUBLISH, 1},
        {"bob", "x", "users/bob/#", ACTION_SUBSCRIBE, 1},
        {"alice", "x", "users/alice/notes", ACTION_PUBLISH, 1},  // alice's own name, though written under bob
        {"alice", "x", "users/bob/notes", ACTION_PUBLISH, 0},
        {nullptr, "x", "users//notes", ACTION_PUBLISH, 0},       // no user name: the %u pattern does not apply
        {"alice", "x", "news/today", ACTION_SUBSCRIBE, 1},       // the user's own rules still apply
        {"bob", "x", "news/today", ACTION_SUBSCRIBE, 0},
    };
    for (const PatternDecision& decision : decisions) {
        User* user = decision.user == nullptr ? nullptr : Users_get_user(decision.user);
        EXPECT_EQ(Users_authorise(user, decision.clientID, decision.topic, decision.action), decision.allowed)
            << (decision.user ? decision.user : "anonymous") << " as " << decision.clientID << " "
            << decision.topic << " action " << decision.action;
    }
}

TEST_F(UsersTest, AclFileIsReadOnlyAfterAGoodPasswordFile)
{
    EXPECT_EQ(Users_readFiles("alice\n", "topic\n"), CONFIG_ERROR);
    EXPECT_EQ(Users_count(log, "TQXRB0039W"), 1) << log;
    EXPECT_EQ(Users_count(log, "TQXRB0041W"), 0) << log;
}

TEST_F(UsersTest, MissingAclFileFailsWithMessage0)
{
    std::string config = "password_file " + Users_write("passwords", ACL_USERS) + "\nacl_file " + TEST_DIR +
                         "/none\n";
    std::string path = Users_write("broker.cfg", config);
    testing::internal::CaptureStdout();
    EXPECT_EQ(Persistence_read_config(path.c_str(), &state, 1), CONFIG_ERROR);
    log = testing::internal::GetCapturedStdout();
    EXPECT_EQ(Users_count(log, "TQXRB0000W"), 1) << log;
}

} // namespace
