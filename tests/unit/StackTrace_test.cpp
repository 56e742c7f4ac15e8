// Behaviour of the function-entry stack: depth limits and mismatches are fatal, names compare on 29 characters,
// the printed stack reads innermost first, and the trace ring records entries and exits unless the level is -1.
#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "log/FFDC.h"
#include "log/Log.h"
#include "util/Heap.h"
#include "util/StackTrace.h"

namespace {

// Names live as long as the program (the stack and the trace ring keep the pointers), as __func__ does.
constexpr char LONG_ENTRY_NAME[] = "fffffffffffffffffffffffffffff_entry";
constexpr char LONG_EXIT_NAME[] = "fffffffffffffffffffffffffffff_exit_name";
constexpr char CUT_NAME[] = "xxxxxxxxxxxxxxxxxxxxxxxxxxxxx_cut_off";
// Fails the build when the names no longer straddle the limit: with a limit of 29, index 29 is the
// underscore right after the 29 repeated letters. Without these checks a changed limit could leave
// the cut-off tests comparing something other than exactly the shared prefix.
static_assert(sizeof(LONG_ENTRY_NAME) > MAX_FUNCTION_NAME_LENGTH + 1 && LONG_ENTRY_NAME[MAX_FUNCTION_NAME_LENGTH] == '_');
static_assert(CUT_NAME[MAX_FUNCTION_NAME_LENGTH] == '_');

// The fatal messages stand in the FFDC report's reason: reports go to a directory of our own.
std::string workDirectory;
char* reportPrefix = nullptr;
char* noPersistence = nullptr;
int reportCount = 0;
const char* configName = "none";
// Holds the addresses of the variables above, not their values, so the prefix that SetUp assigns
// later is seen through the context without rebuilding it.
FFDCContext reportContext = {"Quillmark", "test", "", "", &reportPrefix, &noPersistence, &reportCount, &configName};

// Returns bare names without the directory, in whatever order readdir gives them, and an empty
// list if the directory cannot be opened. The list is complete before the caller sees it, so
// callers may delete files while looping over it.
std::vector<std::string> filesIn(const std::string& directory)
{
    std::vector<std::string> names;
    if (DIR* handle = opendir(directory.c_str())) {
        while (dirent* entry = readdir(handle)) {
            if (entry->d_name[0] != '.')
                names.push_back(entry->d_name);
        }
        closedir(handle);
    }
    return names;
}

std::string readFile(const std::string& path)
{
    // A file that cannot be opened gives an empty string rather than an error, so a missing output
    // shows up as a failed text comparison in the calling test.
    std::ifstream file(path, std::ios::binary);
    std::stringstream content;
    content << file.rdbuf();
    return content.str();
}

void removeFiles()
{
    for (const std::string& name : filesIn(workDirectory))
        unlink((workDirectory + "/" + name).c_str());
}

// Every FFDC report written since the last call, concatenated.
std::string takeReports()
{
    std::string text;
    for (const std::string& name : filesIn(workDirectory)) {
        // Searching backwards from position 0 can only match at the start, so this is a prefix
        // test that passes over files such as stack.txt.
        if (name.rfind("FFDC.TQXRB.", 0) == 0)
            text += readFile(workDirectory + "/" + name);
    }
    // Deletes everything in the directory, not just the reports, so the next call can only return
    // reports written after this one.
    removeFiles();
    return text;
}

class StackTraceEnvironment : public testing::Environment {
public:
    void SetUp() override
    {
        Heap_initialize();
        Log_initialize();
        // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
        // pointer to a literal.
        char pattern[] = "/tmp/quillmark_stack_test_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        workDirectory = pattern;
        reportPrefix = strdup((workDirectory + "/").c_str());
        FFDC_setContext(&reportContext);
    }
    void TearDown() override
    {
        // rmdir only removes an empty directory, so the files have to go first.
        removeFiles();
        rmdir(workDirectory.c_str());
    }
};
// Initialising this variable registers the environment before the tests run; GoogleTest takes
// ownership of the object and deletes it.
testing::Environment* const environment = testing::AddGlobalTestEnvironment(new StackTraceEnvironment);

class StackTraceTest : public testing::Test {
protected:
    void SetUp() override
    {
        removeFiles();
        // The stack is shared by the whole process, so entries left by an earlier test would shift
        // every depth checked here.
        ASSERT_EQ(StackTrace_getDepth(), 0);
    }
    void TearDown() override { EXPECT_EQ(StackTrace_getDepth(), 0) << "the test left entries on the stack"; }
    std::string printed()
    {
        std::string path = workDirectory + "/stack.txt";
        StackTrace_printStack(path.c_str());
        return readFile(path);
    }
};

TEST_F(StackTraceTest, TwentyNineNestedEntriesAreAccepted)
{
    // One entry short of MAX_STACK_DEPTH is the deepest nesting accepted; the first case of
    // ImbalancesAreFatal makes one more call and must die.
    for (int level = 0; level < MAX_STACK_DEPTH - 1; ++level)
        StackTrace_enter("nested", level, TRACE_MINIMUM);
    EXPECT_EQ(StackTrace_getDepth(), MAX_STACK_DEPTH - 1);
    for (int level = 0; level < MAX_STACK_DEPTH - 1; ++level)
        StackTrace_leave("nested", level, nullptr, TRACE_MINIMUM);
}

// Each imbalance ends the process with status -1 and names itself as the reason of the FFDC report.
TEST_F(StackTraceTest, ImbalancesAreFatal)
{
    // The lambdas capture nothing, which is what lets them convert to this plain function pointer.
    struct Case {
        const char* reason;
        void (*provoke)();
    };
    const Case cases[] = {
        {"Max stack depth exceeded",
         [] {
             for (int level = 0; level < MAX_STACK_DEPTH; ++level)
                 StackTrace_enter("deeper", level, TRACE_MINIMUM);
         }},
        {"Minimum stack depth exceeded", [] { StackTrace_leave("never_entered", 1, nullptr, TRACE_MINIMUM); }},
        {"Stack mismatch. Entry:outer_function Exit:other_function",
         [] {
             StackTrace_enter("outer_function", 1, TRACE_MINIMUM);
             StackTrace_leave("other_function", 2, nullptr, TRACE_MINIMUM);
         }},
        {"Stack mismatch. Entry:xxxxxxxxxxxxxxxxxxxxxxxxxxxxx Exit:other_function",
         [] {
             // The expected reason shows only the 29 x characters: the entry name is cut in the
             // message too, not just in the comparison.
             StackTrace_enter(CUT_NAME, 1, TRACE_MINIMUM);
             StackTrace_leave("other_function", 2, nullptr, TRACE_MINIMUM);
         }},
    };
    for (const Case& c : cases) {
        // The statement runs in a child process, so the broken stack never reaches this one, while
        // the report file does. Status -1 arrives as 255, its low eight bits. If the provoking
        // call returns, exit(0) makes the case fail. The empty pattern accepts any stderr output,
        // because the reason is looked up in the report.
        EXPECT_EXIT(
            {
                c.provoke();
                exit(0);
            },
            testing::ExitedWithCode(255), "")
            << c.reason;
        // Taking the reports also removes them, so a case cannot pass on the reason left by the
        // one before it.
        EXPECT_NE(takeReports().find(c.reason), std::string::npos) << c.reason;
    }
}

TEST_F(StackTraceTest, NamesDifferingOnlyAfter29CharactersMatch)
{
    StackTrace_enter(LONG_ENTRY_NAME, 1, TRACE_MINIMUM);
    StackTrace_leave(LONG_EXIT_NAME, 2, nullptr, TRACE_MINIMUM);
    EXPECT_EQ(StackTrace_getDepth(), 0);
}

// The same name at another address matches: names are compared by their text when the pointers differ.
TEST_F(StackTraceTest, EqualNamesAtOtherAddressesMatch)
{
    // An array of its own has a different address from the literal, which forces the comparison by
    // text. It is static because the pointer may be kept after the test returns.
    static char copy[] = "Traced_function";
    StackTrace_enter("Traced_function", 1, TRACE_MINIMUM);
    StackTrace_leave(copy, 2, nullptr, TRACE_MINIMUM);
    EXPECT_EQ(StackTrace_getDepth(), 0);
}

TEST_F(StackTraceTest, EmptyStackPrintsOnlyTheMarkers)
{
    EXPECT_EQ(printed(), "=========== Start of stack trace ==========\n"
                         "=========== End of stack trace ==========\n\n");
}

TEST_F(StackTraceTest, PrintedStackReadsInnermostFirst)
{
    // Entered with tracing off, yet still expected in the printed stack: the level affects the
    // trace ring, not the stack.
    StackTrace_enter("main", 10, STACK_NO_TRACE);
    StackTrace_enter("Broker_startup", 20, TRACE_MINIMUM);
    StackTrace_enter(CUT_NAME, 30, TRACE_MINIMUM);
    // The number in brackets is the line given on entry, and only the outer callers are introduced
    // by "at".
    EXPECT_EQ(printed(), "=========== Start of stack trace ==========\n" + std::string(MAX_FUNCTION_NAME_LENGTH, 'x') +
                             " (30)\n"
                             "   at Broker_startup (20)\n"
                             "   at main (10)\n"
                             "=========== End of stack trace ==========\n\n");
    StackTrace_leave(CUT_NAME, 31, nullptr, TRACE_MINIMUM);
    StackTrace_leave("Broker_startup", 21, nullptr, TRACE_MINIMUM);
    StackTrace_leave("main", 11, nullptr, STACK_NO_TRACE);
}

TEST_F(StackTraceTest, UnopenableDestinationPrintsNothing)
{
    std::string path = workDirectory + "/missing/stack.txt";
    StackTrace_printStack(path.c_str()); // must neither crash nor create anything
    // SetUp emptied the directory, so a name without the report prefix could only have been
    // created by the print call.
    for (const std::string& name : filesIn(workDirectory))
        EXPECT_EQ(name.rfind("FFDC.TQXRB.", 0), 0u) << name;
}

TEST_F(StackTraceTest, TraceRingRecordsEntriesAndExitsAtTheSameDepth)
{
    // Passed by address to the inner leave, whose trace line must then end in "(7)".
    int rc = 7;
    StackTrace_enter("Traced_outer", 10, TRACE_MINIMUM);
    StackTrace_enter("Traced_inner", 20, TRACE_MINIMUM);
    StackTrace_enter("Untraced_function", 30, STACK_NO_TRACE);
    StackTrace_leave("Untraced_function", 31, nullptr, STACK_NO_TRACE);
    StackTrace_leave("Traced_inner", 21, &rc, TRACE_MINIMUM);
    StackTrace_leave("Traced_outer", 11, nullptr, TRACE_MINIMUM);

    std::string path = workDirectory + "/trace.txt";
    ASSERT_EQ(Log_dumpTrace(path.c_str()), 0);
    std::string dump = readFile(path);
    // The number before the arrow is the depth, counted from 0. Entry and exit of one function
    // carry the same number, and depth 1 is indented by one space.
    const char* expected[] = {"(0)> Traced_outer:10", " (1)> Traced_inner:20", " (1)< Traced_inner:21 (7)",
                              "(0)< Traced_outer:11"};
    size_t at = 0;
    for (const char* line : expected) {
        // Each search starts where the last match was found, which checks the order as well as the
        // presence. After a miss the position is npos, so the remaining lines are reported as
        // missing too.
        at = dump.find(line, at);
        EXPECT_NE(at, std::string::npos) << line << " in order in\n" << dump;
    }
    EXPECT_EQ(dump.find("Untraced_function"), std::string::npos) << "level -1 moves the stack only";
}

} // namespace
