// MTD flash access against the simulated driver: device information, whole and range erase,
// locks, partition moves, FIS entry rewrites and the FIS directory read, with their messages.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <syslog.h>
#include <unistd.h>

#include "flash_fis.h"
#include "kest/err.h"
#include "kest/mtd.h"
#include "served_flash.h"

namespace fsim = kest::flashsim;
using kest::test::kBlock;
using kest::test::LogCapture;

namespace {

constexpr uint32_t kBase = 0xF8000000;

bool AllErased(const std::vector<uint8_t> &image, size_t at, size_t n)
{
    return std::all_of(image.begin() + at, image.begin() + at + n, [](uint8_t b) { return b == 0xFF; });
}

std::string Msg(const char *fmt, const std::string &dev, int err)
{
    char text[256];
    snprintf(text, sizeof text, fmt, dev.c_str(), err);
    return text;
}

}  // namespace

class Mtd : public kest::test::ServedFlashTest {
protected:
    // Writes raw bytes at a device offset through the driver, after erasing the blocks they fall in.
    void Program(int dev, uint32_t offset, const std::vector<uint8_t> &data)
    {
        const int fd = open(Dev(dev).c_str(), O_RDWR);
        ASSERT_GE(fd, 0);
        const uint32_t first = offset / kBlock * kBlock;
        const uint32_t end = (offset + data.size() + kBlock - 1) / kBlock * kBlock;
        erase_info_user range{first, end - first};
        EXPECT_EQ(ioctl(fd, MEMUNLOCK, &range), 0);
        EXPECT_EQ(ioctl(fd, MEMERASE, &range), 0);
        EXPECT_EQ(pwrite(fd, data.data(), data.size(), offset), static_cast<ssize_t>(data.size()));
        close(fd);
    }
    // n directory records named "partN", each with its own geometry.
    static std::vector<uint8_t> Records(int n)
    {
        std::vector<uint8_t> dir(n * 256, 0x00);
        for (int i = 0; i < n; ++i) {
            fsim::EncodeFisRecord(dir.data() + i * 256,
                                  {"part" + std::to_string(i), 0x1000u * i, 0, 0x2000u * i, 0, 0x30u * i});
        }
        return dir;
    }
};

TEST_F(Mtd, DeviceInfoFillsAndZeroesTheCallersBuffer)
{
    Serve(fsim::DefaultFlashSpec(kBase));
    struct Case {
        unsigned len;
        int rc;
    } cases[] = {{31, -1}, {32, 0}, {64, 0}};
    for (const Case &c : cases) {
        ASSERT_TRUE(server_.Control("clear-log"));
        LogCapture log;
        unsigned char buf[64];
        memset(buf, 0xAA, sizeof buf);
        EXPECT_EQ(KESTMTDGetDeviceInfo(Dev(1).c_str(), reinterpret_cast<mtd_info_user *>(buf), c.len), c.rc);
        if (c.rc != 0) {
            EXPECT_TRUE(log.Contains("KESTMTDGetDeviceInfo(")) << log.Dump();
            EXPECT_TRUE(log.Contains("): parameter error")) << log.Dump();
            EXPECT_EQ(buf[0], 0xAA);
            EXPECT_EQ(server_.Log(), "") << "refused before the open";
            continue;
        }
        mtd_info_user info;
        memcpy(&info, buf, sizeof info);
        EXPECT_EQ(info.type, MTD_NORFLASH);
        EXPECT_EQ(info.size, 0x1E0000u);
        EXPECT_EQ(info.erasesize, kBlock);
        EXPECT_TRUE(std::all_of(buf + 32, buf + c.len, [](unsigned char b) { return b == 0; })) << c.len;
        EXPECT_TRUE(std::all_of(buf + c.len, buf + 64, [](unsigned char b) { return b == 0xAA; })) << c.len;
    }
}

