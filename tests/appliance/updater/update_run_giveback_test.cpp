// A staging that fails gives back to the patch directory what it moved out of it: the patch is whole
// again, and the same update run again on what the failed run left stages all of it. Also a
// directory of another user that appears at a staged name between its removal and the move.
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "update_run_fixture.h"

namespace {

namespace fs = std::filesystem;
using kest::test::ApplianceTest;
using kest::test::FilesUnder;
using kest::test::kStagingFailed;
using kest::test::ListDir;
using kest::test::ReadFile;
using kest::test::UpdateAppliance;

// What the run left on "/volume1" beside the patch directory and the boot files' backup.
std::vector<std::string> Staged(const UpdateAppliance &a)
{
    std::vector<std::string> names;
    for (const std::string &name : ListDir(a.out() + "/volume1"))
        if (name != "upd@te" && name != "kestb@ckup") names.push_back(name);
    return names;
}

const std::vector<std::string> kAllStaged = {"KestUpgrade.tar", "KestUpgradeIndexdb.txz",
                                             "KestUpgradeKesthdpackImg.txz", "KestUpgradePackages", "checksum.kest"};
const std::vector<std::string> kAllMoved = {"KestUpgrade.tar.gz", "KestUpgradeIndexdb.txz",
                                            "KestUpgradeKesthdpackImg.txz", "KestUpgradePackages", "checksum.kest"};

// A volume that holds the patch and the flash backup (the whole 8 MiB flash) and not one page more:
// the staging can rename the archive there but write nothing.
void VolumeFilledByTheBackup(UpdateAppliance &a)
{
    constexpr uint64_t kPage = 4096;
    a.WritePatchDir();
    uint64_t size = 8 * kest::sim::MiB;
    for (const auto &[name, bytes] : FilesUnder(a.dir / "patch")) size += (bytes.size() + kPage - 1) / kPage * kPage;
    a.setup.volumes[0].size = size;
}

struct GiveBackCase {
    const char *name;
    std::function<void(UpdateAppliance &)> prepare;
    std::vector<std::string> logged;
    std::vector<std::string> staged;  // what the failed run left on "/volume1"
    // The second run, on the flash, volume and patch directory the first left, on a volume this much
    // larger than the first run's (0: the same): the room made counts from the patch, whose size
    // the built program decides.
    uint64_t secondRoom;
    int secondStatus;
    std::vector<std::string> secondStaged;
    // The patch directory on "/volumeUSB1", another file system than the staging's "/volume1".
    bool patchOnUsb = false;
};

const std::string kUsbPatch = "/volumeUSB1/upd@te";

// The patch directory on "/volumeUSB1" (1 GiB), the staging on "/volume1".
void PatchOnUsb(UpdateAppliance &a)
{
    a.patch_path = kUsbPatch;
    kest::sim::VolumeSpec usb;
    usb.path = "/volumeUSB1";
    a.setup.volumes.push_back(usb);
    a.setup.collect.push_back("/volumeUSB1");
}

// A staging volume with room for the system archive alone: it is moved there (too little room to
// decompress it), and its list cannot be written beside it.
void VolumeHoldsTheArchiveAlone(UpdateAppliance &a)
{
    constexpr uint64_t kPage = 4096;
    a.WritePatchDir();
    a.setup.volumes[0].size = (fs::file_size(a.dir / "patch/hda1.tgz") + kPage - 1) / kPage * kPage;
}

// A run whose staging failed: 26 with the letter C as its outcome, and the flash back as it was
// before it, its directory matching the driver's windows.
void ExpectStagingFailedAndFlashBack(const UpdateAppliance &a, const kest::sim::Result &r)
{
    EXPECT_EQ(26, r.status) << r.syslog;
    EXPECT_EQ("C:-26", kest::sim::LastProgress(r));
    EXPECT_TRUE(kest::test::UpdateLogEndsWithOutcome(r, 26));
    EXPECT_EQ(-1, kest::flashsim::FirstDifference(a.FlashBefore(), a.Flash()));
    EXPECT_EQ(std::vector<std::string>{}, a.WindowProblems());
}

void PrintTo(const GiveBackCase &c, std::ostream *os) { *os << c.name; }

// clang-format off
const std::vector<GiveBackCase> kGiveBackCases = {
    // The flash backup fills the volume: the archive is moved (no room to decompress it), its list
    // cannot be written, and the archive goes back to the patch.
    {"ArchiveMovedThenTheVolumeIsFull", VolumeFilledByTheBackup,
     {"Failed to write checksum of /volume1/KestUpgrade.tar.gz under /volume1",
      "gave /volume1/KestUpgrade.tar.gz back as /volume1/upd@te/hda1.tgz", kStagingFailed},
     {}, 0, 26, {}},
    // The same volume, with room made before the second run.
    {"ArchiveMovedThenTheVolumeIsFullThenRoomIsMade", VolumeFilledByTheBackup,
     {"gave /volume1/KestUpgrade.tar.gz back as /volume1/upd@te/hda1.tgz", kStagingFailed},
     {}, 2 * kest::sim::MiB, 0, kAllMoved},
    // Something the staging cannot remove at the index archive's name (a mount point): the package
    // set, already moved, goes back to the patch.
    {"PackagesMovedThenTheIndexCannotBe",
     [](UpdateAppliance &a) {
         kest::sim::VolumeSpec inTheWay;
         inTheWay.path = "/volume1/KestUpgradeIndexdb.txz";
         inTheWay.size = 1 * kest::sim::MiB;
         a.setup.volumes.push_back(inTheWay);
     },
     {"mv indexdb.txz to /volume1/KestUpgradeIndexdb.txz fail.",
      "gave /volume1/KestUpgradePackages back as /volume1/upd@te/packages", kStagingFailed},
     {"KestUpgradeIndexdb.txz"}, 1 * kest::sim::GiB, 0, kAllStaged},
    // The patch on another file system: the archive is copied back whole, and the staged copy goes.
    {"ArchiveGivenBackAcrossFileSystems", VolumeHoldsTheArchiveAlone,
     {"Failed to write checksum of /volume1/KestUpgrade.tar.gz under /volume1",
      "gave /volume1/KestUpgrade.tar.gz back as " + kUsbPatch + "/hda1.tgz", kStagingFailed},
     {}, 10 * kest::sim::MiB, 0, kAllMoved, true},
};
// clang-format on

class GiveBack : public ApplianceTest, public testing::WithParamInterface<GiveBackCase> {};

TEST_P(GiveBack, PatchWholeAgainAndASecondRunStagesAll)
{
    const GiveBackCase &c = GetParam();
    UpdateAppliance a;
    if (c.patchOnUsb) PatchOnUsb(a);
    c.prepare(a);
    a.WritePatchDir();
    const std::map<std::string, std::string> patch = FilesUnder(a.dir / "patch");
    kest::sim::Result r = a.Run();
    ASSERT_TRUE(r.error.empty()) << r.Describe();
    ExpectStagingFailedAndFlashBack(a, r);
    for (const std::string &line : c.logged)
        EXPECT_NE(std::string::npos, r.syslog.find(line)) << line << "\n" << r.syslog;
    EXPECT_FALSE(a.BackupKept());
    // Every file of the patch in its place, byte for byte, and nothing else.
    EXPECT_TRUE(patch == FilesUnder(a.out() + a.patch_path)) << "the patch directory";
    EXPECT_EQ(c.staged, Staged(a));

    // Again, on what the first run left: the flash (as it was), the volume and the patch directory.
    UpdateAppliance second;
    if (c.patchOnUsb) PatchOnUsb(second);
    second.setup.volumes[0].size = a.setup.volumes[0].size + c.secondRoom;
    second.WritePatchDir();
    fs::remove_all(second.dir / "patch");
    fs::copy(a.out() + a.patch_path, second.dir / "patch", fs::copy_options::recursive);
    second.setup.binds.push_back({a.out() + "/volume1", "/volume1", false, true});
    kest::sim::Result again = second.Run();
    ASSERT_TRUE(again.error.empty()) << again.Describe();
    EXPECT_EQ(c.secondStatus, again.status) << again.syslog;
    EXPECT_TRUE(kest::test::UpdateLogEndsWithOutcome(again, c.secondStatus));
    EXPECT_EQ(c.secondStaged, Staged(second));
    if (c.secondStatus != 0) {
        EXPECT_EQ(-1, kest::flashsim::FirstDifference(second.FlashBefore(), second.Flash()));
        EXPECT_TRUE(patch == FilesUnder(second.out() + second.patch_path)) << "the patch directory";
        return;
    }
    EXPECT_EQ("R:0", kest::sim::LastProgress(again));
    EXPECT_EQ(std::vector<std::string>{}, second.NewImageProblems());
    // Each staged part is the patch's own.
    const std::string volume = second.out() + "/volume1";
    for (const auto &[source, staged] : std::vector<std::pair<std::string, std::string>>{
             {"indexdb.txz", "KestUpgradeIndexdb.txz"}, {"kesthdpack_img.txz", "KestUpgradeKesthdpackImg.txz"}})
        EXPECT_TRUE(patch.at(source) == ReadFile(volume + "/" + staged)) << staged;
    for (const auto &[name, bytes] : patch) {
        if (name.rfind("packages/", 0) == 0) {
            EXPECT_TRUE(bytes == ReadFile(volume + "/KestUpgradePackages/" + name.substr(9))) << name;
        }
    }
    if (c.secondStaged[0] == "KestUpgrade.tar.gz") {
        EXPECT_TRUE(patch.at("hda1.tgz") == ReadFile(volume + "/KestUpgrade.tar.gz"));
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, GiveBack, testing::ValuesIn(kGiveBackCases),
                         [](const testing::TestParamInfo<GiveBackCase> &info) { return std::string(info.param.name); });

// A stand-in for "/bin/mv" that, once the system archive has left the patch for the staging volume,
// fills the patch's volume "/volumeUSB1" until only half of the archive would fit there again, as
// the writes of another user of that volume might meanwhile.
const char kFillingMv[] = R"(#!/bin/sh
for last; do :; done
/tmp/real-mv "$@" || exit
case "$last" in
/volume1/KestUpgrade.tar.gz)
    free=$(( $(stat -f -c '%a * %S' /volumeUSB1) ))
    head -c $(( free - $(stat -c %s "$last") / 2 )) /dev/zero > /volumeUSB1/filler ;;
esac
exit 0
)";

