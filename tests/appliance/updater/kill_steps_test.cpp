// A power cut at each step of a whole update, on the MTD and the eMMC model: what the cut leaves in
// the flash and in "b@ckup", whether the board still boots, and that running the same update again
// in a freshly booted appliance ends in a fully updated one. The steps and the judging are
// sim/killsteps' (the kest-kill-steps report uses them too).
#include <sys/stat.h>
#include <sys/wait.h>

#include <fstream>
#include <set>

#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "build_paths.h"
#include "appliance_test.h"
#include "flash_fis.h"
#include "flash_fixture.h"
#include "kill_steps.h"
#include "test_support.h"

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
    {"RedBoot: torn inside the erase", {{"mixed", "old", "old", "old"}, "6/6 whole"}},
    {"RedBoot: during the erase", {{"mixed", "old", "old", "old"}, "6/6 whole"}},
    {"RedBoot: written, before its FIS entry", {{"new, old FIS entry", "old", "old", "old"}, "6/6 whole"}},
    {"RedBoot: after its FIS entry", {{"new", "old", "old", "old"}, "6/6 whole"}},
    {"zImage: during the write", {{"new", "mixed", "old", "old"}, "6/6 whole"}},
    {"rd.gz: during the erase", {{"new", "new", "mixed", "old"}, "6/6 whole"}},
    {"rd.gz: written, before its FIS entry", {{"new", "new", "new, old FIS entry", "old"}, "6/6 whole"}},
    {"vendor: torn inside the erase", {{"new", "new", "new", "mixed"}, "6/6 whole"}},
    {"vendor: erased, before the write", {{"new", "new", "new", "erased"}, "6/6 whole"}},
    {"vendor: torn inside the write", {{"new", "new", "new", "mixed"}, "6/6 whole"}},
    {"vendor: written, before its FIS entry", {{"new", "new", "new", "new, old FIS entry"}, "6/6 whole"}},
    // The partition that makes room goes first; the other keeps its old record until it is written.
    {"kernel grows: rd.gz: written, before its FIS entry", {{"new", "old", "new, old FIS entry", "old"}, "6/6 whole"}},
    {"kernel grows: rd.gz: after its FIS entry", {{"new", "old", "new", "old"}, "6/6 whole"}},
    {"kernel grows: zImage: after its FIS entry", {{"new", "new", "new", "old"}, "6/6 whole"}},
    {"kernel shrinks: zImage: after its FIS entry", {{"new", "new", "old", "old"}, "6/6 whole"}},
    {"kernel shrinks: rd.gz: written, before its FIS entry", {{"new", "new", "new, old FIS entry", "old"}, "6/6 whole"}},
};
// The points after which the board does not start: the bootloader, the directory and, on the MTD
// model, the kernel and the RAM disk are each rewritten in place, with no second copy to start from.
// Once written whole, each starts before its record is rewritten: the bootloader from the flash's
// start, a kernel or RAM disk shorter than the old one through its old record.
const std::set<std::string> kBootWindow = {
    "RedBoot: torn inside the erase", "RedBoot: during the erase", "RedBoot: during the write",
    "zImage: torn inside its FIS entry",
    // eMMC: the kernel and the RAM disk file torn in their copy.
    "boot files: zImage torn inside its copy", "boot files: rd.bin torn inside its copy",
};
const std::set<std::string> kMtdBootWindow = {
    "zImage: during the erase", "zImage: during the write", "rd.gz: during the erase", "rd.gz: during the write",
};
// clang-format on

bool InWindow(const StepCase &c)
{
    const std::string &name = c.point.name;
    if (kBootWindow.count(name)) return true;
    if (c.model != ks::Model::Mtd) return false;
    if (kMtdBootWindow.count(name)) return true;
    // A moving partition, once erased at its new place, has left its old record pointing at nothing
    // whole; but a kernel that shrinks keeps its start, and its old record's data length holds it.
    if (name == "kernel shrinks: zImage: written, before its FIS entry") return false;
    return c.moving &&
           (name.find("during the") != std::string::npos || name.find("written, before") != std::string::npos);
}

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
    } else if (name.find("torn inside its FIS entry") != std::string::npos) {
        // The rewrite of the directory block was cut while it erased its first record.
        EXPECT_EQ(std::vector<std::string>{"the FIS directory has no record \"RedBoot\""}, r.window_problems);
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
    if (InWindow(c)) {
        // A board that does not start never runs the update again.
        EXPECT_NE(std::vector<std::string>{}, r.boot_problems);
        EXPECT_TRUE(r.InBootWindow());
        EXPECT_FALSE(r.rebooted);
        EXPECT_FALSE(r.Recovered());
        return;
    }
    EXPECT_EQ(std::vector<std::string>{}, r.boot_problems);
    ASSERT_TRUE(r.rebooted);
    // The boot laid the partitions out from the directory the cut left, whatever the driver had.
    EXPECT_EQ(std::vector<std::string>{}, r.reboot_window_problems);
    EXPECT_EQ(0, r.second_status);
    EXPECT_EQ("R:0", r.second_progress);
    // A bootloader found in place gets its entry from the second run; a partition move cut at any
    // point ends with every partition exactly new and no two records overlapping.
    EXPECT_EQ(std::vector<std::string>{}, r.problems);
    EXPECT_TRUE(r.Recovered());
}