TEST_F(Mtd, EachOperationRefusesMissingArguments)
{
    mtd_info_user info;
    MTD_FIS_ENTRY entry{};
    FIS_DIR_ENTRY records[1];
    int bytes = 0;
    struct Case {
        const char *function;
        int rc;
        // clang-format off
    } cases[] = {
        {"KESTMTDGetDeviceInfo", KESTMTDGetDeviceInfo(nullptr, &info, 32)},
        {"KESTMTDGetDeviceInfo", KESTMTDGetDeviceInfo("/dev/null", nullptr, 32)},
        {"KESTMTDErasePartition", KESTMTDErasePartition(nullptr)},
        {"KESTMTDErasePartitionRange", KESTMTDErasePartitionRange(nullptr, 0, kBlock)},
        {"KESTMTDILock", KESTMTDILock(nullptr, 1)},
        {"KESTMTDILock", KESTMTDUnlock(nullptr)},
        {"KESTMTDModifyPartitionSize", KESTMTDModifyPartitionSize(nullptr, 0, kBlock)},
        {"KESTMTDModifyFISEntry", KESTMTDModifyFISEntry(nullptr, &entry)},
        {"KESTMTDModifyFISEntry", KESTMTDModifyFISEntry("/dev/null", nullptr)},
        {"KESTMTDGetPartitionInfo", KESTMTDGetPartitionInfo(nullptr, records, 256, &bytes)},
        {"KESTMTDGetPartitionInfo", KESTMTDGetPartitionInfo("/dev/null", records, 256, nullptr)},
    };
    // clang-format on
    for (const Case &c : cases) EXPECT_EQ(c.rc, -1) << c.function;
    // The messages name the operation; the last-error record is never touched.
    ZEMRAErrSet(0x1234, "elsewhere.cpp", 7);
    LogCapture log;
    EXPECT_EQ(KESTMTDErasePartitionRange(nullptr, 0, kBlock), -1);
    ASSERT_EQ(log.messages().size(), 1u);
    EXPECT_EQ(log.messages()[0].first, LOG_ERR);
    EXPECT_TRUE(log.messages()[0].second.starts_with("KESTMTDErasePartitionRange(")) << log.Dump();
    EXPECT_TRUE(log.messages()[0].second.ends_with("): parameter error")) << log.Dump();
    EXPECT_EQ(ZEMRAErrGet(), 0x1234);
}

TEST_F(Mtd, ANodeThatCannotBeOpenedIsReportedWithItsErrno)
{
    const std::string missing = dir_ / "no-such-mtd";
    const char *dev = missing.c_str();
    const std::string with_path = Msg("): fail to open mtd device %s, errno = %d", missing, ENOENT);
    const std::string without_path = "): fail to open mtd device, errno = 2";
    struct Case {
        const char *function;
        int (*call)(const char *);
        const std::string &message;
        // clang-format off
    } cases[] = {
        {"KESTMTDErasePartition", [](const char *d) { return KESTMTDErasePartition(d); }, with_path},
        {"KESTMTDErasePartitionRange", [](const char *d) { return KESTMTDErasePartitionRange(d, 0, kBlock); }, with_path},
        {"KESTMTDILock", [](const char *d) { return KESTMTDILock(d, 1); }, with_path},
        {"KESTMTDILock", [](const char *d) { return KESTMTDUnlock(d); }, with_path},
        {"KESTMTDModifyPartitionSize", [](const char *d) { return KESTMTDModifyPartitionSize(d, 0, kBlock); }, with_path},
        {"KESTMTDModifyFISEntry",
         [](const char *d) {
             MTD_FIS_ENTRY entry{};
             return KESTMTDModifyFISEntry(d, &entry);
         },
         with_path},
        {"KESTMTDGetDeviceInfo",
         [](const char *d) {
             mtd_info_user info;
             return KESTMTDGetDeviceInfo(d, &info, sizeof info);
         },
         without_path},
        {"KESTMTDGetPartitionInfo",
         [](const char *d) {
             int bytes;
             return KESTMTDGetPartitionInfo(d, nullptr, 0, &bytes);
         },
         without_path},
    };
    // clang-format on
    for (const Case &c : cases) {
        LogCapture log;
        EXPECT_EQ(c.call(dev), -1) << c.function;
        ASSERT_EQ(log.messages().size(), 1u) << c.function;
        EXPECT_TRUE(log.messages()[0].second.starts_with(std::string(c.function) + "(")) << log.Dump();
        EXPECT_TRUE(log.messages()[0].second.ends_with(c.message)) << log.Dump();
    }
}

