// A power cut at each step of a whole update, on the MTD and the eMMC model: what the cut leaves in
// the flash and in "b@ckup", and that running the same update again ends in a fully updated
// appliance. The steps and the judging are sim/killsteps' (the kest-kill-steps report uses them too).
#include <sys/wait.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "appliance_test.h"
#include "kill_steps.h"

namespace {

namespace ks = kest::killsteps;
using kest::test::ApplianceTest;

struct StepCase {
    ks::Model model;
    ks::KillPoint point;
    std::optional<kest::sim::MovingPatch> moving = std::nullopt;
};

void PrintTo(const StepCase &c, std::ostream *os) { *os << ks::ModelName(c.model) << ": " << c.point.name; }

std::vector<StepCase> AllSteps()
{
    std::vector<StepCase> cases;
    for (ks::Model model : {ks::Model::Mtd, ks::Model::Emmc})
        for (const ks::KillPoint &point : ks::KillPoints(model)) cases.push_back({model, point});
    for (kest::sim::MovingPatch moving : {kest::sim::MovingPatch::KernelGrows, kest::sim::MovingPatch::KernelShrinks})
        for (const ks::KillPoint &point : ks::MovingKillPoints(moving))
            cases.push_back({ks::Model::Mtd, point, moving});
    return cases;
}

// What a cut at a call of the flash leaves, the same on both models: RedBoot, zImage, rd.gz and
// vendor, then "b@ckup". A partition is written whole before the next is touched, and its FIS
// record is rewritten only after its read-back.
struct Left {
    std::vector<std::string> partitions;
    std::string backup;
};
const std::vector<std::string> kOld = {"old", "old", "old", "old"};
// clang-format off
const std::map<std::string, Left> kLeft = {
    {"backup: before RedBoot", {kOld, "0/6 whole"}},
    {"backup: before zImage", {kOld, "1/6 whole"}},
    {"backup: during rd.gz", {kOld, "2/6 whole, rd.gz cut"}},
    {"backup: before FIS Directory", {kOld, "5/6 whole"}},
    {"backup: after the last partition", {kOld, "6/6 whole"}},
    {"RedBoot: during the erase", {{"mixed", "old", "old", "old"}, "6/6 whole"}},
    {"RedBoot: written, before its FIS entry", {{"new, old FIS entry", "old", "old", "old"}, "6/6 whole"}},
    {"RedBoot: after its FIS entry", {{"new", "old", "old", "old"}, "6/6 whole"}},
    {"zImage: during the write", {{"new", "mixed", "old", "old"}, "6/6 whole"}},
    {"rd.gz: during the erase", {{"new", "new", "mixed", "old"}, "6/6 whole"}},
    {"rd.gz: written, before its FIS entry", {{"new", "new", "new, old FIS entry", "old"}, "6/6 whole"}},
    {"vendor: erased, before the write", {{"new", "new", "new", "erased"}, "6/6 whole"}},
    {"vendor: written, before its FIS entry", {{"new", "new", "new", "new, old FIS entry"}, "6/6 whole"}},
    // The partition that makes room goes first; the other keeps its old record until it is written.
    {"kernel grows: rd.gz: written, before its FIS entry", {{"new", "old", "new, old FIS entry", "old"}, "6/6 whole"}},
    {"kernel grows: rd.gz: after its FIS entry", {{"new", "old", "new", "old"}, "6/6 whole"}},
    {"kernel grows: zImage: after its FIS entry", {{"new", "new", "new", "old"}, "6/6 whole"}},
    {"kernel shrinks: zImage: after its FIS entry", {{"new", "new", "old", "old"}, "6/6 whole"}},
    {"kernel shrinks: rd.gz: written, before its FIS entry", {{"new", "new", "new, old FIS entry", "old"}, "6/6 whole"}},
};
// clang-format on

class KillStep : public ApplianceTest, public testing::WithParamInterface<StepCase> {};

TEST_P(KillStep, SecondRunFromWhatTheCutLeftUpdatesFully)
{
    const StepCase &c = GetParam();
    ks::Setup setup;
    setup.updater = KEST_UPDATER_PATH;
    setup.moving = c.moving;
    const ks::StepReport r = ks::RunKillStep(setup, c.model, c.point);
    ASSERT_EQ("", r.error);
    // A point that the first run passed without being cut proves nothing about recovery.
    EXPECT_TRUE(r.cut) << r.first_exit;
    // A partition that moves has its driver window set to the new place before it is erased; until
    // its entry is written the directory still has the old one (a reboot reads the windows from
    // the directory again).
    const std::string &name = c.point.name;
    if (c.moving && name.find("after its FIS entry") == std::string::npos) {
        const std::string mover = name.find(": zImage:") != std::string::npos ? "mtd1 (zImage)" : "mtd2 (rd.gz)";
        ASSERT_EQ(1u, r.window_problems.size());
        EXPECT_EQ(0u, r.window_problems[0].find(mover)) << r.window_problems[0];
    } else {
        EXPECT_EQ(std::vector<std::string>{}, r.window_problems);
    }
    if (const auto left = kLeft.find(c.point.name); left != kLeft.end()) {
        std::vector<std::string> states;
        for (const ks::PartitionState &p : r.partitions) states.push_back(p.state);
        EXPECT_EQ(left->second.partitions, states);
        EXPECT_EQ(left->second.backup, r.backup);
    }
    if (c.model == ks::Model::Emmc && c.point.name == "boot files: installed and verified") {
        EXPECT_EQ("new, list changed", r.boot);
        EXPECT_EQ("old", r.boot_backup);
    }
    EXPECT_EQ(0, r.second_status);
    EXPECT_EQ("R:0", r.second_progress);
    // A bootloader found in place gets its entry from the second run; a partition move cut at any
    // point ends with every partition exactly new and no two records overlapping.
    EXPECT_EQ(std::vector<std::string>{}, r.problems);
    EXPECT_TRUE(r.Recovered());
}

// The report's judgement: a point counts as recovered only when its first run was cut and the
// second ended in a whole update; the summary line counts what is not.
TEST(KillReport, RecoveredOnlyWhenCutAndUpdatedFully)
{
    ks::StepReport recovered;
    recovered.point = "recovered";
    recovered.cut = true;
    recovered.second_status = 0;
    ks::StepReport uncut = recovered;
    uncut.point = "ran through";
    uncut.cut = false;
    uncut.first_exit = "exit 0";
    ks::StepReport broken = recovered;
    broken.point = "broken";
    broken.problems = {"zImage old"};
    ks::StepReport failing = recovered;
    failing.point = "second run failed";
    failing.second_status = 20;
    ks::StepReport unrun;
    unrun.point = "not run";
    unrun.error = "no appliance";

    EXPECT_TRUE(recovered.Recovered());
    for (const ks::StepReport &r : {uncut, broken, failing, unrun}) EXPECT_FALSE(r.Recovered()) << r.point;
    EXPECT_EQ("5 points: 1 recovered, 4 not (1 not cut, 1 not run)\n",
              ks::Summary({recovered, uncut, broken, failing, unrun}));
    EXPECT_EQ("0 points: 0 recovered, 0 not (0 not cut, 0 not run)\n", ks::Summary({}));
    EXPECT_NE(std::string::npos, ks::FormatTable(ks::Model::Mtd, {uncut}).find("NO: first run not cut"));
}

// The program's exit status: 0 only when every point recovered, 1 when one did not, 2 when none
// ran; the summary line ends its output.
TEST_F(ApplianceTest, KillReportExitsZeroOnlyWhenEveryPointRecovers)
{
    struct Case {
        const char *updater;
        const char *point;
        int status;
        const char *summary;
    };
    // clang-format off
    const Case cases[] = {
        {KEST_UPDATER_PATH, "vendor: written, before its FIS entry", 0, "1 points: 1 recovered, 0 not (0 not cut, 0 not run)\n"},
        // A program that never touches the flash is never cut, and leaves nothing updated.
        {"/bin/true", "vendor: written, before its FIS entry", 1, "1 points: 0 recovered, 1 not (1 not cut, 0 not run)\n"},
        {KEST_UPDATER_PATH, "no such point", 2, "0 points: 0 recovered, 0 not (0 not cut, 0 not run)\n"},
    };
    // clang-format on
    for (const Case &c : cases) {
        const std::string command =
            std::string(KEST_KILL_STEPS) + " --mtd --updater " + c.updater + " --point '" + c.point + "' 2>&1";
        FILE *out = popen(command.c_str(), "r");
        ASSERT_NE(nullptr, out);
        std::string text;
        char buf[4096];
        for (size_t n; (n = fread(buf, 1, sizeof buf, out)) > 0;) text.append(buf, n);
        const int status = pclose(out);
        ASSERT_TRUE(WIFEXITED(status)) << command;
        EXPECT_EQ(c.status, WEXITSTATUS(status)) << command << "\n" << text;
        ASSERT_GE(text.size(), strlen(c.summary)) << text;
        EXPECT_EQ(c.summary, text.substr(text.size() - strlen(c.summary))) << text;
    }
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Steps, KillStep, testing::ValuesIn(AllSteps()), [](const testing::TestParamInfo<StepCase> &info) {
    std::string name = std::string(ks::ModelName(info.param.model)) + "_" + info.param.point.name;
    for (char &ch : name) {
        if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
    }
    return name;
});
// clang-format on

}  // namespace
