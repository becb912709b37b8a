// The simulated MTD driver without FUSE: NOR semantics, windows, locks, the FIS record rewrite,
// scripted faults and the checks made on an image.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "flash_fis.h"
#include "flash_fixture.h"
#include "flash_log.h"
#include "flash_model.h"
#include "test_support.h"

namespace fsim = kest::flashsim;
using kest::test::kBlock;

namespace {

// An image in memory with the driver started on it.
struct Model {
    explicit Model(const fsim::FlashSpec &setup = fsim::DefaultFlashSpec(), bool lock_all = false)
        : setup(setup), image(fsim::BuildImage(setup)), flash(image.data(), image.size(), setup.geometry)
    {
        std::string error;
        started = flash.Start(lock_all, &error);
        EXPECT_TRUE(started) << error;
    }
    // Image offset of a device's byte.
    size_t At(int dev, uint64_t offset) const { return flash.window(dev).start - setup.geometry.base + offset; }
    int Erase(int dev, uint32_t start, uint32_t length)
    {
        erase_info_user range{start, length};
        return flash.Ioctl(dev, MEMERASE, &range);
    }
    int Lock(int dev, uint32_t start, uint32_t length, bool lock)
    {
        erase_info_user range{start, length};
        return flash.Ioctl(dev, lock ? MEMLOCK : MEMUNLOCK, &range);
    }
    int SetPartition(int dev, uint32_t start, uint32_t size)
    {
        uint32_t record[2] = {start, size};
        return flash.Ioctl(dev, 0x40084D16, record);
    }
    int SetFis(int dev, const char *name, uint32_t start, uint32_t size, uint32_t datalen)
    {
        uint8_t record[28] = {};
        memcpy(record, name, strnlen(name, 16));
        memcpy(record + 16, &start, 4);
        memcpy(record + 20, &size, 4);
        memcpy(record + 24, &datalen, 4);
        return flash.Ioctl(dev, 0x401C4D17, record);
    }
    ssize_t Write(int dev, uint64_t offset, std::vector<uint8_t> data)
    {
        return flash.Write(dev, offset, data.data(), data.size());
    }
    std::vector<uint8_t> Read(int dev, uint64_t offset, size_t length)
    {
        std::vector<uint8_t> out(length);
        ssize_t n = flash.Read(dev, offset, out.data(), length);
        out.resize(n < 0 ? 0 : n);
        return out;
    }
    bool Control(const std::string &line)
    {
        std::string error;
        return flash.Control(line, &error);
    }

    fsim::FlashSpec setup;
    std::vector<uint8_t> image;
    fsim::Flash flash;
    bool started = false;
};

fsim::FlashSpec SpecWithBase(uint32_t base) { return fsim::DefaultFlashSpec(base); }

}  // namespace

TEST(FlashModel, WindowsComeFromTheFisDirectoryAtAnyBase)
{
    for (uint32_t base : {0u, 0xF8000000u}) {
        Model m(SpecWithBase(base));
        for (int dev = 0; dev < fsim::kDeviceCount; ++dev) {
            const fsim::PartitionSpec &p = m.setup.parts[dev];
            EXPECT_EQ(m.flash.window(dev), (fsim::Window{base + p.offset, p.size})) << "base " << base << " mtd" << dev;
        }
        // A device reads its own partition: the image data written at its start.
        EXPECT_EQ(m.Read(1, 0, 64), std::vector<uint8_t>(fsim::PartitionImage("zImage", 64)));
    }
}

TEST(FlashModel, StartRefusesADirectoryThatDoesNotDescribeEveryDevice)
{
    struct Case {
        const char *what;
        void (*spoil)(fsim::FlashSpec &);
        // clang-format off
    } cases[] = {
        {"no record \"vendor\"", [](fsim::FlashSpec &s) { s.parts[3].name = "vendr"; }},
        {"start not on a block", [](fsim::FlashSpec &s) { s.parts[1].offset += 0x100; }},
        {"size not whole blocks", [](fsim::FlashSpec &s) { s.parts[2].size -= 0x100; }},
        {"beyond the flash", [](fsim::FlashSpec &s) { s.parts[3].size = 0x100000; }},
    };
    // clang-format on
    for (const Case &c : cases) {
        fsim::FlashSpec setup = fsim::DefaultFlashSpec();
        c.spoil(setup);
        std::vector<uint8_t> image = fsim::BuildImage(setup);
        fsim::Flash flash(image.data(), image.size(), setup.geometry);
        std::string error;
        EXPECT_FALSE(flash.Start(false, &error)) << c.what;
        EXPECT_FALSE(error.empty()) << c.what;
    }
    // An image below its base address that would wrap past 4 GiB.
    fsim::FlashSpec setup = fsim::DefaultFlashSpec(0xFFC00000);
    std::vector<uint8_t> image = fsim::BuildImage(setup);
    fsim::Flash flash(image.data(), image.size(), setup.geometry);
    std::string error;
    EXPECT_FALSE(flash.Start(false, &error));
}