TEST_F(Mtd, ErasePartitionErasesTheWholePresentWindow)
{
    Serve(fsim::DefaultFlashSpec(kBase));
    ASSERT_EQ(KESTMTDErasePartition(Dev(3).c_str()), 0);
    std::vector<uint8_t> image = Image();
    EXPECT_TRUE(AllErased(image, 0x7A0000, 0x40000));
    EXPECT_EQ(image[0x7A0000 - 1], fsim::BuildImage(spec_)[0x7A0000 - 1]);
    EXPECT_EQ(std::vector<uint8_t>(image.begin() + 0x7E0000, image.begin() + 0x7E0010),
              fsim::PartitionImage("RedBoot Config", 16));

    // The size is asked anew each time: after a move the new window is erased.
    ASSERT_EQ(KESTMTDModifyPartitionSize(Dev(1).c_str(), kBase + 0x100000, 0x20000), 0);
    ASSERT_EQ(KESTMTDErasePartition(Dev(1).c_str()), 0);
    image = Image();
    EXPECT_TRUE(AllErased(image, 0x100000, 0x20000));
    EXPECT_FALSE(AllErased(image, 0x120000, 1));
    EXPECT_NE(server_.Log().find("mtd1 erase 0x00000000 0x00020000 -> ok"), std::string::npos) << server_.Log();
}

TEST_F(Mtd, EraseFailuresAreReportedWithTheDriversErrno)
{
    Serve(fsim::DefaultFlashSpec(), /*lock_all=*/true);
    {
        LogCapture log;
        EXPECT_EQ(KESTMTDErasePartition(Dev(2).c_str()), -1);
        EXPECT_TRUE(log.Contains(Msg("Could not erase MTD device: %s, errno = %d\n", Dev(2), EROFS))) << log.Dump();
    }
    ASSERT_TRUE(server_.Control("fault mtd2 getinfo 1 ENODEV"));
    for (auto erase : {+[](const char *dev) { return KESTMTDErasePartition(dev); },
                       +[](const char *dev) { return KESTMTDErasePartitionRange(dev, 0, kBlock); },
                       +[](const char *dev) { return KESTMTDILock(dev, 0); }}) {
        ASSERT_TRUE(server_.Control("clear-faults\nfault mtd2 getinfo 1 ENODEV"));
        LogCapture log;
        EXPECT_EQ(erase(Dev(2).c_str()), -1);
        EXPECT_TRUE(log.Contains(Msg("): Could not get MTD device info for %s, errno = %d", Dev(2), ENODEV)))
            << log.Dump();
    }
    ASSERT_TRUE(server_.Control("clear-faults\nfault mtd2 getinfo 1 ENODEV"));
    LogCapture log;
    mtd_info_user info;
    EXPECT_EQ(KESTMTDGetDeviceInfo(Dev(2).c_str(), &info, sizeof info), -1);
    EXPECT_TRUE(log.Contains("KESTMTDGetDeviceInfo(")) << log.Dump();
    EXPECT_TRUE(log.Contains("): fail to get mtd size, errno = 19")) << log.Dump();
}

TEST_F(Mtd, RangeEraseChecksTheRangeAgainstTheDeviceSize)
{
    Serve(fsim::DefaultFlashSpec());
    const uint32_t size = 0x1E0000;  // zImage
    struct Case {
        const char *what;
        uint32_t start, length;
        int rc;
        const char *message;  // nullptr: none
        // clang-format off
    } cases[] = {
        {"first block", 0, kBlock, 0, nullptr},
        {"ending exactly at the device's end", size - kBlock, kBlock, 0, nullptr},
        {"the whole device", 0, size, 0, nullptr},
        {"starting at the device's end", size, kBlock, -1, "): parameter error"},
        {"ending past the device's end", size - kBlock, 2 * kBlock, -1, "): parameter error"},
        {"longer than the device", 0, size + kBlock, -1, "): parameter error"},
        {"wrapping past 4 GiB", 2 * kBlock, 0xFFFF0000u, -1, "): parameter error"},
        {"off the erase blocks (the driver's call)", 0x100, kBlock, -1, "Could not erase MTD device: "},
    };
    // clang-format on
    for (const Case &c : cases) {
        ASSERT_TRUE(server_.Control("clear-log"));
        LogCapture log;
        EXPECT_EQ(KESTMTDErasePartitionRange(Dev(1).c_str(), c.start, c.length), c.rc) << c.what;
        if (c.message) {
            EXPECT_TRUE(log.Contains(c.message)) << c.what << "\n" << log.Dump();
        } else {
            EXPECT_TRUE(log.messages().empty()) << c.what << "\n" << log.Dump();
        }
        // A range refused here never reaches the driver.
        const bool requested = server_.Log().find("mtd1 erase") != std::string::npos;
        EXPECT_EQ(requested, c.rc == 0 || c.message[0] == 'C') << c.what << "\n" << server_.Log();
    }
    EXPECT_TRUE(AllErased(Image(), 0x40000, size));
}

