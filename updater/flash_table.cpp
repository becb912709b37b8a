// The flash patch table: its templates, the working tables, the name lookups and the filling of
// the table from the FIS directory and the patch's image files.
#include "flash_table.h"

#include <strings.h>

#include "kest/log.h"

const UPDT_PATCH_INFO gBootImagePatchTemplate[UPDT_BOOT_IMAGE_ROWS] = {
    {"zImage", "zImage", 0, 0, 0, 0, 0, 0, 1},
    {"rd.gz", "rd.bin", 0, 0, 0, 0, 0, 0, 1},
    {"vendor", "vendor", 0, 0, 0, 0, 0, 0, 0},
};

const UPDT_PATCH_INFO gMtdPatchTemplate[UPDT_MTD_PATCH_ROWS] = {
    {"RedBoot", UPDT_BOOTLOADER_FILE, 0, 0, 0, 0, 0, 0, 1},
    {"zImage", "zImage", 0, 0, 0, 0, 0, 0, 1},
    {"rd.gz", "rd.bin", 0, 0, 0, 0, 0, 0, 1},
    {"vendor", "vendor", 0, 0, 0, 0, 0, 0, 1},
    {"RedBoot Config", "RedBoot Config", 0, 0, 0, 0, 0, 0, 1},
    {"FIS Directory", "FIS Directory", 0, 0, 0, 0, 0, 0, 1},
};

const UPDT_MTD_DEVICE gMtdDeviceTemplate[UPDT_MTD_DEVICE_ROWS] = {
    {"RedBoot", "/dev/mtd0"},
    {"zImage", "/dev/mtd1"},
    {"rd.gz", "/dev/mtd2"},
    {"vendor", "/dev/mtd3"},
    {"RedBoot Config", "/dev/mtd4"},
    {"FIS Directory", "/dev/mtd5"},
    {nullptr, nullptr},
};

UPDT_PATCH_INFO gFlashPatchTable[UPDT_PATCH_TABLE_ROWS];
int gFlashPatchCount;
UPDT_PATCH_INFO gEmmcPatchTable[UPDT_PATCH_TABLE_ROWS];
int gEmmcPatchCount;
UPDT_MTD_DEVICE gMtdDeviceTable[UPDT_MTD_DEVICE_ROWS];
char gszDevMtdPartition[64];
uint32_t gEraseBlockSize;

const char *SzUPDTGetDeviceByName(const char *szName)
{
    if (szName == nullptr) {
        ZEMRALog(LOG_ERR, "%s(%d): parameter error", __func__, __LINE__);
        return nullptr;
    }
    for (const UPDT_MTD_DEVICE &row : gMtdDeviceTable) {
        if (row.name == nullptr) break;
        if (strcasecmp(row.name, szName) == 0) return row.dev;
    }
    ZEMRALog(LOG_ERR, "%s(%d): unknown partition name [%s]", __func__, __LINE__, szName);
    return nullptr;
}

int UPDTIsFixedPartition(const char *szName)
{
    static constexpr const char *kFixed[] = {"vendor", "RedBoot Config", "FIS Directory"};
    if (szName == nullptr) return 0;
    for (const char *fixed : kFixed) {
        if (strcasecmp(szName, fixed) == 0) return 1;
    }
    return 0;
}
