// Volume paths, the system partition's device and the partition-table query.
#pragma once
#include <cstdint>

// Volume kinds (single bits).
enum {
    VOLUME_TYPE_INTERNAL = 1,  // "/volume%d"
    VOLUME_TYPE_X = 2,         // "/volumeX%d"
    VOLUME_TYPE_USB = 4,       // "/volumeUSB..."
    VOLUME_TYPE_SATA = 8,      // "/volumeSATA..."
    VOLUME_TYPE_GLUSTER = 64,  // "/volumeGluster..."
};

struct VOLUME_PATH_INFO {
    int number;
    int type;
};

struct VOLUME_ROOT_INFO {
    char root[128];
    int type;
};

// 1 when path is a volume path (out written), 0 when it is not, -1 on bad arguments.
int ZEMRAVolumePathParse(const char *szPath, VOLUME_PATH_INFO *pInfo);
// 0 with the volume's root (and share, on USB and SATA disks) in *pInfo; -1 when none is found.
int ZEMRAVolumeRootPathParse(const char *szPath, VOLUME_ROOT_INFO *pInfo);
// The system partition's device ("/dev/md0" on RAID models, else "/dev/sda1"). 0, or -1.
int KESTDiskSysDevicePathGet(char *szDevPath, int cbDevPath);
// Size in sectors of partition n of disk ("sda" or "/dev/sda"), with its first sector and type id,
// as the partition-table tool lists them; -1 on any failure (outs untouched).
int64_t RCPartitionConfigs(int partition, const char *szDisk, uint64_t *pStart, int32_t *pTypeId);
