// Log lines, the kept lines, the trace ring, the trace output, the merged trace dump and hex dumps.
#include <gtest/gtest.h>

#include <cstdarg>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "log/FFDC.h"
#include "log/Log.h"
#include "util/Heap.h"
#include "util/LinkedList.h"
#include "util/StackTrace.h"

namespace {

// The heap is initialized once for the whole run, while the log is started and stopped by the
// fixture around each test.
class HeapEnvironment : public ::testing::Environment {
public:
    void SetUp() override { Heap_initialize(); }
};
const auto* heap_environment = ::testing::AddGlobalTestEnvironment(new HeapEnvironment);

// The time that fakeClock reports. It moves only when a test assigns to it, which makes timestamps
// and same-millisecond counters predictable.
TimeSample fake_now = {1700000000, 0};
TimeSample fakeClock()
{
    return fake_now;
}

// Error and fatal lines take an FFDC record: "off" keeps these tests from writing reports.
char off_text[] = "off";
// The context below stores the addresses of these variables, not their values, so they live at
// namespace scope and outlast each test.
char* ffdc_output = off_text;
char* no_location = nullptr;
const char* no_config = nullptr;
int ffdc_count = 0;
const FFDCContext off_context = {"Quillmark", "1.3.0.2", "", "", &ffdc_output, &no_location, &ffdc_count, &no_config};

struct Publication {
    std::string topic;
    std::string text;
};
std::vector<Publication> publications;
// Stands in for the broker's publisher. It copies both strings, so the record does not depend on
// how long the log keeps its buffers.
void recordPublication(const char* topic, const char* text)
{
    publications.push_back({topic, text});
}

// Follows the kept list from its first item, so the oldest line comes first and back() is the line
// logged last.
std::vector<std::string> keptLines()
{
    std::vector<std::string> lines;
    for (const LinkedListItem* item = Log_getKeptLines()->first; item != nullptr; item = item->next)
        lines.emplace_back(static_cast<const char*>(item->content));
    return lines;
}

// A file that cannot be opened gives an empty string, which then shows up as a failed comparison
// in the test.
std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

// A final newline adds no element: "a\n" gives one line, while "a\n\n" gives "a" and an empty
// line. The dump checks rely on the latter.
std::vector<std::string> splitLines(const std::string& text)
{
    std::vector<std::string> lines;
    std::stringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// True when `text` has the shape: '#' stands for a digit, '?' for any character, anything else for itself.
bool hasShape(const std::string& text, const std::string& shape)
{
    // With equal lengths established, the loop can index the text by positions of the shape.
    if (text.size() != shape.size())
        return false;
    for (size_t i = 0; i < shape.size(); ++i) {
        bool fits = shape[i] == '#' ? (text[i] >= '0' && text[i] <= '9') : (shape[i] == '?' || shape[i] == text[i]);
        if (!fits)
            return false;
    }
    return true;
}

// Joins the stem and the number, so numbered("E", 19) gives "E19".
std::string numbered(const char* stem, int number)
{
    std::string text = stem;
    text += std::to_string(number);
    return text;
}

constexpr size_t PRINTED_TEXT = 20; // printed lines: date and time (15), ".mmm " (5), then the text

class LogTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        *Log_getSettings() = LogSettings{};
        fake_now = {1700000000, 0};
        // Installed before Log_initialize, so a time sample taken while the log starts already
        // comes from the fixed clock.
        Log_setClock(fakeClock);
        Log_setPublish(0);
        Log_setPublisher(recordPublication);
        publications.clear();
        FFDC_setContext(&off_context);
        ASSERT_EQ(Log_initialize(), 0);
        // mkdtemp writes the chosen name over the six X characters, so the pattern has to be a
        // writable array.
        char pattern[] = "/tmp/quillmark-log-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        directory = pattern;
    }

    void TearDown() override
    {
        // Publishing is switched off before the publisher is taken away, so no line can reach a
        // null publisher in between.
        Log_setPublish(0);
        Log_setPublisher(nullptr);
        Log_terminate();
        // A null clock puts the log back on the system clock.
        Log_setClock(nullptr);
        FFDC_setContext(nullptr);
        std::filesystem::remove_all(directory);
    }

    // The dump's lines between the markers, each without its date and time.
    std::vector<std::string> dumpTexts()
    {
        std::string path = directory + "/trace.dump";
        EXPECT_EQ(Log_dumpTrace(path.c_str()), 0);
        std::vector<std::string> lines = splitLines(readFile(path));
        // Even an empty dump has three lines: the start marker, the end marker and the empty line
        // after it.
        EXPECT_GE(lines.size(), 3u);
        EXPECT_EQ(lines.front(), "=========== Start of trace dump ==========");
        EXPECT_EQ(lines[lines.size() - 2], "========== End of trace dump ==========");
        EXPECT_EQ(lines.back(), "");
        std::vector<std::string> texts;
        // Skips the start marker and the last two lines. The bound is written as an addition
        // because size() - 2 would wrap around for a dump shorter than two lines, and the
        // expectations above do not stop the function.
        for (size_t i = 1; i + 2 < lines.size(); ++i)
            texts.push_back(lines[i].substr(PRINTED_TEXT));
        return texts;
    }

