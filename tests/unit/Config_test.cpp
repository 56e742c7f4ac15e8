// The configuration file reader: the three sections, the value types, the quoting rules, the lines handled by name,
// the start-up results, and the bridge connection and topic records that the file creates.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

#include "bridge/Bridge.h"
#include "broker/Clients.h"
#include "broker/Broker.h"
#include "log/Log.h"
#include "log/Messages.h"
#include "net/Socket.h"
#include "persistence/Persistence.h"
#include "users/Users.h"
#include "util/Heap.h"
#include "util/LinkedList.h"

namespace {

// The catalogue beside the test executable gives the numbered messages their texts, so that a case can check what a
// warning tells the operator.
class ConfigEnvironment : public testing::Environment {
public:
    // The assertion is fatal on purpose: without the catalogue, the cases that look for message
    // texts such as "did you mean" could not match anything.
    void SetUp() override { ASSERT_EQ(Messages_initialize(BROKER_VERSION), 0); }
    void TearDown() override { Messages_terminate(); }
};
// Registered while statics are built, before the tests run. GoogleTest takes ownership of the
// object, so nothing here may delete it.
testing::Environment* const environment = testing::AddGlobalTestEnvironment(new ConfigEnvironment);

// One directory per process, so that parallel test runs never share it.
const std::string TEST_DIR =
    (std::filesystem::temp_directory_path() / ("quillmark_config_" + std::to_string(getpid()))).string();

// Walks the list from its head. The index counts from zero, and one at or past the end gives null
// instead of running off the list. The list itself must not be null.
void* Config_item(const LinkedList* list, int index)
{
    const LinkedListItem* item = list->first;
    for (int i = 0; i < index && item != nullptr; ++i)
        item = item->next;
    return item == nullptr ? nullptr : item->content;
}

// Sections come first in file order, and the listener made from the main section is last. The
// result is null past the end, so cases assert the count before they look inside a record.
const ListenerRecord* Config_listener(const BrokerState& state, int index)
{
    return static_cast<const ListenerRecord*>(Config_item(state.listeners, index));
}

// The connection list stays null until a connection section creates it, so call this only for a
// text that has at least one accepted connection.
const BridgeConnection* Config_connection(const BrokerState& state, int index)
{
    return static_cast<const BridgeConnection*>(Config_item(state.bridge.connections, index));
}

const BridgeTopic* Config_topic(const BridgeConnection* connection, int index)
{
    return static_cast<const BridgeTopic*>(Config_item(connection->topics, index));
}

// A missing item gives a marker text instead of null, so a list that is too short shows up as a
// readable mismatch and not as a crash.
std::string Config_string(const LinkedList* list, int index)
{
    const void* text = Config_item(list, index);
    return text == nullptr ? "(no such item)" : static_cast<const char*>(text);
}

// Counts occurrences, not lines, and the search goes on behind each match, so matches do not
// overlap. The part must not be empty: the search would then find the same position again and
// never end.
int Config_count(const std::string& text, const std::string& part)
{
    int count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        ++count;
    return count;
}

// A configuration text ("%DIR%" stands for the case's own directory), how it is read, the result, how often
// each log identifier or text appears (0: never), and what the broker state must hold afterwards.
struct ConfigCase {
    // Becomes the last part of the test's name, so it must be unique among the cases and hold only
    // letters and digits; GoogleTest refuses other characters.
    const char* name;
    const char* text; // null: the file does not exist
    // Passed on as the third argument of the read: 1 for a file the operator named, 0 for the
    // default one. The difference shows when the file is missing: 0 gives the defaults silently, 1
    // gives message 0 and CONFIG_ERROR.
    int named;
    int rc;
    // The bare prefix "TQXRB" matches every numbered message, so {"TQXRB", 0} demands a silent
    // read, and {"TQXRB", 1} beside a full identifier demands that no other numbered message
    // appears.
    std::vector<std::pair<std::string, int>> log;
    // May be null when the result and the log say enough. It runs before the state is freed, so it
    // can follow every pointer in the state.
    std::function<void(const BrokerState&)> check;
};

// A failing case names itself instead of dumping its bytes.
void PrintTo(const ConfigCase& config, std::ostream* out)
{
    *out << config.name;
}

// With the 12 characters of "ffdc_output " this makes a line of 162, which does not fit in one
// piece of 119.
const std::string LONG_X(150, 'x');
const std::string LONG_Y(200, 'y');
const std::string FULL_Z(107, 'z'); // "ffdc_output " and these fill the 119 characters of the buffer exactly
const std::string LONG_PASSWORD(200, 'p');

const std::string LONG_LINES = "ffdc_output " + LONG_X + "\nffdc_output " + FULL_Z + "\nffdc_output " + LONG_Y + "\n";
// The echoing log level is switched on first, so any leak of the password through the echo or
// through an unknown keyword message would be seen in the log.
const std::string LONG_PASSWORD_LINE = "log_level config\nconnection c\npassword " + LONG_PASSWORD + "\n";

// Must stay below the long texts: statics in one file are built from top to bottom, and two rows
// keep the c_str() pointer of a text defined above.
const ConfigCase CASES[] = {
    {"EmptyDefaultFileGivesOneMqttListenerAndTheDefaults", "", 0, 0, {{"TQXRB", 0}},
     [](const BrokerState& state) {
         // A failed ASSERT leaves only the lambda, not the test, so the test body still frees the
         // state afterwards.
         ASSERT_EQ(state.listeners->count, 1);
         const ListenerRecord* listener = Config_listener(state, 0);
         EXPECT_EQ(listener->port, 1883);
         EXPECT_EQ(listener->protocol, LISTENER_PROTOCOL_MQTT);
         EXPECT_EQ(listener->bind_address, nullptr);
         // The value of a listener for which no max_connections line was given.
         EXPECT_EQ(listener->max_connections, -1);
         EXPECT_EQ(state.max_inflight_messages, 10);
         EXPECT_EQ(state.max_queued_messages, 1000);
         EXPECT_EQ(state.retry_interval, 20);
         EXPECT_EQ(state.connection_messages, 1);
         EXPECT_EQ(state.persistence, 0);
         EXPECT_EQ(state.autosave_interval, 1800);
         EXPECT_EQ(state.max_mqtts_packet_size, 65535);
         EXPECT_EQ(state.max_packet_size, 16 * 1024 * 1024);
         // The prefix and user lists exist even when they are empty, unlike the connection list
         // below, which is null until the first connection.
         ASSERT_NE(state.clientid_prefixes, nullptr);
         EXPECT_EQ(state.clientid_prefixes->count, 0);
         ASSERT_NE(state.users, nullptr);
         EXPECT_EQ(state.users->count, 0);
         EXPECT_EQ(state.bridge.connections, nullptr);
         // The log settings are shared by the whole process, not part of the state. This
         // expectation holds in any test order only because TearDown puts them back after each
         // case.
         EXPECT_EQ(Log_getSettings()->log_level, LOG_INFO);
         EXPECT_EQ(Log_getSettings()->trace_level, TRACE_MINIMUM);
     }},
    {"MissingDefaultFileGivesTheDefaultsWithoutMessage", nullptr, 0, 0, {{"TQXRB", 0}},
     [](const BrokerState& state) {
         ASSERT_EQ(state.listeners->count, 1);
         EXPECT_EQ(Config_listener(state, 0)->port, 1883);
     }},
    {"MissingNamedFileFailsWithMessage0AndStillGetsTheDefaultListener", nullptr, 1, CONFIG_ERROR,
     {{"TQXRB0000W", 1}}, [](const BrokerState& state) { EXPECT_EQ(state.listeners->count, 1); }},
    {"DefaultListenerComesAfterTheListenerSections", "port 1884\nlistener 1885\n", 1, 0, {{"TQXRB", 0}},
     [](const BrokerState& state) {
         // The port line stands first in the file, yet its listener is added last: the main
         // section's listener is made only once the whole file has been read.
         ASSERT_EQ(state.listeners->count, 2);
         EXPECT_EQ(Config_listener(state, 0)->port, 1885);
         EXPECT_EQ(Config_listener(state, 1)->port, 1884);
     }},
    {"MainSectionListenerKeywordsSetOneDefaultListener",
     "bind_address 127.0.0.1\nmax_connections 5\nipv6 true\nport 1999\nbind_address 0.0.0.0\n", 1, 0, {{"TQXRB", 0}},
     [](const BrokerState& state) {
         // The keywords may come in any order and all describe one listener: max_connections 5
         // stands before port 1999 and still ends up in the same record.
         ASSERT_EQ(state.listeners->count, 1);
         const ListenerRecord* listener = Config_listener(state, 0);
         EXPECT_EQ(listener->port, 1999);
         // The second bind_address line replaces the first. The heap check in TearDown would also
         // notice if the replaced string were not freed.
         EXPECT_STREQ(listener->bind_address, "0.0.0.0");
         EXPECT_EQ(listener->max_connections, 5);
         EXPECT_EQ(listener->ipv6, 1);
     }},
    {"Ipv6OtherThanTrueIsOffWithoutMessage", "ipv6 yes\n", 1, 0, {{"TQXRB", 0}},
     [](const BrokerState& state) { EXPECT_EQ(Config_listener(state, 0)->ipv6, 0); }},
    {"ListenerSectionSetsEveryListenerField",
     "listener 1885 127.0.0.1 mqtts\n"
     "max_connections 10\n"
     "mount_point \"dev/\"\n"
     "ipv6 true\n"
     "multicast_groups 225.1.1.1 ff02::1\n"
     "advertise 225.0.18.83:1883 900 300\n"
     "loopback 1\n"
     "listener 1886 ::1 tcp\n"
     "advertise 225.0.18.84:1884\n"
     "advertise 225.0.18.85:1885 60\n",
     1, 0, {{"TQXRB0152W", 1}},
     [](const BrokerState& state) {
         // No main section keyword describes a listener here, so no third listener on port 1883 is
         // added.
         ASSERT_EQ(state.listeners->count, 2);
         const ListenerRecord* first = Config_listener(state, 0);
         EXPECT_EQ(first->port, 1885);
         EXPECT_STREQ(first->bind_address, "127.0.0.1");
         EXPECT_EQ(first->protocol, LISTENER_PROTOCOL_MQTTS);
         EXPECT_EQ(first->max_connections, 10);
         // The quotes are taken off the value.
         EXPECT_STREQ(first->mount_point, "dev/");
         EXPECT_EQ(first->ipv6, 1);
         ASSERT_EQ(first->multicast_groups->count, 2);
         EXPECT_EQ(Config_string(first->multicast_groups, 1), "ff02::1");
         ASSERT_NE(first->advertise, nullptr);
         EXPECT_STREQ(first->advertise->address, "225.0.18.83:1883");
         EXPECT_EQ(first->advertise->interval, 900);
         // 300 is 256 + 44, so 44 is what remains.
         EXPECT_EQ(first->advertise->gateway_id, 300 & 0xFF); // kept in one byte
         EXPECT_EQ(first->loopback, 1);
         const ListenerRecord* second = Config_listener(state, 1);
         EXPECT_EQ(second->protocol, LISTENER_PROTOCOL_MQTT); // "tcp" is refused
         // Each section starts from the defaults: the 10 of the first listener does not carry
         // over.
         EXPECT_EQ(second->max_connections, -1);
         ASSERT_NE(second->advertise, nullptr); // the later line replaces the earlier one
         EXPECT_STREQ(second->advertise->address, "225.0.18.85:1885");
         EXPECT_EQ(second->advertise->interval, 60);
         // The gateway number is optional on the advertise line and reads as 0 when it is left
         // out.
         EXPECT_EQ(second->advertise->gateway_id, 0);
     }},
    {"MainKeywordsInsideAListenerSectionAreRefusedSayingWhereTheyBelong",
     "listener 1885\nlog_level warning\nport 1884\nretry_interval 5\n", 1, 0,
     {{"TQXRB0157W", 3}, {"TQXRB0008W", 0},
      {"Keyword port on line 3 belongs to the main section: move it above the first listener or connection line",
       1}},
     [](const BrokerState& state) {
         // All three misplaced lines are refused, one message 157 each, and none of them takes
         // effect.
         EXPECT_EQ(Log_getSettings()->log_level, LOG_INFO);
         EXPECT_EQ(state.retry_interval, 20);
         // The refused port line neither changes the section's port nor brings in a main section
         // listener.
         ASSERT_EQ(state.listeners->count, 1);
         EXPECT_EQ(Config_listener(state, 0)->port, 1885);
     }},
    {"ListenerWithoutValueStaysInTheMainSection", "listener\nmount_point x\nretry_interval 5\n", 1, 0,
     {{"TQXRB0001W", 1}, {"TQXRB0008W", 1}},
     [](const BrokerState& state) {
         // The section never started, so retry_interval still counts as a main keyword and is
         // taken, while mount_point is unknown there and gives the one message 8.
         EXPECT_EQ(state.retry_interval, 5);
         ASSERT_EQ(state.listeners->count, 1);
         EXPECT_EQ(Config_listener(state, 0)->mount_point, nullptr);
     }},
    {"MainKeywordsInsideAConnectionSectionAreRefusedSayingWhereTheyBelong",
     "connection c\naddress a\nretry_interval 5\nport 1884\n", 1, 0,
     {{"TQXRB0157W", 2}, {"TQXRB0008W", 0}, {"Keyword retry_interval on line 3 belongs to the main section", 1}},
     [](const BrokerState& state) {
         EXPECT_EQ(state.retry_interval, 20);
         ASSERT_EQ(state.listeners->count, 1);
         // A connection section does not count as a listener, so the default one is still added,
         // with its own port and not the refused 1884.
         EXPECT_EQ(Config_listener(state, 0)->port, 1883);
     }},
    {"MainSectionValuesOfEveryType",
     "connection_messages false\n"
     "max_inflight_messages 5\n"
     "max_queued_messages 50\n"
     "retry_interval 7\n"
     "ffdc_output /tmp/ffdc/\n"
     "persistence_location \"/var/lib/q m/\"\n"
     "autosave_on_changes true\n"
     "autosave_interval 10\n"
     "allow_anonymous true\n"
     "max_mqtts_packet_size 1024\n"
     "retained_persistence true\n"
     "ffdc_output off\n",
     1, 0, {{"TQXRB", 0}},
     [](const BrokerState& state) {
         EXPECT_EQ(state.connection_messages, 0);
         EXPECT_EQ(state.max_inflight_messages, 5);
         EXPECT_EQ(state.max_queued_messages, 50);
         EXPECT_EQ(state.retry_interval, 7);
         EXPECT_STREQ(state.ffdc_output, "off"); // the repeated keyword replaces the value
         // Quotes let a value contain a blank; without them the value would end at "q".
         EXPECT_STREQ(state.persistence_location, "/var/lib/q m/");
         EXPECT_EQ(state.autosave_on_changes, 1);
         EXPECT_EQ(state.autosave_interval, 10);
         EXPECT_EQ(state.allow_anonymous, 1);
         EXPECT_EQ(state.max_mqtts_packet_size, 1024);
         // The keyword retained_persistence fills the same field that other cases set with
         // persistence.
         EXPECT_EQ(state.persistence, 1);
     }},
    {"ConfigEchoesOnlyTheSettingsHandledByType",
     "log_level config\nretry_interval 7\nffdc_output off\npersistence true\nclientid_prefixes a b\nport 1884\n", 1, 0,
     {{"TQXRB0007C", 1}, {"TQXRB0005C", 2}, {"TQXRB0006C", 2}, {"TQXRB", 5}}, nullptr},
    {"BooleanOtherThanTrueOrFalseLogsMessage4AndKeepsTheValue", "persistence yes\nconnection_messages 1\n", 1, 0,
     {{"TQXRB0004W", 2}},
     [](const BrokerState& state) {
         // Both values here are the defaults. The 1 of connection_messages was not taken from the
         // line: "1" is refused like "yes", and each gives a message 4.
         EXPECT_EQ(state.persistence, 0);
         EXPECT_EQ(state.connection_messages, 1);
     }},
    {"IntegerThatIsNotANumberReadsAsZero", "max_inflight_messages abc\nretry_interval 12abc\n", 1, 0, {{"TQXRB", 0}},
     [](const BrokerState& state) {
         // Text without leading digits replaces the default 10 with 0 and logs nothing. In the
         // next line the leading digits count and the rest is dropped, so 12abc gives 12.
         EXPECT_EQ(state.max_inflight_messages, 0);
         EXPECT_EQ(state.retry_interval, 12);
     }},
    {"ListTakesEveryValueWithQuotes", "clientid_prefixes a b \"c d\"\nclientid_prefixes \"\" e\n", 1, 0, {{"TQXRB", 0}},
     [](const BrokerState& state) {
         // A repeated list keyword adds to the list where a repeated single value would replace:
         // three values from the first line and two from the second. The quoted empty value counts
         // as an item.
         ASSERT_EQ(state.clientid_prefixes->count, 5);
         EXPECT_EQ(Config_string(state.clientid_prefixes, 0), "a");
         EXPECT_EQ(Config_string(state.clientid_prefixes, 1), "b");
         EXPECT_EQ(Config_string(state.clientid_prefixes, 2), "c d");
         EXPECT_EQ(Config_string(state.clientid_prefixes, 3), "");
         EXPECT_EQ(Config_string(state.clientid_prefixes, 4), "e");
     }},
    {"QuotesAroundValues",
     "ffdc_output \"say \"\"hi\"\" now\"\n"
     "persistence_location \"\"\n"
     "password_file\t\"tab separated\" ignored\n"
     "acl_file \"\"\"\"\n",
     1, CONFIG_ERROR, {{"TQXRB0000W", 1}},
     [](const BrokerState& state) {
         // Inside quotes, two quotes in a row stand for one quote character.
         EXPECT_STREQ(state.ffdc_output, "say \"hi\" now");
         // An empty quoted value is stored as an empty string, which differs from the null of a
         // setting that was never given.
         EXPECT_STREQ(state.persistence_location, "");
         // A tab separates keyword and value just as a blank does, and what follows the first
         // value on the line is ignored.
         EXPECT_STREQ(state.password_file, "tab separated");
         EXPECT_STREQ(state.acl_file, ""); // two quotes, then two more: the empty string first
     }},
    {"QuotedValueWithoutClosingQuoteTakesTheRestOfTheLine", "retry_interval 3\nffdc_output \"abc def\r\n", 1, 0,
     {{"Line 2: a quoted value has no closing quote", 1}},
     [](const BrokerState& state) { EXPECT_STREQ(state.ffdc_output, "abc def"); }},
    {"CommentsEmptyLinesAndALaterHash", "# comment\n   # indented\n\n \t \nffdc_output a#b\n#retry_interval 5\n", 1, 0,
     {{"TQXRB", 0}},
     [](const BrokerState& state) {
         // A hash starts a comment only as the first character that is not white space; within a
         // value it is an ordinary character.
         EXPECT_STREQ(state.ffdc_output, "a#b");
         EXPECT_EQ(state.retry_interval, 20);
     }},
    {"CarriageReturnLineEnds", "retry_interval 9\r\nffdc_output abc\r\n", 1, 0, {{"TQXRB", 0}},
     [](const BrokerState& state) {
         EXPECT_EQ(state.retry_interval, 9);
         // The carriage return of a Windows line end must not become part of the value.
         EXPECT_STREQ(state.ffdc_output, "abc");
     }},
    {"KeywordWithoutValueLogsMessage1", "retry_interval\nffdc_output   \nconnection\n", 1, 0, {{"TQXRB0001W", 3}},
     [](const BrokerState& state) {
         // Trailing blanks are no value either, so all three lines give message 1 and leave their
         // settings alone. A connection without a name creates no connection list.
         EXPECT_EQ(state.retry_interval, 20);
         EXPECT_EQ(state.ffdc_output, nullptr);
         EXPECT_EQ(state.bridge.connections, nullptr);
     }},
    {"UnknownKeywordLogsMessage8OrTheNearestKnownOne",
     "retry_intervall 5\nRetry_interval 5\nfrobnicate 5\nretry 5\nmount_point x\n", 1, 0,
     {{"TQXRB0156W", 2}, {"TQXRB0008W", 3}, {"Unknown keyword retry_intervall on line 1; did you mean retry_interval?", 1},
      {"Unknown keyword Retry_interval on line 2; did you mean retry_interval?", 1}},
     [](const BrokerState& state) { EXPECT_EQ(state.retry_interval, 20); }},
    // Close enough: at most two steps, and no more than a third of the keyword's length; letter case is free.
    {"HintsForLikelyTypingErrors",
     "pasword_file x\npassword-file x\nPERSISTENCE true\nprot 1\nbind_adress x\nip 1\nlistener 1885\n"
     "mount_piont x\nmax_conections 3\nconnection c\naddress a\nkeepalive 5\nusername_ x\n",
     1, 0,
     {{"pasword_file on line 1; did you mean password_file?", 1},
      {"password-file on line 2; did you mean password_file?", 1},
      {"PERSISTENCE on line 3; did you mean persistence?", 1}, {"prot on line 4; did you mean port?", 1},
      {"bind_adress on line 5; did you mean bind_address?", 1}, {"Unknown keyword ip on line 6\n", 1},
      {"mount_piont on line 8; did you mean mount_point?", 1},
      {"max_conections on line 9; did you mean max_connections?", 1}, {"Unknown keyword keepalive on line 12\n", 1},
      {"username_ on line 13; did you mean username?", 1}},
     [](const BrokerState& state) {
         // A hint is only a hint: the misspelt line is not applied. The limit explains the log:
         // "prot" has 4 letters and may be one step away, so swapping two neighbours counts as one
         // step; "ip" has 2 letters and may be none, so it gets no hint; "keepalive" is too far
         // from keepalive_interval.
         EXPECT_EQ(state.password_file, nullptr);
         EXPECT_EQ(state.persistence, 0);
     }},
    {"BadLogAndTraceLevelsAreRefused", "log_level loud\ntrace_level protocol\n", 1, 0, {{"TQXRB0152W", 2}},
     [](const BrokerState&) {
         // A level name that is not known leaves the earlier level in force.
         EXPECT_EQ(Log_getSettings()->log_level, LOG_INFO);
         EXPECT_EQ(Log_getSettings()->trace_level, TRACE_MINIMUM);
     }},
    {"LogAndTraceLevelsByName", "log_level audit\ntrace_level maximum\n", 1, 0, {{"TQXRB", 0}},
     [](const BrokerState&) {
         EXPECT_EQ(Log_getSettings()->log_level, LOG_AUDIT);
         EXPECT_EQ(Log_getSettings()->trace_level, TRACE_MAXIMUM);
     }},
    {"SizesBelowTheirMinimumAreRefused", "max_log_entries -1\nmax_trace_entries 0\nmax_packet_size 1\n", 1, 0,
     {{"TQXRB0152W", 3}},
     [](const BrokerState& state) {
         // These are the defaults that remain in place. The next case takes the smallest accepted
         // values, 0, 1 and 2, so together the two cases fix each limit from both sides.
         EXPECT_EQ(Log_getSettings()->max_log_entries, 100);
         EXPECT_EQ(Log_getSettings()->max_trace_entries, 400);
         EXPECT_EQ(state.max_packet_size, 16 * 1024 * 1024);
     }},
    {"SizesAtTheirMinimumAreTaken", "max_log_entries 0\nmax_trace_entries 1\nmax_packet_size 2\n", 1, 0,
     {{"TQXRB", 0}},
     [](const BrokerState& state) {
         // Zero is allowed for the log but not for the trace, whose smallest size is 1.
         EXPECT_EQ(Log_getSettings()->max_log_entries, 0);
         EXPECT_EQ(Log_getSettings()->max_trace_entries, 1);
         EXPECT_EQ(state.max_packet_size, 2);
     }},
    {"TraceOutputGoesToLogTraceOutput", "trace_output %DIR%/trace.out\n", 1, 0, {{"TQXRB", 0}},
     [](const BrokerState&) { EXPECT_TRUE(std::filesystem::exists(TEST_DIR + "/trace.out")); }},
    {"LongLinesAreReadInPiecesEachCountedAsALine", LONG_LINES.c_str(), 1, 0,
     {{"Line 1 is longer than 119 characters", 1}, {"Line 5 is longer than 119 characters", 1}, {"is longer", 2},
      {"TQXRB0008W", 2}},
     [](const BrokerState& state) { EXPECT_EQ(state.ffdc_output, std::string(107, 'y')); }},
    {"LongPasswordLineIsNeverReadOnOrLogged", LONG_PASSWORD_LINE.c_str(), 1, CONFIG_BRIDGE_NO_ADDRESS,
     {{"Line 3 is longer than 119 characters", 1}, {"TQXRB0008W", 0}, {"TQXRB0005C", 0}, {"ppp", 0}},
     [](const BrokerState& state) {
         // The piece holds 119 characters: 9 for "password " and 110 of the password. The other 90
         // are dropped and not read as a new line, since an unknown keyword message would print
         // them.
         EXPECT_EQ(std::string(Config_connection(state, 0)->password), std::string(110, 'p'));
     }},
    {"ConnectionWithEveryKeyword",
     "connection bridge1\n"
     "notifications false\n"
     "round_robin true\n"
     "try_private false\n"
     "address host1:1883\n"
     "addresses host2 \"host3:1884\"\n"
     "topic t/# both\n"
     "notification_topic \"$SYS/bridge/%s/state\"\n"
     "keepalive_interval 30\n"
     "start_type lazy\n"
     "idle_timeout 90\n"
     "threshold 5\n"
     "cleansession true\n"
     "protocol mqtts\n"
     "loopback 1\n"
     "username user1\n"
     "password secret1\n"
     "clientid id1\n"
     "listener 1885\n"
     "connection bridge2\n"
     "address host4\n"
     "start_type sometimes\n"
     "protocol carrier_pigeon\n",
     1, 0, {{"TQXRB0152W", 1}, {"TQXRB", 1}},
     [](const BrokerState& state) {
         // A listener line between the two connections ends the first section, and the next
         // connection line opens a new one.
         ASSERT_EQ(state.bridge.connections->count, 2);
         const BridgeConnection* first = Config_connection(state, 0);
         EXPECT_STREQ(first->name, "bridge1");
         EXPECT_EQ(first->notifications, 0);
         EXPECT_EQ(first->round_robin, 1);
         EXPECT_EQ(first->try_private, 0);
         // The keywords address and addresses fill the same list: one item from the first and two
         // from the second, in file order.
         ASSERT_EQ(first->addresses->count, 3);
         EXPECT_EQ(Config_string(first->addresses, 0), "host1:1883");
         EXPECT_EQ(Config_string(first->addresses, 2), "host3:1884");
         ASSERT_EQ(first->topics->count, 1);
         EXPECT_EQ(Config_topic(first, 0)->direction, BRIDGE_BOTH);
         EXPECT_STREQ(first->notification_topic, "$SYS/bridge/%s/state");
         EXPECT_EQ(first->keepalive_interval, 30);
         EXPECT_EQ(first->start_type, START_LAZY);
         EXPECT_EQ(first->idle_timeout, 90);
         EXPECT_EQ(first->threshold, 5);
         EXPECT_EQ(first->cleansession, 1);
         EXPECT_EQ(first->protocol, PROTOCOL_MQTTS);
         EXPECT_EQ(first->loopback, 1);
         EXPECT_STREQ(first->username, "user1");
         EXPECT_STREQ(first->password, "secret1");
         EXPECT_STREQ(first->clientid, "id1");
         // The second connection keeps the defaults of a new connection: bad values change nothing.
         const BridgeConnection* second = Config_connection(state, 1);
         EXPECT_STREQ(second->name, "bridge2");
         // The texts "sometimes" and "carrier_pigeon" are both turned down, with one numbered
         // message between them.
         EXPECT_EQ(second->start_type, START_AUTOMATIC);
         EXPECT_EQ(second->protocol, PROTOCOL_MQTT);
         EXPECT_EQ(second->try_private, 1);
         EXPECT_EQ(second->notifications, 1);
         EXPECT_EQ(second->round_robin, 0);
         // Neither of the two boolean values, so a connection without the keyword can be told from
         // one that says true or false.
         EXPECT_EQ(second->cleansession, -1);
         EXPECT_EQ(second->keepalive_interval, 60);
         EXPECT_EQ(second->threshold, 10);
         EXPECT_EQ(second->idle_timeout, 60);
         EXPECT_EQ(second->state, BRIDGE_STOPPED);
         EXPECT_EQ(second->primary, nullptr);
         EXPECT_EQ(second->username, nullptr);
         EXPECT_EQ(second->topics->count, 0);
         ASSERT_EQ(state.listeners->count, 1);
         EXPECT_EQ(Config_listener(state, 0)->port, 1885);
     }},
    {"PasswordIsNeverEchoed", "log_level config\nconnection c\naddress a\nusername u\npassword secret\n", 1, 0,
     {{"TQXRB0005C", 1}, {"secret", 0}}, nullptr},
    {"TopicLinesWithDirectionsPrefixesAndPriorities",
     "connection c\n"
     "address a\n"
     "topic \"\" both local/ remote/\n"
     "topic a/# in \"\" remote/\n"
     "topic b/# sideways l/ r/ high\n"
     "topic c/# out l/ \"\" low\n"
     "topic d/#\n"
     "topic \"e f/#\" both l/ r/ medium\n",
     1, 0, {{"TQXRB0002W", 1}},
     [](const BrokerState& state) {
         const BridgeConnection* connection = Config_connection(state, 0);
         // Every topic line gives a record, also the one with the unknown direction.
         ASSERT_EQ(connection->topics->count, 6);
         const BridgeTopic* empty = Config_topic(connection, 0);
         // An empty pattern is kept as an empty string, while an empty prefix below becomes null.
         EXPECT_STREQ(empty->pattern, "");
         EXPECT_EQ(empty->direction, BRIDGE_BOTH);
         EXPECT_STREQ(empty->local_prefix, "local/");
         EXPECT_STREQ(empty->remote_prefix, "remote/");
         const BridgeTopic* inbound = Config_topic(connection, 1);
         EXPECT_EQ(inbound->direction, BRIDGE_IN);
         // The quoted empty value holds the place of the local prefix, so that the remote one can
         // be given after it.
         EXPECT_EQ(inbound->local_prefix, nullptr);
         EXPECT_STREQ(inbound->remote_prefix, "remote/");
         const BridgeTopic* sideways = Config_topic(connection, 2);
         EXPECT_EQ(sideways->direction, BRIDGE_OUT); // message 2, and the line goes on
         EXPECT_STREQ(sideways->remote_prefix, "r/");
         // Priorities are numbered low 0, medium 1 and high 2. A line without one gets 1, the same
         // as medium.
         EXPECT_EQ(sideways->priority, 2);
         const BridgeTopic* low = Config_topic(connection, 3);
         EXPECT_EQ(low->remote_prefix, nullptr);
         EXPECT_EQ(low->priority, 0);
         const BridgeTopic* plain = Config_topic(connection, 4);
         EXPECT_STREQ(plain->pattern, "d/#");
         EXPECT_EQ(plain->direction, BRIDGE_OUT);
         EXPECT_EQ(plain->priority, 1);
         EXPECT_EQ(plain->local_prefix, nullptr);
         EXPECT_EQ(plain->subscribed, 0);
         const BridgeTopic* spaced = Config_topic(connection, 5);
         EXPECT_STREQ(spaced->pattern, "e f/#");
         EXPECT_EQ(spaced->priority, 1);
     }},
    {"DuplicateConnectionNameStopsTheReading",
     "connection c1\naddress a\nconnection c1\naddress b\nlistener 1885\nconnection c2\naddress c\n", 1, 0,
     {{"TQXRB0144W", 1}, {"TQXRB", 1}},
     [](const BrokerState& state) {
         // Nothing from the repeated name onwards is used: address b is not added to c1, and
         // neither listener 1885 nor connection c2 exists. The result is still 0, so the broker
         // starts with what came before.
         ASSERT_EQ(state.bridge.connections->count, 1);
         const BridgeConnection* connection = Config_connection(state, 0);
         ASSERT_EQ(connection->addresses->count, 1);
         EXPECT_EQ(Config_string(connection->addresses, 0), "a");
         ASSERT_EQ(state.listeners->count, 1);
         // Listener 1885 came after the point where reading stopped, so the default listener steps
         // in.
         EXPECT_EQ(Config_listener(state, 0)->port, 1883);
     }},
    {"ConnectionWithoutAddressFailsWith97", "connection c1\naddress a\nconnection c2\ntopic x/#\n", 1,
     CONFIG_BRIDGE_NO_ADDRESS, {{"TQXRB0142W", 1}}, nullptr},
    // The listener code takes IPv4 literals and bracketed IPv6 literals; the other forms are turned into those.
    {"BindAddressTakesABareIPv6LiteralAndHostNames",
     "bind_address ::1\nport 1884\nlistener 1885 localhost\nlistener 1886 127.0.0.1\nlistener 1887 [::1]\n"
     "listener 1888 0:0::1\n",
     1, 0, {{"Bind address localhost is 127.0.0.1", 1}, {"TQXRB", 1}},
     [](const BrokerState& state) {
         // In list order: ports 1885 to 1888 from the sections, then 1884 from the main section.
         // The last two entries are 0:0::1, rewritten in its short form, and ::1; both were bare
         // and gain brackets.
         const char* expected[] = {"127.0.0.1", "127.0.0.1", "[::1]", "[::1]", "[::1]"};
         // A bare IPv6 literal switches ipv6 on by itself, hence the 1 for ports 1888 and 1884.
         const int ipv6[] = {0, 0, 0, 1, 1}; // a bracketed address keeps its ipv6 setting, as before
         ASSERT_EQ(state.listeners->count, 5);
         for (int index = 0; index < 5; ++index) {
             EXPECT_STREQ(Config_listener(state, index)->bind_address, expected[index]) << index;
             EXPECT_EQ(Config_listener(state, index)->ipv6, ipv6[index]) << index;
         }
     }},
    // A label longer than 63 characters is refused by the resolver before it asks any name server.
    {"UnresolvableBindAddressIsKeptWithAWarning",
     "bind_address host-name-with-a-label-longer-than-sixty-three-characters-never-resolves.test\n", 1, 0,
     {{"Bind address host-name-with-a-label-longer-than-sixty-three-characters-never-resolves.test does not "
       "resolve to an address", 1}},
     [](const BrokerState& state) {
         // The name is stored as written and the read still returns 0; only the warning tells the
         // operator.
         EXPECT_STREQ(Config_listener(state, 0)->bind_address,
                      "host-name-with-a-label-longer-than-sixty-three-characters-never-resolves.test");
     }},
    {"PersistenceLocationNamingADirectoryWithoutSlashIsWarnedAndKept", "persistence_location %DIR%\n", 1, 0,
     {{"is a directory: without a trailing / the files are named", 1}},
     [](const BrokerState& state) { EXPECT_EQ(std::string(state.persistence_location), TEST_DIR); }},
    {"PersistenceLocationAsADirectoryOrAPrefixIsNotWarned",
     "persistence_location %DIR%/\npersistence_location %DIR%/data-\n", 1, 0, {{"TQXRB", 0}}, nullptr},
    {"AclFileWithoutPasswordFileFails", "acl_file %DIR%/acl\n", 1, CONFIG_ERROR, {{"TQXRB0025W", 1}}, nullptr},
    {"PasswordFileIsRead", "password_file %DIR%/passwords\n", 1, 0, {{"plain-text password", 1}}, nullptr},
    {"PasswordAndAclFilesAreRead", "password_file %DIR%/passwords\nacl_file %DIR%/acl\n", 1, 0,
     {{"plain-text password", 1}, {"TQXRB0025W", 0}}, nullptr},
    {"MissingPasswordFileFailsWithMessage0", "password_file %DIR%/nothing\n", 1, CONFIG_ERROR, {{"TQXRB0000W", 1}},
     nullptr},
};

// Gives each case a fresh directory, a running log and the two small user files, and checks
// afterwards that the case gave back all its memory. Nothing in SetUp or TearDown may call
// GetParam, because ExampleTest below inherits them for a test without a parameter.
class ConfigTest : public ::testing::TestWithParam<ConfigCase> {
protected:
    void SetUp() override
    {
        saved_settings = *Log_getSettings();
        // Measured before the log starts, so the log's own memory counts too and must be gone
        // again when TearDown compares.
        heap_start = Heap_get_info()->current_size;
        ASSERT_EQ(Log_initialize(), 0);
        std::filesystem::create_directories(TEST_DIR);
        // The temporary stream is closed at the end of the statement, so the file is complete
        // before any case reads it. The password is in plain text on purpose: two cases expect the
        // warning about that.
        std::ofstream(TEST_DIR + "/passwords") << "alice:secret\n";
        std::ofstream(TEST_DIR + "/acl") << "topic read #\n";
    }