// The appliance of a later run on what `first` left: its flash as it was before (the failed
// staging put it back), its volumes, and its patch directory.
void OnWhatTheFirstLeft(const UpdateAppliance &first, UpdateAppliance &next)
{
    PatchOnUsb(next);
    next.setup.volumes[0].size = first.setup.volumes[0].size;
    next.setup.volumes[1].size = first.setup.volumes[1].size;
    next.WritePatchDir();
    fs::remove_all(next.dir / "patch");
    fs::copy(first.out() + first.patch_path, next.dir / "patch", fs::copy_options::recursive);
    next.setup.binds.push_back({first.out() + "/volume1", "/volume1", false, true});
    next.setup.binds.push_back({first.out() + "/volumeUSB1", "/volumeUSB1", false, true});
}

// The give-back across file systems cut short by a full patch volume: nothing truncated is left
// under the patch's own name, and the archive is kept whole on the staging volume, where the log
// and the message say. The same run again on what that left is refused before anything changes;
// once the archive is moved back as the message says, the update goes through with it.
TEST_F(ApplianceTest, AnArchiveThatCannotBeGivenBackWholeIsKeptWholeOnTheStagingVolume)
{
    kest::test::TempDir tools;
    kest::test::WriteFile(tools / "mv", kFillingMv);
    ASSERT_EQ(0, chmod((tools / "mv").c_str(), 0755));
    UpdateAppliance a;
    PatchOnUsb(a);
    VolumeHoldsTheArchiveAlone(a);
    // The patch's volume: the patch, the flash backup and a little more.
    constexpr uint64_t kPage = 4096;
    uint64_t usb = 9 * kest::sim::MiB;
    for (const auto &[name, bytes] : FilesUnder(a.dir / "patch")) usb += (bytes.size() + kPage - 1) / kPage * kPage;
    a.setup.volumes[1].size = usb;
    a.setup.binds.push_back({"/bin/mv", "/tmp/real-mv", false, true});
    a.setup.binds.push_back({tools / "mv", "/bin/mv", true, false});
    std::map<std::string, std::string> patch = FilesUnder(a.dir / "patch");
    kest::sim::Result r = a.Run();
    ASSERT_TRUE(r.error.empty()) << r.Describe();
    ExpectStagingFailedAndFlashBack(a, r);
    const std::string told =
        "hda1.tgz could not be given back to the patch. It is kept whole in "
        "/volume1/hda1.tgz.kept. Move it back to " +
        kUsbPatch + "/hda1.tgz to update again.";
    for (const std::string &line :
         {std::string("kept /volume1/KestUpgrade.tar.gz whole as /volume1/hda1.tgz.kept"),
          std::string("fail to give /volume1/KestUpgrade.tar.gz back as ") + kUsbPatch, kStagingFailed})
        EXPECT_NE(std::string::npos, r.syslog.find(line)) << line << "\n" << r.syslog;
    EXPECT_EQ("extramsg=\"" + told + "\"\n", r.files["/tmp/update.message"]);
    EXPECT_NE(std::string::npos, r.files["/var/log/kestupdate.log"].find("\t" + told + "\n"));
    EXPECT_FALSE(a.BackupKept());
    // Nothing under the archive's own name, and every other file of the patch as it was.
    std::map<std::string, std::string> rest = patch;
    rest.erase("hda1.tgz");
    EXPECT_TRUE(rest == FilesUnder(a.out() + a.patch_path)) << "the patch directory";
    EXPECT_EQ(std::vector<std::string>{"hda1.tgz.kept"}, Staged(a));
    EXPECT_TRUE(patch.at("hda1.tgz") == ReadFile(a.out() + "/volume1/hda1.tgz.kept")) << "the kept archive";

    // Again, on what that left: refused before anything changes, the archive still kept.
    UpdateAppliance second;
    OnWhatTheFirstLeft(a, second);
    kest::sim::Result again = second.Run();
    ASSERT_TRUE(again.error.empty()) << again.Describe();
    EXPECT_EQ(26, again.status) << again.syslog;
    EXPECT_EQ("A:-26", kest::sim::LastProgress(again));
    EXPECT_TRUE(kest::test::UpdateLogEndsWithOutcome(again, 26));
    const std::string refused =
        "An earlier update could not give hda1.tgz back to the patch. It is kept whole in "
        "/volume1/hda1.tgz.kept. Move it back to " +
        kUsbPatch + "/hda1.tgz to update again.";
    EXPECT_EQ("extramsg=\"" + refused + "\"\n", again.files["/tmp/update.message"]);
    EXPECT_NE(std::string::npos, again.files["/var/log/kestupdate.log"].find("\t" + refused + "\n"));
    EXPECT_EQ(-1, kest::flashsim::FirstDifference(second.FlashBefore(), second.Flash()));
    EXPECT_EQ(std::string::npos, second.FlashLog().find(" erase ")) << second.FlashLog();
    EXPECT_TRUE(rest == FilesUnder(second.out() + second.patch_path)) << "the patch directory";
    EXPECT_EQ(std::vector<std::string>{"hda1.tgz.kept"}, Staged(second));
    EXPECT_TRUE(patch.at("hda1.tgz") == ReadFile(second.out() + "/volume1/hda1.tgz.kept")) << "the kept archive";

    // The archive moved back, as the message says, and room made: the update goes through.
    UpdateAppliance third;
    OnWhatTheFirstLeft(second, third);
    third.setup.volumes[0].size = 1 * kest::sim::GiB;
    fs::rename(second.out() + "/volume1/hda1.tgz.kept", third.dir / "patch/hda1.tgz");
    fs::remove(second.out() + "/volumeUSB1/filler");
    const kest::sim::Result last = third.Run();
    ASSERT_TRUE(last.error.empty()) << last.Describe();
    EXPECT_EQ(0, last.status) << last.syslog;
    EXPECT_EQ("R:0", kest::sim::LastProgress(last));
    EXPECT_EQ(std::vector<std::string>{}, third.NewImageProblems());
    EXPECT_EQ(kAllStaged, Staged(third));
    EXPECT_TRUE(patch.at("hda1.tgz") == FilesUnder(third.out() + third.patch_path).at("hda1.tgz"));
}

