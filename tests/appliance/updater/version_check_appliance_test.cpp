// The version check on an appliance: build floors, version bands with their messages, unsupported
// packages, the build order in each mode, and the update-log line of an open path.
#include "appliance_test.h"
#include "test_support.h"
#include "updater_appliance_fixture.h"
#include "version_check.h"

namespace {

using kest::sim::ApplianceSpec;
using kest::test::ApplianceTest;
using kest::test::FileOrMissing;
using kest::test::Inside;

constexpr const char *kHeader =
    "<span style=\"color:red\">The following installed packages are not supported in NVX 6.0. You must "
    "uninstall/disable the packages below before upgrading to NVX 6.0.</span><br><br>";

UPDT_SYS_INFO System(int major, int minor, int build, const char *product = "5.2")
{
    UPDT_SYS_INFO sys{};
    sys.major = major;
    sys.minor = minor;
    sys.version = major * 100 + minor % 100;
    sys.buildnumber = build;
    snprintf(sys.productversion, sizeof(sys.productversion), "%s", product);
    return sys;
}

UPDT_PATCH_VERSION Patch(int build, const char *product = "6.0")
{
    UPDT_PATCH_VERSION patch{};
    patch.major = 6;
    patch.version = 600;
    patch.buildnumber = build;
    snprintf(patch.productversion, sizeof(patch.productversion), "%s", product);
    return patch;
}

struct Case {
    const char *name;
    std::vector<std::string> packages;  // installed and enabled on the appliance
    UPDT_SYS_INFO sys;
    UPDT_PATCH_VERSION patch;
    int netInstall;
    int diskCheck;
    int err;              // 0: the path is open
    const char *message;  // the message file afterwards, or "<missing>"
    const char *logLine;  // the update log's text after its date and tab, or null
};

void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

std::string Extramsg(const std::string &text) { return "extramsg=\"" + text + "\"\n"; }

class VersionCheck : public ApplianceTest, public testing::WithParamInterface<Case> {};

TEST_P(VersionCheck, DecidesAndTellsTheUser)
{
    const Case &c = GetParam();
    ApplianceSpec setup;
    setup.packages = c.packages;
    std::string expectedMessage = c.message;
    Inside(setup, [&] {
        int err = -5;
        int ret = UPDTCheckVersion(&c.sys, &c.patch, c.netInstall, c.diskCheck, &err);
        EXPECT_EQ(ret, c.err == 0 ? 0 : -1);
        EXPECT_EQ(err, c.err == 0 ? -5 : c.err);
        EXPECT_EQ(FileOrMissing("/tmp/update.message"), expectedMessage);
        std::string log = FileOrMissing("/var/log/kestupdate.log");
        if (c.logLine) {
            ASSERT_GT(log.size(), 20u) << log;
            EXPECT_EQ(log.substr(20), std::string(c.logLine) + "\n");
        } else {
            EXPECT_EQ(log, "<missing>");
        }
    });
}

const std::string kBand21 = Extramsg("Please upgrade to NVX 2.1 first.");
const std::string kBand43 = Extramsg("Please upgrade to NVX 4.3 first.");
const std::string kBand50 = Extramsg("Please upgrade to NVX 5.0 first.");
const std::string kBand52 = Extramsg("Please upgrade to NVX 5.2-5565 first.");
const std::string kThree = Extramsg(std::string(kHeader) + "iDrive<br>Zarafa<br>Asterisk");
const std::string kOne = Extramsg(std::string(kHeader) + "Symform");
// Every package of the table, enabled under its id, shown by its display name in probe order.
const std::vector<std::string> kAllUnsupportedIds = {
    "Asterisk",        "LoadBalancer",  "MinimServer", "CloudFleet", "bittorrentsync", "Zarafa",
    "XunleiYuanCheng", "elephantdrive", "WonderBox",   "xCloud",     "IDrive",         "Symform"};
const std::string kAll = Extramsg(std::string(kHeader) +
                                  "Symform<br>iDrive<br>xCloud<br>WonderBox<br>ElephantDrive<br>Xunlei<br>Zarafa<br>"
                                  "BitTorrentSync<br>CloudFleet<br>MinimServer<br>LoadBalancer<br>Asterisk");

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Cases, VersionCheck,
    testing::Values(
        Case{"Version200Build5564", {}, System(2, 0, 5564), Patch(7321), 0, 0, 20, kBand21.c_str(), nullptr},
        Case{"Version201", {}, System(2, 1, 5000), Patch(7321), 0, 0, 20, kBand43.c_str(), nullptr},
        Case{"Version402", {}, System(4, 2, 5000), Patch(7321), 0, 0, 20, kBand43.c_str(), nullptr},
        Case{"Version403", {}, System(4, 3, 5000), Patch(7321), 0, 0, 20, kBand50.c_str(), nullptr},
        Case{"Version499", {}, System(4, 99, 5000), Patch(7321), 0, 0, 20, kBand50.c_str(), nullptr},
        Case{"Version500", {}, System(5, 0, 5000), Patch(7321), 0, 0, 20, kBand52.c_str(), nullptr},
        Case{"Build5565WithoutPackagesPasses", {}, System(5, 2, 5565), Patch(7321), 0, 0, 0, "<missing>",
             "Upgrade from version 5.2.5565 to version 6.0.7321"},
        Case{"Build5565WithPackage", {"Symform"}, System(5, 2, 5565), Patch(7321), 0, 0, 20, kOne.c_str(), nullptr},
        Case{"Build7277PackagesInTableOrder", {"Asterisk", "Zarafa", "IDrive", "PhotoStation"}, System(5, 2, 7277),
             Patch(7321), 0, 0, 20, kThree.c_str(), nullptr},
        Case{"EveryPackageByItsDisplayName", kAllUnsupportedIds, System(6, 0, 7000), Patch(7321), 0, 0, 20,
             kAll.c_str(), nullptr},
        Case{"Build7278SkipsThePackages", {"Symform"}, System(5, 2, 7278), Patch(7321), 0, 0, 0, "<missing>",
             "Upgrade from version 5.2.7278 to version 6.0.7321"},
        Case{"NetInstallIgnoresFloorsAndPackages", {"Symform"}, System(2, 0, 1000), Patch(7321), 1, 0, 0, "<missing>",
             "Upgrade from version 5.2.1000 to version 6.0.7321"},
        Case{"NetInstallAcceptsEqualBuild", {}, System(6, 0, 7321), Patch(7321), 1, 0, 0, "<missing>",
             "Upgrade from version 5.2.7321 to version 6.0.7321"},
        Case{"DiskCheckAcceptsEqualBuild", {}, System(6, 0, 7321), Patch(7321), 1, 1, 0, "<missing>",
             "Upgrade from version 5.2.7321 to version 6.0.7321"},
        Case{"EqualBuildRefusedInNormalMode", {}, System(6, 0, 7321), Patch(7321), 0, 0, 10, "<missing>", nullptr},
        Case{"NumericLogLineWithoutProductVersion", {}, System(5, 2, 7300, ""), Patch(7321), 0, 0, 0, "<missing>",
             "Upgrade from version 5.2.0.7300 to version 6.0.7321"},
        Case{"PatchWithoutProductVersion", {}, System(5, 2, 7300), Patch(7321, ""), 0, 0, 0, "<missing>",
             "Upgrade from version 5.2.7300 to version .7321"}),
    [](const testing::TestParamInfo<Case> &info) { return std::string(info.param.name); });
