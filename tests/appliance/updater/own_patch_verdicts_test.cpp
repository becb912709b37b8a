// The flash fault campaign and the kill report with patches of a user's own, made with kest-patch
// --image as a firmware engineer would: images of the default patch's sizes, a kernel half as large
// again as the flash's that moves the partitions after it (on a flash dump of the user's own), a
// bootloader image that is the one already on the flash, which the update leaves alone, a vendor
// update whose other images are those on the flash, and a kernel that shrinks with an initrd that
// grows down into its blocks (on a flash a growing kernel's update left). Each
// scenario is placed and judged where and in the order the update writes, and each kill point is
// named after what it cuts and judged right; what concerns a partition the update does not write is
// left out. The full tables run with the tools' --patch; here a representative part per patch.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "appliance_test.h"
#include "build_paths.h"
#include "child_process.h"
#include "flash_fixture.h"
#include "kill_steps.h"
#include "planned_points.h"
#include "test_support.h"
#include "update_appliance.h"
#include "update_campaign.h"

namespace {

namespace campaign = kest::campaign;
namespace ks = kest::killsteps;
namespace fsim = kest::flashsim;
using kest::test::ApplianceTest;
using kest::test::TempDir;

enum class Own { DefaultSizes, KernelMoves, BootloaderUnchanged, VendorOnly, KernelShrinks };

const char *OwnName(Own own)
{
    switch (own) {
    case Own::DefaultSizes: return "DefaultSizes";
    case Own::KernelMoves: return "KernelMoves";
    case Own::BootloaderUnchanged: return "BootloaderUnchanged";
    case Own::VendorOnly: return "VendorOnly";
    case Own::KernelShrinks: break;
    }
    return "KernelShrinks";
}

std::string PseudoRandomBytes(size_t size, unsigned seed)
{
    std::string bytes(size, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (char &c : bytes) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 23);
    }
    return bytes;
}

// The user's patch (and, for the moving kernel, flash dump) in `dir`, in use from then on; the
// built-in ones come back with the object.
class OwnFiles {
public:
    OwnFiles(Own own, const TempDir &dir)
    {
        fsim::FlashSpec layout = fsim::DefaultFlashSpec(kest::sim::kFlashBase);
        if (own == Own::KernelShrinks) {
            // As a clean update of a 2,580,013-byte kernel left the flash: the kernel's partition
            // grown into the initrd's first blocks.
            layout.parts[1].size = 0x280000;
            layout.parts[1].datalen = 2580013;
            layout.parts[2].offset = 0x2C0000;
            layout.parts[2].size = 0x4E0000;
        }
        const std::vector<uint8_t> flash = fsim::BuildImage(layout);
        const auto held = [&](size_t part) {
            return std::string(flash.begin() + layout.parts[part].offset,
                               flash.begin() + layout.parts[part].offset + layout.parts[part].datalen);
        };
        std::map<std::string, std::string> images;
        switch (own) {
        case Own::DefaultSizes:
            images = {{"zImage", PseudoRandomBytes(96 * 1024, 1)},
                      {"rd.bin", PseudoRandomBytes(160 * 1024, 2)},
                      {"vendor", PseudoRandomBytes(8 * 1024, 3)},
                      {"RedBoot.msys", PseudoRandomBytes(24 * 1024, 4)}};
            break;
        case Own::KernelMoves:
            // Half as large again as the flash's kernel: more than its partition holds.
            images = {{"zImage", PseudoRandomBytes(layout.parts[1].datalen * 3 / 2, 5)}};
            fsim::WriteImage(dir / "dump.img", flash);
            flash_ = dir / "dump.img";
            break;
        case Own::BootloaderUnchanged: images = {{"RedBoot.msys", held(0)}}; break;
        case Own::VendorOnly:
            // A vendor-data update: every other image is the one on the flash.
            images = {{"RedBoot.msys", held(0)},
                      {"zImage", held(1)},
                      {"rd.bin", held(2)},
                      {"vendor", PseudoRandomBytes(8 * 1024, 6)}};
            break;
        case Own::KernelShrinks:
            // The kernel shrinks, and an initrd larger than its partition moves down into what it left.
            images = {{"zImage", PseudoRandomBytes(0x180000, 7)}, {"rd.bin", PseudoRandomBytes(0x4E1000, 8)}};
            fsim::WriteImage(dir / "dump.img", flash);
            flash_ = dir / "dump.img";
            break;
        }
        std::vector<std::string> argv = {KEST_PATCH_TOOL, dir / "patch", "--updater", "/bin/true"};
        for (const auto &[name, bytes] : images) {
            kest::test::WriteFile(dir / name, bytes);
            argv.push_back("--image");
            argv.push_back(name + "=" + (dir / name));
        }
        made_ = kest::test::RunProgram(argv);
        if (made_.exit_code == 0) error_ = kest::sim::UseOwnPatch(dir / "patch") + kest::sim::UseOwnFlash(flash_);
    }
    ~OwnFiles()
    {
        kest::sim::UseOwnPatch("");
        kest::sim::UseOwnFlash("");
    }
    std::string Error() const { return made_.exit_code != 0 ? "kest-patch: " + made_.err : error_; }

private:
    kest::test::Ran made_;
    std::string flash_;
    std::string error_;
};

