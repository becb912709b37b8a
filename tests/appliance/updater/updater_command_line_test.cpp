// The built `updater`'s command line inside the simulated appliance: the start-up lines of every
// mode, each refusal, the choice of mode in normal operation and in a network install, and the
// settings that arguments too long for their buffers are cut to.
#include <sys/syscall.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include "update_run_fixture.h"

namespace {

using kest::test::ApplianceTest;
using kest::test::UpdateAppliance;

constexpr const char *kUsage =
    "updater [-h] [[-g][-v vol][-x]] [-d vol] [-a] [-k type]\n"
    " -g: for group update\n"
    " -v: specify an avaible volume for upgrade task.\n"
    " -x: decompress hda1.tgz to KestUpgrade.tar, default to mv hda1.tgz to KestUpgrade.tar.gz\n"
    " -d: specify an upd@ter path and check version of system on disk.\n"
    " -a: check the recover patch is available or not.\n"
    " -k: execute pre/post hook\n";

// A volume argument of 40 characters and the 31 of it that the program keeps.
const std::string kVolumeKept = "/volume1/" + std::string(22, 'a');
const std::string kVolumeArgument = kVolumeKept + std::string(9, 'b');

void NoForks(UpdateAppliance &a)
{
    a.setup.faults = {{SYS_clone, EAGAIN}, {SYS_clone3, EAGAIN}, {SYS_fork, EAGAIN}, {SYS_vfork, EAGAIN}};
}

void NcqScript(UpdateAppliance &a, int status)
{
    a.setup.network_install = true;
    a.setup.AddFile("/usr/kest/etc/rc.d/J30DisableNCQ.sh", "#!/bin/sh\nexit " + std::to_string(status) + "\n", 0755);
}

struct CliCase {
    const char *name;
    std::vector<std::string> options;
    std::function<void(UpdateAppliance &)> prepare;
    int status;
    std::string progress;                // the last progress line, "<missing>" when none was written
    std::vector<std::string> logged;     // lines the system log holds
    std::vector<std::string> notLogged;  // and must not
    bool usage = false;                  // the usage text is printed
    // Run by name through PATH from "/", so that the start path holds no "/".
    bool byName = false;
};

void PrintTo(const CliCase &c, std::ostream *os) { *os << c.name; }

// clang-format off
const std::vector<CliCase> kCliCases = {
    {"HelpPrintsUsage", {"-h"}, nullptr, 0, "<missing>", {}, {"==== Start flash update ===="}, true},
    {"HelpEndsReadingOptions", {"-h", "-z"}, nullptr, 0, "<missing>", {}, {"invalid option"}, true},
    {"UnknownLetterBeforeHelpIsRefused", {"-z", "-h"}, nullptr, 255, "A:-21", {"updater: invalid option [?]"}, {}},
    {"DashFIsRefused", {"-f", "x"}, nullptr, 255, "A:-21", {"updater: invalid option [f]"}, {}},
    {"DashBIsRefused", {"-b", "x"}, nullptr, 255, "A:-21", {"updater: invalid option [b]"}, {}},
    {"MissingArgumentIsRefused", {"-v"}, nullptr, 255, "A:-21", {"updater: invalid option [?]"}, {}},
    {"HookTypeIsCaseSensitive", {"-k", "PRE"}, nullptr, 255, "A:-21", {"updater: invalid option for -k [pre/post]"}, {}},
    // Without forks the pre-hook fails and holds the update back; the post-hooks do not care.
    {"PreHookWinsOverPost", {"-k", "pre", "-k", "post"}, NoForks, 255, "<missing>",
     {"upgrade flow is interruptted by hard type pre-hook, err=-1"}, {"==== Start flash update ===="}},
    {"PostHookAlone", {"-k", "post"}, NoForks, 0, "<missing>", {}, {"==== Start flash update ===="}},
    {"DiskCheckRefusedInNormalMode", {"-d", kest::sim::kPatchPath}, nullptr, 255, "<missing>",
     {"Bad parameters: is network install: 0"}, {"==== Start flash update ===="}},
    {"DiskCheckInNetworkInstall", {"-a", "/", "-d", kest::sim::kPatchPath},
     [](UpdateAppliance &a) { a.setup.network_install = true; }, 0, "<missing>",
     {}, {"fail to verify recover patch", "==== Start flash update ===="}},
    {"DiskCheckOfAnOlderPatch", {"-d", kest::sim::kPatchPath},
     [](UpdateAppliance &a) {
         a.setup.network_install = true;
         a.patch.version.buildnumber = "7100";
     },
     10, "<missing>", {}, {"==== Start flash update ===="}},
    {"DiskCheckOfAnUnmountableSystemPartition", {"-d", kest::sim::kPatchPath},
     [](UpdateAppliance &a) {
         a.setup.network_install = true;
         a.setup.disk.Find(1)->fs.clear();
     },
     5, "<missing>", {"fail to mount root partition at /tmpRoot"}, {}},
    {"RecoveryCheckWithoutCopy", {"-a", "/"}, nullptr, 255, "<missing>",
     {"fail to verify recover patch at //.kest/patch"}, {}},
    {"PreCheckInNormalMode", {"-p"}, nullptr, 0, "<missing>", {}, {"==== Start flash update ===="}},
    {"PreCheckIgnoredInNetworkInstall", {"-p"}, [](UpdateAppliance &a) { a.setup.network_install = true; }, 0,
     "R:0", {"==== Finish flash update ===="}, {}},
    {"LanguageCutToSevenCharacters", {"-l", "abcdefghij", "-p"}, nullptr, 62, "<missing>",
     {"Failed to get strings! /volume1/upd@te/texts/abcdefg/strings"}, {}},
    {"EmptyLanguageKeepsDefault", {"-l", "", "-p"}, nullptr, 0, "<missing>", {}, {"Failed to get strings!"}},
    {"NcqScriptThatSucceeds", {"-d", kest::sim::kPatchPath}, [](UpdateAppliance &a) { NcqScript(a, 0); }, 0,
     "<missing>", {"Disable NCQ done"}, {}},
    {"NcqScriptThatFails", {"-d", kest::sim::kPatchPath}, [](UpdateAppliance &a) { NcqScript(a, 3); }, 0,
     "<missing>", {}, {"Disable NCQ done"}},
    // With no "/" in the start path the patch directory is "upd@te" on the data volume.
    {"GroupThenVolumeOnEmmcEntersVolume", {"-g", "-v", "/volume1"}, [](UpdateAppliance &a) { a.EmmcModel(); }, 0,
     "R:0", {"==== Finish flash update ===="}, {}, false, true},
    {"VolumeThenGroupOnEmmcEntersTmp", {"-v", "/volume1", "-g"}, [](UpdateAppliance &a) { a.EmmcModel(); }, 3,
     "A:-3", {"fail to chdir, errno = 2"}, {}, false, true},
    {"GroupOnMtdModelKeepsVolume", {"-v", "/volume1", "-g"}, nullptr, 0, "R:0", {}, {}, false, true},
};
// clang-format on

class CommandLine : public ApplianceTest, public testing::WithParamInterface<CliCase> {};

TEST_P(CommandLine, ModeStatusProgressAndLog)
{
    const CliCase &c = GetParam();
    UpdateAppliance a;
    if (c.prepare) c.prepare(a);
    kest::sim::Result r;
    const auto *plain = c.prepare.target<void (*)(UpdateAppliance &)>();
    if (plain != nullptr && *plain == NoForks) {
        // A sanitizer build checks for leaks at exit in a thread of its own, which the denied
        // clone would turn into a crash of the program under test.
        std::string line = "ASAN_OPTIONS=\"$ASAN_OPTIONS:detect_leaks=0\" exec " + std::string(kest::sim::kProgram);
        for (const std::string &o : c.options) line += " '" + o + "'";
        r = a.RunCommand({"/bin/sh", "-c", line});
    } else if (c.byName) {
        std::string line = "cd / && PATH=" + std::string(kest::sim::kPatchPath) + ":/usr/bin:/bin exec updater";
        for (const std::string &o : c.options) line += " '" + o + "'";
        r = a.RunCommand({"/bin/sh", "-c", line});
    } else {
        r = a.Run(c.options);
    }
    ASSERT_TRUE(r.error.empty()) << r.Describe();
    EXPECT_EQ(c.status, r.status) << r.syslog;
    EXPECT_EQ(c.progress, kest::sim::LastProgress(r));
    // Every mode starts with the same two lines.
    EXPECT_NE(std::string::npos, r.syslog.find("Start of the updater...")) << r.syslog;
    EXPECT_NE(std::string::npos, r.files["/var/log/kestupdate.log"].find("\tStart of the update...\n"));
    for (const std::string &line : c.logged)
        EXPECT_NE(std::string::npos, r.syslog.find(line)) << line << "\n" << r.syslog;
    for (const std::string &line : c.notLogged) EXPECT_EQ(std::string::npos, r.syslog.find(line)) << line;
    if (c.usage) {
        ASSERT_GE(r.out.size(), strlen(kUsage));
        EXPECT_EQ(kUsage, r.out.substr(r.out.size() - strlen(kUsage)));
        EXPECT_EQ(1, std::count(r.out.begin(), r.out.begin() + static_cast<long>(r.out.size() - strlen(kUsage)), '\n'))
            << "one banner line before the usage";
    } else {
        EXPECT_EQ(std::string::npos, r.out.find(" -k: execute pre/post hook"));
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, CommandLine, testing::ValuesIn(kCliCases),
                         [](const testing::TestParamInfo<CliCase> &info) { return std::string(info.param.name); });

TEST_F(ApplianceTest, VolumeArgumentIsCutToItsBuffer)
{
    UpdateAppliance a;
    a.setup.volumes[0].files.push_back({kVolumeKept.substr(strlen("/volume1")) + "/.keep", "", 0644});
    kest::sim::Result r = a.Run({"-v", kVolumeArgument});
    ASSERT_EQ(0, r.status) << r.Describe() << r.syslog;
    EXPECT_TRUE(a.CollectedExists(kVolumeKept + "/KestUpgrade.tar.gz") ||
                a.CollectedExists(kVolumeKept + "/KestUpgrade.tar"));
}

// A disk without a system has nothing to refuse the patch for, even a patch older than the running
// system; the system partition is not left mounted.
TEST_F(ApplianceTest, DiskCheckOfADiskWithoutSystem)
{
    UpdateAppliance a;
    a.setup.network_install = true;
    a.setup.empty_system_partition = true;
    a.patch.version.buildnumber = "7100";
    kest::sim::Result r = a.RunCommand(
        {"/bin/sh", "-c",
         std::string(kest::sim::kProgram) + " -d " + kest::sim::kPatchPath + "; echo \"status $?\"; cat /proc/mounts"});
    ASSERT_TRUE(r.error.empty()) << r.Describe();
    EXPECT_NE(std::string::npos, r.out.find("status 0\n")) << r.out << r.syslog;
    EXPECT_EQ(std::string::npos, r.out.find(" /tmpRoot ")) << r.out;
    // It was mounted to be looked at.
    EXPECT_NE(std::string::npos, r.syslog.find("/tmpRoot")) << r.syslog;
}

}  // namespace
