#include "kest/fs.h"
#include "kest/list.h"
#include "kest/volume.h"
#include "appliance_test.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <vector>

using kest::sim::ApplianceSpec;
using kest::sim::MiB;
using kest::sim::VolumeSpec;
using kest::test::Inside;

namespace {

class ApplianceMounts : public kest::test::ApplianceTest {
protected:
    void SetUp() override
    {
        ApplianceTest::SetUp();
        setup.volumes = {VolumeSpec{"/volume1", 64 * MiB, false, {}}, VolumeSpec{"/volume2", 16 * MiB, true, {}},
                         VolumeSpec{"/volumeUSB1", 8 * MiB, false, {}}};
    }
    ApplianceSpec setup;
};

void MountAt(const char *device, const char *target, const char *type)
{
    mkdir(target, 0755);
    ASSERT_EQ(mount(device, target, type, 0, nullptr), 0) << device << " as " << type << " at " << target;
}

// The record of one mount point, owned by the caller; null when it has none.
FS_INFO *InfoOf(const char *path)
{
    FS_INFO *info = nullptr;
    KESTFSInfoGet(path, &info);
    return info;
}

TEST_F(ApplianceMounts, VolumesAndTheSystemPartition)
{
    Inside(setup, [] {
        MountAt("/dev/sda1", "/tmpRoot", "ext4");
        kest::ListHolder request(ZEMRAListAlloc(0));
        for (const char *p : {"/volume1", "/volume2", "/volumeUSB1", "/tmpRoot", "/proc", "/volume3"})
            ASSERT_GE(ZEMRAListAppend(request.addr(), p), 0);
        FS_INFO **slots = nullptr;
        EXPECT_EQ(FSInfoGetAll(request.get(), &slots), 4);
        ASSERT_NE(slots, nullptr);
        EXPECT_EQ(slots[4], nullptr) << "/proc is of no known kind";
        EXPECT_EQ(slots[5], nullptr) << "/volume3 is not mounted";

        struct Want {
            int slot;
            int state;
            int fsType;
            unsigned long long total;  // 0: not checked
        };
        const Want wants[] = {{0, 1, 1, 64 * MiB}, {1, 2, 1, 16 * MiB}, {2, 1, 1, 8 * MiB}, {3, 1, 2, 0}};
        for (const Want &w : wants) {
            const FS_INFO *info = slots[w.slot];
            const std::string name = request->items[w.slot];
            ASSERT_NE(info, nullptr) << name;
            EXPECT_EQ(std::string(info->szMountPath), name);
            EXPECT_EQ(info->state, w.state) << name;
            EXPECT_EQ(info->fsType, w.fsType) << name;
            if (w.total != 0) {
                EXPECT_EQ(info->ullTotalSize, w.total) << name;
            }
            EXPECT_GT(info->ullAvailSize, 0u) << name;
            EXPECT_LE(info->ullAvailSize, info->ullTotalSize) << name;
            EXPECT_GT(info->ullTotalInodes, 0u) << name;
            EXPECT_LE(info->ullFreeInodes, info->ullTotalInodes) << name;
        }
        EXPECT_STREQ(slots[3]->szDevice, "/dev/sda1");
        EXPECT_EQ(KESTFSGetFsAvailSize("/volume1/"), slots[0]->ullAvailSize);
        for (int i = 0; i < request->count; ++i) KESTFSInfoFree(slots[i]);
        free(slots);
    });
}

TEST_F(ApplianceMounts, KindFollowsTheMountTypeBeforeTheMagic)
{
    // The boot partition holds ext2: as "ext2" it is known by its magic, as "ext4" by its type name.
    Inside(setup, [] {
        const struct {
            const char *type;
            int fsType;
        } cases[] = {{"ext2", 1}, {"ext4", 2}};
        for (const auto &c : cases) {
            MountAt("/dev/sda4", "/tmp/bootmnt", c.type);
            FS_INFO *info = InfoOf("/tmp/bootmnt");
            ASSERT_NE(info, nullptr) << c.type;
            EXPECT_EQ(info->fsType, c.fsType) << c.type;
            EXPECT_STREQ(info->szDevice, "/dev/sda4");
            KESTFSInfoFree(info);
            ASSERT_EQ(umount("/tmp/bootmnt"), 0);
        }
    });
}

TEST_F(ApplianceMounts, ReadOnlyRemountIsSeen)
{
    Inside(setup, [] {
        MountAt("/dev/sda1", "/tmpRoot", "ext4");
        ASSERT_EQ(mount(nullptr, "/tmpRoot", nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0);
        FS_INFO *info = InfoOf("/tmpRoot");
        ASSERT_NE(info, nullptr);
        EXPECT_EQ(info->state, 2);
        EXPECT_EQ(info->fsType, 2);
        KESTFSInfoFree(info);
    });
}

TEST_F(ApplianceMounts, StagingCandidatesAreTheReadWriteInternalVolumes)
{
    Inside(setup, [] {
        const FS_PATH_FILTER filter = {"/volume", FS_PATH_RW};
        kest::ListHolder list(ZEMRAListAlloc(0));
        ASSERT_EQ(KESTFSPathEnum(&filter, list.addr()), 0);
        std::vector<std::string> paths;
        std::vector<std::string> internal;
        for (int i = 0; i < list->count; ++i) {
            paths.emplace_back(list->items[i]);
            VOLUME_PATH_INFO info = {};
            if (ZEMRAVolumePathParse(list->items[i], &info) == 1 && info.type == VOLUME_TYPE_INTERNAL)
                internal.emplace_back(list->items[i]);
        }
        std::sort(paths.begin(), paths.end());
        EXPECT_EQ(paths, (std::vector<std::string>{"/volume1", "/volumeUSB1"}));
        EXPECT_EQ(internal, (std::vector<std::string>{"/volume1"}));

        const FS_PATH_FILTER readOnly = {"/volume", FS_PATH_RO};
        kest::ListHolder ro(ZEMRAListAlloc(0));
        ASSERT_EQ(KESTFSPathEnum(&readOnly, ro.addr()), 0);
        ASSERT_EQ(ro->count, 1);
        EXPECT_STREQ(ro->items[0], "/volume2");
    });
}

}  // namespace
