// The flash write and the partition backup and rollback refuse what they are not given before they
// touch a device, a file or the progress line; the write refuses a table that cannot be rebalanced.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "flash_backup.h"
#include "flash_table.h"
#include "flash_write.h"
#include "kest/log.h"
#include "kest/mtd.h"
#include "flash_tables.h"
#include "test_support.h"

using kest::test::LogCapture;

namespace {

struct Refusal {
    const char *what;
    const char *name;
    std::function<int(const FIS_DIR_ENTRY *, int)> call;
};

TEST(FlashEngine, MissingRecordsOrCountAreParameterErrors)
{
    const Refusal calls[] = {
        {"write", "UPDTDoPatch(", UPDTDoPatch},
        {"backup", "UPDTBackupOldPartition(", UPDTBackupOldPartition},
        {"rollback", "UPDTRollBack(", UPDTRollBack},
    };
    std::vector<FIS_DIR_ENTRY> records(2);
    memset(records.data(), 0, records.size() * sizeof records[0]);
    const struct {
        const FIS_DIR_ENTRY *records;
        int count;
    } arguments[] = {{nullptr, 2}, {records.data(), 0}, {records.data(), -1}, {nullptr, 0}};
    for (const Refusal &c : calls) {
        for (const auto &a : arguments) {
            SCOPED_TRACE(std::string(c.what) + " count " + std::to_string(a.count));
            LogCapture log;
            EXPECT_EQ(-1, c.call(a.records, a.count));
            ASSERT_EQ(1u, log.messages().size()) << log.Dump();
            EXPECT_EQ(0u, log.messages()[0].second.find(c.name)) << log.Dump();
            EXPECT_TRUE(log.Contains("): parameter error ", LOG_ERR)) << log.Dump();
        }
    }
}

TEST(FlashEngine, CopyAndVerifyRefuseMissingArgumentsSilently)
{
    kest::test::TempDir dir;
    const std::string file = dir / "image";
    kest::test::WriteFile(file, "data");
    const struct {
        const char *what;
        const char *src;
        const char *dev;
        int64_t expected;
        unsigned chunk;
    } cases[] = {
        {"no source", nullptr, file.c_str(), 4, 16},
        {"no device", file.c_str(), nullptr, 4, 16},
        {"nothing expected", file.c_str(), file.c_str(), 0, 16},
        {"no chunk", file.c_str(), file.c_str(), 4, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture log;
        EXPECT_EQ(-1, UPDTCopyFile(c.src, c.dev, c.expected, c.chunk));
        EXPECT_EQ(-1, UPDTVerifyFile(c.src, c.dev, c.expected, c.chunk));
        EXPECT_TRUE(log.messages().empty()) << log.Dump();
    }
    EXPECT_EQ("data", kest::test::ReadFile(file));
}

// A table whose only spare blocks lie in fixed partitions cannot be rebalanced: the write gives up
// before the first partition is touched (the device table is empty, so any lookup would show).
TEST(FlashEngine, ATableThatCannotBeRebalancedIsRefusedBeforeAnyPartition)
{
    const kest::test::SavedFlashTables saved;
    kest::test::UseMtdPatchTable();
    memset(gMtdDeviceTable, 0, sizeof gMtdDeviceTable);
    gEraseBlockSize = 0x10000;
    gFlashPatchTable[1].balance = -1;
    gFlashPatchTable[1].fneedupdate = 1;
    gFlashPatchTable[3].balance = 4;
    FIS_DIR_ENTRY record;
    memset(&record, 0, sizeof record);
    LogCapture log;
    EXPECT_EQ(-1, UPDTDoPatch(&record, 1));
    EXPECT_TRUE(log.Contains("UPDTDoPatch(", LOG_ERR)) << log.Dump();
    EXPECT_TRUE(log.Contains("): NEED RESIZE THE PARTITION", LOG_ERR)) << log.Dump();
    EXPECT_TRUE(log.Contains("): negative balance", LOG_ERR)) << log.Dump();
    EXPECT_TRUE(log.Contains("): fail to resize", LOG_ERR)) << log.Dump();
    EXPECT_FALSE(log.Contains("unknown partition name")) << log.Dump();
    EXPECT_EQ(0u, gFlashProgressTotal);
}

}  // namespace
