// The updater's global flash tables: filled as the flash stages fill them, and saved and put back
// around a test, so that no test sees what another left in them.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "flash_msys.h"
#include "flash_table.h"
#include "flash_write.h"

namespace kest::test {

// The eight partitions of an msys model, in flash order; the fixed ones never move when the
// partitions are rebalanced, so the ones that may come first.
inline constexpr UPDT_PATCH_INFO kMsysRows[UPDT_MSYS_PARTITIONS] = {
    {"RedBoot", "RedBoot.msys", 0, 0, 0, 0, 0, 0, 1},
    {"zImage", "zImage", 0, 0, 0, 0, 0, 0, 1},
    {"rd.gz", "rd.bin", 0, 0, 0, 0, 0, 0, 1},
    {"hw_info", "hw_info.bin", 0, 0, 0, 0, 0, 0, 1},
    {"vendor", "vendor", 0, 0, 0, 0, 0, 0, 1},
    {"RedBoot Config", "RedBoot Config", 0, 0, 0, 0, 0, 0, 1},
    {"FIS Directory", "FIS Directory", 0, 0, 0, 0, 0, 0, 1},
    {"u-env", "u-env.bin", 0, 0, 0, 0, 0, 0, 1},
};

// The working patch table from the MTD template, as the flash-update stage starts it.
inline void UseMtdPatchTable()
{
    memset(gFlashPatchTable, 0, sizeof gFlashPatchTable);
    memcpy(gFlashPatchTable, gMtdPatchTemplate, sizeof gMtdPatchTemplate);
    gFlashPatchCount = UPDT_MTD_PATCH_ROWS;
}

// The working patch table holding the msys rows.
inline void UseMsysPatchTable()
{
    memset(gFlashPatchTable, 0, sizeof gFlashPatchTable);
    memcpy(gFlashPatchTable, kMsysRows, sizeof kMsysRows);
    gFlashPatchCount = UPDT_MSYS_PARTITIONS;
}

// Every global flash table as it was at construction, put back at destruction.
class SavedFlashTables {
public:
    SavedFlashTables()
    {
        memcpy(patch_, gFlashPatchTable, sizeof patch_);
        memcpy(emmc_, gEmmcPatchTable, sizeof emmc_);
        memcpy(devices_, gMtdDeviceTable, sizeof devices_);
        memcpy(devMtdPartition_, gszDevMtdPartition, sizeof devMtdPartition_);
    }
    ~SavedFlashTables()
    {
        memcpy(gFlashPatchTable, patch_, sizeof patch_);
        gFlashPatchCount = patchCount_;
        memcpy(gEmmcPatchTable, emmc_, sizeof emmc_);
        gEmmcPatchCount = emmcCount_;
        memcpy(gMtdDeviceTable, devices_, sizeof devices_);
        memcpy(gszDevMtdPartition, devMtdPartition_, sizeof devMtdPartition_);
        gEraseBlockSize = eraseBlockSize_;
        gFlashProgressTotal = progressTotal_;
        gFlashProgressDone = progressDone_;
        gFlashEraseCredit = eraseCredit_;
    }
    SavedFlashTables(const SavedFlashTables &) = delete;
    SavedFlashTables &operator=(const SavedFlashTables &) = delete;

private:
    UPDT_PATCH_INFO patch_[UPDT_PATCH_TABLE_ROWS];
    int patchCount_ = gFlashPatchCount;
    UPDT_PATCH_INFO emmc_[UPDT_PATCH_TABLE_ROWS];
    int emmcCount_ = gEmmcPatchCount;
    UPDT_MTD_DEVICE devices_[UPDT_MTD_DEVICE_ROWS];
    char devMtdPartition_[sizeof gszDevMtdPartition];
    uint32_t eraseBlockSize_ = gEraseBlockSize;
    uint64_t progressTotal_ = gFlashProgressTotal;
    uint64_t progressDone_ = gFlashProgressDone;
    uint64_t eraseCredit_ = gFlashEraseCredit;
};

// A fixture for the tests that change the global flash tables in the test process itself.
class FlashTablesTest : public ::testing::Test {
private:
    SavedFlashTables saved_;
};

}  // namespace kest::test