TEST_F(Mtd, RangeEraseEndPastFourGibIsRefusedBeforeTheDriver)
{
    // A 3 GiB partition, where start + length can wrap past 4 GiB to a value below its size.
    fsim::FlashSpec setup;
    setup.flash_size = 0xC0050000;
    setup.geometry.fis_offset = 0xC0040000;
    setup.parts = {{"RedBoot", 0x0, 0x10000, 0},
                   {"zImage", 0x10000, 0xC0000000, 0},
                   {"rd.gz", 0xC0010000, 0x10000, 0},
                   {"vendor", 0xC0020000, 0x10000, 0},
                   {"RedBoot Config", 0xC0030000, 0x10000, 0},
                   {"FIS Directory", 0xC0040000, 0x10000, 0}};
    {
        // Sparse: only the directory is written.
        const int fd = open(ImagePath().c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, setup.flash_size), 0);
        std::vector<uint8_t> dir(7 * 256, 0xFF);
        for (size_t i = 0; i < setup.parts.size(); ++i) {
            const fsim::PartitionSpec &p = setup.parts[i];
            fsim::EncodeFisRecord(dir.data() + i * 256, {p.name, p.offset, 0, p.size, 0, 0});
        }
        ASSERT_EQ(pwrite(fd, dir.data(), dir.size(), setup.geometry.fis_offset), static_cast<ssize_t>(dir.size()));
        close(fd);
    }
    ServeImageFile(setup);
    ASSERT_TRUE(server_.Control("clear-log"));
    LogCapture log;
    EXPECT_EQ(KESTMTDErasePartitionRange(Dev(1).c_str(), 0xB0000000, 0x60000000), -1);
    EXPECT_TRUE(log.Contains("): parameter error")) << log.Dump();
    EXPECT_EQ(server_.Log().find("erase"), std::string::npos) << server_.Log();
    EXPECT_EQ(KESTMTDErasePartitionRange(Dev(1).c_str(), 0xBFFF0000, 0x10000), 0);
}

TEST_F(Mtd, RangeEraseOfLengthZeroDoesNotOpenTheDevice)
{
    Serve(fsim::DefaultFlashSpec());
    ASSERT_TRUE(server_.Control("clear-log"));
    LogCapture log;
    EXPECT_EQ(KESTMTDErasePartitionRange(Dev(1).c_str(), 0, 0), -1);
    EXPECT_TRUE(log.Contains("KESTMTDErasePartitionRange(")) << log.Dump();
    EXPECT_EQ(server_.Log(), "");
}

TEST_F(Mtd, OnlyFlagOneLocks)
{
    struct Case {
        int flag;
        const char *request;
    } cases[] = {{1, "lock"}, {0, "unlock"}, {2, "unlock"}, {-1, "unlock"}};
    for (const Case &c : cases) {
        Serve(fsim::DefaultFlashSpec(), /*lock_all=*/c.flag != 1);
        ASSERT_EQ(KESTMTDILock(Dev(2).c_str(), c.flag), 0) << c.flag;
        EXPECT_NE(server_.Log().find(std::string("mtd2 ") + c.request + " 0x00000000 0x00580000 -> ok"),
                  std::string::npos)
            << c.flag << "\n"
            << server_.Log();
        // The whole device follows: an erase succeeds exactly when it was unlocked.
        EXPECT_EQ(KESTMTDErasePartition(Dev(2).c_str()), c.flag == 1 ? -1 : 0) << c.flag;
        server_.Stop();
    }
}

