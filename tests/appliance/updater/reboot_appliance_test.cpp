// The reboot replacement in the appliance: the files of "/sbin" before and after each operation, the
// power-on programmed into the BIOS stand-in when started as "reboot", and the environment daemon.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <libgen.h>
#include <linux/sched.h>
#include <optional>
#include <string>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <syslog.h>
#include <thread>
#include <vector>
#include <unistd.h>

#include "appliance_test.h"
#include "devsim_appliance.h"
#include "sleep_seam.h"
#include "test_support.h"
#include "updater_reboot.h"

using kest::sim::ApplianceSpec;
using kest::test::ApplianceTest;
using kest::test::Contents;
using kest::test::Inside;
using kest::test::kBiosLog;
using kest::test::ReadFile;
using kest::test::WriteFile;

namespace {

constexpr const char *kPoweroffRan = "/run/poweroff.ran";

// What a path is: "link -> TARGET", "file CONTENT", or "missing".
std::string DescribePath(const char *path)
{
    struct stat st;
    if (lstat(path, &st) != 0) return "missing";
    if (S_ISLNK(st.st_mode)) {
        char target[256] = {};
        const ssize_t n = readlink(path, target, sizeof target - 1);
        return "link -> " + std::string(target, n > 0 ? static_cast<size_t>(n) : 0);
    }
    return "file " + ReadFile(path);
}

// A writable "/sbin" of the appliance's own with the system's commands as this machine has them:
// reboot, halt and power-off are links to one program; power-off only leaves a mark when run.
void PrivateSbin()
{
    ASSERT_EQ(0, mount("tmpfs", "/sbin/", "tmpfs", 0, "mode=0755"));
    ASSERT_EQ(0, symlink("/bin/systemctl", "/sbin/reboot"));
    ASSERT_EQ(0, symlink("/bin/systemctl", "/sbin/halt"));
    WriteFile("/sbin/poweroff", std::string("#!/bin/sh\necho ran > ") + kPoweroffRan + "\n");
    ASSERT_EQ(0, chmod("/sbin/poweroff", 0755));
    // The patch directory holds the program as "updater".
    ASSERT_EQ(0, mkdir("/tmp/patch", 0755));
    WriteFile("/tmp/patch/updater", "UPDATER");
    ASSERT_EQ(0, chdir("/tmp/patch"));
}

struct SbinState {
    std::string reboot, backup, halt, poweroff;
};

SbinState Sbin()
{
    return {DescribePath("/sbin/reboot"), DescribePath("/sbin/reboot.bak"), DescribePath("/sbin/halt"),
            DescribePath("/sbin/poweroff")};
}

void ExpectSbin(const SbinState &want, const char *when)
{
    const SbinState got = Sbin();
    EXPECT_EQ(want.reboot, got.reboot) << when;
    EXPECT_EQ(want.backup, got.backup) << when;
    EXPECT_EQ(want.halt, got.halt) << when;
    EXPECT_EQ(want.poweroff, got.poweroff) << when;
}

const char *kPoweroffScript = "file #!/bin/sh\necho ran > /run/poweroff.ran\n";

TEST_F(ApplianceTest, ReplaceAndRestoreOnTheInstalledSystem)
{
    Inside(ApplianceSpec{}, [] {
        PrivateSbin();
        kest::test::LogCapture log;
        ASSERT_EQ(0, UPDTReplaceReboot()) << log.Dump();
        // Halt and power-off keep naming what the system's reboot named.
        ExpectSbin({"file UPDATER", "link -> /bin/systemctl", "link -> /bin/systemctl", "link -> /bin/systemctl"},
                   "replaced");
        ASSERT_EQ(0, UPDTRestoreReboot()) << log.Dump();
        ExpectSbin({"link -> /bin/systemctl", "missing", "link -> /sbin/reboot", "link -> /sbin/reboot"}, "restored");
        EXPECT_TRUE(log.messages().empty()) << log.Dump();
        // Twice does no harm: the second finds no backup.
        EXPECT_EQ(-1, UPDTRestoreReboot());
        EXPECT_TRUE(log.Contains("updater_reboot.cpp:", LOG_ERR)) << log.Dump();
        EXPECT_TRUE(log.Contains(" backup file does not exist.", LOG_ERR)) << log.Dump();
        ExpectSbin({"link -> /bin/systemctl", "missing", "link -> /sbin/reboot", "link -> /sbin/reboot"}, "again");
    });
}

TEST_F(ApplianceTest, InstallerEnvironmentLeavesHaltAndPoweroffAlone)
{
    ApplianceSpec setup;
    setup.network_install = true;
    Inside(setup, [] {
        PrivateSbin();
        ASSERT_EQ(0, UPDTReplaceReboot());
        ExpectSbin({"file UPDATER", "link -> /bin/systemctl", "link -> /bin/systemctl", kPoweroffScript}, "replaced");
        ASSERT_EQ(0, UPDTRestoreReboot());
        ExpectSbin({"link -> /bin/systemctl", "missing", "link -> /bin/systemctl", kPoweroffScript}, "restored");
    });
}

TEST_F(ApplianceTest, SecondReplacementKeepsTheSavedRebootProgram)
{
    Inside(ApplianceSpec{}, [] {
        PrivateSbin();
        ASSERT_EQ(0, UPDTReplaceReboot());
        kest::test::LogCapture log;
        EXPECT_EQ(-1, UPDTReplaceReboot());
        EXPECT_TRUE(log.Contains("reboot binary is already replaced.", LOG_ERR)) << log.Dump();
        ExpectSbin({"file UPDATER", "link -> /bin/systemctl", "link -> /bin/systemctl", "link -> /bin/systemctl"},
                   "after the second");
    });
}

TEST_F(ApplianceTest, ReplacementStopsAtItsFirstFailure)
{
    struct Case {
        const char *name;
        void (*prepare)();
        int result;
        const char *message;
        SbinState after;
        // clang-format off
    } cases[] = {
        {"no reboot program", [] { unlink("/sbin/reboot"); }, -1, " failed to backup reboot binary.",
         {"missing", "missing", "link -> /bin/systemctl", kPoweroffScript}},
        {"no power-off", [] { unlink("/sbin/poweroff"); }, -1, " failed to remove original poweroff.",
         {"link -> /bin/systemctl", "missing", "link -> /bin/systemctl", "missing"}},
        {"no halt", [] { unlink("/sbin/halt"); }, -1, " failed to remove original halt.",
         {"link -> /bin/systemctl", "missing", "missing", "link -> /sbin/reboot"}},
        {"no updater to copy", [] { unlink("/tmp/patch/updater"); }, 1, " failed to create new reboot.",
         {"link -> /bin/systemctl", "missing", "link -> /bin/systemctl", "link -> /bin/systemctl"}},
    };
    // clang-format on
    for (const Case &c : cases) {
        Inside(ApplianceSpec{}, [&c] {
            PrivateSbin();
            c.prepare();
            kest::test::LogCapture log;
            EXPECT_EQ(c.result, UPDTReplaceReboot()) << c.name;
            EXPECT_TRUE(log.Contains(c.message, LOG_ERR)) << c.name << ": " << log.Dump();
            // The system's reboot is back wherever it was there before, and nothing is left that
            // would pass for a replacement.
            ExpectSbin(c.after, c.name);
        });
    }
}

// After a replacement that failed, the appliance can still reboot, and the replacement can be
// tried again once its cause is gone.
TEST_F(ApplianceTest, AFailedReplacementCanBeRetried)
{
    Inside(ApplianceSpec{}, [] {
        PrivateSbin();
        ASSERT_EQ(0, rename("/tmp/patch/updater", "/tmp/patch/updater.away"));
        ASSERT_NE(0, UPDTReplaceReboot());
        ASSERT_EQ(0, rename("/tmp/patch/updater.away", "/tmp/patch/updater"));
        kest::test::LogCapture log;
        ASSERT_EQ(0, UPDTReplaceReboot()) << log.Dump();
        ExpectSbin({"file UPDATER", "link -> /bin/systemctl", "link -> /bin/systemctl", "link -> /bin/systemctl"},
                   "replaced on the second try");
    });
}

// A replaced reboot program that has gone missing (an interrupted earlier attempt) does not keep
// the system's own from coming back.
TEST_F(ApplianceTest, RestoreWorksWhenTheReplacedRebootIsMissing)
{
    Inside(ApplianceSpec{}, [] {
        PrivateSbin();
        ASSERT_EQ(0, UPDTReplaceReboot());
        ASSERT_EQ(0, unlink("/sbin/reboot"));
        kest::test::LogCapture log;
        EXPECT_EQ(0, UPDTRestoreReboot()) << log.Dump();
        ExpectSbin({"link -> /bin/systemctl", "missing", "link -> /sbin/reboot", "link -> /sbin/reboot"}, "restored");
    });
}

ApplianceSpec InstallerWithBios(kest::devsim::Bios bios)
{
    ApplianceSpec setup;
    setup.network_install = true;
    setup.setup_hooks.push_back(kest::devsim::BiosDevice(bios));
    return setup;
}

TEST_F(ApplianceTest, StartedAsRebootProgramsPowerOnFromTheBiosClockAndPowersOff)
{
    const struct {
        const char *clock;
        const char *schedule;
        // clang-format off
    } cases[] = {
        {"23:59:50", "schedule 1 1 00:01/0x7F\n"},
        {"10:20:29", "schedule 1 1 10:21/0x7F\n"},
        {"10:20:30", "schedule 1 1 10:22/0x7F\n"},
    };
    // clang-format on
    for (const auto &c : cases) {
        kest::devsim::Bios bios;
        bios.clock = c.clock;
        Inside(InstallerWithBios(bios), [&c] {
            PrivateSbin();
            setenv("TZ", "UTC0", 1);
            EXPECT_EQ(0, UPDTRebootEntry("/sbin/reboot")) << c.clock;
            EXPECT_EQ(std::string("clock\n") + c.schedule + "event 0x5700 0 \"\"\n", Contents(kBiosLog)) << c.clock;
            EXPECT_EQ("ran\n", Contents(kPoweroffRan)) << c.clock;
        });
    }
}

TEST_F(ApplianceTest, StartedAsRebootOnTheInstalledSystemUsesTheSystemClock)
{
    ApplianceSpec setup;
    setup.setup_hooks.push_back(kest::devsim::BiosDevice({}));
    Inside(setup, [] {
        PrivateSbin();
        setenv("TZ", "UTC0", 1);
        tzset();
        // The minute may turn during the call: either side of it is right.
        auto expected = [] {
            const time_t now = time(nullptr);
            tm local{};
            localtime_r(&now, &local);
            int hour, minute;
            UPDTPowerOnTimeAfter(local.tm_hour, local.tm_min, local.tm_sec, 2, &hour, &minute);
            char line[64];
            snprintf(line, sizeof line, "schedule 1 1 %02d:%02d/0x7F\n", hour, minute);
            return std::string(line);
        };
        const std::string before = expected();
        EXPECT_EQ(0, UPDTRebootEntry("reboot"));
        const std::string after = expected();
        const std::string log = Contents(kBiosLog);
        EXPECT_TRUE(log == before + "event 0x5700 0 \"\"\n" || log == after + "event 0x5700 0 \"\"\n") << log;
        EXPECT_EQ("ran\n", Contents(kPoweroffRan));
    });
}

TEST_F(ApplianceTest, PowerOnThatCannotBeProgrammedLeavesTheApplianceOn)
{
    struct Case {
        const char *name;
        std::vector<std::string> failures;
        bool device;
        const char *message;
        // clang-format off
    } cases[] = {
        {"no BIOS device", {}, false, " Failed to get device."},
        {"clock unreadable", {"C0074B05:5"}, true, " Failed to get current time."},
        {"schedule refused", {"C1344B13:5"}, true, " Failed to set next power-on. please do it manually."},
    };
    // clang-format on
    for (const Case &c : cases) {
        kest::devsim::Bios bios;
        bios.failures = c.failures;
        ApplianceSpec setup = c.device ? InstallerWithBios(bios) : ApplianceSpec{};
        setup.network_install = true;
        Inside(setup, [&c] {
            PrivateSbin();
            kest::test::LogCapture log;
            EXPECT_EQ(0, UPDTRebootEntry("reboot")) << c.name;
            EXPECT_TRUE(log.Contains(std::string("updater_reboot.cpp:"), LOG_ERR)) << c.name;
            EXPECT_TRUE(log.Contains(c.message, LOG_ERR)) << c.name << ": " << log.Dump();
            EXPECT_EQ("", Contents(kPoweroffRan)) << c.name;
            EXPECT_EQ(std::string::npos, Contents(kBiosLog).find("event")) << c.name;
        });
    }
}

// Counts the messages that contain the text.
int MessagesContaining(const kest::test::LogCapture &log, const std::string &text)
{
    int n = 0;
    for (const auto &message : log.messages()) n += message.second.find(text) != std::string::npos;
    return n;
}

// Starts a process that is not the environment daemon under the number `pid`, free in the
// appliance's own pid namespace, as happens when a daemon's number is handed out again; it waits
// until it is killed. Its pid, or -1 with errno set.
pid_t StartUnderPid(pid_t pid, const char *name)
{
    int named[2];
    if (pipe(named) != 0) return -1;
    clone_args args{};
    args.exit_signal = SIGCHLD;
    args.set_tid = reinterpret_cast<uintptr_t>(&pid);
    args.set_tid_size = 1;
    const long child = syscall(SYS_clone3, &args, sizeof args);
    const int error = errno;
    if (child == 0) {
        prctl(PR_SET_NAME, name);
        close(named[1]);
        for (;;) pause();
    }
    close(named[1]);
    char byte;
    if (child > 0) (void)!read(named[0], &byte, 1);
    close(named[0]);
    errno = error;
    return static_cast<pid_t>(child);
}

// What happens during the fifth and last one-second wait, the one between the last look at the
// daemon and the kill.
enum class LastWait {
    kWaited,              // the waits are waited; the daemon lives its life
    kDaemonEnds,          // the daemon ends (arranged through the wrapped sleep)
    kDaemonEndsPidTaken,  // the daemon ends and another process takes its pid
};

TEST_F(ApplianceTest, EnvironmentDaemonGetsFiveSecondsThenSigkill)
{
    struct Case {
        const char *name;
        const char *pidFile;  // null: no file; "%d": the daemon's pid
        double daemonLife;    // seconds, 0: no daemon
        int waits;
        bool killed;
        LastWait last;
        // clang-format off
    } cases[] = {
        {"no pid file", nullptr, 0, 0, false, LastWait::kWaited},
        {"empty pid file", "", 0, 0, false, LastWait::kWaited},
        {"daemon already gone", "%d", -1, 0, false, LastWait::kWaited},
        {"daemon ends at the third check", "%d", 2.5, 3, false, LastWait::kWaited},
        {"daemon never ends", "%d", 100, 5, true, LastWait::kWaited},
        {"daemon ends after the last check", "%d", 100, 5, false, LastWait::kDaemonEnds},
        {"daemon ends after the last check, its pid taken", "%d", 100, 5, false, LastWait::kDaemonEndsPidTaken},
    };
    // clang-format on
    for (const Case &c : cases) {
        Inside(InstallerWithBios({}), [&c] {
            PrivateSbin();
            pid_t daemon = -1;
            std::thread reaper;
            int status = 0;
            if (c.daemonLife != 0) {
                // The daemon is known by its name: the pid file is read only once it has taken it.
                int named[2];
                ASSERT_EQ(0, pipe(named));
                daemon = fork();
                ASSERT_GE(daemon, 0);
                if (daemon == 0) {
                    prctl(PR_SET_NAME, "envmond");
                    close(named[1]);
                    if (c.daemonLife > 0) usleep(static_cast<useconds_t>(c.daemonLife * 1e6));
                    _exit(0);
                }
                close(named[1]);
                char byte;
                (void)!read(named[0], &byte, 1);
                close(named[0]);
                if (c.daemonLife < 0) {
                    waitpid(daemon, &status, 0);
                } else if (c.last == LastWait::kWaited) {
                    reaper = std::thread([daemon, &status] { waitpid(daemon, &status, 0); });
                }
            }
            if (c.pidFile != nullptr) {
                char text[32];
                snprintf(text, sizeof text, c.pidFile, daemon);
                WriteFile("/run/envmond.pid", text);
            }
            // The waits are recorded instead of waited; the daemon ends during the fifth, after the
            // last look at it and before the kill, and is reaped there, so that its pid is free.
            std::vector<unsigned> slept;
            pid_t taker = -1;
            std::optional<kest::test::SleepStandIn> standIn;
            if (c.last != LastWait::kWaited) {
                standIn.emplace([&](unsigned seconds) {
                    slept.push_back(seconds);
                    if (slept.size() != 5) return 0u;
                    kill(daemon, SIGTERM);
                    waitpid(daemon, &status, 0);
                    if (c.last == LastWait::kDaemonEndsPidTaken) {
                        taker = StartUnderPid(daemon, "sshd");
                        EXPECT_EQ(daemon, taker) << c.name << ": the pid could not be taken: " << strerror(errno);
                    }
                    return 0u;
                });
            }
            kest::test::LogCapture log;
            const auto start = std::chrono::steady_clock::now();
            EXPECT_EQ(0, UPDTSetNextPowerOn()) << c.name;
            const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
            standIn.reset();
            if (reaper.joinable()) reaper.join();
            EXPECT_EQ(c.waits, MessagesContaining(log, "Waiting for envmond terminatation --- "))
                << c.name << log.Dump();
            for (int n = 5; n > 5 - c.waits; --n) {
                EXPECT_EQ(1, MessagesContaining(log, "Waiting for envmond terminatation --- " + std::to_string(n)))
                    << c.name;
            }
            EXPECT_EQ(c.killed ? 1 : 0, MessagesContaining(log, "Send SIGKILL to Envmond")) << c.name;
            if (c.killed) {
                EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << c.name;
                EXPECT_GE(took.count(), 8.0) << c.name;
            } else {
                EXPECT_LT(took.count(), c.waits + 1.0) << c.name;
            }
            if (c.last != LastWait::kWaited) {
                // Five one-second waits, and no three-second one after a kill.
                EXPECT_EQ(std::vector<unsigned>(5, 1), slept) << c.name;
                EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << c.name << ": " << status;
            }
            if (taker > 0) {
                int takerStatus = 0;
                EXPECT_EQ(0, waitpid(taker, &takerStatus, WNOHANG))
                    << c.name << ": the process that took the pid was ended, status " << takerStatus;
                kill(taker, SIGKILL);
                waitpid(taker, &takerStatus, 0);
            }
        });
    }
}

// The pid file can outlive the daemon and its number be taken by another process: only a process
// that is the environment daemon is waited for and killed, and never the updater itself.
TEST_F(ApplianceTest, APidFileNamingAnotherProcessKillsNothing)
{
    for (bool self : {false, true}) {
        Inside(InstallerWithBios({}), [self] {
            PrivateSbin();
            pid_t other = getpid();
            if (!self) {
                other = fork();
                ASSERT_GE(other, 0);
                if (other == 0) {
                    prctl(PR_SET_NAME, "sshd");
                    sleep(60);
                    _exit(0);
                }
                // Whatever the name, its own or still the test's: neither is the daemon's.
            }
            WriteFile("/run/envmond.pid", std::to_string(other) + "\n");
            kest::test::LogCapture log;
            const auto start = std::chrono::steady_clock::now();
            EXPECT_EQ(0, UPDTSetNextPowerOn());
            const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
            EXPECT_EQ(0, MessagesContaining(log, "Waiting for envmond terminatation --- ")) << log.Dump();
            EXPECT_EQ(0, MessagesContaining(log, "Send SIGKILL to Envmond")) << log.Dump();
            EXPECT_LT(took.count(), 1.0);
            if (!self) {
                int status = 0;
                EXPECT_EQ(0, waitpid(other, &status, WNOHANG)) << "the other process was ended";
                kill(other, SIGKILL);
                waitpid(other, &status, 0);
            }
        });
    }
}

}  // namespace

