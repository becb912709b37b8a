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
using kest::test::ListDir;
using kest::test::ReadFile;
using kest::test::UpdateAppliance;

const std::string kStagingFailed = "Fail to move/extract hda1 and packages!!";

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
    // The second run, on the flash, volume and patch directory the first left, on a volume of this
    // size (0: the first run's).
    uint64_t secondVolume;
    int secondStatus;
    std::vector<std::string> secondStaged;
};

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
const std::vector<GiveBackCase> kCases = {
    // The flash backup fills the volume: the archive is moved (no room to decompress it), its list
    // cannot be written, and the archive goes back to the patch.
    {"ArchiveMovedThenTheVolumeIsFull", VolumeFilledByTheBackup,
     {"Failed to write checksum of /volume1/KestUpgrade.tar.gz under /volume1",
      "gave /volume1/KestUpgrade.tar.gz back as /volume1/upd@te/hda1.tgz", kStagingFailed},
     {}, 0, 26, {}},
    // The same volume, with room made before the second run.
    {"ArchiveMovedThenTheVolumeIsFullThenRoomIsMade", VolumeFilledByTheBackup,
     {"gave /volume1/KestUpgrade.tar.gz back as /volume1/upd@te/hda1.tgz", kStagingFailed},
     {}, 12 * kest::sim::MiB, 0, kAllMoved},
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
};
// clang-format on

class GiveBack : public ApplianceTest, public testing::WithParamInterface<GiveBackCase> {};

TEST_P(GiveBack, PatchWholeAgainAndASecondRunStagesAll)
{
    const GiveBackCase &c = GetParam();
    UpdateAppliance a;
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
    EXPECT_TRUE(patch == FilesUnder(a.out() + kest::sim::kPatchPath)) << "the patch directory";
    EXPECT_EQ(c.staged, Staged(a));

    // Again, on what the first run left: the flash (as it was), the volume and the patch directory.
    UpdateAppliance second;
    second.setup.volumes[0].size = c.secondVolume != 0 ? c.secondVolume : a.setup.volumes[0].size;
    second.WritePatchDir();
    fs::remove_all(second.dir / "patch");
    fs::copy(a.out() + kest::sim::kPatchPath, second.dir / "patch", fs::copy_options::recursive);
    second.setup.binds.push_back({a.out() + "/volume1", "/volume1", false, true});
    const kest::sim::Result again = second.Run();
    ASSERT_TRUE(again.error.empty()) << again.Describe();
    EXPECT_EQ(c.secondStatus, again.status) << again.syslog;
    EXPECT_TRUE(kest::test::UpdateLogEndsWithOutcome(again, c.secondStatus));
    EXPECT_EQ(c.secondStaged, Staged(second));
    if (c.secondStatus != 0) {
        EXPECT_EQ(-1, kest::flashsim::FirstDifference(second.FlashBefore(), second.Flash()));
        EXPECT_TRUE(patch == FilesUnder(second.out() + kest::sim::kPatchPath)) << "the patch directory";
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

INSTANTIATE_TEST_SUITE_P(Cases, GiveBack, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<GiveBackCase> &info) { return std::string(info.param.name); });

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
