// Behaviour of the tracked heap: rounding and counters, the eyecatcher and unknown-address reports, resizing,
// the scan and dump layouts, and the leak report at shutdown. Every test gives back what it allocated.
#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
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

namespace {

// Reports taken by severe messages land in a directory of our own, where the tests read their reasons.
std::string reportDirectory;
// Null until the environment creates the directory. The context below holds the address of this
// pointer, so the later value is picked up without touching the context.
char* reportPrefix = nullptr;
// Stays null: reports are to go by reportPrefix alone.
char* noPersistence = nullptr;
int reportCount = 0;
const char* configName = "none";
FFDCContext reportContext = {"Quillmark", "test", "", "", &reportPrefix, &noPersistence, &reportCount, &configName};

class HeapEnvironment : public testing::Environment {
public:
    void SetUp() override
    {
        // The heap comes first because the log takes its own ring from it.
        Heap_initialize();
        Log_initialize();
        // Kept log lines would otherwise stay allocated and blur the counters the tests compare.
        Log_getSettings()->max_log_entries = 0;
        char pattern[] = "/tmp/quillmark_heap_test_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        reportDirectory = pattern;
        // The slash is needed because the prefix goes directly in front of the file name. Plain
        // strdup keeps this text out of the tracked heap and its counters.
        reportPrefix = strdup((reportDirectory + "/").c_str());
        FFDC_setContext(&reportContext);
    }
    void TearDown() override
    {
        // rmdir removes just an empty directory, so the reports go first.
        removeReports();
        rmdir(reportDirectory.c_str());
    }
    static void removeReports()
    {
        // The names are collected completely before the first unlink, so the directory does not
        // change while it is being read.
        for (const std::string& name : reportNames())
            unlink((reportDirectory + "/" + name).c_str());
    }
    static std::vector<std::string> reportNames()
    {
        std::vector<std::string> names;
        // A directory that cannot be opened yields an empty list.
        if (DIR* directory = opendir(reportDirectory.c_str())) {
            while (dirent* entry = readdir(directory)) {
                // 11 is the length of "FFDC.TQXRB.", which makes this a prefix test.
                if (strncmp(entry->d_name, "FFDC.TQXRB.", 11) == 0)
                    names.push_back(entry->d_name);
            }
            closedir(directory);
        }
        return names;
    }
};
testing::Environment* const environment = testing::AddGlobalTestEnvironment(new HeapEnvironment);

// All report files written since the last call, concatenated.
std::string takeReports()
{
    std::string text;
    // The order is whatever readdir gives, so callers search the joined text and do not rely on
    // positions in it.
    for (const std::string& name : HeapEnvironment::reportNames()) {
        std::ifstream file(reportDirectory + "/" + name, std::ios::binary);
        std::stringstream content;
        content << file.rdbuf();
        text += content.str();
    }
    // Deleting what was read is what makes the next call return just newer reports.
    HeapEnvironment::removeReports();
    return text;
}

std::string fileText(FILE* file)
{
    fflush(file);
    // C requires a flush or a repositioning between writing and reading the same stream. The file
    // stays open; closing it is up to the caller.
    rewind(file);
    std::string text;
    char buffer[4096];
    size_t count;
    // Appended with an explicit count because dumps hold zero bytes, at which a C string would
    // end.
    while ((count = fread(buffer, 1, sizeof(buffer), file)) > 0)
        text.append(buffer, count);
    return text;
}

// The sum of the rounded sizes of live areas. The eyecatchers are not in it: an area of size 0
// adds nothing.
size_t heapInUse()
{
    return Heap_get_info()->current_size;
}

class HeapTest : public testing::Test {
protected:
    void SetUp() override
    {
        // Drops reports left by an earlier test, so that takeReports later returns just this
        // test's own.
        takeReports();
        // Not zero even at the start, because the log's ring is live; tests therefore compare
        // differences from this value.
        before = heapInUse();
    }
    // Runs for each test, also after a failed assertion, so in many tests this is the check that a
    // refused call left the counter alone.
    void TearDown() override { EXPECT_EQ(heapInUse(), before) << "the test must give back what it allocated"; }
    size_t before = 0;
};

TEST_F(HeapTest, SizesAreRoundedUpToMultiplesOf16)
{
    struct Case {
        size_t requested;
        size_t recorded;
    };
    // 17 needs a second unit of 16 and becomes 32; 100 becomes 7 * 16 = 112; 0 stays 0 but must
    // still give a usable address.
    const Case cases[] = {{1, 16}, {15, 16}, {16, 16}, {17, 32}, {0, 0}, {100, 112}};
    for (const Case& c : cases) {
        void* area = HEAP_ALLOC(c.requested);
        ASSERT_NE(area, nullptr) << c.requested;
        // Each area is released before the next case, so the difference belongs to this case
        // alone.
        EXPECT_EQ(heapInUse() - before, c.recorded) << "requested " << c.requested;
        HEAP_FREE(area);
    }
}

TEST_F(HeapTest, CurrentAndMaximumFollowAllocationsAndReleases)
{
    // An earlier test may already have pushed the maximum higher than this one will, hence the
    // std::max below.
    size_t maxBefore = Heap_get_info()->max_size;
    void* first = HEAP_ALLOC(10);
    void* second = HEAP_ALLOC(20);
    void* third = HEAP_ALLOC(40);
    HEAP_FREE(second);
    // The three areas count 16, 32 and 48, together 96. Releasing the middle one leaves 64, while
    // the maximum keeps the peak of 96 above the start.
    EXPECT_EQ(heapInUse(), before + 64);
    EXPECT_EQ(Heap_get_info()->max_size, std::max(maxBefore, before + 96));
    HEAP_FREE(first);
    HEAP_FREE(third);
}

TEST_F(HeapTest, ZeroSizeAllocationsAreDistinctAreas)
{
    void* one = HEAP_ALLOC(0);
    void* two = HEAP_ALLOC(0);
    ASSERT_NE(one, nullptr);
    ASSERT_NE(two, nullptr);
    EXPECT_NE(one, two);
    EXPECT_EQ(heapInUse(), before);
    testing::internal::CaptureStdout();
    HEAP_FREE(one);
    HEAP_FREE(two);
    // HEAP_FREE prints when an address is unknown or an eyecatcher is damaged, so silence proves
    // neither was the case.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << "both were known and intact";
}

TEST_F(HeapTest, UserAreasAreAlignedForAnyRecord)
{
    void* areas[8];
    for (size_t n = 0; n < std::size(areas); ++n) {
        // Sizes 1, 4, 7 up to 22, all live at the same time, so odd sizes get a chance to disturb
        // the alignment of their neighbours.
        areas[n] = HEAP_ALLOC(n * 3 + 1);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(areas[n]) % alignof(std::max_align_t), 0u);
    }
    for (void* area : areas)
        HEAP_FREE(area);
}

