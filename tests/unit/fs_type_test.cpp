#include "../../lib/internal/fs_type.h"

#include <gtest/gtest.h>

#include <ostream>

namespace {

struct KindCase {
    const char *mntType;
    long long magic;
    int fsType;
};

void PrintTo(const KindCase &c, std::ostream *os)
{
    *os << (c.mntType ? c.mntType : "(null)") << " 0x" << std::hex << c.magic;
}

class FsTypeFromMountTest : public testing::TestWithParam<KindCase> {};

TEST_P(FsTypeFromMountTest, KindFromTypeNameThenMagic)
{
    const KindCase &c = GetParam();
    EXPECT_EQ(FSTypeFromMount(c.mntType, c.magic), c.fsType)
        << (c.mntType ? c.mntType : "(null)") << " magic 0x" << std::hex << c.magic;
}

INSTANTIATE_TEST_SUITE_P(
    Table, FsTypeFromMountTest,
    testing::Values(
        // The type name decides before the magic.
        KindCase{"ext4", 0xEF53, 2}, KindCase{"ext4", 0, 2}, KindCase{"fuse.glusterfs", 0x65735546, 10},
        // Otherwise the magic.
        KindCase{"ext3", 0xEF53, 1}, KindCase{"ext2", 0xEF53, 1}, KindCase{"tmpfs", 0x01021994, 1},
        KindCase{"vfat", 0x4D44, 0}, KindCase{"btrfs", 0x9123683E, 3}, KindCase{"zfs", 0x2FC12FC1, 4},
        KindCase{"ntfs", 0x5346544E, 5}, KindCase{"fuseblk", 0x65735546, 5}, KindCase{"fuse.sshfs", 0x65735546, 5},
        KindCase{"cifs", 0xFF534D42, 6}, KindCase{"hfsplus", 0x482B, 7}, KindCase{"iso9660", 0x9660, 8},
        KindCase{"udf", 0x15013346, 9}, KindCase{"ubifs", 0x24051905, 11}, KindCase{"aufs", 0x61756673, 13},
        KindCase{"nfs", 0x6969, 14}, KindCase{"exfat", 0x2011BAB0, 18}, KindCase{nullptr, 0xEF53, 1},
        // A 32-bit system hands the magic over sign-extended.
        KindCase{"cifs", static_cast<long long>(static_cast<int32_t>(0xFF534D42u)), 6},
        KindCase{"btrfs", static_cast<long long>(static_cast<int32_t>(0x9123683Eu)), 3},
        // Kinds outside the table.
        KindCase{"proc", 0x9FA0, -1}, KindCase{"sysfs", 0x62656572, -1}, KindCase{"xfs", 0x58465342, -1},
        KindCase{"ext4dev", 0, -1}, KindCase{"EXT4", 0, -1}));

}  // namespace
