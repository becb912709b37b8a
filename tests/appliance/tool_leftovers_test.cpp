// What the whole-update tools leave for the next run and what they say of the files they were given:
// the kill report's keep directory, the bench's account of a patch and a flash of the user's own.
#include <sys/stat.h>

#include <string>
#include <vector>

#include "appliance_test.h"
#include "build_paths.h"
#include "child_process.h"
#include "flash_fixture.h"
#include "test_support.h"

namespace {

using kest::test::ApplianceTest;
using kest::test::ListDir;
using kest::test::Ran;
using kest::test::RunProgram;
using kest::test::TempDir;
namespace fsim = kest::flashsim;

}  // namespace

// The steps' files of one run stay in the keep directory; a second run into it would judge them as
// its own (a step it did not reach would read as the first run left it), so it is refused before
// anything runs and the first run's files stay as they were.
TEST_F(ApplianceTest, TheKillReportKeepsOneRunPerKeepDirectory)
{
    TempDir dir;
    const std::string keep = dir / "keep";
    const std::vector<std::string> argv = {KEST_KILL_STEPS_TOOL,       "--mtd",  "--point",
                                           "zImage: during the write", "--keep", keep};
    const Ran first = RunProgram(argv);
    ASSERT_EQ(0, first.exit_code) << first.out << first.err;
    // A directory per step, each with the step's files.
    const auto files = [&keep] {
        std::vector<std::string> all;
        for (const std::string &step : ListDir(keep))
            for (const std::string &name : ListDir(keep + "/" + step)) all.push_back(step + "/" + name);
        return all;
    };
    const std::vector<std::string> kept = files();
    ASSERT_FALSE(kept.empty());

    const Ran second = RunProgram(argv);
    EXPECT_EQ(2, second.exit_code);
    EXPECT_EQ("", second.out);
    EXPECT_EQ("kest-kill-steps: --keep " + keep +
                  " is not empty: name a new or empty directory (files of an earlier run would be judged as this "
                  "run's)\n",
              second.err);
    EXPECT_EQ(kept, files());
}

// With a patch of the user's own the update decompresses that patch's system archive, not the 16 MiB
// one the bench makes for the default patch: the header names the archive it timed, and the flash
// dump of the user's own it ran on.
TEST_F(ApplianceTest, TheBenchNamesTheArchiveAndTheFlashOfTheUsersOwn)
{
    TempDir dir;
    const std::string patch = dir / "patch", dump = dir / "dump.img";
    const Ran made = RunProgram({KEST_PATCH_TOOL, patch, "--hda1-size", "1048576", "--updater", "/bin/true"});
    ASSERT_EQ(0, made.exit_code) << made.err;
    struct stat st {};
    ASSERT_EQ(0, stat((patch + "/hda1.tgz").c_str(), &st));
    ASSERT_TRUE(fsim::WriteImage(dump, fsim::BuildImage(fsim::DefaultFlashSpec(0xFF000000))));
    const std::string archive = ", -x, the system archive of " + patch + " (hda1.tgz, " + std::to_string(st.st_size) +
                                " bytes); medians of 1 rounds";
    struct Case {
        std::vector<std::string> options;
        std::string header;
    } cases[] = {
        {{"--patch", patch}, "whole update, default MTD model" + archive},
        {{"--patch", patch, "--flash", dump}, "whole update, MTD model on the flash dump " + dump + archive},
    };
    for (const auto &c : cases) {
        std::vector<std::string> argv = {KEST_BENCH_TOOL};
        argv.insert(argv.end(), c.options.begin(), c.options.end());
        argv.push_back("1");
        const Ran ran = RunProgram(argv);
        ASSERT_TRUE(ran.exit_code == 0 || ran.exit_code == 1) << ran.exit_code << ran.out << ran.err;
        EXPECT_EQ(c.header, ran.out.substr(0, ran.out.find('\n')));
    }
}
