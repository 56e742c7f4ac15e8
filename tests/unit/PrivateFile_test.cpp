// Private files: the modes the broker's files get whatever the umask, what happens to an existing file, and the
// targets that are refused (links) or must not stop the broker (a pipe without a reader).
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "util/Heap.h"
#include "util/PrivateFile.h"

namespace {

namespace fs = std::filesystem;

class PrivateFileTest : public testing::Test {
protected:
    void SetUp() override
    {
        Heap_initialize();
        char pattern[] = "/tmp/quillmark_private_test_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        saved_umask = umask(0); // the most permissive: every file would otherwise come out 0666
    }
    void TearDown() override
    {
        umask(saved_umask);
        fs::remove_all(dir);
    }
    std::string path(const char* name) const { return (dir / name).string(); }
    void write(const char* name, const std::string& text, mode_t mode) const
    {
        std::ofstream(path(name)) << text;
        chmod(path(name).c_str(), mode);
    }
    std::string contents(const char* name) const
    {
        std::ifstream in(path(name), std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    mode_t mode(const char* name) const
    {
        struct stat status {};
        lstat(path(name).c_str(), &status);
        return status.st_mode & 07777;
    }
    // Opens, writes "new" and closes; 0 when the file opened, else the errno of the refusal.
    int put(const char* name, int append) const
    {
        FILE* file = PrivateFile_open(path(name).c_str(), append);
        if (file == nullptr)
            return errno;
        fputs("new", file);
        fclose(file);
        return 0;
    }
    fs::path dir;
    mode_t saved_umask = 0;
};

TEST_F(PrivateFileTest, NewAndExistingFilesAreWrittenWithMode0600)
{
    struct Case {
        const char* name;
        mode_t before; // 0: the file does not exist yet
        int append;
        const char* after;
    };
    const Case cases[] = {
        {"new.dmp", 0, 0, "new"},
        {"new-appended.dmp", 0, 1, "new"},
        {"readable.dmp", 0644, 0, "new"},       // truncated, and no longer readable by others
        {"appended.dmp", 0666, 1, "oldnew"},    // an FFDC report's later sections
        {"read-only.dmp", 0400, 0, "new"},      // the broker's own file: its mode is set again
    };
    for (const Case& c : cases) {
        if (c.before != 0)
            write(c.name, "old", c.before);
        EXPECT_EQ(put(c.name, c.append), 0) << c.name;
        EXPECT_EQ(mode(c.name), static_cast<mode_t>(0600)) << c.name;
        EXPECT_EQ(contents(c.name), c.after) << c.name;
    }
}

TEST_F(PrivateFileTest, LinksAreRefusedAndWhatTheyNameIsLeftAsItWas)
{
    write("target", "kept", 0644);
    ASSERT_EQ(symlink("target", path("symbolic").c_str()), 0);
    ASSERT_EQ(link(path("target").c_str(), path("hard").c_str()), 0);
    EXPECT_EQ(put("symbolic", 0), ELOOP);
    EXPECT_EQ(put("hard", 0), EMLINK);
    EXPECT_EQ(put("hard", 1), EMLINK);
    EXPECT_EQ(contents("target"), "kept");
    EXPECT_EQ(mode("target"), static_cast<mode_t>(0644));
    EXPECT_TRUE(fs::is_symlink(path("symbolic")));
}

TEST_F(PrivateFileTest, PipeWithoutReaderFailsAtOnce)
{
    ASSERT_EQ(mkfifo(path("pipe").c_str(), 0600), 0);
    EXPECT_EQ(put("pipe", 0), ENXIO); // instead of waiting for a reader on the broker's only thread
    struct stat before {};
    struct stat after {};
    stat("/dev/null", &before);
    FILE* device = PrivateFile_open("/dev/null", 0);
    ASSERT_NE(device, nullptr) << "a device is written as it is";
    fclose(device);
    stat("/dev/null", &after);
    EXPECT_EQ(after.st_mode, before.st_mode) << "its mode belongs to the system";
}

TEST_F(PrivateFileTest, RestrictSetsMode0600OnAnOlderFileButNotThroughALink)
{
    write("broker.1ms", "records", 0644);
    write("other", "x", 0644);
    ASSERT_EQ(symlink("other", path("linked").c_str()), 0);
    EXPECT_EQ(PrivateFile_restrict(path("broker.1ms").c_str()), 0);
    EXPECT_EQ(mode("broker.1ms"), static_cast<mode_t>(0600));
    EXPECT_EQ(contents("broker.1ms"), "records");
    EXPECT_EQ(PrivateFile_restrict(path("linked").c_str()), -1);
    EXPECT_EQ(mode("other"), static_cast<mode_t>(0644));
    EXPECT_EQ(PrivateFile_restrict(path("missing").c_str()), -1);
}

} // namespace