TEST_F(Mtd, UnlockThenEraseOpensEveryBlock)
{
    Serve(fsim::DefaultFlashSpec(), /*lock_all=*/true);
    ASSERT_EQ(KESTMTDUnlock(Dev(1).c_str()), 0);
    ASSERT_EQ(KESTMTDErasePartition(Dev(1).c_str()), 0);
    EXPECT_TRUE(AllErased(Image(), 0x40000, 0x1E0000));
    ASSERT_TRUE(server_.Control("fault mtd1 unlock 1 EIO"));
    LogCapture log;
    EXPECT_EQ(KESTMTDUnlock(Dev(1).c_str()), -1);
    EXPECT_TRUE(log.Contains(Msg("Could not lock/unlock MTD device: %s, errno = %d\n", Dev(1), EIO))) << log.Dump();
}

TEST_F(Mtd, ModifyPartitionSizeHandsTheValuesToTheDriver)
{
    Serve(fsim::DefaultFlashSpec(kBase));
    ASSERT_EQ(KESTMTDModifyPartitionSize(Dev(1).c_str(), kBase + 0x40000, 0x200000), 0);
    ASSERT_EQ(KESTMTDModifyPartitionSize(Dev(2).c_str(), kBase + 0x240000, 0x560000), 0);
    EXPECT_EQ(server_.Windows()[1], (fsim::Window{kBase + 0x40000, 0x200000}));
    EXPECT_EQ(server_.Windows()[2], (fsim::Window{kBase + 0x240000, 0x560000}));
    mtd_info_user info;
    ASSERT_EQ(KESTMTDGetDeviceInfo(Dev(1).c_str(), &info, sizeof info), 0);
    EXPECT_EQ(info.size, 0x200000u);

    // Not checked here: an unaligned start goes to the driver, which refuses it.
    LogCapture log;
    EXPECT_EQ(KESTMTDModifyPartitionSize(Dev(1).c_str(), kBase + 0x40100, 0x200000), -1);
    EXPECT_TRUE(log.Contains(Msg("Failed to set the mtd info of %s by ioctl, errno = %d\n", Dev(1), EINVAL)))
        << log.Dump();
    EXPECT_NE(server_.Log().find("mtd1 setpart 0xF8040100 0x00200000 -> EINVAL"), std::string::npos);
}

TEST_F(Mtd, ModifyFisEntryRewritesTheNamedRecord)
{
    Serve(fsim::DefaultFlashSpec(kBase));
    MTD_FIS_ENTRY entry{};
    strncpy(entry.name, "RedBoot Config", sizeof entry.name - 1);
    entry.start = kBase + 0x7E0000;
    entry.size = 0x10000;
    entry.datalen = 0x2345;
    ASSERT_EQ(KESTMTDModifyFISEntry(Dev(5).c_str(), &entry), 0);
    const fsim::FisRecord r = fsim::DecodeFisRecord(Image().data() + 0x7F0000 + 4 * 256);
    EXPECT_EQ(r.name, "RedBoot Config");
    EXPECT_EQ(r.datalen, 0x2345u);

    strncpy(entry.name, "kernel", sizeof entry.name - 1);
    LogCapture log;
    EXPECT_EQ(KESTMTDModifyFISEntry(Dev(5).c_str(), &entry), -1);
    EXPECT_TRUE(log.Contains(
        Msg("KESTMTDModifyFISEntry: Failed to set the mtd info of %s by ioctl, errno = %d\n", Dev(5), ENOENT)))
        << log.Dump();
}

