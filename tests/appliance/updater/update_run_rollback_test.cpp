// Whole runs of the built `updater` whose flash write fails and whose rollback meets faults of its
// own: the rollback puts back what the write began and nothing else, in the inverse of the write's
// order, past a partition it cannot put back; a backup kept after a failed rollback is marked, and
// a later run neither removes nor overwrites it.
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "boot_flash.h"
#include "flash_appliance.h"
#include "update_run_fixture.h"

namespace {

namespace fsim = kest::flashsim;
using kest::test::ApplianceTest;
using kest::test::FirstOverlappingEntry;
using kest::test::kRollbackFailed;
using kest::test::UpdateAppliance;

const std::string kFlashBackupDir = std::string(kest::sim::kPatchPath) + "/b@ckup";
const std::string kMark = kFlashBackupDir + "/rollback-failed";
// What the update log and the message file say when a later run finds the backup that was kept
// after the flash could not be put back (kRollbackFailed: what the run that kept it said).
const std::string kKeptEarlier = "An earlier update could not roll back the flash. Its backup is kept in " +
                                 kFlashBackupDir + ". Once the flash is restored, remove " + kMark +
                                 " to update again.";

const fsim::PartitionSpec &Partition(const UpdateAppliance &a, const std::string &name)
{
    for (const fsim::PartitionSpec &p : a.layout.parts)
        if (p.name == name) return p;
    throw std::runtime_error("no partition " + name);
}

const kest::sim::WrittenPartition &Written(const std::string &partition)
{
    for (const kest::sim::WrittenPartition &w : kest::sim::DefaultWrites())
        if (w.partition == partition) return w;
    throw std::runtime_error("no write of " + partition);
}

// The lines of the simulator's log that changed the flash or the driver's windows, of one device
// ("mtd2") or of all (""); a call that failed changed nothing.
std::vector<std::string> Changes(const std::string &log, const std::string &device = "")
{
    std::vector<std::string> changes;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        std::string dev, op;
        words >> dev >> op;
        if ((!device.empty() && dev != device) || line.find("-> E") != std::string::npos) continue;
        if (op == "erase" || op == "write" || op == "setpart" || op == "setfis" || op == "unlock" || op == "lock")
            changes.push_back(line);
    }
    return changes;
}

std::string Message(const kest::sim::Result &r)
{
    const auto found = r.files.find("/tmp/update.message");
    return found != r.files.end() ? found->second : "";
}

std::string UpdateLog(const kest::sim::Result &r)
{
    const auto found = r.files.find("/var/log/kestupdate.log");
    return found != r.files.end() ? found->second : "";
}

// ---- what the rollback puts back ---------------------------------------------------------------

struct RollbackCase {
    const char *name;
    std::function<void(UpdateAppliance &)> prepare;
    // The flash the run must leave, from the appliance after the run (its image before, the patch).
    std::function<std::vector<uint8_t>(const UpdateAppliance &)> flash;
    bool kept;                           // the rollback failed: "b@ckup" kept, marked, and said so
    std::vector<std::string> logged;     // in the system log
    std::vector<std::string> untouched;  // devices that nothing erased, wrote, moved or unlocked
};

void PrintTo(const RollbackCase &c, std::ostream *os) { *os << c.name; }

std::vector<uint8_t> Old(const UpdateAppliance &a) { return a.FlashBefore(); }

