// The flash patch table filled inside the simulated appliance: the erase block from "/dev/mtd5",
// the installed bootloader from "/dev/mtd0", the images from a patch directory, the FIS directory
// as a table of record arrays.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "appliance_test.h"
#include "flash_appliance.h"
#include "flash_fixture.h"
#include "flash_table.h"
#include "kest/log.h"
#include "kest/mtd.h"
#include "boot_flash.h"
#include "flash_tables.h"
#include "test_support.h"

namespace fsim = kest::flashsim;

namespace {

using kest::test::ApplianceTest;
using kest::test::BootFlash;
using kest::test::Inside;
using kest::test::kFlashBase;
using kest::test::LogCapture;

struct Record {
    const char *name;
    uint32_t start;  // from the flash's first byte
    uint32_t size;
    uint32_t datalen;
};

std::vector<FIS_DIR_ENTRY> Records(const std::vector<Record> &list, uint32_t base)
{
    std::vector<FIS_DIR_ENTRY> records(list.size());
    for (size_t i = 0; i < list.size(); ++i) {
        memset(&records[i], 0, sizeof records[i]);
        memcpy(records[i].name, list[i].name, std::min(strlen(list[i].name), sizeof records[i].name));
        records[i].start = base + list[i].start;
        records[i].size = list[i].size;
        records[i].datalen = list[i].datalen;
    }
    return records;
}

// The default flash's directory.
// clang-format off
const std::vector<Record> kDirectory = {
    {"RedBoot", 0x000000, 0x040000, 0x02E000},        {"zImage", 0x040000, 0x1E0000, 0x1A3F21},
    {"rd.gz", 0x220000, 0x580000, 0x4C0107},          {"vendor", 0x7A0000, 0x040000, 0x012345},
    {"RedBoot Config", 0x7E0000, 0x010000, 0x001000}, {"FIS Directory", 0x7F0000, 0x010000, 0x010000},
};
// clang-format on

std::vector<Record> DirectoryWith(const char *name, Record changed)
{
    std::vector<Record> list = kDirectory;
    for (Record &r : list) {
        if (strcmp(r.name, name) == 0) r = changed;
    }
    return list;
}

std::vector<Record> DirectoryWithout(const char *name)
{
    std::vector<Record> list;
    for (const Record &r : kDirectory) {
        if (strcmp(r.name, name) != 0) list.push_back(r);
    }
    return list;
}

// A file of the patch directory: bytes, a sparse file of a given length, or a directory.
struct PatchEntry {
    std::string name;
    std::string content;
    int64_t sparse = -1;
    bool directory = false;
};

PatchEntry Sized(const std::string &name, size_t length) { return {name, std::string(length, 'k')}; }

// Makes /tmp/patch hold exactly these files and enters it, as the update run enters the patch.
void EnterPatchEntries(const std::vector<PatchEntry> &files)
{
    ASSERT_EQ(0, system("rm -rf /tmp/patch && mkdir /tmp/patch"));
    ASSERT_EQ(0, chdir("/tmp/patch"));
    for (const PatchEntry &f : files) {
        if (f.directory) {
            ASSERT_EQ(0, mkdir(f.name.c_str(), 0755));
            continue;
        }
        const int fd = open(f.name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0) << f.name;
        if (f.sparse >= 0) {
            ASSERT_EQ(0, ftruncate(fd, f.sparse));
        } else {
            ASSERT_EQ(static_cast<ssize_t>(f.content.size()), write(fd, f.content.data(), f.content.size()));
        }
        close(fd);
    }
}

// The working tables as the flash-update stage sets them up.
void SetUpTables()
{
    kest::test::UseMtdPatchTable();
    memcpy(gMtdDeviceTable, gMtdDeviceTemplate, sizeof gMtdDeviceTable);
    gEraseBlockSize = 0;
}

// A filled row: where it lies (from the flash's first byte), its data and its blocks.
struct Row {
    uint32_t start;
    int32_t datalen;
    uint32_t size;
    int balance;
    int fneedupdate;
};

// The directory as "/dev/mtd5" gives it: its size first, then its six records; empty (reported)
// when the device counts other than six.
std::vector<FIS_DIR_ENTRY> DeviceDirectory()
{
    int bytes = 0;
    const int counted = KESTMTDGetPartitionInfo("/dev/mtd5", nullptr, 0, &bytes);
    if (counted != 6) {
        ADD_FAILURE() << "/dev/mtd5 counts " << counted << " records";
        return {};
    }
    std::vector<FIS_DIR_ENTRY> records(6);
    const int read = KESTMTDGetPartitionInfo("/dev/mtd5", records.data(), bytes, &bytes);
    if (read != 6) {
        ADD_FAILURE() << "/dev/mtd5 gives " << read << " records";
        return {};
    }
    return records;
}

std::string Describe(const Row &r)
{
    char text[128];
    snprintf(text, sizeof text, "start 0x%X datalen 0x%X size 0x%X balance %d fneedupdate %d", r.start,
             static_cast<unsigned>(r.datalen), r.size, r.balance, r.fneedupdate);
    return text;
}

void ExpectRows(const std::vector<Row> &want, uint32_t base)
{
    for (size_t i = 0; i < want.size(); ++i) {
        const UPDT_PATCH_INFO &row = gFlashPatchTable[i];
        const Row got{row.start - base, row.datalen, row.size, row.balance, row.fneedupdate};
        EXPECT_EQ(Describe(want[i]), Describe(got)) << gMtdPatchTemplate[i].name;
        EXPECT_EQ(0, row.resize);
        EXPECT_STREQ(gMtdPatchTemplate[i].name, row.name);
        EXPECT_STREQ(gMtdPatchTemplate[i].file, row.file);
    }
    EXPECT_EQ(nullptr, gFlashPatchTable[UPDT_MTD_PATCH_ROWS].name);
}

// Rows kept from the default directory, in 64 KiB blocks.
const Row kBootKept{0x000000, 0x02E000, 0x040000, 1, 0};
const Row kVendorKept{0x7A0000, 0x012345, 0x040000, 2, 0};
const Row kConfigKept{0x7E0000, 0x001000, 0x010000, 0, 0};
const Row kFisKept{0x7F0000, 0x010000, 0x010000, 0, 0};

struct FillCase {
    const char *what;
    std::vector<Record> directory;
    std::vector<PatchEntry> files;
    int result;
    std::vector<Row> rows;  // the rows filled (all six when the fill got through)
    std::vector<std::string> logged;
};

std::vector<FillCase> Cases()
{
    return {
        {"images in the patch are written, the others kept from the directory",
         kDirectory,
         {Sized("zImage", 0x1A0000), Sized("rd.bin", 0x500001)},
         0,
         {kBootKept,
          {0x040000, 0x1A0000, 0x1E0000, 4, 1},
          {0x220000, 0x500001, 0x580000, 7, 1},
          kVendorKept,
          kConfigKept,
          kFisKept},
         {"UPDTInitPatchInfo(", "): file [vendor] not included in the patch package ",
          "): file [RedBoot.msys] not included in the patch package ",
          "flashsize = 0x00800000, eraseblock = 0x00010000",
          "PATCHINFO: part[rd.gz] file[rd.bin] start = [0xF8220000] size[0x5767168] datalen=[0x00500001] nblock[81] "
          "balance[7] fneedupdate[1]"}},
        {"an image larger than its partition gets a negative balance and no failure",
         kDirectory,
         {Sized("zImage", 0x200000), Sized("rd.bin", 0x400000), Sized("vendor", 0x40000)},
         0,
         {kBootKept,
          {0x040000, 0x200000, 0x1E0000, -2, 1},
          {0x220000, 0x400000, 0x580000, 24, 1},
          {0x7A0000, 0x40000, 0x040000, 0, 1},
          kConfigKept,
          kFisKept},
         {}},
        {"an empty image is refused; the rows before it are filled",
         kDirectory,
         {Sized("zImage", 0)},
         -1,
         {kBootKept},
         {"): file [zImage] is empty, no image for partition 1 [zImage]"}},
        {"directory names are matched ignoring case",
         {{"redboot", 0x000000, 0x040000, 0x02E000},
          {"ZIMAGE", 0x040000, 0x1E0000, 0x1A3F21},
          {"Rd.Gz", 0x220000, 0x580000, 0x4C0107},
          {"VENDOR", 0x7A0000, 0x040000, 0x012345},
          {"redboot config", 0x7E0000, 0x010000, 0x001000},
          {"fis directory", 0x7F0000, 0x010000, 0x010000}},
         {Sized("zImage", 0x10000)},
         0,
         {kBootKept,
          {0x040000, 0x10000, 0x1E0000, 29, 1},
          {0x220000, 0x4C0107, 0x580000, 11, 0},
          kVendorKept,
          kConfigKept,
          kFisKept},
         {}},
        {"images needing all 128 blocks of the flash pass",
         kDirectory,
         {Sized("zImage", 0x1E0000), Sized("rd.bin", 0x590000), Sized("vendor", 0x3FFFF)},
         0,
         {kBootKept,
          {0x040000, 0x1E0000, 0x1E0000, 0, 1},
          {0x220000, 0x590000, 0x580000, -1, 1},
          {0x7A0000, 0x3FFFF, 0x040000, 0, 1},
          kConfigKept,
          kFisKept},
         {}},
        {"images needing 129 blocks exceed the flash",
         kDirectory,
         {Sized("zImage", 0x1E0000), Sized("rd.bin", 0x590001), Sized("vendor", 0x3FFFF)},
         -1,
         {kBootKept,
          {0x040000, 0x1E0000, 0x1E0000, 0, 1},
          {0x220000, 0x590001, 0x580000, -2, 1},
          {0x7A0000, 0x3FFFF, 0x040000, 0, 1},
          kConfigKept,
          kFisKept},
         {"): the binary size exceeds flash size limit(total = 129)"}},
        {"a kept data length near 4 GiB is counted in full, not wrapped to nothing",
         DirectoryWith("vendor", {"vendor", 0x7A0000, 0x040000, 0xFFFFFFF0}),
         {},
         -1,
         {kBootKept,
          {0x040000, 0x1A3F21, 0x1E0000, 3, 0},
          {0x220000, 0x4C0107, 0x580000, 11, 0},
          {0x7A0000, static_cast<int32_t>(0xFFFFFFF0), 0x040000, 4 - 65536, 0},
          kConfigKept,
          kFisKept},
         {"): the binary size exceeds flash size limit(total = 65645)"}},
        {"an image beyond 4 GiB is counted in full; its data length keeps the low 32 bits",
         kDirectory,
         {{"zImage", "", 0x100001000LL}},
         -1,
         {kBootKept,
          {0x040000, 0x1000, 0x1E0000, 30 - 65537, 1},
          {0x220000, 0x4C0107, 0x580000, 11, 0},
          kVendorKept,
          kConfigKept,
          kFisKept},
         {"nblock[65537]"}},
        {"records the table does not name are left alone",
         {{"RedBoot", 0x000000, 0x040000, 0x02E000},
          {"zImage", 0x040000, 0x1E0000, 0x1A3F21},
          {"spare", 0x200000, 0x20000, 0x100},
          {"rd.gz", 0x220000, 0x580000, 0x4C0107},
          {"vendor", 0x7A0000, 0x040000, 0x012345},
          {"RedBoot Config", 0x7E0000, 0x010000, 0x001000},
          {"FIS Directory", 0x7F0000, 0x010000, 0x010000}},
         {},
         0,
         {kBootKept,
          {0x040000, 0x1A3F21, 0x1E0000, 3, 0},
          {0x220000, 0x4C0107, 0x580000, 11, 0},
          kVendorKept,
          kConfigKept,
          kFisKept},
         {}},
        // What a cut in a partition move used to leave: the kernel's record grown over the initrd's.
        {"records that overlap are refused, the rows filled",
         DirectoryWith("zImage", {"zImage", 0x040000, 0x200000, 0x1F8000}),
         {Sized("zImage", 0x1F8000)},
         -1,
         {kBootKept,
          {0x040000, 0x1F8000, 0x200000, 0, 1},
          {0x220000, 0x4C0107, 0x580000, 11, 0},
          kVendorKept,
          kConfigKept,
          kFisKept},
         {"): partitions [zImage] and [rd.gz] overlap"}},
        {"a record reaching beyond the flash is refused",
         DirectoryWith("rd.gz", {"rd.gz", 0x220000, 0x600000, 0x4C0107}),
         {},
         -1,
         {kBootKept,
          {0x040000, 0x1A3F21, 0x1E0000, 3, 0},
          {0x220000, 0x4C0107, 0x600000, 19, 0},
          kVendorKept,
          kConfigKept,
          kFisKept},
         {"): partition [rd.gz] lies outside the flash"}},
        {"without a bootloader record the flash is measured from 0 and the first row fails",
         DirectoryWithout("RedBoot"),
         {},
         -1,
         {},
         {"flashsize = 0xF8800000, eraseblock = 0x00010000", "GetIdxByName(", "): unknown partition name [RedBoot]",
          "): get idx of partition 0 [RedBoot] fail"}},
        {"a missing partition further down fails at its row, the rows before it filled",
         DirectoryWithout("rd.gz"),
         {Sized("zImage", 0x10000)},
         -1,
         {kBootKept, {0x040000, 0x10000, 0x1E0000, 29, 1}},
         {"): get idx of partition 2 [rd.gz] fail"}},
        {"without a directory record there is no flash size",
         DirectoryWithout("FIS Directory"),
         {},
         -1,
         {},
         {"): ulAddrMtd7 = 0, ulAddrMtd0 = f8000000, ulSizeMtd7 = 0", "): flashsize == 0"}},
        {"a directory that does not lie after the bootloader gives no flash size",
         DirectoryWith("FIS Directory", {"FIS Directory", 0x000000, 0x010000, 0x010000}),
         {},
         -1,
         {},
         {"): ulAddrMtd7 = f8000000, ulAddrMtd0 = f8000000, ulSizeMtd7 = 10000", "): flashsize == 0"}},
    };
}

TEST_F(ApplianceTest, ThePatchTableIsFilledFromTheDirectoryAndTheImages)
{
    const BootFlash flash(fsim::DefaultFlashSpec(kFlashBase));
    Inside(flash.Appliance(), [] {
        for (const FillCase &c : Cases()) {
            SCOPED_TRACE(c.what);
            EnterPatchEntries(c.files);
            SetUpTables();
            std::vector<FIS_DIR_ENTRY> records = Records(c.directory, kFlashBase);
            LogCapture log;
            EXPECT_EQ(c.result, UPDTInitPatchInfo(records.data(), static_cast<int>(records.size()))) << log.Dump();
            EXPECT_EQ(0x10000u, gEraseBlockSize);
            ExpectRows(c.rows, kFlashBase);
            for (const std::string &text : c.logged)
                EXPECT_TRUE(log.Contains(text, LOG_ERR)) << text << "\n" << log.Dump();
            // Failures are only logged; the fill never writes a file.
            EXPECT_NE(0, access("/tmp/imgbuff.tmp", F_OK));
        }
    });
}

TEST_F(ApplianceTest, BlocksAreCountedInTheDirectoryDevicesEraseSize)
{
    fsim::FlashSpec setup = fsim::DefaultFlashSpec(0);
    setup.geometry.erase_size = 0x20000;
    setup.geometry.fis_offset = 0x7E0000;
    setup.parts[3] = {"vendor", 0x7A0000, 0x020000, 0x012345};
    setup.parts[4] = {"RedBoot Config", 0x7C0000, 0x020000, 0x001000};
    setup.parts[5] = {"FIS Directory", 0x7E0000, 0x020000, 0x020000};
    const BootFlash flash(setup);
    Inside(flash.Appliance(), [] {
        EnterPatchEntries({Sized("zImage", 0x1E0001), Sized("rd.bin", 0x20000)});
        SetUpTables();
        std::vector<FIS_DIR_ENTRY> records = DeviceDirectory();
        ASSERT_EQ(6u, records.size());
        LogCapture log;
        ASSERT_EQ(0, UPDTInitPatchInfo(records.data(), 6)) << log.Dump();
        EXPECT_EQ(0x20000u, gEraseBlockSize);
        ExpectRows({{0x000000, 0x02E000, 0x040000, 0, 0},
                    {0x040000, 0x1E0001, 0x1E0000, -1, 1},
                    {0x220000, 0x20000, 0x580000, 43, 1},
                    {0x7A0000, 0x012345, 0x020000, 0, 0},
                    {0x7C0000, 0x001000, 0x020000, 0, 0},
                    {0x7E0000, 0x020000, 0x020000, 0, 0}},
                   0);
        EXPECT_TRUE(log.Contains("flashsize = 0x00800000, eraseblock = 0x00020000", LOG_ERR)) << log.Dump();
    });
}

// The table as filled from the appliance's own directory is what the rebalancer works on: a kernel
// two blocks too large takes them from the initrd, and the two stay back to back.
TEST_F(ApplianceTest, AFilledTableRebalancesIntoTheFlash)
{
    const BootFlash flash(fsim::DefaultFlashSpec(kFlashBase));
    Inside(flash.Appliance(), [] {
        EnterPatchEntries({Sized("zImage", 0x1F8000), Sized("rd.bin", 0x400000)});
        SetUpTables();
        std::vector<FIS_DIR_ENTRY> records = DeviceDirectory();
        ASSERT_EQ(6u, records.size());
        LogCapture log;
        ASSERT_EQ(0, UPDTInitPatchInfo(records.data(), 6)) << log.Dump();
        ASSERT_EQ(-2, gFlashPatchTable[1].balance);
        ASSERT_EQ(0, ErrUPDTAdjustPartitionSize(gFlashPatchTable, gFlashPatchCount)) << log.Dump();
        EXPECT_EQ(kFlashBase + 0x040000, gFlashPatchTable[1].start);
        EXPECT_EQ(0x200000u, gFlashPatchTable[1].size);
        EXPECT_EQ(kFlashBase + 0x240000, gFlashPatchTable[2].start);
        EXPECT_EQ(0x560000u, gFlashPatchTable[2].size);
        EXPECT_EQ(kFlashBase + 0x7A0000, gFlashPatchTable[3].start);
        for (int i = 0; i < 6; ++i) EXPECT_GE(gFlashPatchTable[i].balance, 0) << gFlashPatchTable[i].name;
        EXPECT_EQ(0, gFlashPatchTable[0].fneedupdate);
        EXPECT_EQ(0, gFlashPatchTable[3].fneedupdate);
    });
}

// What "/dev/mtd0" of the default flash holds: the bootloader's data, then erased flash.
std::string InstalledBootloader(size_t length)
{
    std::vector<uint8_t> data = fsim::PartitionImage("RedBoot", 0x02E000);
    std::string bytes(data.begin(), data.end());
    bytes.resize(length, '\xFF');
    return bytes;
}

struct BootCase {
    const char *what;
    PatchEntry image;
    int fneedupdate;
    int32_t datalen;
    const char *logged;     // must be in the log, or null
    const char *notLogged;  // must not be, or null
};

std::vector<BootCase> BootCases()
{
    std::string changed = InstalledBootloader(0x30000);
    changed[0x1234] ^= 0x01;
    return {
        // Skipped, but its data length is the image's: the entry is brought in line with it.
        {"an image that padded with erased bytes equals the device is skipped",
         {"RedBoot.msys", InstalledBootloader(0x30000)},
         0,
         0x30000,
         "Skipping RedBoot.msys due to the checksum matches",
         nullptr},
        {"an image one bit away from the device is written",
         {"RedBoot.msys", changed},
         1,
         0x30000,
         nullptr,
         "Skipping"},
        {"an image as long as the device is compared without padding",
         {"RedBoot.msys", InstalledBootloader(0x40000)},
         0,
         0x40000,
         "Skipping RedBoot.msys",
         nullptr},
        {"an image longer than the device is written",
         {"RedBoot.msys", InstalledBootloader(0x40001)},
         1,
         0x40001,
         nullptr,
         "Skipping"},
        {"an image that cannot be copied is written",
         {"RedBoot.msys", "", -1, true},
         1,
         -1,
         "fail to copy Image (RedBoot.msys) to a temp file. WEXITSTATUS()=1",
         "Skipping"},
        {"only the exact file name makes the bootloader's row",
         {"redboot.msys", InstalledBootloader(0x30000)},
         0,
         0x02E000,
         "file [RedBoot.msys] not included in the patch package ",
         "Skipping"},
    };
}

TEST_F(ApplianceTest, TheBootloaderIsWrittenOnlyWhenItDiffersFromDevMtd0)
{
    const BootFlash flash(fsim::DefaultFlashSpec(kFlashBase));
    Inside(flash.Appliance(), [] {
        for (const BootCase &c : BootCases()) {
            SCOPED_TRACE(c.what);
            EnterPatchEntries({c.image});
            SetUpTables();
            std::vector<FIS_DIR_ENTRY> records = Records(kDirectory, kFlashBase);
            LogCapture log;
            ASSERT_EQ(0, UPDTInitPatchInfo(records.data(), 6)) << log.Dump();
            const UPDT_PATCH_INFO &boot = gFlashPatchTable[0];
            EXPECT_EQ(c.fneedupdate, boot.fneedupdate);
            if (c.datalen >= 0) {
                EXPECT_EQ(c.datalen, boot.datalen);
            }
            EXPECT_EQ(kFlashBase, boot.start);
            EXPECT_EQ(0x40000u, boot.size);
            if (c.logged) {
                EXPECT_TRUE(log.Contains(c.logged, LOG_ERR)) << log.Dump();
            }
            if (c.notLogged) {
                EXPECT_FALSE(log.Contains(c.notLogged, LOG_ERR)) << log.Dump();
            }
            EXPECT_NE(0, access("/tmp/imgbuff.tmp", F_OK));
        }
    });
}

// The scratch file has a fixed name in the shared /tmp: whatever lies there beforehand must not
// receive the copy or the padding, and nothing is left behind.
TEST_F(ApplianceTest, ALinkPlantedAtTheScratchNameIsNotFollowed)
{
    const BootFlash flash(fsim::DefaultFlashSpec(kFlashBase));
    Inside(flash.Appliance(), [] {
        const struct {
            const char *what;
            const char *plant;
            // clang-format off
        } plants[] = {
            {"a link to a file", "echo precious > /tmp/victim && ln -s /tmp/victim /tmp/imgbuff.tmp"},
            {"a dangling link", "ln -s /tmp/created /tmp/imgbuff.tmp"},
            {"a stale copy", "echo stale > /tmp/imgbuff.tmp"},
        };
        // clang-format on
        std::string changed = InstalledBootloader(0x30000);
        changed[0x100] ^= 0x80;
        for (const auto &p : plants) {
            for (const std::string &image : {InstalledBootloader(0x30000), changed}) {
                const int fneedupdate = image == changed ? 1 : 0;
                SCOPED_TRACE(std::string(p.what) + (fneedupdate ? ", a new bootloader" : ", the installed one"));
                ASSERT_EQ(0, system("rm -f /tmp/victim /tmp/created /tmp/imgbuff.tmp"));
                ASSERT_EQ(0, system(p.plant));
                EnterPatchEntries({{"RedBoot.msys", image}});
                SetUpTables();
                std::vector<FIS_DIR_ENTRY> records = Records(kDirectory, kFlashBase);
                LogCapture log;
                ASSERT_EQ(0, UPDTInitPatchInfo(records.data(), 6)) << log.Dump();
                EXPECT_EQ(fneedupdate, gFlashPatchTable[0].fneedupdate) << log.Dump();
                EXPECT_NE(0, access("/tmp/imgbuff.tmp", F_OK));
                EXPECT_NE(0, access("/tmp/created", F_OK));
                if (access("/tmp/victim", F_OK) == 0) {
                    EXPECT_EQ("precious\n", kest::test::ReadFile("/tmp/victim"));
                }
            }
        }
    });
}

// An image of gigabytes is refused by the size check; it is neither copied nor padded on the way.
TEST_F(ApplianceTest, AHugeBootloaderImageIsNotCopiedBeforeTheSizeCheckRefusesIt)
{
    const BootFlash flash(fsim::DefaultFlashSpec(kFlashBase));
    Inside(flash.Appliance(), [] {
        for (int64_t length : {0x80000000LL, 0xC0000000LL, 0x100000000LL + 0x1000}) {
            SCOPED_TRACE(length);
            EnterPatchEntries({{"RedBoot.msys", "", length}});
            SetUpTables();
            // Any copy would have to go through the scratch name, which a directory now blocks.
            ASSERT_EQ(0, system("rm -rf /tmp/imgbuff.tmp && mkdir /tmp/imgbuff.tmp"));
            std::vector<FIS_DIR_ENTRY> records = Records(kDirectory, kFlashBase);
            LogCapture log;
            EXPECT_EQ(-1, UPDTInitPatchInfo(records.data(), 6));
            EXPECT_EQ(1, gFlashPatchTable[0].fneedupdate);
            EXPECT_EQ(static_cast<int32_t>(static_cast<uint32_t>(length)), gFlashPatchTable[0].datalen);
            EXPECT_TRUE(log.Contains("the binary size exceeds flash size limit", LOG_ERR)) << log.Dump();
            EXPECT_FALSE(log.Contains("/tmp/imgbuff.tmp", LOG_ERR)) << log.Dump();
            EXPECT_FALSE(log.Contains("fail to copy", LOG_ERR)) << log.Dump();
            ASSERT_EQ(0, rmdir("/tmp/imgbuff.tmp"));
        }
    });
}

// When cksum cannot read "/dev/mtd0" (not opened at all, or one read failing in the middle) it
// prints no checksum: nothing says the installed bootloader is the patch's, so it is written, even
// when the image is in fact the one installed.
TEST_F(ApplianceTest, AnUnreadableDevMtd0NeverPassesForAMatch)
{
    std::string changed = InstalledBootloader(0x30000);
    changed[0] ^= 0x55;
    const struct {
        const char *what;
        const char *control;
        std::string image;
    } cases[] = {
        {"no open, a new image", "fault mtd0 open 1+ EIO\n", changed},
        {"no open, the installed image", "fault mtd0 open 1+ EIO\n", InstalledBootloader(0x30000)},
        {"one read error, a new image", "fault mtd0 read 1 EIO\n", changed},
        {"one read error, the installed image", "fault mtd0 read 1 EIO\n", InstalledBootloader(0x30000)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const BootFlash flash(fsim::DefaultFlashSpec(kFlashBase));
        Inside(flash.Appliance(c.control), [&] {
            EnterPatchEntries({{"RedBoot.msys", c.image}});
            SetUpTables();
            std::vector<FIS_DIR_ENTRY> records = Records(kDirectory, kFlashBase);
            LogCapture log;
            ASSERT_EQ(0, UPDTInitPatchInfo(records.data(), 6)) << log.Dump();
            EXPECT_EQ(1, gFlashPatchTable[0].fneedupdate);
            EXPECT_EQ(0x30000, gFlashPatchTable[0].datalen);
            EXPECT_TRUE(log.Contains("Fail to get checksum", LOG_ERR)) << log.Dump();
            EXPECT_FALSE(log.Contains("Skipping", LOG_ERR)) << log.Dump();
            EXPECT_NE(0, access("/tmp/imgbuff.tmp", F_OK));
        });
    }
}

}  // namespace
