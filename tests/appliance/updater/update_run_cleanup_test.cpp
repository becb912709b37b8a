// The built `updater` run as a whole inside the simulated appliance: the MTD driver's buffer reserved
// and released around the flash update, the runs that must not roll anything back, and the patch's
// bootloader script.
#include <cerrno>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "update_run_fixture.h"

namespace {

using kest::test::ApplianceTest;
using kest::test::UpdateAppliance;

constexpr long kDriverBufferCall = 405;
constexpr const char *kRebootMessage = "extramsg=\"Please reboot the system and upgrade immediately.\"\n";

std::string ProgramLine(const std::vector<std::string> &options)
{
    std::string line = kest::sim::kProgram;
    for (const std::string &o : options) line += " '" + o + "'";
    return line;
}

// The driver buffer: reserved (1) once the flash update starts, released (0) by the cleanup of every
// run that reaches it, reserved or not, failed or not.
struct BufferCase {
    const char *name;
    std::function<void(UpdateAppliance &)> prepare;
    std::string shell;  // a set-up before the program is started, "" for none
    int status;
    std::string progress;
    std::vector<std::string> calls;
    bool message;  // "/tmp/update.message" asks for a reboot
    std::vector<std::string> logged;
};

void PrintTo(const BufferCase &c, std::ostream *os) { *os << c.name; }

// Opened a second time, the patch directory can be entered but not read: without the right to
// override permissions, the flash update cannot take it as the directory to return to.
const std::string kPatchDirUnreadable = std::string("chmod 0111 ") + kest::sim::kPatchPath +
                                        " && cd / && exec setpriv --bounding-set -dac_override,-dac_read_search ";

// clang-format off
const std::vector<BufferCase> kBufferCases = {
    {"Success", nullptr, "", 0, "R:0", {"405 1", "405 0"}, false, {"==== Start flash update ===="}},
    {"AnalysisFails", [](UpdateAppliance &a) { a.patch.version.unique = "kest_other"; }, "", 12, "A:-12",
     {"405 0"}, false, {}},
    {"NoFlashUpdate", [](UpdateAppliance &a) { a.patch.noflashupdate = true; }, "", 0, "R:0", {"405 0"}, false,
     {"==== Skip flash update ===="}},
    {"FisDirectoryUnreadable", [](UpdateAppliance &a) { a.FlashControl("fault mtd5 open 1 EIO"); }, "", 18, "P:-18",
     {"405 1", "405 0"}, false, {}},
    {"FlashWriteFails", [](UpdateAppliance &a) { a.StuckForNewImage("zImage", 0x10000); }, "", 20, "P:-20",
     {"405 1", "405 0"}, false, {}},
    {"StagingFails", [](UpdateAppliance &a) { a.patch.hda1.stream = "this is no xz stream"; }, "", 26, "C:-26",
     {"405 1", "405 0"}, false, {}},
    {"ReserveRefused", [](UpdateAppliance &a) { a.setup.faults = {{kDriverBufferCall, EPERM}}; }, "", 23, "A:-23",
     {"405 1", "405 0"}, true, {}},
    // The update itself is complete; only the driver keeps its buffer.
    {"ReleaseRefused", [](UpdateAppliance &a) { a.setup.faults = {{kDriverBufferCall, EPERM, 0}}; }, "", 23, "R:-23",
     {"405 1", "405 0"}, true, {"Congratulations!! The update has been completed!!"}},
    {"ReleaseRefusedWithoutFlashUpdate",
     [](UpdateAppliance &a) {
         a.patch.noflashupdate = true;
         a.setup.faults = {{kDriverBufferCall, EPERM, 0}};
     },
     "", 23, "R:-23", {"405 0"}, true, {}},
    // The failure tail follows at once: no cleanup, so nothing to release.
    {"SecondOpeningOfTheDirectoryFails", nullptr, kPatchDirUnreadable, 1, "A:-1", {}, false,
     {"==== Start flash update ====", "fail to open current directory. errno=13"}},
};
// clang-format on

class DriverBuffer : public ApplianceTest, public testing::WithParamInterface<BufferCase> {};

TEST_P(DriverBuffer, ReservedInTheStageReleasedInTheCleanup)
{
    const BufferCase &c = GetParam();
    UpdateAppliance a;
    a.setup.record_syscalls = {kDriverBufferCall};
    if (c.prepare) c.prepare(a);
    kest::sim::Result r = a.RunCommand({"/bin/sh", "-c", c.shell + ProgramLine({})});
    ASSERT_TRUE(r.error.empty()) << r.Describe();
    EXPECT_EQ(c.status, r.status) << r.syslog;
    EXPECT_EQ(c.progress, kest::sim::LastProgress(r));
    EXPECT_EQ(c.calls, r.syscalls);
    if (c.message) {
        EXPECT_EQ(kRebootMessage, r.files["/tmp/update.message"]);
    } else {
        EXPECT_EQ(0u, r.files.count("/tmp/update.message")) << r.files["/tmp/update.message"];
    }
    for (const std::string &line : c.logged)
        EXPECT_NE(std::string::npos, r.syslog.find(line)) << line << "\n" << r.syslog;
    if (c.status != 0) {
        EXPECT_NE(std::string::npos, r.files["/var/log/kestupdate.log"].find(kest::test::OutcomeLine(c.status)));
    }
}

INSTANTIATE_TEST_SUITE_P(Runs, DriverBuffer, testing::ValuesIn(kBufferCases),
                         [](const testing::TestParamInfo<BufferCase> &info) { return std::string(info.param.name); });

}  // namespace