// clang-format off
const std::vector<RollbackCase> kRollbackCases = {
    // The kernel grows: rd.gz moves up and is written before zImage, which then cannot be given
    // its bounds, and neither can its rollback. The rollback goes on: rd.gz goes back to its old
    // place, RedBoot too, and the flash is as it was; the run still reports the failed rollback.
    {"APartitionThatCannotBePutBackDoesNotStopTheRest",
     [](UpdateAppliance &a) {
         kest::sim::UseMovingPatch(a.patch, kest::sim::MovingPatch::KernelGrows);
         a.FlashControl("fault mtd1 ioctl 1+ EIO");
     },
     Old, true,
     {"UPDTDoPatch: KESTMTDModifyPartitionSize() fail", "UPDTRollBack: KESTMTDModifyPartitionSize() fail",
      "(UPDTRollBack) KESTMTDErasePartition(/dev/mtd2)...", "UPDTRollBack() fail"},
     {"mtd1", "mtd3"}},
    // zImage never reads back right, and rd.gz can no longer be written: the write never reached
    // rd.gz and vendor, and the rollback leaves them alone.
    {"PartitionsTheWriteNeverReachedAreNotTouched",
     [](UpdateAppliance &a) {
         a.FlashControl("stuck 0x40001 0xA0");
         a.FlashControl("fault mtd2 write 1+ EIO");
     },
     Old, false, {"Try to Update [/dev/mtd1] 3 counts failed", "UPDTRollBack: skip recoverying [rd.gz]"},
     {"mtd2", "mtd3"}},
    // The kernel grows; rd.gz and zImage are written and entered, vendor fails. Its rollback goes
    // through, zImage's cannot be moved back: rd.gz's old place is still zImage's, so rd.gz stays
    // where the write put it, whole under its record, and RedBoot goes back.
    {"APartitionWhoseOldPlaceIsStillHeldStaysWhereTheWriteLeftIt",
     [](UpdateAppliance &a) {
         kest::sim::UseMovingPatch(a.patch, kest::sim::MovingPatch::KernelGrows);
         a.FlashControl("fault mtd3 write 1 EIO");
         a.FlashControl("fault mtd3 write 2 EIO");
         a.FlashControl("fault mtd3 write 3 EIO");
         a.FlashControl("fault mtd1 setpart 2 EIO");
     },
     [](const UpdateAppliance &a) { return a.NewImage({Written("zImage"), Written("rd.gz")}); }, true,
     {"Try to Update [/dev/mtd3] 3 counts failed", "UPDTRollBack: KESTMTDModifyPartitionSize() fail",
      "UPDTRollBack: [rd.gz] not put back: its old place is still held by [zImage]"},
     {}},
};
// clang-format on

class RollbackRun : public ApplianceTest, public testing::WithParamInterface<RollbackCase> {};

