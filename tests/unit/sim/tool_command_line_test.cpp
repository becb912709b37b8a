// The simulator's tools as a person first meets them: help is an answer (standard output, exit
// status 0), a command line that cannot be meant is refused at once (standard error, exit status 2)
// before anything is run or written.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "build_paths.h"
#include "child_process.h"
#include "test_support.h"

namespace {

using kest::test::Ran;
using kest::test::RunProgram;
using kest::test::TempDir;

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
            const Ran ran = RunProgram({tool.path, help});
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
        const Ran ran = RunProgram({tool.path, "--bogus"});
        EXPECT_EQ(2, ran.exit_code) << tool.name;
        EXPECT_EQ("", ran.out) << tool.name;
        EXPECT_NE(std::string::npos, ran.err.find("usage: ")) << tool.name << ": " << ran.err;
    }
}

TEST(ToolCommandLine, BadValuesAreRefusedBeforeAnythingRuns)
{
    TempDir dir;
    const std::string none = dir / "none", small = dir / "small.img", blank = dir / "blank.img", used = dir / "used";
    kest::test::WriteFile(small, std::string(100, '\xFF'));
    kest::test::WriteFile(blank, std::string(0x800000, '\xFF'));
    // A keep directory of an earlier run, with its first step's files.
    ASSERT_EQ(0, mkdir(used.c_str(), 0755));
    ASSERT_EQ(0, mkdir((used + "/mtd-1").c_str(), 0755));
    const std::string no_flash = " is no flash image of the appliance: ";
    const std::string patch = dir / "patch";
    const Ran made = RunProgram({KEST_PATCH_TOOL, patch, "--updater", "/bin/true"});
    ASSERT_EQ(0, made.exit_code) << made.err;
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
        {{KEST_CAMPAIGN_TOOL, "no-fault", "nosuch"},
         "kest-update-campaign: no scenario's name contains \"nosuch\" (--list prints them)"},
        {{KEST_CAMPAIGN_TOOL, "--patch", none}, "kest-update-campaign: --patch " + none + ": No such file or directory"},
        {{KEST_CAMPAIGN_TOOL, "--patch", dir.path()},
         "kest-update-campaign: --patch " + dir.path() + " is no patch directory: no readable VERSION"},
        {{KEST_CAMPAIGN_TOOL, "--flash", small}, "kest-update-campaign: --flash " + small + no_flash +
                                                     "holds 100 bytes; the appliance's boot flash holds 8388608"},
        {{KEST_BENCH_TOOL, "--flash", blank}, "kest-update-bench: --flash " + blank + no_flash +
                                                  "no FIS directory with its own record in its last block (offset 0x7F0000)"},
        {{KEST_BENCH_TOOL, "--patch", small}, "kest-update-bench: --patch " + small + ": not a directory"},
        {{KEST_KILL_STEPS_TOOL, "--point", "nosuch"}, "kest-kill-steps: no point's name holds \"nosuch\""},
        {{KEST_KILL_STEPS_TOOL, "--flash", none}, "kest-kill-steps: --flash " + none + ": No such file or directory"},
        {{KEST_BENCH_TOOL, "1", "2"}, "kest-update-bench: one number of rounds, not 1 and 2"},
        {{KEST_PATCH_TOOL, dir / "p", "--image", "vendor=" + small, "--image", "vendor=" + blank},
         "kest-patch: --image vendor=" + blank + ": vendor is given twice; give each image once"},
        {{KEST_KILL_STEPS_TOOL, "--keep", none + "/keep"},
         "kest-kill-steps: --keep " + none + "/keep: " + none + ": No such file or directory"},
        {{KEST_KILL_STEPS_TOOL, "--keep", small + "/keep"},
         "kest-kill-steps: --keep " + small + "/keep: " + small + " is not a directory"},
        {{KEST_KILL_STEPS_TOOL, "--keep", small}, "kest-kill-steps: --keep " + small + " is not a directory"},
        {{KEST_KILL_STEPS_TOOL, "--keep", used + "/"},
         "kest-kill-steps: --keep " + used + "/ is not empty: name a new or empty directory (files of an earlier "
         "run would be judged as this run's)"},
        // Each option means that model alone; without the refusal the program would be looked at next.
        {{KEST_KILL_STEPS_TOOL, "--mtd", "--emmc", "--updater", none},
         "kest-kill-steps: --mtd and --emmc each mean that model only: give neither for both"},
        // With a patch of the user's own a name no update of any patch has is refused before the
        // update without a cut that takes the points: a program that fails would end that one with 1.
        {{KEST_KILL_STEPS_TOOL, "--patch", patch, "--updater", "/bin/false", "--point", "nosuch"},
         "kest-kill-steps: no point's name holds \"nosuch\""},
    };
    // clang-format on
    for (const auto &c : cases) {
        const Ran ran = RunProgram(c.argv);
        EXPECT_EQ(2, ran.exit_code) << c.first_line;
        EXPECT_EQ(c.first_line, ran.err.substr(0, ran.err.find('\n'))) << ran.err;
        EXPECT_EQ("", ran.out) << c.first_line;
    }
    EXPECT_NE(0, access((dir / "p").c_str(), F_OK)) << "kest-patch left a patch directory behind";
    EXPECT_NE(0, access(none.c_str(), F_OK)) << "a keep directory's missing parent was made";
    EXPECT_EQ(0, access((used + "/mtd-1").c_str(), F_OK)) << "an earlier run's files were touched";
}

