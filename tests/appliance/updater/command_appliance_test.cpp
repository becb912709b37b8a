// Mounting the system partition at "/tmpRoot" and unmounting it, on an appliance's real disk.
#include <cerrno>
#include <csignal>
#include <sys/mount.h>
#include <sys/stat.h>

#include "command.h"
#include "updater_appliance_fixture.h"

namespace {

using kest::sim::ApplianceSpec;
using kest::test::ApplianceTest;
using kest::test::Inside;
using kest::test::LogCapture;
using kest::test::Mounted;

// How many lines of the mount table name this device at this mount point.
int MountsOf(const std::string &device, const std::string &path)
{
    std::string table = kest::test::ReadFile("/proc/mounts");
    std::string needle = device + " " + path + " ";
    int count = 0;
    for (size_t at = table.find(needle); at != std::string::npos; at = table.find(needle, at + 1)) {
        if (at == 0 || table[at - 1] == '\n') ++count;
    }
    return count;
}

TEST_F(ApplianceTest, MountRootPartitionCreatesTheDirectoryAndMounts)
{
    Inside(ApplianceSpec{}, [] {
        EXPECT_EQ(UPDTMountRootPartition("/dev/sda1"), 0);
        EXPECT_EQ(MountsOf("/dev/sda1", "/tmpRoot"), 1);
        struct stat st {};
        EXPECT_EQ(stat("/tmpRoot/etc.defaults/VERSION", &st), 0);
    });
}

TEST_F(ApplianceTest, MountRootPartitionLeavesTheSameDeviceAlone)
{
    Inside(ApplianceSpec{}, [] {
        ASSERT_EQ(UPDTMountRootPartition("/dev/sda1"), 0);
        LogCapture log;
        EXPECT_EQ(UPDTMountRootPartition("/dev/sda1"), 0);
        EXPECT_TRUE(log.Contains("already mounted. dev=/dev/sda1, path=/tmpRoot")) << log.Dump();
        EXPECT_EQ(MountsOf("/dev/sda1", "/tmpRoot"), 1);
    });
}

TEST_F(ApplianceTest, MountRootPartitionMountsAnotherDeviceOverIt)
{
    Inside(ApplianceSpec{}, [] {
        ASSERT_EQ(UPDTMountRootPartition("/dev/sda4"), 0);
        LogCapture log;
        EXPECT_EQ(UPDTMountRootPartition("/dev/sda1"), 0);
        EXPECT_FALSE(log.Contains("already mounted")) << log.Dump();
        EXPECT_EQ(MountsOf("/dev/sda1", "/tmpRoot"), 1);
    });
}

TEST_F(ApplianceTest, MountRootPartitionReportsTheMountStatus)
{
    Inside(ApplianceSpec{}, [] {
        LogCapture log;
        // Partition 3 holds no file system.
        int status = UPDTMountRootPartition("/dev/sda3");
        EXPECT_NE(status, 0);
        EXPECT_LT(status, 256);
        EXPECT_TRUE(log.Contains("mount root partition failed. devPath=/dev/sda3, path=/tmpRoot")) << log.Dump();
        EXPECT_FALSE(Mounted("/tmpRoot"));
    });
}

TEST_F(ApplianceTest, MountRootPartitionTakesTheDevicePathAsOneArgument)
{
    Inside(ApplianceSpec{}, [] {
        EXPECT_NE(UPDTMountRootPartition("/dev/sda1 /tmp; touch /tmp/planted"), 0);
        struct stat st {};
        EXPECT_NE(stat("/tmp/planted", &st), 0);
        EXPECT_FALSE(Mounted("/tmpRoot"));
    });
}

// Puts a program that is killed by SIGKILL as soon as it starts in place of `program`, in the
// appliance's own mount namespace.
bool ReplaceWithKilledProgram(const char *program)
{
    const char *script = "/tmp/killed-by-signal";
    kest::test::WriteFile(script, "#!/bin/sh\nkill -9 $$\n");
    return chmod(script, 0755) == 0 && mount(script, program, nullptr, MS_BIND, nullptr) == 0;
}

TEST_F(ApplianceTest, CommandEndedBySignalIsNeverReportedAsSuccess)
{
    struct Case {
        const char *name;
        const char *program;
        int (*call)();
    } cases[] = {
        {"mount", "/bin/mount", [] { return UPDTMountRootPartition("/dev/sda1"); }},
        {"umount", "/bin/umount", [] { return UPDTUmount("/tmpRoot"); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Inside(ApplianceSpec{}, [&] {
            if (std::string(c.name) == "umount") {
                ASSERT_EQ(UPDTMountRootPartition("/dev/sda1"), 0);
            }
            ASSERT_TRUE(ReplaceWithKilledProgram(c.program));
            // 128 + the signal, as a shell reports a command that a signal ended.
            EXPECT_EQ(c.call(), 128 + SIGKILL);
        });
    }
}

// /tmpRoot with the system partition and a second mount inside it.
bool MountTree()
{
    if (UPDTMountRootPartition("/dev/sda1") != 0) return false;
    if (mkdir("/tmpRoot/inner", 0755) != 0 && errno != EEXIST) return false;
    return mount("none", "/tmpRoot/inner", "tmpfs", 0, nullptr) == 0;
}

TEST_F(ApplianceTest, UmountIsRecursiveInNormalMode)
{
    Inside(ApplianceSpec{}, [] {
        ASSERT_TRUE(MountTree());
        EXPECT_EQ(UPDTUmount("/tmpRoot"), 0);
        EXPECT_FALSE(Mounted("/tmpRoot"));
        EXPECT_FALSE(Mounted("/tmpRoot/inner"));
    });
}

TEST_F(ApplianceTest, UmountIsForcedButNotRecursiveInTheInstaller)
{
    ApplianceSpec setup;
    setup.network_install = true;
    Inside(setup, [] {
        gIsNetInstall = 1;
        ASSERT_TRUE(MountTree());
        // A forced unmount of the outer mount alone fails while the inner one holds it.
        EXPECT_NE(UPDTUmount("/tmpRoot"), 0);
        EXPECT_TRUE(Mounted("/tmpRoot"));
        ASSERT_EQ(umount("/tmpRoot/inner"), 0);
        EXPECT_EQ(UPDTUmount("/tmpRoot"), 0);
        EXPECT_FALSE(Mounted("/tmpRoot"));
    });
}

}  // namespace