TEST_F(Mtd, TheDirectoryIsCountedThenCopiedDecoded)
{
    Serve(fsim::DefaultFlashSpec(kBase));
    int bytes = -1;
    ASSERT_EQ(KESTMTDGetPartitionInfo(Dev(5).c_str(), nullptr, 0, &bytes), 6);
    ASSERT_EQ(bytes, 6 * 256);
    std::vector<FIS_DIR_ENTRY> records(6);
    int filled = -1;
    ASSERT_EQ(KESTMTDGetPartitionInfo(Dev(5).c_str(), records.data(), bytes, &filled), 6);
    EXPECT_EQ(filled, bytes);
    for (int i = 0; i < 6; ++i) {
        const fsim::PartitionSpec &p = spec_.parts[i];
        EXPECT_EQ(kest::FisEntryName(records[i]), p.name);
        EXPECT_EQ(records[i].start, kBase + p.offset);
        EXPECT_EQ(records[i].size, p.size);
        EXPECT_EQ(records[i].datalen, p.datalen);
        EXPECT_EQ(records[i].mem_base, 0x00200000u + p.offset);
        EXPECT_EQ(records[i].entry_point, 0x00200040u + p.offset);
        // The rest of the descriptor comes as read: RedBoot's checksum words at its end.
        uint32_t cksum;
        memcpy(&cksum, records[i].rest + 212, 4);
        EXPECT_EQ(cksum, 0xC0DE0000u + i);
    }
}

TEST_F(Mtd, TheDirectoryBufferMustHoldEveryRecord)
{
    Serve(fsim::DefaultFlashSpec());
    std::vector<FIS_DIR_ENTRY> records(7);
    struct Case {
        int size;
        int rc;
    } cases[] = {{6 * 256, 6}, {7 * 256, 6}, {6 * 256 - 1, -1}, {256, -1}};
    for (const Case &c : cases) {
        LogCapture log;
        int bytes = 4242;
        EXPECT_EQ(KESTMTDGetPartitionInfo(Dev(5).c_str(), records.data(), c.size, &bytes), c.rc) << c.size;
        if (c.rc < 0) {
            EXPECT_TRUE(log.Contains("KESTMTDGetPartitionInfo(")) << log.Dump();
            EXPECT_TRUE(log.Contains("): not enough memory")) << log.Dump();
            EXPECT_EQ(bytes, 4242) << "written on failure";
        } else {
            EXPECT_EQ(bytes, 6 * 256);
        }
    }
    // Refused forms of the arguments.
    for (auto [buf, size] :
         {std::pair<FIS_DIR_ENTRY *, int>{records.data(), 0}, {records.data(), -256}, {nullptr, 256}, {nullptr, -1}}) {
        ASSERT_TRUE(server_.Control("clear-log"));
        LogCapture log;
        int bytes = 4242;
        EXPECT_EQ(KESTMTDGetPartitionInfo(Dev(5).c_str(), buf, size, &bytes), -1) << size;
        EXPECT_TRUE(log.Contains("): parameter error")) << log.Dump();
        EXPECT_EQ(bytes, 4242);
        EXPECT_EQ(server_.Log(), "") << "refused before the open";
    }
}

TEST_F(Mtd, AnEmptyDirectoryHoldsNoRecordsInBothForms)
{
    Serve(fsim::DefaultFlashSpec());
    Program(3, 0, {0xFF});  // "vendor" erased: a directory whose first record is erased flash
    int bytes = -1;
    EXPECT_EQ(KESTMTDGetPartitionInfo(Dev(3).c_str(), nullptr, 0, &bytes), 0);
    EXPECT_EQ(bytes, 0);
    FIS_DIR_ENTRY record;
    bytes = -1;
    EXPECT_EQ(KESTMTDGetPartitionInfo(Dev(3).c_str(), &record, sizeof record, &bytes), 0);
    EXPECT_EQ(bytes, 0);
}