namespace {

// Failures after which nothing is rolled back. A "b@ckup" left in the patch directory by an earlier
// run shows it: a rollback would look for the partitions' images there, find none and keep the
// directory as the only copy left, while a run without rollback removes it.
struct NoRollbackCase {
    const char *name;
    std::function<void(UpdateAppliance &)> prepare;
    std::vector<std::string> options;
    int status;
    std::string progress;
    std::string logged;
};

void PrintTo(const NoRollbackCase &c, std::ostream *os) { *os << c.name; }

// clang-format off
const std::vector<NoRollbackCase> kNoRollbackCases = {
    // Decompressing stops half-way: what was staged is removed all the same.
    {"NoFlashUpdateStagingFails",
     [](UpdateAppliance &a) {
         a.patch.noflashupdate = true;
         a.patch.hda1.stream = "this is no xz stream";
     },
     {"-x"}, 26, "C:-26", "Fail to move/extract hda1 and packages!!"},
    {"NoFlashUpdateMigrationCopyFailsOnDualHead",
     [](UpdateAppliance &a) {
         a.patch.noflashupdate = true;
         a.setup.EnableSwitch("support_dual_head");
         a.setup.disk.Find(1)->fs.clear();
     },
     {}, 61, "C:-61", "Failed to backup image"},
    {"GroupFlashWriteFails", [](UpdateAppliance &a) { a.StuckForNewImage("zImage", 0x10000); }, {"-g"}, 20, "P:-20",
     "fail to patch new binaries!!"},
};
// clang-format on

class NoRollback : public ApplianceTest, public testing::WithParamInterface<NoRollbackCase> {};

TEST_P(NoRollback, BackupDirectoryRemovedStagedFilesGone)
{
    const NoRollbackCase &c = GetParam();
    UpdateAppliance a;
    if (c.prepare) c.prepare(a);
    const std::string plant = std::string("mkdir ") + kest::sim::kPatchPath + "/b@ckup && exec ";
    kest::sim::Result r = a.RunCommand({"/bin/sh", "-c", plant + ProgramLine(c.options)});
    ASSERT_TRUE(r.error.empty()) << r.Describe();
    EXPECT_EQ(c.status, r.status) << r.syslog;
    EXPECT_EQ(c.progress, kest::sim::LastProgress(r));
    EXPECT_NE(std::string::npos, r.syslog.find(c.logged)) << c.logged << "\n" << r.syslog;
    EXPECT_FALSE(a.BackupKept()) << r.syslog;
    EXPECT_EQ(std::vector<std::string>{"upd@te"}, kest::test::ListDir(a.out() + "/volume1"));
}

INSTANTIATE_TEST_SUITE_P(Runs, NoRollback, testing::ValuesIn(kNoRollbackCases),
                         [](const testing::TestParamInfo<NoRollbackCase> &info) {
                             return std::string(info.param.name);
                         });

}  // namespace

namespace {

// The patch's bootloader script runs from the patch directory; how it ends is its own affair.
struct ScriptCase {
    const char *name;
    std::optional<std::string> script;
    std::string marker;  // what the script left, "<missing>" when it did not run
    std::string logged;
};

void PrintTo(const ScriptCase &c, std::ostream *os) { *os << c.name; }

constexpr const char *kMarker = "/tmp/uboot.marker";

// clang-format off
const std::vector<ScriptCase> kScriptCases = {
    {"NoScript", std::nullopt, "<missing>", "Skip bootloader update, no uboot_do_upd.sh exists"},
    {"ScriptSucceeds", "pwd > /tmp/uboot.marker\nexit 0\n", "/volume1/upd@te\n", "==== Finish flash update ===="},
    {"ScriptFails", "pwd > /tmp/uboot.marker\nexit 3\n", "/volume1/upd@te\n", "==== Finish flash update ===="},
};
// clang-format on

class BootloaderScript : public ApplianceTest, public testing::WithParamInterface<ScriptCase> {};

TEST_P(BootloaderScript, RunsAndTheStageGoesOn)
{
    const ScriptCase &c = GetParam();
    UpdateAppliance a;
    a.patch.uboot_script = c.script;
    a.setup.collect.push_back(kMarker);
    kest::sim::Result r = a.Run();
    ASSERT_TRUE(r.error.empty()) << r.Describe();
    EXPECT_EQ(0, r.status) << r.syslog;
    EXPECT_EQ("R:0", kest::sim::LastProgress(r));
    EXPECT_EQ(c.marker, a.Collected(kMarker));
    EXPECT_NE(std::string::npos, r.syslog.find(c.logged)) << c.logged << "\n" << r.syslog;
    EXPECT_EQ(std::vector<std::string>{}, a.NewImageProblems());
}

INSTANTIATE_TEST_SUITE_P(Runs, BootloaderScript, testing::ValuesIn(kScriptCases),
                         [](const testing::TestParamInfo<ScriptCase> &info) { return std::string(info.param.name); });

}  // namespace
