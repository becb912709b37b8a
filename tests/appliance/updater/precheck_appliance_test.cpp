// The pre-check on an appliance: the report "/tmp/customized_reason" for each reason, with the exact
// HTML fragment, and its result.
#include <unistd.h>

#include "precheck.h"
#include "updater_appliance_fixture.h"

namespace {

using kest::sim::ApplianceSpec;
using kest::sim::DefaultText;
using kest::sim::MiB;
using kest::sim::PatchDecl;
using kest::test::ApplianceTest;
using kest::test::FileOrMissing;
using kest::test::Inside;
using kest::test::InstallPatch;
using kest::test::LogCapture;
using kest::test::PatchForAppliance;

std::string Item(const char *name)
{
    return std::string("<li style=\"list-style-position: inside;\">") + name + "</li>";
}

std::string Report(const char *canContinue, const std::string &reason)
{
    return std::string("can_continue=") + canContinue + "\nreason=" + reason + "\n";
}

// Runs the pre-check from the program at "/tmp/patch/updater" (or `execPath`) and checks its result,
// its report and a log text.
void PreCheck(const ApplianceSpec &setup, const PatchDecl &decl, int expected, const std::string &report,
              const std::string &logText = "", const char *execPath = "/tmp/patch/updater",
              const char *language = "enu")
{
    Inside(setup, [&] {
        if (!InstallPatch(decl)) return;
        snprintf(gszExecPath, sizeof(gszExecPath), "%s", execPath);
        snprintf(gszLanguage, sizeof(gszLanguage), "%s", language);
        if (chdir("/tmp/patch") != 0) kest::sim::ReportFailure("cannot enter /tmp/patch");
        LogCapture log;
        EXPECT_EQ(UPDTSoftCheck(), expected) << log.Dump();
        EXPECT_EQ(FileOrMissing("/tmp/customized_reason"), report);
        if (!logText.empty()) {
            EXPECT_TRUE(log.Contains(logText)) << log.Dump();
        }
    });
}

const std::string kConfirm = DefaultText("confirm_continue");
const std::string kIncompatible = DefaultText("incompatible_desc");
const std::string kNever = DefaultText("never_support_desc");
const std::string kFull = DefaultText("full_volume_desc");

TEST_F(ApplianceTest, PrecheckWithNothingToReport)
{
    PreCheck(ApplianceSpec{}, PatchForAppliance(), 0, Report("yes", ""), "CheckPackageSizeFullVolume, err=0");
}

TEST_F(ApplianceTest, PrecheckBlocksAnOldSystem)
{
    struct Case {
        const char *build;
        const char *major;
        const char *minor;
        const char *osName;
        std::string reason;
        // clang-format off
    } cases[] = {
        {"5564", "5", "2", "NVX", "Please update your system to NVX 5.2-5565 before installing this update."},
        {"3000", "2", "0", "NVX", "Please update your system to NVX 2.1 before installing this update."},
        {"3000", "4", "2", "OS", "Please update your system to OS 4.3 before installing this update."},
    };
    // clang-format on
    for (const Case &c : cases) {
        ApplianceSpec setup;
        setup.SetVersion("buildnumber", c.build)
            .SetVersion("majorversion", c.major)
            .SetVersion("minorversion", c.minor);
        setup.SetInfo("os_name", c.osName);
        PreCheck(setup, PatchForAppliance(), 62, Report("no", c.reason), "Version not enough");
    }
}

TEST_F(ApplianceTest, PrecheckDoesNotReportBuild5565)
{
    ApplianceSpec setup;
    setup.SetVersion("buildnumber", "5565");
    PreCheck(setup, PatchForAppliance(), 0, Report("yes", ""));
}

TEST_F(ApplianceTest, PrecheckGoesOnWhenTheVersionTextIsMissing)
{
    ApplianceSpec setup;
    setup.SetVersion("buildnumber", "5564");
    PatchDecl decl = PatchForAppliance();
    decl.texts.omitted = {"not_enough_version"};
    PreCheck(setup, decl, 0, Report("yes", ""), "Failed to find key [0x2000 ");
}

TEST_F(ApplianceTest, PrecheckVersionTextIsNeverAFormat)
{
    ApplianceSpec setup;
    setup.SetVersion("buildnumber", "5564");
    PatchDecl decl = PatchForAppliance();
    decl.texts.values["not_enough_version"] = "%n%s %s %s %s %99999999s %d%%";
    PreCheck(setup, decl, 62, Report("no", "%nNVX 5.2-5565 %s %s %s %99999999s %d%"));
}

TEST_F(ApplianceTest, PrecheckReportsPackagesInTableOrder)
{
    struct Case {
        const char *name;
        std::vector<std::string> packages;
        std::string reason;
        // clang-format off
    } cases[] = {
        {"incompatible only", {"Zarafa", "IDrive"},
         kIncompatible + Item("iDrive") + Item("Zarafa") + "<br>" + "<br>" + kConfirm},
        {"never supported only", {"LoadBalancer", "Asterisk"},
         kNever + Item("Asterisk") + Item("LoadBalancer") + "<br>" + "<br>" + kConfirm},
        {"both", {"Asterisk", "Symform"},
         kIncompatible + Item("Symform") + "<br>" + kNever + Item("Asterisk") + "<br>" + "<br>" + kConfirm},
        {"MinumServer under its own id", {"MinumServer"}, kIncompatible + Item("MinumServer") + "<br><br>" + kConfirm},
        {"every package of both tables",
         {"LoadBalancer", "Asterisk", "MinumServer", "CloudFleet", "bittorrentsync", "Zarafa", "XunleiYuanCheng",
          "elephantdrive", "WonderBox", "xCloud", "IDrive", "Symform"},
         kIncompatible + Item("Symform") + Item("iDrive") + Item("xCloud") + Item("WonderBox") +
             Item("ElephantDrive") + Item("Xunlei") + Item("Zarafa") + Item("BitTorrentSync") + Item("CloudFleet") +
             Item("MinumServer") + "<br>" + kNever + Item("Asterisk") + Item("LoadBalancer") + "<br>" + "<br>" +
             kConfirm},
    };
    // clang-format on
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ApplianceSpec setup;
        setup.packages = c.packages;
        PreCheck(setup, PatchForAppliance(), 62, Report("yes", c.reason), "Inform user or block update flow");
    }
}