TEST(FlashModel, AWriteOnlyClearsBitsAndReportsSuccess)
{
    Model m;
    ASSERT_EQ(m.Erase(1, 0, kBlock), 0);
    ASSERT_EQ(m.Write(1, 0x10, {0xF0, 0x3C, 0xFF}), 3);
    EXPECT_EQ(m.Read(1, 0x10, 3), (std::vector<uint8_t>{0xF0, 0x3C, 0xFF}));
    // Over unerased bytes: new = old AND data, and still success.
    ASSERT_EQ(m.Write(1, 0x10, {0x0F, 0xC3, 0x81}), 3);
    EXPECT_EQ(m.Read(1, 0x10, 3), (std::vector<uint8_t>{0x00, 0x00, 0x81}));
    ASSERT_EQ(m.Erase(1, 0, kBlock), 0);
    EXPECT_EQ(m.Read(1, 0x10, 3), (std::vector<uint8_t>{0xFF, 0xFF, 0xFF}));
}

TEST(FlashModel, ReadsEndAndWritesStopAtTheWindowsEnd)
{
    Model m;
    const uint32_t size = m.flash.window(3).size;
    EXPECT_EQ(m.Read(3, size - 10, 100).size(), 10u);
    EXPECT_EQ(m.Read(3, size, 100).size(), 0u);
    EXPECT_EQ(m.Read(3, size + 0x10000, 100).size(), 0u);

    ASSERT_EQ(m.Erase(3, size - kBlock, kBlock), 0);
    const std::vector<uint8_t> next_before(m.image.begin() + m.At(4, 0), m.image.begin() + m.At(4, 16));
    EXPECT_EQ(m.Write(3, size - 4, std::vector<uint8_t>(16, 0x00)), 4);
    EXPECT_EQ(m.Write(3, size, {0x00}), -ENOSPC);
    EXPECT_EQ(m.Write(3, size + 100, {0x00}), -ENOSPC);
    EXPECT_EQ(std::vector<uint8_t>(m.image.begin() + m.At(4, 0), m.image.begin() + m.At(4, 16)), next_before);
}

TEST(FlashModel, EraseTakesOnlyBlockAlignedRangesInsideTheWindow)
{
    Model m;
    const uint32_t size = m.flash.window(1).size;  // 0x1E0000
    struct Case {
        uint32_t start, length;
        int rc;
        // clang-format off
    } cases[] = {
        {0, kBlock, 0},
        {size - kBlock, kBlock, 0},
        {0, size, 0},
        {kBlock / 2, kBlock, -EINVAL},
        {0, kBlock + 1, -EINVAL},
        {0, 0, -EINVAL},
        {size, kBlock, -EINVAL},
        {size - kBlock, 2 * kBlock, -EINVAL},
        {kBlock, 0xFFFF0000u, -EINVAL},  // end past 4 GiB must not wrap into the window
    };
    // clang-format on
    for (const Case &c : cases) {
        Model fresh;
        const std::vector<uint8_t> before = fresh.image;
        EXPECT_EQ(fresh.Erase(1, c.start, c.length), c.rc) << std::hex << c.start << "+" << c.length;
        for (size_t i = 0; i < before.size(); ++i) {
            const bool inside = c.rc == 0 && i >= fresh.At(1, c.start) && i < fresh.At(1, c.start) + c.length;
            if (inside ? fresh.image[i] != 0xFF : fresh.image[i] != before[i]) {
                ADD_FAILURE() << "byte 0x" << std::hex << i << " after erase " << c.start << "+" << c.length;
                break;
            }
        }
    }
}

