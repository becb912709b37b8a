// The eMMC boot files inside the appliance: the patch's kernel, RAM disk and "vendor" installed onto
// "/dev/sda4" (ext2) mounted at "/tmp/bootmnt", its checksum list, the backup in "kestb@ckup" on the
// data volume and the restore.
#include "emmc_boot.h"

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "kest/cksum.h"
#include "updater_appliance_fixture.h"

namespace {

using kest::sim::ApplianceSpec;
using kest::test::ApplianceTest;
using kest::test::Exists;
using kest::test::FileOrMissing;
using kest::test::Inside;
using kest::test::kBootFiles;
using kest::test::kPatchDir;
using kest::test::LogCapture;
using kest::test::ReadFile;
using kest::test::TempDir;
using kest::test::WriteFile;

const std::string kBoot = "/tmp/bootmnt";
const std::string kBootFilesBackup = "/volume1/kestb@ckup";

// What the boot partition holds before the update: the given files with a list of them, as an
// earlier install leaves it (no totals line).
std::vector<kest::sim::FileSpec> InstalledBootFiles(const std::vector<std::string> &names)
{
    TempDir dir;
    std::vector<kest::sim::FileSpec> files;
    for (const std::string &name : names) {
        WriteFile(dir / name, "installed " + name + " " + std::string(3000, name[0]));
        files.push_back({"/" + name, ReadFile(dir / name)});
    }
    kest::sim::WriteChecksumList(dir.path(), names, false);
    files.push_back({"/checksum.kest", ReadFile(dir / "checksum.kest")});
    return files;
}

ApplianceSpec EmmcAppliance(const std::vector<std::string> &installed = kBootFiles)
{
    ApplianceSpec setup;
    setup.EnableSwitch("support_emmc_boot");
    setup.disk.Find(4)->files = InstalledBootFiles(installed);
    return setup;
}

// As the flash-update stage leaves things for these operations: the patch directory is current,
// the boot partition mounted, the table copied from the template.
bool Prepare(const kest::sim::PatchDecl &decl)
{
    gIsEmmcBoot = 1;
    snprintf(gszVolumePath, sizeof gszVolumePath, "%s", "/volume1");
    if (!kest::test::InstallPatch(decl, kPatchDir) || chdir(kPatchDir) != 0) return false;
    mkdir(kBoot.c_str(), 0755);
    if (mount("/dev/sda4", kBoot.c_str(), "ext2", 0, nullptr) != 0) {
        kest::sim::ReportFailure("cannot mount /dev/sda4");
        return false;
    }
    std::copy(std::begin(gBootImagePatchTemplate), std::end(gBootImagePatchTemplate), gEmmcPatchTable);
    gEmmcPatchCount = UPDT_BOOT_IMAGE_ROWS;
    return true;
}

// The boot partition's files and their bytes ("lost+found" aside).
std::map<std::string, std::string> BootContent()
{
    std::map<std::string, std::string> content;
    for (const std::string &name : kest::test::ListDir(kBoot)) {
        if (name != "lost+found") content[name] = ReadFile(kBoot + "/" + name);
    }
    return content;
}

// The patch list's lines whose file-name field is exactly one of the names, in the names' order.
std::string PatchLinesOf(const std::vector<std::string> &names)
{
    return kest::test::ChecksumLinesOf(std::string(kPatchDir) + "/checksum.kest", names);
}

int32_t AllocatedSize(const std::string &path)
{
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return -1;
    return static_cast<int32_t>(st.st_blocks * 512);
}

// --- Row preparation ------------------------------------------------------------------------------

TEST_F(ApplianceTest, InitMarksThePatchFilesWithTheirAllocatedSize)
{
    kest::sim::PatchDecl decl = kest::test::PatchForAppliance();
    decl.images.rd_bin = kest::sim::GeneratedFile(160 * 1024 + 1);
    Inside(EmmcAppliance(), [&decl] {
        ASSERT_TRUE(Prepare(decl));
        ASSERT_EQ(0, KESTBootInitPatch(gEmmcPatchTable, gEmmcPatchCount));
        for (int i = 0; i < gEmmcPatchCount; ++i) {
            SCOPED_TRACE(gEmmcPatchTable[i].file);
            EXPECT_EQ(1, gEmmcPatchTable[i].fneedupdate);
            EXPECT_EQ(AllocatedSize(gEmmcPatchTable[i].file), gEmmcPatchTable[i].datalen);
        }
        // Whole blocks, not the byte length.
        EXPECT_GT(gEmmcPatchTable[1].datalen, 160 * 1024 + 1);
    });
}

struct MissingFileCase {
    const char *what;
    bool patchHasVendor;
    bool patchHasRamdisk;
    bool bootHasVendor;
    int result;
    int vendorNeedsUpdate;
    const char *logged;
};

TEST_F(ApplianceTest, InitTellsAMissingMandatoryFileFromTheOptionalVendor)
{
    // clang-format off
    const MissingFileCase cases[] = {
        {"no vendor in the patch, one installed", false, true, true, 0, 0, nullptr},
        {"no vendor anywhere", false, true, false, 0, 0, nullptr},
        {"no ramdisk in the patch", true, false, true, -1, 0, "Lake of rd.bin for upgrade"},
    };
    // clang-format on
    for (const MissingFileCase &c : cases) {
        SCOPED_TRACE(c.what);
        kest::sim::PatchDecl decl = kest::test::PatchForAppliance();
        decl.images.vendor.present = c.patchHasVendor;
        decl.images.rd_bin.present = c.patchHasRamdisk;
        const ApplianceSpec setup =
            EmmcAppliance(c.bootHasVendor ? kBootFiles : std::vector<std::string>{"zImage", "rd.bin"});
        Inside(setup, [&c, &decl] {
            ASSERT_TRUE(Prepare(decl));
            LogCapture log;
            EXPECT_EQ(c.result, KESTBootInitPatch(gEmmcPatchTable, gEmmcPatchCount));
            // The kernel is marked before a later row fails.
            EXPECT_EQ(1, gEmmcPatchTable[0].fneedupdate);
            if (c.logged) {
                EXPECT_TRUE(log.Contains(c.logged)) << log.Dump();
                return;
            }
            EXPECT_EQ(c.vendorNeedsUpdate, gEmmcPatchTable[2].fneedupdate);
            EXPECT_EQ(c.bootHasVendor ? AllocatedSize(kBoot + "/vendor") : 0, gEmmcPatchTable[2].datalen);
        });
    }
}

// --- Install and verification ---------------------------------------------------------------------

TEST_F(ApplianceTest, InstallCopiesTheBootFilesWithExactlyTheirChecksumLines)
{
    kest::sim::PatchDecl decl = kest::test::PatchForAppliance();
    // Names that contain the boot files' names: their lines must stay out of the boot list.
    decl.extra_files = {{"zImage.old", "an older kernel", "", 0644}, {"RD.BIN.sig", "signature", "", 0644}};
    Inside(EmmcAppliance(), [&decl] {
        ASSERT_TRUE(Prepare(decl));
        LogCapture log;
        ASSERT_EQ(0, KESTBootInitPatch(gEmmcPatchTable, gEmmcPatchCount));
        ASSERT_EQ(0, KESTBootBackupPatch(gEmmcPatchTable, gEmmcPatchCount));
        ASSERT_EQ(0, KESTBootInstallPatch(gEmmcPatchTable, gEmmcPatchCount, 0)) << log.Dump();

        for (const std::string &name : kBootFiles)
            EXPECT_EQ(ReadFile(std::string(kPatchDir) + "/" + name), ReadFile(kBoot + "/" + name)) << name;
        EXPECT_EQ(PatchLinesOf(kBootFiles), ReadFile(kBoot + "/checksum.kest"));
        EXPECT_EQ(0, KESTBootVerifyPatch(kBoot.c_str())) << log.Dump();
        EXPECT_TRUE(log.Contains("file [/tmp/bootmnt/rd.bin] process done.")) << log.Dump();
        EXPECT_TRUE(
            log.Contains("checksum file updated by [/bin/cp -f /tmp/checksum.kest.tmp "
                         "/tmp/bootmnt/checksum.kest]"))
            << log.Dump();
    });
}

TEST_F(ApplianceTest, ChecksumLinesAreFoundWhateverBlanksSeparateTheirFields)
{
    Inside(EmmcAppliance(), [] {
        ASSERT_TRUE(Prepare(kest::test::PatchForAppliance()));
        // The same list with a leading blank and TABs between the fields: still a sound list.
        std::string list;
        std::istringstream lines(ReadFile("checksum.kest"));
        for (std::string line; std::getline(lines, line);) {
            if (line.empty() || line[0] == '#') continue;
            std::replace(line.begin(), line.end(), ' ', '\t');
            list += " " + line + "\n";
        }
        WriteFile("checksum.kest", list);
        ASSERT_EQ(0, ZEMRACksumVerify(kPatchDir));
        ASSERT_EQ(0, KESTBootInitPatch(gEmmcPatchTable, gEmmcPatchCount));
        LogCapture log;
        ASSERT_EQ(0, KESTBootInstallPatch(gEmmcPatchTable, gEmmcPatchCount, 0)) << log.Dump();
        const std::string boot = ReadFile(kBoot + "/checksum.kest");
        EXPECT_EQ(3, std::count(boot.begin(), boot.end(), '\n')) << boot;
        EXPECT_NE(std::string::npos, boot.find("\trd.bin\t")) << boot;
        EXPECT_EQ(0, KESTBootVerifyPatch(kBoot.c_str())) << log.Dump();
    });
}

TEST_F(ApplianceTest, VerificationFailsForACorruptImage)
{
    struct Case {
        const char *what;
        std::vector<std::string> wrongInPatch;
        bool alterInstalled;
    };
    // clang-format off
    const Case cases[] = {
        {"the patch's line of the ramdisk is wrong", {"rd.bin"}, false},
        {"the installed kernel was altered", {}, true},
    };
    // clang-format on
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        kest::sim::PatchDecl decl = kest::test::PatchForAppliance();
        decl.checksum.wrong = c.wrongInPatch;
        Inside(EmmcAppliance(), [&c, &decl] {
            ASSERT_TRUE(Prepare(decl));
            ASSERT_EQ(0, KESTBootInitPatch(gEmmcPatchTable, gEmmcPatchCount));
            ASSERT_EQ(0, KESTBootInstallPatch(gEmmcPatchTable, gEmmcPatchCount, 0));
            if (c.alterInstalled) {
                std::string kernel = ReadFile(kBoot + "/zImage");
                kernel[kernel.size() / 2] ^= 0x5A;
                WriteFile(kBoot + "/zImage", kernel);
            }
            LogCapture log;
            EXPECT_EQ(-1, KESTBootVerifyPatch(kBoot.c_str()));
            EXPECT_TRUE(log.Contains("KESTBootVerifyPatch(")) << log.Dump();
            EXPECT_TRUE(log.Contains("): fail to copy checksum file.")) << log.Dump();
        });
    }
}

