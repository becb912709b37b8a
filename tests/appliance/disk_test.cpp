#include "kest/volume.h"
#include "appliance_test.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <sys/stat.h>
#include <syslog.h>

using kest::sim::ApplianceSpec;
using kest::sim::PartitionSpec;
using kest::test::Inside;

namespace {

using ApplianceDisk = kest::test::ApplianceTest;

TEST_F(ApplianceDisk, SystemDeviceByModel)
{
    struct Case {
        bool raid;
        const char *device;
    };
    for (const Case &c : {Case{false, "/dev/sda1"}, Case{true, "/dev/md0"}}) {
        ApplianceSpec setup;
        if (c.raid) setup.EnableSwitch("supportraid");
        Inside(setup, [&] {
            char path[32] = "untouched";
            EXPECT_EQ(KESTDiskSysDevicePathGet(path, sizeof(path)), 0);
            EXPECT_STREQ(path, c.device);
            struct stat st;
            EXPECT_TRUE(stat(path, &st) == 0 && S_ISBLK(st.st_mode)) << path << " is no block device here";
            char small[5];
            EXPECT_EQ(KESTDiskSysDevicePathGet(small, sizeof(small)), 0);
            EXPECT_STREQ(small, "/dev");
        });
    }
}

TEST_F(ApplianceDisk, SystemDeviceRefusesNoBuffer)
{
    Inside(ApplianceSpec{}, [] {
        kest::test::LogCapture log;
        char path[8] = "x";
        EXPECT_EQ(KESTDiskSysDevicePathGet(nullptr, 32), -1);
        EXPECT_EQ(KESTDiskSysDevicePathGet(path, 0), -1);
        EXPECT_EQ(KESTDiskSysDevicePathGet(path, -8), -1);
        EXPECT_STREQ(path, "x");
        EXPECT_TRUE(log.Contains("disk/disk_sys_device_path_get.cpp:", LOG_ERR) &&
                    log.Contains(" out put szDevPath can not be NULL and path length can't be zero", LOG_ERR))
            << log.Dump();
    });
}

TEST_F(ApplianceDisk, PartitionQueryReadsTheRealPartitionTable)
{
    ApplianceSpec setup;
    if (setup.sfdisk_tool.empty()) GTEST_SKIP() << "the stand-in sfdisk is not built";
    // clang-format off
    setup.disk.partitions = {
        PartitionSpec{1, 2048, 262144, 0xFD, "ext4", {}},
        PartitionSpec{3, 264192, 131072, 0x83, "", {}},
        PartitionSpec{4, 395264, 65536, 0x0C, "ext2", {}},
    };
    // clang-format on
    Inside(setup, [] {
        struct Want {
            int number;
            const char *disk;
            int64_t size;
            uint64_t start;
            int32_t id;
        };
        // clang-format off
        const Want wants[] = {
            {1, "/dev/sda", 262144, 2048, 0xFD},
            {1, "sda", 262144, 2048, 0xFD},
            {3, "/dev/sda", 131072, 264192, 0x83},
            {4, "sda", 65536, 395264, 0x0C},
            {2, "sda", -1, 0, 0},   // no such partition
            {1, "sdz", -1, 0, 0},   // no such disk
        };
        // clang-format on
        for (const Want &w : wants) {
            uint64_t start = 0;
            int32_t id = 0;
            const std::string what = std::string(w.disk) + " partition " + std::to_string(w.number);
            EXPECT_EQ(RCPartitionConfigs(w.number, w.disk, &start, &id), w.size) << what;
            if (w.size < 0) continue;
            EXPECT_EQ(start, w.start) << what;
            EXPECT_EQ(id, w.id) << what;
        }
    });
}

}  // namespace
