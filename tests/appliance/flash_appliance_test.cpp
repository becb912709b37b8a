// The boot flash inside the simulated appliance: "/dev/mtd0".."/dev/mtd5" served by the flash
// simulator, driven through the library's MTD functions and "/bin/dd" as the updater drives them.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "appliance_test.h"
#include "flash_appliance.h"
#include "flash_fis.h"
#include "flash_fixture.h"
#include "kest/mtd.h"
#include "test_support.h"

namespace fsim = kest::flashsim;

namespace {

using kest::test::ApplianceTest;
using kest::test::Inside;

constexpr uint32_t kBlock = 0x10000;
constexpr uint32_t kChunk = 0x80000;

// An appliance whose boot flash is the image built from setup, kept in dir.
struct FlashAppliance {
    FlashAppliance(const kest::test::TempDir &dir, const fsim::FlashSpec &setup, bool lock_all)
        : image_path(dir / "flash.img"), state_dir(dir.path()), geometry(setup.geometry)
    {
        EXPECT_TRUE(fsim::WriteImage(image_path, fsim::BuildImage(setup)));
        fsim::ApplianceFlash flash;
        flash.image = image_path;
        flash.geometry = setup.geometry;
        flash.lock_all = lock_all;
        flash.state_dir = state_dir;
        appliance.setup_hooks.push_back(fsim::FlashDevices(flash));
    }
    std::vector<uint8_t> Image() const { return fsim::ReadImage(image_path); }
    std::array<fsim::Window, fsim::kDeviceCount> Windows() const
    {
        std::array<fsim::Window, fsim::kDeviceCount> windows{};
        EXPECT_TRUE(fsim::ParseWindows(kest::test::ReadFile(state_dir + "/windows"), &windows));
        return windows;
    }

    std::string image_path, state_dir;
    fsim::Geometry geometry;
    kest::sim::ApplianceSpec appliance;
};

std::string AsText(const std::vector<uint8_t> &bytes) { return {bytes.begin(), bytes.end()}; }

int Sh(const std::string &command) { return system(command.c_str()); }

// One partition written as the updater writes it: moved to its place, unlocked, erased in
// 512 KiB ranges and then single blocks, copied with dd, read back, and entered in the directory.
void WritePartition(int dev, const char *name, uint32_t start, uint32_t size, const std::string &file)
{
    const std::string node = "/dev/mtd" + std::to_string(dev);
    ASSERT_EQ(KESTMTDModifyPartitionSize(node.c_str(), start, size), 0);
    ASSERT_EQ(KESTMTDUnlock(node.c_str()), 0);
    mtd_info_user info;
    ASSERT_EQ(KESTMTDGetDeviceInfo(node.c_str(), &info, sizeof info), 0);
    ASSERT_EQ(info.size, size);
    uint32_t at = 0;
    for (; at + kChunk <= info.size; at += kChunk) ASSERT_EQ(KESTMTDErasePartitionRange(node.c_str(), at, kChunk), 0);
    for (; at < info.size; at += info.erasesize) {
        ASSERT_EQ(KESTMTDErasePartitionRange(node.c_str(), at, info.erasesize), 0);
    }
    ASSERT_EQ(Sh("/bin/dd if=" + file + " of=" + node + " bs=16384 2>/dev/null"), 0);
    struct stat st;
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    ASSERT_EQ(Sh("/usr/bin/cmp -n " + std::to_string(st.st_size) + " " + file + " " + node), 0);
    MTD_FIS_ENTRY entry{};
    strncpy(entry.name, name, sizeof entry.name - 1);
    entry.start = start;
    entry.size = size;
    entry.datalen = static_cast<uint32_t>(st.st_size);
    ASSERT_EQ(KESTMTDModifyFISEntry("/dev/mtd5", &entry), 0);
}

}  // namespace

TEST_F(ApplianceTest, TheFisDirectoryOfDevMtd5IsCountedThenRead)
{
    for (uint32_t base : {0u, 0xF8000000u}) {
        kest::test::TempDir dir;
        FlashAppliance flash(dir, fsim::DefaultFlashSpec(base), false);
        Inside(flash.appliance, [base] {
            int bytes = -1;
            ASSERT_EQ(KESTMTDGetPartitionInfo("/dev/mtd5", nullptr, 0, &bytes), 6);
            std::vector<FIS_DIR_ENTRY> records(6);
            ASSERT_EQ(KESTMTDGetPartitionInfo("/dev/mtd5", records.data(), bytes, &bytes), 6);
            const fsim::FlashSpec setup = fsim::DefaultFlashSpec(base);
            for (int i = 0; i < 6; ++i) {
                EXPECT_EQ(kest::FisEntryName(records[i]), setup.parts[i].name);
                EXPECT_EQ(records[i].start, base + setup.parts[i].offset);
                EXPECT_EQ(records[i].size, setup.parts[i].size);
            }
            mtd_info_user info;
            ASSERT_EQ(KESTMTDGetDeviceInfo("/dev/mtd5", &info, sizeof info), 0);
            EXPECT_EQ(info.erasesize, kBlock);
            struct stat st;
            ASSERT_EQ(stat("/dev/mtd2", &st), 0);
            EXPECT_EQ(st.st_size, 0x580000);
        });
    }
}