TEST_F(ApplianceTest, AFileWithoutAChecksumLineFailsTheInstallBeforeAnyFileIsCopied)
{
    kest::sim::PatchDecl decl = kest::test::PatchForAppliance();
    decl.checksum.unlisted = {"rd.bin"};
    Inside(EmmcAppliance(), [&decl] {
        ASSERT_TRUE(Prepare(decl));
        const auto before = BootContent();
        ASSERT_EQ(0, KESTBootInitPatch(gEmmcPatchTable, gEmmcPatchCount));
        LogCapture log;
        EXPECT_EQ(-1, KESTBootInstallPatch(gEmmcPatchTable, gEmmcPatchCount, 0));
        EXPECT_TRUE(log.Contains("Fail to get checksum. [rd.bin checksum.kest >> /tmp/checksum.kest.tmp]"))
            << log.Dump();
        // Not even the rows before it: a group update has no backup to put the old kernel back from.
        EXPECT_TRUE(before == BootContent());
        EXPECT_FALSE(log.Contains("is being copied")) << log.Dump();
    });
}

TEST_F(ApplianceTest, SmallUpdateCopiesTheFilesAndKeepsTheBootList)
{
    Inside(EmmcAppliance(), [] {
        ASSERT_TRUE(Prepare(kest::test::PatchForAppliance()));
        const std::string installedList = ReadFile(kBoot + "/checksum.kest");
        WriteFile("/tmp/checksum.kest.tmp", "left by an earlier install\n");
        ASSERT_EQ(0, KESTBootInitPatch(gEmmcPatchTable, gEmmcPatchCount));
        LogCapture log;
        ASSERT_EQ(0, KESTBootInstallPatch(gEmmcPatchTable, gEmmcPatchCount, 1)) << log.Dump();
        for (const std::string &name : kBootFiles)
            EXPECT_EQ(ReadFile(std::string(kPatchDir) + "/" + name), ReadFile(kBoot + "/" + name)) << name;
        EXPECT_EQ(installedList, ReadFile(kBoot + "/checksum.kest"));
        EXPECT_FALSE(Exists("/tmp/checksum.kest.tmp"));
        EXPECT_FALSE(log.Contains("checksum generated by")) << log.Dump();
    });
}

