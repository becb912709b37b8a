// The built `updater` run as a whole inside the simulated appliance: every result code with its stage
// letter, what the run leaves in the flash, on the boot partition and on the volume, its exit status
// and its update log.
#include <sys/syscall.h>

#include <cctype>
#include <cerrno>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "build_paths.h"
#include "update_run_fixture.h"

namespace {

using kest::test::ApplianceTest;
using kest::test::kRollbackFailed;
using kest::test::UpdateAppliance;

// What the flash must hold after the run: the images before it, the patch's, or neither (a rollback
// that could not write the old images back).
enum class FlashAfterRun { Old, New, Neither };
// What becomes of the flash backup "b@ckup" in the patch directory.
enum class Backup { None, Kept, Removed };

struct CodeCase {
    const char *name;
    std::function<void(UpdateAppliance &)> prepare;
    std::vector<std::string> options;
    int status;
    std::string progress;
    FlashAfterRun flash;
    Backup backup;
    std::vector<std::string> logged;
    std::string shell = "";  // run through "/bin/sh -c" instead of the program itself
    // Paths outside the patch directory and the staged names, with what they must hold afterwards
    // ("<missing>": nothing there).
    std::vector<std::pair<std::string, std::string>> left = {};
    std::vector<std::string> notLogged = {};  // lines the system log must not hold
};

void PrintTo(const CodeCase &c, std::ostream *os) { *os << c.name; }

// 274 characters: longer than the patch directory's buffer.
const std::string kLongDir = "/tmp/" + std::string(130, 'd') + "/" + std::string(130, 'e');

// 270 characters: a patch directory whose absolute path getcwd cannot give in the patch directory's
// buffer.
const std::string kLongPatch = "/volume1/" + std::string(130, 'p') + "/" + std::string(130, 'q');

// The write of the initrd's partition begins with this line.
const std::string kInitrdErased = "Try to Erase MTD Partition(/dev/mtd2)";

// The backup's copy of the partition after the initrd's: a stop during the initrd's copy ends
// the backup before it.
const std::string kVendorSaved = "b@ckup/mtd_vendor";

// The program run with its output on a pipe ("pipe") or a terminal ("pty") that goes away when a
// stop signal reaches its process group.
std::string OnTerminal(const std::string &kind)
{
    return std::string("exec ") + KEST_SIM_TERMINAL + " " + kind + " " + kest::sim::kProgram;
}

std::string CopyProgramTo(const std::string &path)
{
    return "mkdir -p \"$(dirname " + path + ")\" && cp " + kest::sim::kProgram + " " + path + " && exec " + path;
}

// clang-format off
const std::vector<CodeCase> kCodeCases = {
    {"Success", nullptr, {}, 0, "R:0", FlashAfterRun::New, Backup::Removed,
     {"fail to malloc mtd driver buffer, error = 38", "Congratulations!! The update has been completed!!"}},
    {"FinalLetterS", nullptr, {"-s"}, 0, "S:0", FlashAfterRun::New, Backup::Removed, {}},
    // Without the right to read its own directory the run has nowhere to return to.
    {"CurrentDirectoryUnreadable", nullptr, {}, 1, "A:-1", FlashAfterRun::Old, Backup::None,
     {"fail to open current directory. errno=13"},
     std::string("mkdir -m 000 /tmp/locked && cd /tmp/locked && exec setpriv --bounding-set -dac_override,-dac_read_search ") +
         kest::sim::kProgram},
    {"NoReturnToDirectory", [](UpdateAppliance &a) { a.setup.faults = {{SYS_fchdir, EIO}}; }, {}, 2, "R:-2",
     FlashAfterRun::New, Backup::Removed, {"Congratulations!! The update has been completed!!"}},
    {"PatchDirectoryIsRoot", nullptr, {}, 3, "A:-3", FlashAfterRun::Old, Backup::None, {"fail to chdir, errno = 2"},
     CopyProgramTo("/updater")},
    // Cut to its buffer, this start path would name an ancestor of the patch directory.
    {"StartPathTooLong", nullptr, {}, 3, "A:-3", FlashAfterRun::Old, Backup::None, {"fail to chdir, errno = 36"},
     CopyProgramTo(kLongDir + "/updater")},
    // Started by a path relative to the volume: the flash stage comes back to the directory that was
    // entered and checked, by its absolute path.
    {"RelativeStartPath", nullptr, {}, 0, "R:0", FlashAfterRun::New, Backup::Removed, {},
     "cd /volume1 && exec upd@te/updater"},
    // A directory of the same name inside the patch is only a name there: its bootloader script never
    // runs and its kernel is never written.
    {"RelativeStartPathBesideASubdirectoryOfTheSameName",
     [](UpdateAppliance &a) {
         a.patch.uboot_script = "echo checked > /tmp/bootloader-script\n";
         a.setup.collect.push_back("/tmp/bootloader-script");
     },
     {}, 0, "R:0", FlashAfterRun::New, Backup::Removed, {},
     "cp -a /volume1/upd@te /tmp/inner && echo 'echo inner > /tmp/bootloader-script' > /tmp/inner/uboot_do_upd.sh && "
     "head -c 65536 /dev/urandom > /tmp/inner/zImage && mv /tmp/inner /volume1/upd@te/upd@te && "
     "cd /volume1 && exec upd@te/updater",
     {{"/tmp/bootloader-script", "checked\n"}}},
    // Without its absolute path no command can name the patch directory; the removal of "b@ckup",
    // which runs from "/", would take a planted "/b@ckup" instead.
    {"PatchDirectoryPathTooLongForGetcwd",
     [](UpdateAppliance &a) {
         a.patch_path = kLongPatch;
         a.setup.collect.push_back("/b@ckup");
     },
     {}, 3, "A:-3", FlashAfterRun::Old, Backup::None, {"fail to getcwd, errno = 34"},
     "mkdir /b@ckup && echo planted > /b@ckup/file && cd " + kLongPatch + " && exec ./updater",
     {{"/b@ckup/file", "planted\n"}}},
    // A volume named relative to the patch directory: staged files are removed there, not from "/"
    // where the removal runs.
    {"RelativeVolumeStagingFails",
     [](UpdateAppliance &a) {
         a.patch.hda1.stream = "this is no xz stream";
         a.setup.collect.push_back("/vol");
     },
     {}, 26, "C:-26", FlashAfterRun::Old, Backup::Removed, {"Fail to move/extract hda1 and packages!!"},
     "mkdir -p /vol/KestUpgradePackages /volume1/upd@te/vol/KestUpgradePackages && "
     "echo planted > /vol/KestUpgradePackages/file && echo earlier > /volume1/upd@te/vol/KestUpgradePackages/file && "
     "cd /volume1/upd@te && exec ./updater -x -v vol",
     {{"/vol/KestUpgradePackages/file", "planted\n"}, {"/volume1/upd@te/vol/KestUpgradePackages", "<missing>"}}},
    {"SystemPartitionNotMountable",
     [](UpdateAppliance &a) {
         a.setup.network_install = true;
         a.setup.disk.Find(1)->fs.clear();
     },
     {}, 5, "A:-5", FlashAfterRun::Old, Backup::None, {}},
    {"SystemVersionUnreadable", [](UpdateAppliance &a) { a.setup.system.version.Erase("majorversion"); }, {}, 6,
     "A:-6", FlashAfterRun::Old, Backup::None, {}},
    {"PatchVersionEmpty", [](UpdateAppliance &a) { a.patch.version.text = ""; }, {}, 7, "A:-7", FlashAfterRun::Old,
     Backup::None, {}},
    {"SystemWithoutIdentity", [](UpdateAppliance &a) { a.setup.system.kestinfo.Erase("unique"); }, {}, 8, "A:-8",
     FlashAfterRun::Old, Backup::None, {}},
    {"PatchWithoutIdentity", [](UpdateAppliance &a) { a.patch.version.omitted = {"unique"}; }, {}, 9, "A:-9",
     FlashAfterRun::Old, Backup::None, {}},
    {"OlderBuild", [](UpdateAppliance &a) { a.patch.version.buildnumber = "7000"; }, {}, 10, "A:-10",
     FlashAfterRun::Old, Backup::None, {"fail to analyze, error = 10"}},
    {"OtherIdentity", [](UpdateAppliance &a) { a.patch.version.unique = "kest_other"; }, {}, 12, "A:-12",
     FlashAfterRun::Old, Backup::None, {}},
    {"SmallUpdateOfAnEmptyVersion", [](UpdateAppliance &a) { a.patch.version.text = ""; }, {"-r", "/volume1"}, 12,
     "A:-12", FlashAfterRun::Old, Backup::None, {"the file [/volume1/upd@te/VERSION] is not exist"}},
    // Root reads it all the same: the owner's read permission is what the check asks for.
    {"SmallUpdateOfAVersionTheOwnerCannotRead", nullptr, {}, 12, "A:-12", FlashAfterRun::Old, Backup::None,
     {"the file [/volume1/upd@te/VERSION] is not exist"},
     std::string("chmod 0044 ") + kest::sim::kPatchPath + "/VERSION && exec " + kest::sim::kProgram + " -r /volume1"},
    {"SmallUpdateOfOtherIdentity", [](UpdateAppliance &a) { a.patch.version.unique = "kest_other"; },
     {"-r", "/volume1"}, 12, "A:-12", FlashAfterRun::Old, Backup::None, {"fail to analyze smallupdate Unique"}},
    {"MajorVersionBelowTwo", [](UpdateAppliance &a) { a.patch.version.majorversion = "1"; }, {}, 13, "A:-13",
     FlashAfterRun::Old, Backup::None, {}},
    {"FlashBackupFails", [](UpdateAppliance &a) { a.FlashControl("fault mtd1 read 1 EIO"); }, {}, 15, "P:-15",
     FlashAfterRun::Old, Backup::Kept, {"fail to backup old patch info "}},
    {"SystemPartitionTooSmall", [](UpdateAppliance &a) { a.patch.version.extractsize = "99999999"; }, {}, 16,
     "A:-16", FlashAfterRun::Old, Backup::None, {}},
    {"FisDirectoryUnreadable", [](UpdateAppliance &a) { a.FlashControl("fault mtd5 open 1 EIO"); }, {}, 18,
     "P:-18", FlashAfterRun::Old, Backup::None, {"fail to get partition info"}},
    // The directory's size was read; the records themselves cannot be.
    {"FisDirectorySecondReadFails", [](UpdateAppliance &a) { a.FlashControl("fault mtd5 open 2 EIO"); }, {}, 18,
     "P:-18", FlashAfterRun::Old, Backup::None, {"fail to get partition info"}},
    {"ImagesLargerThanTheFlash", [](UpdateAppliance &a) { a.patch.images.zImage = kest::sim::GeneratedFile(9 << 20); },
     {}, 19, "P:-19", FlashAfterRun::Old, Backup::None, {"fail to initialize patch info "}},
    {"VersionPathBlocked",
     [](UpdateAppliance &a) {
         a.setup.SetVersion("majorversion", "4").SetVersion("minorversion", "0").SetVersion("buildnumber", "3000");
     },
     {}, 20, "A:-20", FlashAfterRun::Old, Backup::None, {}},
    // A bit of the kernel's partition that never programs: every attempt fails, the flash goes back.
    {"FlashWriteFails", [](UpdateAppliance &a) { a.StuckForNewImage("zImage", 0x10000); }, {}, 20, "P:-20",
     FlashAfterRun::Old, Backup::Removed, {"fail to patch new binaries!!"}},
    // The byte holds back bits of both images: the rollback cannot put the kernel back either, and
    // its saved images are the only good copy left.
    {"FlashWriteAndRollbackFail", [](UpdateAppliance &a) { a.FlashControl("stuck 0x50000 0xFF"); }, {}, 20, "P:-20",
     FlashAfterRun::Neither, Backup::Kept, {"UPDTRollBack() fail", "the flash could not be rolled back"}},
    // Stop signals while the flash is written: the partition being written is finished and no
    // further one begins, the partitions go back and the run ends as failed.
    {"TermDuringTheWrite", [](UpdateAppliance &a) { a.FlashControl("signal mtd1 write 3 TERM"); }, {}, 20, "P:-20",
     FlashAfterRun::Old, Backup::Removed, {"stopped by signal 15 while the flash was written"}, "", {},
     {kInitrdErased}},
    // As a Ctrl-C reaches them: the updater and every program it runs.
    {"IntToTheGroupDuringTheWrite", [](UpdateAppliance &a) { a.FlashControl("signal mtd1 write 3 INT group"); }, {},
     20, "P:-20", FlashAfterRun::Old, Backup::Removed, {"stopped by signal 2 while the flash was written"}, "", {},
     {kInitrdErased}},
    {"CtrlCAtATerminalDuringTheWrite", [](UpdateAppliance &a) { a.FlashControl("signal mtd1 write 3 INT group"); },
     {}, 20, "P:-20", FlashAfterRun::Old, Backup::Removed, {"stopped by signal 2 while the flash was written"},
     OnTerminal("pty"), {}, {kInitrdErased}},
    // The Ctrl-C also ends the reader of "updater 2>&1 | tee log", and a dropped session hangs up
    // the terminal: the rollback's dd writes its statistics into neither.
    {"IntToTheGroupWithTheOutputPipedToAReaderThatEnds",
     [](UpdateAppliance &a) { a.FlashControl("signal mtd1 write 3 INT group"); }, {}, 20, "P:-20", FlashAfterRun::Old,
     Backup::Removed, {"stopped by signal 2 while the flash was written"}, OnTerminal("pipe")},
    {"HangUpOfTheTerminalDuringTheWrite", [](UpdateAppliance &a) { a.FlashControl("signal mtd1 write 3 HUP group"); },
     {}, 20, "P:-20", FlashAfterRun::Old, Backup::Removed, {"stopped by signal 1 while the flash was written"},
     OnTerminal("pty")},
    // Nothing is erased yet: the run ends at once, as a backup that did not complete, and the
    // flash is as it was.
    {"TermToTheGroupDuringTheBackup", [](UpdateAppliance &a) { a.FlashControl("signal mtd2 read 1 TERM group"); }, {},
     15, "P:-15", FlashAfterRun::Old, Backup::Kept,
     {"stopped by signal 15 while the flash was backed up", "fail to backup old patch info "}, "", {},
     {kVendorSaved, "Try to Erase"}},
    {"CtrlCAtATerminalDuringTheBackup", [](UpdateAppliance &a) { a.FlashControl("signal mtd2 read 1 INT group"); },
     {}, 15, "P:-15", FlashAfterRun::Old, Backup::Kept, {"stopped by signal 2 while the flash was backed up"},
     OnTerminal("pty"), {}, {kVendorSaved, "Try to Erase"}},
    // A stop signal ignored from the start (nohup, or a script's background job) never stopped the
    // program and does not now: the update completes.
    {"HupToANohupUpdateDuringTheWrite", [](UpdateAppliance &a) { a.FlashControl("signal mtd1 write 3 HUP"); }, {}, 0,
     "R:0", FlashAfterRun::New, Backup::Removed, {"Congratulations!! The update has been completed!!"},
     std::string("exec nohup ") + kest::sim::kProgram, {}, {"stopped by signal"}},
    {"HupToTheGroupOfANohupUpdate", [](UpdateAppliance &a) { a.FlashControl("signal mtd1 write 3 HUP group"); }, {},
     0, "R:0", FlashAfterRun::New, Backup::Removed, {"Congratulations!! The update has been completed!!"},
     std::string("exec nohup ") + kest::sim::kProgram, {}, {"stopped by signal"}},
    {"IntToTheBackgroundUpdateOfAScript", [](UpdateAppliance &a) { a.FlashControl("signal mtd1 write 3 INT"); }, {}, 0,
     "R:0", FlashAfterRun::New, Backup::Removed, {"Congratulations!! The update has been completed!!"},
     std::string(kest::sim::kProgram) + " & wait $!", {}, {"stopped by signal"}},
    // The script ignores the Ctrl-C as well, so that it stays to wait for the update.
    {"IntToTheGroupOfTheBackgroundUpdateOfAScript",
     [](UpdateAppliance &a) { a.FlashControl("signal mtd1 write 3 INT group"); }, {}, 0, "R:0", FlashAfterRun::New,
     Backup::Removed, {"Congratulations!! The update has been completed!!"},
     std::string("trap '' INT; ") + kest::sim::kProgram + " & wait $!", {}, {"stopped by signal"}},
    {"HupAfterTheLastPartitionWasWritten", [](UpdateAppliance &a) { a.FlashControl("signal mtd5 setfis 4 HUP"); }, {},
     20, "P:-20", FlashAfterRun::Old, Backup::Removed, {"stopped by signal 1 while the flash was written"}},
    {"IntDuringTheRollback",
     [](UpdateAppliance &a) {
         a.StuckForNewImage("zImage", 0x10000);
         a.FlashControl("signal mtd1 setpart 2 INT");
     },
     {}, 20, "P:-20", FlashAfterRun::Old, Backup::Removed,
     {"fail to patch new binaries!!", "stopped by signal 2 while the flash was rolled back"}},
    // A group update has no backup to go back to: the write is finished, and the run ends as failed.
    {"TermDuringTheWriteOfAGroupUpdate", [](UpdateAppliance &a) { a.FlashControl("signal mtd1 write 3 TERM"); },
     {"-g"}, 20, "P:-20", FlashAfterRun::New, Backup::None, {"stopped by signal 15 while the flash was written"}},
    {"DriverBufferNotReserved", [](UpdateAppliance &a) { a.setup.faults = {{405, EPERM}}; }, {}, 23, "A:-23",
     FlashAfterRun::Old, Backup::None, {"fail to malloc mtd driver buffer, error = 1"}},
    {"DriverBufferNotReleased",
     [](UpdateAppliance &a) {
         a.patch.noflashupdate = true;
         a.setup.faults = {{405, EPERM}};
     },
     {}, 23, "R:-23", FlashAfterRun::Old, Backup::None, {"Congratulations!! The update has been completed!!"}},
    {"StagingFails",
     [](UpdateAppliance &a) { a.patch.hda1.stream = "this is no xz stream"; }, {"-x"}, 26, "C:-26",
     FlashAfterRun::Old, Backup::Removed, {"Fail to move/extract hda1 and packages!!"}},
    {"MigrationCopyFailsOnDualHead",
     [](UpdateAppliance &a) {
         a.setup.EnableSwitch("support_dual_head");
         a.setup.disk.Find(1)->fs.clear();
     },
     {}, 61, "C:-61", FlashAfterRun::Old, Backup::Removed, {"Failed to backup image"}},
    {"MigrationCopyFailsElsewhere", [](UpdateAppliance &a) { a.setup.disk.Find(1)->fs.clear(); }, {}, 0, "R:0",
     FlashAfterRun::New, Backup::Removed, {}},
    // The bootloader comparison cannot read the flash: no checksum is no match, the new one is written.
    {"BootloaderUnreadableForTheComparison", [](UpdateAppliance &a) { a.FlashControl("fault mtd0 read 1 EIO"); }, {},
     0, "R:0", FlashAfterRun::New, Backup::Removed, {"Fail to get checksum", "UPDTDoPatch: Finish updating [RedBoot]"}},
    // As a cut between the bootloader's read-back and its entry leaves it: the image in place, the
    // entry with the old data length. The entry is written, the bootloader is not.
    {"BootloaderInPlaceWithItsOldEntry",
     [](UpdateAppliance &a) {
         const std::vector<uint8_t> installed = kest::flashsim::PartitionImage("RedBoot", 0x02E000);
         a.patch.images.redboot_msys.content = std::string(installed.begin(), installed.end()) + std::string(0x1000, '\xFF');
     },
     {}, 0, "R:0", FlashAfterRun::New, Backup::Removed,
     {"Skipping RedBoot.msys due to the checksum matches", "UPDTDoPatch: Finish updating [RedBoot]"}},
    // The same bootloader entry corrected, then the write fails: the rollback gives the entry back
    // too, and the flash is as it was, byte for byte.
    {"BootloaderInPlaceWithItsOldEntryRolledBack",
     [](UpdateAppliance &a) {
         const std::vector<uint8_t> installed = kest::flashsim::PartitionImage("RedBoot", 0x02E000);
         a.patch.images.redboot_msys.content = std::string(installed.begin(), installed.end()) + std::string(0x1000, '\xFF');
         a.StuckForNewImage("zImage", 0x10000);
     },
     {}, 20, "P:-20", FlashAfterRun::Old, Backup::Removed,
     {"Skipping RedBoot.msys due to the checksum matches", "UPDTDoPatch: Finish updating [RedBoot]",
      "fail to patch new binaries!!"}},
    {"KernelGrowsIntoTheInitrd",
     [](UpdateAppliance &a) { kest::sim::UseMovingPatch(a.patch, kest::sim::MovingPatch::KernelGrows); }, {}, 0,
     "R:0", FlashAfterRun::New, Backup::Removed, {"NEED RESIZE THE PARTITION"}},
    {"KernelShrinksAndTheInitrdGrows",
     [](UpdateAppliance &a) { kest::sim::UseMovingPatch(a.patch, kest::sim::MovingPatch::KernelShrinks); }, {}, 0,
     "R:0", FlashAfterRun::New, Backup::Removed, {"NEED RESIZE THE PARTITION"}},
    // What a cut in a partition move used to leave: the kernel's record grown over the initrd's.
    // Written as it is, the initrd would land on the kernel's tail; nothing is written.
    {"OverlappingRecordsAreRefused",
     [](UpdateAppliance &a) {
         a.layout.parts[1] = {"zImage", 0x040000, 0x200000, 0x1A3F21};
         kest::sim::UseMovingPatch(a.patch, kest::sim::MovingPatch::KernelGrows);
     },
     {}, 19, "P:-19", FlashAfterRun::Old, Backup::None, {"partitions [zImage] and [rd.gz] overlap"}},
};
// clang-format on

class ResultCode : public ApplianceTest, public testing::WithParamInterface<CodeCase> {};

TEST_P(ResultCode, StatusLetterFlashAndLog)
{
    const CodeCase &c = GetParam();
    UpdateAppliance a;
    if (c.prepare) c.prepare(a);
    kest::sim::Result r = c.shell.empty() ? a.Run(c.options) : a.RunCommand({"/bin/sh", "-c", c.shell});
    ASSERT_TRUE(r.error.empty()) << r.Describe();
    EXPECT_EQ(c.status, r.status) << r.syslog;
    EXPECT_EQ(c.progress, kest::sim::LastProgress(r));
    for (const std::string &line : c.logged)
        EXPECT_NE(std::string::npos, r.syslog.find(line)) << line << "\n" << r.syslog;
    for (const std::string &line : c.notLogged)
        EXPECT_EQ(std::string::npos, r.syslog.find(line)) << line << "\n" << r.syslog;

    const std::string log = r.files["/var/log/kestupdate.log"];
    EXPECT_NE(std::string::npos, log.find(kest::test::OutcomeLine(c.status))) << log;

    if (c.flash == FlashAfterRun::Old) {
        EXPECT_EQ(-1, kest::flashsim::FirstDifference(a.FlashBefore(), a.Flash()));
    } else if (c.flash == FlashAfterRun::New) {
        EXPECT_EQ(std::vector<std::string>{}, a.NewImageProblems());
    } else {
        EXPECT_NE(-1, kest::flashsim::FirstDifference(a.FlashBefore(), a.Flash()));
        EXPECT_NE(std::vector<std::string>{}, a.NewImageProblems());
    }
    EXPECT_EQ(std::vector<std::string>{}, a.WindowProblems());
    EXPECT_EQ(c.backup == Backup::Kept, a.BackupKept());
    for (const auto &[path, content] : c.left) {
        if (content == "<missing>") {
            EXPECT_FALSE(a.CollectedExists(path)) << path;
        } else {
            EXPECT_EQ(content, a.Collected(path)) << path;
        }
    }

    // Only a rollback that failed says so, in the update log and to the user, with where the
    // saved images are.
    const std::string message = r.files["/tmp/update.message"];
    if (c.flash == FlashAfterRun::Neither) {
        EXPECT_NE(std::string::npos, log.find("\t" + kRollbackFailed + "\n")) << log;
        EXPECT_EQ("extramsg=\"" + kRollbackFailed + "\"\n", message);
    } else {
        EXPECT_EQ(std::string::npos, log.find("rolled back")) << log;
        EXPECT_EQ(std::string::npos, message.find("rolled back")) << message;
    }
    if (c.backup == Backup::Removed) {
        EXPECT_NE(std::string::npos, r.syslog.find("/bin/dd")) << "the partitions were saved first";
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ResultCode, testing::ValuesIn(kCodeCases),
                         [](const testing::TestParamInfo<CodeCase> &info) { return std::string(info.param.name); });

}  // namespace

namespace {

// A failed update from build 7135 takes the upgrade mark off the package services; other builds and
// other services are left as they are.
struct ResetCase {
    const char *name;
    const char *build;
    const char *logged;
    const char *packageCustom;  // the package service's runtime file afterwards
};

void PrintTo(const ResetCase &c, std::ostream *os) { *os << c.name; }

class UpgradeReason : public ApplianceTest, public testing::WithParamInterface<ResetCase> {};

TEST_P(UpgradeReason, FailureTailOfAFailedUpdate)
{
    const ResetCase &c = GetParam();
    constexpr const char *kDefinition =
        R"({"auto_start":"yes","init_job_map":{"upstart":["job"]},"required_resource":{"volume":["v1"],"share":["s1"]})";
    constexpr const char *kMarked = R"({"custom":["nvx-upgrade","keep"]})";
    UpdateAppliance a;
    a.setup.SetVersion("buildnumber", c.build);
    a.patch.version.unique = "kest_other";  // fails the analysis with 12
    a.setup.AddFile("/usr/kest/etc/kestservice.d/pkg.cfg", std::string(kDefinition) + R"(,"is_package":"yes"})");
    a.setup.AddFile("/run/kestservice/service/pkg.cfg", kMarked);
    a.setup.AddFile("/usr/kest/etc/kestservice.d/plain.cfg", std::string(kDefinition) + "}");
    a.setup.AddFile("/run/kestservice/service/plain.cfg", kMarked);
    a.setup.collect = {"/run/kestservice/service"};
    kest::sim::Result r = a.Run();
    ASSERT_TRUE(r.error.empty()) << r.Describe();
    EXPECT_EQ(12, r.status);
    EXPECT_NE(std::string::npos, r.syslog.find(c.logged)) << r.syslog;
    auto compact = [](std::string text) {
        std::erase_if(text, [](char ch) { return isspace(static_cast<unsigned char>(ch)); });
        return text;
    };
    EXPECT_EQ(c.packageCustom, compact(a.Collected("/run/kestservice/service/pkg.cfg")));
    EXPECT_EQ(kMarked, compact(a.Collected("/run/kestservice/service/plain.cfg")));
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Cases, UpgradeReason,
    testing::Values(ResetCase{"Build7135", "7135", "Start reset reason for v.7135 ", R"({"custom":["keep"]})"},
                    ResetCase{"OtherBuild", "7300", "No need to reset reason for v.7300 ",
                              R"({"custom":["nvx-upgrade","keep"]})"}),
    [](const testing::TestParamInfo<ResetCase> &info) { return std::string(info.param.name); });
// clang-format on

}  // namespace

namespace {

// What a successful run leaves on the volume, on the system partition and in the flash, by mode.
struct StagingCase {
    const char *name;
    std::vector<std::string> options;
    bool noflashupdate;
    std::vector<std::string> staged;  // on the data volume, sorted; "upd@te" is the patch itself
    bool migrationCopy;               // "/.kest/patch" on the system partition
    FlashAfterRun flash;
    bool backedUp;            // the partitions were saved before the write
    uint64_t volumeSize = 0;  // 0: the default volume, with room to decompress
};

void PrintTo(const StagingCase &c, std::ostream *os) { *os << c.name; }

const std::vector<std::string> kStagedArchive = {
    "KestUpgrade.tar.gz",  "KestUpgradeIndexdb.txz", "KestUpgradeKesthdpackImg.txz",
    "KestUpgradePackages", "checksum.kest",          "upd@te"};
const std::vector<std::string> kStagedTar = {
    "KestUpgrade.tar",     "KestUpgradeIndexdb.txz", "KestUpgradeKesthdpackImg.txz",
    "KestUpgradePackages", "checksum.kest",          "upd@te"};

class StagedRun : public ApplianceTest, public testing::WithParamInterface<StagingCase> {};

TEST_P(StagedRun, VolumeSystemPartitionAndFlash)
{
    const StagingCase &c = GetParam();
    UpdateAppliance a;
    a.patch.noflashupdate = c.noflashupdate;
    a.setup.collect_devices = {"sda1"};
    if (c.volumeSize != 0) a.setup.volumes[0].size = c.volumeSize;
    kest::sim::Result r = a.Run(c.options);
    ASSERT_TRUE(r.error.empty()) << r.Describe();
    ASSERT_EQ(0, r.status) << r.syslog;
    EXPECT_EQ(c.staged, kest::test::ListDir(a.out() + "/volume1"));
    EXPECT_EQ(c.migrationCopy, a.CollectedExists("/dev/sda1/.kest/patch/checksum.kest"));
    if (c.flash == FlashAfterRun::Old) {
        EXPECT_EQ(-1, kest::flashsim::FirstDifference(a.FlashBefore(), a.Flash()));
        EXPECT_EQ(std::string::npos, r.syslog.find("==== Start flash update ===="));
    } else {
        EXPECT_EQ(std::vector<std::string>{}, a.NewImageProblems());
        EXPECT_NE(std::string::npos, r.syslog.find("==== Start flash update ====")) << r.syslog;
    }
    EXPECT_EQ(c.backedUp,
              r.syslog.find("/bin/dd") != std::string::npos && r.syslog.find("b@ckup/mtd_zImage") != std::string::npos);
    EXPECT_FALSE(a.CollectedExists(std::string(kest::sim::kPatchPath) + "/b@ckup"));
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Cases, StagedRun,
    // The flash backup takes 8 MiB of the small volume, leaving less than 10 MB beyond the extract
    // sizes: the archive is moved, not decompressed.
    testing::Values(StagingCase{"Full", {}, false, kStagedTar, true, FlashAfterRun::New, true},
                    StagingCase{"FullOnASmallVolume", {}, false, kStagedArchive, true, FlashAfterRun::New, true,
                                18 << 20},
                    StagingCase{"DecompressedOnASmallVolume", {"-x"}, false, kStagedTar, true, FlashAfterRun::New, true,
                                18 << 20},
                    StagingCase{"NoFlashUpdate", {}, true, kStagedTar, true, FlashAfterRun::Old, false},
                    StagingCase{"Group", {"-g"}, false, {"upd@te"}, false, FlashAfterRun::New, false},
                    StagingCase{"Small", {"-r", "/volume1"}, false, {"upd@te"}, false, FlashAfterRun::New, true},
                    StagingCase{"GroupSmall", {"-g", "-r", "/volume1"}, false, {"upd@te"}, false, FlashAfterRun::New, false}),
    [](const testing::TestParamInfo<StagingCase> &info) { return std::string(info.param.name); });
// clang-format on

}  // namespace
