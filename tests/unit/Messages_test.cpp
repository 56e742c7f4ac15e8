// The message catalogue: where it is looked for, how its lines are read and counted, and the three lookup tables.
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "log/Log.h"
#include "log/Messages.h"
#include "util/Heap.h"

namespace {

class HeapEnvironment : public ::testing::Environment {
public:
    void SetUp() override { Heap_initialize(); }
};
// Registered during static initialization, so it is in place before the tests run. GoogleTest
// takes ownership of the object and calls SetUp once, ahead of the first test.
const auto* heap_environment = ::testing::AddGlobalTestEnvironment(new HeapEnvironment);

// "N=text N" for each number, in order.
std::string catalogueLines(int first, int count)
{
    std::string text;
    for (int number = first; number < first + count; ++number)
        text += std::to_string(number) + "=text " + std::to_string(number) + "\n";
    return text;
}

// The stream is a temporary, so the file is flushed and closed when the statement ends, before the
// code under test opens it.
void writeFile(const std::filesystem::path& path, const std::string& content)
{
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

std::string programDirectory()
{
    char path[PATH_MAX];
    // readlink writes no terminator, so one byte of the buffer is kept back for the one added
    // below. A failed call gives the empty string.
    ssize_t length = readlink("/proc/self/exe", path, sizeof(path) - 1);
    if (length <= 0)
        return "";
    path[length] = '\0';
    return std::filesystem::path(path).parent_path().string();
}

// Each test runs in <temporary>/work, so that "../messages" is <temporary>/messages.
class MessagesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(Log_initialize(), 0);
        char pattern[] = "/tmp/quillmark-messages-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root = pattern;
        work = root / "work";
        std::filesystem::create_directories(work);
        previous = std::filesystem::current_path();
        std::filesystem::current_path(work);
        // The code under test is handed the version and builds the file name itself: process 4242
        // looks for "Messages.test-4242". The process number keeps parallel runs apart in the
        // program's directory, which they share.
        version = "test-" + std::to_string(getpid());
        name = "Messages." + version;
    }

    // The working directory is left before the tree that contains it is removed. It belongs to the
    // whole process, so later tests depend on it being put back.
    void TearDown() override
    {
        Messages_terminate();
        Log_terminate();
        std::filesystem::current_path(previous);
        std::filesystem::remove_all(root);
    }

    int load(const std::string& content)
    {
        writeFile(work / name, content);
        return Messages_initialize(version.c_str());
    }

    // Messages_initialize with its printed lines.
    int loadCapturing(const std::string& content, std::string& printed)
    {
        testing::internal::CaptureStdout();
        int rc = load(content);
        printed = testing::internal::GetCapturedStdout();
        return rc;
    }

    // A missing text becomes "<null>", because building a std::string from a null pointer is
    // undefined.
    static std::string text(int number)
    {
        const char* found = Messages_get(number, LOG_INFO);
        return found != nullptr ? found : "<null>";
    }

    std::filesystem::path root;
    std::filesystem::path work;
    std::filesystem::path previous;
    std::string version;
    std::string name;
};

TEST_F(MessagesTest, CatalogueOf107MessagesWithCommentsLoads)
{
    // 50 and 57 numbered lines make exactly 107, so the load succeeds without counting the two
    // comment lines.
    EXPECT_EQ(load("# a comment\n" + catalogueLines(0, 50) + "#another\n" + catalogueLines(50, 57)), 0);
    EXPECT_EQ(text(0), "text 0");
    EXPECT_EQ(text(106), "text 106");
}

TEST_F(MessagesTest, CatalogueWithFewerThan107MessagesFails)
{
    std::string printed;
    EXPECT_EQ(loadCapturing(catalogueLines(0, 106), printed), -99);
    EXPECT_NE(printed.find("TQXRB9988W Found 106 instead of 107 messages in file " + name), std::string::npos)
        << printed;
}

TEST_F(MessagesTest, OnlyTheFirst107MessagesAreTaken)
{
    EXPECT_EQ(load(catalogueLines(0, 110)), 0);
    EXPECT_EQ(text(106), "text 106");
    EXPECT_EQ(text(107), "<null>");
}

TEST_F(MessagesTest, LinesOutsideTheNumberRangeOrWithoutEqualsAreSkipped)
{
    // The line for 300 and the 106 generated ones make 107, so the catalogue is complete without
    // the three lines to be skipped. The text begins after the first equals sign; later ones
    // belong to it.
    std::string content = "400=out of range\n"
                          "-3=negative\n"
                          "55 has no equals sign\n"
                          "300=three hundred=with an equals sign\n" +
                          catalogueLines(0, 106);
    EXPECT_EQ(load(content), 0);
    EXPECT_EQ(text(300), "three hundred=with an equals sign");
    EXPECT_EQ(Messages_get(400, LOG_INFO), nullptr);
}

TEST_F(MessagesTest, LaterLineReplacesAnEarlierOneAndBothCount)
{
    // Two lines for number 5 and 105 others reach 107, although they fill only 106 different
    // numbers: the count is of accepted lines, not of distinct messages.
    EXPECT_EQ(load("5=first\n5=second\n" + catalogueLines(10, 105)), 0);
    EXPECT_EQ(text(5), "second");
}