TEST_F(ApplianceTest, InstallDoesNotFollowALinkPlantedAtTheCollectionFile)
{
    Inside(EmmcAppliance(), [] {
        ASSERT_TRUE(Prepare(kest::test::PatchForAppliance()));
        WriteFile("/tmp/victim", "keep\n");
        ASSERT_EQ(0, symlink("/tmp/victim", "/tmp/checksum.kest.tmp"));
        ASSERT_EQ(0, KESTBootInitPatch(gEmmcPatchTable, gEmmcPatchCount));
        ASSERT_EQ(0, KESTBootInstallPatch(gEmmcPatchTable, gEmmcPatchCount, 0));
        EXPECT_EQ("keep\n", ReadFile("/tmp/victim"));
        EXPECT_EQ(PatchLinesOf(kBootFiles), ReadFile(kBoot + "/checksum.kest"));
    });
}

TEST_F(ApplianceTest, InstallRemovesOrSkipsRowsThatAreNoBootFiles)
{
    Inside(EmmcAppliance(), [] {
        ASSERT_TRUE(Prepare(kest::test::PatchForAppliance()));
        WriteFile(kBoot + "/VERSION", "stray\n");
        WriteFile(kBoot + "/updater", "stray\n");
        WriteFile(kBoot + "/hda1.tgz", "stray\n");
        const std::string installedList = ReadFile(kBoot + "/checksum.kest");
        // clang-format off
        UPDT_PATCH_INFO rows[] = {
            {"VERSION", "VERSION", 0, 0, 0, 0, 0, 1, 0},
            {"updater", "updater", 0, 0, 0, 0, 0, 1, 0},
            {"checksum.kest", "zImage", 0, 0, 0, 0, 0, 1, 0},
            {"hda1.tgz", "hda1.tgz", 0, 0, 0, 0, 0, 1, 0},
        };
        // clang-format on
        LogCapture log;
        // A full install of these rows collects only the archive's line.
        ASSERT_EQ(0, KESTBootInstallPatch(rows, 4, 0)) << log.Dump();
        EXPECT_FALSE(Exists(kBoot + "/VERSION"));
        EXPECT_FALSE(Exists(kBoot + "/updater"));
        EXPECT_TRUE(log.Contains("file [/tmp/bootmnt/VERSION] is being removed")) << log.Dump();
        // The row named like the list is passed over: the installed kernel stays.
        EXPECT_NE(ReadFile(std::string(kPatchDir) + "/zImage"), ReadFile(kBoot + "/zImage"));
        // On eMMC models the system archive is installed like a boot file.
        EXPECT_EQ(ReadFile(std::string(kPatchDir) + "/hda1.tgz"), ReadFile(kBoot + "/hda1.tgz"));
        EXPECT_EQ(PatchLinesOf({"hda1.tgz"}), ReadFile(kBoot + "/checksum.kest"));

        gIsEmmcBoot = 0;
        ASSERT_EQ(0, KESTBootInstallPatch(rows + 3, 1, 1));
        EXPECT_FALSE(Exists(kBoot + "/hda1.tgz"));
    });
}