    // The text goes in as an argument and not as the format, so a percent sign in it would be
    // copied unchanged.
    void traceText(const char* text) { Log_message(TRACE_MINIMUM, -1, "%s", text); }

    std::string directory;
};

TEST_F(LogTest, LineIsBuiltAtFixedOffsetsAndPrintedFromTheDate)
{
    struct Case {
        int number;
        int level;
        const char* identifier;
        size_t text_offset;
    };
    // The identifier starts at offset 27. Five letters, four digits, the level letter and a blank
    // make 11 characters, so the text starts at 38. The minus sign of -1 adds one more, hence 39.
    const Case cases[] = {
        {53, LOG_INFO, "TQXRB0053I ", 38},
        {0, LOG_CONFIG, "TQXRB0000C ", 38},
        {9989, LOG_WARNING, "TQXRB9989W ", 38},
        {-1, LOG_AUDIT, "TQXRB-0001A ", 39}, // "%.4d" of -1 is "-0001": the text follows the identifier's blank
    };
    // Lowers the filter so that the LOG_CONFIG row is written like the others.
    Log_getSettings()->log_level = LOG_CONFIG;
    fake_now = {1700000000, 5};
    for (const Case& c : cases) {
        testing::internal::CaptureStdout();
        Log_message(c.level, c.number, "hello %s", "world");
        std::string printed = testing::internal::GetCapturedStdout();
        std::string kept = keptLines().back();

        // The counter "(0000) " takes 7 characters and appears in the kept line only. The printed
        // line begins at the date.
        EXPECT_EQ(printed, kept.substr(7) + "\n");
        // The 27 characters are the counter (7), the date and a blank (9), the time (6), the
        // milliseconds (4) and a blank.
        EXPECT_TRUE(hasShape(kept.substr(0, 27), "(####) ######## ######.005 ")) << kept;
        EXPECT_EQ(kept.substr(27, strlen(c.identifier)), c.identifier);
        EXPECT_EQ(kept.substr(c.text_offset), "hello world");
    }
}

TEST_F(LogTest, LongTextIsCutToTheLineBuffer)
{
    std::string long_text(400, 'x');
    testing::internal::CaptureStdout();
    Log_message(LOG_INFO, 1, "%s", long_text.c_str());
    testing::internal::GetCapturedStdout();
    std::string kept = keptLines().back();
    // One byte of the buffer is left for the terminator. The prefix takes 38 characters and x
    // fills whatever remains.
    EXPECT_EQ(kept.size(), static_cast<size_t>(LOG_LINE_SIZE - 1));
    EXPECT_EQ(kept.substr(38), std::string(LOG_LINE_SIZE - 1 - 38, 'x'));
}

TEST_F(LogTest, SameTimeCounterCountsLinesInOneMillisecondAndRestartsInTheNext)
{
    testing::internal::CaptureStdout();
    Log_message(LOG_INFO, 1, "first");
    Log_message(LOG_INFO, 2, "second");
    fake_now.millis = 1;
    Log_message(LOG_INFO, 3, "new millisecond");
    // The millisecond value stays at 1, so a counter that compared milliseconds alone would go on
    // to 1 here instead of restarting.
    fake_now.seconds += 1; // same milliseconds, another second
    Log_message(LOG_INFO, 4, "new second");
    testing::internal::GetCapturedStdout();

    std::vector<std::string> kept = keptLines();
    ASSERT_EQ(kept.size(), 4u);
    EXPECT_EQ(kept[0].substr(0, 7), "(0000) ");
    EXPECT_EQ(kept[1].substr(0, 7), "(0001) ");
    EXPECT_EQ(kept[2].substr(0, 7), "(0000) ");
    EXPECT_EQ(kept[3].substr(0, 7), "(0000) ");
}

TEST_F(LogTest, FilteredLevelsLeaveNoTrace)
{
    Log_getSettings()->log_level = LOG_WARNING;
    // Publishing is on, so the empty list of publications shows that the level filter comes before
    // it.
    Log_setPublish(1);
    testing::internal::CaptureStdout();
    Log_message(LOG_INFO, 1, "dropped");
    Log_message(TRACE_MEDIUM, -1, "dropped trace");
    std::string printed = testing::internal::GetCapturedStdout();

    EXPECT_EQ(printed, "");
    EXPECT_EQ(Log_getKeptLines()->count, 0);
    EXPECT_TRUE(publications.empty());
    // An oldest index of -1 means that the trace ring holds no entry.
    EXPECT_EQ(Log_getTraceRingState().oldest, -1);

    testing::internal::CaptureStdout();
    Log_message(LOG_WARNING, 2, "passes");
    Log_message(TRACE_PROTOCOL, -1, "protocol lines are always recorded");
    printed = testing::internal::GetCapturedStdout();
    EXPECT_NE(printed.find("TQXRB0002W passes"), std::string::npos);
    EXPECT_EQ(dumpTexts().back(), "protocol lines are always recorded");
}