TEST_F(ApplianceTest, ARebalancedLayoutIsWrittenIntoLockedFlash)
{
    const uint32_t base = 0xF8000000;
    kest::test::TempDir dir;
    FlashAppliance flash(dir, fsim::DefaultFlashSpec(base), /*lock_all=*/true);
    // zImage outgrows its partition by two blocks, which rd.gz gives up.
    const std::vector<uint8_t> kernel = fsim::PartitionImage("new zImage", 0x1F8000);
    const std::vector<uint8_t> ramdisk = fsim::PartitionImage("new rd.gz", 0x400000);
    flash.appliance.AddFile("/tmp/zImage", AsText(kernel));
    flash.appliance.AddFile("/tmp/rd.bin", AsText(ramdisk));
    const std::vector<uint8_t> before = flash.Image();

    Inside(flash.appliance, [base] {
        WritePartition(1, "zImage", base + 0x040000, 0x200000, "/tmp/zImage");
        WritePartition(2, "rd.gz", base + 0x240000, 0x560000, "/tmp/rd.bin");
    });

    const std::vector<uint8_t> after = flash.Image();
    EXPECT_TRUE(fsim::CheckWindows(after, flash.geometry, flash.Windows()).empty());
    EXPECT_TRUE(std::equal(kernel.begin(), kernel.end(), after.begin() + 0x040000));
    EXPECT_TRUE(std::equal(ramdisk.begin(), ramdisk.end(), after.begin() + 0x240000));
    EXPECT_TRUE(std::all_of(after.begin() + 0x240000 + ramdisk.size(), after.begin() + 0x7A0000,
                            [](uint8_t b) { return b == 0xFF; }));
    // RedBoot and the fixed partitions are as they were.
    EXPECT_TRUE(std::equal(before.begin(), before.begin() + 0x40000, after.begin()));
    EXPECT_TRUE(std::equal(before.begin() + 0x7A0000, before.begin() + 0x7F0000, after.begin() + 0x7A0000));
    const std::vector<fsim::FisRecord> records = fsim::ReadFisDirectory(after.data(), after.size(), 0x7F0000);
    ASSERT_EQ(records.size(), 6u);
    EXPECT_EQ(records[1].datalen, kernel.size());
    EXPECT_EQ(records[2].start, base + 0x240000);
    // While zImage had grown and rd.gz not yet moved, the two overlapped.
    EXPECT_NE(kest::test::ReadFile(dir / "log").find("mtd1 setpart 0xF8040000 0x00200000 -> ok overlaps mtd2"),
              std::string::npos);
}