// A full install that collects no checksum line at all would leave the boot partition with an
// empty list, which no verification accepts: it fails before the list is replaced.
TEST_F(ApplianceTest, InstallWithoutAnyChecksumLineFailsAndKeepsTheBootList)
{
    struct Case {
        const char *what;
        std::vector<UPDT_PATCH_INFO> rows;
        int count;
    };
    const UPDT_PATCH_INFO kernel = {"zImage", "zImage", 0, 0, 0, 0, 0, 0, 1};
    // clang-format off
    const Case cases[] = {
        {"only rows that are removed from the boot partition", {{"VERSION", "VERSION", 0, 0, 0, 0, 0, 1, 0}}, 1},
        {"no row marked for update", {kernel, {"rd.gz", "rd.bin", 0, 0, 0, 0, 0, 0, 1}}, 2},
        {"no rows", {kernel}, 0},
    };
    // clang-format on
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Inside(EmmcAppliance(), [&c] {
            ASSERT_TRUE(Prepare(kest::test::PatchForAppliance()));
            const std::string installedList = ReadFile(kBoot + "/checksum.kest");
            std::vector<UPDT_PATCH_INFO> rows = c.rows;
            LogCapture log;
            EXPECT_EQ(-1, KESTBootInstallPatch(rows.data(), c.count, 0));
            EXPECT_TRUE(log.Contains("Cmd [/bin/cp -f /tmp/checksum.kest.tmp /tmp/bootmnt/checksum.kest] fail"))
                << log.Dump();
            EXPECT_EQ(installedList, ReadFile(kBoot + "/checksum.kest"));
        });
    }
}

// Rows not marked for update are neither copied nor listed; a copy that fails ends the install
// before the boot list is replaced.
TEST_F(ApplianceTest, InstallPassesOverUnmarkedRowsAndStopsAtAFailedCopy)
{
    Inside(EmmcAppliance(), [] {
        ASSERT_TRUE(Prepare(kest::test::PatchForAppliance()));
        const std::string installedVendor = ReadFile(kBoot + "/vendor");
        ASSERT_EQ(0, KESTBootInitPatch(gEmmcPatchTable, gEmmcPatchCount));
        gEmmcPatchTable[2].fneedupdate = 0;
        LogCapture log;
        ASSERT_EQ(0, KESTBootInstallPatch(gEmmcPatchTable, gEmmcPatchCount, 0)) << log.Dump();
        EXPECT_EQ(installedVendor, ReadFile(kBoot + "/vendor"));
        EXPECT_EQ(PatchLinesOf({"zImage", "rd.bin"}), ReadFile(kBoot + "/checksum.kest"));
    });
    Inside(EmmcAppliance(), [] {
        ASSERT_TRUE(Prepare(kest::test::PatchForAppliance()));
        const std::string installedList = ReadFile(kBoot + "/checksum.kest");
        // A directory in the ramdisk's place: the copy onto it fails.
        ASSERT_EQ(0, unlink((kBoot + "/rd.bin").c_str()));
        ASSERT_EQ(0, mkdir((kBoot + "/rd.bin").c_str(), 0755));
        ASSERT_EQ(0, KESTBootInitPatch(gEmmcPatchTable, gEmmcPatchCount));
        LogCapture log;
        EXPECT_EQ(-1, KESTBootInstallPatch(gEmmcPatchTable, gEmmcPatchCount, 0));
        EXPECT_TRUE(log.Contains("fail to install patch.")) << log.Dump();
        EXPECT_FALSE(log.Contains("file [/tmp/bootmnt/rd.bin] process done.")) << log.Dump();
        EXPECT_EQ(installedList, ReadFile(kBoot + "/checksum.kest"));
    });
}

TEST_F(ApplianceTest, InstallReturnsTheCodeOfAnUnreadableVersionRecord)
{
    struct Case {
        const char *what;
        std::vector<std::string> omitted;
        std::optional<std::string> text;
        int code;
        const char *logged;
    };
    // clang-format off
    const Case cases[] = {
        {"patch VERSION without identity", {"unique"}, std::nullopt, UPDT_ERR_PATCH_UNIQUE,
         "Failed to get patch (/tmp/patch) info"},
        {"empty patch VERSION", {}, "", UPDT_ERR_PATCH_VERSION, "Failed to get patch (/tmp/patch) info"},
    };
    // clang-format on
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        kest::sim::PatchDecl decl = kest::test::PatchForAppliance();
        decl.version.omitted = c.omitted;
        decl.version.text = c.text;
        Inside(EmmcAppliance(), [&c, &decl] {
            ASSERT_TRUE(Prepare(decl));
            const auto before = BootContent();
            ASSERT_EQ(0, KESTBootInitPatch(gEmmcPatchTable, gEmmcPatchCount));
            LogCapture log;
            EXPECT_EQ(c.code, KESTBootInstallPatch(gEmmcPatchTable, gEmmcPatchCount, 0));
            EXPECT_TRUE(log.Contains(c.logged)) << log.Dump();
            EXPECT_EQ(before, BootContent());
        });
    }
}