TEST_F(LogTest, LinesArePublishedOnlyWhileTheFlagIsSet)
{
    testing::internal::CaptureStdout();
    Log_message(LOG_INFO, 53, "before start-up");
    Log_setPublish(1);
    Log_message(LOG_INFO, 53, "while running");
    Log_message(LOG_WARNING, -1, "no number");
    Log_setPublish(0);
    Log_message(LOG_INFO, 53, "after shutdown began");
    std::vector<std::string> printed = splitLines(testing::internal::GetCapturedStdout());

    // Four lines are printed but only the middle two fall between the flag changes. The published
    // text equals the printed line without its newline.
    ASSERT_EQ(publications.size(), 2u);
    EXPECT_EQ(publications[0].topic, "$SYS/broker/log/I/0053");
    EXPECT_EQ(publications[0].text, printed[1]);
    EXPECT_EQ(publications[1].topic, "$SYS/broker/log/W/-0001");
}

// Holds the guard as seen inside the publisher. The starting value -1 would remain if the
// publisher were never called.
int nested_guard = -1;
// Logs from inside the publisher, as a broker might while delivering a log line. Without the
// guard, each published line would publish another and the calls would not end.
void publishAndLog(const char* topic, const char* text)
{
    recordPublication(topic, text);
    nested_guard = Log_isGuarded();
    Log_message(LOG_WARNING, 2, "logged while publishing");
}

TEST_F(LogTest, LinesLoggedWhilePublishingAreDropped)
{
    Log_setPublisher(publishAndLog);
    Log_setPublish(1);
    testing::internal::CaptureStdout();
    Log_message(LOG_INFO, 1, "published");
    std::vector<std::string> printed = splitLines(testing::internal::GetCapturedStdout());

    EXPECT_EQ(nested_guard, 1);
    // The guard has to be released once the outer line is finished, or later lines would be
    // dropped as well.
    EXPECT_EQ(Log_isGuarded(), 0);
    EXPECT_EQ(printed.size(), 1u);
    EXPECT_EQ(publications.size(), 1u);
    EXPECT_EQ(Log_getKeptLines()->count, 1);
}

TEST_F(LogTest, KeptLinesAreBoundedAndTrimmedAfterTheBoundIsLowered)
{
    testing::internal::CaptureStdout();
    for (int i = 1; i <= 101; ++i)
        Log_message(LOG_INFO, 1, "line %d", i);
    std::vector<std::string> kept = keptLines();
    ASSERT_EQ(kept.size(), 100u);
    EXPECT_EQ(kept.front().substr(38), "line 2");
    EXPECT_EQ(kept.back().substr(38), "line 101");

    // Lowering the bound does nothing by itself. The next line trims the list, dropping as many
    // old lines as needed: 93 to 102 remain.
    Log_getSettings()->max_log_entries = 10;
    Log_message(LOG_INFO, 1, "line %d", 102);
    kept = keptLines();
    ASSERT_EQ(kept.size(), 10u);
    EXPECT_EQ(kept.front().substr(38), "line 93");
    EXPECT_EQ(kept.back().substr(38), "line 102");

    // With a bound of 0 the next line empties the kept list and is not added to it.
    Log_getSettings()->max_log_entries = 0;
    Log_message(LOG_INFO, 1, "printed but not kept");
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(Log_getKeptLines()->count, 0);
}

TEST_F(LogTest, RingKeepsTheNewest400Entries)
{
    for (int i = 1; i <= 401; ++i)
        traceText(("entry " + std::to_string(i)).c_str());

    TraceRingState ring = Log_getTraceRingState();
    // Entry 401 went into slot 0, over entry 1. Slot 1 is therefore both the next to be written
    // and the oldest, and the dump starts there with entry 2.
    EXPECT_EQ(ring.size, 400);
    EXPECT_EQ(ring.oldest, 1);
    EXPECT_EQ(ring.next, 1);
    std::vector<std::string> texts = dumpTexts();
    ASSERT_EQ(texts.size(), 400u);
    EXPECT_EQ(texts.front(), "entry 2");
    EXPECT_EQ(texts.back(), "entry 401");
}

TEST_F(LogTest, ResizedRingKeepsTheNewestCompleteEntries)
{
    Log_getSettings()->max_trace_entries = 4;
    for (int i = 1; i <= 6; ++i) // the first entry resizes the ring; 5 and 6 wrap it
        traceText(("entry " + std::to_string(i)).c_str());
    EXPECT_EQ(dumpTexts(), (std::vector<std::string>{"entry 3", "entry 4", "entry 5", "entry 6"}));

    Log_getSettings()->max_trace_entries = 6; // growing a wrapped ring must not expose unwritten slots
    traceText("entry 7");
    EXPECT_EQ(dumpTexts(), (std::vector<std::string>{"entry 3", "entry 4", "entry 5", "entry 6", "entry 7"}));

    // Shrinking applies at the next entry. Two slots remain, so entry 8 leaves room for entry 7
    // alone among the older ones.
    Log_getSettings()->max_trace_entries = 2;
    traceText("entry 8");
    EXPECT_EQ(dumpTexts(), (std::vector<std::string>{"entry 7", "entry 8"}));

    Log_getSettings()->max_trace_entries = 0; // not meaningful: the ring stays as it is
    traceText("entry 9");
    EXPECT_EQ(Log_getTraceRingState().size, 2);
    EXPECT_EQ(dumpTexts(), (std::vector<std::string>{"entry 8", "entry 9"}));
}