// ---- the campaign ------------------------------------------------------------------------------

struct ScenarioCase {
    Own own;
    std::string scenario;
    std::string left_out;  // why the campaign leaves it out with this patch; empty: it runs
};

void PrintTo(const ScenarioCase &c, std::ostream *os) { *os << OwnName(c.own) << ": " << c.scenario; }

// The scenarios whose placing or judging depends on what the update writes and in which order.
const std::vector<std::string> kScenarios = {
    "no-fault",
    "mtd0-write-eio-every-attempt",
    "mtd1-stuck-bit",
    "mtd2-stuck-bit",
    "mtd1-last-request-eio",
    "mtd2-write-eio-every-attempt",
    "mtd1-ioctl-eio-always",
    "mtd1-write-eio-always-rollback-fails",
    "mtd2-write-eio-every-attempt-rollback-setfis-eio",
    "mtd2-write-eio-every-attempt-rollback-stuck-bit",
    "mtd2-write-eio-every-attempt-rollback-mtd1-setpart-eio",
    "mtd2-write-eio-every-attempt-rollback-mtd1-write-short-0",
    "mtd1-power-cut-at-first-write",
    "mtd1-power-cut-torn-in-first-write",
    "mtd2-write-eio-every-attempt-power-cut-in-rollback-mtd1-write",
};

std::vector<ScenarioCase> ScenarioCases()
{
    std::vector<ScenarioCase> cases;
    // The growing kernel waits for the initrd to move out of its blocks: the scenarios with a fault
    // in the kernel's rollback run with the roles swapped, the kernel failing and the fault in the
    // rollback of the moved initrd.
    for (Own own : {Own::DefaultSizes, Own::KernelMoves, Own::BootloaderUnchanged}) {
        for (const std::string &name : kScenarios) {
            std::string why;
            if (own == Own::BootloaderUnchanged && name.rfind("mtd0-", 0) == 0) why = "the update does not write mtd0";
            cases.push_back({own, name, why});
        }
    }
    // The kernel and the initrd written as the flash holds them: no stuck bit can block their write
    // or their restore.
    cases.push_back({Own::VendorOnly, "mtd1-stuck-bit",
                     "no bit for a stuck bit in zImage: its new image clears none that the flash holds set"});
    cases.push_back({Own::VendorOnly, "mtd2-stuck-bit",
                     "no bit for a stuck bit in rd.gz: its new image clears none that the flash holds set"});
    cases.push_back({Own::VendorOnly, "mtd2-write-eio-every-attempt-rollback-stuck-bit",
                     "no bit for a stuck bit in zImage: its old image clears none that the new one sets"});
    cases.push_back({Own::VendorOnly, "mtd3-stuck-bit", ""});
    // A failed erase leaves the bytes that the same image then programs over: the read-back finds
    // them right and the first attempt stands, however many erases were to fail.
    cases.push_back({Own::VendorOnly, "mtd1-erase-eio-attempt-1", ""});
    cases.push_back({Own::VendorOnly, "mtd2-erase-eio-every-attempt", ""});
    // A power cut's last progress line, by this patch's weights: far from 100 with a large initrd.
    cases.push_back({Own::KernelShrinks, "mtd1-power-cut-at-first-write", ""});
    cases.push_back({Own::KernelShrinks, "mtd2-write-eio-every-attempt-power-cut-in-rollback-mtd1-write", ""});
    // The last erase of the shrunk kernel's attempt fails past its image: the attempt stands, and
    // that range keeps the end of the old kernel.
    cases.push_back({Own::KernelShrinks, "mtd1-last-request-eio", ""});
    return cases;
}

