#include "kest/err.h"
#include "child_process.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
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

// Callers print these numbers and logs are read by them: each name keeps its number, the kind in the
// high byte and 0 in the low one.
TEST(ErrRecord, EveryCodeHasItsNumberAndPrintsWithFourDigits)
{
    struct Case {
        int code;
        int number;
        const char *printed;
        // clang-format off
    } cases[] = {
        {ZEMRA_ERR_BUFFER_TOO_SMALL, 0x0100, "0x0100"}, {ZEMRA_ERR_OUT_OF_MEMORY, 0x0200, "0x0200"},
        {ZEMRA_ERR_NOT_EXIST, 0x0700, "0x0700"},        {ZEMRA_ERR_NOT_DIR, 0x0800, "0x0800"},
        {ZEMRA_ERR_OPEN, 0x0900, "0x0900"},             {ZEMRA_ERR_SHORT_READ, 0x0A00, "0x0A00"},
        {ZEMRA_ERR_WRITE, 0x0B00, "0x0B00"},            {ZEMRA_ERR_BAD_PARAMETER, 0x0D00, "0x0D00"},
        {ZEMRA_ERR_KEY_NOT_FOUND, 0x2000, "0x2000"},    {ZEMRA_ERR_SEEK, 0x2600, "0x2600"},
        {ZEMRA_ERR_STAT, 0x2700, "0x2700"},             {ZEMRA_ERR_RENAME, 0x2800, "0x2800"},
        {ZEMRA_ERR_WAIT, 0x2A00, "0x2A00"},             {ZEMRA_ERR_NO_DIR_GIVEN, 0x3100, "0x3100"},
        {ZEMRA_ERR_OUT_OF_RANGE, 0x3200, "0x3200"},     {ZEMRA_ERR_CHECKSUM, 0x3800, "0x3800"},
        {ZEMRA_ERR_MKDIR, 0x3C00, "0x3C00"},            {ZEMRA_ERR_BAD_FORMAT, 0x4000, "0x4000"},
        {ZEMRA_ERR_UNICODE, 0x8000, "0x8000"},          {ZEMRA_ERR_ACCESS, 0x8100, "0x8100"},
        {ZEMRA_ERR_FORK, 0x9700, "0x9700"},             {ZEMRA_ERR_PATH_NOT_DIR, 0xA100, "0xA100"},
        {ZEMRA_ERR_JOIN_TOO_LONG, 0xBF00, "0xBF00"},    {ZEMRA_ERR_PCLOSE, 0xE300, "0xE300"},
    };
    // clang-format on
    for (const auto &c : cases) {
        EXPECT_EQ(c.code, c.number) << c.printed;
        ZEMRAErrSet(c.code, "table.cpp", 7);
        char printed[32];
        snprintf(printed, sizeof(printed), ZEMRA_ERR_FMT, ZEMRA_ERR_ARGS);
        EXPECT_EQ(std::string(printed), std::string("[") + c.printed + " table.cpp:7]");
    }
}

TEST(ErrorLogSet, AppendsEachTextAsItsOwnLine)
{
    struct Case {
        const char *text;
        const char *appended;
        // clang-format off
    } cases[] = {
        {"Start of the update...", "Start of the update...\n"},
        {"", "\n"},
        {"ends\n", "ends\n\n"},
        {"100%s done %n", "100%s done %n\n"},
    };
    // clang-format on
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
        // clang-format off
    } cases[] = {
        {"", nullptr, 0x0D00},
        {dir / "missing-dir/log", "x", 0x0900},
        // A directory at the log's name takes no line.
        {dir.path(), "x", 0x0900},
    };
    // clang-format on
    for (const auto &c : cases) {
        ZEMRAErrSet(0, nullptr, 0);
        const char *path = c.path.empty() ? nullptr : c.path.c_str();
        EXPECT_EQ(ZEMRAErrorLogSet(path, c.text), -1) << c.path;
        EXPECT_EQ(ZEMRAErrGet(), c.code) << c.path;
        EXPECT_STREQ(ZEMRAErrFileGet(), "error_log_set.cpp");
    }
}

// A file system that takes no more data: the failure only shows when the stream is flushed.
TEST(ErrorLogSet, ReportsAWriteThatFails)
{
    TempDir dir;
    const std::string path = dir / "full.log";
    const std::string verdict = kest::test::RunInChild([&path] {
        // Writes fail with EFBIG instead of killing the process.
        const struct rlimit none = {0, 0};
        if (signal(SIGXFSZ, SIG_IGN) == SIG_ERR || setrlimit(RLIMIT_FSIZE, &none) != 0) return std::string("no limit");
        ZEMRAErrSet(0, nullptr, 0);
        if (ZEMRAErrorLogSet(path.c_str(), "line") != -1) return std::string("not reported");
        return ZEMRAErrGet() == 0x0B00 ? std::string() : "code " + std::to_string(ZEMRAErrGet());
    });
    EXPECT_EQ(verdict, "");
}

}  // namespace

namespace {

// The update log lies at a fixed name and root appends to it: what someone planted there is
// neither followed nor waited on.
TEST(ErrorLogSet, NeitherFollowsALinkNorWaitsOnAFifoNorAppendsToAHardLink)
{
    kest::test::TempDir dir;
    const std::string victim = dir / "victim";
    kest::test::WriteFile(victim, "kept\n");
    const std::string link = dir / "link";
    ASSERT_EQ(symlink(victim.c_str(), link.c_str()), 0);
    const std::string fifo = dir / "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Another name of the victim: appending there would append to it.
    const std::string hardLink = dir / "hard-link";
    ASSERT_EQ(::link(victim.c_str(), hardLink.c_str()), 0);
    for (const std::string &path : {link, fifo, hardLink}) {
        ZEMRAErrSet(0, nullptr, 0);
        EXPECT_EQ(ZEMRAErrorLogSet(path.c_str(), "line"), -1) << path;
        EXPECT_EQ(ZEMRAErrGet(), 0x0900) << path;
    }
    EXPECT_EQ(kest::test::ReadFile(victim), "kept\n");
}

}  // namespace
