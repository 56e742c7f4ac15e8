// FFDC reports and heap dumps: where a report goes, what it holds, when none is written, and the raw dump layout.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "log/FFDC.h"
#include "log/Log.h"
#include "log/Messages.h"
#include "util/Heap.h"

namespace {

// Checks FFDC reports and heap dumps by producing real files and comparing their bytes with text
// the tests build. The heap is started once, before the first test; the fixture then starts the
// log, loads a small catalogue and registers a context holding the addresses of its own members. A
// test therefore changes a setting, or reads the report count, through a plain member, with no
// second registration. Reports are triggered either by an error line through the log or by a
// direct call, and captured stdout shows how each was announced. The heap must be up before the
// fixture, and the context must be cleared before the fixture dies.
class HeapEnvironment : public ::testing::Environment {
public:
    // There is no matching TearDown, so the heap stays up for the whole run while the log and the
    // catalogue are started and stopped around each test.
    void SetUp() override { Heap_initialize(); }
};
// The variable exists so that registration happens during static initialisation, before the tests
// start. Googletest takes ownership of the object and deletes it.
const auto* heap_environment = ::testing::AddGlobalTestEnvironment(new HeapEnvironment);

namespace fs = std::filesystem;

// Used both as the catalogue text of message 13 and as the marker logError searches for, so the
// two cannot drift apart.
constexpr const char* REPORT_MESSAGE = "FFDC report written to ";
// Passed as a reason, this exact text makes the report carry a heap scan in place of the trace and
// heap dumps.
constexpr const char* LEAK_REASON = "Some memory not freed at shutdown, possible memory leak";

// Binary mode keeps the raw bytes of a dump as they are. A file that cannot be opened gives an
// empty string, so the caller's comparison fails, not this function.
std::string readFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

// Looks at the directory itself and not below it, which lets a test with reports in a subdirectory
// still check that its parent holds none. A missing directory throws.
std::vector<fs::path> reportsIn(const fs::path& directory)
{
    std::vector<fs::path> reports;
    // rfind with position 0 can match just at the start, so this is a prefix test that does not
    // scan the whole name.
    for (const auto& entry : fs::directory_iterator(directory))
        if (entry.path().filename().string().rfind("FFDC.TQXRB.", 0) == 0)
            reports.push_back(entry.path());
    return reports;
}

// True when `text` has the shape: '#' stands for a digit, '?' for any character, anything else for itself.
bool hasShape(const std::string& text, const std::string& shape)
{
    // Equal lengths are required first; the loop below indexes both strings with the same i and
    // relies on it.
    if (text.size() != shape.size())
        return false;
    for (size_t i = 0; i < shape.size(); ++i) {
        // For example "##:##" accepts "09:41" but not "9:041". A literal '#' or '?' cannot be
        // demanded by a shape.
        bool fits = shape[i] == '#' ? (text[i] >= '0' && text[i] <= '9') : (shape[i] == '?' || shape[i] == text[i]);
        if (!fits)
            return false;
    }
    return true;
}

bool contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

// Each test runs in its own temporary directory, with a catalogue that gives messages 13 and 48 their texts.
class FFDCTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        *Log_getSettings() = LogSettings{};
        // The settings are put back to their defaults just before this, so nothing a former test
        // changed reaches this log.
        ASSERT_EQ(Log_initialize(), 0);
        // mkdtemp replaces the X characters in place, so this must be a writable array and not a
        // pointer to a literal.
        char pattern[] = "/tmp/quillmark-ffdc-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        directory = pattern;
        // Remembered before the change, so that TearDown can go back. Working inside the temporary
        // directory also catches reports written without a configured prefix.
        previous = fs::current_path();
        fs::current_path(directory);

        std::string catalogue;
        // Builds entries 0 to 106. Just two need real wording; the rest are fillers such as
        // "2=text 2".
        for (int number = 0; number < 107; ++number) {
            if (number == 13)
                catalogue += std::string("13=") + REPORT_MESSAGE + "%s\n";
            else if (number == 48)
                catalogue += "48=FFDC output is off\n";
            else
                catalogue += std::to_string(number) + "=text " + std::to_string(number) + "\n";
        }
        // The unnamed stream is destroyed at the end of this statement, which flushes and closes
        // the file before the catalogue is loaded on the next line.
        std::ofstream(directory / "Messages.ffdc-test") << catalogue;
        ASSERT_EQ(Messages_initialize("ffdc-test"), 0);

