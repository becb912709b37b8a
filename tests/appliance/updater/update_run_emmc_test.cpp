// Whole update runs on an eMMC model: the boot files on the boot partition "/dev/sda4" and the flash
// after success and after each failure, and the mount point "/tmp/bootmnt" that anyone could plant
// something at.
#include <sys/stat.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "update_run_fixture.h"

namespace {

using kest::test::ApplianceTest;
using kest::test::FilesIn;
using kest::test::FlashAfter;
using kest::test::UpdateAppliance;

enum class BootFiles { Installed, Patch };

struct EmmcCase {
    const char *name;
    std::function<void(UpdateAppliance &)> prepare;
    std::vector<std::string> options;
    int status;
    std::string progress;
    BootFiles boot;
    FlashAfter flash;
    std::vector<std::string> logged;
    std::string before = "";                                       // shell commands run before the program
    std::function<void(const UpdateAppliance &)> check = nullptr;  // what else the run must have left
};

// The boot partition with the RAM disk under its partition name "rd.gz" and no "rd.bin", its list
// naming it so.
void RamdiskAsRdGz(UpdateAppliance &a)
{
    std::vector<kest::sim::FileSpec> &files = a.setup.disk.Find(4)->files;
    for (kest::sim::FileSpec &f : files) {
        if (f.path == "/rd.bin") f.path = "/rd.gz";
    }
    kest::test::TempDir dir;
    for (const kest::sim::FileSpec &f : files) {
        if (f.path != "/checksum.kest") kest::test::WriteFile(dir.path() + f.path, f.content);
    }
    kest::sim::WriteChecksumList(dir.path(), {"zImage", "rd.gz", "vendor"}, false);
    for (kest::sim::FileSpec &f : files) {
        if (f.path == "/checksum.kest") f.content = kest::test::ReadFile(dir / "checksum.kest");
    }
}

// Once the boot files are saved and installed (the flash stage under way), the saved kernel is
// replaced by another file at its name; the run's later failure puts the boot files back.
const char *const kSwapSavedKernel =
    "{ ( while :; do IFS= read -r l < /tmp/update.progress; case \"$l\" in P:[6-9]*|P:100*) break;; esac; done; "
    "echo swapped > /volume1/k && mv -f /volume1/k /volume1/kestb@ckup/zImage ) & }";

void SwapHappened(const UpdateAppliance &a)
{
    EXPECT_EQ("swapped\n", a.Collected("/volume1/kestb@ckup/zImage")) << "the swap came too late";
}

void LeftEmpty(const UpdateAppliance &a)
{
    EXPECT_EQ(std::vector<std::string>{}, kest::test::ListDir(a.out() + "/volume1/elsewhere"));
}

void VolumeUsersDirectoryKept(const UpdateAppliance &a)
{
    EXPECT_EQ(std::vector<std::string>{"theirs"}, kest::test::ListDir(a.out() + "/volume1/kestb@ckup"));
    EXPECT_EQ("theirs\n", a.Collected("/volume1/kestb@ckup/theirs"));
}

void PrintTo(const EmmcCase &c, std::ostream *os) { *os << c.name; }

// clang-format off
const std::vector<EmmcCase> kEmmcCases = {
    {"Success", nullptr, {}, 0, "R:0", BootFiles::Patch, FlashAfter::New, {"The Emmc exist."}},
    // The boot list keeps describing the installed files, so new boot files fail their verification
    // and are put back.
    {"SmallUpdateKeepsBootList", nullptr, {"-r", "/volume1"}, 21, "P:-21", BootFiles::Installed, FlashAfter::Old,
     {"failed to verify images"}},
    // Installed into the bare mount point, the files would never reach the partition.
    {"BootPartitionNotMountable", [](UpdateAppliance &a) {
         a.setup.disk.Find(4)->fs.clear();
         a.setup.disk.Find(4)->files.clear();
     }, {}, 16, "P:-16",
     BootFiles::Installed, FlashAfter::Old, {"Fail to mount volume [/dev/sda4] on [/tmp/bootmnt]"}},
    {"LinkPlantedAtMountPoint", nullptr, {}, 16, "P:-16", BootFiles::Installed, FlashAfter::Old,
     {"[/tmp/bootmnt] is not a directory of root, refusing to mount on it"},
     "mkdir /volume1/elsewhere && ln -s /volume1/elsewhere /tmp/bootmnt"},
    {"DirectoryOfAnotherUserAtMountPoint", nullptr, {}, 16, "P:-16", BootFiles::Installed, FlashAfter::Old,
     {"[/tmp/bootmnt] is not a directory of root, refusing to mount on it"},
     "mkdir /tmp/bootmnt && chown 65534 /tmp/bootmnt"},
    {"FilePlantedAtMountPoint", nullptr, {}, 16, "P:-16", BootFiles::Installed, FlashAfter::Old,
     {"Fail to make directory [/tmp/bootmnt]"}, "echo planted > /tmp/bootmnt"},
    {"AlreadyMounted", nullptr, {}, 0, "R:0", BootFiles::Patch, FlashAfter::New,
     {"root [/dev/sda4] is already mounted on [/tmp/bootmnt]"}, "mkdir /tmp/bootmnt && mount /dev/sda4 /tmp/bootmnt"},
    {"BootFileMissingFromPatch", [](UpdateAppliance &a) { a.patch.images.rd_bin.present = false; }, {}, 19, "P:-19",
     BootFiles::Installed, FlashAfter::Old, {"Lake of rd.bin for upgrade", "Fail to initialize patch info"}},
    {"InstallFails", [](UpdateAppliance &a) { a.patch.checksum.unlisted = {"rd.bin"}; }, {}, 16, "P:-16",
     BootFiles::Installed, FlashAfter::Old, {"failed to install images"}},
    // A boot file that does not match its line is an image of the flash as well: it is refused with
    // the images, before the boot files are saved or installed.
    {"VerificationFails", [](UpdateAppliance &a) { a.patch.checksum.wrong = {"zImage"}; }, {}, 21, "P:-21",
     BootFiles::Installed, FlashAfter::Old,
     {"image [zImage] for partition [zImage] does not match its line in checksum.kest"}},
    // The flash goes back after the boot files were installed: so must the boot files, on the
    // partition mounted again for that.
    {"FlashWriteFailsAfterBootFiles", [](UpdateAppliance &a) { a.StuckForNewImage("zImage", 0x8000); }, {}, 20,
     "P:-20", BootFiles::Installed, FlashAfter::Old, {"fail to patch new binaries!!"}},
    // Asked to stop while the flash is written: the flash and the boot files both go back first.
    {"TermDuringTheFlashWrite", [](UpdateAppliance &a) { a.FlashControl("signal mtd1 write 3 TERM"); }, {}, 20,
     "P:-20", BootFiles::Installed, FlashAfter::Old, {"stopped by signal 15 while the flash was written"}},
    {"StagingFailsAfterFlash", [](UpdateAppliance &a) { a.patch.hda1.stream = "no xz"; }, {"-x"}, 26, "C:-26",
     BootFiles::Installed, FlashAfter::Old, {"Fail to move/extract hda1 and packages!!"}},
    // The RAM disk saved and put back under the name it had: the install writes "rd.bin" beside it,
    // and the restore takes that away again.
    {"RamdiskInstalledAsRdGz", RamdiskAsRdGz, {}, 0, "R:0", BootFiles::Patch, FlashAfter::New, {}},
    {"RamdiskInstalledAsRdGzThenFlashWriteFails", [](UpdateAppliance &a) {
         RamdiskAsRdGz(a);
         a.StuckForNewImage("zImage", 0x8000);
     }, {}, 20, "P:-20", BootFiles::Installed, FlashAfter::Old,
     {"Copying file [/volume1/kestb@ckup/rd.gz] as [/tmp/bootmnt/rd.gz], result[0]",
      "Removing file [/tmp/bootmnt/rd.bin], result[0]"}},
    // No backup: a row without its checksum lines fails the install before any file is copied.
    {"GroupUpdateInstallFailsAtALaterRow", [](UpdateAppliance &a) { a.patch.checksum.unlisted = {"rd.bin"}; },
     {"-g"}, 16, "P:-16", BootFiles::Installed, FlashAfter::Old, {"failed to install images"}},
    // What a volume user put at the backup's name is refused before any boot file is touched.
    {"VolumeUsersDirectoryAtBootBackup", nullptr, {}, 15, "P:-15", BootFiles::Installed, FlashAfter::Old,
     {"[/volume1/kestb@ckup] is not a directory of root, refusing to back up into it", "failed to backup images"},
     "mkdir -m 777 /volume1/kestb@ckup && echo theirs > /volume1/kestb@ckup/theirs && "
     "chown -R 65534 /volume1/kestb@ckup", VolumeUsersDirectoryKept},
    {"LinkAtBootBackup", nullptr, {}, 15, "P:-15", BootFiles::Installed, FlashAfter::Old,
     {"[/volume1/kestb@ckup] is not a directory of root, refusing to back up into it", "failed to backup images"},
     "mkdir -m 777 /volume1/elsewhere && ln -s /volume1/elsewhere /volume1/kestb@ckup", LeftEmpty},
    // An earlier update's directory, which others could read, is made anew and serves the rollback.
    {"EarlierBootBackupThenFlashWriteFails", [](UpdateAppliance &a) { a.StuckForNewImage("zImage", 0x8000); }, {},
     20, "P:-20", BootFiles::Installed, FlashAfter::Old, {"fail to patch new binaries!!"},
     "mkdir -m 755 /volume1/kestb@ckup && echo older > /volume1/kestb@ckup/zImage"},
    {"SavedKernelSwappedThenStagingFails", [](UpdateAppliance &a) { a.patch.hda1.stream = "no xz"; }, {"-x"}, 26,
     "C:-26", BootFiles::Installed, FlashAfter::Old, {"Fail to move/extract hda1 and packages!!"}, kSwapSavedKernel,
     SwapHappened},
};
// clang-format on

class EmmcRun : public ApplianceTest, public testing::WithParamInterface<EmmcCase> {};

TEST_P(EmmcRun, BootFilesFlashAndStatus)
{
    const EmmcCase &c = GetParam();
    UpdateAppliance a;
    a.EmmcModel();
    a.setup.collect_devices = {"sda4"};
    a.setup.collect.push_back("/tmp/bootmnt");
    if (c.prepare) c.prepare(a);
    const bool bootHasFiles = !a.setup.disk.Find(4)->fs.empty();
    std::map<std::string, std::string> bootBefore;
    for (const kest::sim::FileSpec &f : a.setup.disk.Find(4)->files) bootBefore[f.path.substr(1)] = f.content;
    if (!bootHasFiles) a.setup.collect_devices.clear();
    std::string line = c.before.empty() ? "" : c.before + " && ";
    line += "exec " + std::string(kest::sim::kProgram);
    for (const std::string &o : c.options) line += " " + o;
    kest::sim::Result r = a.RunCommand({"/bin/sh", "-c", line});
    ASSERT_TRUE(r.error.empty()) << r.Describe();
    EXPECT_EQ(c.status, r.status) << r.syslog;
    EXPECT_EQ(c.progress, kest::sim::LastProgress(r));
    for (const std::string &l : c.logged) EXPECT_NE(std::string::npos, r.syslog.find(l)) << l << "\n" << r.syslog;
    EXPECT_TRUE(kest::test::UpdateLogEndsWithOutcome(r, c.status));

    if (bootHasFiles) {
        // Exactly as it was, or the patch's boot files beside what the install does not replace
        // (the new list is the one the run verified).
        std::map<std::string, std::string> want = bootBefore;
        std::map<std::string, std::string> boot = FilesIn(a.out() + "/dev/sda4");
        if (c.boot == BootFiles::Patch) {
            for (const char *name : {"zImage", "rd.bin", "vendor"})
                want[name] = kest::test::ReadFile(a.dir / ("patch/" + std::string(name)));
            EXPECT_NE(want["checksum.kest"], boot["checksum.kest"]);
            want.erase("checksum.kest");
            boot.erase("checksum.kest");
        }
        EXPECT_TRUE(want == boot) << "the boot partition";
    }
    if (c.check) c.check(a);
    // Nothing is ever left in the mount point itself, nor where a planted link points: the files
    // are on the partition, which is unmounted again.
    struct stat st {};
    if (lstat((a.out() + "/tmp/bootmnt").c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        EXPECT_EQ(std::vector<std::string>{}, kest::test::ListDir(a.out() + "/tmp/bootmnt"));
    }
    if (a.CollectedExists("/volume1/elsewhere")) {
        EXPECT_EQ(std::vector<std::string>{}, kest::test::ListDir(a.out() + "/volume1/elsewhere"));
    }
    if (c.flash == FlashAfter::Old) {
        EXPECT_EQ(-1, kest::flashsim::FirstDifference(a.FlashBefore(), a.Flash()));
    } else {
        EXPECT_EQ(std::vector<std::string>{}, a.NewImageProblems());
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, EmmcRun, testing::ValuesIn(kEmmcCases),
                         [](const testing::TestParamInfo<EmmcCase> &info) { return std::string(info.param.name); });

}  // namespace
