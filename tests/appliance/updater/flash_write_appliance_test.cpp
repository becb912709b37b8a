// The flash write, its backup and its rollback inside the simulated appliance, against the flash
// simulator as "/dev/mtd0".."/dev/mtd5": what lands in the flash, the FIS directory and the driver's
// windows, the retries after faults, the progress lines and the backup files.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "appliance_test.h"
#include "flash_appliance.h"
#include "flash_backup.h"
#include "flash_fis.h"
#include "flash_fixture.h"
#include "flash_table.h"
#include "flash_write.h"
#include "kest/log.h"
#include "kest/mtd.h"
#include "status_files.h"
#include "boot_flash.h"
#include "flash_tables.h"
#include "test_support.h"
#include "updater.h"

namespace fsim = kest::flashsim;

namespace {

using kest::test::ApplianceTest;
using kest::test::BootFlash;
using kest::test::Bytes;
using kest::test::FirstOverlappingEntry;
using kest::test::Inside;
using kest::test::kFlashBase;
using kest::test::kPatchDir;
using kest::test::LogCapture;

// The image bytes at a flash offset.
std::string At(const std::vector<uint8_t> &image, uint32_t offset, size_t length)
{
    return {image.begin() + offset, image.begin() + offset + length};
}

struct PatchImageFile {
    std::string name;
    std::string content;
};

// The patch directory holding exactly these files, entered as the update run enters it.
void EnterPatchImages(const std::vector<PatchImageFile> &files, const char *dir = kPatchDir)
{
    const std::string command = std::string("rm -rf '") + dir + "' && mkdir -p '" + dir + "'";
    ASSERT_EQ(0, system(command.c_str()));
    for (const PatchImageFile &f : files) kest::test::WriteFile(std::string(dir) + "/" + f.name, f.content);
    ASSERT_EQ(0, chdir(dir));
    snprintf(gszPatchDir, sizeof gszPatchDir, "%s", dir);
}

// The FIS directory of "/dev/mtd5" as the update run reads it.
std::vector<FIS_DIR_ENTRY> ReadDirectory()
{
    int bytes = 0;
    const int count = KESTMTDGetPartitionInfo("/dev/mtd5", nullptr, 0, &bytes);
    EXPECT_GT(count, 0);
    std::vector<FIS_DIR_ENTRY> records(std::max(count, 1));
    EXPECT_EQ(count, KESTMTDGetPartitionInfo("/dev/mtd5", records.data(), bytes, &bytes));
    return records;
}

// The flash-update stage up to the write: tables from the templates, the directory read, the table
// filled from the patch. Returns the directory records.
std::vector<FIS_DIR_ENTRY> PrepareStage(const std::vector<PatchImageFile> &files)
{
    EnterPatchImages(files);
    kest::test::UseMtdPatchTable();
    memcpy(gMtdDeviceTable, gMtdDeviceTemplate, sizeof gMtdDeviceTable);
    snprintf(gszDevMtdPartition, sizeof gszDevMtdPartition, "%s", "/dev/mtd5");
    gFlashProgressTotal = gFlashProgressDone = gFlashEraseCredit = 0;
    std::vector<FIS_DIR_ENTRY> records = ReadDirectory();
    EXPECT_EQ(0, UPDTInitPatchInfo(records.data(), static_cast<int>(records.size())));
    return records;
}

// The appliance with every write to the progress file recorded as it is made, so that no line is
// lost to the next one overwriting it. The updater takes nothing but a regular file there.
kest::sim::ApplianceSpec RecordingProgress(kest::sim::ApplianceSpec appliance)
{
    appliance.record_progress = true;
    return appliance;
}

// Written inside the appliance before the step whose progress lines a test looks at.
void MarkProgress() { UPDTWriteStatusFile(UPDT_PROGRESS_FILE, "M:0:", 0); }

// The values written with the letter P after the last mark, in order; a line of another letter
// shows as -1000.
std::vector<int> ProgressValues(const kest::sim::Result &r)
{
    auto from = r.progress.begin();
    for (auto it = r.progress.begin(); it != r.progress.end(); ++it)
        if (*it == "M:0:") from = it + 1;
    std::vector<int> values;
    for (auto it = from; it != r.progress.end(); ++it) {
        char letter = 0;
        int value = 0;
        if (sscanf(it->c_str(), "%c:%d:", &letter, &value) < 2) break;
        values.push_back(letter == 'P' ? value : -1000);
    }
    return values;
}

std::string JoinValues(const std::vector<int> &values)
{
    std::string text;
    for (int v : values) text += std::to_string(v) + " ";
    return text;
}

// Made on first use, not when the program starts: every test of this program is a process of its
// own, and these 6.6 MiB would otherwise be built for each of them.
const std::vector<uint8_t> &Kernel()
{
    static const std::vector<uint8_t> image = fsim::PartitionImage("new zImage", 0x1A0000);
    return image;
}
const std::vector<uint8_t> &Ramdisk()
{
    static const std::vector<uint8_t> image = fsim::PartitionImage("new rd.gz", 0x500001);
    return image;
}

TEST_F(ApplianceTest, TheImagesAreWrittenReadBackAndEnteredInTheDirectory)
{
    const BootFlash flash(fsim::DefaultFlashSpec(kFlashBase));
    const std::vector<uint8_t> before = flash.Image();
    Inside(flash.Appliance(), [] {
        std::vector<FIS_DIR_ENTRY> records = PrepareStage({{"zImage", Bytes(Kernel())}, {"rd.bin", Bytes(Ramdisk())}});
        LogCapture log;
        ASSERT_EQ(0, UPDTDoPatch(records.data(), static_cast<int>(records.size()))) << log.Dump();
        for (const char *text :
             {"UPDTDoPatch: skip updating [RedBoot]", "UPDTDoPatch: Finish updating [zImage]",
              "UPDTDoPatch: Finish updating [rd.gz]", "UPDTDoPatch: skip updating [vendor]",
              "UPDTDoPatch: skip updating [RedBoot Config]", "UPDTDoPatch: skip updating [FIS Directory]",
              "(UPDTDoPatch) Try to Erase MTD Partition(/dev/mtd1), [0/3]...",
              "(UPDTDoPatch) Try to Write MTD Partition(/dev/mtd2), [0/3]...",
              "(UPDTDoPatch) Try to Verify MTD Partition(/dev/mtd2), [0/3]..."}) {
            EXPECT_TRUE(log.Contains(text, LOG_ERR)) << text << "\n" << log.Dump();
        }
        EXPECT_FALSE(log.Contains("[1/3]")) << log.Dump();
        EXPECT_FALSE(log.Contains("NEED RESIZE")) << log.Dump();
    });
    const std::vector<uint8_t> after = flash.Image();
    EXPECT_EQ(Bytes(Kernel()), At(after, 0x040000, Kernel().size()));
    EXPECT_EQ(Bytes(Ramdisk()), At(after, 0x220000, Ramdisk().size()));
    // Beyond the data the partitions are erased; the others are as they were.
    EXPECT_EQ(std::string(0x1E0000 - Kernel().size(), '\xFF'),
              At(after, 0x040000 + Kernel().size(), 0x1E0000 - Kernel().size()));
    EXPECT_EQ(At(before, 0, 0x40000), At(after, 0, 0x40000));
    EXPECT_EQ(At(before, 0x7A0000, 0x50000), At(after, 0x7A0000, 0x50000));
    const std::vector<fsim::FisRecord> dir = flash.Directory();
    ASSERT_EQ(6u, dir.size());
    EXPECT_EQ(Kernel().size(), dir[1].datalen);
    EXPECT_EQ(kFlashBase + 0x040000, dir[1].start);
    EXPECT_EQ(0x1E0000u, dir[1].size);
    EXPECT_EQ(Ramdisk().size(), dir[2].datalen);
    EXPECT_EQ(0x02E000u, dir[0].datalen);
    EXPECT_TRUE(flash.WindowProblems().empty());
    // zImage's 0x1E0000 bytes: three 512 KiB ranges, then six single blocks.
    const std::string driver = flash.DriverLog();
    for (const char *range : {"mtd1 erase 0x00000000 0x00080000 -> ok", "mtd1 erase 0x00100000 0x00080000 -> ok",
                              "mtd1 erase 0x00180000 0x00010000 -> ok", "mtd1 erase 0x001D0000 0x00010000 -> ok"}) {
        EXPECT_NE(std::string::npos, driver.find(range)) << range << "\n" << driver;
    }
    EXPECT_EQ(std::string::npos, driver.find("mtd1 erase 0x00180000 0x00080000")) << driver;
    // Each partition in turn: moved to its place (even where it stays), unlocked, erased, written,
    // read back and entered in the directory; only then the next one.
    const char *order[] = {"mtd1 setpart 0xF8040000 0x001E0000 -> ok",
                           "mtd1 unlock 0x00000000 0x001E0000 -> ok",
                           "mtd1 erase 0x00000000 0x00080000 -> ok",
                           "mtd1 write 0x0 16384 -> ",
                           "mtd1 read 0x0 8192 -> 8192",
                           "mtd5 setfis \"zImage\" 0xF8040000 0x001E0000 0x001A0000 -> ok",
                           "mtd2 setpart 0xF8220000 0x00580000 -> ok",
                           "mtd2 unlock 0x00000000 0x00580000 -> ok",
                           "mtd2 erase 0x00000000 0x00080000 -> ok",
                           "mtd2 write 0x0 16384 -> ",
                           "mtd2 read 0x0 8192 -> 8192",
                           "mtd5 setfis \"rd.gz\" 0xF8220000 0x00580000 0x00500001 -> ok"};
    size_t previous = 0;
    for (const char *step : order) {
        const size_t at = driver.find(step, previous);
        ASSERT_NE(std::string::npos, at) << step << " after offset " << previous << "\n" << driver;
        previous = at;
    }
    EXPECT_EQ(std::string::npos, driver.find("mtd0 erase")) << driver;
    EXPECT_EQ(std::string::npos, driver.find("mtd3 erase")) << driver;
}

// A partition that grows takes its neighbour's first blocks; one that shrinks gives its last blocks
// to a neighbour that grows downwards. Either way each image lands at its new place, and the
// directory never holds two overlapping records between two entries: the partition that moves out
// of the other's way is written and entered first.
TEST_F(ApplianceTest, PartitionsThatMoveAreWrittenWithoutEverOverlapping)
{
    const struct {
        const char *what;
        std::vector<uint8_t> kernel;
        std::vector<uint8_t> ramdisk;
        uint32_t kernelSize;  // the kernel's partition afterwards
        uint32_t ramdiskAt;   // the initrd's partition afterwards, from the flash's first byte
        const char *first;    // the entry written first
    } cases[] = {
        {"the kernel grows into the initrd", fsim::PartitionImage("large zImage", 0x1F8000),
         fsim::PartitionImage("new rd.gz", 0x400000), 0x200000, 0x240000, "mtd5 setfis \"rd.gz\""},
        {"the kernel shrinks and the initrd grows into its blocks", fsim::PartitionImage("small zImage", 0x18000),
         fsim::PartitionImage("large rd.gz", 0x581000), 0x1D0000, 0x210000, "mtd5 setfis \"zImage\""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const BootFlash flash(fsim::DefaultFlashSpec(kFlashBase));
        const std::vector<fsim::FisRecord> before = flash.Directory();
        Inside(flash.Appliance(), [&] {
            std::vector<FIS_DIR_ENTRY> records =
                PrepareStage({{"zImage", Bytes(c.kernel)}, {"rd.bin", Bytes(c.ramdisk)}});
            LogCapture log;
            ASSERT_EQ(0, UPDTDoPatch(records.data(), static_cast<int>(records.size()))) << log.Dump();
            EXPECT_TRUE(log.Contains("UPDTDoPatch(", LOG_ERR)) << log.Dump();
            EXPECT_TRUE(log.Contains("): NEED RESIZE THE PARTITION", LOG_ERR)) << log.Dump();
        });
        const std::vector<uint8_t> after = flash.Image();
        EXPECT_EQ(Bytes(c.kernel), At(after, 0x040000, c.kernel.size()));
        EXPECT_EQ(Bytes(c.ramdisk), At(after, c.ramdiskAt, c.ramdisk.size()));
        const std::vector<fsim::FisRecord> dir = flash.Directory();
        ASSERT_EQ(6u, dir.size());
        EXPECT_EQ(c.kernelSize, dir[1].size);
        EXPECT_EQ(c.kernel.size(), dir[1].datalen);
        EXPECT_EQ(kFlashBase + c.ramdiskAt, dir[2].start);
        EXPECT_EQ(0x7A0000 - c.ramdiskAt, dir[2].size);
        EXPECT_EQ(c.ramdisk.size(), dir[2].datalen);
        EXPECT_EQ(kFlashBase + 0x7A0000, dir[3].start);
        EXPECT_TRUE(flash.WindowProblems().empty());
        const std::string driver = flash.DriverLog();
        EXPECT_EQ("", FirstOverlappingEntry(before, driver)) << driver;
        EXPECT_EQ(driver.find("mtd5 setfis"), driver.find(c.first)) << driver;
    }
}

// After a failure later in the run both partitions go back; the rollback too never enters a record
// over another: the partition that must make room for the other's old place goes back first.
TEST_F(ApplianceTest, PartitionsThatMovedGoBackWithoutEverOverlapping)
{
    const struct {
        const char *what;
        std::vector<uint8_t> kernel;
        std::vector<uint8_t> ramdisk;
    } cases[] = {
        {"the kernel grew", fsim::PartitionImage("large zImage", 0x1F8000),
         fsim::PartitionImage("new rd.gz", 0x400000)},
        {"the kernel shrank", fsim::PartitionImage("small zImage", 0x18000),
         fsim::PartitionImage("large rd.gz", 0x581000)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const BootFlash flash(fsim::DefaultFlashSpec(kFlashBase));
        const std::vector<uint8_t> saved = flash.Image();
        const std::vector<fsim::FisRecord> before = flash.Directory();
        Inside(flash.Appliance(), [&] {
            std::vector<FIS_DIR_ENTRY> records =
                PrepareStage({{"zImage", Bytes(c.kernel)}, {"rd.bin", Bytes(c.ramdisk)}});
            const int count = static_cast<int>(records.size());
            LogCapture log;
            ASSERT_EQ(0, UPDTBackupOldPartition(records.data(), count)) << log.Dump();
            ASSERT_EQ(0, UPDTDoPatch(records.data(), count)) << log.Dump();
            EXPECT_EQ(0, UPDTRollBack(records.data(), count)) << log.Dump();
        });
        EXPECT_EQ(-1, fsim::FirstDifference(flash.Image(), saved));
        EXPECT_TRUE(flash.WindowProblems().empty());
        const std::string driver = flash.DriverLog();
        EXPECT_EQ("", FirstOverlappingEntry(before, driver)) << driver;
    }
}

// One partition of 1 MiB written with 1 MiB of data in 64 KiB blocks: the two erase ranges take the
// line to 72 and 85, the 64 chunks written to 91 and the 128 read back to 96.
TEST_F(ApplianceTest, TheProgressLineFollowsTheEraseTheWriteAndTheReadBack)
{
    fsim::FlashSpec layout = fsim::DefaultFlashSpec(kFlashBase);
    layout.parts[1] = {"zImage", 0x040000, 0x100000, 0x0A0000};
    layout.parts[2] = {"rd.gz", 0x140000, 0x660000, 0x4C0107};
    const BootFlash flash(layout);
    const kest::sim::Result r = Inside(RecordingProgress(flash.Appliance()), [] {
        std::vector<FIS_DIR_ENTRY> records = PrepareStage({{"zImage", Bytes(fsim::PartitionImage("1 MiB", 0x100000))}});
        MarkProgress();
        ASSERT_EQ(0, UPDTDoPatch(records.data(), static_cast<int>(records.size())));
        EXPECT_EQ(static_cast<uint64_t>(0x100000 * 7.7), gFlashProgressTotal);
    });
    const std::vector<int> values = ProgressValues(r);
    ASSERT_EQ(3u + 64 + 128, values.size()) << JoinValues(values);
    EXPECT_EQ(60, values[0]);
    EXPECT_EQ(72, values[1]);
    EXPECT_EQ(85, values[2]);
    EXPECT_EQ(91, values[2 + 64]);
    EXPECT_EQ(96, values.back());
    EXPECT_TRUE(std::is_sorted(values.begin(), values.end())) << JoinValues(values);
}

// Two partitions of 1 MiB, each written with 1 MiB, the second after a failed first write. Every
// attempt starts from twice the data of the rows already written plus every erase completed so
// far: 78 for the ramdisk's first attempt (the kernel's write, read-back and erase), 91 for its
// second (its own first erase now counted as well).
TEST_F(ApplianceTest, EachAttemptStartsFromTheRowsWrittenAndEveryEraseSoFar)
{
    fsim::FlashSpec layout = fsim::DefaultFlashSpec(kFlashBase);
    layout.parts[1] = {"zImage", 0x040000, 0x100000, 0x0A0000};
    layout.parts[2] = {"rd.gz", 0x140000, 0x100000, 0x0A0000};
    const BootFlash flash(layout);
    const kest::sim::Result r = Inside(RecordingProgress(flash.Appliance("fault mtd2 write 1 EIO\n")), [] {
        const std::string image = Bytes(fsim::PartitionImage("1 MiB", 0x100000));
        std::vector<FIS_DIR_ENTRY> records = PrepareStage({{"zImage", image}, {"rd.bin", image}});
        MarkProgress();
        LogCapture log;
        ASSERT_EQ(0, UPDTDoPatch(records.data(), static_cast<int>(records.size()))) << log.Dump();
        ASSERT_TRUE(log.Contains("Try to Verify MTD Partition(/dev/mtd2), [1/3]...")) << log.Dump();
        EXPECT_EQ(static_cast<uint64_t>(0x200000 * 7.7), gFlashProgressTotal);
    });
    const std::vector<int> values = ProgressValues(r);
    // Per row: the attempt's start, two erase ranges, 64 chunks written, 128 read back; the
    // ramdisk's failed attempt ends after its erase.
    const size_t row = 3 + 64 + 128;
    ASSERT_EQ(row + 3 + row, values.size()) << JoinValues(values);
    EXPECT_EQ(60, values[0]);
    EXPECT_EQ(72, values[2]);
    EXPECT_EQ(78, values[row - 1]);
    EXPECT_EQ((std::vector<int>{78, 84, 91}), std::vector<int>(values.begin() + row, values.begin() + row + 3));
    EXPECT_EQ(91, values[row + 3]);
    EXPECT_EQ(97, values[row + 4]);
    EXPECT_EQ(100, values.back());
}

// A small image in a large partition: the erase alone is worth far more than the whole estimate,
// and the line stops at 100.
TEST_F(ApplianceTest, TheProgressLineStopsAt100WhenThePartitionDwarfsItsData)
{
    const BootFlash flash(fsim::DefaultFlashSpec(kFlashBase));
    const kest::sim::Result r = Inside(RecordingProgress(flash.Appliance()), [] {
        std::vector<FIS_DIR_ENTRY> records = PrepareStage({{"rd.bin", "tiny image"}});
        MarkProgress();
        ASSERT_EQ(0, UPDTDoPatch(records.data(), static_cast<int>(records.size())));
    });
    const std::vector<int> values = ProgressValues(r);
    ASSERT_FALSE(values.empty());
    EXPECT_EQ(60, values[0]);
    EXPECT_EQ(100, values.back());
    EXPECT_TRUE(std::all_of(values.begin(), values.end(), [](int v) { return v >= 60 && v <= 100; }))
        << JoinValues(values);
}

// The progress value is bounded before it becomes an int, is exact for totals near 2^64, and an
// unknown total gives no division.
TEST_F(ApplianceTest, TheProgressValueNeverTurnsNegativeNorDividesByZero)
{
    const struct {
        const char *what;
        uint64_t total;
        uint64_t done;
        const char *line;
        // clang-format off
    } cases[] = {
        {"work far beyond the total", 1, 0x100000000ULL, "P:100:      "},
        {"a quotient whose low 32 bits read as a negative int", 1, 0x3333334 - 4, "P:100:      "},
        {"no total", 0, 0, "P:60:      "},
        {"half of the total", 2000, 1000 - 4, "P:80:      "},
        // 40 times the work does not fit in 64 bits: the share is still exact.
        {"half of a total near 2^64", UINT64_MAX, (UINT64_MAX / 2 + 1) - 4, "P:80:      "},
        {"one short of a total near 2^64", UINT64_MAX, (UINT64_MAX - 1) - 4, "P:99:      "},
    };
    // clang-format on
    kest::sim::ApplianceSpec setup;
    Inside(setup, [&] {
        kest::test::WriteFile("/tmp/image", "four");
        kest::test::WriteFile("/tmp/device", "");
        for (const auto &c : cases) {
            SCOPED_TRACE(c.what);
            unlink(UPDT_PROGRESS_FILE);
            gFlashProgressTotal = c.total;
            gFlashProgressDone = c.done;
            ASSERT_EQ(0, UPDTCopyFile("/tmp/image", "/tmp/device", 4, 16));
            EXPECT_EQ(c.line, kest::test::ReadFile(UPDT_PROGRESS_FILE));
        }
    });
}

// The text with one bit of one byte flipped.
std::string Altered(std::string text, size_t at)
{
    text[at] ^= 0x01;
    return text;
}

// Copy and read-back on plain files: lengths, a difference in the second chunk, a short device.
TEST_F(ApplianceTest, TheCopyAndTheReadBackJudgeLengthsAndContent)
{
    kest::sim::ApplianceSpec setup;
    Inside(setup, [] {
        std::string image(0x5000, 'a');
        image[0x2000 + 7] = 'b';
        std::string differs = image;
        differs[0x2000 + 7] = 'c';
        const struct {
            const char *what;
            std::string device;  // content before, "" for an empty file
            int64_t expected;
            int copy;
            int verify;
            std::vector<std::string> logged;
            // clang-format off
        } cases[] = {
            {"the expected length", "", 0x5000, 0, 0, {}},
            {"a source shorter than expected", "", 0x5001, -1, -1,
             {"(UPDTCopyFile) read file [/tmp/image] only 20480 bytes, 20481 bytes needed: (0) Success.",
              "(UPDTVerifyFile) read file [/tmp/image] only 20480 bytes, 20481 bytes needed: (0) Success."}},
            {"a source longer than expected", "", 0x4FFF, -1, -1, {"only 20480 bytes, 20479 bytes needed"}},
        };
        // clang-format on
        kest::test::WriteFile("/tmp/image", image);
        for (const auto &c : cases) {
            SCOPED_TRACE(c.what);
            kest::test::WriteFile("/tmp/device", c.device);
            LogCapture log;
            EXPECT_EQ(c.copy, UPDTCopyFile("/tmp/image", "/tmp/device", c.expected, 0x4000)) << log.Dump();
            // The copy writes all it read, whatever the length says.
            EXPECT_EQ(image, kest::test::ReadFile("/tmp/device"));
            EXPECT_EQ(c.verify, UPDTVerifyFile("/tmp/image", "/tmp/device", c.expected, 0x2000)) << log.Dump();
            for (const std::string &text : c.logged)
                EXPECT_TRUE(log.Contains(text, LOG_ERR)) << text << "\n" << log.Dump();
            EXPECT_TRUE(log.Contains("flash_write.cpp:", LOG_ERR) || c.logged.empty()) << log.Dump();
        }

        const struct {
            const char *what;
            std::string device;
            const char *logged;
            // clang-format off
        } reads[] = {
            {"a difference in the second chunk", differs,
             "(UPDTVerifyFile) compare file [/tmp/image] vs [/tmp/device] error at offset 0x8192"},
            {"a difference in the last byte of a chunk", Altered(image, 0x3FFF),
             "(UPDTVerifyFile) compare file [/tmp/image] vs [/tmp/device] error at offset 0x8192"},
            {"a difference in the image's last byte", Altered(image, 0x4FFF),
             "(UPDTVerifyFile) compare file [/tmp/image] vs [/tmp/device] error at offset 0x16384"},
            {"a device shorter than the image", image.substr(0, 0x3000), "(UPDTVerifyFile) read file [/tmp/device] error: (0)"},
            {"a missing device", "<none>", "(UPDTVerifyFile) open [/tmp/device] error: (2) No such file or directory."},
        };
        // clang-format on
        for (const auto &r : reads) {
            SCOPED_TRACE(r.what);
            unlink("/tmp/device");
            if (r.device != "<none>") kest::test::WriteFile("/tmp/device", r.device);
            LogCapture log;
            EXPECT_EQ(-1, UPDTVerifyFile("/tmp/image", "/tmp/device", 0x5000, 0x2000));
            EXPECT_TRUE(log.Contains(r.logged, LOG_ERR)) << log.Dump();
        }
        LogCapture log;
        EXPECT_EQ(-1, UPDTCopyFile("/tmp/missing", "/tmp/device", 4, 16));
        EXPECT_TRUE(log.Contains("(UPDTCopyFile) open [/tmp/missing] error: (2) No such file or directory.", LOG_ERR))
            << log.Dump();
    });
}

// Faults of the simulated driver on "/dev/mtd1" (zImage, the only partition written) and
// "/dev/mtd5", one appliance each.
struct FaultCase {
    const char *what;
    std::string control;
    int result;
    std::vector<std::string> logged;
    std::vector<std::string> notLogged;
    bool written;               // zImage holds the new image and its new directory entry afterwards
    int erasesBeforeWrite = 0;  // erase requests on mtd1 before its first write (0: not checked)
};

// The driver's erase requests on "/dev/mtd1" before the first write onto it.
int ErasesBeforeFirstWrite(const std::string &driverLog)
{
    const size_t firstWrite = driverLog.find("mtd1 write ");
    const std::string before = driverLog.substr(0, firstWrite);
    int n = 0;
    for (size_t at = before.find("mtd1 erase "); at != std::string::npos; at = before.find("mtd1 erase ", at + 1)) ++n;
    return n;
}

constexpr uint32_t kStuckAt = 0x040000 + 0x2000 + 5;

std::vector<uint8_t> KernelWithClearBit()
{
    std::vector<uint8_t> kernel = fsim::PartitionImage("new zImage", 0x30000);
    kernel[kStuckAt - 0x040000] = 0x00;
    return kernel;
}

std::vector<FaultCase> FaultCases()
{
    char stuck[64];
    snprintf(stuck, sizeof stuck, "stuck %u 0x01\n", kStuckAt);
    return {
        {"an erase range that fails leaves old bits the read-back catches; the next attempt writes",
         "fault mtd1 erase 1 EIO\n",
         0,
         {"UPDTDoPatch: KESTMTDErasePartitionRange() 0 - 524288 fail",
          "compare file [/tmp/patch/zImage] vs [/dev/mtd1] error at offset 0x0",
          "Try to Verify MTD Partition(/dev/mtd1), [1/3]...", "UPDTDoPatch: Finish updating [zImage]"},
         {"[2/3]"},
         true,
         // Three ranges of 512 KiB and six blocks of the rest: the failed first range stops nothing.
         9},
        {"a bit that no longer programs fails every read-back: three attempts, then given up",
         stuck,
         -1,
         {"compare file [/tmp/patch/zImage] vs [/dev/mtd1] error at offset 0x8192",
          "Try to Verify MTD Partition(/dev/mtd1), [2/3]...",
          "(UPDTDoPatch) Try to Update [/dev/mtd1] 3 counts failed ..."},
         {"Finish updating", "[3/3]"},
         false},
        {"a failed write is retried",
         "fault mtd1 write 1 EIO\n",
         0,
         {"(UPDTCopyFile) write file [/dev/mtd1] error: (5) Input/output error.",
          "Try to Write MTD Partition(/dev/mtd1), [1/3]...", "Finish updating [zImage]"},
         {"[2/3]"},
         true},
        {"a write that always fails gives the row up after three attempts",
         "fault mtd1 write 1+ EIO\n",
         -1,
         {"Try to Write MTD Partition(/dev/mtd1), [2/3]...", "Try to Update [/dev/mtd1] 3 counts failed ..."},
         {"Try to Verify"},
         false},
        {"a short read-back is retried",
         "fault mtd1 read 1 short=100\n",
         0,
         {"(UPDTVerifyFile) read file [/dev/mtd1] error:", "Try to Verify MTD Partition(/dev/mtd1), [1/3]..."},
         {"[2/3]"},
         true},
        {"a failed unlock uses up an attempt",
         "fault mtd1 unlock 1 EIO\n",
         0,
         {"UPDTDoPatch: unlock [/dev/mtd1] fail", "Try to Erase MTD Partition(/dev/mtd1), [1/3]..."},
         {"[0/3]"},
         true},
        {"unreadable device information gives the row up at once",
         "fault mtd1 getinfo 2 EIO\n",
         -1,
         {"Failed to get information of the device [/dev/mtd1]!!",
          "(UPDTDoPatch) Try to Update [/dev/mtd1] 0 counts failed ..."},
         {"[1/3]", "Try to Write"},
         false},
        {"a partition that cannot be moved ends the write before any attempt",
         "fault mtd1 setpart 1 EIO\n",
         -1,
         {"UPDTDoPatch: KESTMTDModifyPartitionSize() fail"},
         {"Try to Erase"},
         false},
        {"a directory entry that cannot be written ends the write without another attempt",
         "fault mtd5 setfis 1 EIO\n",
         -1,
         {"UPDTDoPatch: KESTMTDModifyFISEntry() fail", "Try to Verify MTD Partition(/dev/mtd1), [0/3]..."},
         {"[1/3]", "Finish updating"},
         false},
    };
}

TEST_F(ApplianceTest, FaultsOfTheDriverAreRetriedUpToThreeAttempts)
{
    const std::vector<uint8_t> kernel = KernelWithClearBit();
    for (const FaultCase &c : FaultCases()) {
        SCOPED_TRACE(c.what);
        const BootFlash flash(fsim::DefaultFlashSpec(kFlashBase));
        const std::vector<uint8_t> before = flash.Image();
        Inside(flash.Appliance(c.control), [&] {
            std::vector<FIS_DIR_ENTRY> records = PrepareStage({{"zImage", Bytes(kernel)}});
            LogCapture log;
            EXPECT_EQ(c.result, UPDTDoPatch(records.data(), static_cast<int>(records.size()))) << log.Dump();
            for (const std::string &text : c.logged)
                EXPECT_TRUE(log.Contains(text, LOG_ERR)) << text << "\n" << log.Dump();
            for (const std::string &text : c.notLogged) EXPECT_FALSE(log.Contains(text)) << text << "\n" << log.Dump();
        });
        if (c.erasesBeforeWrite != 0) {
            EXPECT_EQ(c.erasesBeforeWrite, ErasesBeforeFirstWrite(flash.DriverLog()));
        }
        const std::vector<fsim::FisRecord> dir = flash.Directory();
        ASSERT_EQ(6u, dir.size());
        if (c.written) {
            EXPECT_EQ(Bytes(kernel), At(flash.Image(), 0x040000, kernel.size()));
            EXPECT_EQ(kernel.size(), dir[1].datalen);
        } else {
            EXPECT_EQ(0x1A3F21u, dir[1].datalen);
        }
        // Nothing but zImage was touched.
        EXPECT_EQ(At(before, 0x220000, 0x5D0000), At(flash.Image(), 0x220000, 0x5D0000));
        EXPECT_TRUE(flash.WindowProblems().empty());
    }
}

// Rows the write cannot do: an empty image, an image missing from the patch but marked for writing,
// and a device whose erase block is larger than an erase range.
TEST_F(ApplianceTest, RowsThatCannotBeWrittenAreGivenUp)
{
    fsim::FlashSpec megaBlocks = fsim::DefaultFlashSpec(kFlashBase);
    megaBlocks.geometry.erase_size = 0x100000;
    megaBlocks.geometry.fis_offset = 0x700000;
    megaBlocks.parts = {
        {"RedBoot", 0x000000, 0x100000, 0x02E000},        {"zImage", 0x100000, 0x200000, 0x1A3F21},
        {"rd.gz", 0x300000, 0x200000, 0x100000},          {"vendor", 0x500000, 0x100000, 0x012345},
        {"RedBoot Config", 0x600000, 0x100000, 0x001000}, {"FIS Directory", 0x700000, 0x100000, 0x1000}};
    const struct {
        const char *what;
        fsim::FlashSpec layout;
        std::vector<PatchImageFile> files;
        std::function<void()> tweak;
        std::vector<std::string> logged;
        // clang-format off
    } cases[] = {
        // The table refuses an empty image; one emptied after the table was filled still fails here.
        {"an image emptied after the table was filled", fsim::DefaultFlashSpec(kFlashBase), {{"zImage", "kernel"}},
         [] {
             ASSERT_EQ(0, truncate("zImage", 0));
             gFlashPatchTable[1].datalen = 0;
         },
         {"Try to Write MTD Partition(/dev/mtd1), [2/3]...", "Try to Update [/dev/mtd1] 3 counts failed ..."}},
        {"an image missing from the patch", fsim::DefaultFlashSpec(kFlashBase), {}, [] { gFlashPatchTable[2].fneedupdate = 1; },
         {"(UPDTCopyFile) open [/tmp/patch/rd.bin] error: (2) No such file or directory.",
          "Try to Write MTD Partition(/dev/mtd2), [2/3]...", "Try to Update [/dev/mtd2] 3 counts failed ..."}},
        {"an erase block of 1 MiB", megaBlocks, {{"zImage", "kernel"}}, nullptr,
         {"(UPDTDoPatch) ERROR!! Erase Size Per Cycle Smaller Than Flash Minimal Erase Size!!",
          "Try to Update [/dev/mtd1] 0 counts failed ..."}},
    };
    // clang-format on
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const BootFlash flash(c.layout);
        const kest::sim::Result r = Inside(RecordingProgress(flash.Appliance()), [&] {
            std::vector<FIS_DIR_ENTRY> records = PrepareStage(c.files);
            if (c.tweak) c.tweak();
            MarkProgress();
            LogCapture log;
            EXPECT_EQ(-1, UPDTDoPatch(records.data(), static_cast<int>(records.size()))) << log.Dump();
            for (const std::string &text : c.logged)
                EXPECT_TRUE(log.Contains(text, LOG_ERR)) << text << "\n" << log.Dump();
            EXPECT_FALSE(log.Contains("Finish updating")) << log.Dump();
        });
        for (int v : ProgressValues(r)) EXPECT_TRUE(v >= 60 && v <= 100) << v;
    }
}

// What "/dev/mtdN" reads as, whole.
std::string Device(const std::vector<uint8_t> &image, const fsim::PartitionSpec &part)
{
    return At(image, part.offset, part.size);
}

TEST_F(ApplianceTest, EveryPartitionIsSavedIntoTheBackupDirectory)
{
    const BootFlash flash(fsim::DefaultFlashSpec(kFlashBase));
    const std::vector<uint8_t> image = flash.Image();
    const kest::sim::Result r = Inside(RecordingProgress(flash.Appliance()), [&] {
        std::vector<FIS_DIR_ENTRY> records = PrepareStage({});
        ASSERT_EQ(0, system("mkdir -p /tmp/patch/b@ckup/old && echo stale > /tmp/patch/b@ckup/mtd_zImage"));
        MarkProgress();
        LogCapture log;
        ASSERT_EQ(0, UPDTBackupOldPartition(records.data(), static_cast<int>(records.size()))) << log.Dump();
        EXPECT_TRUE(log.Contains("szCmd=[/bin/rm -rf /tmp/patch/b@ckup; /bin/mkdir -p /tmp/patch/b@ckup]", LOG_ERR))
            << log.Dump();
        EXPECT_TRUE(log.Contains("UPDTBackupOldPartition(", LOG_ERR)) << log.Dump();
        EXPECT_TRUE(log.Contains(
            "): command=[/bin/dd if=\"/dev/mtd4\" of=\"/tmp/patch/b@ckup/mtd_RedBoot Config\" bs=16384]", LOG_ERR))
            << log.Dump();
        // The earlier backup went whole; each file holds its whole device.
        EXPECT_EQ((std::vector<std::string>{"mtd_FIS Directory", "mtd_RedBoot", "mtd_RedBoot Config", "mtd_rd.gz",
                                            "mtd_vendor", "mtd_zImage"}),
                  kest::test::ListDir("/tmp/patch/b@ckup"));
        for (const fsim::PartitionSpec &part : fsim::DefaultFlashSpec(kFlashBase).parts) {
            EXPECT_EQ(Device(image, part), kest::test::ReadFile("/tmp/patch/b@ckup/mtd_" + part.name)) << part.name;
        }
    });
    EXPECT_EQ("30 35 40 45 50 55 ", JoinValues(ProgressValues(r)));
}

// The patch directory and the partition names reach "/bin/dd" as arguments, never through a shell.
TEST_F(ApplianceTest, ThePatchDirectoryIsNeverReadByAShell)
{
    const BootFlash flash(fsim::DefaultFlashSpec(kFlashBase));
    const std::vector<uint8_t> image = flash.Image();
    Inside(flash.Appliance(), [&] {
        // A shell reading the command lines would create "pwned" and "pwned2" in the working directory.
        const char *odd = "/tmp/odd \" dir\" $(touch pwned); touch pwned2";
        std::vector<FIS_DIR_ENTRY> records = ReadDirectory();
        memcpy(gMtdDeviceTable, gMtdDeviceTemplate, sizeof gMtdDeviceTable);
        ASSERT_EQ(0, chdir("/tmp"));
        ASSERT_EQ(0, mkdir(odd, 0755));
        snprintf(gszPatchDir, sizeof gszPatchDir, "%s", odd);
        LogCapture log;
        ASSERT_EQ(0, UPDTBackupOldPartition(records.data(), static_cast<int>(records.size()))) << log.Dump();
        EXPECT_NE(0, access("/tmp/pwned", F_OK));
        EXPECT_NE(0, access("/tmp/pwned2", F_OK));
        const fsim::PartitionSpec config = fsim::DefaultFlashSpec(kFlashBase).parts[4];
        EXPECT_EQ(Device(image, config), kest::test::ReadFile(std::string(odd) + "/b@ckup/mtd_RedBoot Config"));
    });
}

TEST_F(ApplianceTest, ABackupStopsAtAPartitionWithoutADevice)
{
    const BootFlash flash(fsim::DefaultFlashSpec(kFlashBase));
    const kest::sim::Result r = Inside(RecordingProgress(flash.Appliance()), [] {
        std::vector<FIS_DIR_ENTRY> records = PrepareStage({});
        FIS_DIR_ENTRY spare = records[1];
        memset(spare.name, 0, sizeof spare.name);
        memcpy(spare.name, "spare", 5);
        records.insert(records.begin() + 2, spare);
        MarkProgress();
        LogCapture log;
        EXPECT_EQ(-1, UPDTBackupOldPartition(records.data(), static_cast<int>(records.size())));
        EXPECT_TRUE(log.Contains("SzUPDTGetDeviceByName(", LOG_ERR)) << log.Dump();
        EXPECT_TRUE(log.Contains("): unknown partition name [spare]", LOG_ERR)) << log.Dump();
        EXPECT_TRUE(log.Contains("): fail to get device path", LOG_ERR)) << log.Dump();
        EXPECT_EQ((std::vector<std::string>{"mtd_RedBoot", "mtd_zImage"}), kest::test::ListDir("/tmp/patch/b@ckup"));
    });
    EXPECT_EQ("30 35 ", JoinValues(ProgressValues(r)));
}

TEST_F(ApplianceTest, ABackupStopsAtACopyThatFails)
{
    const BootFlash flash(fsim::DefaultFlashSpec(kFlashBase));
    const kest::sim::Result r = Inside(RecordingProgress(flash.Appliance("fault mtd3 read 1+ EIO\n")), [] {
        std::vector<FIS_DIR_ENTRY> records = PrepareStage({});
        MarkProgress();
        LogCapture log;
        EXPECT_EQ(-1, UPDTBackupOldPartition(records.data(), static_cast<int>(records.size())));
        EXPECT_TRUE(log.Contains("/bin/dd if=/dev/mtd3 of=/tmp/patch/b@ckup/mtd_vendor bs=16384", LOG_ERR))
            << log.Dump();
        EXPECT_FALSE(log.Contains("mtd_RedBoot Config")) << log.Dump();
    });
    EXPECT_EQ("30 35 40 ", JoinValues(ProgressValues(r)));
}

// The run's road after a failed write: backup, a write that fails in the second partition after
// the first was moved, written and entered, and the rollback. The flash ends byte for byte as it
// was, and the driver's windows agree with its directory.
TEST_F(ApplianceTest, ARollbackAfterAFailedWriteLeavesTheFlashAsItWas)
{
    // The kernel grows into the initrd's blocks, so the initrd moves out of them first; then the
    // kernel fails its three writes, and the rollback's copy onto it goes through.
    const BootFlash flash(fsim::DefaultFlashSpec(kFlashBase));
    const std::vector<uint8_t> saved = flash.Image();
    const std::vector<uint8_t> kernel = fsim::PartitionImage("large zImage", 0x1F8000);
    const kest::sim::ApplianceSpec appliance =
        RecordingProgress(flash.Appliance("fault mtd1 write 1 EIO\nfault mtd1 write 2 EIO\nfault mtd1 write 3 EIO\n"));
    const kest::sim::Result r = Inside(appliance, [&] {
        std::vector<FIS_DIR_ENTRY> records =
            PrepareStage({{"zImage", Bytes(kernel)}, {"rd.bin", Bytes(fsim::PartitionImage("new rd.gz", 0x400000))}});
        const int count = static_cast<int>(records.size());
        ASSERT_EQ(0, UPDTBackupOldPartition(records.data(), count));
        LogCapture log;
        ASSERT_EQ(-1, UPDTDoPatch(records.data(), count)) << log.Dump();
        ASSERT_TRUE(log.Contains("UPDTDoPatch: Finish updating [rd.gz]", LOG_ERR)) << log.Dump();
        ASSERT_TRUE(log.Contains("Try to Update [/dev/mtd1] 3 counts failed ...", LOG_ERR)) << log.Dump();
        MarkProgress();
        EXPECT_EQ(0, UPDTRollBack(records.data(), count)) << log.Dump();
        for (const char *text :
             {"UPDTRollBack: skip recoverying [RedBoot]", "UPDTRollBack: skip recoverying [vendor]",
              "(UPDTRollBack) KESTMTDErasePartition(/dev/mtd1)...",
              "(UPDTRollBack) KESTMTDErasePartition(/dev/mtd2)...",
              "): command=[/bin/dd if=\"/tmp/patch/b@ckup/mtd_rd.gz\" of=\"/dev/mtd2\" bs=131072]"}) {
            EXPECT_TRUE(log.Contains(text, LOG_ERR)) << text << "\n" << log.Dump();
        }
    });
    EXPECT_TRUE(ProgressValues(r).empty()) << "the rollback writes no progress line";
    const std::vector<uint8_t> after = flash.Image();
    EXPECT_EQ(-1, fsim::FirstDifference(after, saved));
    EXPECT_TRUE(flash.WindowProblems().empty());
}

// The first byte of the saved kernel whose lowest bit is clear: a bit there that no longer
// programs cannot be put back, while a new image with that bit set writes and reads back fine.
uint32_t FirstClearLowBitOfTheKernel(const std::vector<uint8_t> &image, uint32_t from)
{
    const fsim::PartitionSpec zImage = fsim::DefaultFlashSpec(kFlashBase).parts[1];
    for (uint32_t at = zImage.offset + from; at < zImage.offset + zImage.size; ++at) {
        if ((image[at] & 0x01) == 0) return at;
    }
    return 0;
}

// The rollback puts rd.gz back first, then zImage (the inverse of the write's order). A step that
// fails, or a partition that reads back wrong, leaves that partition as it is; the partitions after
// it are put back too, and the rollback still counts as failed.
TEST_F(ApplianceTest, ARollbackGoesOnPastAFailedStepAndPastAMismatch)
{
    const uint32_t stuckAt = FirstClearLowBitOfTheKernel(fsim::BuildImage(fsim::DefaultFlashSpec(kFlashBase)), 0x2100);
    ASSERT_NE(0u, stuckAt);
    const std::string stuck = "stuck " + std::to_string(stuckAt) + " 0x01\n";
    std::vector<uint8_t> kernel = fsim::PartitionImage("new zImage", 0x30000);
    kernel[stuckAt - 0x040000] = 0xFF;
    const struct {
        const char *what;
        std::string control;
        const char *removeBackup;  // backup file taken away before the rollback, or null
        std::vector<std::string> logged;
        bool kernelRestored;
        uint32_t kernelDiffersAt = 0;  // the only flash byte that differs afterwards (0: not checked)
        bool ramdiskRestored = false;
        // clang-format off
    } cases[] = {
        {"a missing backup file", "", "/tmp/patch/b@ckup/mtd_rd.gz",
         {"failed to execute cmd=[/bin/dd if=/tmp/patch/b@ckup/mtd_rd.gz of=/dev/mtd2 bs=131072]"}, true},
        {"a partition that cannot be moved back", "fault mtd1 setpart 2 EIO\n", nullptr,
         {"UPDTRollBack: KESTMTDModifyPartitionSize() fail"}, false, 0, true},
        {"a partition that cannot be unlocked", "fault mtd2 unlock 2 EIO\n", nullptr,
         {"UPDTRollBack: unlock [/dev/mtd2] fail"}, true},
        {"a partition that cannot be erased", "fault mtd2 erase 12 EIO\n", nullptr,
         {"UPDTRollBack: KESTMTDErasePartition() fail"}, true},
        {"a directory entry that cannot be written", "fault mtd5 setfis 3 EIO\n", nullptr,
         {"UPDTRollBack: KESTMTDModifyFISEntry() fail"}, true, 0, true},
        {"a bit of the kernel that no longer programs", stuck, nullptr,
         {"(UPDTVerifyFile) compare file [/tmp/patch/b@ckup/mtd_zImage] vs [/dev/mtd1] error at offset 0x",
          "UPDTRollBack: [/dev/mtd1] differs from its backup"},
         false, stuckAt, true},
    };
    // clang-format on
    const std::vector<uint8_t> ramdisk = fsim::PartitionImage("new rd.gz", 0x30000);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const BootFlash flash(fsim::DefaultFlashSpec(kFlashBase));
        const std::vector<uint8_t> saved = flash.Image();
        Inside(flash.Appliance(c.control), [&] {
            std::vector<FIS_DIR_ENTRY> records = PrepareStage({{"zImage", Bytes(kernel)}, {"rd.bin", Bytes(ramdisk)}});
            const int count = static_cast<int>(records.size());
            ASSERT_EQ(0, UPDTBackupOldPartition(records.data(), count));
            LogCapture log;
            ASSERT_EQ(0, UPDTDoPatch(records.data(), count)) << log.Dump();
            if (c.removeBackup) {
                ASSERT_EQ(0, unlink(c.removeBackup));
            }
            EXPECT_EQ(-1, UPDTRollBack(records.data(), count));
            for (const std::string &text : c.logged)
                EXPECT_TRUE(log.Contains(text, LOG_ERR)) << text << "\n" << log.Dump();
        });
        const std::vector<uint8_t> after = flash.Image();
        const fsim::PartitionSpec zImage = fsim::DefaultFlashSpec(kFlashBase).parts[1];
        EXPECT_EQ(c.kernelRestored, Device(saved, zImage) == Device(after, zImage));
        if (c.kernelDiffersAt != 0) {
            EXPECT_EQ(static_cast<long>(c.kernelDiffersAt), fsim::FirstDifference(after, saved));
            std::vector<uint8_t> fixed = after;
            fixed[c.kernelDiffersAt] = saved[c.kernelDiffersAt];
            EXPECT_EQ(-1, fsim::FirstDifference(fixed, saved));
        }
        // A failed step on rd.gz leaves it with what the write or the failure left; a failed entry
        // leaves only its record.
        const fsim::PartitionSpec ramdiskPart = fsim::DefaultFlashSpec(kFlashBase).parts[2];
        EXPECT_EQ(c.ramdiskRestored, Device(saved, ramdiskPart) == Device(after, ramdiskPart));
    }
}

}  // namespace
