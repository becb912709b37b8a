// Patch analysis on an appliance: the system partition's room in each layout, the identity, the
// package space on internal volumes, and the second version check of a network install.
#include <sys/mount.h>

#include "patch_analysis.h"
#include "updater_appliance_fixture.h"

namespace {

using kest::sim::ApplianceSpec;
using kest::sim::GiB;
using kest::sim::MiB;
using kest::sim::PartitionSpec;
using kest::sim::PatchDecl;
using kest::test::ApplianceTest;
using kest::test::FileOrMissing;
using kest::test::Inside;
using kest::test::InstallPatch;
using kest::test::LogCapture;
using kest::test::Mounted;
using kest::test::PatchForAppliance;

constexpr const char *kSysVolumeMessage =
    "extramsg=\"System volume is insufficient to extract upgrade patch, please backup all files and restore to "
    "factory default.\"\n";

// Runs the analysis in a fresh appliance on the patch; checks the result, the message file and a log text.
void Analyze(const ApplianceSpec &setup, const PatchDecl &decl, int netInstall, int expected,
             const std::string &message, const std::string &logText)
{
    Inside(setup, [&] {
        if (!InstallPatch(decl)) return;
        LogCapture log;
        UPDT_PATCH_VERSION patch{};
        EXPECT_EQ(UPDTAnalyzePatch(netInstall, &patch), expected) << log.Dump();
        EXPECT_EQ(FileOrMissing("/tmp/update.message"), message);
        if (!logText.empty()) {
            EXPECT_TRUE(log.Contains(logText)) << log.Dump();
        }
        EXPECT_FALSE(Mounted("/tmpRoot"));
        if (expected == 0) {
            EXPECT_EQ(patch.buildnumber, 7321);
            EXPECT_STREQ(patch.unique, decl.version.unique.c_str());
        }
    });
}

TEST_F(ApplianceTest, AnalysisPassesAMatchingPatch)
{
    Analyze(ApplianceSpec{}, PatchForAppliance(), 0, 0, "<missing>", "orgBuildNumber = 7300, newBuildNumber=7321");
}

TEST_F(ApplianceTest, AnalysisNeedsTheMarginOnTheSystemPartition)
{
    // The default system partition holds 2 GiB: 2097152 KB.
    struct Case {
        const char *extractsize;
        int expected;
        std::string message;
        std::string log;
        // clang-format off
    } cases[] = {
        {"2086912", 0, "<missing>", ""},
        {"2086913", 16, kSysVolumeMessage, "System Partition is not sufficient. (2097152 < 2097153)"},
        {"9223372036854775807", 16, kSysVolumeMessage,
         "System Partition is not sufficient. (2097152 < 9223372036854775807)"},
    };
    // clang-format on
    for (const Case &c : cases) {
        PatchDecl decl = PatchForAppliance();
        decl.version.extractsize = c.extractsize;
        Analyze(ApplianceSpec{}, decl, 0, c.expected, c.message, c.log);
    }
}

TEST_F(ApplianceTest, AnalysisRefusesAnotherSystemsPatch)
{
    PatchDecl decl = PatchForAppliance();
    decl.version.unique = "kest_other";
    Analyze(ApplianceSpec{}, decl, 0, 12, "<missing>",
            "Org Unique = [" + kest::test::ApplianceUnique() + "], New Unique=[kest_other]");
    std::string upper = kest::test::ApplianceUnique();
    for (char &ch : upper) ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
    decl.version.unique = upper;
    Analyze(ApplianceSpec{}, decl, 0, 0, "<missing>", "");
}

TEST_F(ApplianceTest, AnalysisPassesOnTheCodesOfTheRecordsAndTheCheck)
{
    PatchDecl noVersion = PatchForAppliance();
    noVersion.version.text = "";
    Analyze(ApplianceSpec{}, noVersion, 0, 7, "<missing>", "the file [/tmp/patch/VERSION]");

    PatchDecl noUnique = PatchForAppliance();
    noUnique.version.omitted = {"unique"};
    Analyze(ApplianceSpec{}, noUnique, 0, 9, "<missing>", "");

    ApplianceSpec noSystemUnique;
    noSystemUnique.system.kestinfo.Erase("unique");
    Analyze(noSystemUnique, PatchForAppliance(), 0, 8, "<missing>",
            "fail to read company in ///etc.defaults/kestinfo.conf");

    ApplianceSpec newer;
    newer.SetVersion("buildnumber", "7400");
    Analyze(newer, PatchForAppliance(), 0, 10, "<missing>", "orgBuildNumber = 7400, newBuildNumber=7321");

    ApplianceSpec old;
    old.SetVersion("buildnumber", "5000");
    Analyze(old, PatchForAppliance(), 0, 20, "extramsg=\"Please upgrade to NVX 5.2-5565 first.\"\n",
            "orgNVXVersion=502");
}

// A disk whose partition 1 has `sectors` and whose partition 3 starts at `start3`.
ApplianceSpec DiskLayout(uint64_t sectors, uint64_t start3)
{
    ApplianceSpec setup;
    auto parts = kest::sim::DiskSpec::DefaultPartitions();
    std::vector<PartitionSpec> layout;
    for (PartitionSpec p : parts) {
        if (p.number == 1) {
            p.start = 2048;
            p.sectors = sectors;
        } else if (p.number == 2) {
            p.start = 600000;
            p.sectors = 100000;
        } else if (p.number == 3) {
            p.start = start3;
            p.sectors = 131072;
        } else if (p.number == 4) {
            p.start = 1600000;
            p.sectors = 65536;
        }
        layout.push_back(p);
    }
    setup.disk.partitions = layout;
    return setup;
}

TEST_F(ApplianceTest, SystemPartitionSpaceInEachLayout)
{
    struct Case {
        const char *name;
        uint64_t sectors;
        uint64_t start3;
        int64_t extractKB;
        int expected;
        const char *log;
        // clang-format off
    } cases[] = {
        {"resizable 530082 counts as 361431 KB", 530082, 1333332, 361431 - 10240, 1, nullptr},
        {"resizable 530082 one KB short", 530082, 1333332, 361431 - 10239, 0,
         "System Partition is not sufficient. (361431 < 361432)"},
        {"resizable 273042", 273042, 1333332, 361431 - 10240, 1, nullptr},
        {"partition 3 too early", 530082, 1333331, 265041 - 10240, 1, "System Partition is not resizeable. (1333331)"},
        {"partition 3 too early one KB short", 530082, 1333331, 265041 - 10239, 0,
         "System Partition is not sufficient. (265041 < 265042)"},
        {"273043 is never resizable", 273043, 1333332, 136521 - 10240, 1, nullptr},
        {"273043 one KB short", 273043, 1333332, 136521 - 10239, 0,
         "System Partition is not sufficient. (136521 < 136522)"},
    };
    // clang-format on
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Inside(DiskLayout(c.sectors, c.start3), [&] {
            LogCapture log;
            EXPECT_EQ(UPDTCheckSysPartitionSpace(c.extractKB), c.expected) << log.Dump();
            if (c.log) {
                EXPECT_TRUE(log.Contains(c.log)) << log.Dump();
            }
        });
    }
}