TEST_F(ApplianceTest, ARollbackFromDdBackupsLeavesTheFlashAsItWas)
{
    const uint32_t base = 0xF8000000;
    kest::test::TempDir dir;
    FlashAppliance flash(dir, fsim::DefaultFlashSpec(base), /*lock_all=*/true);
    flash.appliance.AddFile("/tmp/zImage", AsText(fsim::PartitionImage("new zImage", 0x1F8000)));
    flash.appliance.AddFile("/tmp/rd.bin", AsText(fsim::PartitionImage("new rd.gz", 0x400000)));
    const std::vector<uint8_t> saved = flash.Image();

    Inside(flash.appliance, [base] {
        int bytes = 0;
        ASSERT_EQ(KESTMTDGetPartitionInfo("/dev/mtd5", nullptr, 0, &bytes), 6);
        std::vector<FIS_DIR_ENTRY> old(6);
        ASSERT_EQ(KESTMTDGetPartitionInfo("/dev/mtd5", old.data(), bytes, &bytes), 6);
        ASSERT_EQ(Sh("mkdir -p /tmp/b@ckup"), 0);
        for (int dev = 0; dev < 6; ++dev) {
            const std::string name(kest::FisEntryName(old[dev]));
            ASSERT_EQ(Sh("/bin/dd if=\"/dev/mtd" + std::to_string(dev) + "\" of=\"/tmp/b@ckup/mtd_" + name +
                         "\" bs=16384 2>/dev/null"),
                      0);
        }
        WritePartition(1, "zImage", base + 0x040000, 0x200000, "/tmp/zImage");
        WritePartition(2, "rd.gz", base + 0x240000, 0x560000, "/tmp/rd.bin");

        for (int dev : {1, 2}) {
            const std::string node = "/dev/mtd" + std::to_string(dev);
            const FIS_DIR_ENTRY &r = old[dev];
            ASSERT_EQ(KESTMTDModifyPartitionSize(node.c_str(), r.start, r.size), 0);
            ASSERT_EQ(KESTMTDUnlock(node.c_str()), 0);
            ASSERT_EQ(KESTMTDErasePartition(node.c_str()), 0);
            const std::string name(kest::FisEntryName(r));
            ASSERT_EQ(Sh("/bin/dd if=\"/tmp/b@ckup/mtd_" + name + "\" of=\"" + node + "\" bs=131072 2>/dev/null"), 0);
            MTD_FIS_ENTRY entry{};
            memcpy(entry.name, name.data(), std::min<size_t>(name.size(), 15));
            entry.start = r.start;
            entry.size = r.size;
            entry.datalen = r.datalen;
            ASSERT_EQ(KESTMTDModifyFISEntry("/dev/mtd5", &entry), 0);
        }
    });

    const std::vector<uint8_t> after = flash.Image();
    EXPECT_EQ(fsim::FirstDifference(after, saved), -1);
    EXPECT_TRUE(fsim::CheckWindows(after, flash.geometry, flash.Windows()).empty());
}

TEST_F(ApplianceTest, TheDeviceNodesLockAndEraseUpToTheirEnd)
{
    kest::test::TempDir dir;
    FlashAppliance flash(dir, fsim::DefaultFlashSpec(), false);
    Inside(flash.appliance, [] {
        // "RedBoot Config": one block.
        EXPECT_EQ(KESTMTDErasePartitionRange("/dev/mtd4", 0x10000, kBlock), -1);
        EXPECT_EQ(KESTMTDErasePartitionRange("/dev/mtd4", 0, kBlock + 1), -1);
        EXPECT_EQ(KESTMTDErasePartitionRange("/dev/mtd4", 0, kBlock), 0);
        ASSERT_EQ(KESTMTDILock("/dev/mtd4", 1), 0);
        EXPECT_EQ(KESTMTDErasePartition("/dev/mtd4"), -1);
        ASSERT_EQ(KESTMTDILock("/dev/mtd4", 2), 0);
        EXPECT_EQ(KESTMTDErasePartition("/dev/mtd4"), 0);
    });
    const std::vector<uint8_t> image = flash.Image();
    EXPECT_TRUE(std::all_of(image.begin() + 0x7E0000, image.begin() + 0x7F0000, [](uint8_t b) { return b == 0xFF; }));
    const std::string log = kest::test::ReadFile(dir / "log");
    EXPECT_NE(log.find("mtd4 erase 0x00000000 0x00010000 -> EROFS"), std::string::npos) << log;
    // The refused ranges never reached the driver.
    EXPECT_EQ(log.find("mtd4 erase 0x00010000"), std::string::npos) << log;
}

// The flash stands for a driver in the kernel, which never waits for a processor behind the
// programs that call it: its server runs ahead of the commands, so a busy machine slows the
// commands and not the simulated flash (the speed bench relies on it).
TEST_F(ApplianceTest, TheFlashServerGoesBeforeTheCommandsItServes)
{
    kest::test::TempDir dir;
    FlashAppliance flash(dir, fsim::DefaultFlashSpec(0), false);
    Inside(flash.appliance, [] {
        // The nice value is field 19 of /proc/PID/stat, counted after the command name's ")".
        const auto nice = [](const std::string &pid) {
            const std::string stat = kest::test::ReadFile("/proc/" + pid + "/stat");
            std::istringstream fields(stat.substr(stat.rfind(')') + 2));
            std::string field;
            for (int i = 3; i <= 19; ++i) fields >> field;
            return std::stoi(field);
        };
        std::vector<int> servers;
        for (const auto &entry : std::filesystem::directory_iterator("/proc")) {
            const std::string pid = entry.path().filename();
            if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
            if (kest::test::ReadFile("/proc/" + pid + "/comm") == "kest-flashsim\n") servers.push_back(nice(pid));
        }
        ASSERT_EQ(servers.size(), 1u);
        EXPECT_LT(servers[0], nice("self"));
    });
}
