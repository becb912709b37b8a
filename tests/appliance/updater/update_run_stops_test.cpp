// Whole update runs of the built `updater` asked to stop at each stage (SIGTERM to the updater, or
// a Ctrl-C or Ctrl-\ that a terminal sends to its whole process group), and runs that fail once the
// boot files of an eMMC model are new: the appliance is left wholly old, or wholly new, and the run
// says which. A stop before the first change ends the run at once; one during the backups ends it
// as a failed backup; one during the flash, the boot files or the staging rolls back; one after the
// staging lets the run finish.
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "build_paths.h"
#include "update_run_fixture.h"

namespace {

using kest::test::ApplianceTest;
using kest::test::FilesIn;
using kest::test::kRollbackFailed;
using kest::test::UpdateAppliance;

enum class StopModel { Mtd, Emmc };
// How the program is started: by the shell that then becomes it, from a terminal (its process group
// shares the terminal's Ctrl-C), or as the background job of a script.
enum class Launch { Direct, Terminal, Background };
// The flash: as it was, the patch's images, or as it was but for the kernel's partition, erased (a
// rollback that could not write the kernel back).
enum class FlashAfterStop { Old, New, KernelErased };
// The boot partition: as it was, the patch's boot files, or the new initrd beside the old kernel
// (a restore that could not put the initrd back).
enum class BootAfter { Old, New, InitrdNew };

// A program the updater runs, replaced (bind-mounted over) by a script that runs `action` at its
// `nth` call whose arguments hold `match`, then the real program with its arguments.
struct StandIn {
    std::string program;
    std::string match;
    int nth;
    std::string action;
};

struct StopCase {
    const char *name;
    StopModel model;
    std::function<void(UpdateAppliance &)> prepare;
    std::vector<StandIn> standIns;
    Launch launch;
    int status;
    std::string progress;
    FlashAfterStop flash;
    BootAfter boot;  // eMMC model only
    bool backupKept;
    std::vector<std::string> staged;  // on the volume, sorted, besides the patch and "kestb@ckup"
    std::vector<std::string> logged;
    std::vector<std::string> notLogged = {};
    // The sentences of the message file's "extramsg", in order, each also a line of the update log.
    std::vector<std::string> told = {};
    std::function<void(const UpdateAppliance &)> check = nullptr;
    std::string options = "";  // after the program on its command line, redirections included
};

void PrintTo(const StopCase &c, std::ostream *os) { *os << c.name; }

// The stops as they come: to the updater alone (its pid), and to its whole process group as a
// terminal sends them.
const std::string kTermToTheUpdater = "kill -TERM $(cat /tmp/updater.pid)";
std::string ToTheGroup(const std::string &sig) { return "kill -" + sig + " -$(cat /tmp/group)"; }

const std::string kVolumeBootBackup = "/volume1/kestb@ckup";
const std::string kBootFilesKept =
    "The boot files could not be restored. Their backup is kept in " + kVolumeBootBackup + ".";
// Makes the saved copy of the initrd differ from what the backup saved, as a copy that cannot be
// read back whole: the restore cannot put the initrd back.
const std::string kSpoilSavedInitrd = "echo spoilt >> " + kVolumeBootBackup + "/rd.bin";

const std::vector<std::string> kStaged = {"KestUpgrade.tar", "KestUpgradeIndexdb.txz", "KestUpgradeKesthdpackImg.txz",
                                          "KestUpgradePackages", "checksum.kest"};

std::string BaseName(const std::string &path) { return path.substr(path.rfind('/') + 1); }

std::string StandInScript(const StandIn &s)
{
    const std::string name = BaseName(s.program);
    return "#!/bin/sh\n"
           "case \"$*\" in *" +
           s.match + "*) echo >> /tmp/calls-" + name + "; [ \"$(wc -l < /tmp/calls-" + name + ")\" -eq " +
           std::to_string(s.nth) + " ] && { " + s.action + "; };; esac\nexec /tmp/real-" + name + " \"$@\"\n";
}

std::string LaunchLine(const StopCase &c)
{
    std::string line = "cp /bin/mount /tmp/binder";
    for (const StandIn &s : c.standIns) {
        const std::string name = BaseName(s.program);
        line += " && cp " + s.program + " /tmp/real-" + name + " && /tmp/binder --bind /tmp/stand-in-" + name + " " +
                s.program;
    }
    line += " && echo $$ > /tmp/group && ";
    const std::string program = std::string(kest::sim::kProgram) + (c.options.empty() ? "" : " " + c.options);
    switch (c.launch) {
    case Launch::Direct: return line + "echo $$ > /tmp/updater.pid && exec " + program;
    case Launch::Terminal: return line + "exec " + KEST_SIM_TERMINAL + " pty " + program;
    // The script stays to wait for the update: a Ctrl-C or Ctrl-\ to the group does not end it.
    case Launch::Background: return line + "trap '' INT QUIT; " + program + " & echo $! > /tmp/updater.pid; wait $!";
    }
    return line;
}

// The patch's kernel replaced by one of the same size and other bytes (each byte one up), as
// someone who can write to the patch directory may do while the run goes on.
const std::string kReplaceKernel = std::string("p=") + kest::sim::kPatchPath +
                                   "; tr '\\000-\\377' '\\001-\\377\\000' < $p/zImage > $p/zImage.new && "
                                   "mv -f $p/zImage.new $p/zImage";
const std::string kNotChecked =
    "UPDTDoPatch: [zImage] on [/dev/mtd1] is not the image checked against its line in "
    "checksum.kest";

// The system archive as the staging decompresses it with -x.
const std::string kSystemArchive = "the system archive, decompressed\n";

size_t Count(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// The backup's last copy is the FIS directory's, from "/dev/mtd5" after every other partition's: the
// 15th read of mtd5 (after the two readings of the directory's 7 records) is that copy's first, after
// the last look between two copies, and the copy goes on to its end.
void SignalCameDuringTheLastCopy(const UpdateAppliance &a)
{
    const std::string log = a.FlashLog();
    const size_t signal = log.find("mtd5 read -> SIGTERM");
    ASSERT_NE(std::string::npos, signal) << log;
    const std::string before = log.substr(0, signal), after = log.substr(signal);
    EXPECT_EQ(14u, Count(before, "mtd5 read 0x")) << log;
    for (const char *other : {"mtd0 read", "mtd1 read", "mtd2 read", "mtd3 read", "mtd4 read"})
        EXPECT_EQ(0u, Count(after, other)) << other << " after the signal:\n" << log;
    EXPECT_LT(1u, Count(after, "mtd5 read 0x")) << log;
    EXPECT_EQ(0u, Count(log, " erase ")) << log;
}

const std::string kBootBackupMark = kVolumeBootBackup + "/restore-failed";
// What a later run says when it finds the boot files' backup kept.
const std::string kBootBackupKeptEarlier =
    "An earlier update could not restore the boot files. Their backup is kept in " + kVolumeBootBackup +
    ". Once the boot files are restored, remove " + kBootBackupMark + " to update again.";

void TheBootBackupIsMarkedKept(const UpdateAppliance &a)
{
    EXPECT_EQ(kBootFilesKept + "\n", a.Collected(kBootBackupMark));
}

// The same update run again on what the run left (its flash was put back): the boot partition, the
// volume with the patch and "kestb@ckup". It ends before it changes anything, and the backup, the
// only copy of the boot files that were installed, stays as it was.
void TheKeptBootBackupOutlivesTheNextRun(const UpdateAppliance &a)
{
    TheBootBackupIsMarkedKept(a);
    const std::map<std::string, std::string> boot = FilesIn(a.out() + "/dev/sda4");
    const std::map<std::string, std::string> kept = FilesIn(a.out() + kVolumeBootBackup);
    ASSERT_EQ(kest::test::ReadFile(a.dir / "installed-boot/zImage"), kept.at("zImage"));

    UpdateAppliance second;
    second.EmmcModel();
    second.setup.collect_devices = {"sda4"};
    std::vector<kest::sim::FileSpec> &files = second.setup.disk.Find(4)->files;
    files.clear();
    for (const auto &[name, content] : boot) files.push_back({"/" + name, content});
    second.setup.binds.push_back({a.out() + "/volume1", "/volume1", false, true});
    kest::sim::Result r = second.Run();
    ASSERT_TRUE(r.error.empty()) << r.Describe();
    EXPECT_EQ(15, r.status) << r.syslog;
    EXPECT_EQ("P:-15", kest::sim::LastProgress(r));
    EXPECT_TRUE(kest::test::UpdateLogEndsWithOutcome(r, 15));
    EXPECT_NE(std::string::npos, r.files["/var/log/kestupdate.log"].find("\t" + kBootBackupKeptEarlier + "\n"));
    EXPECT_EQ("extramsg=\"" + kBootBackupKeptEarlier + "\"\n", r.files["/tmp/update.message"]);
    EXPECT_EQ(-1, kest::flashsim::FirstDifference(second.FlashBefore(), second.Flash()));
    EXPECT_EQ(std::string::npos, second.FlashLog().find(" erase ")) << second.FlashLog();
    EXPECT_TRUE(boot == FilesIn(second.out() + "/dev/sda4")) << "the boot partition";
    EXPECT_TRUE(kept == FilesIn(second.out() + kVolumeBootBackup)) << "the kept backup";
    EXPECT_FALSE(second.BackupKept());
}

// clang-format off
const std::vector<StopCase> kStopCases = {
    // --- Ctrl-\ is a stop like Ctrl-C -------------------------------------------------------------
    {"QuitToTheGroupDuringTheWrite", StopModel::Mtd, [](UpdateAppliance &a) { a.FlashControl("signal mtd1 write 3 QUIT group"); },
     {}, Launch::Direct, 20, "P:-20", FlashAfterStop::Old, BootAfter::Old, false, {},
     {"stopped by signal 3 while the flash was written", "fail to patch new binaries!!"}, {"Try to Erase MTD Partition(/dev/mtd2)"}},
    {"CtrlBackslashAtATerminalDuringTheWrite", StopModel::Mtd,
     [](UpdateAppliance &a) { a.FlashControl("signal mtd1 write 3 QUIT group"); }, {}, Launch::Terminal, 20, "P:-20",
     FlashAfterStop::Old, BootAfter::Old, false, {}, {"stopped by signal 3 while the flash was written"}},
    {"EmmcCtrlBackslashAtATerminalDuringTheWrite", StopModel::Emmc,
     [](UpdateAppliance &a) { a.FlashControl("signal mtd1 write 3 QUIT group"); }, {}, Launch::Terminal, 20, "P:-20",
     FlashAfterStop::Old, BootAfter::Old, false, {}, {"stopped by signal 3 while the flash was written"}},
    // A script's background job ignores the quit key from the start: it never stops the update.
    {"QuitToTheGroupOfTheBackgroundUpdateOfAScript", StopModel::Mtd,
     [](UpdateAppliance &a) { a.FlashControl("signal mtd1 write 3 QUIT group"); },
     {}, Launch::Background, 0, "R:0", FlashAfterStop::New, BootAfter::Old, false, kStaged,
     {"Congratulations!! The update has been completed!!"}, {"stopped by signal"}},

    // --- eMMC: the boot files are new before the flash backup -------------------------------------
    {"EmmcFlashBackupFails", StopModel::Emmc, [](UpdateAppliance &a) { a.FlashControl("fault mtd2 read 1 EIO"); }, {},
     Launch::Direct, 15, "P:-15", FlashAfterStop::Old, BootAfter::Old, true, {}, {"fail to backup old patch info "}},
    {"EmmcIntToTheGroupDuringTheFlashBackup", StopModel::Emmc,
     [](UpdateAppliance &a) { a.FlashControl("signal mtd2 read 1 INT group"); }, {}, Launch::Direct, 15, "P:-15",
     FlashAfterStop::Old, BootAfter::Old, true, {}, {"stopped by signal 2 while the flash was backed up"}, {"Try to Erase"}},
    {"EmmcCtrlCAtATerminalDuringTheFlashBackup", StopModel::Emmc,
     [](UpdateAppliance &a) { a.FlashControl("signal mtd2 read 1 INT group"); }, {}, Launch::Terminal, 15, "P:-15",
     FlashAfterStop::Old, BootAfter::Old, true, {}, {"stopped by signal 2 while the flash was backed up"}, {"Try to Erase"}},
    {"EmmcFisDirectoryUnreadable", StopModel::Emmc, [](UpdateAppliance &a) { a.FlashControl("fault mtd5 open 1 EIO"); },
     {}, Launch::Direct, 18, "P:-18", FlashAfterStop::Old, BootAfter::Old, false, {}, {"fail to get partition info"}},
    {"EmmcImagesLargerThanTheFlash", StopModel::Emmc,
     [](UpdateAppliance &a) { a.patch.images.zImage = kest::sim::GeneratedFile(9 << 20); }, {}, Launch::Direct, 19,
     "P:-19", FlashAfterStop::Old, BootAfter::Old, false, {}, {"fail to initialize patch info "}},

    // --- the boot files' backup, install and restore inside the hold ------------------------------
    // An earlier update's backup directory, which others could enter, is removed first.
    {"EmmcTermWhileTheBootFilesAreBackedUp", StopModel::Emmc,
     [](UpdateAppliance &a) { a.setup.AddFile(kVolumeBootBackup + "/zImage", "earlier\n"); },
     {{"/bin/rm", "kestb@ckup", 1, kTermToTheUpdater}}, Launch::Direct, 15, "P:-15", FlashAfterStop::Old,
     BootAfter::Old, false, {}, {"stopped by signal 15 while the boot files were backed up"}, {"failed to install images"}},
    {"EmmcCtrlCAtATerminalWhileTheBootFilesAreInstalled", StopModel::Emmc, nullptr,
     {{"/bin/cp", "/tmp/bootmnt", 1, ToTheGroup("INT")}}, Launch::Terminal, 16, "P:-16", FlashAfterStop::Old,
     BootAfter::Old, false, {}, {"stopped by signal 2 while the boot files were installed"}, {"command=[/bin/dd"}},
    // The run: started in the background, stopped when the boot partition is mounted again
    // to put the boot files back after a failed write.
    {"EmmcTermToTheBackgroundUpdateWhileTheBootFilesAreRestored", StopModel::Emmc,
     [](UpdateAppliance &a) { a.StuckForNewImage("zImage", 0x8000); },
     {{"/bin/mount", "/tmp/bootmnt", 2, kTermToTheUpdater}}, Launch::Background, 20, "P:-20", FlashAfterStop::Old,
     BootAfter::Old, false, {}, {"fail to patch new binaries!!", "Restoring [rd.gz]"}},
    {"EmmcCtrlCAtATerminalWhileTheBootFilesAreRestored", StopModel::Emmc,
     [](UpdateAppliance &a) { a.StuckForNewImage("zImage", 0x8000); },
     {{"/bin/mount", "/tmp/bootmnt", 2, ToTheGroup("INT")}}, Launch::Terminal, 20, "P:-20", FlashAfterStop::Old,
     BootAfter::Old, false, {}, {"fail to patch new binaries!!", "Restoring [rd.gz]"}},
    {"EmmcCtrlCAtATerminalDuringTheFlashRollback", StopModel::Emmc,
     [](UpdateAppliance &a) {
         a.StuckForNewImage("zImage", 0x8000);
         a.FlashControl("signal mtd1 setpart 2 INT group");
     },
     {}, Launch::Terminal, 20, "P:-20", FlashAfterStop::Old, BootAfter::Old, false, {},
     {"stopped by signal 2 while the flash was rolled back", "Restoring [rd.gz]"}},

    // --- a failed restore of the boot files is told, with the backup that is kept -----------------
    {"EmmcBootFilesNotRestoredAfterAFailedWrite", StopModel::Emmc,
     [](UpdateAppliance &a) { a.StuckForNewImage("zImage", 0x8000); },
     {{"/bin/dd", "mtd_FIS", 1, kSpoilSavedInitrd}}, Launch::Direct, 20, "P:-20", FlashAfterStop::Old,
     BootAfter::InitrdNew, false, {}, {"Restore [rd.gz] fail", "keep /volume1/kestb@ckup"}, {}, {kBootFilesKept},
     TheKeptBootBackupOutlivesTheNextRun},
    {"EmmcBootFilesNotRestoredAfterAFailedInstall", StopModel::Emmc, nullptr,
     {{"/bin/sync", "", 1, kSpoilSavedInitrd + "; exit 1"}}, Launch::Direct, 16, "P:-16", FlashAfterStop::Old,
     BootAfter::InitrdNew, false, {}, {"failed to install images", "Restore [rd.gz] fail", "keep /volume1/kestb@ckup"},
     {}, {kBootFilesKept}, TheBootBackupIsMarkedKept},
    // Neither the flash nor the boot files go back: the message names both kept copies.
    {"EmmcNeitherTheFlashNorTheBootFilesGoBack", StopModel::Emmc,
     [](UpdateAppliance &a) { a.FlashControl("fault mtd1 write 1+ EIO"); },
     {{"/bin/dd", "mtd_FIS", 1, kSpoilSavedInitrd}}, Launch::Direct, 20, "P:-20", FlashAfterStop::KernelErased,
     BootAfter::InitrdNew, true, {}, {"UPDTRollBack() fail", "Restore [rd.gz] fail", "keep /volume1/kestb@ckup"},
     {}, {kBootFilesKept, kRollbackFailed}, TheBootBackupIsMarkedKept},

    // --- the staging ------------------------------------------------------------------------------
    {"TermWhileTheMigrationCopyMountsTheSystemPartition", StopModel::Mtd, nullptr,
     {{"/bin/mount", "/tmpRoot", 1, kTermToTheUpdater}}, Launch::Direct, 26, "C:-26", FlashAfterStop::Old,
     BootAfter::Old, false, {},
     {"stopped by signal 15 while the upgrade files were staged", "Fail to move/extract hda1 and packages!!"}},
    // The Ctrl-C that used to end only the migration copy's mkdir, the run ending 0.
    {"CtrlCAtATerminalWhileTheMigrationCopyMakesItsMountPoint", StopModel::Mtd, nullptr,
     {{"/bin/mkdir", "/tmpRoot", 1, ToTheGroup("INT")}}, Launch::Terminal, 26, "C:-26", FlashAfterStop::Old,
     BootAfter::Old, false, {}, {"stopped by signal 2 while the upgrade files were staged"},
     {"fail to make directory"}},
    {"EmmcCtrlCAtATerminalDuringTheDecompression", StopModel::Emmc, nullptr,
     {{"/usr/bin/xz", "hda1.tgz", 1, ToTheGroup("INT")}}, Launch::Terminal, 26, "C:-26", FlashAfterStop::Old,
     BootAfter::Old, false, {}, {"stopped by signal 2 while the upgrade files were staged", "Restoring [rd.gz]"},
     {"UPDTExecute(/usr/bin/xz"}},
    {"TermToTheUpdaterDuringTheDecompression", StopModel::Mtd, nullptr,
     {{"/usr/bin/xz", "hda1.tgz", 1, kTermToTheUpdater}}, Launch::Direct, 26, "C:-26", FlashAfterStop::Old,
     BootAfter::Old, false, {}, {"stopped by signal 15 while the upgrade files were staged"}},
    {"CtrlBackslashAtATerminalWhileThePackagesAreMoved", StopModel::Mtd, nullptr,
     {{"/bin/mv", "packages", 1, ToTheGroup("QUIT")}}, Launch::Terminal, 26, "C:-26", FlashAfterStop::Old,
     BootAfter::Old, false, {}, {"stopped by signal 3 while the upgrade files were staged"}},
    // After the staging nothing is left to undo: the update finishes.
    {"TermAfterTheStaging", StopModel::Mtd, nullptr, {{"/bin/rm", "b@ckup", 2, kTermToTheUpdater}}, Launch::Direct, 0,
     "R:0", FlashAfterStop::New, BootAfter::Old, false, kStaged,
     {"stopped by signal 15 after the upgrade files were staged: the update is finished"}},
    {"EmmcCtrlCAtATerminalAfterTheStaging", StopModel::Emmc, nullptr, {{"/bin/rm", "b@ckup", 2, ToTheGroup("INT")}},
     Launch::Terminal, 0, "R:0", FlashAfterStop::New, BootAfter::New, false, kStaged,
     {"stopped by signal 2 after the upgrade files were staged: the update is finished"}},

    // --- a stop in the backup's last copy ---------------------------------------------------------
    // --- what ends on the flash is what the patch's list vouches for ---------------------------------
    // The kernel replaced while the flash is backed up, after its check: its write reads back as
    // other bytes than the checked ones, and the run ends as a failed write does.
    {"KernelReplacedDuringTheFlashBackup", StopModel::Mtd, nullptr, {{"/bin/dd", "mtd_FIS", 1, kReplaceKernel}},
     Launch::Direct, 20, "P:-20", FlashAfterStop::Old, BootAfter::Old, false, {},
     {kNotChecked, "Try to Update [/dev/mtd1] 3 counts failed", "fail to patch new binaries!!"}},
    {"EmmcKernelReplacedDuringTheFlashBackup", StopModel::Emmc, nullptr, {{"/bin/dd", "mtd_FIS", 1, kReplaceKernel}},
     Launch::Direct, 20, "P:-20", FlashAfterStop::Old, BootAfter::Old, false, {},
     {kNotChecked, "fail to patch new binaries!!", "Restoring [zImage]"}},

    // --- a group update has no backup to go back to -------------------------------------------------
    // A stop during its boot files' install lets the run go on: the write ends it wholly new.
    {"EmmcTermToAGroupUpdateWhileTheBootFilesAreInstalled", StopModel::Emmc, nullptr,
     {{"/bin/cp", "/tmp/bootmnt", 1, kTermToTheUpdater}}, Launch::Direct, 20, "P:-20", FlashAfterStop::New,
     BootAfter::New, false, {}, {"stopped by signal 15 while the flash was written"},
     {"stopped by signal 15 while the boot files were installed", "Restoring ["}, {}, nullptr, "-g"},

    // --- the output of a program started during the hold --------------------------------------------
    // Started with its standard input and output closed, the updater opens the decompressed
    // archive's file on the number of one of them (the system log's socket takes the first): it is
    // still xz's output, not the null device.
    {"StandardStreamsClosedDecompressedArchiveStillStaged", StopModel::Mtd,
     [](UpdateAppliance &a) { a.patch.hda1.content = kSystemArchive; }, {}, Launch::Direct, 0, "R:0",
     FlashAfterStop::New, BootAfter::Old, false, kStaged, {"Decompress hda1.tgz to KestUpgrade.tar"}, {}, {},
     [](const UpdateAppliance &a) {
         EXPECT_EQ(kSystemArchive, kest::test::ReadFile(a.out() + "/volume1/KestUpgrade.tar"));
     },
     "-x 0<&- 1>&-"},

    {"TermToTheGroupDuringTheBackupsLastCopy", StopModel::Mtd,
     [](UpdateAppliance &a) { a.FlashControl("signal mtd5 read 15 TERM group"); }, {}, Launch::Direct, 15, "P:-15",
     FlashAfterStop::Old, BootAfter::Old, true, {},
     {"stopped by signal 15 while the flash was backed up"}, {"Try to Erase"}, {}, [](const UpdateAppliance &a) {
         SignalCameDuringTheLastCopy(a);
         EXPECT_TRUE(a.CollectedExists(std::string(kest::sim::kPatchPath) + "/b@ckup/mtd_FIS Directory"));
     }},
};
// clang-format on

class StoppedRun : public ApplianceTest, public testing::WithParamInterface<StopCase> {};

TEST_P(StoppedRun, LeavesTheApplianceWhollyOldOrWhollyNew)
{
    const StopCase &c = GetParam();
    UpdateAppliance a;
    if (c.model == StopModel::Emmc) {
        a.EmmcModel();
        a.setup.collect_devices = {"sda4"};
        a.setup.collect.push_back("/tmp/bootmnt");
    }
    for (const StandIn &s : c.standIns) {
        const std::string name = BaseName(s.program);
        a.setup.AddFile("/tmp/stand-in-" + name, StandInScript(s), 0755);
        a.setup.collect.push_back("/tmp/calls-" + name);
    }
    if (c.prepare) c.prepare(a);
    std::map<std::string, std::string> bootBefore;
    for (const kest::sim::FileSpec &f : a.setup.disk.Find(4)->files) bootBefore[f.path.substr(1)] = f.content;

    kest::sim::Result r = a.RunCommand({"/bin/sh", "-c", LaunchLine(c)});
    ASSERT_TRUE(r.error.empty()) << r.Describe();
    EXPECT_EQ(c.status, r.status) << r.syslog;
    EXPECT_EQ(c.progress, kest::sim::LastProgress(r));
    for (const std::string &l : c.logged) EXPECT_NE(std::string::npos, r.syslog.find(l)) << l << "\n" << r.syslog;
    for (const std::string &l : c.notLogged) EXPECT_EQ(std::string::npos, r.syslog.find(l)) << l << "\n" << r.syslog;
    EXPECT_TRUE(kest::test::UpdateLogEndsWithOutcome(r, c.status));
    // Every stand-in met the call it was to act at.
    for (const StandIn &s : c.standIns) {
        const std::string calls = a.Collected("/tmp/calls-" + BaseName(s.program));
        EXPECT_LE(static_cast<size_t>(s.nth), calls == "<missing>" ? 0 : calls.size()) << s.program;
    }

    if (c.flash == FlashAfterStop::Old) {
        EXPECT_EQ(-1, kest::flashsim::FirstDifference(a.FlashBefore(), a.Flash()));
    } else if (c.flash == FlashAfterStop::KernelErased) {
        std::vector<uint8_t> left = a.FlashBefore();
        for (const kest::flashsim::PartitionSpec &p : a.layout.parts)
            if (p.name == "zImage") std::fill(left.begin() + p.offset, left.begin() + p.offset + p.size, 0xFF);
        EXPECT_EQ(-1, kest::flashsim::FirstDifference(left, a.Flash())) << a.FlashLog();
    } else {
        EXPECT_EQ(std::vector<std::string>{}, a.NewImageProblems());
    }
    EXPECT_EQ(std::vector<std::string>{}, a.WindowProblems());
    EXPECT_EQ(c.backupKept, a.BackupKept());

    std::vector<std::string> staged;
    for (const std::string &name : kest::test::ListDir(a.out() + "/volume1"))
        if (name != "upd@te" && name != "kestb@ckup") staged.push_back(name);
    EXPECT_EQ(c.staged, staged);

    const std::string message = r.files["/tmp/update.message"];
    const std::string log = r.files["/var/log/kestupdate.log"];
    if (c.told.empty()) {
        EXPECT_EQ(std::string::npos, message.find("kept")) << message;
    } else {
        std::string all;
        for (const std::string &sentence : c.told) {
            all += (all.empty() ? "" : " ") + sentence;
            EXPECT_NE(std::string::npos, log.find("\t" + sentence + "\n")) << log;
        }
        EXPECT_EQ("extramsg=\"" + all + "\"\n", message);
    }

    if (c.model == StopModel::Emmc) {
        // As it was, or the patch's boot files beside what the install does not replace (the new
        // list is the one the run verified); never some of each, unless the run says so.
        std::map<std::string, std::string> want = bootBefore;
        std::map<std::string, std::string> boot = FilesIn(a.out() + "/dev/sda4");
        if (c.boot == BootAfter::New) {
            for (const char *name : {"zImage", "rd.bin", "vendor"})
                want[name] = kest::test::ReadFile(a.dir / ("patch/" + std::string(name)));
            EXPECT_NE(want["checksum.kest"], boot["checksum.kest"]);
            want.erase("checksum.kest");
            boot.erase("checksum.kest");
        } else if (c.boot == BootAfter::InitrdNew) {
            want["rd.bin"] = kest::test::ReadFile(a.dir / "patch/rd.bin");
            EXPECT_TRUE(a.CollectedExists(kVolumeBootBackup + "/rd.bin")) << "the backup the message names";
        }
        EXPECT_TRUE(want == boot) << "the boot partition";
        // Unmounted again: nothing in the mount point itself.
        struct stat st {};
        if (lstat((a.out() + "/tmp/bootmnt").c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            EXPECT_EQ(std::vector<std::string>{}, kest::test::ListDir(a.out() + "/tmp/bootmnt"));
        }
    }
    if (c.check) c.check(a);
}

INSTANTIATE_TEST_SUITE_P(Cases, StoppedRun, testing::ValuesIn(kStopCases),
                         [](const testing::TestParamInfo<StopCase> &info) { return std::string(info.param.name); });

}  // namespace