// Overwriting the word on either side of the area is reported with the word found, and the block still goes.
TEST_F(HeapTest, DamagedEyecatcherIsReportedAndBlockStillReleased)
{
    struct Case {
        const char* which;
        long offset; // byte overwritten, from the start of a 16-byte area
    };
    // 16 is the first byte after the area, which needs no rounding, so the end word starts right
    // there; -4 is the first byte of the word just before it.
    const Case cases[] = {{"end", 16}, {"start", -4}};
    for (const Case& c : cases) {
        auto* area = static_cast<unsigned char*>(HEAP_ALLOC(16));
        area[c.offset] = 'A';
        // The report gives the damaged word as a signed number, so it is read back whole. At the
        // start, four 0x88 bytes with the first turned into 'A' (0x41) read as -2004318143 on a
        // little-endian machine.
        int32_t word;
        memcpy(&word, area + (c.offset < 0 ? -4 : 16), sizeof(word));

        testing::internal::CaptureStdout();
        // The report names the line of the HEAP_FREE call, so that call must stay on the very next
        // line; anything put between the two breaks the expected text.
        int line = __LINE__ + 1;
        HEAP_FREE(area);
        std::string printed = testing::internal::GetCapturedStdout();

        EXPECT_NE(printed.find("TQXRB0013S"), std::string::npos) << printed;
        std::string expected = std::string("Invalid ") + c.which + " eyecatcher " + std::to_string(word) +
                               " in heap item at file Heap_test.cpp line " + std::to_string(line);
        EXPECT_NE(takeReports().find(expected), std::string::npos) << expected;
        // The counter is back where it was, which shows the block was released in spite of the
        // damage.
        EXPECT_EQ(heapInUse(), before) << c.which;
    }
}