TEST_F(LogTest, DumpWithOnlyOneSequenceWritesThatSequence)
{
    // Neither log lines nor trace entries exist yet, so the dump consists of its markers.
    EXPECT_TRUE(dumpTexts().empty());
    traceText("only trace");
    EXPECT_EQ(dumpTexts(), (std::vector<std::string>{"only trace"}));

    // Restarting the log clears the trace entry, which leaves the second half with log lines
    // alone.
    Log_terminate();
    ASSERT_EQ(Log_initialize(), 0);
    testing::internal::CaptureStdout();
    Log_message(LOG_INFO, 5, "only log");
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(dumpTexts(), (std::vector<std::string>{"TQXRB0005I only log"}));
}

TEST_F(LogTest, DumpMergesLogLinesAndTraceEntriesInTimeOrder)
{
    testing::internal::CaptureStdout();
    Log_message(LOG_INFO, 1, "L1");
    traceText("E1"); // same millisecond, later counter
    fake_now.millis = 5;
    Log_message(LOG_INFO, 2, "L2");
    traceText("E2");
    testing::internal::GetCapturedStdout();
    // L1 and E1 share .000 with counters 0 and 1. L2 restarts the counter at .005, and E2 takes
    // over that sample with the next count, so each trace entry sorts directly after its log line.
    EXPECT_EQ(dumpTexts(), (std::vector<std::string>{"TQXRB0001I L1", "E1", "TQXRB0002I L2", "E2"}));
}

TEST_F(LogTest, DumpWritesTheLogLineFirstOnATie)
{
    // Trace entries carry the last sample and read the clock only on every 20th entry: entry 20 is the first to see
    // the new millisecond and restarts the counter at 0.
    fake_now.millis = 10;
    for (int i = 1; i <= 20; ++i)
        traceText(numbered("E", i).c_str());
    testing::internal::CaptureStdout();
    fake_now.millis = 5;
    // Going to .005 and back to .010 restarts the counter. Logged directly after entry 20, "tie"
    // would have been given (0001) and there would be no tie.
    Log_message(LOG_INFO, 1, "earlier");
    // A bound of 1 makes the next line push "earlier" out, so the dump holds 20 entries and one
    // log line.
    Log_getSettings()->max_log_entries = 1;
    fake_now.millis = 10;
    Log_message(LOG_INFO, 2, "tie"); // (0000) at .010, as entry 20
    testing::internal::GetCapturedStdout();

    std::vector<std::string> texts = dumpTexts();
    ASSERT_EQ(texts.size(), 21u);
    EXPECT_EQ(texts[18], "E19");
    EXPECT_EQ(texts[19], "TQXRB0002I tie");
    EXPECT_EQ(texts[20], "E20");
}

TEST_F(LogTest, FunctionEntriesAndExitsAreIndentedByDepth)
{
    std::string output = directory + "/trace.out";
    ASSERT_EQ(Log_traceOutput(output.c_str()), 0);
    int rc = -1;
    // In these calls 29 marks an entry (">"), 30 an exit ("<") and 31 an exit with a return code,
    // passed by address. The depth sets the number of leading blanks.
    Log_stackTrace(TRACE_MINIMUM, 29, 3, "Socket_getch", 120, nullptr);
    Log_stackTrace(TRACE_MINIMUM, 31, 3, "Socket_getch", 130, &rc);
    Log_stackTrace(TRACE_MINIMUM, 30, 0, "main", 40, nullptr);
    // Above the default trace level, so it must appear neither in the ring nor in the output file.
    Log_stackTrace(TRACE_MAXIMUM, 29, 1, "below the trace level", 1, nullptr);
    // Ends the output before the file is read back.
    ASSERT_EQ(Log_traceOutput("off"), 0);

    const std::vector<std::string> expected = {"   (3)> Socket_getch:120", "   (3)< Socket_getch:130 (-1)",
                                               "(0)< main:40"};
    EXPECT_EQ(dumpTexts(), expected);
    std::vector<std::string> written = splitLines(readFile(output));
    ASSERT_EQ(written.size(), expected.size());
    for (size_t i = 0; i < written.size(); ++i)
        EXPECT_EQ(written[i].substr(PRINTED_TEXT), expected[i]);
}

