// The msys flash engine inside the simulated appliance, against the msys driver model as
// "/dev/mtd0".."/dev/mtd7": the driver's table read into records, the writes with and without
// re-partitioning, the restore, faults at each request and at a partition's write, and the image
// and table compared byte for byte with what they were before.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "appliance_test.h"
#include "boot_flash.h"
#include "flash_backup.h"
#include "flash_msys.h"
#include "flash_table.h"
#include "kest/log.h"
#include "kest/mtd.h"
#include "msys_appliance.h"
#include "msys_fixture.h"
#include "status_files.h"
#include "flash_tables.h"
#include "test_support.h"
#include "updater.h"

namespace ms = kest::msyssim;

namespace {

using kest::test::ApplianceTest;
using kest::test::Bytes;
using kest::test::Inside;
using kest::test::kMsysRows;
using kest::test::kPatchDir;
using kest::test::LogCapture;

// The flash of an msys model with its table, kept in a directory with the driver's log.
struct MsysFlash {
    explicit MsysFlash(const ms::FlashSpec &layout = ms::DefaultFlashSpec(), const std::string &control = "")
        : declared(layout)
    {
        EXPECT_TRUE(ms::WriteBytes(dir / "flash.img", ms::BuildImage(declared)));
        kest::test::WriteFile(dir / "layout", ms::LayoutText(ms::BuildLayout(declared)));
        ms::ApplianceMsys flash;
        flash.image = dir / "flash.img";
        flash.layout = dir / "layout";
        flash.log = dir / "log";
        if (!control.empty()) {
            kest::test::WriteFile(dir / "control", control);
            flash.script = dir / "control";
        }
        appliance.setup_hooks.push_back(ms::MsysDevices(flash));
    }
    std::vector<uint8_t> Image() const { return ms::ReadImage(dir / "flash.img"); }
    ms::Layout Layout() const
    {
        ms::Layout layout;
        std::string error;
        EXPECT_TRUE(ms::ReadLayout(dir / "layout", &layout, &error)) << error;
        return layout;
    }
    // What differs from the flash as it was built.
    std::vector<std::string> ChangesSinceBuilt() const
    {
        return ms::Compare(Image(), Layout(), ms::BuildImage(declared), ms::BuildLayout(declared));
    }
    // What differs from the flash that another FlashSpec describes.
    std::vector<std::string> DifferencesFrom(const ms::FlashSpec &expected) const
    {
        return ms::Compare(Image(), Layout(), ms::BuildImage(expected), ms::BuildLayout(expected));
    }
    std::string DriverLog() const { return kest::test::ReadFile(dir / "log"); }