TEST_F(Mtd, ADirectoryWithoutTerminatorFailsAtTheDevicesEnd)
{
    Serve(fsim::DefaultFlashSpec());
    Program(4, 0, Records(256));  // "RedBoot Config": 64 KiB, every record in use
    for (bool fill : {false, true}) {
        std::vector<FIS_DIR_ENTRY> records(fill ? 256 : 0);
        LogCapture log;
        int bytes = 4242;
        EXPECT_EQ(
            KESTMTDGetPartitionInfo(Dev(4).c_str(), fill ? records.data() : nullptr, fill ? 256 * 256 : 0, &bytes), -1);
        EXPECT_TRUE(log.Contains("KESTMTDGetPartitionInfo(")) << log.Dump();
        EXPECT_TRUE(log.Contains("): failed to read from " + Dev(4) + "(errno = ")) << log.Dump();
        EXPECT_EQ(bytes, 4242);
    }
    // One record fewer and the erased flash after it ends the directory.
    Program(4, 0, Records(255));
    int bytes = -1;
    EXPECT_EQ(KESTMTDGetPartitionInfo(Dev(4).c_str(), nullptr, 0, &bytes), 255);
    std::vector<FIS_DIR_ENTRY> records(255);
    EXPECT_EQ(KESTMTDGetPartitionInfo(Dev(4).c_str(), records.data(), bytes, &bytes), 255);
    EXPECT_EQ(kest::FisEntryName(records[254]), "part254");
    EXPECT_EQ(records[254].size, 0x2000u * 254);
}

TEST_F(Mtd, AReadErrorInTheDirectoryFailsTheRead)
{
    Serve(fsim::DefaultFlashSpec());
    ASSERT_TRUE(server_.Control("fault mtd5 read 3 EIO"));
    int bytes = 4242;
    LogCapture log;
    EXPECT_EQ(KESTMTDGetPartitionInfo(Dev(5).c_str(), nullptr, 0, &bytes), -1);
    EXPECT_TRUE(log.Contains("): failed to read from " + Dev(5) + "(errno = ")) << log.Dump();
    EXPECT_EQ(bytes, 4242);
}

TEST_F(Mtd, ANameFillingSixteenBytesIsBoundedByItsField)
{
    fsim::FlashSpec setup = fsim::DefaultFlashSpec();
    setup.parts.insert(setup.parts.begin(), {"ABCDEFGHIJKLMNOP", 0x7A0000, 0x10000, 0x10});
    Serve(setup);
    std::vector<FIS_DIR_ENTRY> records(7);
    int bytes = 0;
    ASSERT_EQ(KESTMTDGetPartitionInfo(Dev(5).c_str(), records.data(), 7 * 256, &bytes), 7);
    EXPECT_EQ(kest::FisEntryName(records[0]), "ABCDEFGHIJKLMNOP");
    EXPECT_EQ(kest::FisEntryName(records[1]), "RedBoot");
}

namespace {

size_t OpenDescriptors() { return kest::test::ListDir("/proc/self/fd").size(); }

MTD_FIS_ENTRY Entry(const char *name, uint32_t start, uint32_t size, uint32_t datalen)
{
    MTD_FIS_ENTRY entry{};
    strncpy(entry.name, name, sizeof entry.name - 1);
    entry.start = start;
    entry.size = size;
    entry.datalen = datalen;
    return entry;
}

}  // namespace

TEST_F(Mtd, QueriesOpenReadOnlyAndChangesReadWrite)
{
    Serve(fsim::DefaultFlashSpec());
    struct Case {
        const char *what;
        int dev;
        int (*call)(const std::string &);
        const char *mode;
        // clang-format off
    } cases[] = {
        {"device information", 1,
         [](const std::string &d) {
             mtd_info_user info;
             return KESTMTDGetDeviceInfo(d.c_str(), &info, sizeof info);
         },
         "ro"},
        {"directory read", 5,
         [](const std::string &d) {
             int bytes;
             return KESTMTDGetPartitionInfo(d.c_str(), nullptr, 0, &bytes) == 6 ? 0 : -1;
         },
         "ro"},
        {"erase", 3, [](const std::string &d) { return KESTMTDErasePartition(d.c_str()); }, "rw"},
        {"range erase", 3, [](const std::string &d) { return KESTMTDErasePartitionRange(d.c_str(), 0, kBlock); }, "rw"},
        {"lock", 3, [](const std::string &d) { return KESTMTDILock(d.c_str(), 1); }, "rw"},
        {"unlock", 3, [](const std::string &d) { return KESTMTDUnlock(d.c_str()); }, "rw"},
        {"partition move", 3,
         [](const std::string &d) { return KESTMTDModifyPartitionSize(d.c_str(), 0x7A0000, 0x40000); }, "rw"},
        {"FIS entry", 5,
         [](const std::string &d) {
             const MTD_FIS_ENTRY entry = Entry("vendor", 0x7A0000, 0x40000, 0x100);
             return KESTMTDModifyFISEntry(d.c_str(), &entry);
         },
         "rw"},
    };
    // clang-format on
    for (const Case &c : cases) {
        ASSERT_TRUE(server_.Control("clear-log"));
        const size_t before = OpenDescriptors();
        EXPECT_EQ(c.call(Dev(c.dev)), 0) << c.what << "\n" << server_.Log();
        EXPECT_EQ(OpenDescriptors(), before) << c.what;
        const std::string log = server_.Log();
        const std::string open = "mtd" + std::to_string(c.dev) + " open ";
        EXPECT_TRUE(log.starts_with(open + c.mode + " -> ok\n")) << c.what << "\n" << log;
        EXPECT_EQ(log.find(open, 1), std::string::npos) << c.what << " opens once\n" << log;
    }
}