        FFDC_setContext(&context);
        ffdc_count = 0;
        // Null for both settings means neither is configured, so a report goes to the working
        // directory unless the test says otherwise.
        setOutput(nullptr);
        setLocation(nullptr);
    }

    void TearDown() override
    {
        // The flag outlives a test: the signal test leaves it at 1, and without this reset later
        // tests would print directly too.
        FFDC_setInSignalHandler(0);
        // The context points into this fixture object, which is destroyed right after TearDown.
        FFDC_setContext(nullptr);
        // Regions may point at local variables of the test body, which are gone by now; a later
        // dump must not read them.
        for (int region = 0; region < FFDC_REGIONS; ++region)
            FFDC_setRegion(static_cast<FFDCRegionId>(region), nullptr, 0);
        Messages_terminate();
        Log_terminate();
        // Leave the directory before deleting it, or the next SetUp would ask for a current path
        // that no longer exists.
        fs::current_path(previous);
        fs::remove_all(directory);
    }

    // The string owns the characters and ffdc_output points into it, so the pointer is renewed on
    // each call. Null stays null and is not turned into an empty setting.
    void setOutput(const char* value)
    {
        output_setting = value != nullptr ? value : "";
        ffdc_output = value != nullptr ? output_setting.data() : nullptr;
    }

    void setLocation(const char* value)
    {
        location_setting = value != nullptr ? value : "";
        persistence_location = value != nullptr ? location_setting.data() : nullptr;
    }

    // An error line with its printed text; the report it names, taken from the line.
    std::string logError(std::string& report)
    {
        testing::internal::CaptureStdout();
        // The arguments form the text "disk on fire 7", which ends up as the report's reason,
        // while the printed line carries message 13 with the report's name.
        Log_message(LOG_ERROR, 77, "disk on fire %d", 7);
        std::string printed = testing::internal::GetCapturedStdout();
        // The name is taken to be everything after the marker, less one final newline. A missing
        // marker and a marker with nothing behind it both give an empty name, so callers also
        // check the returned text.
        size_t at = printed.find(REPORT_MESSAGE);
        report = at == std::string::npos ? "" : printed.substr(at + strlen(REPORT_MESSAGE));
        if (!report.empty() && report.back() == '\n')
            report.pop_back();
        return printed;
    }

    fs::path directory;
    fs::path previous;
    std::string output_setting;
    std::string location_setting;
    char* ffdc_output = nullptr;
    char* persistence_location = nullptr;
    int ffdc_count = 0;
    const char* config_name = "broker.cfg";
    // The last four entries are addresses of members, not their values, so what setOutput and
    // setLocation do later is seen through the same context.
    const FFDCContext context = {"Quillmark",   "1.3.0.2",   "build time", "bridge MQTTS ", &ffdc_output,
                                 &persistence_location, &ffdc_count, &config_name};
};