class OwnPatchCampaign : public kest::test::ApplianceTest, public testing::WithParamInterface<ScenarioCase> {};

TEST_P(OwnPatchCampaign, EndsAsExpectedWhereTheUpdateWrites)
{
    const ScenarioCase &c = GetParam();
    TempDir dir;
    OwnFiles own(c.own, dir);
    ASSERT_EQ("", own.Error());
    const campaign::Scenario *scenario = nullptr;
    for (const campaign::Scenario &s : campaign::Scenarios())
        if (s.name == c.scenario) scenario = &s;
    ASSERT_NE(nullptr, scenario) << c.scenario;
    EXPECT_EQ(c.left_out, campaign::LeftOut(*scenario, KEST_UPDATER_PATH));
    if (!c.left_out.empty()) return;
    const campaign::Seen seen = campaign::RunScenario(*scenario, KEST_UPDATER_PATH);
    const std::vector<std::string> problems = campaign::Problems(*scenario, seen);
    std::string control;
    for (const std::string &line : seen.control) control += "  " + line + "\n";
    EXPECT_EQ(std::vector<std::string>{}, problems) << campaign::TableRow(*scenario, seen, problems) << control;
    // The growing kernel's update writes the initrd first: its rollback is where the fault goes.
    const bool inRollback = c.scenario.find("-rollback-mtd1-") != std::string::npos ||
                            c.scenario.find("rollback-stuck-bit") != std::string::npos ||
                            c.scenario.find("in-rollback-mtd1") != std::string::npos;
    EXPECT_EQ(c.own == Own::KernelMoves && inRollback, !seen.placed.empty()) << seen.placed;
    // With an initrd this large the first write comes well before 100; a rollback after three
    // attempts of it comes after their erases have taken the line to 100.
    if (c.own == Own::KernelShrinks && c.scenario == "mtd1-power-cut-at-first-write") {
        EXPECT_NE("P:100", seen.expected.progress);
    }
}

INSTANTIATE_TEST_SUITE_P(OwnPatches, OwnPatchCampaign, testing::ValuesIn(ScenarioCases()),
                         [](const testing::TestParamInfo<ScenarioCase> &info) {
                             std::string name = std::string(OwnName(info.param.own)) + "_" + info.param.scenario;
                             for (char &ch : name)
                                 if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             return name;
                         });

// ---- the kill report ---------------------------------------------------------------------------

// The points of each patch as its update writes: names after what is cut, the moves' points, none
// on a partition the update leaves alone.
TEST_F(ApplianceTest, KillPointsFollowTheUpdateOfTheUsersPatch)
{
    struct Case {
        Own own;
        std::map<std::string, std::string> points;  // name: control line
        std::vector<std::string> absent;
        int left_out;
    };
    // clang-format off
    const Case cases[] = {
        {Own::DefaultSizes, {{"RedBoot: after its FIS entry", "kill mtd1 setpart 1"},
                             {"zImage: written, before its FIS entry", "kill mtd5 setfis 2"},
                             {"vendor: torn inside the write", "kill mtd3 write 1 torn=4096"}},
         {"rd.gz: moved, before the erase"}, 0},
        // The initrd moves out of the kernel's new blocks first.
        {Own::KernelMoves, {{"RedBoot: after its FIS entry", "kill mtd2 setpart 1"},
                            {"rd.gz: moved, before the erase", "kill mtd2 unlock 1"},
                            {"rd.gz: written, before its FIS entry", "kill mtd5 setfis 2"},
                            {"rd.gz: after its FIS entry", "kill mtd1 setpart 1"},
                            {"zImage: moved, before the erase", "kill mtd1 unlock 1"},
                            {"zImage: written, before its FIS entry", "kill mtd5 setfis 3"},
                            {"zImage: after its FIS entry", "kill mtd3 setpart 1"}},
         {}, 0},
        {Own::BootloaderUnchanged, {{"backup: after the last partition", "kill mtd1 setpart 1"},
                                    {"zImage: written, before its FIS entry", "kill mtd5 setfis 1"},
                                    {"zImage: torn inside its FIS entry", "kill mtd5 setfis 1 torn=0x180"}},
         {"RedBoot: during the erase", "RedBoot: written, before its FIS entry"}, 5},
    };
    // clang-format on
    for (const Case &c : cases) {
        TempDir dir;
        OwnFiles own(c.own, dir);
        ASSERT_EQ("", own.Error());
        ks::Setup setup;
        setup.updater = KEST_UPDATER_PATH;
        const ks::PlannedPoints planned = ks::PlanPoints(setup, ks::Model::Mtd);
        ASSERT_EQ("", planned.error) << OwnName(c.own);
        std::map<std::string, std::string> points;
        for (const ks::KillPoint &p : planned.points) points[p.name] = p.control;
        for (const auto &[name, control] : c.points) EXPECT_EQ(control, points[name]) << OwnName(c.own) << ": " << name;
        for (const std::string &name : c.absent) EXPECT_EQ(0u, points.count(name)) << OwnName(c.own) << ": " << name;
        EXPECT_EQ(c.left_out, planned.left_out) << OwnName(c.own);
    }
}