    kest::test::TempDir dir;
    ms::FlashSpec declared;
    kest::sim::ApplianceSpec appliance;
};

std::string OnePerLine(const std::vector<std::string> &lines)
{
    std::string text;
    for (const std::string &line : lines) text += line + "\n";
    return text;
}

void UseMsysTable()
{
    kest::test::UseMsysPatchTable();
    gIsGroupUpdate = 0;
    gEraseBlockSize = 0;
}

struct MsysPatchFile {
    std::string name;
    std::vector<uint8_t> content;
};

// The patch directory holding exactly these files; made without a shell, whatever its name.
void MakePatch(const std::vector<MsysPatchFile> &files, const std::string &dir = kPatchDir)
{
    ASSERT_EQ(0, mkdir(dir.c_str(), 0755)) << dir;
    for (const MsysPatchFile &f : files) kest::test::WriteFile(dir + "/" + f.name, Bytes(f.content));
    snprintf(gszPatchDir, sizeof gszPatchDir, "%s", dir.c_str());
}

// The partitions saved into "b@ckup" as the flash backup saves them: each device's content.
void BackUp(const std::vector<FIS_DIR_ENTRY> &records)
{
    const std::string backup = std::string(gszPatchDir) + "/" + UPDT_FLASH_BACKUP_DIR;
    ASSERT_EQ(0, mkdir(backup.c_str(), 0755));
    for (int j = 0; j < UPDT_MSYS_PARTITIONS; ++j) {
        std::ifstream in("/dev/mtd" + std::to_string(j), std::ios::binary);
        const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        kest::test::WriteFile(backup + "/mtd_" + records[j].name, content);
    }
}

// The stage up to the write: the driver's table read, the patch table filled, the backups made.
std::vector<FIS_DIR_ENTRY> PrepareMsysWrite(const std::vector<MsysPatchFile> &files, const std::string &dir = kPatchDir)
{
    UseMsysTable();
    MakePatch(files, dir);
    std::vector<FIS_DIR_ENTRY> records(UPDT_MSYS_PARTITIONS);
    EXPECT_EQ(UPDT_MSYS_PARTITIONS, UPDTMSysGetPartitionInfo(records.data()));
    EXPECT_EQ(0, UPDTMSysInitPatchInfo(records.data(), UPDT_MSYS_PARTITIONS));
    BackUp(records);
    return records;
}

std::string ProgressLine()
{
    const std::string text = kest::test::ReadFile(UPDT_PROGRESS_FILE);
    return text.substr(0, text.find(' '));
}

// Both made on first use, not in every process of this program (each test is one).
// 1 MiB: fits the 160 blocks of zImage.
const std::vector<uint8_t> &SmallKernel()
{
    static const std::vector<uint8_t> image = ms::PatternData("new zImage", 1 << 20);
    return image;
}
// 170 blocks exactly: ten more than zImage has, which rd.gz (136 to spare) gives.
const std::vector<uint8_t> &LargeKernel()
{
    static const std::vector<uint8_t> image = ms::PatternData("large zImage", 170 * 16384);
    return image;
}

// The flash after LargeKernel() went in: zImage ten blocks larger, rd.gz ten smaller and later.
ms::FlashSpec RebalancedWithLargeKernel()
{
    ms::FlashSpec expected = ms::DefaultFlashSpec();
    expected.parts[1] = {170, LargeKernel()};
    expected.parts[2].blocks = 310;
    return expected;
}

TEST_F(ApplianceTest, TheDriversTableIsReadIntoRecordsPlacedBackToBack)
{
    MsysFlash flash;
    Inside(flash.appliance, [] {
        ASSERT_TRUE(ms::DriverLibraryLoaded());
        UseMsysTable();
        std::vector<FIS_DIR_ENTRY> records(UPDT_MSYS_PARTITIONS);
        // The driver fills name, start, size and data length; the rest of a record stays as it was.
        memset(records.data(), 0xAB, records.size() * sizeof(FIS_DIR_ENTRY));
        ASSERT_EQ(8, UPDTMSysGetPartitionInfo(records.data()));
        const uint32_t blocks[] = {16, 160, 320, 64, 8, 4, 4, 16};
        const uint32_t datalen[] = {150000, 1500000, 3000001, 20000, 65536, 300, 16384, 100};
        uint32_t start = 0;
        for (int j = 0; j < 8; ++j) {
            SCOPED_TRACE(j);
            EXPECT_STREQ(kMsysRows[j].name, records[j].name);
            EXPECT_EQ(start, records[j].start);
            EXPECT_EQ(blocks[j] * 16384, records[j].size);
            EXPECT_EQ(datalen[j], records[j].datalen);
            EXPECT_EQ(0xABABABABu, records[j].mem_base);
            EXPECT_EQ(0xAB, records[j].rest[219]);
            start += blocks[j] * 16384;
        }
    });
    EXPECT_TRUE(flash.ChangesSinceBuilt().empty()) << OnePerLine(flash.ChangesSinceBuilt());
}

TEST_F(ApplianceTest, AFailedReadOfTheDriversTableIsReported)
{
    struct Case {
        const char *what;
        bool driver;
        const char *control;
        const char *logged;
        // clang-format off
    } cases[] = {
        {"no driver", false, "", "UPDTMSysGetPartitionInfo(%d): fail to open /dev/mtd0, errno = 2"},
        {"open fails", true, "fault mtd0 open 1 EACCES\n",
         "UPDTMSysGetPartitionInfo(%d): fail to open /dev/mtd0, errno = 13"},
        {"query fails", true, "fault mtd0 query 1 EIO\n",
         "UPDTMSysGetPartitionInfo(%d): fail to get partition information, errno = 5"},
    };
    // clang-format on
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        MsysFlash flash(ms::DefaultFlashSpec(), c.control);
        kest::sim::ApplianceSpec plain;
        Inside(c.driver ? flash.appliance : plain, [&] {
            UseMsysTable();
            std::vector<FIS_DIR_ENTRY> records(UPDT_MSYS_PARTITIONS);
            LogCapture log;
            EXPECT_EQ(-1, UPDTMSysGetPartitionInfo(records.data()));
            const std::string text = log.Dump();
            const std::string logged = c.logged;
            const std::string head = logged.substr(0, logged.find("%d"));
            const std::string tail = logged.substr(logged.find("%d") + 2);
            EXPECT_TRUE(log.Contains(head) && log.Contains(tail)) << text;
        });
        EXPECT_TRUE(flash.ChangesSinceBuilt().empty()) << OnePerLine(flash.ChangesSinceBuilt());
    }
}