TEST_F(FFDCTest, ErrorLineNamesItsReportAndTheReportHoldsTheErrorText)
{
    // The setting is put in front of the file name as it stands, so the slash has to be part of
    // it.
    std::string prefix = directory.string() + "/";
    setOutput(prefix.c_str());
    // Logged first so that the trace dump has a known earlier line to show; captured just to keep
    // it off the test output.
    testing::internal::CaptureStdout();
    Log_message(LOG_INFO, 1, "kept before the error");
    testing::internal::GetCapturedStdout();

    std::string report;
    std::string printed = logError(report);
    std::string line_start = "######## ######.### TQXRB0077E " + std::string(REPORT_MESSAGE);
    EXPECT_TRUE(hasShape(printed.substr(0, line_start.size()), line_start)) << printed;
    ASSERT_EQ(report.rfind(prefix, 0), 0u) << report;
    // The name is 34 characters long: 11 for "FFDC.TQXRB.", then 8, 6 and 3 digits with two dots,
    // then ".dmp".
    EXPECT_TRUE(hasShape(report.substr(prefix.size()), "FFDC.TQXRB.########.######.###.dmp")) << report;
    EXPECT_EQ(ffdc_count, 1);

    std::string content = readFile(report);
    // Everything up to the date is predictable and compared exactly, including the report's own
    // name; what follows depends on the clock and is compared by shape.
    std::string header = "-------- Start FFDC ------s\n" + report +
                         "\nProduct      :- Quillmark\nVersion      :- 1.3.0.2\nBuild        :- build time\n"
                         "Features     :- bridge MQTTS \nPointer size :- " +
                         std::to_string(sizeof(void*)) + " bytes\nDate/Time    :- ";
    EXPECT_EQ(content.substr(0, header.size()), header);
    const std::string date_and_reason = "??? ??? ?? ##:##:## ####\n\n"
                                        "Reason       :- ######## ######.### TQXRB0077E disk on fire 7\n\n"
                                        "=========== Start of stack trace ==========\n";
    EXPECT_TRUE(hasShape(content.substr(header.size(), date_and_reason.size()), date_and_reason))
        << content.substr(header.size(), 200);

    size_t trace_dump = content.find("=========== Start of trace dump ==========\n");
    size_t heap_dump = content.find("=========== Start of heap dump ==========\n");
    ASSERT_NE(trace_dump, std::string::npos);
    ASSERT_NE(heap_dump, std::string::npos);
    EXPECT_LT(trace_dump, heap_dump);
    // The search is limited to the part between the two headings, so the same text appearing in a
    // heap block would not count.
    EXPECT_TRUE(contains(content.substr(trace_dump, heap_dump - trace_dump), "TQXRB0001I kept before the error"));
    const std::string end_marker = "\n=========== End of heap dump ==========\n\n";
    EXPECT_EQ(content.substr(content.size() - end_marker.size()), end_marker);

    EXPECT_EQ(fs::status(report).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(FFDCTest, OffWritesNoReportAndTheLineNamesNone)
{
    setOutput("off");
    std::string report;
    std::string printed = logError(report);
    // The newline directly after the marker shows that the name is empty.
    EXPECT_TRUE(contains(printed, std::string("TQXRB0077E ") + REPORT_MESSAGE + "\n")) << printed;
    EXPECT_EQ(printed.find("FFDC output is off"), std::string::npos); // message 48 is dropped under the guard
    EXPECT_TRUE(reportsIn(directory).empty());
    EXPECT_EQ(ffdc_count, 0);

    testing::internal::CaptureStdout();
    // Outside a log call the notice can go through the log, hence the full warning line below. The
    // result is an empty string, not null.
    EXPECT_STREQ(Broker_recordFFDC("Requested by command."), "");
    printed = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(contains(printed, "TQXRB0048W FFDC output is off")) << printed;
}

TEST_F(FFDCTest, SignalPathPrintsWhatHappenedDirectly)
{
    // Stays set for both halves of the test; TearDown clears it.
    FFDC_setInSignalHandler(1);
    setOutput("off");
    testing::internal::CaptureStdout();
    Broker_recordFFDC("Segmentation fault");
    // An exact match: the bare text, without the time stamp and number a log line would have.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "FFDC output is off\n");

    setOutput(nullptr);
    testing::internal::CaptureStdout();
    std::string report = Broker_recordFFDC("Segmentation fault");
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "First Failure Data Capture (FFDC) information written to file " + report + "\n");
    // No prefix was configured, so the returned name is relative and has to be joined to the
    // directory.
    EXPECT_TRUE(fs::exists(directory / report));
}

TEST_F(FFDCTest, ReportGoesToFfdcOutputElsePersistenceLocationElseTheWorkingDirectory)
{
    fs::create_directories(directory / "ffdc");
    fs::create_directories(directory / "persist");
    std::string ffdc_dir = (directory / "ffdc").string() + "/";
    std::string persist_dir = (directory / "persist").string() + "/";
    struct Case {
        const char* output;
        const char* location;
        std::string expected_prefix;
    };
    // The first row sets both places, which proves the order of preference; each later row takes
    // one away. The pointers lead into the two strings above, which must outlive the table.
    const Case cases[] = {
        {ffdc_dir.c_str(), persist_dir.c_str(), ffdc_dir},
        {nullptr, persist_dir.c_str(), persist_dir},
        {nullptr, nullptr, ""},
    };
    for (const Case& c : cases) {
        setOutput(c.output);
        setLocation(c.location);
        std::string report = Broker_recordFFDC("Requested by command.");
        // With no prefix the whole result is the 34-character name.
        ASSERT_EQ(report.size(), c.expected_prefix.size() + 34) << report;
        EXPECT_EQ(report.substr(0, c.expected_prefix.size()), c.expected_prefix);
        EXPECT_TRUE(fs::exists(report)) << report;
    }
}

TEST_F(FFDCTest, OnlyReportsNotRequestedByCommandAreCounted)
{
    // The words after the phrase show that a requested report is recognised even when more text
    // follows.
    Broker_recordFFDC("Requested by command. heap check");
    EXPECT_EQ(ffdc_count, 0);
    std::string report;
    logError(report);
    EXPECT_EQ(ffdc_count, 1);
    EXPECT_FALSE(reportsIn(directory).empty());
}

TEST_F(FFDCTest, LeakReportHoldsTheHeapScanInsteadOfTheDumps)
{
    testing::internal::CaptureStdout();
    std::string report = Broker_recordFFDC(LEAK_REASON);
    std::string printed = testing::internal::GetCapturedStdout();
    // The signal flag is off here, yet the notice is plain text with no time stamp: this reason
    // alone is enough for direct printing.
    EXPECT_EQ(printed, "First Failure Data Capture (FFDC) information written to file " + report + "\n");

    std::string content = readFile(report);
    EXPECT_TRUE(contains(content, std::string("Reason       :- ") + LEAK_REASON + "\n\n"));
    EXPECT_TRUE(contains(content, "=========== Start of stack trace ==========\n"));
    EXPECT_TRUE(contains(content, "Heap scan start, total "));
    EXPECT_TRUE(contains(content, "Heap scan end\n"));
    EXPECT_FALSE(contains(content, "Start of trace dump"));
    EXPECT_FALSE(contains(content, "Start of heap dump"));
}

TEST_F(FFDCTest, PrefixTooLongForTheNameBufferIsRefusedNotCut)
{
    // The name needs 34 characters and a terminator: a prefix of 125 fits the 160-character buffer, 126 does not.
    std::string base = directory.string() + "/";
    // One character is set aside for the closing slash. If base has 27 characters, 97 letters are
    // added: 27 + 97 + 1 = 125.
    std::string fitting = base + std::string(125 - base.size() - 1, 'a') + "/";
    std::string too_long = base + std::string(126 - base.size() - 1, 'b') + "/";
    ASSERT_EQ(fitting.size(), 125u);
    fs::create_directories(fitting);
    fs::create_directories(too_long);

    setOutput(fitting.c_str());
    std::string report = Broker_recordFFDC("Requested by command.");
    // 125 for the prefix plus 34 for the name gives 159, which leaves one byte for the terminator.
    EXPECT_EQ(report.size(), static_cast<size_t>(FFDC_NAME_SIZE - 1));
    EXPECT_EQ(reportsIn(fitting).size(), 1u);

    setOutput(too_long.c_str());
    std::string printed = logError(report); // under the log's guard: the refusal is printed directly
    EXPECT_TRUE(contains(printed, "FFDC report not written: the directory prefix of 126 characters is longer than "
                                  "125"))
        << printed;
    EXPECT_TRUE(contains(printed, std::string("TQXRB0077E ") + REPORT_MESSAGE + "\n"));

    // The same refusal outside the log's guard arrives as a numbered warning.
    testing::internal::CaptureStdout();
    EXPECT_STREQ(Broker_recordFFDC("Requested by command."), "");
    printed = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(contains(printed, "TQXRB9987W FFDC report not written")) << printed;

    // A refused report must not turn up elsewhere either: neither in the long directory nor in the
    // working directory.
    EXPECT_TRUE(reportsIn(too_long).empty());
    EXPECT_TRUE(reportsIn(directory).empty());
}

// Reads the raw fields of a heap dump in order.
struct DumpReader {
    // A reference, so the dump's string has to outlive the reader.
    const std::string& bytes;
    size_t at;
    template <typename T> T read()
    {
        T value{};
        EXPECT_LE(at + sizeof(T), bytes.size());
        // EXPECT_LE records a failure but carries on, so the copy needs its own bound; past the
        // end the caller gets zero. memcpy is used because fields in the dump need not be aligned.
        if (at + sizeof(T) <= bytes.size())
            memcpy(&value, bytes.data() + at, sizeof(T));
        at += sizeof(T);
        return value;
    }
    std::string take(size_t length)
    {
        // Near the end this returns fewer bytes than asked, and past the end substr throws.
        std::string part = bytes.substr(at, length);
        at += length;
        return part;
    }
};

TEST_F(FFDCTest, HeapDumpWritesTheStateRecordsStringsAndLiveBlocks)
{
    struct {
        int32_t first = 0x01020304;
        int32_t second = 7;
    } broker_state;
    const char protocol_state[] = {'a', 'b', 'c'};
    FFDC_setRegion(FFDC_BROKER_STATE, &broker_state, sizeof(broker_state));
    FFDC_setRegion(FFDC_PROTOCOL_STATE, protocol_state, sizeof(protocol_state)); // the socket state is not set
    setLocation("/var/lib/quillmark/");
    // 20 bytes are recorded as 32, which the loop over the blocks checks further down.
    void* live_block = HEAP_ALLOC(20);
    memset(live_block, 'z', 20);

    fs::path path = directory / "heap.dump";
    ASSERT_EQ(Broker_dumpHeap(path.c_str()), 0);
    // Released before the assertions below, since a failing ASSERT leaves the test at once and
    // would keep the block.
    HEAP_FREE(live_block);
    std::string bytes = readFile(path);
    const std::string start = "=========== Start of heap dump ==========\n";
    const std::string end = "\n=========== End of heap dump ==========\n\n";
    ASSERT_EQ(bytes.substr(0, start.size()), start);
    ASSERT_EQ(bytes.substr(bytes.size() - end.size()), end);

    DumpReader dump{bytes, start.size()};
    EXPECT_EQ(dump.read<int32_t>(), static_cast<int32_t>(sizeof(broker_state)));
    EXPECT_EQ(dump.take(sizeof(broker_state)), std::string(reinterpret_cast<const char*>(&broker_state), 8));
    // Here just the address is written; the name's text follows later with the other strings.
    EXPECT_EQ(dump.read<const void*>(), config_name);
    // A region that was not set is a bare length of 0 with no bytes after it.
    EXPECT_EQ(dump.read<int32_t>(), 0);
    EXPECT_EQ(dump.read<int32_t>(), 3);
    EXPECT_EQ(dump.take(3), "abc");
    // The order is that of the dump. Each string is its address, its length with the terminator,
    // then its bytes: "broker.cfg" has 10 characters and is written with length 11.
    const struct {
        const char* text;
    } strings[] = {{config_name}, {context.version}, {context.timestamp}, {persistence_location}};
    for (const auto& field : strings) {
        EXPECT_EQ(dump.read<const void*>(), field.text);
        EXPECT_EQ(dump.read<int32_t>(), static_cast<int32_t>(strlen(field.text) + 1));
        EXPECT_EQ(dump.take(strlen(field.text) + 1), std::string(field.text, strlen(field.text) + 1));
    }

    bool found_live_block = false;
    // The blocks come without a count, so reading goes on until just the end marker is left.
    while (dump.at + end.size() < bytes.size()) {
        const void* address = dump.read<const void*>();
        int32_t size = dump.read<int32_t>();
        // A negative size would become a huge length in the cast below.
        ASSERT_GE(size, 0);
        std::string content = dump.take(static_cast<size_t>(size));
        if (address == live_block) {
            found_live_block = true;
            EXPECT_EQ(size, 32); // rounded up to a multiple of 16
            // Just the 20 requested bytes were filled; the other 12 come from rounding and their
            // content is not checked.
            EXPECT_EQ(content.substr(0, 20), std::string(20, 'z'));
        }
    }
    // Landing exactly on the marker proves that no record was misread or cut.
    EXPECT_EQ(dump.at + end.size(), bytes.size());
    EXPECT_TRUE(found_live_block);
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(FFDCTest, HeapDumpToStdoutLeavesItOpen)
{
    testing::internal::CaptureStdout();
    EXPECT_EQ(Broker_dumpHeap("stdout"), 0);
    // Had the dump closed stdout, this line would be missing from the captured text.
    printf("still open\n");
    std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(printed.rfind("=========== Start of heap dump ==========\n", 0), 0u);
    EXPECT_TRUE(contains(printed, "\n=========== End of heap dump ==========\n\nstill open\n"));
}

TEST_F(FFDCTest, HeapDumpToAnUnopenableDestinationFails)
{
    // The parent directory does not exist, so the file cannot be created.
    EXPECT_EQ(Broker_dumpHeap((directory / "missing" / "heap.dump").c_str()), -1);
}

} // namespace
