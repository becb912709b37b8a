// Input from outside that is too long, too large, garbage or cut short, and volumes that cannot take
// what the run writes: each a row of input, exit status and last progress line, and afterwards the
// flash, the installed system and the volume hold nothing but what the run reports.
#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

#include "update_run_fixture.h"

namespace {

using kest::test::ApplianceTest;
using kest::test::FlashAfter;
using kest::test::UpdateAppliance;

struct InputCase {
    const char *name;
    std::function<void(UpdateAppliance &)> prepare;
    std::string before;  // shell commands run in the appliance before the program
    std::vector<std::string> options;
    int status;
    std::string progress;  // "<missing>": the mode writes no progress
    FlashAfter flash;
    std::string staged;  // a file the run must have staged on the volume; empty: nothing staged
    std::string logged = "";
};

void PrintTo(const InputCase &c, std::ostream *os) { *os << c.name; }

const std::string kPatch = kest::sim::kPatchPath;
// 40 characters; the volume setting keeps the first 31, which name this directory.
const std::string kLongVolume = "/volume1/" + std::string(31, 'v');
const std::string kCutVolume = kLongVolume.substr(0, 31);

// The default "VERSION" as the patch fixture writes it, with `tail` after it.
std::function<void(UpdateAppliance &)> VersionWith(std::function<std::string(const std::string &)> edit)
{
    return [edit](UpdateAppliance &a) {
        kest::test::TempDir scratch;
        kest::sim::PatchDecl decl = a.patch;
        kest::sim::WritePatch(scratch.path(), decl);
        a.patch.version.text = edit(kest::test::ReadFile(scratch / "VERSION"));
    };
}

// clang-format off
const std::vector<InputCase> kHostileInputCases = {
    {"VolumeArgumentLongerThanItsSetting", nullptr, "mkdir -p " + kCutVolume, {"-v", kLongVolume}, 0, "R:0",
     FlashAfter::New, kCutVolume + "/KestUpgrade.tar"},
    // Cut to seven letters, the language has no texts in the patch: the pre-check reports it.
    {"LanguageArgumentLongerThanItsSetting", nullptr, "", {"-p", "-l", std::string(300, 'l')}, 62, "<missing>",
     FlashAfter::Old, ""},
    {"RecoveryRootLongerThanItsSetting", nullptr, "", {"-a", "/" + std::string(200, 'r')}, 255, "<missing>",
     FlashAfter::Old, "", "fail to verify recover patch at"},
    {"HookArgumentOfManyKilobytes", nullptr, "", {"-k", std::string(64 * 1024, 'k')}, 255, "A:-21", FlashAfter::Old, "",
     "invalid option for -k [pre/post]"},
    // Megabytes of lines after the keys: they are read through and the update goes on.
    {"VersionOfMegabytes", VersionWith([](const std::string &v) {
         std::string text = v;
         for (int i = 0; i < 80000; ++i) text += "comment" + std::to_string(i) + "=\"" + std::string(40, 'x') + "\"\n";
         return text;
     }), "", {}, 0, "R:0", FlashAfter::New, "/volume1/KestUpgrade.tar"},
    {"VersionOfBinaryGarbage", nullptr, "head -c 1048576 /dev/urandom > " + kPatch + "/VERSION", {}, 9, "A:-9",
     FlashAfter::Old, ""},
    // Cut in the middle of the line of the build number.
    {"VersionTruncatedMidLine", VersionWith([](const std::string &v) {
         const size_t at = v.find("buildnumber=");
         return v.substr(0, at + 14);
     }), "", {}, 7, "A:-7", FlashAfter::Old, ""},
    // The update run verifies only the lines of the images it writes (the recovery check and the
    // eMMC boot files verify more): on the MTD model a list that is huge, garbage or cut short
    // elsewhere changes nothing.
    {"ChecksumListOfMegabytes", nullptr,
     "i=0; while [ $i -lt 40000 ]; do echo \"1234567890 100 nosuchfile$i 100 200\"; i=$((i+1)); done >> " + kPatch +
         "/checksum.kest",
     {}, 0, "R:0", FlashAfter::New, "/volume1/KestUpgrade.tar"},
    {"ChecksumListOfBinaryGarbage", nullptr, "head -c 1048576 /dev/urandom > " + kPatch + "/checksum.kest", {}, 0,
     "R:0", FlashAfter::New, "/volume1/KestUpgrade.tar"},
    {"ChecksumListTruncatedMidLine", nullptr, "truncate -s -7 " + kPatch + "/checksum.kest", {}, 0, "R:0",
     FlashAfter::New, "/volume1/KestUpgrade.tar"},
    // The flash backup cannot be written: nothing is written to the flash either.
    {"PatchOnAFullVolume", [](UpdateAppliance &a) { a.setup.volumes[0].size = 24 << 20; },
     "dd if=/dev/zero of=/volume1/fill bs=65536 2>/dev/null; true", {}, 15, "P:-15", FlashAfter::Old, ""},
    // The staging could not write there either: refused before the flash stage.
    {"PatchOnAReadOnlyVolume", nullptr, "mount -o remount,ro /volume1", {}, 26, "A:-26", FlashAfter::Old, "",
     "volume /volume1 is not a writable directory"},
    {"RamDiskLargerThanTheFlash", [](UpdateAppliance &a) { a.patch.images.rd_bin = kest::sim::GeneratedFile(9 << 20); },
     "", {}, 19, "P:-19", FlashAfter::Old, "", "fail to initialize patch info "},
};
// clang-format on

class HostileInput : public ApplianceTest, public testing::WithParamInterface<InputCase> {};

TEST_P(HostileInput, StatusProgressAndWhatTheRunLeft)
{
    const InputCase &c = GetParam();
    UpdateAppliance a;
    if (c.prepare) c.prepare(a);
    std::string line = c.before.empty() ? "" : c.before + " && ";
    line += "exec timeout -s KILL 120 " + std::string(kest::sim::kProgram);
    for (const std::string &o : c.options) line += " '" + o + "'";
    kest::sim::Result r = a.RunCommand({"/bin/sh", "-c", line});
    ASSERT_TRUE(r.error.empty()) << r.Describe();
    EXPECT_EQ(c.status, r.status) << r.syslog.substr(0, 20000);
    EXPECT_EQ(c.progress, kest::sim::LastProgress(r));
    if (!c.logged.empty()) {
        EXPECT_NE(std::string::npos, r.syslog.find(c.logged)) << r.syslog.substr(0, 20000);
    }
    if (c.flash == FlashAfter::New) {
        EXPECT_EQ(std::vector<std::string>{}, a.NewImageProblems());
    } else {
        EXPECT_EQ(-1, kest::flashsim::FirstDifference(a.FlashBefore(), a.Flash()));
    }
    EXPECT_EQ(std::vector<std::string>{}, a.WindowProblems());
    // The volume holds the patch, what the test put there and, after a success, the staged files.
    std::vector<std::string> names;
    for (const std::string &name : kest::test::ListDir(a.out() + "/volume1")) {
        if (name != "upd@te" && name != "fill" && "/volume1/" + name != kCutVolume) names.push_back(name);
    }
    if (c.staged.empty()) {
        EXPECT_EQ(std::vector<std::string>{}, names);
    } else {
        EXPECT_TRUE(a.CollectedExists(c.staged)) << c.staged;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, HostileInput, testing::ValuesIn(kHostileInputCases),
                         [](const testing::TestParamInfo<InputCase> &info) { return std::string(info.param.name); });

}  // namespace