TEST(FlashModel, LockedBlocksRefuseEraseAndWriteUntilUnlocked)
{
    Model m(fsim::DefaultFlashSpec(), /*lock_all=*/true);
    const std::vector<uint8_t> before = m.image;
    const uint32_t size = m.flash.window(2).size;
    EXPECT_EQ(m.Erase(2, 0, size), -EROFS);
    EXPECT_EQ(m.Write(2, 0, {0x00}), -EROFS);
    EXPECT_EQ(m.image, before);

    ASSERT_EQ(m.Lock(2, 0, size, false), 0);
    EXPECT_EQ(m.Erase(2, 0, size), 0);
    // Only this device's blocks were unlocked.
    EXPECT_EQ(m.Erase(1, 0, kBlock), -EROFS);

    // One locked block refuses any range that touches it, and only those.
    ASSERT_EQ(m.Lock(2, 3 * kBlock, kBlock, true), 0);
    EXPECT_EQ(m.Erase(2, 2 * kBlock, 2 * kBlock), -EROFS);
    EXPECT_EQ(m.Write(2, 4 * kBlock - 1, {0x00, 0x00}), -EROFS);
    EXPECT_EQ(m.Erase(2, 0, 3 * kBlock), 0);
    EXPECT_EQ(m.Erase(2, 4 * kBlock, kBlock), 0);
    // Lock ranges follow the erase rules.
    EXPECT_EQ(m.Lock(2, 0x100, kBlock, true), -EINVAL);
    EXPECT_EQ(m.Lock(2, 0, size + kBlock, false), -EINVAL);
}

TEST(FlashModel, GetInfoDescribesTheWindow)
{
    Model m;
    for (int dev = 0; dev < fsim::kDeviceCount; ++dev) {
        mtd_info_user info;
        memset(&info, 0xAA, sizeof info);
        ASSERT_EQ(m.flash.Ioctl(dev, MEMGETINFO, &info), 0);
        EXPECT_EQ(info.type, MTD_NORFLASH);
        EXPECT_EQ(info.size, m.setup.parts[dev].size);
        EXPECT_EQ(info.erasesize, kBlock);
        EXPECT_EQ(info.writesize, 1u);
        EXPECT_EQ(info.oobsize, 0u);
    }
}

TEST(FlashModel, APartitionRequestMovesTheWindow)
{
    for (uint32_t base : {0u, 0xF8000000u}) {
        Model m(SpecWithBase(base));
        // zImage takes two blocks more, rd.gz starts two blocks later: the rebalanced layout.
        ASSERT_EQ(m.SetPartition(1, base + 0x040000, 0x200000), 0);
        EXPECT_EQ(m.flash.window(1), (fsim::Window{base + 0x040000, 0x200000}));
        EXPECT_NE(m.flash.LogText().find("mtd1 setpart"), std::string::npos);
        EXPECT_NE(m.flash.LogText().find("overlaps mtd2"), std::string::npos) << m.flash.LogText();
        ASSERT_EQ(m.SetPartition(2, base + 0x240000, 0x560000), 0);
        // The moved window reads from its new place: rd.gz now starts inside its old image.
        const std::vector<uint8_t> old_rd = fsim::PartitionImage("rd.gz", 0x20010);
        EXPECT_EQ(m.Read(2, 0, 16), std::vector<uint8_t>(old_rd.begin() + 0x20000, old_rd.end()));
    }
}

TEST(FlashModel, APartitionRequestOutsideTheFlashOrOffTheBlocksIsRefused)
{
    const uint32_t base = 0xF8000000;
    struct Case {
        const char *what;
        uint32_t start, size;
        // clang-format off
    } cases[] = {
        {"start off a block", base + 0x40100, 0x10000},
        {"size off a block", base + 0x40000, 0x10100},
        {"size 0", base + 0x40000, 0},
        {"below the base", base - 0x10000, 0x20000},
        {"past the end", base + 0x7F0000, 0x20000},
        {"wrapping past 4 GiB", base + 0x7F0000, 0x08010000},
    };
    // clang-format on
    for (const Case &c : cases) {
        Model m(SpecWithBase(base));
        const fsim::Window before = m.flash.window(1);
        EXPECT_EQ(m.SetPartition(1, c.start, c.size), -EINVAL) << c.what;
        EXPECT_EQ(m.flash.window(1), before) << c.what;
    }
}

TEST(FlashModel, AFisEntryRequestRewritesOnlyThatRecordsGeometry)
{
    Model m(SpecWithBase(0xF8000000));
    const size_t dir = m.setup.geometry.fis_offset;
    const std::vector<uint8_t> before = m.image;
    // Matched ignoring case, as the updater spells names from its own table.
    ASSERT_EQ(m.SetFis(5, "ZIMAGE", 0xF8040000, 0x200000, 0x1F0000), 0);
    const fsim::FisRecord r = fsim::DecodeFisRecord(m.image.data() + dir + 1 * 256);
    EXPECT_EQ(r.name, "zImage");
    EXPECT_EQ(r.start, 0xF8040000u);
    EXPECT_EQ(r.size, 0x200000u);
    EXPECT_EQ(r.datalen, 0x1F0000u);
    for (size_t i = 0; i < m.image.size(); ++i) {
        const size_t in_record = i - (dir + 256);
        const bool rewritten =
            i >= dir + 256 && ((in_record >= 16 && in_record < 20) || (in_record >= 24 && in_record < 28) ||
                               (in_record >= 32 && in_record < 36));
        if (!rewritten && m.image[i] != before[i]) {
            ADD_FAILURE() << "byte 0x" << std::hex << i << " changed";
            break;
        }
    }
    // The driver does not move windows for a directory entry.
    EXPECT_EQ(m.flash.window(1), (fsim::Window{0xF8040000, 0x1E0000}));
}