TEST_P(RollbackRun, StatusFlashBackupAndMessage)
{
    const RollbackCase &c = GetParam();
    UpdateAppliance a;
    c.prepare(a);
    const kest::sim::Result r = a.Run();
    ASSERT_TRUE(r.error.empty()) << r.Describe();
    EXPECT_EQ(20, r.status) << r.syslog;
    EXPECT_EQ("P:-20", kest::sim::LastProgress(r));
    for (const std::string &line : c.logged)
        EXPECT_NE(std::string::npos, r.syslog.find(line)) << line << "\n" << r.syslog;
    EXPECT_TRUE(kest::test::UpdateLogEndsWithOutcome(r, 20));

    const std::string log = a.FlashLog();
    EXPECT_EQ(-1, fsim::FirstDifference(c.flash(a), a.Flash())) << log;
    EXPECT_EQ(std::vector<std::string>{}, a.WindowProblems());
    EXPECT_EQ("", FirstOverlappingEntry(fsim::ReadFisDirectory(a.FlashBefore().data(), a.FlashBefore().size(),
                                                               a.layout.geometry.fis_offset),
                                        log));
    for (const std::string &device : c.untouched) EXPECT_EQ(std::vector<std::string>{}, Changes(log, device)) << log;

    EXPECT_EQ(c.kept, a.BackupKept());
    if (c.kept) {
        EXPECT_EQ(kRollbackFailed + "\n", a.Collected(kMark));
        EXPECT_NE(std::string::npos, UpdateLog(r).find("\t" + kRollbackFailed + "\n")) << UpdateLog(r);
        EXPECT_EQ("extramsg=\"" + kRollbackFailed + "\"\n", Message(r));
        // Every saved image is whole: the only good copy of what the flash held.
        for (const fsim::PartitionSpec &p : a.layout.parts) {
            const std::vector<uint8_t> &before = a.FlashBefore();
            EXPECT_EQ(std::string(before.begin() + p.offset, before.begin() + p.offset + p.size),
                      a.Collected(kFlashBackupDir + "/mtd_" + p.name))
                << p.name;
        }
    } else {
        EXPECT_EQ("", Message(r));
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, RollbackRun, testing::ValuesIn(kRollbackCases),
                         [](const testing::TestParamInfo<RollbackCase> &info) { return std::string(info.param.name); });

// ---- the backup kept after a failed rollback, and the run after it ------------------------------

// The same update run again in a freshly started appliance on what the first run left: its flash
// (copied, with the same control lines), its volume with the patch directory and "b@ckup".
struct SecondRun {
    kest::sim::Result result;
    std::vector<uint8_t> flash;
    std::string flashLog;
    std::string out;
};

SecondRun RunAgain(const UpdateAppliance &first)
{
    namespace fs = std::filesystem;
    const std::string state = first.dir / "second";
    fs::create_directories(state);
    fs::copy_file(first.flash_dir + "/flash.img", state + "/flash.img");
    fsim::ApplianceFlash flash;
    flash.image = state + "/flash.img";
    flash.geometry = first.layout.geometry;
    flash.state_dir = state;
    if (!first.control.empty()) {
        std::string text;
        for (const std::string &line : first.control) text += line + "\n";
        kest::test::WriteFile(state + "/control", text);
        flash.script = state + "/control";
    }
    kest::sim::ApplianceSpec setup = first.setup;
    setup.setup_hooks.push_back(fsim::FlashDevices(flash));
    setup.binds.push_back({first.out() + "/volume1", "/volume1", false, true});
    setup.output_dir = state + "/out";
    SecondRun second;
    second.result = kest::sim::Run(setup, {kest::sim::kProgram});
    second.flash = fsim::ReadImage(state + "/flash.img");
    second.flashLog = kest::test::ReadFile(state + "/log");
    second.out = setup.output_dir;
    return second;
}

// The kernel's partition cannot be written, by the update or by its rollback: the run ends with
// zImage erased and its saved image kept and marked. The same update run again on that flash ends
// before it changes anything, and the saved image is still the one that was in the flash.
TEST_F(ApplianceTest, ABackupKeptAfterAFailedRollbackOutlivesTheNextRun)
{
    UpdateAppliance a;
    a.FlashControl("fault mtd1 write 1+ EIO");
    const kest::sim::Result r = a.Run();
    ASSERT_TRUE(r.error.empty()) << r.Describe();
    EXPECT_EQ(20, r.status) << r.syslog;
    EXPECT_EQ("P:-20", kest::sim::LastProgress(r));
    EXPECT_TRUE(kest::test::UpdateLogEndsWithOutcome(r, 20));
    EXPECT_NE(std::string::npos, UpdateLog(r).find("\t" + kRollbackFailed + "\n")) << UpdateLog(r);
    EXPECT_EQ("extramsg=\"" + kRollbackFailed + "\"\n", Message(r));
    // RedBoot goes back after zImage failed to; rd.gz and vendor were never reached.
    const fsim::PartitionSpec &zImage = Partition(a, "zImage");
    std::vector<uint8_t> left = a.FlashBefore();
    std::fill(left.begin() + zImage.offset, left.begin() + zImage.offset + zImage.size, 0xFF);
    const std::vector<uint8_t> afterFirst = a.Flash();
    EXPECT_EQ(-1, fsim::FirstDifference(left, afterFirst)) << a.FlashLog();
    EXPECT_EQ(std::vector<std::string>{}, Changes(a.FlashLog(), "mtd2"));
    EXPECT_EQ(std::vector<std::string>{}, Changes(a.FlashLog(), "mtd3"));
    const std::vector<uint8_t> &before = a.FlashBefore();
    const std::string oldKernel(before.begin() + zImage.offset, before.begin() + zImage.offset + zImage.size);
    ASSERT_TRUE(a.BackupKept());
    EXPECT_EQ(oldKernel, a.Collected(kFlashBackupDir + "/mtd_zImage"));
    EXPECT_EQ(kRollbackFailed + "\n", a.Collected(kMark));

    const SecondRun second = RunAgain(a);
    const kest::sim::Result &r2 = second.result;
    ASSERT_TRUE(r2.error.empty()) << r2.Describe();
    EXPECT_EQ(15, r2.status) << r2.syslog;
    EXPECT_EQ("P:-15", kest::sim::LastProgress(r2));
    EXPECT_NE(std::string::npos, r2.syslog.find("[" + kFlashBackupDir + "] was kept after a failed rollback"))
        << r2.syslog;
    EXPECT_NE(std::string::npos, UpdateLog(r2).find("\t" + kKeptEarlier + "\n")) << UpdateLog(r2);
    EXPECT_TRUE(kest::test::UpdateLogEndsWithOutcome(r2, 15));
    EXPECT_EQ("extramsg=\"" + kKeptEarlier + "\"\n", Message(r2));
    EXPECT_EQ(-1, fsim::FirstDifference(afterFirst, second.flash));
    EXPECT_EQ(std::vector<std::string>{}, Changes(second.flashLog)) << second.flashLog;
    EXPECT_EQ(oldKernel, kest::test::FileOrMissing((second.out + kFlashBackupDir + "/mtd_zImage").c_str()));
    EXPECT_EQ(kRollbackFailed + "\n", kest::test::FileOrMissing((second.out + kMark).c_str()));
}

// "b@ckup" as an earlier run left it, planted before the run: with the mark it is kept and nothing
// is changed; without it (a run that was cut) it is replaced by this run's backup as before. Only a
// mark that a run could have written counts: root's file, no link, in root's "b@ckup"; anything
// else at its name is logged and ignored, and "b@ckup" is then replaced like an unmarked one.
struct PlantedCase {
    const char *name;
    bool marked;
    std::vector<std::string> options;
    bool noflashupdate;
    int status;
    std::string progress;
    bool kept;
    std::string afterwards = "";  // shell commands run on the planted backup before the updater
};

const std::string kMarkIgnored = "[" + kMark + "] is no mark of a failed rollback, ignored";

void PrintTo(const PlantedCase &c, std::ostream *os) { *os << c.name; }

// clang-format off
const std::vector<PlantedCase> kPlantedCases = {
    {"MarkedBackupEndsTheRunBeforeAnythingChanges", true, {}, false, 15, "P:-15", true},
    {"MarkedBackupEndsAGroupUpdateToo", true, {"-g"}, false, 15, "P:-15", true},
    // No flash update: the flash is not touched, and the backup is not removed at the end.
    {"MarkedBackupOutlivesARunWithoutFlashUpdate", true, {}, true, 0, "R:0", true},
    {"UnmarkedBackupIsReplaced", false, {}, false, 0, "R:0", false},
    // The plant: the directory and the mark of another user, no saved image in it.
    {"MarkAndBackupOfAnotherUserAreNoMark", true, {}, false, 0, "R:0", false,
     "rm " + kFlashBackupDir + "/mtd_zImage && chown -R 1000:1000 " + kFlashBackupDir},
    {"MarkOfAnotherUserIsNoMark", true, {}, false, 0, "R:0", false, "chown 1000:1000 " + kMark},
    {"MarkInTheBackupOfAnotherUserIsNoMark", true, {}, false, 0, "R:0", false, "chown 1000:1000 " + kFlashBackupDir},
    {"LinkAtTheMarkIsNoMark", true, {}, false, 0, "R:0", false,
     "mv " + kMark + " /tmp/mark && ln -s /tmp/mark " + kMark},
};
// clang-format on

class PlantedBackup : public ApplianceTest, public testing::WithParamInterface<PlantedCase> {};

TEST_P(PlantedBackup, KeptOnlyWithTheMark)
{
    const PlantedCase &c = GetParam();
    UpdateAppliance a;
    a.patch.noflashupdate = c.noflashupdate;
    a.patch.uboot_script = "echo ran > /tmp/bootloader-script\n";
    a.setup.collect.push_back("/tmp/bootloader-script");
    std::string shell = "mkdir " + kFlashBackupDir + " && echo saved > " + kFlashBackupDir + "/mtd_zImage";
    if (c.marked) shell += " && echo earlier > " + kMark;
    if (!c.afterwards.empty()) shell += " && " + c.afterwards;
    shell += " && exec " + std::string(kest::sim::kProgram);
    for (const std::string &option : c.options) shell += " " + option;
    const kest::sim::Result r = a.RunCommand({"/bin/sh", "-c", shell});
    ASSERT_TRUE(r.error.empty()) << r.Describe();
    EXPECT_EQ(c.status, r.status) << r.syslog;
    EXPECT_EQ(c.progress, kest::sim::LastProgress(r));
    EXPECT_TRUE(kest::test::UpdateLogEndsWithOutcome(r, c.status));
    EXPECT_EQ(c.kept, a.BackupKept());
    if (c.kept) {
        EXPECT_EQ("saved\n", a.Collected(kFlashBackupDir + "/mtd_zImage"));
        EXPECT_EQ("earlier\n", a.Collected(kMark));
    }
    if (c.status == 15) {
        EXPECT_NE(std::string::npos, UpdateLog(r).find("\t" + kKeptEarlier + "\n")) << UpdateLog(r);
        EXPECT_EQ("extramsg=\"" + kKeptEarlier + "\"\n", Message(r));
        EXPECT_EQ(-1, fsim::FirstDifference(a.FlashBefore(), a.Flash()));
        EXPECT_EQ(std::vector<std::string>{}, Changes(a.FlashLog())) << a.FlashLog();
        EXPECT_FALSE(a.CollectedExists("/tmp/bootloader-script")) << "the bootloader script ran";
    } else {
        EXPECT_EQ("", Message(r));
    }
    EXPECT_EQ(!c.afterwards.empty(), r.syslog.find(kMarkIgnored) != std::string::npos) << r.syslog;
}

INSTANTIATE_TEST_SUITE_P(Cases, PlantedBackup, testing::ValuesIn(kPlantedCases),
                         [](const testing::TestParamInfo<PlantedCase> &info) { return std::string(info.param.name); });

// ---- the boot files' backup kept after a failed restore (eMMC model) ----------------------------

const std::string kBootBackupDir = "/volume1/kestb@ckup";
const std::string kBootMark = kBootBackupDir + "/restore-failed";
const std::string kBootKeptEarlier = "An earlier update could not restore the boot files. Their backup is kept in " +
                                     kBootBackupDir + ". Once the boot files are restored, remove " + kBootMark +
                                     " to update again.";

// "kestb@ckup" planted before the run as a failed restore leaves it: with the mark, the run ends
// before anything changes and the backup stays; anything else at the mark's name counts for nothing.
struct PlantedBootCase {
    const char *name;
    std::string mark;  // shell commands that put something at the mark's name
    int status;
    std::string progress;
};

void PrintTo(const PlantedBootCase &c, std::ostream *os) { *os << c.name; }

// clang-format off
const std::vector<PlantedBootCase> kPlantedBootCases = {
    {"MarkedBootBackupEndsTheRunBeforeAnythingChanges", "echo earlier > " + kBootMark, 15, "P:-15"},
    {"LinkAtTheBootBackupsMarkIsNoMark", "echo earlier > /tmp/mark && ln -s /tmp/mark " + kBootMark, 0, "R:0"},
    {"BootBackupMarkOfAnotherUserIsNoMark", "echo earlier > " + kBootMark + " && chown 1000:1000 " + kBootMark, 0,
     "R:0"},
};
// clang-format on

class PlantedBootBackup : public ApplianceTest, public testing::WithParamInterface<PlantedBootCase> {};

TEST_P(PlantedBootBackup, KeptOnlyWithTheMark)
{
    const PlantedBootCase &c = GetParam();
    UpdateAppliance a;
    a.EmmcModel();
    a.setup.collect_devices = {"sda4"};
    a.patch.uboot_script = "echo ran > /tmp/bootloader-script\n";
    a.setup.collect.push_back("/tmp/bootloader-script");
    const std::string shell = "mkdir -m 700 " + kBootBackupDir + " && echo saved > " + kBootBackupDir + "/zImage && " +
                              c.mark + " && exec " + kest::sim::kProgram;
    const kest::sim::Result r = a.RunCommand({"/bin/sh", "-c", shell});
    ASSERT_TRUE(r.error.empty()) << r.Describe();
    EXPECT_EQ(c.status, r.status) << r.syslog;
    EXPECT_EQ(c.progress, kest::sim::LastProgress(r));
    EXPECT_TRUE(kest::test::UpdateLogEndsWithOutcome(r, c.status));
    const bool ignored = c.status == 0;
    EXPECT_EQ(ignored,
              r.syslog.find("[" + kBootMark + "] is no mark of a failed restore, ignored") != std::string::npos)
        << r.syslog;
    const std::string installedKernel = kest::test::ReadFile(a.dir / "installed-boot/zImage");
    if (ignored) {
        EXPECT_EQ("", Message(r));
        // The run's own backup of the installed kernel.
        EXPECT_EQ(installedKernel, a.Collected(kBootBackupDir + "/zImage"));
        EXPECT_EQ(std::vector<std::string>{}, a.NewImageProblems());
        return;
    }
    EXPECT_NE(std::string::npos, UpdateLog(r).find("\t" + kBootKeptEarlier + "\n")) << UpdateLog(r);
    EXPECT_EQ("extramsg=\"" + kBootKeptEarlier + "\"\n", Message(r));
    EXPECT_EQ("saved\n", a.Collected(kBootBackupDir + "/zImage"));
    EXPECT_EQ("earlier\n", a.Collected(kBootMark));
    EXPECT_EQ(installedKernel, kest::test::FileOrMissing((a.out() + "/dev/sda4/zImage").c_str()));
    EXPECT_EQ(-1, fsim::FirstDifference(a.FlashBefore(), a.Flash()));
    EXPECT_EQ(std::vector<std::string>{}, Changes(a.FlashLog())) << a.FlashLog();
    EXPECT_FALSE(a.CollectedExists("/tmp/bootloader-script")) << "the bootloader script ran";
}

INSTANTIATE_TEST_SUITE_P(Cases, PlantedBootBackup, testing::ValuesIn(kPlantedBootCases),
                         [](const testing::TestParamInfo<PlantedBootCase> &info) {
                             return std::string(info.param.name);
                         });

}  // namespace