// --- Backup and restore ---------------------------------------------------------------------------

struct RestoreCase {
    const char *what;
    std::vector<std::string> installed;  // on the boot partition before the update
    bool staleBackups;                   // an earlier update left its backup behind
    bool verifyFirst;                    // the install completes and verification fails
};

// The ramdisk's row names two files: the partition name "rd.gz" and the file name "rd.bin" that
// the install writes. Whichever of them the boot partition holds comes back, and whichever it did
// not hold goes.
TEST_F(ApplianceTest, BackupAndRestoreLeaveTheBootPartitionAsItWas)
{
    // clang-format off
    const RestoreCase cases[] = {
        {"every boot file installed", kBootFiles, false, false},
        {"after a failed verification", kBootFiles, false, true},
        {"no vendor installed, the patch adds one", {"zImage", "rd.bin"}, false, false},
        {"an earlier update's backup is on the volume", {"zImage", "rd.bin"}, true, false},
        {"the ramdisk installed as rd.gz only", {"zImage", "rd.gz", "vendor"}, false, false},
        {"the ramdisk installed under both names", {"zImage", "rd.gz", "rd.bin", "vendor"}, false, true},
        {"no ramdisk installed at all", {"zImage", "vendor"}, false, false},
    };
    // clang-format on
    for (const RestoreCase &c : cases) {
        SCOPED_TRACE(c.what);
        kest::sim::PatchDecl decl = kest::test::PatchForAppliance();
        if (c.verifyFirst) decl.checksum.wrong = {"vendor"};
        Inside(EmmcAppliance(c.installed), [&c, &decl] {
            ASSERT_TRUE(Prepare(decl));
            if (c.staleBackups) {
                ASSERT_EQ(0, mkdir(kBootFilesBackup.c_str(), 0755));
                for (const std::string &name : kBootFiles) WriteFile(kBootFilesBackup + "/" + name, "older " + name);
                WriteFile(kBootFilesBackup + "/rd.gz", "older rd.gz");
                WriteFile(kBootFilesBackup + "/checksum.kest", "older list\n");
            }
            const auto before = BootContent();
            LogCapture log;
            ASSERT_EQ(0, KESTBootInitPatch(gEmmcPatchTable, gEmmcPatchCount));
            ASSERT_EQ(0, KESTBootBackupPatch(gEmmcPatchTable, gEmmcPatchCount)) << log.Dump();
            ASSERT_EQ(0, KESTBootInstallPatch(gEmmcPatchTable, gEmmcPatchCount, 0)) << log.Dump();
            ASSERT_NE(before, BootContent());
            if (c.verifyFirst) {
                ASSERT_EQ(-1, KESTBootVerifyPatch(kBoot.c_str()));
            }

            EXPECT_EQ(0, KESTBootRestorePatch(gEmmcPatchTable, gEmmcPatchCount)) << log.Dump();
            EXPECT_TRUE(before == BootContent()) << log.Dump();
            EXPECT_EQ(0, ZEMRACksumVerify(kBoot.c_str()));
            EXPECT_TRUE(log.Contains("Restoring [rd.gz]")) << log.Dump();
            for (const std::string name : {"rd.bin", "rd.gz", "vendor"}) {
                const bool installed = std::count(c.installed.begin(), c.installed.end(), name) > 0;
                const std::string line = installed ? "Copying file [/volume1/kestb@ckup/" + name +
                                                         "] as [/tmp/bootmnt/" + name + "], result[0]"
                                                   : "Removing file [/tmp/bootmnt/" + name + "], result[0]";
                EXPECT_TRUE(log.Contains(line)) << line << log.Dump();
            }
        });
    }
}

// The restore reads the copies this run saved, not their names: a saved kernel whose name is gone
// from the backup directory still comes back.
TEST_F(ApplianceTest, RestoreSkipsRowsNotUpdatedAndNeedsNoNameOfTheSavedCopies)
{
    kest::sim::PatchDecl decl = kest::test::PatchForAppliance();
    decl.images.vendor.present = false;
    Inside(EmmcAppliance(), [&decl] {
        ASSERT_TRUE(Prepare(decl));
        const auto before = BootContent();
        ASSERT_EQ(0, KESTBootInitPatch(gEmmcPatchTable, gEmmcPatchCount));
        ASSERT_EQ(0, KESTBootBackupPatch(gEmmcPatchTable, gEmmcPatchCount));
        EXPECT_EQ((std::vector<std::string>{"checksum.kest", "rd.bin", "zImage"}),
                  kest::test::ListDir(kBootFilesBackup));
        ASSERT_EQ(0, KESTBootInstallPatch(gEmmcPatchTable, gEmmcPatchCount, 0));
        ASSERT_EQ(0, unlink((kBootFilesBackup + "/zImage").c_str()));

        LogCapture log;
        EXPECT_EQ(0, KESTBootRestorePatch(gEmmcPatchTable, gEmmcPatchCount)) << log.Dump();
        EXPECT_TRUE(log.Contains("Skip restoring [vendor]")) << log.Dump();
        EXPECT_TRUE(log.Contains("Restoring [rd.gz]")) << log.Dump();
        // The vendor file the patch did not touch stays as it was, like every other.
        EXPECT_TRUE(before == BootContent()) << log.Dump();
    });
}