TEST(FlashModel, AFisEntryRequestFailsWithoutChangingAnything)
{
    struct Case {
        const char *what;
        int dev;
        const char *name;
        int rc;
        // clang-format off
    } cases[] = {
        {"no record of that name", 5, "kernel", -ENOENT},
        {"a name that only starts like one", 5, "zIma", -ENOENT},
        {"not the directory's device", 1, "zImage", -ENOTTY},
    };
    // clang-format on
    for (const Case &c : cases) {
        Model m;
        const std::vector<uint8_t> before = m.image;
        EXPECT_EQ(m.SetFis(c.dev, c.name, 0x40000, 0x10000, 0x100), c.rc) << c.what;
        EXPECT_EQ(m.image, before) << c.what;
    }
}

TEST(FlashModel, AFisEntryRequestMatchesASixteenByteNameWithoutNul)
{
    fsim::FlashSpec setup = fsim::DefaultFlashSpec();
    setup.parts.push_back({"ABCDEFGHIJKLMNOP", 0x7A0000, 0x10000, 0x10});
    Model m(setup);
    const size_t record = setup.geometry.fis_offset + 6 * 256;
    ASSERT_EQ(m.image[record + 15], 'P');  // no NUL in the name field
    ASSERT_EQ(m.SetFis(5, "ABCDEFGHIJKLMNOP", 0x7A0000, 0x20000, 0x20), 0);
    EXPECT_EQ(fsim::DecodeFisRecord(m.image.data() + record).size, 0x20000u);
    EXPECT_EQ(m.SetFis(5, "ABCDEFGHIJKLMNO", 0x7A0000, 0x20000, 0x20), -ENOENT);
}

TEST(FlashModel, AFisEntryRequestKeepsTheDirectoryBlocksLock)
{
    Model m(fsim::DefaultFlashSpec(), /*lock_all=*/true);
    ASSERT_EQ(m.SetFis(5, "vendor", 0x7A0000, 0x40000, 0x100), 0);
    EXPECT_EQ(fsim::DecodeFisRecord(m.image.data() + m.setup.geometry.fis_offset + 3 * 256).datalen, 0x100u);
    EXPECT_TRUE(m.flash.locked(m.setup.geometry.fis_offset / kBlock));
}

TEST(FlashModel, ScriptedFaultsHitTheirDeviceAndCall)
{
    struct Case {
        const char *script;
        int dev;                   // the device the operations run on
        std::vector<int> results;  // of four erases of block 0
        // clang-format off
    } cases[] = {
        {"fault mtd1 erase 2 EIO", 1, {0, -EIO, 0, 0}},
        {"fault mtd1 erase 2+ EBUSY", 1, {0, -EBUSY, -EBUSY, -EBUSY}},
        {"fault mtd1 erase 1 EIO", 2, {0, 0, 0, 0}},
        {"fault mtd1 ioctl 3 EPERM", 1, {0, 0, -EPERM, 0}},
        {"fault mtd1 write 1 EIO", 1, {0, 0, 0, 0}},
        {"fault mtd1 erase 1 5", 1, {-EIO, 0, 0, 0}},
    };
    // clang-format on
    for (const Case &c : cases) {
        Model m;
        ASSERT_TRUE(m.Control(c.script)) << c.script;
        std::vector<int> results;
        for (int i = 0; i < 4; ++i) results.push_back(m.Erase(c.dev, 0, kBlock));
        EXPECT_EQ(results, c.results) << c.script;
    }
}

