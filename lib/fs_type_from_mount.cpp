#include "kest/fs.h"
#include "fs_type.h"

#include <cstdint>
#include <cstring>

namespace {

struct MagicKind {
    uint32_t magic;
    int fsType;
};

// The kernel's published file-system magic numbers.
// clang-format off
constexpr MagicKind kMagicKinds[] = {
    {0x4D44, FS_TYPE_FAT},
    {0xEF53, FS_TYPE_EXT3},
    {0x01021994, FS_TYPE_EXT3},   // tmpfs
    {0x9123683E, FS_TYPE_BTRFS},
    {0x2FC12FC1, FS_TYPE_ZFS},
    {0x5346544E, FS_TYPE_NTFS},
    {0x65735546, FS_TYPE_NTFS},   // FUSE
    {0xFF534D42, FS_TYPE_CIFS},
    {0x482B, FS_TYPE_HFSPLUS},
    {0x9660, FS_TYPE_ISO9660},
    {0x15013346, FS_TYPE_UDF},
    {0x24051905, FS_TYPE_UBIFS},
    {0x61756673, FS_TYPE_AUFS},
    {0x6969, FS_TYPE_NFS},
    {0x2011BAB0, FS_TYPE_EXFAT},
};
// clang-format on

int KindByMountType(const char *szMntType)
{
    if (szMntType == nullptr) return -1;
    if (strcmp(szMntType, "ext4") == 0) return FS_TYPE_EXT4;
    if (strcmp(szMntType, "fuse.glusterfs") == 0) return FS_TYPE_GLUSTERFS;
    return -1;
}

}  // namespace

int FSTypeFromMount(const char *szMntType, long long magic)
{
    const int byType = KindByMountType(szMntType);
    if (byType >= 0) return byType;
    // statfs reports the magic in a signed word on 32-bit systems; only its low 32 bits count.
    const uint32_t key = static_cast<uint32_t>(magic);
    for (const MagicKind &kind : kMagicKinds) {
        if (kind.magic == key) return kind.fsType;
    }
    return -1;
}