// The second run happens after a real reboot: a program whose second run needs what its first
// left in /tmp fails there, although the flash and the volume are as the cut left them.
TEST_F(ApplianceTest, KillStepRebootsBeforeTheSecondRun)
{
    kest::test::TempDir dir;
    const std::string program = dir / "updater";
    {
        std::ofstream out(program);
        out << "#!/bin/sh\n"
               "if [ -e /volume1/upd@te/first-ran ]; then\n"
               "  [ -e /tmp/left-by-the-first-run ] || exit 7\n"
               "  exit 0\n"
               "fi\n"
               "touch /volume1/upd@te/first-ran /tmp/left-by-the-first-run\n"
               "dd if=/dev/mtd1 of=/dev/null bs=16384 count=1 2>/dev/null\n";
    }
    ASSERT_EQ(0, chmod(program.c_str(), 0755));
    ks::Setup setup;
    setup.updater = program;
    const ks::StepReport r = ks::RunKillStep(setup, ks::Model::Mtd, {"stand-in: its read", "kill mtd1 read 1", ""});
    ASSERT_EQ("", r.error);
    EXPECT_TRUE(r.cut) << r.first_exit;
    EXPECT_EQ(std::vector<std::string>{}, r.boot_problems);
    EXPECT_TRUE(r.rebooted);
    EXPECT_EQ(7, r.second_status);
    EXPECT_FALSE(r.Recovered());
}