TEST_F(HeapTest, ReleasingAnUnknownAddressIsReportedAndChangesNothing)
{
    void* area = HEAP_ALLOC(24);
    HEAP_FREE(area);
    int local = 0;
    // Three ways to be unknown: already released, never from this heap, and null. Unlike free(),
    // HEAP_FREE reports a null pointer.
    void* unknown[] = {area, &local, nullptr};
    for (void* address : unknown) {
        testing::internal::CaptureStdout();
        // Counts on the release being the next line, since its line number is part of the expected
        // reason.
        int line = __LINE__ + 1;
        HEAP_FREE(address);
        std::string printed = testing::internal::GetCapturedStdout();
        EXPECT_NE(printed.find("TQXRB0013S"), std::string::npos) << printed;
        std::string expected = "Failed to remove heap item at file Heap_test.cpp line " + std::to_string(line);
        EXPECT_NE(takeReports().find(expected), std::string::npos) << expected;
    }
}

TEST_F(HeapTest, ReallocateKeepsContentAndMovesTheCount)
{
    auto* text = static_cast<char*>(HEAP_ALLOC(10));
    // Nine letters and the terminator fill the requested ten bytes exactly.
    strcpy(text, "abcdefghi");
    auto* larger = static_cast<char*>(HEAP_REALLOC(text, 100));
    ASSERT_NE(larger, nullptr);
    EXPECT_STREQ(larger, "abcdefghi");
    // 112 and not 128: the 16 of the old area are taken off when the 112 of the new one are added.
    EXPECT_EQ(heapInUse(), before + 112);
    memset(larger + 10, 'x', 100 - 10); // the whole new area is usable
    auto* smaller = static_cast<char*>(HEAP_REALLOC(larger, 5));
    ASSERT_NE(smaller, nullptr);
    // Compared as bytes, because cutting to 5 drops the terminator and the area no longer holds a
    // C string.
    EXPECT_EQ(memcmp(smaller, "abcde", 5), 0);
    EXPECT_EQ(heapInUse(), before + 16);

    testing::internal::CaptureStdout();
    HEAP_FREE(smaller);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << "known under its new address, eyecatchers rewritten";
}

TEST_F(HeapTest, ReallocatingAnUnknownAddressIsReportedAndGivesNull)
{
    int local = 0;
    testing::internal::CaptureStdout();
    // The resize has to stay on the next line for this number to match. Its null result means an
    // unknown address is not treated as a request for a new area.
    int line = __LINE__ + 1;
    EXPECT_EQ(HEAP_REALLOC(&local, 32), nullptr);
    testing::internal::GetCapturedStdout();
    std::string expected = "Failed to reallocate heap item at file Heap_test.cpp line " + std::to_string(line);
    EXPECT_NE(takeReports().find(expected), std::string::npos) << expected;
}

