// The simulator's tools as a person first meets them: help is an answer (standard output, exit
// status 0), a command line that cannot be meant is refused at once (standard error, exit status 2)
// before anything is run or written.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "test_support.h"

namespace {

using kest::test::TempDir;

struct Ran {
    int exit_code = -1;
    std::string out, err;
};

std::string Drain(int fd)
{
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
    close(fd);
    return text;
}

Ran RunTool(const std::vector<std::string> &argv)
{
    int out[2], err[2];
    if (pipe(out) != 0 || pipe(err) != 0) return {};
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        dup2(err[1], 2);
        close(out[0]);
        close(err[0]);
        std::vector<char *> args;
        for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    close(out[1]);
    close(err[1]);
    Ran ran;
    // What these print is short: one pipe after the other cannot block.
    ran.out = Drain(out[0]);
    ran.err = Drain(err[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    ran.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return ran;
}

struct Tool {
    const char *path;
    const char *name;
};
const Tool kTools[] = {
    {KEST_FLASHSIM_PATH, "kest-flashsim"},
    {KEST_MSYSSIM_PATH, "kest-msyssim"},
    {KEST_DEVSIM_PATH, "kest-devsim"},
    {KEST_PATCH_TOOL, "kest-patch"},
    {KEST_CAMPAIGN_TOOL, "kest-update-campaign"},
    {KEST_BENCH_TOOL, "kest-update-bench"},
    {KEST_KILL_STEPS_TOOL, "kest-kill-steps"},
};

}  // namespace

TEST(ToolCommandLine, HelpIsPrintedOnStandardOutputWithStatusZero)
{
    for (const Tool &tool : kTools) {
        for (const char *help : {"--help", "-h"}) {
            const Ran ran = RunTool({tool.path, help});
            EXPECT_EQ(0, ran.exit_code) << tool.name << " " << help;
            EXPECT_EQ(0u, ran.out.rfind(std::string("usage: ") + tool.name + " ", 0)) << tool.name << ": " << ran.out;
            EXPECT_EQ("", ran.err) << tool.name;
        }
    }
}

// An unknown option is no name filter, no round count and no directory: it is refused.
TEST(ToolCommandLine, AnUnknownOptionIsRefusedOnStandardError)
{
    for (const Tool &tool : kTools) {
        const Ran ran = RunTool({tool.path, "--bogus"});
        EXPECT_EQ(2, ran.exit_code) << tool.name;
        EXPECT_EQ("", ran.out) << tool.name;
        EXPECT_NE(std::string::npos, ran.err.find("usage: ")) << tool.name << ": " << ran.err;
    }
}

TEST(ToolCommandLine, BadValuesAreRefusedBeforeAnythingRuns)
{
    TempDir dir;
    const std::string none = dir / "none";
    struct Case {
        std::vector<std::string> argv;
        std::string first_line;
        // clang-format off
    } cases[] = {
        {{KEST_CAMPAIGN_TOOL, "--updater", none}, "kest-update-campaign: --updater " + none + ": No such file or directory"},
        {{KEST_CAMPAIGN_TOOL, "--updater"}, "kest-update-campaign: --updater needs a value"},
        {{KEST_BENCH_TOOL, "--updater", none}, "kest-update-bench: --updater " + none + ": No such file or directory"},
        {{KEST_BENCH_TOOL, "abc"}, "kest-update-bench: bad option or number of rounds abc"},
        {{KEST_BENCH_TOOL, "0"}, "kest-update-bench: bad option or number of rounds 0"},
        {{KEST_PATCH_TOOL, dir / "p", "--updater", none}, "kest-patch: --updater " + none + ": No such file or directory"},
        {{KEST_KILL_STEPS_TOOL, "--updater", none}, "kest-kill-steps: no program to update with (--updater)"},
    };
    // clang-format on
    for (const auto &c : cases) {
        const Ran ran = RunTool(c.argv);
        EXPECT_EQ(2, ran.exit_code) << c.first_line;
        EXPECT_EQ(c.first_line, ran.err.substr(0, ran.err.find('\n'))) << ran.err;
        EXPECT_EQ("", ran.out) << c.first_line;
    }
    EXPECT_NE(0, access((dir / "p").c_str(), F_OK)) << "kest-patch left a patch directory behind";
}

// The fuzz script refuses a time that is no number (it would run for ever) and a target it does not
// have (whose log would not exist), before building anything, and lists the targets.
TEST(ToolCommandLine, TheFuzzScriptRefusesBadArgumentsAtOnce)
{
    struct Case {
        std::vector<std::string> args;
        std::string first_line;
    } cases[] = {
        {{"abc", "unicode"}, "fuzz: SECONDS must be a whole number, not \"abc\""},
        {{"-1"}, "fuzz: SECONDS must be a whole number, not \"-1\""},
        {{"3", "nosuch"}, "fuzz: no target \"nosuch\""},
        {{"3", "unicode", "keyvalue_fuzz"}, "fuzz: no target \"keyvalue_fuzz\""},
    };
    for (const auto &c : cases) {
        std::vector<std::string> argv = {"/bin/bash", KEST_FUZZ_SCRIPT};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const Ran ran = RunTool(argv);
        EXPECT_EQ(2, ran.exit_code) << c.first_line;
        EXPECT_EQ(c.first_line, ran.err.substr(0, ran.err.find('\n'))) << ran.err;
        EXPECT_NE(std::string::npos, ran.err.find("  cksum fis keyvalue list partition precheck servicecfg"))
            << ran.err;
        EXPECT_EQ("", ran.out);
    }
    const Ran help = RunTool({"/bin/bash", KEST_FUZZ_SCRIPT, "--help"});
    EXPECT_EQ(0, help.exit_code);
    EXPECT_EQ(0u, help.out.rfind("usage: scripts/fuzz [SECONDS] [TARGET...]\n", 0)) << help.out;
}