// A file the install removes from the boot partition comes back with its bytes and its mode, which
// the creation alone would have narrowed by the umask.
TEST_F(ApplianceTest, RestoreGivesBackARemovedFileWithItsMode)
{
    Inside(EmmcAppliance(), [] {
        ASSERT_TRUE(Prepare(kest::test::PatchForAppliance()));
        WriteFile(kBoot + "/VERSION", "stray\n");
        ASSERT_EQ(0, chmod((kBoot + "/VERSION").c_str(), 0666));
        UPDT_PATCH_INFO rows[] = {{"VERSION", "VERSION", 0, 0, 0, 0, 0, 1, 0}};
        ASSERT_EQ(0, KESTBootBackupPatch(rows, 1));
        ASSERT_EQ(0, KESTBootInstallPatch(rows, 1, 1));
        ASSERT_FALSE(Exists(kBoot + "/VERSION"));
        LogCapture log;
        EXPECT_EQ(0, KESTBootRestorePatch(rows, 1)) << log.Dump();
        EXPECT_EQ("stray\n", FileOrMissing((kBoot + "/VERSION").c_str()));
        struct stat st {};
        ASSERT_EQ(0, stat((kBoot + "/VERSION").c_str(), &st));
        EXPECT_EQ(0666u, st.st_mode & 07777);
    });
}

// A group update makes no backup; its install can still fail (here at the ramdisk, which cannot be
// copied onto a directory of that name) and be followed by a restore. Whatever a backup directory holds then,
// from an earlier update or none at all, the restore has nothing of this run to put back and must
// leave the boot partition as the install left it.
TEST_F(ApplianceTest, RestoreWithoutABackupOfThisRunChangesNothing)
{
    for (bool staleBackup : {false, true}) {
        SCOPED_TRACE(staleBackup ? "an earlier update's backup on the volume" : "no backup directory");
        Inside(EmmcAppliance(), [staleBackup] {
            ASSERT_TRUE(Prepare(kest::test::PatchForAppliance()));
            ASSERT_EQ(0, unlink((kBoot + "/rd.bin").c_str()));
            ASSERT_EQ(0, mkdir((kBoot + "/rd.bin").c_str(), 0755));
            if (staleBackup) {
                ASSERT_EQ(0, mkdir(kBootFilesBackup.c_str(), 0755));
                for (const std::string &name : kBootFiles) WriteFile(kBootFilesBackup + "/" + name, "older " + name);
                WriteFile(kBootFilesBackup + "/checksum.kest", "older list\n");
            }
            ASSERT_EQ(0, KESTBootInitPatch(gEmmcPatchTable, gEmmcPatchCount));
            ASSERT_EQ(-1, KESTBootInstallPatch(gEmmcPatchTable, gEmmcPatchCount, 0));
            const auto afterInstall = BootContent();
            ASSERT_TRUE(ReadFile(std::string(kPatchDir) + "/zImage") == afterInstall.at("zImage"));

            LogCapture log;
            EXPECT_EQ(-1, KESTBootRestorePatch(gEmmcPatchTable, gEmmcPatchCount));
            EXPECT_TRUE(afterInstall == BootContent()) << log.Dump();
            EXPECT_TRUE(log.Contains("No backup of this update for [zImage], left as it is")) << log.Dump();
            EXPECT_TRUE(log.Contains("No backup of this update for [vendor], left as it is")) << log.Dump();
            EXPECT_FALSE(log.Contains("Removing file")) << log.Dump();
            EXPECT_FALSE(log.Contains("Copying file")) << log.Dump();
        });
    }
}

// A copy that fails fails the backup, whichever row it is; the restore then puts back only what
// was saved and leaves the rows the backup never reached as the install left them.
TEST_F(ApplianceTest, AFailedCopyFailsTheBackupAndLimitsTheRestore)
{
    struct Case {
        const char *what;
        void (*spoil)();
        const char *logged;
        std::vector<std::string> saved;  // rows whose installed file comes back
    };
    // clang-format off
    const Case cases[] = {
        {"the data volume fills up at the ramdisk",
         [] {
             // Two pages: the list and the kernel fit, the ramdisk does not.
             ASSERT_EQ(0, mount("tmpfs", "/volume1", "tmpfs", 0, "size=8k"));
         },
         "fail to backup images. /tmp/bootmnt/rd.bin to /volume1/kestb@ckup/rd.bin: No space left on device",
         {"zImage"}},
        {"the data volume fills up at the optional vendor file",
         [] { ASSERT_EQ(0, mount("tmpfs", "/volume1", "tmpfs", 0, "size=12k")); },
         "fail to backup images. /tmp/bootmnt/vendor to /volume1/kestb@ckup/vendor: No space left on device",
         {"zImage", "rd.bin"}},
    };
    // clang-format on
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Inside(EmmcAppliance(), [&c] {
            ASSERT_TRUE(Prepare(kest::test::PatchForAppliance()));
            ASSERT_EQ(0, mkdir(kBootFilesBackup.c_str(), 0755));
            c.spoil();
            const auto before = BootContent();
            ASSERT_EQ(0, KESTBootInitPatch(gEmmcPatchTable, gEmmcPatchCount));
            LogCapture log;
            EXPECT_EQ(-1, KESTBootBackupPatch(gEmmcPatchTable, gEmmcPatchCount));
            EXPECT_TRUE(log.Contains(c.logged)) << log.Dump();

            ASSERT_EQ(0, KESTBootInstallPatch(gEmmcPatchTable, gEmmcPatchCount, 0)) << log.Dump();
            EXPECT_EQ(-1, KESTBootRestorePatch(gEmmcPatchTable, gEmmcPatchCount));
            for (const std::string &name : kBootFiles) {
                const bool saved = std::count(c.saved.begin(), c.saved.end(), name) > 0;
                const std::string want = saved ? before.at(name) : ReadFile(std::string(kPatchDir) + "/" + name);
                EXPECT_TRUE(want == FileOrMissing((kBoot + "/" + name).c_str())) << name << log.Dump();
            }
            EXPECT_EQ(before.at("checksum.kest"), ReadFile(kBoot + "/checksum.kest"));
        });
    }
}