TEST_F(HeapTest, AllocationFailureIsReportedAndGivesNull)
{
    testing::internal::CaptureStdout();
    // A size this close to the limit cannot be rounded up to 16: adding 15 wraps round to 10,
    // which would round to 0. The request has to fail and not come back as a tiny area.
    void* huge = HEAP_ALLOC(SIZE_MAX - 4);
    std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(huge, nullptr);
    // Severity E here, against the S of a damaged or unknown block.
    EXPECT_NE(printed.find("TQXRB0013E"), std::string::npos) << printed;
    EXPECT_NE(takeReports().find("Memory allocation error"), std::string::npos);

    void* area = HEAP_ALLOC(8);
    testing::internal::CaptureStdout();
    // The result is just compared and not assigned to area, because after a failed resize the old
    // address is still the one to release.
    EXPECT_EQ(HEAP_REALLOC(area, SIZE_MAX - 4), nullptr);
    testing::internal::GetCapturedStdout();
    EXPECT_NE(takeReports().find("Memory allocation error"), std::string::npos);
    EXPECT_EQ(heapInUse(), before + 16) << "a failed resize leaves the old area as it was";
    testing::internal::CaptureStdout();
    HEAP_FREE(area);
    // Silence shows that the old area is still known and its eyecatchers are intact after the
    // failed resize.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST_F(HeapTest, StrdupCopiesTheText)
{
    char* copy = HEAP_STRDUP("retained/topic");
    ASSERT_NE(copy, nullptr);
    EXPECT_STREQ(copy, "retained/topic");
    // 14 characters and the terminator make 15, recorded as 16.
    EXPECT_EQ(heapInUse(), before + 16);
    HEAP_FREE(copy);
    // Nothing is allocated for null; TearDown would notice it in the counter.
    EXPECT_EQ(HEAP_STRDUP(nullptr), nullptr);
}

TEST_F(HeapTest, ScanListsEveryLiveBlockWithItsOrigin)
{
    // The next line takes this line's number by subtracting one, so the two must stay adjacent.
    auto* area = static_cast<char*>(HEAP_ALLOC(20));
    int line = __LINE__ - 1;
    strcpy(area, "payload-bytes");
    // An unnamed temporary file, which disappears when it is closed.
    FILE* file = tmpfile();
    ASSERT_NE(file, nullptr);
    Heap_scan(file);
    std::string text = fileText(file);
    fclose(file);

    EXPECT_EQ(text.rfind("Heap scan start, total " + std::to_string(heapInUse()) + " bytes\n", 0), 0u) << text;
    // The size is the rounded one, 20 to 32. The text stops before the address, which differs from
    // run to run.
    std::string element = "Heap element size 32, line " + std::to_string(line) + ", file Heap_test.cpp, ptr ";
    size_t at = text.find(element);
    ASSERT_NE(at, std::string::npos) << text;
    // The content line shows the ten bytes from the start eyecatcher on.
    std::string content = "\n  Content \x88\x88\x88\x88payloa\n";
    // Searched from this block's own line onwards, so the content of an earlier block cannot
    // satisfy it.
    EXPECT_NE(text.find(content, at), std::string::npos);
    EXPECT_EQ(text.substr(text.size() - 14), "Heap scan end\n");
    HEAP_FREE(area);
}

TEST_F(HeapTest, DumpWritesAddressSizeAndBytesOfEachBlock)
{
    auto* area = static_cast<char*>(HEAP_ALLOC(16));
    memcpy(area, "0123456789abcdef", 16);
    FILE* file = tmpfile();
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(Heap_dump(file), 0);
    std::string dump = fileText(file);
    fclose(file);

    bool found = false;
    size_t position = 0;
    // Records follow each other without a heading or a count: address, 32-bit size, then that many
    // bytes. With 8-byte pointers this block takes 8 + 4 + 16 = 28. The loop ends when no full
    // record head is left.
    while (position + sizeof(void*) + sizeof(int32_t) <= dump.size()) {
        void* address;
        int32_t size;
        memcpy(&address, dump.data() + position, sizeof(address));
        memcpy(&size, dump.data() + position + sizeof(address), sizeof(size));
        position += sizeof(address) + sizeof(size);
        // A negative size would move the position backwards.
        ASSERT_GE(size, 0);
        ASSERT_LE(position + size, dump.size());
        // The dump records the address handed to the user, not the start of the block with its
        // eyecatcher.
        if (address == area) {
            EXPECT_EQ(size, 16);
            EXPECT_EQ(dump.substr(position, 16), "0123456789abcdef");
            found = true;
        }
        position += size;
    }
    // Catches left-over bytes too short for another record head, at which the loop merely stops.
    EXPECT_EQ(position, dump.size());
    EXPECT_TRUE(found);
    HEAP_FREE(area);
}

// A block marked secret keeps its content for its owner, also across a resize that moves it, but a scan or a dump
// shows only where it was allocated and "(secret)": the password appears in neither.
TEST_F(HeapTest, SecretBlockShowsOnlyItsOriginInScanAndDump)
{
    const std::string password = "hunter2-correct-horse";
    char* secret = HEAP_STRDUP_SECRET(password.c_str());
    ASSERT_NE(secret, nullptr);
    void* neighbour = HEAP_ALLOC(4096); // makes the resize below likely to move the block
    // From here on the block's origin is this line and not that of the HEAP_STRDUP_SECRET call.
    // 4000 is 250 * 16, so rounding leaves it unchanged. The next line relies on directly
    // following.
    secret = static_cast<char*>(HEAP_REALLOC(secret, 4000));
    int line = __LINE__ - 1;
    ASSERT_NE(secret, nullptr);
    EXPECT_EQ(std::string(secret), password) << "a resize keeps the content";

    FILE* file = tmpfile();
    ASSERT_NE(file, nullptr);
    Heap_scan(file);
    std::string scan = fileText(file);
    fclose(file);
    std::string element = "Heap element size 4000, line " + std::to_string(line) + ", file Heap_test.cpp, ptr ";
    size_t at = scan.find(element);
    ASSERT_NE(at, std::string::npos) << "a resize keeps the mark\n" << scan;
    // The first line break after the element's address must be the one that opens the content
    // line, so "(secret)" belongs to this block and nothing stands between.
    EXPECT_EQ(scan.find("\n", at + element.size()), scan.find("\n  Content (secret)\n", at));
    EXPECT_EQ(scan.find("hunter2"), std::string::npos);

    file = tmpfile();
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(Heap_dump(file), 0);
    std::string dump = fileText(file);
    fclose(file);
    // Covers the whole dump and not just this block's record, so a copy anywhere else would be
    // found too.
    EXPECT_EQ(dump.find("hunter2"), std::string::npos);
    std::string shown = "(secret) Heap_test.cpp line " + std::to_string(line);
    size_t position = 0;
    bool found = false;
    while (position + sizeof(void*) + sizeof(int32_t) <= dump.size()) {
        void* address;
        int32_t size;
        memcpy(&address, dump.data() + position, sizeof(address));
        memcpy(&size, dump.data() + position + sizeof(address), sizeof(size));
        position += sizeof(address) + sizeof(size);
        ASSERT_LE(position + size, dump.size());
        if (address == secret) {
            // An ASSERT, because the comparisons below take 4000 bytes from this position for
            // granted.
            ASSERT_EQ(size, 4000);
            EXPECT_EQ(dump.substr(position, shown.size()), shown);
            // After the origin text the record is filled with zeros up to its full size, so a
            // reader can step over it like any other.
            EXPECT_EQ(dump.substr(position + shown.size(), 4000 - shown.size()),
                      std::string(4000 - shown.size(), '\0'));
            found = true;
        }
        position += size;
    }
    EXPECT_EQ(position, dump.size()) << "the dump's records keep their shape";
    EXPECT_TRUE(found);
    HEAP_FREE(neighbour);
    HEAP_FREE(secret);
}

// Blocks come and go in any order; the scan and the dump still list them by block address.
TEST_F(HeapTest, ScanAndDumpListBlocksInAddressOrder)
{
    std::vector<void*> areas;
    // The requests run from 1 to 97 bytes in steps of 16, so they are recorded as 16 to 112 and
    // blocks of seven sizes are mixed.
    for (int n = 0; n < 3000; ++n) // enough for the index to grow more than once
        areas.push_back(HEAP_ALLOC(static_cast<size_t>(n % 7) * 16 + 1));
    // Releases 1000 of the 3000, which leaves holes between live blocks. Null marks a released
    // entry for the final loop.
    for (size_t n = 0; n < areas.size(); n += 3) {
        HEAP_FREE(areas[n]);
        areas[n] = nullptr;
    }

    FILE* file = tmpfile();
    ASSERT_NE(file, nullptr);
    Heap_scan(file);
    std::string scan = fileText(file);
    fclose(file);
    std::vector<uintptr_t> blocks;
    // Adding 6 skips ", ptr "; strtoull then reads hexadecimal digits up to the first character
    // that is not one.
    for (size_t at = scan.find(", ptr "); at != std::string::npos; at = scan.find(", ptr ", at + 1))
        blocks.push_back(static_cast<uintptr_t>(strtoull(scan.c_str() + at + 6, nullptr, 16)));
    // At least and not exactly 2000, because blocks from outside this test, such as the log's
    // ring, are listed as well.
    EXPECT_GE(blocks.size(), 2000u);
    EXPECT_TRUE(std::is_sorted(blocks.begin(), blocks.end())) << "scan by block address";

    file = tmpfile();
    ASSERT_NE(file, nullptr);
    ASSERT_EQ(Heap_dump(file), 0);
    std::string dump = fileText(file);
    fclose(file);
    std::vector<uintptr_t> dumped;
    for (size_t position = 0; position + sizeof(void*) + sizeof(int32_t) <= dump.size();) {
        uintptr_t address;
        int32_t size;
        memcpy(&address, dump.data() + position, sizeof(address));
        memcpy(&size, dump.data() + position + sizeof(address), sizeof(size));
        dumped.push_back(address);
        position += sizeof(address) + sizeof(size) + static_cast<size_t>(size);
    }
    // Nothing is allocated or released in the tracked heap between the scan and the dump, so both
    // must list the same number of blocks.
    EXPECT_EQ(dumped.size(), blocks.size());
    EXPECT_TRUE(std::is_sorted(dumped.begin(), dumped.end())) << "dump by block address";

    testing::internal::CaptureStdout();
    for (void* area : areas) {
        if (area != nullptr)
            HEAP_FREE(area);
    }
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << "every block found in the grown index";
}

// Only the addresses the heap handed out are known: not an address inside a live block, nor one just before it.
TEST_F(HeapTest, AddressesNearALiveAreaAreUnknown)
{
    auto* area = static_cast<char*>(HEAP_ALLOC(64));
    // Both addresses are 16 bytes away and so aligned like a real area; they must be refused
    // because they were not handed out, not for their alignment.
    for (char* address : {area + 16, area - 16}) {
        testing::internal::CaptureStdout();
        HEAP_FREE(address);
        EXPECT_NE(testing::internal::GetCapturedStdout().find("TQXRB0013S"), std::string::npos);
        EXPECT_NE(takeReports().find("Failed to remove heap item"), std::string::npos);
    }
    // The live area still counts in full after both refusals, and its own address still releases
    // it below.
    EXPECT_EQ(heapInUse(), before + 64);
    HEAP_FREE(area);
}

TEST_F(HeapTest, TerminateWithMemoryInUseWritesLeakReport)
{
    // The test allocates nothing itself; the log's ring plays the part of the leak.
    ASSERT_GT(heapInUse(), 0u) << "the log's own ring is still allocated";
    testing::internal::CaptureStdout();
    // TearDown compares the counter afterwards, so this call must leave the block counted; later
    // tests go on using the same heap.
    Heap_terminate();
    testing::internal::GetCapturedStdout();
    std::string report = takeReports();
    EXPECT_NE(report.find("Some memory not freed at shutdown, possible memory leak"), std::string::npos);
    EXPECT_NE(report.find("Heap scan start"), std::string::npos);
}

TEST_F(HeapTest, TerminateAfterEverythingWasReleasedWritesNoReport)
{
    // The statement runs in a child process, so ending the log and the heap there leaves both
    // intact for the tests that follow. The log goes first to give back its ring. The exit code
    // carries the answer, since the child's memory cannot be seen from here.
    EXPECT_EXIT(
        {
            Log_terminate();
            Heap_terminate();
            exit(heapInUse() == 0 ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
    // The child uses the same report directory, so a report it had written would be found here.
    EXPECT_EQ(takeReports(), "");
}

} // namespace

// The address index keeps every live block findable while others come and go in any order around it.
TEST_F(HeapTest, EveryLiveBlockStaysKnownThroughReleasesInAnyOrder)
{
    std::vector<void*> areas;
    // A fixed start gives the same sequence in each run, so a failure can be repeated.
    uint32_t random = 12345;
    testing::internal::CaptureStdout();
    for (int round = 0; round < 20000; ++round) {
        // Unsigned arithmetic wraps at 2^32 by definition, so the overflow is harmless.
        random = random * 1103515245u + 12345u;
        // About one round in three releases, so the list grows to several thousand live blocks.
        // Otherwise a block of 0 to 63 bytes is added, zero sizes included.
        if (!areas.empty() && (random >> 16) % 3 == 0) {
            size_t victim = (random >> 4) % areas.size();
            HEAP_FREE(areas[victim]);
            // The last entry fills the gap, which avoids shifting the rest. If the victim is
            // itself the last, it is copied onto itself and then dropped.
            areas[victim] = areas.back();
            areas.pop_back();
        } else
            areas.push_back(HEAP_ALLOC((random >> 8) % 64));
    }
    // Each remaining block must still be found here, after thousands of releases around it.
    for (void* area : areas)
        HEAP_FREE(area);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << "no release of a live block was refused";
}
