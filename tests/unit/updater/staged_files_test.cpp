// The removal of the staged files from a volume on this machine, with nothing of this run's
// staging to give back first.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>

#include "post_action.h"
#include "settings.h"
#include "test_support.h"

namespace {

using kest::test::ListDir;
using kest::test::LogCapture;
using kest::test::TempDir;
using kest::test::WriteFile;

// Points the data volume at a scratch directory for one test.
class VolumeAt {
public:
    explicit VolumeAt(const std::string &path)
    {
        memcpy(saved_, gszVolumePath, sizeof(saved_));
        snprintf(gszVolumePath, sizeof(gszVolumePath), "%s", path.c_str());
    }
    ~VolumeAt() { memcpy(gszVolumePath, saved_, sizeof(saved_)); }

private:
    char saved_[sizeof(gszVolumePath)];
};

TEST(RemoveUpgradeFiles, RemovesEveryStagedFileAndNothingElse)
{
    TempDir dir;
    ASSERT_LT(dir.path().size(), sizeof(gszVolumePath));
    VolumeAt volume(dir.path());
    for (const char *name : {"KestUpgrade.tar", "KestUpgrade.tar.gz", "KestUpgradeIndexdb.txz",
                             "KestUpgradeKesthdpackImg.txz", "checksum.kest", "keep.me"})
        WriteFile(dir / name, "x");
    ASSERT_EQ(mkdir((dir / "KestUpgradePackages").c_str(), 0755), 0);
    WriteFile(dir / "KestUpgradePackages/base.spk", "x");

    LogCapture log;
    UPDTRemoveUpgradeFiles();
    EXPECT_EQ(ListDir(dir.path()), std::vector<std::string>{"keep.me"});
    EXPECT_TRUE(log.messages().empty()) << log.Dump();
}

TEST(RemoveUpgradeFiles, EmptyVolumeLogsNothing)
{
    TempDir dir;
    VolumeAt volume(dir.path());
    LogCapture log;
    UPDTRemoveUpgradeFiles();
    EXPECT_TRUE(log.messages().empty()) << log.Dump();
}

TEST(RemoveUpgradeFiles, FailedUnlinkIsLoggedAndTheRestStillGoes)
{
    TempDir dir;
    VolumeAt volume(dir.path());
    // A directory where a file is staged cannot be unlinked.
    ASSERT_EQ(mkdir((dir / "KestUpgrade.tar").c_str(), 0755), 0);
    WriteFile(dir / "KestUpgradeKesthdpackImg.txz", "x");
    LogCapture log;
    UPDTRemoveUpgradeFiles();
    EXPECT_TRUE(log.Contains("unlink " + dir.path() + "/KestUpgrade.tar fail [")) << log.Dump();
    EXPECT_EQ(ListDir(dir.path()), std::vector<std::string>{"KestUpgrade.tar"});
}

}  // namespace
