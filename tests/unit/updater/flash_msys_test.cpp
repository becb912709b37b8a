// Filling the patch table of the msys engine from the driver's records and the patch's images, its
// block limit. Whatever could reach a device (the driver's requests, the partitions' writes, and the
// checks every operation makes before it would) is tested inside the simulated appliance.
#include "flash_msys.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "flash_table.h"
#include "kest/log.h"
#include "kest/mtd.h"
#include "flash_tables.h"
#include "test_support.h"
#include "updater.h"

using kest::test::kMsysRows;
using kest::test::LogCapture;
using kest::test::TempDir;

namespace {

class MsysPatchInfo : public kest::test::FlashTablesTest {
protected:
    void SetUp() override
    {
        kest::test::UseMsysPatchTable();
        gEraseBlockSize = 0;
        gIsGroupUpdate = 0;
        snprintf(gszPatchDir, sizeof gszPatchDir, "%s", dir.path().c_str());
    }
    // An image of this many bytes in the patch directory, sparse, so that gigabytes take no room.
    void Image(const char *name, uint64_t bytes)
    {
        kest::test::WriteFile(dir / name, "");
        ASSERT_EQ(0, truncate((dir / name).c_str(), static_cast<off_t>(bytes)));
    }
    TempDir dir;
};

constexpr int64_t kAbsent = -1;

struct RowCase {
    const char *what;
    int64_t bytes;  // of the zImage image, or kAbsent
    int32_t datalen;
    int32_t balance;
    int32_t fneedupdate;
    const char *logged;
};

const RowCase kRowCases[] = {
    {"one full block", 16384, 16384, 159, 1,
     "PATCHINFO: partition[zImage] file[zImage] start = [0x00040000] size[0x2621440] datalen=[0x00004000] nblock[1] "
     "balance[159] fneedupdate[1]"},
    {"one byte into a second block", 16385, 16385, 158, 1, "nblock[2] balance[158] fneedupdate[1]"},
    {"an empty image", 0, 0, 160, 1, "datalen=[0x00000000] nblock[0] balance[160] fneedupdate[1]"},
    {"a block more than the partition", 161 * 16384, 161 * 16384, -1, 1, "nblock[161] balance[-1] fneedupdate[1]"},
    // 1500000 bytes already on the partition: 92 blocks.
    {"no image: the data on the partition", kAbsent, 1500000, 68, 0,
     "UPDTMSysInitPatchInfo(%d): file [zImage] not included in the patch package "},
};

TEST_F(MsysPatchInfo, EachRowCountsTheBlocksOfItsImageOrOfTheDataAlreadyOnItsPartition)
{
    for (const RowCase &c : kRowCases) {
        SCOPED_TRACE(c.what);
        SetUp();
        if (c.bytes != kAbsent) Image("zImage", static_cast<uint64_t>(c.bytes));
        gFlashPatchTable[1].resize = 5;
        const std::vector<FIS_DIR_ENTRY> records = kest::test::MsysRecords();
        LogCapture log;
        ASSERT_EQ(0, UPDTMSysInitPatchInfo(records.data(), 8)) << log.Dump();
        const UPDT_PATCH_INFO &row = gFlashPatchTable[1];
        EXPECT_EQ(c.datalen, row.datalen);
        EXPECT_EQ(c.balance, row.balance);
        EXPECT_EQ(c.fneedupdate, row.fneedupdate);
        EXPECT_EQ(0, row.resize);
        EXPECT_EQ(records[1].start, row.start);
        EXPECT_EQ(records[1].size, row.size);
        std::string logged = c.logged;
        if (logged.find("%d") != std::string::npos) {
            EXPECT_TRUE(log.Contains(logged.substr(0, logged.find("%d")), LOG_ERR)) << log.Dump();
            logged = logged.substr(logged.find("%d") + 2);
        }
        EXPECT_TRUE(log.Contains(logged, LOG_ERR)) << log.Dump();
        EXPECT_EQ(16384u, gEraseBlockSize);
        EXPECT_TRUE(log.Contains("Available flash units = 967 blocks, eraseblock = 16384 bytes", LOG_ERR));
        // The other rows have no image: they keep their partitions' data.
        EXPECT_EQ(0, gFlashPatchTable[2].fneedupdate);
        EXPECT_EQ(320 - 184, gFlashPatchTable[2].balance);
        if (c.bytes != kAbsent) {
            ASSERT_EQ(0, unlink((dir / "zImage").c_str()));
        }
    }
}

struct LimitCase {
    const char *what;
    uint64_t bytes;          // of the one image, "u-env.bin"; every other partition holds no data
    uint32_t absentDatalen;  // data already on zImage's partition, whose image is absent
    int result;
    const char *logged;
};

// Counted in 64 bits: a size of 4 GiB or more must not wrap to a handful of blocks and pass.
const LimitCase kLimitCases[] = {
    {"967 blocks in all", 967ull * 16384, 0, 0, nullptr},
    {"968 blocks in all", 967ull * 16384 + 1, 0, -1, "the binary size exceeds flash size limit(total = 968 blocks)"},
    {"966 blocks and one of data on a partition", 966ull * 16384, 16384, 0, nullptr},
    {"967 blocks and one of data on a partition", 967ull * 16384, 1, -1, "(total = 968 blocks)"},
    {"an image of 4 GiB", 4ull << 30, 0, -1, "(total = 262144 blocks)"},
    {"an image a block over 4 GiB", (4ull << 30) + 16384, 0, -1, "(total = 262145 blocks)"},
    {"data of almost 4 GiB on a partition", 0, 0xFFFFFFFFu, -1, "(total = 262144 blocks)"},
};

TEST_F(MsysPatchInfo, TheImagesMayTakeAtMost967Blocks)
{
    for (const LimitCase &c : kLimitCases) {
        SCOPED_TRACE(c.what);
        SetUp();
        Image("u-env.bin", c.bytes);
        uint32_t datalen[UPDT_MSYS_PARTITIONS] = {};
        datalen[1] = c.absentDatalen;
        const std::vector<FIS_DIR_ENTRY> records = kest::test::MsysRecords(datalen);
        LogCapture log;
        EXPECT_EQ(c.result, UPDTMSysInitPatchInfo(records.data(), 8)) << log.Dump();
        if (c.logged) {
            EXPECT_TRUE(log.Contains(c.logged, LOG_ERR)) << log.Dump();
        } else {
            EXPECT_FALSE(log.Contains("exceeds")) << log.Dump();
        }
        ASSERT_EQ(0, unlink((dir / "u-env.bin").c_str()));
    }
}

}  // namespace