struct PointCase {
    Own own;
    std::string point;
    bool in_window;  // the board does not start after the cut; else the second run recovers
};

void PrintTo(const PointCase &c, std::ostream *os) { *os << OwnName(c.own) << ": " << c.point; }

class OwnPatchKillStep : public kest::test::ApplianceTest, public testing::WithParamInterface<PointCase> {};

// clang-format off
const PointCase kPointCases[] = {
    {Own::DefaultSizes, "RedBoot: after its FIS entry", false},
    {Own::DefaultSizes, "zImage: during the write", true},
    {Own::DefaultSizes, "vendor: torn inside the write", false},
    {Own::KernelMoves, "rd.gz: moved, before the erase", false},
    {Own::KernelMoves, "rd.gz: during the erase", true},
    {Own::KernelMoves, "rd.gz: after its FIS entry", false},
    {Own::KernelMoves, "zImage: during the write", true},
    {Own::KernelMoves, "zImage: after its FIS entry", false},
    {Own::BootloaderUnchanged, "backup: after the last partition", false},
    // The new kernel, shorter than the old, whole at its record's start: it starts.
    {Own::BootloaderUnchanged, "zImage: written, before its FIS entry", false},
    {Own::BootloaderUnchanged, "rd.gz: after its FIS entry", false},
    {Own::BootloaderUnchanged, "finish: C 100, before b@ckup removal", false},
    // The kernel written again with what it held.
    {Own::VendorOnly, "zImage: written, before its FIS entry", false},
    // The shrunk kernel starts through its old record; the initrd moved down is not where its old
    // record points until its entry is written.
    {Own::KernelShrinks, "zImage: written, before its FIS entry", false},
    {Own::KernelShrinks, "rd.gz: written, before its FIS entry", true},
};
// clang-format on

TEST_P(OwnPatchKillStep, VerdictIsRight)
{
    const PointCase &c = GetParam();
    TempDir dir;
    OwnFiles own(c.own, dir);
    ASSERT_EQ("", own.Error());
    ks::Setup setup;
    setup.updater = KEST_UPDATER_PATH;
    const ks::PlannedPoints planned = ks::PlanPoints(setup, ks::Model::Mtd);
    ASSERT_EQ("", planned.error);
    const ks::KillPoint *point = nullptr;
    for (const ks::KillPoint &p : planned.points)
        if (p.name == c.point) point = &p;
    ASSERT_NE(nullptr, point) << c.point;
    const ks::StepReport r = ks::RunKillStep(setup, ks::Model::Mtd, *point);
    ASSERT_EQ("", r.error);
    EXPECT_TRUE(r.cut) << r.first_exit;
    EXPECT_EQ(c.in_window, r.InBootWindow()) << ks::FormatTable(ks::Model::Mtd, {r});
    EXPECT_EQ(!c.in_window, r.Recovered()) << ks::FormatTable(ks::Model::Mtd, {r});
    if (c.own == Own::BootloaderUnchanged) {
        // The bootloader the update leaves alone is its old image and its new one at once.
        ASSERT_FALSE(r.partitions.empty());
        EXPECT_EQ("old = new", r.partitions[0].state);
    }
}

INSTANTIATE_TEST_SUITE_P(OwnPatches, OwnPatchKillStep, testing::ValuesIn(kPointCases),
                         [](const testing::TestParamInfo<PointCase> &info) {
                             std::string name = std::string(OwnName(info.param.own)) + "_" + info.param.point;
                             for (char &ch : name)
                                 if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             return name;
                         });

}  // namespace
