// Mounted file systems (from "/proc/mounts" and statfs) and directory creation.
#pragma once
#include "kest/list.h"

// File-system kinds of FS_INFO::fsType.
enum {
    FS_TYPE_FAT = 0,
    FS_TYPE_EXT3 = 1,  // ext2, ext3, ext4 under another type name, tmpfs
    FS_TYPE_EXT4 = 2,
    FS_TYPE_BTRFS = 3,
    FS_TYPE_ZFS = 4,
    FS_TYPE_NTFS = 5,  // and FUSE file systems other than GlusterFS
    FS_TYPE_CIFS = 6,
    FS_TYPE_HFSPLUS = 7,
    FS_TYPE_ISO9660 = 8,
    FS_TYPE_UDF = 9,
    FS_TYPE_GLUSTERFS = 10,
    FS_TYPE_UBIFS = 11,
    FS_TYPE_AUFS = 13,
    FS_TYPE_NFS = 14,
    FS_TYPE_EXFAT = 18,
};

// FS_INFO::state
enum {
    FS_STATE_RW = 1,
    FS_STATE_RO = 2,  // mounted read-only, or the kernel marked it corrupt
};

struct FS_INFO {
    char szMountPath[256];
    char szDevice[256];
    unsigned long long ullAvailSize;  // bytes available to unprivileged users
    unsigned long long ullTotalSize;
    int state;
    int fsType;
    unsigned long long ullFreeInodes;
    unsigned long long ullTotalInodes;
};

// FS_PATH_FILTER::flags; 0 takes every mount.
enum {
    FS_PATH_RW = 0x1,
    FS_PATH_RO = 0x2,
};

struct FS_PATH_FILTER {
    const char *szPrefix;  // null: any mount point
    int flags;
};

// One record per requested mount point, in request order, in a new array stored in *rgpFSInfo (the
// caller frees every record with KESTFSInfoFree and the array with free). Slots of mount points that
// are not mounted, or not of a known kind, stay null. Returns the number of filled slots, or -1.
int FSInfoGetAll(STR_LIST *mountPaths, FS_INFO ***rgpFSInfo);
// The record of one mount point in *ppFSInfo (null when it is not mounted); the count, or -1.
int KESTFSInfoGet(const char *szMountPath, FS_INFO **ppFSInfo);
void KESTFSInfoFree(FS_INFO *pFSInfo);
// Bytes available to unprivileged users on the file system holding path; 0 on any failure.
unsigned long long KESTFSGetFsAvailSize(const char *szPath);
// Appends the selected mount points, in mount-table order, to *list. 0, or -1.
int KESTFSPathEnum(const FS_PATH_FILTER *filter, STR_LIST **list);

// Creates szPath with its missing parents. replace: a component in the way that is not a directory
// is removed. owner, group, mode: -1 for none. *position (when asked for, a char ** as with strtol's
// end pointer) points into szPath just behind the component handled last.
// 0, or -1 with the last-error record set.
int KESTFSMkdirP(const char *szPath, char **position, int replace, int owner, int group, int mode);