TEST_F(Mtd, TheNodeIsClosedOnEveryFailureAfterItsOpen)
{
    Serve(fsim::DefaultFlashSpec());
    using Call = int (*)(const std::string &);
    const Call info = [](const std::string &d) {
        mtd_info_user buf;
        return KESTMTDGetDeviceInfo(d.c_str(), &buf, sizeof buf);
    };
    const Call erase = [](const std::string &d) { return KESTMTDErasePartition(d.c_str()); };
    const Call first_block = [](const std::string &d) { return KESTMTDErasePartitionRange(d.c_str(), 0, kBlock); };
    const Call count = [](const std::string &d) {
        int bytes;
        return KESTMTDGetPartitionInfo(d.c_str(), nullptr, 0, &bytes);
    };
    struct Case {
        const char *what;
        const char *faults;
        int dev;
        Call call;
        // clang-format off
    } cases[] = {
        {"device information unreadable", "fault mtd1 getinfo 1 EIO", 1, info},
        {"erase: size unreadable", "fault mtd1 getinfo 1 EIO", 1, erase},
        {"erase refused", "fault mtd1 erase 1 EIO", 1, erase},
        {"range erase: size unreadable", "fault mtd1 getinfo 1 EIO", 1, first_block},
        {"range erase refused", "fault mtd1 erase 1 EIO", 1, first_block},
        {"range erase past the end", "", 1,
         [](const std::string &d) { return KESTMTDErasePartitionRange(d.c_str(), 0x1E0000, kBlock); }},
        {"lock: size unreadable", "fault mtd1 getinfo 1 EIO", 1,
         [](const std::string &d) { return KESTMTDILock(d.c_str(), 1); }},
        {"unlock refused", "fault mtd1 unlock 1 EIO", 1, [](const std::string &d) { return KESTMTDUnlock(d.c_str()); }},
        {"partition move refused", "fault mtd1 setpart 1 EIO", 1,
         [](const std::string &d) { return KESTMTDModifyPartitionSize(d.c_str(), 0x40000, 0x1E0000); }},
        {"FIS entry of no record", "", 5,
         [](const std::string &d) {
             const MTD_FIS_ENTRY entry = Entry("kernel", 0x40000, 0x1E0000, 0x100);
             return KESTMTDModifyFISEntry(d.c_str(), &entry);
         }},
        {"directory read error", "fault mtd5 read 2 EIO", 5, count},
        {"directory buffer too small", "", 5,
         [](const std::string &d) {
             FIS_DIR_ENTRY records[2];
             int bytes;
             return KESTMTDGetPartitionInfo(d.c_str(), records, sizeof records, &bytes);
         }},
    };
    // clang-format on
    for (const Case &c : cases) {
        ASSERT_TRUE(server_.Control(std::string("clear-faults\n") + c.faults));
        LogCapture log;
        const size_t before = OpenDescriptors();
        EXPECT_EQ(c.call(Dev(c.dev)), -1) << c.what;
        EXPECT_EQ(OpenDescriptors(), before) << c.what;
        EXPECT_EQ(log.messages().size(), 1u) << c.what << "\n" << log.Dump();
    }
}
