// Something planted at a fixed name that the program writes as root, in "/tmp", "/var/log", on the
// volume or in the patch directory, before a whole update run: a symbolic link is never followed,
// a FIFO never blocks the run, a directory never takes what belongs at the name, and the run's exit
// status says what became of the flash and the volume.
#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

#include "update_run_fixture.h"

namespace {

using kest::test::ApplianceTest;
using kest::test::UpdateAppliance;

enum class Kind { Link, Fifo, Directory };
const char *KindName(Kind k) { return k == Kind::Link ? "Link" : k == Kind::Fifo ? "Fifo" : "Directory"; }

// What the run must do with the flash: write the new images, or leave it as it was.
enum class FlashAfter { New, Old };

struct PlantedName {
    const char *name;  // for the test's name
    std::string path;  // where the thing is planted
    std::function<void(UpdateAppliance &)> prepare;
    std::vector<std::string> options;
    bool emmc = false;
};

struct PlantCase {
    PlantedName at;
    Kind kind;
    int status;
    std::string progress;  // the last progress line; empty when the progress file is the planted name
    FlashAfter flash;
    std::string logged = "";  // a line the system log must hold
    bool packages = true;     // the package set is staged (its move failing is only logged)
};

void PrintTo(const PlantCase &c, std::ostream *os) { *os << c.at.name << " " << KindName(c.kind); }

const PlantedName kProgress{
    "Progress", "/tmp/update.progress", [](UpdateAppliance &a) { a.setup.record_progress = false; }, {}};
// The message is written when the driver buffer cannot be reserved.
const PlantedName kMessage{"Message",
                           "/tmp/update.message",
                           [](UpdateAppliance &a) {
                               a.setup.faults = {{405, EPERM}};
                           },
                           {}};
const PlantedName kReason{"PrecheckReason", "/tmp/customized_reason", nullptr, {"-p"}};
const PlantedName kUpdateLog{"UpdateLog", "/var/log/kestupdate.log", nullptr, {}};
const PlantedName kImageBuffer{"BootloaderScratch", "/tmp/imgbuff.tmp", nullptr, {}};
const PlantedName kCksum{"ChecksumScratch", "/tmp/cksum.tmp", nullptr, {}};
const PlantedName kCollected{"BootListScratch", "/tmp/checksum.kest.tmp", nullptr, {}, true};
const PlantedName kRecover{"RecoveryList", "/tmp/checksum.kest.recover", nullptr, {}};
const PlantedName kBootMount{"BootMountPoint", "/tmp/bootmnt", nullptr, {}, true};
const PlantedName kTar{"StagedArchive", "/volume1/KestUpgrade.tar", nullptr, {}};
const PlantedName kIndexdb{"StagedIndexdb", "/volume1/KestUpgradeIndexdb.txz", nullptr, {}};
const PlantedName kHdpack{"StagedHdpack", "/volume1/KestUpgradeKesthdpackImg.txz", nullptr, {}};
const PlantedName kPackages{"StagedPackages", "/volume1/KestUpgradePackages", nullptr, {}};
const PlantedName kList{"StagedList", "/volume1/checksum.kest", nullptr, {}};
const PlantedName kBootBackup{"BootBackup", "/volume1/kestb@ckup", nullptr, {}, true};
const PlantedName kFlashBackup{"FlashBackup", "/volume1/upd@te/b@ckup", nullptr, {}};

// The staged archive or its list cannot be written at its name: staging fails and the flash goes back.
const std::string kStagingFailed = "Fail to move/extract hda1 and packages!!";
// mv does not put a directory over a FIFO or a link to a file; a failed move of the package set is
// only logged and the update goes on.
const std::string kPackagesNotMoved = "mv packages to /volume1/KestUpgradePackages fail.";

// clang-format off
const std::vector<PlantCase> kCases = {
    {kProgress, Kind::Link, 0, "", FlashAfter::New},
    {kProgress, Kind::Fifo, 0, "", FlashAfter::New},
    {kProgress, Kind::Directory, 0, "", FlashAfter::New},
    {kMessage, Kind::Link, 23, "A:-23", FlashAfter::Old},
    {kMessage, Kind::Fifo, 23, "A:-23", FlashAfter::Old},
    {kMessage, Kind::Directory, 23, "A:-23", FlashAfter::Old},
    {kReason, Kind::Link, 0, "", FlashAfter::Old},
    {kReason, Kind::Fifo, 0, "", FlashAfter::Old},
    {kReason, Kind::Directory, 0, "", FlashAfter::Old},
    {kUpdateLog, Kind::Link, 0, "R:0", FlashAfter::New},
    {kUpdateLog, Kind::Fifo, 0, "R:0", FlashAfter::New},
    {kUpdateLog, Kind::Directory, 0, "R:0", FlashAfter::New},
    {kImageBuffer, Kind::Link, 0, "R:0", FlashAfter::New},
    {kImageBuffer, Kind::Fifo, 0, "R:0", FlashAfter::New},
    {kImageBuffer, Kind::Directory, 0, "R:0", FlashAfter::New},
    {kCksum, Kind::Link, 0, "R:0", FlashAfter::New},
    {kCksum, Kind::Fifo, 0, "R:0", FlashAfter::New},
    {kCksum, Kind::Directory, 0, "R:0", FlashAfter::New},
    {kCollected, Kind::Link, 0, "R:0", FlashAfter::New},
    {kCollected, Kind::Fifo, 0, "R:0", FlashAfter::New},
    // The boot partition's new list cannot be collected: the install fails and is undone.
    {kCollected, Kind::Directory, 16, "P:-16", FlashAfter::Old, "failed to install images"},
    {kRecover, Kind::Link, 0, "R:0", FlashAfter::New},
    {kRecover, Kind::Fifo, 0, "R:0", FlashAfter::New},
    {kRecover, Kind::Directory, 0, "R:0", FlashAfter::New},
    {kBootMount, Kind::Fifo, 16, "P:-16", FlashAfter::Old},
    {kTar, Kind::Link, 26, "C:-26", FlashAfter::Old, kStagingFailed},
    {kTar, Kind::Fifo, 26, "C:-26", FlashAfter::Old, kStagingFailed},
    {kTar, Kind::Directory, 26, "C:-26", FlashAfter::Old, kStagingFailed},
    {kIndexdb, Kind::Link, 0, "R:0", FlashAfter::New},
    {kIndexdb, Kind::Fifo, 0, "R:0", FlashAfter::New},
    {kIndexdb, Kind::Directory, 0, "R:0", FlashAfter::New},
    {kHdpack, Kind::Link, 0, "R:0", FlashAfter::New},
    {kHdpack, Kind::Fifo, 0, "R:0", FlashAfter::New},
    {kHdpack, Kind::Directory, 0, "R:0", FlashAfter::New},
    {kPackages, Kind::Link, 0, "R:0", FlashAfter::New, kPackagesNotMoved, false},
    {kPackages, Kind::Fifo, 0, "R:0", FlashAfter::New, kPackagesNotMoved, false},
    {kPackages, Kind::Directory, 0, "R:0", FlashAfter::New},
    {kList, Kind::Link, 26, "C:-26", FlashAfter::Old, kStagingFailed},
    {kList, Kind::Fifo, 26, "C:-26", FlashAfter::Old, kStagingFailed},
    {kList, Kind::Directory, 26, "C:-26", FlashAfter::Old, kStagingFailed},
    // The boot files cannot be saved: nothing is installed, the flash is not touched.
    {kBootBackup, Kind::Link, 15, "P:-15", FlashAfter::Old, "failed to backup images"},
    {kBootBackup, Kind::Fifo, 15, "P:-15", FlashAfter::Old, "failed to backup images"},
    {kBootBackup, Kind::Directory, 0, "R:0", FlashAfter::New},
    {kFlashBackup, Kind::Link, 0, "R:0", FlashAfter::New},
    {kFlashBackup, Kind::Fifo, 0, "R:0", FlashAfter::New},
    {kFlashBackup, Kind::Directory, 0, "R:0", FlashAfter::New},
};
// clang-format on

// A planted link points at this file (and a planted directory holds one like it): neither may change.
constexpr const char *kVictim = "/volume1/victim";
constexpr const char *kVictimText = "planted by someone else\n";

std::string Plant(const std::string &path, Kind kind)
{
    const std::string q = "'" + path + "'";
    std::string line =
        "mkdir -p \"$(dirname " + q + ")\" && printf '" + std::string(kVictimText) + "' > " + kVictim + " && ";
    switch (kind) {
    case Kind::Link: return line + "ln -s " + kVictim + " " + q;
    case Kind::Fifo: return line + "mkfifo " + q;
    case Kind::Directory: return line + "mkdir " + q + " && printf '" + kVictimText + "' > " + q + "/victim";
    }
    return line;
}

class PlantedAtAFixedName : public ApplianceTest, public testing::WithParamInterface<PlantCase> {};

TEST_P(PlantedAtAFixedName, NeitherFollowedNorBlockingAndTheStatusTellsTheTruth)
{
    const PlantCase &c = GetParam();
    UpdateAppliance a;
    if (c.at.emmc) a.EmmcModel();
    if (c.at.prepare) c.at.prepare(a);
    a.setup.collect = {"/volume1"};
    if (c.kind == Kind::Directory) a.setup.collect.push_back(c.at.path);
    // A FIFO that blocks the run ends it here, as a status no step of the run gives (137). The FIFO
    // goes afterwards, so that collecting the status files does not wait on it.
    std::string line = Plant(c.at.path, c.kind) + " && timeout -s KILL 120 " + kest::sim::kProgram;
    for (const std::string &o : c.at.options) line += " " + o;
    line += "; status=$?; [ -p '" + c.at.path + "' ] && rm -f '" + c.at.path + "'; exit $status";
    kest::sim::Result r = a.RunCommand({"/bin/sh", "-c", line});
    ASSERT_TRUE(r.error.empty()) << r.Describe();
    EXPECT_EQ(c.status, r.status) << r.syslog;
    if (!c.progress.empty()) {
        EXPECT_EQ(c.progress, kest::sim::LastProgress(r));
    }
    if (!c.logged.empty()) {
        EXPECT_NE(std::string::npos, r.syslog.find(c.logged)) << r.syslog;
    }

    // Not followed: the link's target and the directory's file are as they were.
    EXPECT_TRUE(kVictimText == a.Collected(kVictim)) << "the link was followed";
    struct stat st {};
    const std::string planted = a.out() + c.at.path;
    // A directory at a staged name is taken for an earlier run's and replaced whole, and so is a
    // directory of root's at the boot files' backup that others could enter; elsewhere it stays.
    const bool staged = c.at.path.rfind("/volume1/Kest", 0) == 0 || c.at.path == kBootBackup.path;
    if (c.kind == Kind::Directory && !staged && lstat(planted.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        EXPECT_TRUE(kVictimText == a.Collected(c.at.path + "/victim")) << "the directory took the run's file";
    }
    // A link is left or replaced by the run's own file, never written through.
    if (c.kind == Kind::Link && lstat(planted.c_str(), &st) == 0) {
        EXPECT_TRUE(S_ISLNK(st.st_mode) || S_ISREG(st.st_mode)) << st.st_mode;
    }

    // The flash and the volume hold what the status says.
    if (c.flash == FlashAfter::New) {
        EXPECT_EQ(std::vector<std::string>{}, a.NewImageProblems());
    } else {
        EXPECT_EQ(-1, kest::flashsim::FirstDifference(a.FlashBefore(), a.Flash()));
    }
    EXPECT_EQ(std::vector<std::string>{}, a.WindowProblems());
    if (c.status == 0 && c.at.options.empty()) {
        for (const char *name :
             {"KestUpgrade.tar", "KestUpgradeIndexdb.txz", "KestUpgradeKesthdpackImg.txz", "checksum.kest"}) {
            EXPECT_TRUE(lstat((a.out() + "/volume1/" + name).c_str(), &st) == 0 && S_ISREG(st.st_mode)) << name;
        }
        if (c.packages) {
            EXPECT_TRUE(lstat((a.out() + "/volume1/KestUpgradePackages").c_str(), &st) == 0 && S_ISDIR(st.st_mode));
            EXPECT_EQ(kest::test::ListDir(a.dir / "patch/packages"),
                      kest::test::ListDir(a.out() + "/volume1/KestUpgradePackages"));
        }
    }
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Names, PlantedAtAFixedName, testing::ValuesIn(kCases), [](const testing::TestParamInfo<PlantCase> &info) {
    return std::string(info.param.at.name) + KindName(info.param.kind);
});
// clang-format on

}  // namespace