    void TearDown() override
    {
        // Comes before the heap comparison, as memory still held by the log would otherwise look
        // like a leak of the configuration.
        Log_terminate();
        *Log_getSettings() = saved_settings;
        // Takes broker.cfg away as well. The cases with a missing file write none and would
        // otherwise read the one left by the case before.
        std::filesystem::remove_all(TEST_DIR);
        EXPECT_EQ(Heap_get_info()->current_size, heap_start) << "the configuration left memory allocated";
    }

    // Works on its own copy of the text, so the shared case table is never changed.
    static std::string Config_expand(std::string text)
    {
        // Each search starts again at the front, which ends only because TEST_DIR itself does not
        // contain the placeholder. The 5 below is the placeholder's length.
        for (size_t at = text.find("%DIR%"); at != std::string::npos; at = text.find("%DIR%"))
            text.replace(at, 5, TEST_DIR);
        return text;
    }

    LogSettings saved_settings;
    size_t heap_start = 0;
};

} // namespace

// Runs once for each row of CASES: write the file, read it, compare the result and the log, let
// the row inspect the state, then free everything. The checks in this body are not fatal, so the
// freeing is always reached and a wrong value does not also appear as a memory leak.
TEST_P(ConfigTest, GivesTheRecordsAndMessagesOfItsText)
{
    const ConfigCase& config = GetParam();
    // For a row without text nothing is written, and the path then names a file that does not
    // exist.
    std::string path = TEST_DIR + "/broker.cfg";
    if (config.text != nullptr)
        std::ofstream(path, std::ios::binary) << Config_expand(config.text);
    // The empty braces give the state its built-in defaults, which the reader then overwrites
    // setting by setting.
    BrokerState state{};
    // The caller supplies the listener list and the user data; the reader only fills them.
    state.listeners = LinkedList_create();
    Users_initialize(&state);

    // The log writes to standard output. Capture covers just the read, so that failure reports of
    // the checks below are printed normally.
    testing::internal::CaptureStdout();
    int rc = Persistence_read_config(path.c_str(), &state, config.named);
    std::string log = testing::internal::GetCapturedStdout();

    EXPECT_EQ(rc, config.rc);
    // Counts must match exactly, and a failure prints the whole log beside the text that was
    // looked for.
    for (const auto& [part, count] : config.log)
        EXPECT_EQ(Config_count(log, part), count) << "\"" << part << "\" in the log:\n" << log;
    if (config.check)
        config.check(state);
    // The bridge releases its connections and topics, and the next call releases the rest of the
    // configuration. Both are needed for the heap comparison in TearDown to come out even.
    Bridge_terminate(&state.bridge);
    Persistence_free_config(&state);
    // The pointers must be cleared as well as freed, so that nothing can follow them afterwards.
    EXPECT_EQ(state.listeners, nullptr);
    EXPECT_EQ(state.default_rules, nullptr);
}

