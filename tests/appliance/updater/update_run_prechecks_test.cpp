// What a whole update refuses before it erases or installs anything: an image or an archive to be
// staged that does not match its line in the patch's checksum list, an empty image, a volume the
// staging could not write to. Each run that is refused leaves the flash exactly as it was, with no
// erase or write in the flash log, no flash backup, the patch directory as it came and nothing
// staged; on the eMMC model the boot files as they were, neither saved nor installed.
#include <dirent.h>
#include <sys/stat.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "emmc_model.h"
#include "update_run_fixture.h"

namespace {

using kest::test::ApplianceTest;
using kest::test::FilesUnder;
using kest::test::ListDir;
using kest::test::ReadFile;
using kest::test::UpdateAppliance;

enum class Model { Mtd, Emmc };
enum class FlashAfterPrecheck { Untouched, New };

struct PrecheckCase {
    const char *name;
    Model model;
    std::function<void(UpdateAppliance &)> prepare;
    std::vector<std::string> options;
    int status;
    std::string progress;
    FlashAfterPrecheck flash;
    std::vector<std::string> logged;
    std::string before = "";                  // shell commands run before the program
    std::vector<std::string> notLogged = {};  // lines the system log must not hold
    bool bootFilesOld = false;                // eMMC: the installed boot files are there afterwards
};

void PrintTo(const PrecheckCase &c, std::ostream *os) { *os << c.name; }

// One byte of a patch file changed after its list was written: the list no longer matches it.
std::function<void(UpdateAppliance &)> ChangeOneByte(const std::string &file)
{
    return [file](UpdateAppliance &a) {
        a.WritePatchDir();
        std::string bytes = ReadFile(a.PatchFile(file));
        ASSERT_GT(bytes.size(), 100u);
        bytes[100] = static_cast<char>(bytes[100] ^ 0x01);
        kest::test::WriteFile(a.PatchFile(file), bytes);
    };
}

// The bootloader the flash already holds, padded as the patch brings it: the run does not write it.
void BootloaderInPlace(UpdateAppliance &a)
{
    const std::vector<uint8_t> installed = kest::flashsim::PartitionImage("RedBoot", 0x02E000);
    a.patch.images.redboot_msys.content = std::string(installed.begin(), installed.end()) + std::string(0x1000, '\xFF');
}

// The boot files' install, which a refused patch never reaches.
const std::string kInstalled = "is being copied to";

const std::string kNotWritable = "is not a writable directory, nothing can be staged there";

// clang-format off
const std::vector<PrecheckCase> kPrecheckCases = {
    // The images the run writes, against their lines in the patch's list.
    {"VendorChangedByOneByte", Model::Mtd, ChangeOneByte("vendor"), {}, 21, "P:-21", FlashAfterPrecheck::Untouched,
     {"image [vendor] for partition [vendor] does not match its line in checksum.kest"}},
    {"BootloaderLineWrong", Model::Mtd, [](UpdateAppliance &a) { a.patch.checksum.wrong = {"RedBoot.msys"}; }, {},
     21, "P:-21", FlashAfterPrecheck::Untouched,
     {"image [RedBoot.msys] for partition [RedBoot] does not match its line in checksum.kest"}},
    {"KernelLineWrongInAGroupUpdate", Model::Mtd, [](UpdateAppliance &a) { a.patch.checksum.wrong = {"zImage"}; },
     {"-g"}, 21, "P:-21", FlashAfterPrecheck::Untouched,
     {"image [zImage] for partition [zImage] does not match its line in checksum.kest"}},
    {"KernelChangedByOneByteInASmallUpdate", Model::Mtd, ChangeOneByte("zImage"), {"-r", "/volume1"}, 21, "P:-21",
     FlashAfterPrecheck::Untouched, {"image [zImage] for partition [zImage] does not match its line in checksum.kest"}},
    // On the eMMC model before the boot files are saved or installed, in a group update too, which
    // would have nothing to put them back from.
    {"VendorChangedByOneByteOnEmmc", Model::Emmc, ChangeOneByte("vendor"), {}, 21, "P:-21",
     FlashAfterPrecheck::Untouched, {"image [vendor] for partition [vendor] does not match its line in checksum.kest"},
     "", {kInstalled}, true},
    {"BootloaderChangedByOneByteOnEmmc", Model::Emmc, ChangeOneByte("RedBoot.msys"), {}, 21, "P:-21",
     FlashAfterPrecheck::Untouched,
     {"image [RedBoot.msys] for partition [RedBoot] does not match its line in checksum.kest"}, "", {kInstalled}, true},
    {"BootloaderChangedByOneByteOnEmmcInAGroupUpdate", Model::Emmc, ChangeOneByte("RedBoot.msys"), {"-g"}, 21,
     "P:-21", FlashAfterPrecheck::Untouched,
     {"image [RedBoot.msys] for partition [RedBoot] does not match its line in checksum.kest"}, "", {kInstalled}, true},
    {"KernelChangedByOneByteOnEmmcInASmallUpdate", Model::Emmc, ChangeOneByte("zImage"), {"-r", "/volume1"}, 21,
     "P:-21", FlashAfterPrecheck::Untouched,
     {"image [zImage] for partition [zImage] does not match its line in checksum.kest"}, "", {kInstalled}, true},

    // The archives the run stages for the next boot, against their lines in the same list.
    {"ArchiveChangedByOneByte", Model::Mtd, ChangeOneByte("hda1.tgz"), {}, 21, "P:-21", FlashAfterPrecheck::Untouched,
     {"file [hda1.tgz] to be staged does not match its line in checksum.kest"}},
    {"IndexArchiveLineWrong", Model::Mtd, [](UpdateAppliance &a) { a.patch.checksum.wrong = {"indexdb.txz"}; }, {},
     21, "P:-21", FlashAfterPrecheck::Untouched,
     {"file [indexdb.txz] to be staged does not match its line in checksum.kest"}},
    {"PackImageArchiveLineWrong", Model::Mtd,
     [](UpdateAppliance &a) { a.patch.checksum.wrong = {"kesthdpack_img.txz"}; }, {}, 21, "P:-21",
     FlashAfterPrecheck::Untouched,
     {"file [kesthdpack_img.txz] to be staged does not match its line in checksum.kest"}},
    {"ArchiveChangedByOneByteOnEmmc", Model::Emmc, ChangeOneByte("hda1.tgz"), {}, 21, "P:-21",
     FlashAfterPrecheck::Untouched, {"file [hda1.tgz] to be staged does not match its line in checksum.kest"}, "",
     {kInstalled}, true},
    {"ArchiveChangedByOneByteWithoutFlashUpdate", Model::Mtd,
     [](UpdateAppliance &a) {
         a.patch.noflashupdate = true;
         ChangeOneByte("hda1.tgz")(a);
     },
     {}, 21, "C:-21", FlashAfterPrecheck::Untouched,
     {"file [hda1.tgz] to be staged does not match its line in checksum.kest"}},
    // Runs that stage nothing do not check what they would not stage.
    {"ArchiveChangedByOneByteInAGroupUpdate", Model::Mtd, ChangeOneByte("hda1.tgz"), {"-g"}, 0, "R:0",
     FlashAfterPrecheck::New, {}, "", {"to be staged"}},
    {"UnlistedArchiveIsStaged", Model::Mtd, [](UpdateAppliance &a) { a.patch.checksum.unlisted = {"hda1.tgz"}; }, {},
     0, "R:0", FlashAfterPrecheck::New, {"file [hda1.tgz] has no line in checksum.kest, not checked"}},
    // A patch may list fewer files than it holds.
    {"UnlistedImageIsWritten", Model::Mtd, [](UpdateAppliance &a) { a.patch.checksum.unlisted = {"vendor"}; }, {}, 0,
     "R:0", FlashAfterPrecheck::New, {"image [vendor] has no line in checksum.kest, not checked"}},
    // Only what is written is checked: the bootloader found in place is not.
    {"BootloaderInPlaceWithAWrongLine", Model::Mtd,
     [](UpdateAppliance &a) {
         BootloaderInPlace(a);
         a.patch.checksum.wrong = {"RedBoot.msys"};
     },
     {}, 0, "R:0", FlashAfterPrecheck::New, {"Skipping RedBoot.msys due to the checksum matches"}, "",
     {"image [RedBoot.msys]"}},

    // An empty image is refused as one that does not fit.
    {"EmptyKernel", Model::Mtd, [](UpdateAppliance &a) { a.patch.images.zImage.content = ""; }, {}, 19, "P:-19",
     FlashAfterPrecheck::Untouched, {"file [zImage] is empty, no image for partition 1 [zImage]",
                             "fail to initialize patch info "}},
    // On the eMMC model before the boot files are saved or installed.
    {"EmptyKernelOnEmmc", Model::Emmc, [](UpdateAppliance &a) { a.patch.images.zImage.content = ""; }, {}, 19,
     "P:-19", FlashAfterPrecheck::Untouched, {"file [zImage] is empty", "Fail to initialize patch info"}, "",
     {kInstalled}, true},
    {"EmptyBootloaderOnEmmc", Model::Emmc, [](UpdateAppliance &a) { a.patch.images.redboot_msys.content = ""; }, {},
     19, "P:-19", FlashAfterPrecheck::Untouched, {"file [RedBoot.msys] is empty", "fail to initialize patch info "}, "",
     {kInstalled}, true},
    {"EmptyBootloaderOnEmmcInAGroupUpdate", Model::Emmc,
     [](UpdateAppliance &a) { a.patch.images.redboot_msys.content = ""; }, {"-g"}, 19, "P:-19",
     FlashAfterPrecheck::Untouched, {"file [RedBoot.msys] is empty", "fail to initialize patch info "}, "",
     {kInstalled}, true},
    {"EmptyVendor", Model::Mtd, [](UpdateAppliance &a) { a.patch.images.vendor.content = ""; }, {}, 19, "P:-19",
     FlashAfterPrecheck::Untouched, {"file [vendor] is empty, no image for partition 3 [vendor]"}},

    // A volume the staging could not write to, refused before the flash stage.
    {"NoSuchVolume", Model::Mtd, nullptr, {"-v", "/volume9"}, 26, "A:-26", FlashAfterPrecheck::Untouched,
     {"volume /volume9 " + kNotWritable + " [No such file or directory]"}, "", {"==== Start flash update ===="}},
    {"VolumeIsAFile", Model::Mtd, nullptr, {"-v", "/volume1/afile"}, 26, "A:-26", FlashAfterPrecheck::Untouched,
     {"volume /volume1/afile " + kNotWritable + " [Not a directory]"}, "echo data > /volume1/afile"},
    {"ReadOnlyVolume", Model::Mtd,
     [](UpdateAppliance &a) {
         kest::sim::VolumeSpec ro;
         ro.path = "/volume2";
         ro.size = 16 * kest::sim::MiB;
         ro.read_only = true;
         a.setup.volumes.push_back(ro);
     },
     {"-v", "/volume2"}, 26, "A:-26", FlashAfterPrecheck::Untouched,
     {"volume /volume2 " + kNotWritable + " [Read-only file system]"}},
    {"NoSuchVolumeOnEmmc", Model::Emmc, nullptr, {"-v", "/volume9"}, 26, "A:-26", FlashAfterPrecheck::Untouched,
     {"volume /volume9 " + kNotWritable}, "", {"==== Start flash update ===="}, true},
    // Without a flash update the run would change the system partition's patch copy first.
    {"NoSuchVolumeWithoutFlashUpdate", Model::Mtd, [](UpdateAppliance &a) { a.patch.noflashupdate = true; },
     {"-v", "/volume9"}, 26, "A:-26", FlashAfterPrecheck::Untouched, {"volume /volume9 " + kNotWritable}, "",
     {"Skip flash update"}},
    // Runs that stage nothing do not look at the volume.
    {"NoSuchVolumeInAGroupUpdate", Model::Mtd, nullptr, {"-g", "-v", "/volume9"}, 0, "R:0", FlashAfterPrecheck::New, {},
     "", {kNotWritable}},
    {"NoSuchVolumeForAPatchWithNothingToStage", Model::Mtd,
     [](UpdateAppliance &a) {
         a.patch.hda1.present = false;
         a.patch.packages.present = false;
         a.patch.indexdb.present = false;
         a.patch.kesthdpack_img.present = false;
     },
     {"-v", "/volume9"}, 0, "R:0", FlashAfterPrecheck::New, {}, "", {kNotWritable}},
};
// clang-format on

// The flash log's erases and writes.
std::vector<std::string> ErasesAndWrites(const std::string &log)
{
    std::vector<std::string> changes;
    size_t at = 0;
    while (at < log.size()) {
        const size_t end = log.find('\n', at);
        const std::string line = log.substr(at, end == std::string::npos ? std::string::npos : end - at);
        if (line.find(" erase ") != std::string::npos || line.find(" write ") != std::string::npos)
            changes.push_back(line);
        if (end == std::string::npos) break;
        at = end + 1;
    }
    return changes;
}

class Precheck : public ApplianceTest, public testing::WithParamInterface<PrecheckCase> {};

TEST_P(Precheck, RefusedBeforeAnythingIsErased)
{
    const PrecheckCase &c = GetParam();
    UpdateAppliance a;
    if (c.model == Model::Emmc) {
        a.EmmcModel();
        a.setup.collect_devices = {"sda4"};
    }
    if (c.prepare) c.prepare(a);
    a.WritePatchDir();
    const std::map<std::string, std::string> patchBefore = FilesUnder(a.dir / "patch");
    std::string line = c.before.empty() ? "" : c.before + " && ";
    line += "exec " + std::string(kest::sim::kProgram);
    for (const std::string &o : c.options) line += " " + o;
    kest::sim::Result r = a.RunCommand({"/bin/sh", "-c", line});
    ASSERT_TRUE(r.error.empty()) << r.Describe();
    EXPECT_EQ(c.status, r.status) << r.syslog;
    EXPECT_EQ(c.progress, kest::sim::LastProgress(r));
    for (const std::string &l : c.logged) EXPECT_NE(std::string::npos, r.syslog.find(l)) << l << "\n" << r.syslog;
    for (const std::string &l : c.notLogged) EXPECT_EQ(std::string::npos, r.syslog.find(l)) << l << "\n" << r.syslog;
    EXPECT_TRUE(kest::test::UpdateLogEndsWithOutcome(r, c.status));
    EXPECT_EQ(std::vector<std::string>{}, a.WindowProblems());

    if (c.flash == FlashAfterPrecheck::New) {
        EXPECT_EQ(std::vector<std::string>{}, a.NewImageProblems());
        return;
    }
    EXPECT_EQ(-1, kest::flashsim::FirstDifference(a.FlashBefore(), a.Flash()));
    EXPECT_EQ(std::vector<std::string>{}, ErasesAndWrites(a.FlashLog()));
    EXPECT_FALSE(a.BackupKept());
    // The patch directory as it came, and nothing staged beside it.
    EXPECT_TRUE(patchBefore == FilesUnder(a.out() + kest::sim::kPatchPath)) << "the patch directory";
    std::vector<std::string> volume;
    for (const std::string &name : ListDir(a.out() + "/volume1"))
        if (name != "upd@te" && name != "afile" && name != "kestb@ckup") volume.push_back(name);
    EXPECT_EQ(std::vector<std::string>{}, volume);
    if (c.model == Model::Emmc) {
        // Refused before the boot files were saved: no backup of them either.
        struct stat st {};
        if (c.bootFilesOld) {
            EXPECT_NE(0, lstat((a.out() + "/volume1/kestb@ckup").c_str(), &st));
        }
        // Old or exactly new, never some of each.
        std::map<std::string, std::string> installed, patch;
        for (const kest::sim::FileSpec &f : kest::sim::InstalledBootFiles()) installed[f.path.substr(1)] = f.content;
        for (const std::string &name : kest::sim::kInstalledBootFiles) patch[name] = ReadFile(a.PatchFile(name));
        std::map<std::string, std::string> boot;
        for (const std::string &name : kest::sim::kInstalledBootFiles)
            boot[name] = ReadFile(a.out() + "/dev/sda4/" + name);
        std::map<std::string, std::string> installedFiles = installed;
        installedFiles.erase("checksum.kest");
        if (c.bootFilesOld) {
            EXPECT_TRUE(boot == installedFiles) << "the boot partition";
        } else {
            EXPECT_TRUE(boot == installedFiles || boot == patch) << "the boot partition holds old and new files";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, Precheck, testing::ValuesIn(kPrecheckCases),
                         [](const testing::TestParamInfo<PrecheckCase> &info) { return std::string(info.param.name); });

}  // namespace
