// The kill report's cuts inside a file's copy on the eMMC boot partition and inside the rollback:
// kest-cut-file leaves exactly the first bytes of the copy it cuts, the rollback's points come
// from the failing run's own calls, and the verdicts and windows of both.
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "appliance_test.h"
#include "build_paths.h"
#include "emmc_model.h"
#include "flash_fis.h"
#include "flash_fixture.h"
#include "flash_model.h"
#include "kill_steps.h"
#include "kill_steps_boot.h"
#include "kill_steps_rollback.h"
#include "sim_support.h"
#include "test_support.h"
#include "update_appliance.h"

namespace {

namespace ks = kest::killsteps;
using kest::test::ApplianceTest;

std::string Seeded(size_t size, char seed)
{
    std::string s(size, '\0');
    for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>(seed + i * 7 + i / 251);
    return s;
}

// A power cut inside a copy onto the boot partition: the copy's first BYTES bytes are there and
// nothing after them, the program's whole group is gone; a write elsewhere is not counted.
TEST_F(ApplianceTest, CutFileLeavesTheFirstBytesOfTheCutCopy)
{
    const std::string one = Seeded(300000, 'a'), two = Seeded(70000, 'q');
    struct Case {
        const char *cut;    // --cut, or none
        int status;         // of the watched command, as the shell saw it
        std::string left;   // the file "big" on the partition after the run
        const char *notes;  // the notes' lines of "big"
    };
    // clang-format off
    const Case cases[] = {
        // Inside the second of cp's 128 KiB writes of the first copy.
        {"big:1:200000", 137, one.substr(0, 200000), "big 1 0 131072\nbig 1 131072 131072\ncut big 1 200000\n"},
        // The second copy, over the first: truncated, then its first 5 bytes.
        {"big:2:5", 137, two.substr(0, 5), "big 1 0 131072\nbig 1 131072 131072\nbig 1 262144 37856\nbig 2 0 65536\ncut big 2 5\n"},
        // No cut: both copies whole, the command's own status.
        {nullptr, 3, two, "big 1 0 131072\nbig 1 131072 131072\nbig 1 262144 37856\nbig 2 0 65536\nbig 2 65536 4464\n"},
    };
    // clang-format on
    for (const Case &c : cases) {
        kest::sim::ApplianceSpec setup;
        kest::sim::SetEmmcModel(setup);
        setup.AddFile("/volume1/one", one).AddFile("/volume1/two", two);
        // dd writes 64 KiB blocks: the second copy is another writer than cp.
        const std::string copies =
            "cp -f /volume1/one /m/big && cp /volume1/one /volume1/elsewhere && "
            "dd if=/volume1/two of=/m/big bs=65536 2>/dev/null; exit 3";
        std::string cut = c.cut ? std::string(" --cut ") + c.cut : "";
        const std::string script =
            "mkdir /m && mount /dev/sda4 /m || exit 99\n"
            "setsid -w " +
            std::string(ks::CutFileTool()) + " --device /dev/sda4 --log /tmp/notes" + cut + " -- /bin/sh -c '" +
            copies +
            "'\n"
            "echo $? > /tmp/status\n"
            "cp /m/big /tmp/left; umount /m\n";
        setup.collect = {"/tmp/notes", "/tmp/status", "/tmp/left"};
        kest::test::TempDir out;
        setup.output_dir = out.path();
        const kest::sim::Result r = kest::test::Command(setup, {"/bin/sh", "-c", script});
        ASSERT_EQ(0, r.status) << r.Describe();
        std::string status, left, notes;
        ASSERT_TRUE(kest::sim::ReadWholeFile(out / "tmp/status", status));
        ASSERT_TRUE(kest::sim::ReadWholeFile(out / "tmp/left", left));
        ASSERT_TRUE(kest::sim::ReadWholeFile(out / "tmp/notes", notes));
        EXPECT_EQ(std::to_string(c.status) + "\n", status) << (c.cut ? c.cut : "no cut");
        EXPECT_EQ(c.left.size(), left.size()) << (c.cut ? c.cut : "no cut");
        EXPECT_TRUE(c.left == left) << (c.cut ? c.cut : "no cut");
        EXPECT_EQ(c.notes, notes) << (c.cut ? c.cut : "no cut");
    }
}

// The rollback's points come from its own calls in the log: the partitions in the order it
// restores them, each cut between two of its calls where it has several (numbered among all calls
// of their device and kind, the failed write's included), else half-way inside its one call, and
// between one restore and the next at the next one's first call.
TEST(KillReport, RollbackPointsComeFromTheRollbacksOwnCalls)
{
    const std::string log =
        "mtd2 erase 0x00000000 0x00010000 -> ok\n"  // the write's, before the failure
        "mtd3 write 0x0 4096 -> EIO (injected)\n"
        "mtd2 setpart 0x00140000 0x00300000 -> ok\n"  // the rollback from here
        "mtd2 erase 0x00000000 0x00010000 -> ok\n"
        "mtd2 erase 0x00010000 0x00010000 -> ok\n"
        "mtd2 write 0x0 131072 -> 131072\n"
        "mtd2 write 0x20000 131072 -> 131072\n"
        "mtd2 write 0x40000 131072 -> 131072\n"
        "mtd5 setfis \"rd.gz\" 0xf8140000 0x00300000 0x00060000 -> ok\n"
        "mtd0 erase 0x00000000 0x00040000 -> ok\n"
        "mtd0 write 0x0 131072 -> 131072\n";
    const std::vector<std::string> faults = {"fault mtd3 write 1 EIO"};
    const std::vector<ks::KillPoint> points = ks::RollbackPoints(log, 2, faults);
    std::vector<std::string> got;
    for (const ks::KillPoint &p : points) {
        got.push_back(p.name + " = " + p.control);
        EXPECT_EQ(faults, p.faults) << p.name;
    }
    const std::vector<std::string> expected = {
        "rollback: rd.gz: during the erase = kill mtd2 erase 3",
        "rollback: rd.gz: during the write = kill mtd2 write 2",
        "rollback: rd.gz: put back, before RedBoot's restore = kill mtd0 erase 1",
        "rollback: RedBoot: during the erase = kill mtd0 erase 1 torn=0x20000",
        "rollback: RedBoot: during the write = kill mtd0 write 1 torn=0x10000",
    };
    EXPECT_EQ(expected, got);
    EXPECT_TRUE(ks::RollbackPoints(log, 11, faults).empty());
}

// The rollback's window starts from the flash as the failed write left it: here the kernel erased
// by a failed write, so that even the calls before its restore lie in the window on the MTD model,
// until the restore has put the old kernel back under its old record.
TEST(KillReport, TheRollbacksWindowStartsFromTheFlashTheWriteLeft)
{
    namespace fsim = kest::flashsim;
    const fsim::FlashSpec layout = fsim::DefaultFlashSpec(0);
    const std::vector<uint8_t> before = fsim::BuildImage(layout);
    const fsim::FisRecord old = fsim::ReadFisDirectory(before.data(), before.size(), layout.geometry.fis_offset).at(1);
    ASSERT_EQ("zImage", old.name);
    const uint32_t at = old.start - layout.geometry.base;
    std::vector<uint8_t> start = before;
    std::fill(start.begin() + at, start.begin() + at + old.size, 0xFF);
    char lines[512];
    snprintf(lines, sizeof lines,
             "mtd0 open rw -> ok\n"                                 // no kernel to start
             "mtd1 erase 0x00000000 0x%08x -> ok\n"                 // half-way in: none either
             "mtd1 write 0x0 %u -> %u\n"                            // a cut inside leaves half a kernel
             "mtd5 setfis \"zImage\" 0x%08x 0x%08x 0x%08x -> ok\n"  // cut inside: no directory
             "mtd2 open rw -> ok\n",                                // starts again
             old.size, old.size, old.size, old.start, old.size, old.datalen);
    std::vector<uint8_t> end;
    const ks::BootWindow w = ks::WindowOfCallsFrom(before, start, before, layout.geometry, lines, {},
                                                   ks::LoadedPartitions(ks::Model::Mtd), &end);
    EXPECT_EQ("", w.error);
    EXPECT_EQ(5, w.total);
    EXPECT_EQ(4, w.calls);
    EXPECT_TRUE(before == end);
    // The same calls from the flash before the update: the first one is outside.
    EXPECT_EQ(3, ks::WindowOfCallsFrom(before, before, before, layout.geometry, lines, {},
                                       ks::LoadedPartitions(ks::Model::Mtd))
                     .calls);
}

// The writes into the boot files in the window: each write of the kernel's or the RAM disk's copy
// leaves that file torn until the copy is done; the install's copies are passed over for a rollback.
TEST(KillReport, BootFileWritesOfTheKernelAndRamDiskLieInTheWindow)
{
    const std::string notes =
        "zImage 1 0 131072\nzImage 1 131072 5000\nrd.bin 1 0 9000\nvendor 1 0 300\nchecksum.kest 1 0 180\n"
        "zImage 2 0 131072\nzImage 2 131072 20\nvendor 2 0 300\ncut zImage 2 10\n";
    ks::BootWindow update;
    ks::CountBootFileWrites(notes, {}, &update);
    EXPECT_EQ(5, update.file_calls);
    EXPECT_EQ(8, update.file_total);
    ks::BootWindow rollback;
    ks::CountBootFileWrites(notes, ks::CopiesOf("zImage 1 0 1\nvendor 1 0 1\n"), &rollback);
    EXPECT_EQ(3, rollback.file_calls);  // rd.bin's first copy counts: none of its copies was passed over
    EXPECT_EQ(5, rollback.file_total);
    EXPECT_EQ((std::map<std::string, long>{{"checksum.kest", 1}, {"rd.bin", 1}, {"vendor", 2}, {"zImage", 2}}),
              ks::CopiesOf(notes));
    EXPECT_EQ(
        "0 points: 0 recovered, 0 in the bootloader's window, 0 not recovered (0 not cut, 0 not run)\n"
        "bootloader's window (eMMC): 22 of 728 flash calls and 6 of 8 writes into the boot files\n",
        ks::Summary({}, {{"eMMC", {"", 22, 728, 6, 8}}}));
}

// The rollback of an update whose last partition cannot be written: its points, the verdicts of a
// few of them, and its window apart from the update's.
struct RollbackKillCase {
    ks::Model model;
    std::vector<std::string> names;                        // points the plan must hold
    std::map<std::string, std::vector<std::string>> boot;  // run: the boot problems the cut leaves
    std::optional<kest::sim::MovingPatch> moving = std::nullopt;
};

std::string CaseName(const RollbackKillCase &c)
{
    return std::string(ks::ModelName(c.model)) + (c.moving ? "_KernelGrows" : "");
}

void PrintTo(const RollbackKillCase &c, std::ostream *os) { *os << CaseName(c); }

class RollbackKill : public ApplianceTest, public testing::WithParamInterface<RollbackKillCase> {};

TEST_P(RollbackKill, CutsInEachRestoreAreJudgedAndTheRollbackHasItsOwnWindow)
{
    const RollbackKillCase &c = GetParam();
    ks::Setup setup;
    setup.updater = KEST_UPDATER_PATH;
    setup.moving = c.moving;
    const ks::RollbackPlan plan = ks::PlanRollback(setup, c.model);
    ASSERT_EQ("", plan.error);
    EXPECT_EQ("vendor", plan.failing);
    ASSERT_FALSE(plan.faults.empty());
    std::vector<std::string> names;
    for (const ks::KillPoint &p : plan.points) names.push_back(p.name);
    for (const std::string &name : c.names) EXPECT_NE(names.end(), std::find(names.begin(), names.end(), name)) << name;
    // The erase points follow the rollback's own restores, as its log announces each erase.
    {
        kest::sim::UpdateAppliance a(KEST_UPDATER_PATH);
        if (c.moving) kest::sim::UseMovingPatch(a.patch, *c.moving);
        if (c.model == ks::Model::Emmc) kest::sim::SetEmmcModel(a.setup);
        a.control = plan.faults;
        const kest::sim::Result r = a.Run();
        EXPECT_EQ(20, r.status) << r.Describe();
        std::vector<std::string> announced, planned;
        for (size_t at = 0; (at = r.syslog.find("KESTMTDErasePartition(/dev/mtd", at)) != std::string::npos; ++at) {
            const int dev = r.syslog[at + strlen("KESTMTDErasePartition(/dev/mtd")] - '0';
            announced.push_back(std::string("rollback: ") + kest::flashsim::kDeviceNames[static_cast<size_t>(dev)] +
                                ": during the erase");
        }
        for (const std::string &name : names)
            if (name.find("during the erase") != std::string::npos) planned.push_back(name);
        EXPECT_EQ(announced, planned);
    }
    // Every partition the update wrote is put back, the one that failed included, with a cut
    // between each restore and the next.
    EXPECT_EQ(c.model == ks::Model::Emmc ? 15u : 11u, plan.points.size());
    EXPECT_EQ("", plan.window.error);
    EXPECT_GT(plan.window.calls, 0);
    EXPECT_LT(plan.window.calls, plan.window.total);
    if (c.model == ks::Model::Emmc) {
        // A torn kernel or RAM disk restore: two of the restore's writes at least.
        EXPECT_GE(plan.window.file_calls, 2);
        EXPECT_GT(plan.window.file_total, plan.window.file_calls);
    } else {
        EXPECT_EQ(0, plan.window.file_total);
    }
    for (const auto &[name, problems] : c.boot) {
        const auto point = std::find_if(plan.points.begin(), plan.points.end(),
                                        [&](const ks::KillPoint &p) { return p.name == name; });
        ASSERT_NE(plan.points.end(), point) << name;
        const ks::StepReport r = ks::RunKillStep(setup, c.model, *point);
        ASSERT_EQ("", r.error) << name;
        EXPECT_TRUE(r.cut) << name << ": " << r.first_exit;
        EXPECT_EQ(problems, r.boot_problems) << name;
        if (problems.empty()) {
            // The second run, without the fault, updates fully.
            EXPECT_EQ(std::vector<std::string>{}, r.problems) << name;
            EXPECT_TRUE(r.Recovered()) << name;
        } else {
            EXPECT_TRUE(r.InBootWindow()) << name;
        }
    }
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Models, RollbackKill, testing::Values(
    RollbackKillCase{ks::Model::Mtd,
                 {"rollback: RedBoot: during the erase", "rollback: rd.gz: during the erase", "rollback: vendor: during the write"},
                 {{"rollback: rd.gz: during the erase", {"rd.gz: its record points at no whole image"}},
                  {"rollback: vendor: during the write", {}}}},
    RollbackKillCase{ks::Model::Emmc,
                 {"rollback: zImage: during the write", "rollback: boot file zImage: torn inside its restore",
                  "rollback: boot file rd.bin: torn inside its restore", "rollback: rd.gz: put back, before zImage's restore"},
                 {{"rollback: boot file zImage: torn inside its restore", {"boot file zImage not whole"}},
                  {"rollback: rd.gz: during the erase", {}}}},
    // The kernel went back to its old place while the initrd is still new at its moved place: each
    // starts through its own record.
    RollbackKillCase{ks::Model::Mtd,
                 {"rollback: vendor: put back, before zImage's restore", "rollback: zImage: put back, before rd.gz's restore",
                  "rollback: rd.gz: put back, before RedBoot's restore"},
                 {{"rollback: zImage: put back, before rd.gz's restore", {}}},
                 kest::sim::MovingPatch::KernelGrows}),
    [](const testing::TestParamInfo<RollbackKillCase> &info) { return CaseName(info.param); });
// clang-format on

// The update's window on the eMMC model counts the writes of the kernel's and the RAM disk's copy.
TEST_F(ApplianceTest, TheEmmcUpdatesWindowCountsTheBootFilesCopies)
{
    ks::Setup setup;
    setup.updater = KEST_UPDATER_PATH;
    const ks::BootWindow w = ks::MeasureBootWindow(setup, ks::Model::Emmc);
    ASSERT_EQ("", w.error);
    EXPECT_GT(w.calls, 0);
    EXPECT_GE(w.file_calls, 2);
    EXPECT_GT(w.file_total, w.file_calls);
}

}  // namespace