// A boot file that is not there is recorded as such, whatever its row; only one that is there and
// cannot be saved fails the backup, which then saves no further file.
TEST_F(ApplianceTest, BackupFailsAndStopsAtAFileThatIsThereButCannotBeSaved)
{
    Inside(EmmcAppliance(), [] {
        ASSERT_TRUE(Prepare(kest::test::PatchForAppliance()));
        // Something under the ramdisk's partition name that is no file.
        ASSERT_EQ(0, mkdir((kBoot + "/rd.gz").c_str(), 0755));
        ASSERT_EQ(0, KESTBootInitPatch(gEmmcPatchTable, gEmmcPatchCount));
        LogCapture log;
        EXPECT_EQ(-1, KESTBootBackupPatch(gEmmcPatchTable, gEmmcPatchCount));
        EXPECT_TRUE(log.Contains("fail to backup images. /tmp/bootmnt/rd.gz to /volume1/kestb@ckup/rd.gz"))
            << log.Dump();
        EXPECT_EQ((std::vector<std::string>{"checksum.kest", "rd.bin", "zImage"}),
                  kest::test::ListDir(kBootFilesBackup));
    });
}

// --- The backup directory on the data volume ------------------------------------------------------

// Any user of the data volume may put something at "kestb@ckup" before the update. What is theirs, or
// is no directory, is refused and left as it is; a directory of root's that others could enter
// (an earlier update made it with mkdir's 0755) is removed and made anew; root's 0700 directory is
// used. Either way nothing is written through a link, and what the backup holds is this run's.
struct BackupDirCase {
    const char *what;
    const char *plant;  // shell commands run before the backup
    bool refused;
};