TEST_F(ApplianceTest, PrecheckIgnoresMinimServer)
{
    ApplianceSpec setup;
    setup.packages = {"MinimServer"};
    PreCheck(setup, PatchForAppliance(), 0, Report("yes", ""));
}

TEST_F(ApplianceTest, PrecheckReportsAFullVolumeAtEveryBuild)
{
    for (const char *build : {"7300", "9000"}) {
        SCOPED_TRACE(build);
        ApplianceSpec setup;
        setup.SetVersion("buildnumber", build);
        setup.volumes = {{"/volume1", 64 * MiB, false, {}}};
        PatchDecl decl = PatchForAppliance();
        decl.version.packageextractsize = "32768";
        PreCheck(setup, decl, 62, Report("yes", kFull + "<br><br>" + kConfirm),
                 "[CheckPackageSizeFullVolume] Find [1] internal volume, external volume count= [0]");
    }
}

TEST_F(ApplianceTest, PrecheckPackagesAndFullVolumeTogether)
{
    ApplianceSpec setup;
    setup.packages = {"xCloud"};
    setup.volumes = {{"/volume1", 64 * MiB, false, {}}};
    PatchDecl decl = PatchForAppliance();
    decl.version.packageextractsize = "40000";
    PreCheck(setup, decl, 62, Report("yes", kIncompatible + Item("xCloud") + "<br>" + kFull + "<br><br>" + kConfirm));
}

TEST_F(ApplianceTest, PrecheckWithoutInternalVolumePasses)
{
    ApplianceSpec setup;
    setup.volumes = {{"/volumeUSB1", 16 * MiB, false, {}}};
    PatchDecl decl = PatchForAppliance();
    decl.version.packageextractsize = "32768";
    PreCheck(setup, decl, 0, Report("yes", ""));
}

TEST_F(ApplianceTest, PrecheckWithoutTextsForTheLanguageLeavesNoReport)
{
    ApplianceSpec setup;
    setup.AddFile("/tmp/customized_reason", "can_continue=no\nreason=stale\n");
    PreCheck(setup, PatchForAppliance(), 62, "<missing>", "Failed to get strings! /tmp/patch/texts/fra/strings[0x",
             "/tmp/patch/updater", "fra");
}

TEST_F(ApplianceTest, PrecheckStartedWithoutDirectoryUsesTheCurrentOne)
{
    PreCheck(ApplianceSpec{}, PatchForAppliance(), 0, Report("yes", ""), "", "updater");
}

TEST_F(ApplianceTest, PrecheckFailsOnAnUnreadablePatch)
{
    PatchDecl decl = PatchForAppliance();
    decl.version.omitted = {"buildnumber"};
    PreCheck(ApplianceSpec{}, decl, 62, "<missing>", "Failed to get patch info, errorNum = 7");
}

}  // namespace
