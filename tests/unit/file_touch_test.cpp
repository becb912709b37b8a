#include "kest/err.h"
#include "kest/file.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <string>
#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

using kest::test::LogCapture;
using kest::test::ReadFile;
using kest::test::TempDir;
using kest::test::WriteFile;

namespace {

TEST(FileIsReg, FollowsLinksAndNamesOnlyRegularFiles)
{
    TempDir dir;
    WriteFile(dir / "file", "x");
    ASSERT_EQ(mkdir((dir / "dir").c_str(), 0755), 0);
    ASSERT_EQ(symlink((dir / "file").c_str(), (dir / "to-file").c_str()), 0);
    ASSERT_EQ(symlink((dir / "dir").c_str(), (dir / "to-dir").c_str()), 0);
    ASSERT_EQ(symlink((dir / "gone").c_str(), (dir / "dangling").c_str()), 0);
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
    const struct {
        std::string path;
        int expected;
        // clang-format off
    } cases[] = {
        {dir / "file", 1}, {dir / "to-file", 1}, {dir / "dir", 0},     {dir / "to-dir", 0},
        {dir / "dangling", 0}, {dir / "missing", 0}, {dir / "fifo", 0}, {"/dev/null", 0},
    };
    // clang-format on
    ZEMRAErrSet(0, nullptr, 0);
    for (const auto &c : cases) EXPECT_EQ(ZEMRAFileIsReg(c.path.c_str()), c.expected) << c.path;
    EXPECT_EQ(ZEMRAFileIsReg(nullptr), 0);
    EXPECT_EQ(ZEMRAErrGet(), 0) << "the test records no failure";
}

TEST(FileTouch, CreatesAnEmptyFileWhenNothingIsThere)
{
    TempDir dir;
    ASSERT_EQ(ZEMRAFileTouch((dir / "new").c_str()), 0);
    EXPECT_EQ(ZEMRAFileIsReg((dir / "new").c_str()), 1);
    EXPECT_EQ(ReadFile(dir / "new"), "");
}

TEST(FileTouch, LeavesAnExistingFileAsItIs)
{
    TempDir dir;
    WriteFile(dir / "old", "content");
    const timespec past[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, (dir / "old").c_str(), past, 0), 0);
    ASSERT_EQ(ZEMRAFileTouch((dir / "old").c_str()), 0);
    struct stat st;
    ASSERT_EQ(stat((dir / "old").c_str(), &st), 0);
    EXPECT_EQ(ReadFile(dir / "old"), "content");
    EXPECT_EQ(st.st_mtim.tv_sec, 1000000000);
    EXPECT_EQ(st.st_atim.tv_sec, 1000000000);
}

TEST(FileTouch, ADirectoryIsLoggedAndRefused)
{
    TempDir dir;
    ASSERT_EQ(mkdir((dir / "d").c_str(), 0755), 0);
    LogCapture log;
    ZEMRAErrSet(0, nullptr, 0);
    EXPECT_EQ(ZEMRAFileTouch((dir / "d").c_str()), -1);
    EXPECT_TRUE(log.Contains("file exist: " + (dir / "d") + ", errno=", LOG_ERR)) << log.Dump();
    EXPECT_EQ(ZEMRAErrGet(), 0) << "only the log tells of a file that cannot be created";
}

// The markers live in world-writable /tmp and the updater runs as root: whatever another user planted
// at the name must neither redirect the creation nor stall the caller.
TEST(FileTouch, APlantedLinkDoesNotCreateItsTarget)
{
    TempDir dir;
    ASSERT_EQ(symlink((dir / "victim").c_str(), (dir / "marker").c_str()), 0);
    LogCapture log;
    EXPECT_EQ(ZEMRAFileTouch((dir / "marker").c_str()), -1);
    EXPECT_NE(access((dir / "victim").c_str(), F_OK), 0) << "the link's target was created";
    EXPECT_TRUE(log.Contains("file exist: " + (dir / "marker"), LOG_ERR)) << log.Dump();
}

TEST(FileTouch, AFifoAtTheNameDoesNotBlock)
{
    TempDir dir;
    ASSERT_EQ(mkfifo((dir / "marker").c_str(), 0666), 0);
    // Run in a child with a deadline: a blocking open would otherwise hang the whole test binary.
    EXPECT_EXIT(
        {
            alarm(5);
            std::exit(ZEMRAFileTouch((dir / "marker").c_str()) == -1 ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

TEST(FileTouch, AFifoWithAReaderIsStillRefused)
{
    TempDir dir;
    ASSERT_EQ(mkfifo((dir / "marker").c_str(), 0666), 0);
    const int reader = open((dir / "marker").c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    EXPECT_EQ(ZEMRAFileTouch((dir / "marker").c_str()), -1);
    close(reader);
}

TEST(FileTouch, RefusesANullPath)
{
    LogCapture log;
    ZEMRAErrSet(0, nullptr, 0);
    EXPECT_EQ(ZEMRAFileTouch(nullptr), -1);
    EXPECT_EQ(ZEMRAErrGet(), ZEMRA_ERR_BAD_PARAMETER);
    EXPECT_TRUE(log.Contains("file_touch.cpp:", LOG_ERR) && log.Contains(" Bad parameters", LOG_ERR)) << log.Dump();
}

}  // namespace