TEST(FlashModel, ScriptedFaultsOfEveryRequest)
{
    Model m;
    ASSERT_TRUE(
        m.Control("fault mtd1 getinfo 1 ENODEV\nfault mtd1 setpart 1 EPERM\n"
                  "fault mtd5 setfis 1 EIO\nfault mtd1 lock 1 EACCES\nfault mtd1 unlock 1 EBUSY"));
    mtd_info_user info;
    EXPECT_EQ(m.flash.Ioctl(1, MEMGETINFO, &info), -ENODEV);
    EXPECT_EQ(m.SetPartition(1, 0x40000, 0x10000), -EPERM);
    EXPECT_EQ(m.flash.window(1), (fsim::Window{0x40000, 0x1E0000}));
    const std::vector<uint8_t> before = m.image;
    EXPECT_EQ(m.SetFis(5, "zImage", 0, 0, 0), -EIO);
    EXPECT_EQ(m.image, before);
    EXPECT_EQ(m.Lock(1, 0, kBlock, true), -EACCES);
    EXPECT_EQ(m.Lock(1, 0, kBlock, false), -EBUSY);
    EXPECT_NE(m.flash.LogText().find("mtd5 setfis \"zImage\" 0x00000000 0x00000000 0x00000000 -> EIO (injected)"),
              std::string::npos)
        << m.flash.LogText();
}

TEST(FlashModel, AShortWriteProgramsOnlyItsBytesAndAReadErrorReadsNothing)
{
    Model m;
    ASSERT_EQ(m.Erase(1, 0, kBlock), 0);
    ASSERT_TRUE(m.Control("fault mtd1 write 1 short=100\nfault mtd1 read 2 EIO"));
    EXPECT_EQ(m.Write(1, 0, std::vector<uint8_t>(4096, 0x00)), 100);
    std::vector<uint8_t> back = m.Read(1, 0, 4096);
    ASSERT_EQ(back.size(), 4096u);
    EXPECT_EQ(std::count(back.begin(), back.end(), 0x00), 100);
    EXPECT_EQ(back[100], 0xFF);
    uint8_t byte;
    EXPECT_EQ(m.flash.Read(1, 0, &byte, 1), -EIO);
    EXPECT_EQ(m.flash.Read(1, 0, &byte, 1), 1);
}

// A power cut inside a call: a write has programmed only its first bytes (NOR: it can only have
// cleared bits), an erase has erased its range from the start up to the cut and left the rest as
// it was; the call fails and the rest of the flash is untouched.
TEST(FlashModel, APowerCutInsideAWriteOrAnEraseTearsIt)
{
    struct Case {
        const char *control;
        bool erase;      // the cut call: an erase of mtd1's first two blocks, else a write of 4096 zero bytes
        size_t changed;  // bytes of the call that took effect
        // clang-format off
    } cases[] = {
        {"kill mtd1 write 1 torn=100", false, 100},
        {"kill mtd1 write 1 torn=0", false, 0},
        {"kill mtd1 write 1 torn=0x100000", false, 4096},  // more than the call: all of it
        {"kill mtd1 erase 1 torn=0x18000", true, 0x18000},
        {"kill mtd1 erase 1 torn=0", true, 0},
        {"kill mtd1 erase 1", true, 0},                      // before the call
    };
    // clang-format on
    for (const Case &c : cases) {
        Model m;
        const std::vector<uint8_t> before = m.image;
        ASSERT_TRUE(m.Control(c.control)) << c.control;
        const size_t at = m.At(1, 0);
        const int64_t rc = c.erase ? m.Erase(1, 0, 2 * kBlock) : m.Write(1, 0, std::vector<uint8_t>(4096, 0x00));
        EXPECT_EQ(rc, -EIO) << c.control;
        std::vector<uint8_t> expected = before;
        std::fill(expected.begin() + at, expected.begin() + at + c.changed, c.erase ? 0xFF : 0x00);
        EXPECT_EQ(fsim::FirstDifference(m.image, expected), -1) << c.control;
        // The cut is one call: the next goes through whole.
        EXPECT_EQ(c.erase ? m.Erase(1, 0, 2 * kBlock) : m.Write(1, 0, std::vector<uint8_t>(4096, 0x00)),
                  c.erase ? 0 : 4096)
            << c.control;
    }
}

// A cut inside the rewrite of a directory entry: the block was being erased (the records past the
// cut are gone, so the directory ends early), or it was erased and being programmed again.
TEST(FlashModel, APowerCutInsideAFisEntryRequestTearsTheDirectoryBlock)
{
    struct Case {
        uint64_t torn;
        size_t records;  // the directory as read afterwards
        // clang-format off
    } cases[] = {
        {0x80, 0},               // the erase reached into the first record
        {kBlock, 0},             // erased whole, nothing programmed
        {kBlock + 0x300, 3},     // programmed again up to the fourth record
    };
    // clang-format on
    for (const Case &c : cases) {
        Model m;
        const std::vector<uint8_t> before = m.image;
        const size_t dir = m.setup.geometry.fis_offset;
        ASSERT_TRUE(m.Control("kill mtd5 setfis 1 torn=" + std::to_string(c.torn)));
        EXPECT_EQ(m.SetFis(5, "zImage", 0x40000, 0x1E0000, 0x1000), -EIO) << c.torn;
        EXPECT_EQ(fsim::ReadFisDirectory(m.image.data(), m.image.size(), dir).size(), c.records) << c.torn;
        EXPECT_TRUE(std::equal(m.image.begin(), m.image.begin() + dir, before.begin())) << c.torn;
        std::string error;
        fsim::Geometry g = m.setup.geometry;
        std::array<fsim::Window, fsim::kDeviceCount> windows{};
        EXPECT_FALSE(fsim::WindowsFromFis(m.image.data(), m.image.size(), &g, &windows, &error)) << c.torn;
    }
}