// Whether a board starts from the flash a cut left, by the boot model: the directory as the kernel
// reads it, the bootloader's settings, a whole bootloader at the flash's start, and on the MTD model
// a whole kernel and RAM disk at the start of what their records make the bootloader copy.
TEST(KillReport, BootsOnlyWithWholeImagesBehindTheirRecords)
{
    namespace fsim = kest::flashsim;
    const fsim::FlashSpec layout = fsim::DefaultFlashSpec(0);
    const std::vector<uint8_t> before = fsim::BuildImage(layout);
    const uint64_t fis = layout.geometry.fis_offset;
    const std::string redboot(0x8000, '\x5A'), kernel(0x18000, '\x4B'), ramdisk(0x28000, '\x52');
    const std::map<std::string, std::string> fresh = {{"RedBoot", redboot}, {"zImage", kernel}, {"rd.gz", ramdisk}};
    const auto put = [](std::vector<uint8_t> &image, size_t at, size_t size, const std::string &data) {
        std::fill(image.begin() + at, image.begin() + at + size, 0xFF);
        std::copy(data.begin(), data.end(), image.begin() + at);
    };
    // Data length, the fourth word of the record, of the directory's record `r`.
    const auto datalen = [&](std::vector<uint8_t> &image, int r, size_t length) {
        fsim::PutLe32(image.data() + fis + r * fsim::kFisRecordSize + 32, static_cast<uint32_t>(length));
    };
    struct Case {
        const char *what;
        std::function<void(std::vector<uint8_t> &)> change;
        std::vector<std::string> loaded;
        std::vector<std::string> problems;
    };
    const std::vector<std::string> mtd = ks::LoadedPartitions(ks::Model::Mtd);
    const std::vector<std::string> emmc = ks::LoadedPartitions(ks::Model::Emmc);
    // clang-format off
    const Case cases[] = {
        {"untouched", [](std::vector<uint8_t> &) {}, mtd, {}},
        {"the new bootloader and its record", [&](std::vector<uint8_t> &i) { put(i, 0, 0x40000, redboot); datalen(i, 0, redboot.size()); }, mtd, {}},
        // The board starts at the flash's first byte: the record's stale data length is not read.
        {"the new bootloader under the old record", [&](std::vector<uint8_t> &i) { put(i, 0, 0x40000, redboot); }, mtd, {}},
        {"the bootloader's first block half erased", [](std::vector<uint8_t> &i) { std::fill(i.begin(), i.begin() + 0x8000, 0xFF); }, mtd,
         {"RedBoot: the flash's start holds no whole bootloader"}},
        {"one bit of the bootloader's settings", [&](std::vector<uint8_t> &i) { i[0x7E0010] ^= 1; }, mtd, {"RedBoot Config changed"}},
        {"the kernel half written", [](std::vector<uint8_t> &i) { std::fill(i.begin() + 0x40000, i.begin() + 0x50000, 0xFF); }, mtd,
         {"zImage: its record points at no whole image"}},
        // The bootloader copies the old data length: the shorter new kernel whole at its start.
        {"a new, shorter kernel under its old record", [&](std::vector<uint8_t> &i) { put(i, 0x40000, 0x1E0000, kernel); }, mtd, {}},
        {"a new kernel longer than its record's data length", [&](std::vector<uint8_t> &i) { put(i, 0x40000, 0x1E0000, kernel); datalen(i, 1, 0x10000); }, mtd,
         {"zImage: its record points at no whole image"}},
        // Each is loaded through its own record, whatever the other holds.
        {"the old kernel beside a new RAM disk", [&](std::vector<uint8_t> &i) { put(i, 0x220000, 0x580000, ramdisk); datalen(i, 2, ramdisk.size()); }, mtd, {}},
        {"a new kernel beside the old RAM disk", [&](std::vector<uint8_t> &i) { put(i, 0x40000, 0x1E0000, kernel); datalen(i, 1, kernel.size()); }, mtd, {}},
        // The eMMC model loads its kernel from the boot partition.
        {"the kernel half written, eMMC", [](std::vector<uint8_t> &i) { std::fill(i.begin() + 0x40000, i.begin() + 0x50000, 0xFF); }, emmc, {}},
        {"the directory half erased", [&](std::vector<uint8_t> &i) { std::fill(i.begin() + fis, i.begin() + fis + 0x8000, 0xFF); }, emmc,
         {"FIS directory: the FIS directory has no record \"RedBoot\""}},
    };
    // clang-format on
    for (const Case &c : cases) {
        std::vector<uint8_t> image = before;
        c.change(image);
        EXPECT_EQ(c.problems, ks::BootProblems(before, image, layout.geometry, fresh, c.loaded)) << c.what;
    }
}

// The window's length in calls of the flash: the calls that a cut inside or right after leaves with
// no whole bootloader at the flash's start, and the rewrite of a record, which a cut inside breaks
// the directory in; the read-back between them is outside.
TEST(KillReport, TheBootWindowCountsTheCallsACutInsideOrAfterLeavesNoBoot)
{
    namespace fsim = kest::flashsim;
    const fsim::FlashSpec layout = fsim::DefaultFlashSpec(0);
    const std::vector<uint8_t> before = fsim::BuildImage(layout);
    const std::string redboot(0x8000, '\x5A');
    std::vector<uint8_t> after = before;
    std::fill(after.begin(), after.begin() + 0x20000, 0xFF);
    std::copy(redboot.begin(), redboot.end(), after.begin());
    fsim::PutLe32(after.data() + layout.geometry.fis_offset + 32, static_cast<uint32_t>(redboot.size()));
    const std::string log =
        "mtd0 open rw -> ok\n"                      // before the window
        "mtd0 erase 0x00000000 0x00010000 -> ok\n"  // half-way in: no bootloader
        "mtd0 erase 0x00010000 0x00010000 -> ok\n"
        "mtd0 write 0x0 16384 -> 16384\n"
        "mtd0 write 0x4000 16384 -> 16384\n"  // whole at the flash's start: it boots, its record old
        "mtd0 read 0x0 8192 -> 8192\n"
        "mtd5 setfis \"RedBoot\" 0x00000000 0x00040000 0x00008000 -> ok\n"  // cut inside: no directory
        "mtd1 open rw -> ok\n";                                             // boots again
    const ks::BootWindow w = ks::WindowOfCalls(before, after, layout.geometry, log, {{"RedBoot", redboot}},
                                               ks::LoadedPartitions(ks::Model::Mtd));
    EXPECT_EQ("", w.error);
    EXPECT_EQ(8, w.total);
    EXPECT_EQ(5, w.calls);
}

