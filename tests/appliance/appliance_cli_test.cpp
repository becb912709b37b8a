// The launcher's command line, and the launcher program end to end.
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "build_paths.h"
#include "appliance_test.h"

namespace kest::sim {
namespace {

using test::ApplianceTest;

std::vector<std::string> Args(std::initializer_list<const char *> list) { return {list.begin(), list.end()}; }

TEST(ApplianceCommandLine, OptionsChangeTheDefaultAppliance)
{
    ApplianceSpec setup;
    std::vector<std::string> command;
    std::string error = ParseCommandLine(Args({"run",
                                               "--version",
                                               "buildnumber=7001",
                                               "--info",
                                               "support_dual_head=YES",
                                               "--unique",
                                               "kest_x",
                                               "--os-name",
                                               "NVR",
                                               "--switch",
                                               "supportraid",
                                               "--unset-version",
                                               "productversion",
                                               "--disk-version",
                                               "buildnumber=6900",
                                               "--package",
                                               "A",
                                               "--package",
                                               "B",
                                               "--network-install",
                                               "--partition",
                                               "1:63:530082:83:ext4",
                                               "--partition",
                                               "3:1333332:4096:fd",
                                               "--md0-size",
                                               "300M",
                                               "--volume",
                                               "/volume1:64M",
                                               "--volume",
                                               "/volumeUSB1:1G:ro",
                                               "--bind",
                                               "/src:/volume1/upd@te:ro",
                                               "--copy",
                                               "/etc:/b",  // a copy's source must exist
                                               "--file",
                                               "/usr/kest/x=a=b",
                                               "--fail-syscall",
                                               "405:EPERM",
                                               "--fail-syscall",
                                               "fchdir:5",
                                               "--out",
                                               "/o",
                                               "--collect",
                                               "/volume1",
                                               "--collect-device",
                                               "sda1",
                                               "--",
                                               "/bin/sh",
                                               "-c",
                                               "exit 3"}),
                                         setup, command);
    ASSERT_EQ("", error);
    EXPECT_EQ(Args({"/bin/sh", "-c", "exit 3"}), command);
    EXPECT_EQ("majorversion=\"5\"\nminorversion=\"2\"\nbuildphase=\"0\"\nbuildnumber=\"7001\"\n",
              setup.system.version.Text());
    EXPECT_EQ("unique=\"kest_x\"\nos_name=\"NVR\"\nsupport_dual_head=\"YES\"\nsupportraid=\"yes\"\n",
              setup.system.kestinfo.Text());
    ASSERT_TRUE(setup.disk_system.has_value());
    EXPECT_EQ("6900", setup.disk_system->version.Get("buildnumber").value_or(""));
    EXPECT_EQ("7001", setup.system.version.Get("buildnumber").value_or(""));
    EXPECT_EQ(Args({"A", "B"}), setup.packages);
    EXPECT_TRUE(setup.network_install);
    ASSERT_EQ(2u, setup.disk.partitions.size());
    EXPECT_EQ(63u, setup.disk.partitions[0].start);
    EXPECT_EQ(530082u, setup.disk.partitions[0].sectors);
    EXPECT_EQ("ext4", setup.disk.partitions[0].fs);
    EXPECT_EQ(3, setup.disk.partitions[1].number);
    EXPECT_EQ(0xfd, setup.disk.partitions[1].type_id);
    EXPECT_EQ("", setup.disk.partitions[1].fs);
    EXPECT_EQ(300 * MiB, setup.md0_bytes);
    ASSERT_EQ(2u, setup.volumes.size());
    EXPECT_EQ(64 * MiB, setup.volumes[0].size);
    EXPECT_FALSE(setup.volumes[0].read_only);
    EXPECT_EQ("/volumeUSB1", setup.volumes[1].path);
    EXPECT_EQ(GiB, setup.volumes[1].size);
    EXPECT_TRUE(setup.volumes[1].read_only);
    ASSERT_EQ(2u, setup.binds.size());
    EXPECT_EQ("/src", setup.binds[0].host_path);
    EXPECT_EQ("/volume1/upd@te", setup.binds[0].path);
    EXPECT_TRUE(setup.binds[0].read_only);
    EXPECT_FALSE(setup.binds[0].copy);
    EXPECT_TRUE(setup.binds[1].copy);
    EXPECT_EQ("/etc", setup.binds[1].host_path);
    ASSERT_EQ(1u, setup.files.size());
    EXPECT_EQ("/usr/kest/x", setup.files[0].path);
    EXPECT_EQ("a=b", setup.files[0].content);
    ASSERT_EQ(2u, setup.faults.size());
    EXPECT_EQ(405, setup.faults[0].nr);
    EXPECT_EQ(EPERM, setup.faults[0].err);
    EXPECT_EQ(SYS_fchdir, setup.faults[1].nr);
    EXPECT_EQ(EIO, setup.faults[1].err);
    EXPECT_EQ("/o", setup.output_dir);
    EXPECT_EQ(Args({"/volume1"}), setup.collect);
    EXPECT_EQ(Args({"sda1"}), setup.collect_devices);
}

TEST(ApplianceCommandLine, FaultsByArgumentAndRecordedCalls)
{
    ApplianceSpec setup;
    std::vector<std::string> command;
    ASSERT_EQ("", ParseCommandLine(Args({"run", "--fail-syscall", "405=0:EPERM", "--fail-syscall", "405:EIO",
                                         "--record-syscall", "405", "--record-syscall", "fchdir", "--", "true"}),
                                   setup, command));
    ASSERT_EQ(2u, setup.faults.size());
    EXPECT_EQ(405, setup.faults[0].nr);
    EXPECT_EQ(EPERM, setup.faults[0].err);
    EXPECT_EQ(std::optional<uint64_t>(0), setup.faults[0].arg);
    EXPECT_EQ(EIO, setup.faults[1].err);
    EXPECT_EQ(std::nullopt, setup.faults[1].arg);
    EXPECT_EQ((std::vector<long>{405, SYS_fchdir}), setup.record_syscalls);
}

TEST(ApplianceCommandLine, CommandMayFollowTheOptionsWithoutDashes)
{
    ApplianceSpec setup;
    std::vector<std::string> command;
    ASSERT_EQ("", ParseCommandLine(Args({"run", "--no-volume", "--host-tools", "true", "--x"}), setup, command));
    EXPECT_EQ(Args({"true", "--x"}), command);
    EXPECT_TRUE(setup.volumes.empty());
    EXPECT_EQ("", setup.cksum_tool);
    EXPECT_EQ("", setup.sfdisk_tool);
}

TEST(ApplianceCommandLine, MalformedOptionsAreRefused)
{
    struct Case {
        std::vector<std::string> args;
        const char *error;
        // clang-format off
    } cases[] = {
        {Args({"start", "--", "true"}), "expected \"run\""},
        {Args({"run", "--version", "buildnumber"}), "expected KEY=VALUE"},
        {Args({"run", "--version"}), "needs a value"},
        {Args({"run", "--partition", "1:63", "--", "true"}), "N:START:SECTORS"},
        {Args({"run", "--partition", "1:63:x", "--", "true"}), "bad numbers"},
        {Args({"run", "--partition", "1:63:100:1ff", "--", "true"}), "bad partition id"},
        {Args({"run", "--volume", "/volume1:12Q", "--", "true"}), "bad size"},
        {Args({"run", "--volume", "/volume1:1M:rw", "--", "true"}), "expected \"ro\""},
        {Args({"run", "--fail-syscall", "405", "--", "true"}), "CALL[=ARG]:ERRNO"},
        {Args({"run", "--fail-syscall", "405=:EPERM", "--", "true"}), "bad argument \"\""},
        {Args({"run", "--fail-syscall", "405=-1:EPERM", "--", "true"}), "bad argument \"-1\""},
        {Args({"run", "--fail-syscall", "405=1x:EPERM", "--", "true"}), "bad argument \"1x\""},
        {Args({"run", "--record-syscall", "no_such_call", "--", "true"}), "unknown system call"},
        {Args({"run", "--fail-syscall", "no_such_call:EIO", "--", "true"}), "unknown system call"},
        {Args({"run", "--fail-syscall", "405:EWHAT", "--", "true"}), "unknown errno"},
        {Args({"run", "--md0-size", "-1", "--", "true"}), "bad size"},
        {Args({"run", "--bogus", "x", "--", "true"}), "unknown option --bogus"},
        {Args({"run", "--network-install", "--"}), "no command"},
    };
    // clang-format on
    for (const auto &c : cases) {
        ApplianceSpec setup;
        std::vector<std::string> command;
        std::string error = ParseCommandLine(c.args, setup, command);
        EXPECT_NE(std::string::npos, error.find(c.error)) << c.args[1] << ": " << error;
    }
}

// The program: its output passes through and its exit status is the command's.
TEST_F(ApplianceTest, LauncherProgramPassesStatusAndOutputThrough)
{
    struct Case {
        const char *options, *script;
        std::string out;
        int exit_code;
        // clang-format off
    } cases[] = {
        {"--version buildnumber=7001", "grep buildnumber /etc.defaults/VERSION; exit 7", "buildnumber=\"7001\"\n", 7},
        {"--switch supportraid --md0-size 1M", "blockdev --getsize64 /dev/md0", "1048576\n", 0},
        {"", "kill -KILL $$", "", 128 + SIGKILL},
        {"--partition 1:10:10:83:ext9", "true", "", 2},  // refused before anything is built
    };
    // clang-format on
    for (const auto &c : cases) {
        std::string line = std::string(KEST_APPLIANCE_LAUNCHER) + " run " + c.options + " -- /bin/sh -c '" + c.script +
                           "' 2>/dev/null";
        FILE *p = popen(line.c_str(), "r");
        ASSERT_NE(nullptr, p);
        std::string out;
        char buf[256];
        while (fgets(buf, sizeof buf, p)) out += buf;
        int status = pclose(p);
        EXPECT_EQ(c.out, out) << line;
        EXPECT_TRUE(WIFEXITED(status)) << line;
        EXPECT_EQ(c.exit_code, WEXITSTATUS(status)) << line;
    }
}

// Without root the appliance tests say why in one line: skipped, or failed under CI.
TEST_F(ApplianceTest, WithoutRootTheTestsSkipOrFailUnderCi)
{
    struct Case {
        const char *ci;
        int exit_status;
        const char *verdict;
    } cases[] = {{nullptr, 0, "[  SKIPPED ]"}, {"true", 1, "[  FAILED  ]"}};
    for (const auto &c : cases) {
        int out[2];
        ASSERT_EQ(0, pipe(out));
        pid_t pid = fork();
        ASSERT_LE(0, pid);
        if (pid == 0) {
            dup2(out[1], 1);
            dup2(out[1], 2);
            if (c.ci)
                setenv("CI", c.ci, 1);
            else
                unsetenv("CI");
            // Run as one share of the appliance tests, this program has its share in the environment:
            // the test it starts again is no share's.
            unsetenv("GTEST_TOTAL_SHARDS");
            unsetenv("GTEST_SHARD_INDEX");
            if (setgid(65534) != 0 || setuid(65534) != 0) _exit(126);
            execl("/proc/self/exe", "appliance_tests", "--gtest_filter=ApplianceTest.ExitStatusIsTheCommands",
                  static_cast<char *>(nullptr));
            _exit(127);
        }
        close(out[1]);
        std::string output;
        char buf[4096];
        ssize_t n;
        while ((n = read(out[0], buf, sizeof buf)) > 0) output.append(buf, static_cast<size_t>(n));
        close(out[0]);
        int status = 0;
        ASSERT_EQ(pid, waitpid(pid, &status, 0));
        ASSERT_TRUE(WIFEXITED(status));
        if (WEXITSTATUS(status) == 127) GTEST_SKIP() << "this test program is out of reach of the user nobody";
        EXPECT_EQ(c.exit_status, WEXITSTATUS(status)) << output;
        EXPECT_NE(std::string::npos,
                  output.find("simulated appliance unavailable (not root): it needs root, /dev/fuse and loop devices"))
            << output;
        EXPECT_NE(std::string::npos, output.find(c.verdict)) << output;
    }
}

}  // namespace
}  // namespace kest::sim