TEST(FlashModel, AStuckBitDoesNotProgramUntilErased)
{
    Model m;
    ASSERT_EQ(m.Erase(1, 0, kBlock), 0);
    ASSERT_TRUE(m.Control("stuck 0x40010 0x81"));
    ASSERT_EQ(m.Write(1, 0x0F, {0x00, 0x00, 0x00}), 3);  // reports success like real flash
    EXPECT_EQ(m.Read(1, 0x0F, 3), (std::vector<uint8_t>{0x00, 0x81, 0x00}));
    ASSERT_EQ(m.Erase(1, 0, kBlock), 0);
    EXPECT_EQ(m.Read(1, 0x10, 1), std::vector<uint8_t>{0xFF});
    ASSERT_TRUE(m.Control("clear-faults"));
    ASSERT_EQ(m.Write(1, 0x10, {0x00}), 1);
    EXPECT_EQ(m.Read(1, 0x10, 1), std::vector<uint8_t>{0x00});
}

TEST(FlashModel, ControlRefusesWhatItDoesNotUnderstand)
{
    for (const char *line : {"fault mtd6 erase 1 EIO", "fault mtd1 scrub 1 EIO", "fault mtd1 erase 0 EIO",
                             "fault mtd1 erase x EIO", "fault mtd1 erase 1 ENOTANERRNO", "fault mtd1 erase 1 short=4",
                             "fault mtd1 erase 1", "stuck 0x800000 0x01", "stuck 0x10 0x100", "stuck 0x10 0",
                             "lock-all now", "format", "kill mtd1 read 1 torn=10", "kill mtd1 write 1 torn=-1",
                             "kill mtd1 write 1 torn", "kill mtd1 write 1 short=10", "kill mtd1 write 1+ torn=1"}) {
        Model m;
        EXPECT_FALSE(m.Control(line)) << line;
    }
    Model m;
    EXPECT_TRUE(m.Control("# a comment"));
    EXPECT_TRUE(m.Control(""));
}

TEST(FlashModel, TheLogRecordsEachOperationWithItsResult)
{
    Model m(fsim::DefaultFlashSpec(), /*lock_all=*/true);
    ASSERT_EQ(m.Erase(1, 0, kBlock), -EROFS);
    ASSERT_EQ(m.Lock(1, 0, 0x1E0000, false), 0);
    ASSERT_EQ(m.Erase(1, 0, kBlock), 0);
    ASSERT_EQ(m.Write(1, 0, {1, 2}), 2);
    EXPECT_EQ(m.flash.LogText(),
              "mtd1 erase 0x00000000 0x00010000 -> EROFS\n"
              "mtd1 unlock 0x00000000 0x001E0000 -> ok\n"
              "mtd1 erase 0x00000000 0x00010000 -> ok\n"
              "mtd1 write 0x0 2 -> 2\n");
    ASSERT_TRUE(m.Control("clear-log"));
    EXPECT_EQ(m.flash.LogText(), "");
}