INSTANTIATE_TEST_SUITE_P(Config, ConfigTest, ::testing::ValuesIn(CASES),
                         [](const ::testing::TestParamInfo<ConfigCase>& param) {
                             // Uses the row's name in place of a running number, so one case can
                             // be picked with a test filter and keeps its name when rows are
                             // added.
                             return std::string(param.param.name);
                         });

namespace {

// The annotated example the repository ships, and the same file with every "#keyword value" line taken in: read
// as it is it says nothing and sets nothing; with its defaults taken in it warns of nothing and sets exactly the
// defaults, so the values it shows are the broker's own.
class ExampleTest : public ConfigTest {
protected:
    static std::string Example_text()
    {
        // Without the variable the example is looked for one directory above the working
        // directory, so a run from elsewhere has to set it.
        const char* source = std::getenv("QUILLMARK_SOURCE_DIR");
        std::ifstream file(std::string(source != nullptr ? source : "..") + "/broker.cfg.example");
        std::stringstream text;
        // If the file could not be opened nothing is copied and the result is an empty string; the
        // test notices this by the size.
        text << file.rdbuf();
        return text.str();
    }

    // Removes the hash from lines such as "#port 1883" and leaves "# port ..." alone, so the
    // example must write settings without a blank after the hash and explanations with one. The
    // number of lines stays the same.
    static std::string Example_withDefaults(const std::string& text)
    {
        std::stringstream in(text);
        std::string out;
        for (std::string line; std::getline(in, line);) {
            // The size is checked first because line[1] is read. The cast keeps a character above
            // 127 from reaching islower as a negative number, which is undefined.
            bool shows_default = line.size() > 1 && line[0] == '#' && std::islower(static_cast<unsigned char>(line[1]));
            out += (shows_default ? line.substr(1) : line) + "\n";
        }
        return out;
    }