// A stand-in for "/bin/mv" that makes a directory of another user at the package set's staged name
// just before the real mv runs, as a user of the volume could between the staging's removal of the
// name and the move: the set would land inside that user's directory.
const char kPlantingMv[] = R"(#!/bin/sh
for last; do :; done
case "$last" in
*/KestUpgradePackages) mkdir "$last" && chown 1000:1000 "$last" && chmod 777 "$last" ;;
esac
exec /tmp/real-mv "$@"
)";

TEST_F(ApplianceTest, DirectoryPlantedAtAStagedNameBeforeTheMoveFailsTheStaging)
{
    kest::test::TempDir tools;
    kest::test::WriteFile(tools / "mv", kPlantingMv);
    ASSERT_EQ(0, chmod((tools / "mv").c_str(), 0755));
    UpdateAppliance a;
    a.setup.binds.push_back({"/bin/mv", "/tmp/real-mv", false, true});
    a.setup.binds.push_back({tools / "mv", "/bin/mv", true, false});
    a.WritePatchDir();
    const std::map<std::string, std::string> patch = FilesUnder(a.dir / "patch");
    kest::sim::Result r = a.Run();
    ASSERT_TRUE(r.error.empty()) << r.Describe();
    ExpectStagingFailedAndFlashBack(a, r);
    EXPECT_NE(std::string::npos, r.syslog.find("/volume1/KestUpgradePackages is not what was moved there")) << r.syslog;
    EXPECT_NE(std::string::npos, r.syslog.find(kStagingFailed)) << r.syslog;
    EXPECT_EQ(std::vector<std::string>{}, Staged(a));
    // The set, moved into that directory, is the patch's again.
    EXPECT_NE(std::string::npos,
              r.syslog.find("took /volume1/KestUpgradePackages/packages back as /volume1/upd@te/packages"))
        << r.syslog;
    EXPECT_TRUE(patch == FilesUnder(a.out() + kest::sim::kPatchPath)) << "the patch directory";
}

}  // namespace