// The log's reader gets back what each call was and what came of it, from the lines the model
// writes: the campaign and the kill report judge runs by it.
TEST(FlashModel, TheLogReadsBackAsCalls)
{
    Model m;
    ASSERT_EQ(m.SetPartition(1, 0x40000, 0x200000), 0);  // over rd.gz's window: "ok overlaps mtd2"
    ASSERT_EQ(m.Erase(1, 0x10000, kBlock), 0);
    ASSERT_EQ(m.Write(1, 0x4000, std::vector<uint8_t>(300, 0x11)), 300);
    ASSERT_TRUE(m.Control("fault mtd1 write 1 short=100\nfault mtd1 erase 1 EIO"));
    ASSERT_EQ(m.Write(1, 0x8000, std::vector<uint8_t>(300, 0x11)), 100);
    ASSERT_EQ(m.Erase(1, 0, kBlock), -EIO);
    ASSERT_EQ(m.SetFis(5, "rd.gz", 0x240000, 0x4E0000, 0x28000), 0);
    m.flash.Open(5, O_RDONLY);
    const std::vector<fsim::LoggedCall> calls = fsim::ReadFlashLog(m.flash.LogText() + "not a call\n");
    ASSERT_EQ(8u, calls.size()) << m.flash.LogText();
    const auto is = [](const fsim::LoggedCall &c, int dev, const char *op, uint64_t offset, uint64_t length,
                       uint64_t done, bool ok, bool injected) {
        return c.dev == dev && c.op == op && c.offset == offset && c.length == length && c.done == done && c.ok == ok &&
               c.injected == injected;
    };
    EXPECT_TRUE(is(calls[0], 1, "setpart", 0x40000, 0x200000, 0, true, false)) << calls[0].result;
    EXPECT_TRUE(is(calls[1], 1, "erase", 0x10000, kBlock, 0, true, false)) << calls[1].result;
    EXPECT_TRUE(is(calls[2], 1, "write", 0x4000, 300, 300, true, false)) << calls[2].result;
    // A short write moved what it says, and says that a fault made it.
    EXPECT_TRUE(is(calls[3], 1, "write", 0x8000, 300, 100, true, true)) << calls[3].result;
    EXPECT_TRUE(is(calls[4], 1, "erase", 0, kBlock, 0, false, true)) << calls[4].result;
    EXPECT_TRUE(is(calls[5], 5, "setfis", 0, 0, 0, true, false)) << calls[5].result;
    EXPECT_EQ("rd.gz", calls[5].name);
    EXPECT_EQ(0x240000u, calls[5].start);
    EXPECT_EQ(0x4E0000u, calls[5].size);
    EXPECT_EQ(0x28000u, calls[5].datalen);
    EXPECT_TRUE(is(calls[6], 5, "open", 0, 0, 0, true, false)) << calls[6].result;
    EXPECT_EQ(-1, calls[7].dev);
    // A line that tells of a cut names the call but carries no arguments: never a call that worked.
    const fsim::LoggedCall signal = fsim::ReadLoggedCall("mtd1 write -> SIGKILL to process group 12");
    EXPECT_TRUE(is(signal, 1, "write", 0, 0, 0, false, false)) << signal.result;
}

TEST(FlashModel, TheWindowsAndTheLogAreKeptAsFilesWhenAsked)
{
    kest::test::TempDir dir;
    Model m;
    std::string error;
    ASSERT_TRUE(m.flash.KeepStateIn(dir.path(), &error)) << error;
    EXPECT_EQ(kest::test::ReadFile(dir / "windows"), m.flash.WindowsText());
    ASSERT_EQ(m.SetPartition(1, 0x40000, 0x200000), 0);
    EXPECT_EQ(kest::test::ReadFile(dir / "windows"), m.flash.WindowsText());
    EXPECT_NE(kest::test::ReadFile(dir / "windows").find("mtd1 0x00040000 0x00200000"), std::string::npos);
    ASSERT_EQ(m.Erase(1, 0, kBlock), 0);
    EXPECT_EQ(kest::test::ReadFile(dir / "log"), m.flash.LogText());
    ASSERT_TRUE(m.Control("clear-log"));
    ASSERT_EQ(m.Erase(1, 0, kBlock), 0);
    EXPECT_EQ(kest::test::ReadFile(dir / "log"), "mtd1 erase 0x00000000 0x00010000 -> ok\n");
}

TEST(FlashChecker, WindowsAgreeOnlyOnceTheDirectoryFollowsAMove)
{
    Model m(SpecWithBase(0xF8000000));
    std::array<fsim::Window, fsim::kDeviceCount> driver{};
    ASSERT_TRUE(fsim::ParseWindows(m.flash.WindowsText(), &driver));
    EXPECT_TRUE(fsim::CheckWindows(m.image, m.setup.geometry, driver).empty());

    ASSERT_EQ(m.SetPartition(1, 0xF8040000, 0x200000), 0);
    ASSERT_TRUE(fsim::ParseWindows(m.flash.WindowsText(), &driver));
    const std::vector<std::string> problems = fsim::CheckWindows(m.image, m.setup.geometry, driver);
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_NE(problems[0].find("mtd1"), std::string::npos) << problems[0];

    ASSERT_EQ(m.SetFis(5, "zImage", 0xF8040000, 0x200000, 0x100), 0);
    EXPECT_TRUE(fsim::CheckWindows(m.image, m.setup.geometry, driver).empty());
}

