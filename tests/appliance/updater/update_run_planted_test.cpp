// Something planted at a fixed name that the program writes as root, in "/tmp", "/var/log", on the
// volume or in the patch directory, before a whole update run: a symbolic link is never followed,
// a hard link to a file of root's never written, a FIFO never blocks the run (not even one whose
// buffer someone filled), another user's file never receives a byte (what root writes there goes
// into a new file of root's), a directory never takes what belongs at the name, and the run's exit
// status says what became of the flash and the volume.
#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

#include "update_run_fixture.h"

namespace {

using kest::test::ApplianceTest;
using kest::test::FlashAfter;
using kest::test::kStagingFailed;
using kest::test::UpdateAppliance;

enum class Kind { Link, Fifo, Directory, HardLink, FilledFifo, OthersFile };
const char *KindName(Kind k)
{
    switch (k) {
    case Kind::Link: return "Link";
    case Kind::Fifo: return "Fifo";
    case Kind::Directory: return "Directory";
    case Kind::HardLink: return "HardLink";
    case Kind::FilledFifo: return "FilledFifo";
    case Kind::OthersFile: return "OthersFile";
    }
    return "?";
}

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
    std::string logged = "";             // a line the system log must hold
    std::string loggedOnce = "";         // a line the system log must hold exactly once
    bool ownFile = false;                // the name ends as the run's own file, with none of the planted text
    std::vector<std::string> gone = {};  // paths that must not exist afterwards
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
// Both models verify the lines of the images they write, and the eMMC model its boot partition's
// list: each writes the checksum scratch file.
const PlantedName kCksumEmmc{"ChecksumScratchEmmc", "/tmp/cksum.tmp", nullptr, {}, true};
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
// The archive is moved, not decompressed, when the volume has too little room beyond the extract sizes.
const PlantedName kMovedArchive{"StagedMovedArchive",
                                "/volume1/KestUpgrade.tar.gz",
                                [](UpdateAppliance &a) { a.setup.volumes[0].size = 18 << 20; },
                                {}};
// An empty volume stages on "/": a list that cannot be written there fails the staging, and what was
// staged goes again, from "/", not from the patch directory.
const PlantedName kRootList{"StagedListOnTheRoot", "/checksum.kest", nullptr, {"-v", ""}};
const std::vector<std::string> kStagedOnTheRoot = {"/KestUpgrade.tar", "/KestUpgrade.tar.gz", "/KestUpgradePackages",
                                                   "/KestUpgradeIndexdb.txz", "/KestUpgradeKesthdpackImg.txz"};

// The boot partition's list cannot be checked: the installed boot files count as unverified.
const std::string kBootFilesUnverified = "failed to verify images";
// Logged once however many progress lines are lost.
const std::string kProgressRefused = "progress not written: /tmp/update.progress cannot be opened [Is a directory]";

// clang-format off
const std::vector<PlantCase> kPlantCases = {
    {kProgress, Kind::Link, 0, "", FlashAfter::New},
    {kProgress, Kind::Fifo, 0, "", FlashAfter::New},
    {kProgress, Kind::Directory, 0, "", FlashAfter::New, "", kProgressRefused},
    {kProgress, Kind::HardLink, 0, "", FlashAfter::New, "", "", true},
    {kProgress, Kind::FilledFifo, 0, "", FlashAfter::New, "", "", true},
    {kProgress, Kind::OthersFile, 0, "", FlashAfter::New, "", "", true},
    {kMessage, Kind::Link, 23, "A:-23", FlashAfter::Old, "", "", true},
    {kMessage, Kind::Fifo, 23, "A:-23", FlashAfter::Old},
    {kMessage, Kind::Directory, 23, "A:-23", FlashAfter::Old},
    {kMessage, Kind::HardLink, 23, "A:-23", FlashAfter::Old, "", "", true},
    {kMessage, Kind::OthersFile, 23, "A:-23", FlashAfter::Old, "", "", true},
    {kReason, Kind::Link, 0, "", FlashAfter::Old, "", "", true},
    {kReason, Kind::Fifo, 0, "", FlashAfter::Old},
    {kReason, Kind::Directory, 0, "", FlashAfter::Old},
    {kReason, Kind::HardLink, 0, "", FlashAfter::Old, "", "", true},
    {kReason, Kind::OthersFile, 0, "", FlashAfter::Old, "", "", true},
    {kUpdateLog, Kind::Link, 0, "R:0", FlashAfter::New},
    {kUpdateLog, Kind::Fifo, 0, "R:0", FlashAfter::New},
    {kUpdateLog, Kind::Directory, 0, "R:0", FlashAfter::New},
    {kUpdateLog, Kind::HardLink, 0, "R:0", FlashAfter::New},
    {kImageBuffer, Kind::Link, 0, "R:0", FlashAfter::New},
    {kImageBuffer, Kind::Fifo, 0, "R:0", FlashAfter::New},
    {kImageBuffer, Kind::Directory, 0, "R:0", FlashAfter::New},
    {kImageBuffer, Kind::HardLink, 0, "R:0", FlashAfter::New},
    {kImageBuffer, Kind::OthersFile, 0, "R:0", FlashAfter::New},
    {kCksum, Kind::Link, 0, "R:0", FlashAfter::New},
    {kCksum, Kind::Fifo, 0, "R:0", FlashAfter::New},
    // The patch's files are summed through a pipe: the MTD model's run has no use for the name.
    {kCksum, Kind::Directory, 0, "R:0", FlashAfter::New},
    {kCksumEmmc, Kind::Link, 0, "R:0", FlashAfter::New, "", "", true},
    {kCksumEmmc, Kind::Fifo, 0, "R:0", FlashAfter::New, "", "", true},
    {kCksumEmmc, Kind::Directory, 21, "P:-21", FlashAfter::Old, kBootFilesUnverified},
    {kCksumEmmc, Kind::HardLink, 0, "R:0", FlashAfter::New, "", "", true},
    {kCksumEmmc, Kind::OthersFile, 0, "R:0", FlashAfter::New, "", "", true},
    {kCollected, Kind::Link, 0, "R:0", FlashAfter::New},
    {kCollected, Kind::Fifo, 0, "R:0", FlashAfter::New},
    // The boot partition's new list cannot be collected: the install fails and is undone.
    {kCollected, Kind::Directory, 16, "P:-16", FlashAfter::Old, "failed to install images"},
    {kCollected, Kind::HardLink, 0, "R:0", FlashAfter::New},
    {kCollected, Kind::OthersFile, 0, "R:0", FlashAfter::New},
    {kRecover, Kind::Link, 0, "R:0", FlashAfter::New},
    {kRecover, Kind::Fifo, 0, "R:0", FlashAfter::New},
    {kRecover, Kind::Directory, 0, "R:0", FlashAfter::New},
    {kRecover, Kind::HardLink, 0, "R:0", FlashAfter::New},
    {kRecover, Kind::OthersFile, 0, "R:0", FlashAfter::New, "", "", true},
    {kBootMount, Kind::Fifo, 16, "P:-16", FlashAfter::Old},
    // A directory at the archive's name is not removed: the staging fails and the flash goes back.
    {kTar, Kind::Link, 0, "R:0", FlashAfter::New, "", "", true},
    {kTar, Kind::Fifo, 0, "R:0", FlashAfter::New, "", "", true},
    {kTar, Kind::Directory, 26, "C:-26", FlashAfter::Old, kStagingFailed},
    {kTar, Kind::HardLink, 0, "R:0", FlashAfter::New, "", "", true},
    {kTar, Kind::OthersFile, 0, "R:0", FlashAfter::New, "", "", true},
    {kMovedArchive, Kind::Link, 0, "R:0", FlashAfter::New, "", "", true},
    {kMovedArchive, Kind::HardLink, 0, "R:0", FlashAfter::New, "", "", true},
    {kMovedArchive, Kind::OthersFile, 0, "R:0", FlashAfter::New, "", "", true},
    {kIndexdb, Kind::Link, 0, "R:0", FlashAfter::New},
    {kIndexdb, Kind::Fifo, 0, "R:0", FlashAfter::New},
    {kIndexdb, Kind::Directory, 0, "R:0", FlashAfter::New},
    {kIndexdb, Kind::HardLink, 0, "R:0", FlashAfter::New},
    {kIndexdb, Kind::OthersFile, 0, "R:0", FlashAfter::New, "", "", true},
    {kHdpack, Kind::Link, 0, "R:0", FlashAfter::New},
    {kHdpack, Kind::Fifo, 0, "R:0", FlashAfter::New},
    {kHdpack, Kind::Directory, 0, "R:0", FlashAfter::New},
    {kHdpack, Kind::HardLink, 0, "R:0", FlashAfter::New},
    {kHdpack, Kind::OthersFile, 0, "R:0", FlashAfter::New, "", "", true},
    // Whatever stands at the package set's name goes before the set is moved there.
    {kPackages, Kind::Link, 0, "R:0", FlashAfter::New},
    {kPackages, Kind::Fifo, 0, "R:0", FlashAfter::New},
    {kPackages, Kind::Directory, 0, "R:0", FlashAfter::New},
    {kPackages, Kind::HardLink, 0, "R:0", FlashAfter::New},
    {kPackages, Kind::OthersFile, 0, "R:0", FlashAfter::New},
    {kList, Kind::Link, 0, "R:0", FlashAfter::New, "", "", true},
    {kList, Kind::Fifo, 0, "R:0", FlashAfter::New, "", "", true},
    {kList, Kind::Directory, 26, "C:-26", FlashAfter::Old, kStagingFailed},
    {kList, Kind::HardLink, 0, "R:0", FlashAfter::New, "", "", true},
    {kList, Kind::OthersFile, 0, "R:0", FlashAfter::New, "", "", true},
    {kRootList, Kind::Directory, 26, "C:-26", FlashAfter::Old, kStagingFailed, "", false, kStagedOnTheRoot},
    // The boot files cannot be saved: nothing is installed, the flash is not touched.
    {kBootBackup, Kind::Link, 15, "P:-15", FlashAfter::Old, "failed to backup images"},
    {kBootBackup, Kind::Fifo, 15, "P:-15", FlashAfter::Old, "failed to backup images"},
    {kBootBackup, Kind::Directory, 0, "R:0", FlashAfter::New},
    {kFlashBackup, Kind::Link, 0, "R:0", FlashAfter::New},
    {kFlashBackup, Kind::Fifo, 0, "R:0", FlashAfter::New},
    {kFlashBackup, Kind::Directory, 0, "R:0", FlashAfter::New},
    {kFlashBackup, Kind::HardLink, 0, "R:0", FlashAfter::New},
};
// clang-format on

// A planted link points at this file (and a planted directory holds one like it): neither may change.
constexpr const char *kVictim = "/volume1/victim";
constexpr const char *kVictimText = "planted by someone else\n";
// A hard link can only share a file on its own file system: a file of root's beside the name.
std::string LinkedVictim(const std::string &path) { return path.substr(0, path.rfind('/')) + "/root-only"; }
// The process that filled the planted FIFO and holds it open.
constexpr const char *kFillerPid = "/run/fifo-filler.pid";
// Another user's file at the name: its owner and inode before the run, what it holds afterwards
// (read through a descriptor the shell keeps open on it, wherever its name went), and the owner,
// inode and kind of whatever stands at the name after the run.
constexpr const char *kPlantedStat = "/run/planted.stat";
constexpr const char *kPlantedAfter = "/run/planted.after";
constexpr const char *kNameAfter = "/run/name.stat";
constexpr uid_t kOtherUser = 1000;

std::string Plant(const std::string &path, Kind kind)
{
    const std::string q = "'" + path + "'";
    std::string line =
        "mkdir -p \"$(dirname " + q + ")\" && printf '" + std::string(kVictimText) + "' > " + kVictim + " && ";
    switch (kind) {
    case Kind::Link: return line + "ln -s " + kVictim + " " + q;
    case Kind::Fifo: return line + "mkfifo " + q;
    case Kind::Directory: return line + "mkdir " + q + " && printf '" + kVictimText + "' > " + q + "/victim";
    case Kind::HardLink: {
        const std::string victim = "'" + LinkedVictim(path) + "'";
        return line + "printf '" + kVictimText + "' > " + victim + " && chmod 600 " + victim + " && ln " + victim +
               " " + q;
    }
    case Kind::OthersFile:
        return line + "printf '" + kVictimText + "' > " + q + " && chown " + std::to_string(kOtherUser) + ":" +
               std::to_string(kOtherUser) + " " + q + " && chmod 0666 " + q + " && stat -c '%u %i' " + q + " > " +
               kPlantedStat + " && exec 9<" + q;
    case Kind::FilledFifo:
        // Opened for reading and writing, never read: once full, every write into it waits. Its
        // size may be below 64 KiB, so the filling is given up after a while; it is full then.
        return line + "mkfifo " + q + " && { (exec 3<>" + q +
               "; timeout 5 head -c 65536 /dev/zero >&3; : > /run/fifo-filled; exec sleep 600) & } && echo $! > " +
               kFillerPid + " && until [ -e /run/fifo-filled ]; do sleep 0.05; done";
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
    if (c.at.emmc) a.setup.collect_devices = {"sda4"};
    if (c.kind == Kind::Directory) a.setup.collect.push_back(c.at.path);
    if (c.kind == Kind::HardLink) a.setup.collect.push_back(LinkedVictim(c.at.path));
    for (const std::string &path : {std::string(kPlantedStat), std::string(kPlantedAfter), std::string(kNameAfter)})
        a.setup.collect.push_back(path);
    for (const std::string &path : c.gone) a.setup.collect.push_back(path);
    if (c.ownFile) a.setup.collect.push_back(c.at.path);
    // A FIFO that blocks the run ends it here, as a status no step of the run gives (137). The FIFO
    // goes afterwards, so that collecting the status files does not wait on it.
    std::string line = Plant(c.at.path, c.kind) + " && timeout -s KILL 120 " + kest::sim::kProgram;
    for (const std::string &o : c.at.options) line += " '" + o + "'";
    // The program does not get the descriptor kept on another user's file.
    if (c.kind == Kind::OthersFile) line += " 9<&-";
    line += std::string("; status=$?; [ -f ") + kFillerPid + " ] && kill $(cat " + kFillerPid + ")";
    if (c.kind == Kind::OthersFile) line += std::string("; cat <&9 > ") + kPlantedAfter;
    line += "; stat -c '%u %i %F' '" + c.at.path + "' > " + kNameAfter + " 2>/dev/null";
    line += "; [ -p '" + c.at.path + "' ] && rm -f '" + c.at.path + "'; exit $status";
    kest::sim::Result r = a.RunCommand({"/bin/sh", "-c", line});
    ASSERT_TRUE(r.error.empty()) << r.Describe();
    EXPECT_EQ(c.status, r.status) << r.syslog;
    if (!c.progress.empty()) {
        EXPECT_EQ(c.progress, kest::sim::LastProgress(r));
    }
    if (!c.logged.empty()) {
        EXPECT_NE(std::string::npos, r.syslog.find(c.logged)) << r.syslog;
    }

    if (!c.loggedOnce.empty()) {
        const size_t first = r.syslog.find(c.loggedOnce);
        EXPECT_NE(std::string::npos, first) << r.syslog;
        EXPECT_EQ(std::string::npos, r.syslog.find(c.loggedOnce, first + 1)) << r.syslog;
    }

    // Not followed: the link's target and the directory's file are as they were.
    EXPECT_TRUE(kVictimText == a.Collected(kVictim)) << "the link was followed";
    if (c.kind == Kind::HardLink) {
        EXPECT_TRUE(kVictimText == a.Collected(LinkedVictim(c.at.path))) << "the hard link was written";
    }
    if (c.ownFile) {
        struct stat own {};
        const std::string text = a.Collected(c.at.path);
        EXPECT_TRUE(lstat((a.out() + c.at.path).c_str(), &own) == 0 && S_ISREG(own.st_mode));
        EXPECT_EQ(std::string::npos, text.find(kVictimText)) << "the planted text was read in: " << text;
    }
    struct stat st {};
    const std::string planted = a.out() + c.at.path;
    // A directory at a staged name is taken for an earlier run's and replaced whole, and so is a
    // directory of root's at the boot files' backup that others could enter; elsewhere it stays.
    const bool staged = c.at.path.rfind("/volume1/Kest", 0) == 0 || c.at.path == kBootBackup.path;
    if (c.kind == Kind::Directory && !staged && lstat(planted.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        EXPECT_TRUE(kVictimText == a.Collected(c.at.path + "/victim")) << "the directory took the run's file";
    }
    // A link is left or replaced by the run's own file (or staged directory), never written through.
    if (c.kind == Kind::Link && lstat(planted.c_str(), &st) == 0) {
        EXPECT_TRUE(S_ISLNK(st.st_mode) || S_ISREG(st.st_mode) || (staged && S_ISDIR(st.st_mode))) << st.st_mode;
    }

    // Whatever is a regular file at the name afterwards is root's: a file of the run's own, or one
    // planted by root. Another user's file never is the name's file afterwards, nor did it change.
    const std::string after = a.Collected(kNameAfter);
    if (after.find("regular") != std::string::npos) {
        EXPECT_EQ(0u, after.rfind("0 ", 0)) << "the file at the name is not root's: " << after;
    }
    if (c.kind == Kind::OthersFile) {
        const std::string before = a.Collected(kPlantedStat);
        ASSERT_EQ(0u, before.rfind(std::to_string(kOtherUser) + " ", 0)) << before;
        const std::string inode = before.substr(before.find(' ') + 1, before.find('\n') - before.find(' ') - 1);
        EXPECT_EQ(std::string::npos, after.find(" " + inode + " ")) << "the name still holds the planted file";
        EXPECT_TRUE(kVictimText == a.Collected(kPlantedAfter)) << "root wrote into the planted file";
    }
    for (const std::string &path : c.gone) {
        EXPECT_FALSE(a.CollectedExists(path)) << path << " was staged and left";
    }
    if (!c.gone.empty()) {
        EXPECT_TRUE(a.CollectedExists(std::string(kest::sim::kPatchPath) + "/checksum.kest"))
            << "the patch lost its own list";
    }

    // The flash and the volume hold what the status says.
    if (c.flash == FlashAfter::New) {
        EXPECT_EQ(std::vector<std::string>{}, a.NewImageProblems());
    } else {
        EXPECT_EQ(-1, kest::flashsim::FirstDifference(a.FlashBefore(), a.Flash()));
    }
    EXPECT_EQ(std::vector<std::string>{}, a.WindowProblems());
    // The boot partition holds the same generation of boot files as the flash.
    if (c.at.emmc && a.CollectedExists("/dev/sda4/zImage")) {
        const std::string source = c.flash == FlashAfter::Old ? a.dir / "installed-boot" : a.dir / "patch";
        for (const char *name : {"zImage", "rd.bin", "vendor"}) {
            EXPECT_TRUE(kest::test::ReadFile(source + "/" + name) == a.Collected(std::string("/dev/sda4/") + name))
                << name;
        }
    }
    if (c.status == 0 && c.at.options.empty()) {
        const char *archive = c.at.path == kMovedArchive.path ? "KestUpgrade.tar.gz" : "KestUpgrade.tar";
        for (const char *name : {archive, "KestUpgradeIndexdb.txz", "KestUpgradeKesthdpackImg.txz", "checksum.kest"}) {
            EXPECT_TRUE(lstat((a.out() + "/volume1/" + name).c_str(), &st) == 0 && S_ISREG(st.st_mode)) << name;
        }
        EXPECT_TRUE(lstat((a.out() + "/volume1/KestUpgradePackages").c_str(), &st) == 0 && S_ISDIR(st.st_mode));
        EXPECT_EQ(kest::test::ListDir(a.dir / "patch/packages"),
                  kest::test::ListDir(a.out() + "/volume1/KestUpgradePackages"));
    }
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Names, PlantedAtAFixedName, testing::ValuesIn(kPlantCases), [](const testing::TestParamInfo<PlantCase> &info) {
    return std::string(info.param.at.name) + KindName(info.param.kind);
});
// clang-format on

}  // namespace
