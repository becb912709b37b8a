// The flash patch table: one row per boot-flash partition (where it lies, how much data its new
// image holds, how many erase blocks it has to spare, whether it is written), the constant tables
// the working tables are copied from, and the map from partition names to MTD device nodes.
#pragma once
#include <cstdint>

struct FIS_DIR_ENTRY;

// One row of a patch table: the flash partitions, and on eMMC models the boot files.
struct UPDT_PATCH_INFO {
    const char *name;     // partition name as the FIS directory spells it (boot-file table: the file's name)
    const char *file;     // image file, opened by this bare name in the patch directory
    uint32_t start;       // flash address of the partition
    int32_t datalen;      // bytes of image data
    uint32_t size;        // partition size in bytes
    int32_t balance;      // spare erase blocks; negative when the data does not fit
    int32_t resize;       // erase blocks gained (positive) or given up (negative) by rebalancing
    int32_t fneedupdate;  // 1: the partition is erased and written
    int32_t mandatory;    // 1: the image must be in the patch (read by the boot-file engine only)
};

// One row of the partition-to-device table; a row without a name ends it.
struct UPDT_MTD_DEVICE {
    const char *name;
    const char *dev;
};

inline constexpr int UPDT_BOOT_IMAGE_ROWS = 3;
inline constexpr int UPDT_MTD_PATCH_ROWS = 6;
inline constexpr int UPDT_MTD_DEVICE_ROWS = 7;
inline constexpr int UPDT_PATCH_TABLE_ROWS = 32;

// The bootloader's row is recognised by this image name alone (case matters).
inline constexpr const char *UPDT_BOOTLOADER_FILE = "RedBoot.msys";

extern const UPDT_PATCH_INFO gBootImagePatchTemplate[UPDT_BOOT_IMAGE_ROWS];
// In the order of the partitions in flash: the rebalancer relies on it.
extern const UPDT_PATCH_INFO gMtdPatchTemplate[UPDT_MTD_PATCH_ROWS];
extern const UPDT_MTD_DEVICE gMtdDeviceTemplate[UPDT_MTD_DEVICE_ROWS];

// Working tables, copied from the templates by the flash-update stage. Rows past the count stay
// zero, so the first row without a name ends a table.
extern UPDT_PATCH_INFO gFlashPatchTable[UPDT_PATCH_TABLE_ROWS];
extern int gFlashPatchCount;
extern UPDT_PATCH_INFO gEmmcPatchTable[UPDT_PATCH_TABLE_ROWS];
extern int gEmmcPatchCount;
extern UPDT_MTD_DEVICE gMtdDeviceTable[UPDT_MTD_DEVICE_ROWS];

// The MTD device holding the FIS directory ("/dev/mtd5" once the flash update starts).
extern char gszDevMtdPartition[64];
// Erase-block size of the FIS directory's device, the unit of every block count; 0 until set.
extern uint32_t gEraseBlockSize;

// Fills rows 0 .. gFlashPatchCount - 1 of gFlashPatchTable from the FIS directory records and the
// image files in the current directory, and sets gEraseBlockSize. 0, or -1 after a logged failure.
int UPDTInitPatchInfo(const FIS_DIR_ENTRY *pRecords, int count);
// Index of the first record named `szName` (ignoring case), or -1.
int GetIdxByName(const char *szName, const FIS_DIR_ENTRY *pRecords, int count);
// Device node of a partition name (ignoring case) from gMtdDeviceTable, or null.
const char *SzUPDTGetDeviceByName(const char *szName);
// 1 for the partitions that rebalancing never moves or resizes, else 0.
int UPDTIsFixedPartition(const char *szName);

// Moves erase blocks from partitions with blocks to spare to those whose image does not fit, then
// lays the movable partitions back to back again. 0 when every one of the first `count` rows fits;
// -1 when one cannot be given enough blocks, or when the new layout would overlap or move a
// partition across a gap. The table must end with a row without a name.
int ErrUPDTAdjustPartitionSize(UPDT_PATCH_INFO *pTable, int count);