// clang-format on

TEST_F(ApplianceTest, PackageCountsOnlyWithAnEnabledRegularFile)
{
    ApplianceSpec setup;
    setup.AddFile("/var/packages/Symform/readme", "no enabled entry");
    setup.AddFile("/var/packages/IDrive/enabled/inside", "enabled is a directory");
    Inside(setup, [] {
        UPDT_SYS_INFO sys = System(5, 2, 6000);
        UPDT_PATCH_VERSION patch = Patch(7321);
        int err = 0;
        EXPECT_EQ(UPDTCheckVersion(&sys, &patch, 0, 0, &err), 0);
        EXPECT_EQ(FileOrMissing("/tmp/update.message"), "<missing>");
    });
}

TEST_F(ApplianceTest, FailedMessageWriteIsLoggedAndStillRefuses)
{
    Inside(ApplianceSpec{}, [] {
        // A directory in place of the message file: the settings writer cannot replace it.
        ASSERT_EQ(mkdir("/tmp/update.message", 0755), 0);
        kest::test::LogCapture log;
        UPDT_SYS_INFO sys = System(5, 0, 5000);
        UPDT_PATCH_VERSION patch = Patch(7321);
        int err = 0;
        EXPECT_EQ(UPDTCheckVersion(&sys, &patch, 0, 0, &err), -1);
        EXPECT_EQ(err, 20);
        EXPECT_TRUE(log.Contains("Failed to ZEMRAFileSetKeyValue[0x")) << log.Dump();
        EXPECT_TRUE(log.Contains("orgNVXVersion=500")) << log.Dump();
    });
}

}  // namespace