TEST_F(ApplianceTest, RaidSystemPartitionIsSizedByTheDevice)
{
    struct Case {
        uint64_t md0Bytes;
        int64_t extractKB;
        int expected;
        const char *log;
        // clang-format off
    } cases[] = {
        {1 * GiB, 1048576 - 10240, 1, nullptr},
        {1 * GiB, 1048576 - 10239, 0, "System Partition is not sufficient. (1048576 < 1048577)"},
        {0, 1, 0, "Failed to open [/dev/md0]"},
    };
    // clang-format on
    for (const Case &c : cases) {
        ApplianceSpec setup;
        setup.EnableSwitch("supportraid");
        setup.md0_bytes = c.md0Bytes;
        Inside(setup, [&] {
            LogCapture log;
            EXPECT_EQ(UPDTCheckSysPartitionSpace(c.extractKB), c.expected) << log.Dump();
            if (c.log) {
                EXPECT_TRUE(log.Contains(c.log)) << log.Dump();
            }
        });
    }
}

TEST_F(ApplianceTest, PackageSpaceOnInternalVolumesForBuildsUpTo7277)
{
    const std::string kNeed65 =
        "extramsg=\"Insufficient capacity for update. Please make sure the volume has at least 65.00 MB available.\"\n";
    struct Case {
        const char *name;
        const char *build;
        std::vector<kest::sim::VolumeSpec> volumes;
        const char *packageKB;
        int expected;
        std::string message;
        const char *log;
        // clang-format off
    } cases[] = {
        // A 64 MiB volume has 65536 KB available: more than the need is required.
        {"exactly twice is not enough", "7277", {{"/volume1", 64 * MiB, false, {}}}, "32768", 16, kNeed65,
         "[CheckPackageSize] Find [1] internal volume, external volume count= [0]"},
        {"one KB more than twice", "7277", {{"/volume1", 64 * MiB, false, {}}}, "32767", 0, "<missing>",
         "CheckPackageSize, err=0"},
        {"second volume has room", "7277",
         {{"/volume1", 16 * MiB, false, {}}, {"/volumeUSB1", 256 * MiB, false, {}}, {"/volume2", 128 * MiB, false, {}}},
         "32768", 0, "<missing>", "[CheckPackageSize] Find [3] internal volume, external volume count= [1]"},
        {"build 7278 is not tested", "7278", {{"/volume1", 64 * MiB, false, {}}}, "32768", 0, "<missing>", nullptr},
        {"only an external volume", "7277", {{"/volumeUSB1", 16 * MiB, false, {}}}, "32768", 0, "<missing>",
         "CheckPackageSize, err=0"},
        {"no volume at all", "7277", {}, "32768", 0, "<missing>", "CheckPackageSize, err=0"},
        {"read-only internal volume is not listed", "7277", {{"/volume1", 16 * MiB, true, {}}}, "32768", 0,
         "<missing>", "CheckPackageSize, err=0"},
        {"doubling beyond the range", "7277", {{"/volume1", 64 * MiB, false, {}}}, "9223372036854775807", 16,
         "extramsg=\"Insufficient capacity for update. Please make sure the volume has at least 9007199254740992.00 MB "
         "available.\"\n",
         "CheckPackageSize, err=-1"},
    };
    // clang-format on
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ApplianceSpec setup;
        setup.SetVersion("buildnumber", c.build);
        setup.volumes = c.volumes;
        PatchDecl decl = PatchForAppliance();
        decl.version.packageextractsize = c.packageKB;
        Analyze(setup, decl, 0, c.expected, c.message, c.log ? c.log : "");
    }
}