// The driver admits its private requests only on a descriptor open for writing, as the MTD character
// driver does: the engine's reads and re-layings of the table reach it because it opens "/dev/mtd0"
// read-write.
TEST_F(ApplianceTest, ThePrivateRequestsNeedADescriptorOpenForWriting)
{
    MsysFlash flash;
    Inside(flash.appliance, [] {
        ASSERT_TRUE(ms::DriverLibraryLoaded());
        const int readOnly = open("/dev/mtd0", O_RDONLY | O_CLOEXEC);
        ASSERT_GE(readOnly, 0);
        uint32_t pairs[16] = {};
        uint32_t blocks[8] = {16, 160, 320, 64, 8, 4, 4, 16};
        errno = 0;
        EXPECT_EQ(-1, ioctl(readOnly, ms::kApplianceQuery, pairs));
        EXPECT_EQ(EPERM, errno);
        errno = 0;
        EXPECT_EQ(-1, ioctl(readOnly, ms::kApplianceFormat, 967UL));
        EXPECT_EQ(EPERM, errno);
        errno = 0;
        EXPECT_EQ(-1, ioctl(readOnly, ms::kAppliancePartition, blocks));
        EXPECT_EQ(EPERM, errno);
        close(readOnly);

        UseMsysTable();
        std::vector<FIS_DIR_ENTRY> records(UPDT_MSYS_PARTITIONS);
        LogCapture log;
        EXPECT_EQ(8, UPDTMSysGetPartitionInfo(records.data())) << log.Dump();
        gEraseBlockSize = 16384;
        EXPECT_EQ(0, UPDTMSysFormat(blocks, 8)) << log.Dump();
    });
    // The refused requests never reached the driver; the engine's did.
    const std::string log = flash.DriverLog();
    EXPECT_EQ(std::string::npos, log.find("EPERM")) << log;
    EXPECT_NE(std::string::npos, log.find("mtd0 query -> ok")) << log;
    EXPECT_NE(std::string::npos, log.find("mtd0 format 967 -> ok")) << log;
    EXPECT_NE(std::string::npos, log.find("mtd0 partition 16 160 320 64 8 4 4 16 -> ok")) << log;
    EXPECT_EQ(log.find("mtd0 query"), log.rfind("mtd0 query")) << log;
    EXPECT_EQ(log.find("mtd0 format"), log.rfind("mtd0 format")) << log;
}

// The engine pairs rows, records and partitions by position: a table of another model or too few
// records is refused before the driver is asked anything or a partition is written.
TEST_F(ApplianceTest, ATableOrRecordsThatDoNotPairWithTheEightPartitionsAreRefusedUntouched)
{
    struct Case {
        const char *what;
        int rows;      // rows of the msys table kept
        bool renamed;  // row 3 takes the name below
        const char *name;
        int records;
        const char *logged;
        // clang-format off
    } cases[] = {
        {"six rows of another model", 6, false, nullptr, 8, "the flash patch table has 6 rows, the driver 8 partitions"},
        {"nine rows", 9, false, nullptr, 9, "the flash patch table has 9 rows, the driver 8 partitions"},
        {"a row without a name", 8, true, nullptr, 8, "row 3 has no usable partition name []"},
        {"a row with an empty name", 8, true, "", 8, "row 3 has no usable partition name []"},
        // A record's name field holds 15 characters and the NUL.
        {"a name of 16 characters", 8, true, "hw_info_16_chars", 8,
         "row 3 has no usable partition name [hw_info_16_chars]"},
        {"seven records", 8, false, nullptr, 7, "7 records for 8 partitions"},
    };
    // clang-format on
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        MsysFlash flash;
        Inside(flash.appliance, [&] {
            UseMsysTable();
            MakePatch({{"zImage", LargeKernel()}});
            std::vector<FIS_DIR_ENTRY> records(UPDT_MSYS_PARTITIONS);
            ASSERT_EQ(8, UPDTMSysGetPartitionInfo(records.data()));
            ASSERT_EQ(0, UPDTMSysInitPatchInfo(records.data(), 8));
            BackUp(records);
            ASSERT_EQ(-10, gFlashPatchTable[1].balance);
            if (c.rows == 9) gFlashPatchTable[8] = {"extra", "extra.bin", 0, 0, 0, 0, 0, 1, 0};
            for (int j = c.rows; j < 8; ++j) gFlashPatchTable[j] = {};
            gFlashPatchCount = c.rows;
            if (c.renamed) gFlashPatchTable[3].name = c.name;
            records.resize(9);
            const int count = c.records;
            const std::string before = kest::test::ReadFile("/dev/mtd1");

            LogCapture log;
            int repartitioned = 0;
            if (count >= 8) {
                EXPECT_EQ(-1, UPDTMSysGetPartitionInfo(records.data()));
            }
            EXPECT_EQ(-1, UPDTMSysInitPatchInfo(records.data(), count));
            EXPECT_EQ(-1, UPDTMSysDoPatch(records.data(), count, &repartitioned));
            EXPECT_EQ(0, repartitioned);
            EXPECT_EQ(-1, UPDTMSysRollBack(records.data(), count, 1));
            EXPECT_TRUE(log.Contains(c.logged, LOG_ERR)) << log.Dump();
            EXPECT_FALSE(log.Contains("szCmd=")) << log.Dump();
            EXPECT_TRUE(before == kest::test::ReadFile("/dev/mtd1")) << "zImage's partition was written";
        });
        // Only the reads of the set-up: no request but the first query, no partition opened for writing.
        const std::string driver = flash.DriverLog();
        EXPECT_EQ(1u, [&] {
            size_t n = 0;
            for (size_t at = driver.find("query"); at != std::string::npos; at = driver.find("query", at + 1)) ++n;
            return n;
        }()) << driver;
        EXPECT_EQ(std::string::npos, driver.find("format")) << driver;
        EXPECT_EQ(std::string::npos, driver.find(" wo")) << driver;
        EXPECT_TRUE(flash.ChangesSinceBuilt().empty()) << OnePerLine(flash.ChangesSinceBuilt());
    }
}