// An entry or exit below the trace level goes nowhere: a full ring keeps what it holds, across clock readings.
TEST_F(LogTest, CallEntriesBelowTheTraceLevelLeaveAFullRingAsItIs)
{
    Log_getSettings()->max_trace_entries = 3;
    Log_getSettings()->trace_level = TRACE_MEDIUM;
    for (int line = 1; line <= 25; ++line) {
        Log_stackTrace(TRACE_MEDIUM, 29, 1, "Kept", line, nullptr);
        Log_stackTrace(TRACE_MAXIMUM, 29, 2, "Below_the_level", line, nullptr);
        Log_stackTrace(STACK_NO_TRACE, 30, 2, "Untraced", line, nullptr);
    }
    TraceRingState ring = Log_getTraceRingState();
    EXPECT_EQ(ring.size, 3);
    // In a full ring the slot written next is the one holding the oldest entry, so the two indexes
    // are equal.
    EXPECT_EQ(ring.oldest, ring.next);
    EXPECT_EQ(dumpTexts(), (std::vector<std::string>{" (1)> Kept:23", " (1)> Kept:24", " (1)> Kept:25"}));
}

// Call entries wrap the ring many times through the plain path, with free text, log lines, clock readings, entries
// below the level and resizes in between: the ring holds the newest recorded entries, in order, with their fields.
TEST_F(LogTest, CallEntriesWrappingTheRingKeepTheNewestInOrder)
{
    Log_getSettings()->max_log_entries = 0; // log lines still read the clock and move the counter, but stay out
    Log_getSettings()->max_trace_entries = 7;
    // A simple reference for the ring: new texts go in at the back, and the front is dropped
    // beyond the current size.
    std::deque<std::string> model;
    size_t size = 7;
    auto keep = [&](const std::string& text) {
        model.push_back(text);
        while (model.size() > size)
            model.pop_front();
    };
    testing::internal::CaptureStdout();
    for (int step = 1; step <= 900; ++step) {
        // The size goes from 7 to 5 and later to 11. The ring follows at the next recorded entry,
        // while the model is trimmed at once. Both agree because every step records an entry.
        if (step == 300 || step == 600) {
            size = step == 300 ? 5 : 11;
            Log_getSettings()->max_trace_entries = static_cast<int>(size);
            while (model.size() > size)
                model.pop_front();
        }
        // Depths run from 0 to 6, so the expected text has up to six leading blanks.
        int depth = step % 7;
        std::string indent(static_cast<size_t>(depth), ' ');
        std::string text = indent + "(" + std::to_string(depth) + ")";
        // The step picks the kind of entry. Step 7 gives "(0)< Wrapped:7" with depth 0, and step 8
        // gives " (1)< Wrapped:8 (-8)" with depth 1.
        switch (step % 3) {
        case 0:
            Log_stackTrace(TRACE_MINIMUM, 29, depth, "Wrapped", step, nullptr);
            keep(text + "> Wrapped:" + std::to_string(step));
            break;
        case 1:
            Log_stackTrace(TRACE_MINIMUM, 30, depth, "Wrapped", step, nullptr);
            keep(text + "< Wrapped:" + std::to_string(step));
            break;
        default: {
            int rc = -step;
            Log_stackTrace(TRACE_MINIMUM, 31, depth, "Wrapped", step, &rc);
            keep(text + "< Wrapped:" + std::to_string(step) + " (" + std::to_string(rc) + ")");
        }
        }
        // Filtered by the level, so it has no counterpart in the model. If it were recorded, the
        // final comparison would fail.
        Log_stackTrace(TRACE_MAXIMUM, 29, depth, "Below_the_level", step, nullptr);
        if (step % 13 == 0) {
            traceText(numbered("text ", step).c_str());
            keep(numbered("text ", step));
        }
        if (step % 17 == 0)
            Log_message(LOG_INFO, 1, "a log line");
        // Time moves on at every fifth step, so clock readings sometimes find a new millisecond
        // and sometimes the same one. The remainder keeps the value below 1000.
        if (step % 5 == 0)
            fake_now.millis = static_cast<uint16_t>((fake_now.millis + 1) % 1000);
    }
    testing::internal::GetCapturedStdout();

    TraceRingState ring = Log_getTraceRingState();
    EXPECT_EQ(ring.size, 11);
    EXPECT_EQ(ring.oldest, ring.next);
    std::vector<std::string> texts = dumpTexts();
    EXPECT_EQ(texts, std::vector<std::string>(model.begin(), model.end()));
}

// A change of trace_level or max_trace_entries, by field or by assigning the whole settings, is seen by the very
// next call entry, though the plain path never reads them.
TEST_F(LogTest, ChangedTraceSettingsApplyToTheNextCallEntry)
{
    // The line number serves as a label, so the dump shows which of the calls were recorded.
    auto enter = [](int line) { Log_stackTrace(TRACE_MINIMUM, 29, 0, "Changing", line, nullptr); };
    enter(1);
    Log_getSettings()->trace_level = TRACE_PROTOCOL;
    enter(2);
    Log_getSettings()->trace_level = TRACE_MEDIUM;
    enter(3);
    // A copy is changed and assigned back as a whole, so the log has to notice the change without
    // a single field being written through the pointer.
    LogSettings quiet = *Log_getSettings();
    quiet.trace_level = TRACE_PROTOCOL;
    *Log_getSettings() = quiet;
    enter(4);
    LogSettings small = LogSettings{};
    small.max_trace_entries = 2;
    *Log_getSettings() = small;
    // Resizes the ring to two slots. Entry 6 then takes the other slot, so nothing from before the
    // resize is left in the dump.
    enter(5);
    EXPECT_EQ(Log_getTraceRingState().size, 2);
    enter(6);
    EXPECT_EQ(dumpTexts(), (std::vector<std::string>{"(0)> Changing:5", "(0)> Changing:6"}));

    Log_getSettings()->max_trace_entries = 3;
    Log_getSettings()->trace_level = TRACE_PROTOCOL;
    // Both settings have changed, but the level filters this entry first, so the new size is not
    // applied until entry 8 is recorded.
    enter(7);
    EXPECT_EQ(Log_getTraceRingState().size, 2); // nothing recorded, nothing resized yet
    Log_getSettings()->trace_level = TRACE_MINIMUM;
    enter(8);
    EXPECT_EQ(Log_getTraceRingState().size, 3);
    EXPECT_EQ(dumpTexts(), (std::vector<std::string>{"(0)> Changing:5", "(0)> Changing:6", "(0)> Changing:8"}));
}