TEST_F(ApplianceTest, NetworkInstallChecksTheSystemOnTheDisk)
{
    ApplianceSpec plain;
    plain.network_install = true;
    Analyze(plain, PatchForAppliance(), 1, 0, "<missing>", "orgBuildNumber = 7300, newBuildNumber=7321");

    ApplianceSpec newerOnDisk;
    newerOnDisk.network_install = true;
    kest::sim::SystemFiles disk = kest::sim::SystemFiles::Default();
    disk.version.Set("buildnumber", "7400");
    newerOnDisk.disk_system = disk;
    Analyze(newerOnDisk, PatchForAppliance(), 1, 10, "<missing>", "orgBuildNumber = 7400, newBuildNumber=7321");

    ApplianceSpec emptyDisk;
    emptyDisk.network_install = true;
    emptyDisk.empty_system_partition = true;
    Analyze(emptyDisk, PatchForAppliance(), 1, 0, "<missing>", "");
}

TEST_F(ApplianceTest, NetworkInstallWithoutMountableSystemPartitionIs5)
{
    ApplianceSpec setup;
    setup.network_install = true;
    setup.empty_system_partition = true;
    setup.disk.Find(1)->fs = "";
    Analyze(setup, PatchForAppliance(), 1, 5, "<missing>", "fail to mount root partition at /tmpRoot");
}

TEST_F(ApplianceTest, NetworkInstallUnmountsEvenWhenThePatchIsUnreadable)
{
    ApplianceSpec setup;
    setup.network_install = true;
    Inside(setup, [] {
        ASSERT_EQ(mkdir("/tmpRoot", 0755) == 0 || errno == EEXIST, true);
        ASSERT_EQ(mount("/dev/sda1", "/tmpRoot", "ext4", 0, nullptr), 0);
        ASSERT_TRUE(Mounted("/tmpRoot"));
        snprintf(gszPatchDir, sizeof(gszPatchDir), "/tmp/no-patch-here");
        UPDT_PATCH_VERSION patch{};
        EXPECT_EQ(UPDTAnalyzePatch(1, &patch), 7);
        EXPECT_FALSE(Mounted("/tmpRoot"));
    });
}

}  // namespace