TEST_F(ApplianceTest, WithoutRepartitioningOnlyThePartitionsWithANewImageAreWritten)
{
    MsysFlash flash;
    Inside(flash.appliance, [] {
        std::vector<FIS_DIR_ENTRY> records = PrepareMsysWrite({{"zImage", SmallKernel()}});
        ASSERT_EQ(1, gFlashPatchTable[1].fneedupdate);
        LogCapture log;
        int repartitioned = 0;
        ASSERT_EQ(0, UPDTMSysDoPatch(records.data(), 8, &repartitioned)) << log.Dump();
        EXPECT_EQ(0, repartitioned);
        for (const char *text :
             {"UPDTMSysDoPatch: skip updating [RedBoot]", "UPDTMSysDoPatch: Finish updating [zImage]",
              "UPDTMSysDoPatch: skip updating [rd.gz]", "UPDTMSysDoPatch: skip updating [u-env]",
              "szCmd=[/bin/dd if=\"/tmp/patch/zImage\" of=\"/dev/mtd1\" bs=16384]"}) {
            EXPECT_TRUE(log.Contains(text, LOG_ERR)) << text << "\n" << log.Dump();
        }
        EXPECT_FALSE(log.Contains("NEED RE-PARTITION")) << log.Dump();
        EXPECT_EQ("P:70:", ProgressLine());
    });
    ms::FlashSpec expected = ms::DefaultFlashSpec();
    expected.parts[1].data = SmallKernel();
    EXPECT_TRUE(flash.DifferencesFrom(expected).empty()) << OnePerLine(flash.DifferencesFrom(expected));
    const std::string driver = flash.DriverLog();
    EXPECT_NE(std::string::npos, driver.find("mtd1 open wo trunc -> ok")) << driver;
    for (int j : {0, 2, 3, 4, 5, 6, 7}) {
        EXPECT_EQ(std::string::npos, driver.find("mtd" + std::to_string(j) + " open wo")) << j << "\n" << driver;
    }
    EXPECT_EQ(std::string::npos, driver.find("format")) << driver;
}