// Entries and exits keep the function's name, not a copy, and show at most 99 of its characters like any text.
TEST_F(LogTest, FunctionNamesShowAtMost99Characters)
{
    // Static because the ring holds a pointer to the name, which must stay valid for as long as
    // the entry can be dumped.
    static const std::string long_name(120, 'n');
    Log_stackTrace(TRACE_MINIMUM, 29, 0, long_name.c_str(), 7, nullptr);
    EXPECT_EQ(dumpTexts(), (std::vector<std::string>{"(0)> " + std::string(99, 'n') + ":7"}));
}

// Produces the expected text with the C library itself, then shortens it to TRACE_NAME_SIZE - 1
// characters, the same limit as for a trace entry.
std::string vsnprintfText(const char* format, ...)
{
    char text[LOG_LINE_SIZE];
    va_list arguments;
    va_start(arguments, format);
    vsnprintf(text, sizeof(text), format, arguments);
    va_end(arguments);
    return std::string(text).substr(0, TRACE_NAME_SIZE - 1);
}

// Trace lines made with a literal format keep the format and their arguments and become text only in the dump;
// lines with any other format are made at once. Either way the text is vsnprintf's, cut to 99 characters.
TEST_F(LogTest, TraceTextIsTheFormattedTextCutTo99Characters)
{
    static const std::string long_text(150, 'q');
    static const std::string mid_text(60, 'm');
    std::vector<std::string> expected;
    // Records the same text twice, once through the literal and once through a copy of the format
    // that is gone before the dump. TRACE_PROTOCOL lines pass whatever the trace level is, so each
    // call adds two expected texts.
    auto both = [&](const char* format, auto... arguments) {
        Log_message(TRACE_PROTOCOL, -1, format, arguments...);
        std::string copy = format; // not a literal
        Log_message(TRACE_PROTOCOL, -1, copy.c_str(), arguments...);
        expected.push_back(vsnprintfText(format, arguments...));
        expected.push_back(expected.back());
    };
    both("%d %s -> PUBACK msgid: %d (%d)", 5, "client1", 17, 0);
    // The extreme values exercise the sign, the full width of int and long, and the negation of
    // the smallest number, which has no positive counterpart.
    both("%d|%i|%u|%ld|%lu|%c|%%", INT_MIN, INT_MAX, UINT_MAX, LONG_MIN, ULONG_MAX, 'x');
    // A precision limits how much of a string is taken. The long text gives 10 characters, "%.0s"
    // and "%.s" give none, and "%.100s" takes the whole 60-character text.
    both("%.10s|%.0s|%.s|%.100s", long_text.c_str(), "gone", "gone", mid_text.c_str());
    // Two strings of 60 characters make 120, so 39 characters of the second one are kept.
    both("%s%s", mid_text.c_str(), mid_text.c_str()); // cut inside the second string
    both("%s", long_text.c_str());
    // The temporary string is destroyed when this statement ends, long before the dump, so a
    // deferred line must have taken its characters by then.
    both("%s 12345%d", std::string(90, 'a').c_str(), 678); // cut inside the literal, then inside the number
    both("null %s, %.3s", static_cast<const char*>(nullptr), static_cast<const char*>(nullptr));
    both("%5d|%-3s|%x|%05.1f", 42, "ab", 255u, 1.5); // beyond the short formatter: vsnprintf itself
    EXPECT_EQ(dumpTexts(), expected);
}

TEST_F(LogTest, DeferredLinesKeepTheTextOfArgumentsReleasedSince)
{
    char client[] = "client-1";
    // A null format selects the built-in text by its number. The client name is in a local buffer
    // that changes right afterwards, so the entry has to hold its own copy of the characters.
    Log_message(TRACE_PROTOCOL, 3, nullptr, 5, client); // built-in "%d %s <- PINGREQ"
    strcpy(client, "changed!");
    Log_getSettings()->max_trace_entries = 10; // the resized ring carries the entry over
    traceText("next");
    EXPECT_EQ(dumpTexts(), (std::vector<std::string>{"5 client-1 <- PINGREQ", "next"}));
}