namespace {

// Puts a script of our own over a program of the appliance (its mount namespace is private).
void Replace(const char *program, const std::string &script)
{
    const std::string path = std::string("/run/fake-") + basename(const_cast<char *>(program));
    WriteFile(path, "#!/bin/sh\n" + script);
    ASSERT_EQ(0, chmod(path.c_str(), 0755));
    ASSERT_EQ(0, mount(path.c_str(), program, nullptr, MS_BIND, nullptr));
}

TEST_F(ApplianceTest, CopyAndLinkFailuresReturnTheirExitCodeAndASignalIsNoSuccess)
{
    struct Case {
        const char *name;
        const char *script;
        int result;
        int viaShell;  // what the shell reports when it did not hand its process to the command
        // clang-format off
    } cases[] = {
        {"exit code 3", "exit 3\n", 3, 3},
        {"killed by a signal", "kill -9 $$\n", 255, 128 + SIGKILL},
    };
    // clang-format on
    for (const Case &c : cases) {
        ApplianceSpec setup;
        setup.network_install = true;
        Inside(setup, [&c] {
            PrivateSbin();
            Replace("/bin/cp", c.script);
            kest::test::LogCapture log;
            const int result = UPDTReplaceReboot();
            EXPECT_TRUE(result == c.result || result == c.viaShell) << c.name << ": " << result;
            EXPECT_TRUE(log.Contains(" failed to create new reboot.", LOG_ERR)) << c.name << log.Dump();
        });
        Inside(ApplianceSpec{}, [&c] {
            PrivateSbin();
            ASSERT_EQ(0, UPDTReplaceReboot());
            Replace("/bin/ln", c.script);
            kest::test::LogCapture log;
            const int result = UPDTRestoreReboot();
            EXPECT_TRUE(result == c.result || result == c.viaShell) << c.name << ": " << result;
            EXPECT_TRUE(log.Contains(" failed to restore poweroff.", LOG_ERR)) << c.name << log.Dump();
        });
    }
}

}  // namespace