TEST_F(ApplianceTest, ARepartitionedWriteRewritesEveryPartitionFromItsImageOrItsBackup)
{
    MsysFlash flash;
    Inside(flash.appliance, [] {
        std::vector<FIS_DIR_ENTRY> records = PrepareMsysWrite({{"zImage", LargeKernel()}});
        ASSERT_EQ(-10, gFlashPatchTable[1].balance);
        LogCapture log;
        int repartitioned = 0;
        ASSERT_EQ(0, UPDTMSysDoPatch(records.data(), 8, &repartitioned)) << log.Dump();
        EXPECT_EQ(1, repartitioned);
        EXPECT_TRUE(log.Contains("UPDTMSysDoPatch(", LOG_ERR) && log.Contains("): NEED RE-PARTITION!!", LOG_ERR))
            << log.Dump();
        for (const char *text :
             {"szCmd=[/bin/dd if=\"/tmp/patch/b@ckup/mtd_RedBoot\" of=\"/dev/mtd0\" bs=16384]",
              "szCmd=[/bin/dd if=\"/tmp/patch/zImage\" of=\"/dev/mtd1\" bs=16384]",
              "szCmd=[/bin/dd if=\"/tmp/patch/b@ckup/mtd_RedBoot Config\" of=\"/dev/mtd5\" bs=16384]",
              "UPDTMSysDoPatch: Finish updating [u-env]"}) {
            EXPECT_TRUE(log.Contains(text, LOG_ERR)) << text << "\n" << log.Dump();
        }
        EXPECT_FALSE(log.Contains("skip updating")) << log.Dump();
        EXPECT_EQ("P:100:", ProgressLine());
        // The rebalanced rows: zImage grew by the ten blocks rd.gz gave, rd.gz starts ten later.
        EXPECT_EQ(170u * 16384, gFlashPatchTable[1].size);
        EXPECT_EQ(records[2].start + 10 * 16384, gFlashPatchTable[2].start);
    });
    const ms::FlashSpec expected = RebalancedWithLargeKernel();
    EXPECT_TRUE(flash.DifferencesFrom(expected).empty()) << OnePerLine(flash.DifferencesFrom(expected));
    EXPECT_NE(std::string::npos, flash.DriverLog().find("mtd0 format 967 -> ok")) << flash.DriverLog();
    EXPECT_NE(std::string::npos, flash.DriverLog().find("mtd0 partition 16 170 310 64 8 4 4 16 -> ok"))
        << flash.DriverLog();
}

// Without backups a group update may only re-lay the flash when every partition has its image.
TEST_F(ApplianceTest, AGroupUpdateMissingOneImageStopsBeforeAnythingChanges)
{
    MsysFlash flash;
    Inside(flash.appliance, [] {
        UseMsysTable();
        std::vector<MsysPatchFile> files;
        for (const UPDT_PATCH_INFO &row : kMsysRows) {
            if (strcmp(row.file, "vendor") != 0) files.push_back({row.file, ms::PatternData(row.file, 1000)});
        }
        files[1].content = LargeKernel();
        MakePatch(files);
        std::vector<FIS_DIR_ENTRY> records(UPDT_MSYS_PARTITIONS);
        ASSERT_EQ(8, UPDTMSysGetPartitionInfo(records.data()));
        ASSERT_EQ(0, UPDTMSysInitPatchInfo(records.data(), 8));
        gIsGroupUpdate = 1;
        LogCapture log;
        int repartitioned = 0;
        EXPECT_EQ(-1, UPDTMSysDoPatch(records.data(), 8, &repartitioned));
        EXPECT_EQ(0, repartitioned);
        EXPECT_TRUE(log.Contains("): failed to update. [vendor] does not exist", LOG_ERR)) << log.Dump();
        EXPECT_EQ(0, gFlashPatchTable[1].resize);
    });
    EXPECT_TRUE(flash.ChangesSinceBuilt().empty()) << OnePerLine(flash.ChangesSinceBuilt());
    EXPECT_EQ(std::string::npos, flash.DriverLog().find("format")) << flash.DriverLog();
}

TEST_F(ApplianceTest, TheRestoreWithoutRepartitioningLeavesTheDriversTableAlone)
{
    MsysFlash flash;
    Inside(flash.appliance, [] {
        std::vector<FIS_DIR_ENTRY> records = PrepareMsysWrite({{"zImage", SmallKernel()}});
        int repartitioned = 0;
        ASSERT_EQ(0, UPDTMSysDoPatch(records.data(), 8, &repartitioned));
        ASSERT_EQ(0, repartitioned);
        LogCapture log;
        ASSERT_EQ(0, UPDTMSysRollBack(records.data(), 8, 0)) << log.Dump();
        for (const char *text :
             {"UPDTMSysRollBack(",
              "): command=[/bin/dd if=\"/tmp/patch/b@ckup/mtd_RedBoot\" of=\"/dev/mtd0\" bs=16384]",
              "): command=[/bin/dd if=\"/tmp/patch/b@ckup/mtd_u-env\" of=\"/dev/mtd7\" bs=16384]",
              "UPDTMSysRollBack: Finish updating [RedBoot]", "UPDTMSysRollBack: Finish updating [u-env]"}) {
            EXPECT_TRUE(log.Contains(text, LOG_ERR)) << text << "\n" << log.Dump();
        }
        EXPECT_EQ("P:100:", ProgressLine());
    });
    EXPECT_TRUE(flash.ChangesSinceBuilt().empty()) << OnePerLine(flash.ChangesSinceBuilt());
    EXPECT_EQ(std::string::npos, flash.DriverLog().find("format")) << flash.DriverLog();
}