// The report's judgement: a point counts as recovered only when its first run was cut and the
// second ended in a whole update; the summary line counts what is not.
TEST(KillReport, RecoveredOnlyWhenCutAndUpdatedFully)
{
    ks::StepReport recovered;
    recovered.point = "recovered";
    recovered.cut = true;
    recovered.rebooted = true;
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
    // The same run without the reboot proves nothing either.
    ks::StepReport unbooted = recovered;
    unbooted.point = "second run in the same appliance";
    unbooted.rebooted = false;
    ks::StepReport window;
    window.point = "bootloader half erased";
    window.cut = true;
    window.boot_problems = {"RedBoot: its record points at no whole image"};

    EXPECT_TRUE(recovered.Recovered());
    for (const ks::StepReport &r : {uncut, broken, failing, unrun, unbooted, window})
        EXPECT_FALSE(r.Recovered()) << r.point;
    EXPECT_TRUE(window.InBootWindow());
    for (const ks::StepReport &r : {recovered, uncut, unrun}) EXPECT_FALSE(r.InBootWindow()) << r.point;
    EXPECT_EQ("5 points: 1 recovered, 0 in the bootloader's window, 4 not recovered (1 not cut, 1 not run)\n",
              ks::Summary({recovered, uncut, broken, failing, unrun}));
    EXPECT_EQ(
        "3 points: 1 recovered, 1 in the bootloader's window, 1 not recovered (0 not cut, 0 not run)\n"
        "bootloader's window (MTD): 12 of 700 flash calls\n"
        "bootloader's window (eMMC): not measured: no appliance\n",
        ks::Summary({recovered, window, unbooted}, {{"MTD", {"", 12, 700}}, {"eMMC", {"no appliance", 0, 0}}}));
    EXPECT_EQ("0 points: 0 recovered, 0 in the bootloader's window, 0 not recovered (0 not cut, 0 not run)\n",
              ks::Summary({}));
    EXPECT_NE(std::string::npos, ks::FormatTable(ks::Model::Mtd, {uncut}).find("NO: first run not cut"));
    const std::string table = ks::FormatTable(ks::Model::Mtd, {window});
    EXPECT_NE(std::string::npos, table.find("| no: RedBoot: its record points at no whole image |")) << table;
    EXPECT_EQ(table.size() - strlen("bootloader's window\n"), table.rfind("| bootloader's window\n") + 2) << table;
}

// The program's exit status: 0 only when every point outside the bootloader's window recovered, 1
// when one did not, 2 when none ran; the summary ends its output.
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
        {KEST_UPDATER_PATH, "vendor: written, before its FIS entry", 0, "1 points: 1 recovered, 0 in the bootloader's window, 0 not recovered (0 not cut, 0 not run)\n"},
        // A program that never touches the flash is never cut, and leaves nothing updated.
        {"/bin/true", "vendor: written, before its FIS entry", 1, "1 points: 0 recovered, 0 in the bootloader's window, 1 not recovered (1 not cut, 0 not run)\n"},
        // A filter that matches no point is refused at once.
        {KEST_UPDATER_PATH, "no such point", 2, "kest-kill-steps: no point's name holds \"no such point\"\n"},
        // A point in the window fails nothing; its window is measured on an update without a cut.
        {KEST_UPDATER_PATH, "RedBoot: torn inside the erase", 0, "1 points: 0 recovered, 1 in the bootloader's window, 0 not recovered (0 not cut, 0 not run)\n"
                                                                 "bootloader's window (MTD): "},
    };
    // clang-format on
    for (const Case &c : cases) {
        const std::string command =
            std::string(KEST_KILL_STEPS_TOOL) + " --mtd --updater " + c.updater + " --point '" + c.point + "' 2>&1";
        FILE *out = popen(command.c_str(), "r");
        ASSERT_NE(nullptr, out);
        std::string text;
        char buf[4096];
        for (size_t n; (n = fread(buf, 1, sizeof buf, out)) > 0;) text.append(buf, n);
        const int status = pclose(out);
        ASSERT_TRUE(WIFEXITED(status)) << command;
        EXPECT_EQ(c.status, WEXITSTATUS(status)) << command << "\n" << text;
        // The summary's last line, the window's, ends with its measure.
        const size_t at = text.rfind(c.summary);
        ASSERT_NE(std::string::npos, at) << text;
        const std::string rest = text.substr(at + strlen(c.summary));
        if (rest.empty()) continue;
        unsigned calls = 0, total = 0;
        EXPECT_EQ(2, sscanf(rest.c_str(), "%u of %u flash calls\n", &calls, &total)) << text;
        EXPECT_GT(calls, 0u) << text;
        EXPECT_LT(calls, total) << text;
        EXPECT_EQ(rest.find('\n'), rest.size() - 1) << text;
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
