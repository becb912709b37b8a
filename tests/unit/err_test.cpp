#include "kest/err.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

using kest::test::ReadFile;
using kest::test::TempDir;
using kest::test::WriteFile;

namespace {

// The record is process-wide and other tests fill it: its state at start is seen in a fresh process.
// A plain fork would inherit whatever the tests before this one left in it, so the child re-executes
// the test program.
TEST(ErrRecord, StartsEmptyInAFreshProcess)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            bool pristine = ZEMRAErrGet() == 0 && ZEMRAErrFileGet() == nullptr && ZEMRAErrLineGet() == 0;
            std::exit(pristine ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

TEST(ErrRecord, KeepsTheLastFailureUntilTheNextOne)
{
    ZEMRAErrSet(ZEMRA_ERR_OPEN, "first.cpp", 10);
    ZEMRAErrSet(ZEMRA_ERR_WRITE, "second.cpp", 20);
    EXPECT_EQ(ZEMRAErrGet(), 0x0B00);
    EXPECT_STREQ(ZEMRAErrFileGet(), "second.cpp");
    EXPECT_EQ(ZEMRAErrLineGet(), 20);

    // A call that succeeds leaves the record alone.
    TempDir dir;
    ASSERT_EQ(ZEMRAErrorLogSet((dir / "log").c_str(), "ok"), 0);
    EXPECT_EQ(ZEMRAErrGet(), 0x0B00);
    EXPECT_STREQ(ZEMRAErrFileGet(), "second.cpp");
}

TEST(ErrRecord, LibraryFailuresNameTheSourceFileBelowLib)
{
    ASSERT_EQ(ZEMRAErrorLogSet(nullptr, "x"), -1);
    EXPECT_EQ(ZEMRAErrGet(), 0x0D00);
    EXPECT_STREQ(ZEMRAErrFileGet(), "error_log_set.cpp");
    EXPECT_GT(ZEMRAErrLineGet(), 0);

    char printed[64];
    snprintf(printed, sizeof(printed), ZEMRA_ERR_FMT, ZEMRA_ERR_ARGS);
    EXPECT_EQ(std::string(printed).rfind("[0x0D00 error_log_set.cpp:", 0), 0u) << printed;
}

TEST(ErrRecord, EveryCodeIsAKindInTheHighByte)
{
    const int codes[] = {ZEMRA_ERR_BUFFER_TOO_SMALL, ZEMRA_ERR_OUT_OF_MEMORY, ZEMRA_ERR_NOT_EXIST,
                         ZEMRA_ERR_NOT_DIR, ZEMRA_ERR_OPEN, ZEMRA_ERR_SHORT_READ, ZEMRA_ERR_WRITE,
                         ZEMRA_ERR_BAD_PARAMETER, ZEMRA_ERR_KEY_NOT_FOUND, ZEMRA_ERR_SEEK, ZEMRA_ERR_STAT,
                         ZEMRA_ERR_RENAME, ZEMRA_ERR_WAIT, ZEMRA_ERR_NO_DIR_GIVEN, ZEMRA_ERR_OUT_OF_RANGE,
                         ZEMRA_ERR_CHECKSUM, ZEMRA_ERR_MKDIR, ZEMRA_ERR_BAD_FORMAT, ZEMRA_ERR_UNICODE,
                         ZEMRA_ERR_ACCESS, ZEMRA_ERR_FORK, ZEMRA_ERR_PATH_NOT_DIR, ZEMRA_ERR_JOIN_TOO_LONG,
                         ZEMRA_ERR_PCLOSE};
    for (int code : codes) {
        EXPECT_EQ(code & 0xFF, 0) << code;
        EXPECT_GT(code, 0);
        EXPECT_LE(code, 0xFFFF);
    }
    char printed[16];
    snprintf(printed, sizeof(printed), "0x%04X", ZEMRA_ERR_BAD_PARAMETER);
    EXPECT_STREQ(printed, "0x0D00");
}

TEST(ErrorLogSet, AppendsEachTextAsItsOwnLine)
{
    struct Case {
        const char *text;
        const char *appended;
    } cases[] = {
        {"Start of the update...", "Start of the update...\n"},
        {"", "\n"},
        {"ends\n", "ends\n\n"},
        {"100%s done %n", "100%s done %n\n"},
    };
    for (const auto &c : cases) {
        TempDir dir;
        const std::string path = dir / "kestupdate.log";
        WriteFile(path, "old line\n");
        ASSERT_EQ(ZEMRAErrorLogSet(path.c_str(), c.text), 0) << c.text;
        EXPECT_EQ(ReadFile(path), std::string("old line\n") + c.appended);
    }
}

TEST(ErrorLogSet, CreatesAMissingFile)
{
    TempDir dir;
    ASSERT_EQ(ZEMRAErrorLogSet((dir / "new.log").c_str(), "one"), 0);
    ASSERT_EQ(ZEMRAErrorLogSet((dir / "new.log").c_str(), "two"), 0);
    EXPECT_EQ(ReadFile(dir / "new.log"), "one\ntwo\n");
}

TEST(ErrorLogSet, ReportsEachFailureWithItsCode)
{
    TempDir dir;
    struct Case {
        std::string path;
        const char *text;
        int code;
    } cases[] = {
        {"", nullptr, 0x0D00},
        {dir / "missing-dir/log", "x", 0x0900},
        // A device that takes no data: the failure only shows when the stream is flushed.
        {"/dev/full", "x", 0x0B00},
    };
    for (const auto &c : cases) {
        ZEMRAErrSet(0, nullptr, 0);
        const char *path = c.path.empty() ? nullptr : c.path.c_str();
        EXPECT_EQ(ZEMRAErrorLogSet(path, c.text), -1) << c.path;
        EXPECT_EQ(ZEMRAErrGet(), c.code) << c.path;
        EXPECT_STREQ(ZEMRAErrFileGet(), "error_log_set.cpp");
    }
}

}  // namespace