// The clock is read when the same-time counter reaches a multiple of 20, wherever log lines left the counter.
TEST_F(LogTest, TraceEntriesReadTheClockOnEveryTwentiethCount)
{
    testing::internal::CaptureStdout();
    // The two log lines take counters 0 and 1. E1 therefore takes the counter to 2, E18 to 19 and
    // E19 to 20.
    Log_message(LOG_INFO, 1, "counter 0");
    Log_message(LOG_INFO, 2, "counter 1");
    testing::internal::GetCapturedStdout();
    fake_now.millis = 7; // seen by the entry that takes the counter to 20: the 19th
    for (int i = 1; i <= 20; ++i)
        traceText(numbered("E", i).c_str());

    std::string path = directory + "/trace.dump";
    ASSERT_EQ(Log_dumpTrace(path.c_str()), 0);
    std::vector<std::string> lines = splitLines(readFile(path));
    ASSERT_EQ(lines.size(), 1u + 2 + 20 + 2); // markers, log lines, entries, the empty line after the end
    EXPECT_EQ(lines[3].substr(PRINTED_TEXT - 5), ".000 E1");
    EXPECT_EQ(lines[20].substr(PRINTED_TEXT - 5), ".000 E18");
    EXPECT_EQ(lines[21].substr(PRINTED_TEXT - 5), ".007 E19");
    // E20 makes no reading of its own and carries on with the sample that E19 took.
    EXPECT_EQ(lines[22].substr(PRINTED_TEXT - 5), ".007 E20");
}

// With the system clock, each 20th-count reading (the entries after which the counter is a multiple of 20) carries
// the millisecond of the moment it was made.
TEST_F(LogTest, TwentiethCountReadingsCarryTheirOwnMillisecond)
{
    // The fixture started the log on the fixed clock. It is stopped, switched to the system clock
    // and started again, so no earlier sample is carried along.
    Log_terminate();
    Log_setClock(nullptr);
    ASSERT_EQ(Log_initialize(), 0);
    // Reads the wall clock in whole milliseconds. The division cuts off the rest, so 7999999
    // nanoseconds count as 7.
    auto now = [] {
        timespec moment{};
        clock_gettime(CLOCK_REALTIME, &moment);
        return static_cast<int64_t>(moment.tv_sec) * 1000 + moment.tv_nsec / 1000000;
    };
    int64_t start = now();
    int readings = 0;
    int64_t milliseconds_seen = 0;
    int64_t last = start;
    while (last - start < 150) { // across many milliseconds
        // The readings before and after enclose the call. A stamp taken during it cannot lie
        // outside them, whereas one kept from an earlier reading would fall below the first.
        int64_t before = now();
        Log_stackTrace(TRACE_MINIMUM, 29, 0, "Timed", 1, nullptr);
        int64_t after = now();
        // A multiple of 20, including 0 after a restart, means that the entry just made has read
        // the clock. Other entries carry an older sample and are not checked.
        if (trace_calls.sametime_count % 20 == 0) {
            int64_t stamp = trace_calls.sample.seconds * 1000 + trace_calls.sample.millis;
            ASSERT_GE(stamp, before) << "reading " << readings;
            ASSERT_LE(stamp, after) << "reading " << readings;
            ++readings;
        }
        // The comparison adds 1 when the millisecond has changed since the last round and 0
        // otherwise.
        milliseconds_seen += after != last;
        last = after;
    }
    // These two bounds make sure that the loop made many readings over many different
    // milliseconds, so the checks inside it were really exercised.
    EXPECT_GT(readings, 1000);
    EXPECT_GT(milliseconds_seen, 100);
}

TEST_F(LogTest, ProtocolTraceOutputWritesOnlyProtocolLines)
{
    testing::internal::CaptureStdout();
    // Here "protocol" is a mode and not a file name: protocol lines go to standard output.
    ASSERT_EQ(Log_traceOutput("protocol"), 0);
    Log_message(TRACE_PROTOCOL, 3, nullptr, 5, "client1"); // built-in "%d %s <- PINGREQ"
    traceText("minimum level, kept in the ring only");
    // A null name ends the trace output, so the dump below adds nothing to the captured text.
    Log_traceOutput(nullptr);
    std::vector<std::string> printed = splitLines(testing::internal::GetCapturedStdout());

    ASSERT_EQ(printed.size(), 1u);
    EXPECT_EQ(printed[0].substr(PRINTED_TEXT), "5 client1 <- PINGREQ");
    // The output mode does not affect the ring, which holds both lines.
    EXPECT_EQ(dumpTexts().size(), 2u);
}

TEST_F(LogTest, TraceOutputAndDumpThatCannotOpenReportAndFail)
{
    // The parent directories do not exist, so neither call can create the file. Each is expected
    // to return -1 and log warning 9.
    std::string unopenable = directory + "/no/such/directory/file";
    testing::internal::CaptureStdout();
    EXPECT_EQ(Log_traceOutput(unopenable.c_str()), -1);
    EXPECT_EQ(Log_dumpTrace(unopenable.c_str()), -1);
    std::vector<std::string> printed = splitLines(testing::internal::GetCapturedStdout());
    ASSERT_EQ(printed.size(), 2u);
    EXPECT_NE(printed[0].find("TQXRB0009W"), std::string::npos);
    EXPECT_NE(printed[1].find("TQXRB0009W"), std::string::npos);
}