TEST_F(ApplianceTest, TheBackupDirectoryIsRootsAlone)
{
    // clang-format off
    const BackupDirCase cases[] = {
        {"a file of root's", "echo a file where the directory belongs > /volume1/kestb@ckup", true},
        {"a link to a directory", "ln -s /volume1/elsewhere /volume1/kestb@ckup", true},
        {"a volume user's link", "ln -s /volume1/elsewhere /volume1/kestb@ckup && chown -h 65534 /volume1/kestb@ckup", true},
        {"a volume user's FIFO", "mkfifo /volume1/kestb@ckup && chown 65534 /volume1/kestb@ckup", true},
        {"a volume user's open directory",
         "mkdir -m 777 /volume1/kestb@ckup && echo theirs > /volume1/kestb@ckup/theirs && "
         "chown -R 65534 /volume1/kestb@ckup", true},
        {"a volume user's private directory",
         "mkdir -m 700 /volume1/kestb@ckup && echo theirs > /volume1/kestb@ckup/theirs && "
         "chown -R 65534 /volume1/kestb@ckup", true},
        {"nothing", "true", false},
        {"an earlier update's directory",
         "mkdir -m 755 /volume1/kestb@ckup && echo older > /volume1/kestb@ckup/zImage && "
         "echo older > /volume1/kestb@ckup/rd.gz", false},
        {"root's open directory with a volume user's files in it",
         "mkdir -m 777 /volume1/kestb@ckup && ln -s /volume1/victim /volume1/kestb@ckup/zImage && "
         "mkdir /volume1/kestb@ckup/rd.bin && ln -s /volume1/victim /volume1/kestb@ckup/rd.bin/x && "
         "chown -hR 65534 /volume1/kestb@ckup/zImage /volume1/kestb@ckup/rd.bin", false},
        {"root's private directory with an earlier backup and a link in it",
         "mkdir -m 700 /volume1/kestb@ckup && echo older > /volume1/kestb@ckup/rd.gz && "
         "ln -s /volume1/victim /volume1/kestb@ckup/zImage", false},
    };
    // clang-format on
    for (const BackupDirCase &c : cases) {
        SCOPED_TRACE(c.what);
        Inside(EmmcAppliance(), [&c] {
            ASSERT_TRUE(Prepare(kest::test::PatchForAppliance()));
            ASSERT_EQ(0, mkdir("/volume1/elsewhere", 0777));
            WriteFile("/volume1/victim", "victim\n");
            ASSERT_EQ(0, system(c.plant));
            struct stat planted {};
            const bool there = lstat(kBootFilesBackup.c_str(), &planted) == 0;
            const std::vector<std::string> plantedNames =
                there && S_ISDIR(planted.st_mode) ? kest::test::ListDir(kBootFilesBackup) : std::vector<std::string>{};
            const auto before = BootContent();
            ASSERT_EQ(0, KESTBootInitPatch(gEmmcPatchTable, gEmmcPatchCount));
            LogCapture log;
            const int result = KESTBootBackupPatch(gEmmcPatchTable, gEmmcPatchCount);

            EXPECT_EQ("victim\n", ReadFile("/volume1/victim"));
            EXPECT_EQ(std::vector<std::string>{}, kest::test::ListDir("/volume1/elsewhere"));
            struct stat st {};
            ASSERT_EQ(0, lstat(kBootFilesBackup.c_str(), &st));
            if (c.refused) {
                EXPECT_EQ(-1, result);
                EXPECT_TRUE(
                    log.Contains("[/volume1/kestb@ckup] is not a directory of root, refusing to back up into it"))
                    << log.Dump();
                EXPECT_TRUE(log.Contains("fail to create kestb@ckup.")) << log.Dump();
                // Left as it was: the same thing, owner and content.
                EXPECT_EQ(planted.st_ino, st.st_ino);
                EXPECT_EQ(planted.st_mode, st.st_mode);
                EXPECT_EQ(planted.st_uid, st.st_uid);
                if (S_ISDIR(st.st_mode)) {
                    EXPECT_EQ(plantedNames, kest::test::ListDir(kBootFilesBackup));
                }
                return;
            }
            ASSERT_EQ(0, result) << log.Dump();
            EXPECT_TRUE(S_ISDIR(st.st_mode));
            EXPECT_EQ(0u, st.st_uid);
            EXPECT_EQ(0700u, st.st_mode & 07777);
            // Every file that the backup found is saved as a file of its own; the ramdisk's
            // partition name, not on the boot partition, leaves nothing under that name.
            for (const std::string name : {"zImage", "rd.bin", "vendor", "checksum.kest"}) {
                ASSERT_EQ(0, lstat((kBootFilesBackup + "/" + name).c_str(), &st)) << name;
                EXPECT_TRUE(S_ISREG(st.st_mode)) << name;
                EXPECT_EQ(1u, st.st_nlink) << name;
                EXPECT_EQ(before.at(name), ReadFile(kBootFilesBackup + "/" + name)) << name;
            }
            EXPECT_NE(0, lstat((kBootFilesBackup + "/rd.gz").c_str(), &st));

            ASSERT_EQ(0, KESTBootInstallPatch(gEmmcPatchTable, gEmmcPatchCount, 0)) << log.Dump();
            EXPECT_EQ(0, KESTBootRestorePatch(gEmmcPatchTable, gEmmcPatchCount)) << log.Dump();
            EXPECT_TRUE(before == BootContent());
        });
    }
}

// The restore puts back the bytes that this run saved and nothing else: whatever takes the place
// of a saved file, or of the whole directory, between the backup and the restore is not installed.
// A saved file whose bytes changed is not put back at all; its row fails.
TEST_F(ApplianceTest, RestorePutsBackOnlyWhatThisRunSaved)
{
    struct Case {
        const char *what;
        const char *swap;
        bool kernelRestored;
    };
    // clang-format off
    const Case cases[] = {
        {"another file renamed over the saved kernel",
         "echo swapped > /volume1/k && mv -f /volume1/k /volume1/kestb@ckup/zImage", true},
        {"the directory moved away and another put in its place",
         "mv /volume1/kestb@ckup /volume1/moved && mkdir -m 700 /volume1/kestb@ckup && "
         "for f in zImage rd.bin vendor checksum.kest; do echo swapped > /volume1/kestb@ckup/$f; done", true},
        {"the saved kernel overwritten in place", "printf X | dd of=/volume1/kestb@ckup/zImage conv=notrunc 2>/dev/null",
         false},
        {"the saved kernel cut short in place", "truncate -s 100 /volume1/kestb@ckup/zImage", false},
    };
    // clang-format on
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Inside(EmmcAppliance(), [&c] {
            ASSERT_TRUE(Prepare(kest::test::PatchForAppliance()));
            const auto before = BootContent();
            ASSERT_EQ(0, KESTBootInitPatch(gEmmcPatchTable, gEmmcPatchCount));
            ASSERT_EQ(0, KESTBootBackupPatch(gEmmcPatchTable, gEmmcPatchCount));
            ASSERT_EQ(0, KESTBootInstallPatch(gEmmcPatchTable, gEmmcPatchCount, 0));
            ASSERT_EQ(0, system(c.swap));

            LogCapture log;
            EXPECT_EQ(c.kernelRestored ? 0 : -1, KESTBootRestorePatch(gEmmcPatchTable, gEmmcPatchCount));
            auto after = BootContent();
            const std::string kernel =
                c.kernelRestored ? before.at("zImage") : ReadFile(std::string(kPatchDir) + "/zImage");
            EXPECT_TRUE(kernel == after.at("zImage")) << log.Dump();
            EXPECT_EQ(c.kernelRestored, !log.Contains("Restore [zImage] fail")) << log.Dump();
            // The other files come back all the same.
            after.erase("zImage");
            auto rest = before;
            rest.erase("zImage");
            EXPECT_TRUE(rest == after) << log.Dump();
        });
    }
}

}  // namespace