TEST(FlashChecker, FirstDifferenceFindsTheFirstChangedByte)
{
    const std::vector<uint8_t> a = {1, 2, 3, 4};
    struct Case {
        std::vector<uint8_t> b;
        int64_t at;
        // clang-format off
    } cases[] = {
        {{1, 2, 3, 4}, -1}, {{0, 2, 3, 4}, 0}, {{1, 2, 3, 5}, 3}, {{1, 2}, 2}, {{1, 2, 3, 4, 5}, 4},
    };
    // clang-format on
    for (const Case &c : cases) EXPECT_EQ(fsim::FirstDifference(a, c.b), c.at);
}

TEST(FlashFixture, TheDefaultFlashHoldsEachImageAndADirectoryEndedByErasedFlash)
{
    const fsim::FlashSpec setup = fsim::DefaultFlashSpec(0xF8000000);
    const std::vector<uint8_t> image = fsim::BuildImage(setup);
    ASSERT_EQ(image.size(), 0x800000u);
    const std::vector<fsim::FisRecord> records = fsim::ReadFisDirectory(image.data(), image.size(), 0x7F0000);
    ASSERT_EQ(records.size(), 6u);
    for (size_t i = 0; i < records.size(); ++i) {
        const fsim::PartitionSpec &p = setup.parts[i];
        EXPECT_EQ(records[i].name, p.name);
        EXPECT_EQ(records[i].start, 0xF8000000 + p.offset);
        EXPECT_EQ(records[i].size, p.size);
        EXPECT_EQ(records[i].datalen, p.datalen);
        if (p.name == "FIS Directory") continue;
        const std::vector<uint8_t> data = fsim::PartitionImage(p.name, p.datalen);
        EXPECT_TRUE(std::equal(data.begin(), data.end(), image.begin() + p.offset)) << p.name;
        EXPECT_TRUE(std::all_of(image.begin() + p.offset + p.datalen, image.begin() + p.offset + p.size, [](uint8_t b) {
            return b == 0xFF;
        })) << p.name;
    }
}

// Images are made once per layout and kept: a layout that differs from another in any one field
// gets an image of its own, and one that was changed by its first user stays as built for the next.
TEST(FlashFixture, EachLayoutGetsItsOwnImage)
{
    struct Case {
        const char *what;
        void (*change)(fsim::FlashSpec &);
    };
    // clang-format off
    const Case cases[] = {
        {"as it is", [](fsim::FlashSpec &) {}},
        {"base", [](fsim::FlashSpec &s) { s.geometry.base = 0xF8000000; }},
        {"flash size", [](fsim::FlashSpec &s) { s.flash_size = 0x1000000; }},
        {"directory in the last block", [](fsim::FlashSpec &s) { s.flash_size = 0x1000000; s.geometry.fis_offset = fsim::kLastBlock; }},
        {"name", [](fsim::FlashSpec &s) { s.parts[1].name = "zImage.new"; }},
        {"offset", [](fsim::FlashSpec &s) { s.parts[3].offset = 0x790000; }},
        {"size", [](fsim::FlashSpec &s) { s.parts[2].size = 0x570000; }},
        {"data length", [](fsim::FlashSpec &s) { s.parts[1].datalen = 0x100; }},
    };
    // clang-format on
    for (int round = 0; round < 2; ++round) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.what) + ", round " + std::to_string(round));
            fsim::FlashSpec setup = fsim::DefaultFlashSpec(0);
            c.change(setup);
            std::vector<uint8_t> image = fsim::BuildImage(setup);
            ASSERT_EQ(setup.flash_size, image.size());
            const uint64_t fis = setup.geometry.fis_offset == fsim::kLastBlock
                                     ? setup.flash_size - setup.geometry.erase_size
                                     : setup.geometry.fis_offset;
            const std::vector<fsim::FisRecord> records = fsim::ReadFisDirectory(image.data(), image.size(), fis);
            ASSERT_EQ(setup.parts.size(), records.size());
            for (size_t i = 0; i < records.size(); ++i) {
                const fsim::PartitionSpec &p = setup.parts[i];
                EXPECT_EQ(p.name, records[i].name);
                EXPECT_EQ(setup.geometry.base + p.offset, records[i].start);
                EXPECT_EQ(p.size, records[i].size);
                EXPECT_EQ(p.datalen, records[i].datalen);
                if (p.name == "FIS Directory") continue;
                const std::vector<uint8_t> data = fsim::PartitionImage(p.name, std::min(p.datalen, p.size));
                EXPECT_TRUE(std::equal(data.begin(), data.end(), image.begin() + p.offset)) << p.name;
            }
            // What this caller does to its copy, the next caller never sees.
            std::fill(image.begin(), image.end(), 0);
            EXPECT_EQ(fsim::SharedImage(setup)->at(setup.parts[0].offset),
                      fsim::PartitionImage(setup.parts[0].name, 1)[0]);
        }
    }
}