TEST_F(ApplianceTest, TheRestoreAfterRepartitioningLaysOutTheSizesReadBeforeTheUpdate)
{
    MsysFlash flash;
    Inside(flash.appliance, [] {
        std::vector<FIS_DIR_ENTRY> records = PrepareMsysWrite({{"zImage", LargeKernel()}});
        int repartitioned = 0;
        ASSERT_EQ(0, UPDTMSysDoPatch(records.data(), 8, &repartitioned));
        ASSERT_EQ(1, repartitioned);
        LogCapture log;
        ASSERT_EQ(0, UPDTMSysRollBack(records.data(), 8, repartitioned)) << log.Dump();
    });
    EXPECT_TRUE(flash.ChangesSinceBuilt().empty()) << OnePerLine(flash.ChangesSinceBuilt());
    const std::string driver = flash.DriverLog();
    const size_t second = driver.find("mtd0 format 967 -> ok", driver.find("mtd0 format 967 -> ok") + 1);
    ASSERT_NE(std::string::npos, second) << driver;
    EXPECT_NE(std::string::npos, driver.find("mtd0 partition 16 160 320 64 8 4 4 16 -> ok", second)) << driver;
}

// A fault at each of the driver's requests and at a partition's write, each followed by the
// restore with the flag the write left: the flash is as it was before the update.
TEST_F(ApplianceTest, AFaultDuringTheWriteIsUndoneByTheRestore)
{
    struct Case {
        const char *what;
        const char *control;
        bool large;         // the new kernel needs re-partitioning
        int repartitioned;  // the flag the failed write leaves
        const char *logged;
        // clang-format off
    } cases[] = {
        {"format request", "fault mtd0 format 1 EIO\n", true, 1, "): failed to format, errno = 5"},
        // The format went through: the old layout is gone although the partition request failed.
        {"partition request", "fault mtd0 partition 1 EINVAL\n", true, 1, "): failed to partition, errno = 22"},
        {"write of a re-laid partition", "fault mtd2 write 1 EIO\n", true, 1,
         "failed to execute cmd=[/bin/dd if=/tmp/patch/b@ckup/mtd_rd.gz of=/dev/mtd2 bs=16384]"},
        {"write of the new image", "fault mtd1 write 3 EIO\n", false, 0,
         "failed to execute cmd=[/bin/dd if=/tmp/patch/zImage of=/dev/mtd1 bs=16384]"},
        {"short write of the new image", "fault mtd1 write 2 short=100\nfault mtd1 write 3 ENOSPC\n", false, 0,
         "failed to execute cmd=[/bin/dd if=/tmp/patch/zImage of=/dev/mtd1 bs=16384]"},
    };
    // clang-format on
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        MsysFlash flash(ms::DefaultFlashSpec(), c.control);
        Inside(flash.appliance, [&] {
            std::vector<FIS_DIR_ENTRY> records =
                PrepareMsysWrite({{"zImage", c.large ? LargeKernel() : SmallKernel()}});
            LogCapture log;
            int repartitioned = 0;
            EXPECT_EQ(-1, UPDTMSysDoPatch(records.data(), 8, &repartitioned));
            EXPECT_EQ(c.repartitioned, repartitioned);
            EXPECT_TRUE(log.Contains(c.logged, LOG_ERR)) << log.Dump();
            EXPECT_EQ(0, UPDTMSysRollBack(records.data(), 8, repartitioned)) << log.Dump();
        });
        EXPECT_TRUE(flash.ChangesSinceBuilt().empty()) << OnePerLine(flash.ChangesSinceBuilt()) << flash.DriverLog();
    }
}

// Nothing opened a partition or asked the driver anything.
void ExpectDriverUntouched(const MsysFlash &flash)
{
    const std::string log = flash.DriverLog();
    EXPECT_EQ(std::string::npos, log.find(" open")) << log;
    EXPECT_TRUE(flash.ChangesSinceBuilt().empty()) << OnePerLine(flash.ChangesSinceBuilt());
}

