// Command helpers on this machine: the shell form and the argument-vector form, their judgement and
// log line, and the checksum reader.
#include <cstring>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "command.h"
#include "test_support.h"
#include "updater.h"

namespace {

using kest::test::LogCapture;
using kest::test::ReadFile;
using kest::test::TempDir;
using kest::test::WriteFile;

struct ExecuteCase {
    const char *name;
    const char *cmd;
    int result;
    const char *log;  // null: nothing logged
};

void PrintTo(const ExecuteCase &c, std::ostream *os) { *os << c.name; }

class Execute : public testing::TestWithParam<ExecuteCase> {};

TEST_P(Execute, OnlyExitStatusZeroIsSuccess)
{
    const ExecuteCase &c = GetParam();
    LogCapture log;
    EXPECT_EQ(UPDTExecute(c.cmd), c.result);
    if (c.log) {
        EXPECT_TRUE(log.Contains("command.cpp:")) << log.Dump();
        EXPECT_TRUE(log.Contains(" UPDTExecute(")) << log.Dump();
        EXPECT_TRUE(log.Contains(c.log)) << log.Dump();
    } else {
        EXPECT_TRUE(log.messages().empty()) << log.Dump();
    }
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Cases, Execute,
    testing::Values(ExecuteCase{"ExitZero", "exit 0", 0, nullptr},
                    ExecuteCase{"ExitThree", "exit 3", -1, "failed to execute cmd=[exit 3], ret = 3"},
                    ExecuteCase{"KilledBySignal", "kill -9 $$", -1, "failed to execute cmd=[kill -9 $$], ret = 137"},
                    ExecuteCase{"NullCommand", nullptr, -1, nullptr}),
    [](const testing::TestParamInfo<ExecuteCase> &info) { return std::string(info.param.name); });
// clang-format on

TEST(ExecuteV, PassesOutsideTextAsOneArgumentWithoutAShell)
{
    TempDir dir;
    std::string planted = dir / "planted";
    std::string hostile = "a b; touch " + planted + " $(touch " + planted + ")";
    std::string out = dir / "out";
    const char *argv[] = {"/bin/echo", hostile.c_str(), nullptr};
    LogCapture log;
    EXPECT_EQ(UPDTExecuteV(argv, out.c_str()), 0);
    EXPECT_EQ(ReadFile(out), hostile + "\n");
    EXPECT_NE(access(planted.c_str(), F_OK), 0);
    EXPECT_TRUE(log.messages().empty()) << log.Dump();
}

TEST(ExecuteV, OutputFileIsReplaced)
{
    TempDir dir;
    std::string out = dir / "out";
    WriteFile(out, "old content that is longer\n");
    const char *argv[] = {"/bin/echo", "new", nullptr};
    EXPECT_EQ(UPDTExecuteV(argv, out.c_str()), 0);
    EXPECT_EQ(ReadFile(out), "new\n");
}

struct ExecuteVCase {
    const char *name;
    std::vector<const char *> argv;
    int result;
    const char *log;
};

void PrintTo(const ExecuteVCase &c, std::ostream *os) { *os << c.name; }

class ExecuteVFailure : public testing::TestWithParam<ExecuteVCase> {};

TEST_P(ExecuteVFailure, LogsTheCommandLineAndStatus)
{
    ExecuteVCase c = GetParam();
    c.argv.push_back(nullptr);
    LogCapture log;
    EXPECT_EQ(UPDTExecuteV(c.argv.data(), nullptr), c.result);
    EXPECT_TRUE(log.Contains(" UPDTExecute(")) << log.Dump();
    EXPECT_TRUE(log.Contains(c.log)) << log.Dump();
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Cases, ExecuteVFailure,
    testing::Values(ExecuteVCase{"ExitStatus", {"/bin/sh", "-c", "exit 4"}, -1,
                                 "failed to execute cmd=[/bin/sh -c exit 4], ret = 4"},
                    ExecuteVCase{"MissingProgramIs127", {"/nonexistent/program", "x"}, -1,
                                 "failed to execute cmd=[/nonexistent/program x], ret = 127"},
                    ExecuteVCase{"KilledBySignal", {"/bin/sh", "-c", "kill -9 $$"}, -1, "ret = 137"}),
    [](const testing::TestParamInfo<ExecuteVCase> &info) { return std::string(info.param.name); });
// clang-format on

TEST(GetCksum, ReadsChecksumAndSizeOfAFileWithAnAwkwardName)
{
    TempDir dir;
    std::string file = dir / "name with spaces;$(true)";
    WriteFile(file, "123456789");
    char cksum[16] = "unchanged";
    char size[16] = "unchanged";
    EXPECT_EQ(UPDTGetCksum(file.c_str(), cksum, size), 0);
    // POSIX cksum of "123456789".
    EXPECT_STREQ(cksum, "930766865");
    EXPECT_STREQ(size, "9");
}

TEST(GetCksum, UnreadableFileLeavesBuffersAndLogsBothWords)
{
    TempDir dir;
    char cksum[16] = "old-cksum";
    char size[16] = "old-size";
    LogCapture log;
    EXPECT_EQ(UPDTGetCksum((dir / "missing").c_str(), cksum, size), 0);
    EXPECT_STREQ(cksum, "old-cksum");
    EXPECT_STREQ(size, "old-size");
    EXPECT_TRUE(log.Contains("Fail to get checksum, err=")) << log.Dump();
    EXPECT_TRUE(log.Contains("Fail to get file size, err=")) << log.Dump();
}

}  // namespace
