// Whole update runs on an eMMC model: the boot files on the boot partition "/dev/sda4" and the flash
// after success and after each failure, and the mount point "/tmp/bootmnt" that anyone could plant
// something at.
#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

#include "update_run_fixture.h"

namespace {

using kest::test::ApplianceTest;
using kest::test::UpdateAppliance;

enum class BootFiles { Installed, Patch };
enum class FlashAfter { Old, New };

struct EmmcCase {
    const char *name;
    std::function<void(UpdateAppliance &)> prepare;
    std::vector<std::string> options;
    int status;
    std::string progress;
    BootFiles boot;
    FlashAfter flash;
    std::vector<std::string> logged;
    std::string before = "";  // shell commands run before the program
};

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
    {"VerificationFails", [](UpdateAppliance &a) { a.patch.checksum.wrong = {"zImage"}; }, {}, 21, "P:-21",
     BootFiles::Installed, FlashAfter::Old, {"failed to verify images"}},
    // The flash goes back after the boot files were installed: so must the boot files, on the
    // partition mounted again for that.
    {"FlashWriteFailsAfterBootFiles", [](UpdateAppliance &a) { a.StuckForNewImage("zImage", 0x8000); }, {}, 20,
     "P:-20", BootFiles::Installed, FlashAfter::Old, {"fail to patch new binaries!!"}},
    {"StagingFailsAfterFlash", [](UpdateAppliance &a) { a.patch.hda1.stream = "no xz"; }, {"-x"}, 26, "C:-26",
     BootFiles::Installed, FlashAfter::Old, {"Fail to move/extract hda1 and packages!!"}},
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
    if (!bootHasFiles) a.setup.collect_devices.clear();
    std::string line = c.before.empty() ? "" : c.before + " && ";
    line += "exec " + std::string(kest::sim::kProgram);
    for (const std::string &o : c.options) line += " " + o;
    kest::sim::Result r = a.RunCommand({"/bin/sh", "-c", line});
    ASSERT_TRUE(r.error.empty()) << r.Describe();
    EXPECT_EQ(c.status, r.status) << r.syslog;
    EXPECT_EQ(c.progress, kest::sim::LastProgress(r));
    for (const std::string &l : c.logged) EXPECT_NE(std::string::npos, r.syslog.find(l)) << l << "\n" << r.syslog;

    if (bootHasFiles) {
        const std::string source = c.boot == BootFiles::Installed ? a.dir / "installed-boot" : a.dir / "patch";
        for (const char *name : {"zImage", "rd.bin", "vendor"}) {
            EXPECT_TRUE(kest::test::ReadFile(source + "/" + name) == a.Collected(std::string("/dev/sda4/") + name))
                << name;
        }
        if (c.boot == BootFiles::Installed) {
            EXPECT_EQ(kest::test::ReadFile(a.dir / "installed-boot/checksum.kest"),
                      a.Collected("/dev/sda4/checksum.kest"));
        }
    }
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

// A group update makes no backup: when its install stops half-way, what it installed stays and
// nothing else on the boot partition is touched.
TEST_F(ApplianceTest, GroupUpdateWhoseInstallFailsTouchesNothingElse)
{
    UpdateAppliance a;
    a.EmmcModel();
    a.setup.collect_devices = {"sda4"};
    a.patch.checksum.unlisted = {"rd.bin"};
    kest::sim::Result r = a.Run({"-g"});
    ASSERT_TRUE(r.error.empty()) << r.Describe();
    EXPECT_EQ(16, r.status) << r.syslog;
    EXPECT_EQ("P:-16", kest::sim::LastProgress(r));
    EXPECT_TRUE(kest::test::ReadFile(a.dir / "patch/zImage") == a.Collected("/dev/sda4/zImage"));
    for (const char *name : {"rd.bin", "vendor", "checksum.kest"}) {
        EXPECT_TRUE(kest::test::ReadFile(a.dir / ("installed-boot/" + std::string(name))) ==
                    a.Collected(std::string("/dev/sda4/") + name))
            << name;
    }
    EXPECT_EQ(-1, kest::flashsim::FirstDifference(a.FlashBefore(), a.Flash()));
}

}  // namespace