TEST_F(ApplianceTest, AnEmptyTableHasNothingToFillOrWrite)
{
    MsysFlash flash;
    Inside(flash.appliance, [] {
        UseMsysTable();
        MakePatch({});
        gFlashPatchCount = 0;
        const std::vector<FIS_DIR_ENTRY> records = kest::test::MsysRecords();
        LogCapture log;
        EXPECT_EQ(0, UPDTMSysInitPatchInfo(records.data(), 8));
        EXPECT_EQ(16384u, gEraseBlockSize);
        EXPECT_FALSE(log.Contains("PATCHINFO")) << log.Dump();
        int repartitioned = 0;
        EXPECT_EQ(0, UPDTMSysDoPatch(records.data(), 8, &repartitioned));
        EXPECT_EQ(0, UPDTMSysRollBack(records.data(), 8, 0));
        // Re-laying the flash needs the eight rows whose partitions it lays.
        EXPECT_EQ(-1, UPDTMSysRollBack(records.data(), 8, 1));
        EXPECT_TRUE(log.Contains("the flash patch table has 0 rows, the driver 8 partitions")) << log.Dump();
    });
    ExpectDriverUntouched(flash);
}

// Refused before any device is opened.
TEST_F(ApplianceTest, MissingArgumentsAreRefusedBeforeAnyDeviceIsOpened)
{
    MsysFlash flash;
    Inside(flash.appliance, [] {
        UseMsysTable();
        const std::vector<FIS_DIR_ENTRY> records = kest::test::MsysRecords();
        const uint32_t blocks[UPDT_MSYS_PARTITIONS] = {16, 160, 320, 64, 8, 4, 4, 16};
        int repartitioned = 0;
        gEraseBlockSize = 77;
        struct Case {
            const char *what;
            std::function<int()> call;
            const char *logged;
        } cases[] = {
            {"records missing", [] { return UPDTMSysGetPartitionInfo(nullptr); }, "): parameter error "},
            {"init without records", [] { return UPDTMSysInitPatchInfo(nullptr, 8); }, "): parameter error "},
            {"init with no count", [&] { return UPDTMSysInitPatchInfo(records.data(), 0); }, "): parameter error "},
            {"format of seven", [&] { return UPDTMSysFormat(blocks, 7); }, "UPDTMSysFormat(%d): parameter error"},
            {"format of nine", [&] { return UPDTMSysFormat(blocks, 9); }, "): parameter error"},
            {"format without counts", [] { return UPDTMSysFormat(nullptr, 8); }, "): parameter error"},
            {"write without records", [&] { return UPDTMSysDoPatch(nullptr, 8, &repartitioned); },
             "): parameter error "},
            {"write with no count", [&] { return UPDTMSysDoPatch(records.data(), -1, &repartitioned); },
             "): parameter error "},
            {"write without a flag", [&] { return UPDTMSysDoPatch(records.data(), 8, nullptr); },
             "): parameter error "},
            {"restore without records", [] { return UPDTMSysRollBack(nullptr, 8, 1); }, "): parameter error "},
            {"restore with no count", [&] { return UPDTMSysRollBack(records.data(), 0, 1); }, "): parameter error "},
        };
        for (const Case &c : cases) {
            SCOPED_TRACE(c.what);
            LogCapture log;
            EXPECT_EQ(-1, c.call());
            std::string logged = c.logged;
            if (logged.find("%d") != std::string::npos) {
                EXPECT_TRUE(log.Contains(logged.substr(0, logged.find("%d")))) << log.Dump();
                logged = logged.substr(logged.find("%d") + 2);
            }
            EXPECT_TRUE(log.Contains(logged, LOG_ERR)) << log.Dump();
            EXPECT_FALSE(log.Contains("/dev/mtd")) << log.Dump();
            EXPECT_EQ(77u, gEraseBlockSize);
        }
        // The format's "parameter error" has no blank at its end; the others have one.
        LogCapture log;
        UPDTMSysFormat(blocks, 7);
        UPDTMSysInitPatchInfo(nullptr, 8);
        ASSERT_EQ(2u, log.messages().size());
        EXPECT_EQ('r', log.messages()[0].second.back());
        EXPECT_EQ(' ', log.messages()[1].second.back());
    });
    ExpectDriverUntouched(flash);
}

