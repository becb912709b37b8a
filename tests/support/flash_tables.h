// The updater's global flash tables: filled as the flash stages fill them, and saved and put back
// around a test, so that no test sees what another left in them.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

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

// The default msys flash: each partition's erase blocks of 16 KiB and its data length.
inline constexpr uint32_t kMsysBlocks[UPDT_MSYS_PARTITIONS] = {16, 160, 320, 64, 8, 4, 4, 16};
inline constexpr uint32_t kMsysDatalen[UPDT_MSYS_PARTITIONS] = {150000, 1500000, 3000001, 20000,
                                                                65536,  300,     16384,   100};

// The records of the default msys flash as the driver's table gives them: back to back, with the
// data already on the flash.
inline std::vector<FIS_DIR_ENTRY> MsysRecords(const uint32_t (&datalen)[UPDT_MSYS_PARTITIONS] = kMsysDatalen)
{
    std::vector<FIS_DIR_ENTRY> records(UPDT_MSYS_PARTITIONS);
    uint32_t start = 0;
    for (int j = 0; j < UPDT_MSYS_PARTITIONS; ++j) {
        memset(&records[j], 0, sizeof records[j]);
        strcpy(records[j].name, kMsysRows[j].name);
        records[j].start = start;
        records[j].size = kMsysBlocks[j] * 16384;
        records[j].datalen = datalen[j];
        start += records[j].size;
    }
    return records;
}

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