    // Takes the same steps as the body of ConfigTest but leaves the state filled, so the caller
    // must end the bridge and free the configuration.
    int Example_read(const std::string& text, BrokerState* state, std::string* log)
    {
        std::string path = TEST_DIR + "/broker.cfg";
        std::ofstream(path, std::ios::binary) << text;
        state->listeners = LinkedList_create();
        Users_initialize(state);
        testing::internal::CaptureStdout();
        // Read as a named file, so a file that could not be written would give an error and not
        // pass for one with nothing but defaults.
        int rc = Persistence_read_config(path.c_str(), state, 1);
        *log = testing::internal::GetCapturedStdout();
        return rc;
    }
};

TEST_F(ExampleTest, ShippedExampleIsReadAsItIsAndItsDefaultsAreTheBrokersOwn)
{
    const std::string text = Example_text();
    // Stops here because an empty text would satisfy the comparisons with the defaults below
    // without testing anything.
    ASSERT_GT(text.size(), 1000u) << "broker.cfg.example not found";
    const std::string with_defaults = Example_withDefaults(text);
    // These settings have a default to show. Looking for a line break in front of the keyword and
    // a blank behind it proves that the line became active, and keeps "port" from matching inside
    // a longer word.
    for (const char* keyword : {"log_level", "max_log_entries", "trace_level", "trace_output", "max_trace_entries",
                                "connection_messages", "max_inflight_messages", "max_queued_messages",
                                "retry_interval", "retained_persistence", "persistence", "autosave_on_changes",
                                "autosave_interval", "port", "max_connections", "ipv6", "allow_anonymous",
                                "max_mqtts_packet_size", "max_packet_size"})
        EXPECT_NE(with_defaults.find(std::string("\n") + keyword + " "), std::string::npos) << keyword;
    // These have no default value to show, so they may appear only in the form with a blank after
    // the hash, which Example_withDefaults does not activate.
    for (const char* keyword : {"ffdc_output", "persistence_location", "clientid_prefixes", "bind_address",
                                "password_file", "acl_file", "listener", "connection"})
        EXPECT_NE(text.find(std::string("# ") + keyword + " "), std::string::npos) << keyword;

    // Both texts must lead to the same state: the first because it sets nothing, the second
    // because it sets each value to what it already was.
    for (const std::string& version : {text, with_defaults}) {
        BrokerState state{};
        std::string log;
        EXPECT_EQ(Example_read(version, &state, &log), 0);
        EXPECT_EQ(Config_count(log, "TQXRB"), 0) << log;
        // A state that no reader has touched supplies the expected values, so a changed default
        // that is not carried over to the example fails here, with no number to maintain in the
        // test.
        const BrokerState defaults{};
        EXPECT_EQ(state.max_inflight_messages, defaults.max_inflight_messages);
        EXPECT_EQ(state.max_queued_messages, defaults.max_queued_messages);
        EXPECT_EQ(state.retry_interval, defaults.retry_interval);
        EXPECT_EQ(state.connection_messages, defaults.connection_messages);
        EXPECT_EQ(state.persistence, defaults.persistence);
        EXPECT_EQ(state.autosave_on_changes, defaults.autosave_on_changes);
        EXPECT_EQ(state.autosave_interval, defaults.autosave_interval);
        EXPECT_EQ(state.allow_anonymous, defaults.allow_anonymous);
        EXPECT_EQ(state.max_mqtts_packet_size, defaults.max_mqtts_packet_size);
        EXPECT_EQ(state.max_packet_size, defaults.max_packet_size);
        EXPECT_EQ(state.password_file, nullptr);
        EXPECT_EQ(state.persistence_location, nullptr);
        // The log settings live outside the state and need their own untouched copy to compare
        // with.
        const LogSettings log_defaults{};
        EXPECT_EQ(Log_getSettings()->log_level, log_defaults.log_level);
        EXPECT_EQ(Log_getSettings()->trace_level, log_defaults.trace_level);
        EXPECT_EQ(Log_getSettings()->max_log_entries, log_defaults.max_log_entries);
        EXPECT_EQ(Log_getSettings()->max_trace_entries, log_defaults.max_trace_entries);
        // One listener in both rounds: the automatic one for the plain text, and the one described
        // by the port, max_connections and ipv6 lines once those are active.
        ASSERT_EQ(state.listeners->count, 1);
        EXPECT_EQ(Config_listener(state, 0)->port, 1883);
        EXPECT_EQ(Config_listener(state, 0)->max_connections, -1);
        EXPECT_EQ(Config_listener(state, 0)->ipv6, 0);
        EXPECT_EQ(Config_listener(state, 0)->bind_address, nullptr);
        // Done in each round, since the next one starts with a new state and TearDown compares the
        // memory only once, after both.
        Bridge_terminate(&state.bridge);
        Persistence_free_config(&state);
    }
}

} // namespace