// The block counts the driver is given are in its own erase blocks: a table filled for another
// model (64 KiB blocks) would lay out partitions a quarter of their size. Neither the write nor the
// restore asks the driver anything or writes a partition then.
TEST_F(ApplianceTest, ReLayingTheFlashNeedsTheDriversEraseBlock)
{
    MsysFlash flash;
    Inside(flash.appliance, [] {
        std::vector<FIS_DIR_ENTRY> records = PrepareMsysWrite({{"zImage", LargeKernel()}});
        ASSERT_LT(gFlashPatchTable[1].balance, 0);
        gEraseBlockSize = 65536;
        LogCapture log;
        int repartitioned = 0;
        EXPECT_EQ(-1, UPDTMSysDoPatch(records.data(), 8, &repartitioned));
        EXPECT_EQ(0, repartitioned);
        EXPECT_EQ(-1, UPDTMSysRollBack(records.data(), 8, 1));
        EXPECT_TRUE(log.Contains("): gEraseBlockSize == 65536", LOG_ERR)) << log.Dump();
        EXPECT_FALSE(log.Contains("/dev/mtd")) << log.Dump();
        EXPECT_EQ(0, gFlashPatchTable[1].resize);
    });
    EXPECT_TRUE(flash.ChangesSinceBuilt().empty()) << OnePerLine(flash.ChangesSinceBuilt());
    const std::string log = flash.DriverLog();
    EXPECT_EQ(std::string::npos, log.find("format")) << log;
    EXPECT_EQ(std::string::npos, log.find("write")) << log;
}

// The restore's own request fails: it stops at once and says so; nothing is copied into a layout
// that may be wrong.
TEST_F(ApplianceTest, ARestoreWhoseFormatFailsCopiesNothing)
{
    MsysFlash flash(ms::DefaultFlashSpec(), "fault mtd0 partition 2 EIO\n");
    Inside(flash.appliance, [] {
        std::vector<FIS_DIR_ENTRY> records = PrepareMsysWrite({{"zImage", LargeKernel()}});
        int repartitioned = 0;
        ASSERT_EQ(0, UPDTMSysDoPatch(records.data(), 8, &repartitioned));
        LogCapture log;
        EXPECT_EQ(-1, UPDTMSysRollBack(records.data(), 8, repartitioned));
        EXPECT_TRUE(log.Contains("UPDTMSysFormat(", LOG_ERR) && log.Contains("): failed to partition, errno = 5"))
            << log.Dump();
        EXPECT_TRUE(log.Contains("UPDTMSysRollBack(", LOG_ERR) && log.Contains("): fail to resize")) << log.Dump();
        EXPECT_FALSE(log.Contains("command=[")) << log.Dump();
    });
}

// The patch directory reaches dd as one argument: blanks, quotes, "$(...)", backquotes and ";"
// are part of the name and run nothing (a shell would have made the marker files in /tmp).
TEST_F(ApplianceTest, APatchDirectoryWithShellCharactersIsCopiedFromAndRunsNothing)
{
    const std::string name = "p a'b\"c;$(touch dollar)`touch backquote`;touch semicolon";
    const std::string dir = "/tmp/" + name;
    MsysFlash flash;
    Inside(flash.appliance, [&] {
        ASSERT_EQ(0, chdir("/tmp"));
        const std::vector<std::string> before = kest::test::ListDir("/tmp");
        std::vector<FIS_DIR_ENTRY> records = PrepareMsysWrite({{"zImage", LargeKernel()}}, dir);
        LogCapture log;
        int repartitioned = 0;
        ASSERT_EQ(0, UPDTMSysDoPatch(records.data(), 8, &repartitioned)) << log.Dump();
        EXPECT_TRUE(log.Contains("szCmd=[/bin/dd if=\"" + dir + "/zImage\" of=\"/dev/mtd1\" bs=16384]", LOG_ERR))
            << log.Dump();
        EXPECT_TRUE(log.Contains("szCmd=[/bin/dd if=\"" + dir + "/b@ckup/mtd_rd.gz\" of=\"/dev/mtd2\" bs=16384]"))
            << log.Dump();
        ASSERT_EQ(0, UPDTMSysRollBack(records.data(), 8, repartitioned)) << log.Dump();
        std::vector<std::string> expected = before;
        expected.push_back(name);
        if (std::find(expected.begin(), expected.end(), "update.progress") == expected.end()) {
            expected.push_back("update.progress");
        }
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(expected, kest::test::ListDir("/tmp"));
    });
    EXPECT_TRUE(flash.ChangesSinceBuilt().empty()) << OnePerLine(flash.ChangesSinceBuilt());
    // The whole kernel went into the larger partition before the restore.
    EXPECT_NE(std::string::npos, flash.DriverLog().find("mtd1 write 0x2A4000 16384 -> 16384")) << flash.DriverLog();
}

}  // namespace