TEST_F(MessagesTest, CarriageReturnLineFeedEndingsAreRemoved)
{
    std::string content;
    for (int number = 0; number < 107; ++number)
        content += std::to_string(number) + "=crlf " + std::to_string(number) + "\r\n";
    EXPECT_EQ(load(content), 0);
    EXPECT_EQ(text(0), "crlf 0");
    EXPECT_EQ(text(106), "crlf 106");
}

TEST_F(MessagesTest, LongLineIsReadInPiecesEachTakenAsALine)
{
    // 119 characters make the first piece: "6=" and 117 letters. The second piece "=tail" reads as number 0.
    std::string content = "6=" + std::string(117, 'y') + "=tail\n" + catalogueLines(10, 105);
    // The two pieces of the long line count as two messages, which with the 105 other lines gives
    // 107.
    EXPECT_EQ(load(content), 0);
    EXPECT_EQ(text(6), std::string(117, 'y'));
    EXPECT_EQ(text(0), "tail");
}

TEST_F(MessagesTest, CatalogueIsSearchedInTheWorkingDirectoryFirstThenBesideIt)
{
    writeFile(root / "messages" / name, "5=beside\n" + catalogueLines(10, 106));
    EXPECT_EQ(load("5=working\n" + catalogueLines(10, 106)), 0);
    EXPECT_EQ(text(5), "working");

    // With the first file gone, the second call has to fall back to ../messages. It also replaces
    // the texts already loaded, with no Messages_terminate in between.
    std::filesystem::remove(work / name);
    EXPECT_EQ(Messages_initialize(version.c_str()), 0);
    EXPECT_EQ(text(5), "beside");
}

TEST_F(MessagesTest, CatalogueIsFoundBesideTheProgram)
{
    std::filesystem::path beside_program = std::filesystem::path(programDirectory()) / name;
    // Nothing is written to the working directory or to ../messages here, which leaves the
    // program's own directory as the place to find the file. That directory must be writable for
    // this test.
    writeFile(beside_program, "5=program\n" + catalogueLines(10, 106));
    int rc = Messages_initialize(version.c_str());
    std::filesystem::remove(beside_program);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(text(5), "program");
}

TEST_F(MessagesTest, MissingCatalogueIsReported)
{
    testing::internal::CaptureStdout();
    EXPECT_EQ(Messages_initialize(version.c_str()), -99);
    std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_NE(printed.find("TQXRB9989W Could not find or open message file " + name), std::string::npos) << printed;
}

TEST_F(MessagesTest, LookupChoosesTheTableByLevel)
{
    ASSERT_EQ(load(catalogueLines(0, 107)), 0);
    struct Case {
        int number;
        int level;
        const char* expected; // null: no text
    };
    // Number 13 shows the three tables: the catalogue for LOG_WARNING, the protocol texts for
    // TRACE_PROTOCOL, and one shared table for TRACE_MINIMUM and LOG_ERROR. The pairs 89 and 90,
    // and 39 and 40, sit on either side of the end of a built-in table.
    const Case cases[] = {
        {13, LOG_WARNING, "text 13"},
        {13, TRACE_PROTOCOL, "%d %s -> PUBREC msgid: %d (%d)"},
        {13, TRACE_MINIMUM, "Removed socket %d"},
        {13, LOG_ERROR, "Removed socket %d"},
        {0, TRACE_PROTOCOL, "%d %s -> CONNECT cleansession: %d noLocal: %d (%d)"},
        {89, TRACE_PROTOCOL, "%d %s %s <- MQTT-S WILLMSGRESP returnCode: %d"},
        {90, TRACE_PROTOCOL, nullptr},
        {39, LOG_FATAL, "Failed to remove client from bstate->clients"},
        {40, LOG_ERROR, nullptr},
        {29, TRACE_MAXIMUM, "%*s(%d)> %s:%d"},
        {303, LOG_CONFIG, nullptr}, // in range, no line for it
        {304, LOG_CONFIG, nullptr},
        {-1, LOG_INFO, nullptr},
        {-1, TRACE_PROTOCOL, nullptr},
        {-1, LOG_ERROR, nullptr},
    };
    for (const Case& c : cases) {
        const char* found = Messages_get(c.number, c.level);
        if (c.expected == nullptr)
            EXPECT_EQ(found, nullptr) << c.number << " at " << c.level;
        else
            EXPECT_STREQ(found, c.expected) << c.number << " at " << c.level;
    }
}

TEST_F(MessagesTest, TerminateReleasesEveryText)
{
    // Measured after SetUp, so what the log allocated is already in the figure and the difference
    // comes from the catalogue alone.
    size_t before = Heap_get_info()->current_size;
    ASSERT_EQ(load(catalogueLines(0, 107)), 0);
    EXPECT_GT(Heap_get_info()->current_size, before);
    Messages_terminate();
    EXPECT_EQ(Heap_get_info()->current_size, before);
    EXPECT_EQ(Messages_get(0, LOG_INFO), nullptr);
}

TEST_F(MessagesTest, ProgramLocationIsTheDirectoryOfTheExecutable)
{
    char buffer[256];
    ASSERT_EQ(Messages_findMyLocation(buffer, sizeof(buffer)), 0);
    EXPECT_EQ(std::string(buffer), programDirectory());
    // The length is taken before the buffer is reused. For a directory of 20 characters, a size of
    // 20 is refused and 21 is enough.
    int length = static_cast<int>(strlen(buffer));
    EXPECT_EQ(Messages_findMyLocation(buffer, length), -1); // no room for the terminator
    EXPECT_EQ(Messages_findMyLocation(buffer, length + 1), 0);
}

} // namespace