// A patch is written into a new or empty directory only. One that holds anything (a patch with the
// user's own images, say) would have them silently replaced by generated ones: it is refused, as
// the kill report's keep directory is, with one line and nothing in it touched.
TEST(ToolCommandLine, ThePatchToolWritesOnlyIntoANewOrEmptyDirectory)
{
    TempDir dir;
    kest::test::WriteFile(dir / "kernel", std::string(5000, '\x5A'));
    const std::string own = dir / "own", notes = dir / "notes", file = dir / "file", empty = dir / "empty";
    ASSERT_EQ(0, RunProgram({KEST_PATCH_TOOL, own, "--image", "zImage=" + (dir / "kernel")}).exit_code);
    ASSERT_EQ(0, mkdir(notes.c_str(), 0755));
    kest::test::WriteFile(notes + "/.notes", "mine\n");
    kest::test::WriteFile(file, "mine\n");
    const std::map<std::string, std::string> before = kest::test::FilesUnder(dir.path());
    const std::string not_empty =
        " is not empty: name a new or empty directory (the patch would be written over what "
        "is there)\n";
    struct Case {
        std::vector<std::string> argv;
        std::string err;
    } cases[] = {
        {{KEST_PATCH_TOOL, own}, "kest-patch: " + own + not_empty},
        {{KEST_PATCH_TOOL, own + "/", "--updater", "/bin/true"}, "kest-patch: " + own + "/" + not_empty},
        {{KEST_PATCH_TOOL, notes}, "kest-patch: " + notes + not_empty},
        {{KEST_PATCH_TOOL, file}, "kest-patch: " + file + " is not a directory\n"},
    };
    for (const auto &c : cases) {
        const Ran ran = RunProgram(c.argv);
        EXPECT_EQ(2, ran.exit_code) << c.err;
        EXPECT_EQ(c.err, ran.err);
        EXPECT_EQ("", ran.out);
    }
    // The files a refused run made, changed or removed.
    const std::map<std::string, std::string> after = kest::test::FilesUnder(dir.path());
    std::vector<std::string> written;
    for (const auto &[path, bytes] : after)
        if (before.count(path) == 0 || before.at(path) != bytes) written.push_back(path);
    for (const auto &[path, bytes] : before)
        if (after.count(path) == 0) written.push_back(path);
    EXPECT_EQ(std::vector<std::string>{}, written);
    // An empty directory is as good as a new one.
    ASSERT_EQ(0, mkdir(empty.c_str(), 0755));
    const Ran ran = RunProgram({KEST_PATCH_TOOL, empty});
    EXPECT_EQ(0, ran.exit_code) << ran.err;
    EXPECT_EQ(0, access((empty + "/checksum.kest").c_str(), F_OK));
}

// The campaign names its scenarios without running any, so that a filter can be chosen from them.
TEST(ToolCommandLine, TheCampaignListsItsScenarios)
{
    const Ran ran = RunProgram({KEST_CAMPAIGN_TOOL, "--list"});
    EXPECT_EQ(0, ran.exit_code);
    EXPECT_EQ("", ran.err);
    EXPECT_EQ(0u, ran.out.rfind("no-fault\n", 0)) << ran.out;
    EXPECT_NE(std::string::npos, ran.out.find("\nmoving-kernel-grows\n")) << ran.out;
    EXPECT_EQ(std::string::npos, ran.out.find("scenarios:")) << "nothing was run: " << ran.out;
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
        const Ran ran = RunProgram(argv);
        EXPECT_EQ(2, ran.exit_code) << c.first_line;
        EXPECT_EQ(c.first_line, ran.err.substr(0, ran.err.find('\n'))) << ran.err;
        EXPECT_NE(std::string::npos, ran.err.find("  cksum fis keyvalue list partition precheck servicecfg"))
            << ran.err;
        EXPECT_EQ("", ran.out);
    }
    const Ran help = RunProgram({"/bin/bash", KEST_FUZZ_SCRIPT, "--help"});
    EXPECT_EQ(0, help.exit_code);
    EXPECT_EQ(0u, help.out.rfind("usage: scripts/fuzz [SECONDS] [TARGET...]\n", 0)) << help.out;
}

// The demo needs root for every appliance it runs: without it, it says so and stops before it
// installs or builds anything, instead of printing maps of runs that never happened.
TEST(ToolCommandLine, TheDemoStopsAtOnceWithoutRoot)
{
    std::vector<std::string> argv = {"/bin/bash", KEST_DEMO_SCRIPT};
    // Run as root, the demo is started as nobody.
    if (geteuid() == 0)
        argv.insert(argv.begin(), {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
    const Ran ran = RunProgram(argv);
    EXPECT_EQ(2, ran.exit_code) << ran.out << ran.err;
    EXPECT_EQ("demo: the simulated appliance needs root (mounts, loop devices, FUSE): run it as root\n", ran.err);
    EXPECT_EQ("", ran.out);
}