TEST_F(LogTest, HexdumpLinesShowSixteenBytesWithTheirCharacters)
{
    struct Case {
        int offset;
        std::vector<unsigned char> bytes;
        std::vector<std::string> lines;
    };
    std::vector<unsigned char> seventeen;
    // The values 0x30 to 0x40 make 17 bytes, one more than a line holds, which forces a second
    // line.
    for (unsigned char c = 0x30; c <= 0x40; ++c)
        seventeen.push_back(c);
    // A byte takes three characters, and missing ones are padded. With 3 bytes, five are missing
    // in the first half: 12 blanks plus "  -", then 24 for the second half. In the character
    // column 0x00 and 0x7f appear as dots. The second line of the next case starts at 0x100 + 16 =
    // 0x110.
    const Case cases[] = {
        {0, {0x41, 0x00, 0x7f},
         {"Hexdump: sample",
          "00000000: 41 00 7f " + std::string(12, ' ') + "  -" + std::string(24, ' ') + "|A..     -        |"}},
        {0x100, seventeen,
         {"Hexdump: sample", "00000100: 30 31 32 33 34 35 36 37-38 39 3a 3b 3c 3d 3e 3f |01234567-89:;<=>?|",
          "00000110: 40 " + std::string(18, ' ') + "  -" + std::string(24, ' ') + "|@       -        |"}},
        {0, {}, {"Hexdump: sample"}},
    };
    for (const Case& c : cases) {
        // Restarting the log clears the kept lines, so each case sees its own lines only.
        Log_terminate();
        ASSERT_EQ(Log_initialize(), 0);
        testing::internal::CaptureStdout();
        Log_hexdump(LOG_INFO, "sample", c.offset, c.bytes.data(), static_cast<int>(c.bytes.size()));
        testing::internal::GetCapturedStdout();
        std::vector<std::string> texts;
        for (const std::string& kept : keptLines()) {
            // Hex dump lines carry the number -1, whose identifier is 12 characters long, so their
            // text starts at 39 and not at 38.
            EXPECT_EQ(kept.substr(27, 12), "TQXRB-0001I ");
            texts.push_back(kept.substr(39));
        }
        EXPECT_EQ(texts, c.lines);
    }
}

TEST_F(LogTest, LevelOneHexdumpsReachTheRingOnlyAtMaximumTracing)
{
    const unsigned char datagram[] = {0x02, 0x16};
    Log_hexdump(TRACE_MAXIMUM, "mqttsn-rx", 0, datagram, sizeof(datagram));
    // At the default trace level even the heading line is kept out of the ring.
    EXPECT_EQ(Log_getTraceRingState().oldest, -1);

    Log_getSettings()->trace_level = TRACE_MAXIMUM;
    Log_hexdump(TRACE_MAXIMUM, "mqttsn-rx", 0, datagram, sizeof(datagram));
    std::vector<std::string> texts = dumpTexts();
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_EQ(texts[0], "Hexdump: mqttsn-rx");
    // The offset and its colon and blank take 10 characters and the two bytes 3 each, which makes
    // the 16 compared here.
    EXPECT_EQ(texts[1].substr(0, 16), "00000000: 02 16 ");
}

TEST_F(LogTest, NumberWithoutCatalogueTextStillWritesALine)
{
    testing::internal::CaptureStdout();
    // With a null format the text is looked up by number. Nothing is found for 250, so the log
    // writes a replacement naming the number and the level, and the argument goes unused.
    Log_message(LOG_INFO, 250, nullptr, "argument");
    std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_NE(printed.find("TQXRB0250I Message 250 at level 7 has no text in the message catalogue"),
              std::string::npos);
}

TEST_F(LogTest, DumpFilesAreReadableByTheirOwnerOnly)
{
    std::string path = directory + "/trace.dump";
    ASSERT_EQ(Log_dumpTrace(path.c_str()), 0);
    // The mask drops the file type. The comparison is exact, so a bit set for the group or others
    // would fail, and so would a missing owner bit.
    EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

// The exit check looks at the standard error of the child process, so this publisher writes there
// instead of filling a vector the parent could not see.
void publishToStderr(const char* topic, const char* text)
{
    fprintf(stderr, "published %s %s\n", topic, text);
}

TEST_F(LogTest, FatalLineIsPrintedAndPublishedThenEndsTheProcess)
{
    // The statement runs in a child process, because LOG_FATAL ends the process. The pattern shows
    // that the line was published before the exit, and the dollar sign is escaped since it would
    // otherwise match the end of the text.
    EXPECT_EXIT(
        {
            Log_setPublisher(publishToStderr);
            Log_setPublish(1);
            Log_message(LOG_FATAL, 77, "cannot go on");
        },
        testing::ExitedWithCode(255), "published \\$SYS/broker/log/F/0077 .* TQXRB0077F ");
}

} // namespace
