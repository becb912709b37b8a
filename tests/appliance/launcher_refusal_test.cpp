// The launcher program as a new user meets it: what it refuses (one line, one exit status, a short
// hint instead of the whole help), what it accepts, and what the appliance keeps from this machine.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "build_paths.h"
#include "appliance_test.h"
#include "child_process.h"
#include "test_support.h"

namespace {

using kest::test::ApplianceTest;
using kest::test::Ran;
using kest::test::ReadFile;
using kest::test::TempDir;

// Runs the launcher with these arguments (after the program's name); its exit code and output.
Ran RunLauncher(const std::vector<std::string> &args)
{
    std::vector<std::string> argv = {KEST_APPLIANCE_LAUNCHER};
    argv.insert(argv.end(), args.begin(), args.end());
    return kest::test::RunProgram(argv);
}

constexpr const char *kHint = "Try 'appliance --help' for the options.\n";

}  // namespace

// Every declaration that cannot be meant is refused before anything is built: exit status 2, one
// line saying why, and the hint.
TEST(LauncherRefusals, EachIsOneLineAndExitStatusTwo)
{
    struct Case {
        std::vector<std::string> args;
        std::string line;
        // clang-format off
    } cases[] = {
        {{"run", "--volume", "/etc", "--", "true"}, "--volume: /etc is a system folder, not a volume"},
        {{"run", "--volume", "/", "--", "true"}, "--volume: / is a system folder, not a volume"},
        {{"run", "--volume", "/dev/:1M", "--", "true"}, "--volume: /dev is a system folder, not a volume"},
        {{"run", "--volume", "//proc", "--", "true"}, "--volume: /proc is a system folder, not a volume"},
        {{"run", "--volume", "/usr", "--", "true"}, "--volume: /usr is a system folder, not a volume"},
        {{"run", "--volume", "/tmp/.", "--", "true"}, "--volume: /tmp is a system folder, not a volume"},
        {{"run", "--volume", "/volume 1", "--", "true"},
         "--volume: a volume name has no blank or line break: \"/volume 1\""},
        {{"run", "--volume", "/volume1\n:1M", "--", "true"},
         "--volume: a volume name has no blank or line break: \"/volume1\n\""},
        {{"run", "--volume", "/volume1:1M", "--volume", "/volume1/:2M", "--", "true"},
         "--volume: /volume1/ is declared twice"},
        {{"run", "--volume", "/volume1/../etc", "--", "true"},
         "--volume: path climbs out with \"..\": \"/volume1/../etc\""},
        {{"run", "--md0-size", "300M", "--", "true"},
         "--md0-size: the model has no RAID (/dev/md0 is made only with --switch supportraid)"},
        {{"run", "--file", "/dev/mtd0=x", "--", "true"},
         "--file: /dev/mtd0 lies in /dev, whose files are the system's, not text"},
        {{"run", "--file", "/proc/sys/kernel/hostname=x", "--", "true"},
         "--file: /proc/sys/kernel/hostname lies in /proc, whose files are the system's, not text"},
        {{"run", "--file", "volume1/x=1", "--", "true"}, "--file: not an absolute path: \"volume1/x\""},
        {{"run", "--out", "/o", "--collect", "/volume1/../../etc", "--", "true"},
         "--collect: path climbs out with \"..\": \"/volume1/../../etc\""},
        {{"run", "--partition", "1:2048:4096:83:ext9", "--", "true"},
         "--partition: unknown file system \"ext9\" (ext4, ext2 or none)"},
        {{"run", "--bind", "/x:relative", "--", "true"}, "--bind: not an absolute path: \"relative\""},
        {{"run", "--collect-device", "sdz9", "--", "true"}, "--collect-device: expected sda1 ... sda4 or md0, got \"sdz9\""},
        {{"run", "--collect-device", "sda2", "--", "true"}, "--collect-device: sda2 holds no file system"},
        {{"run", "--collect-device", "md0", "--", "true"},
         "--collect-device: the model has no md0 (made only with --switch supportraid)"},
        {{"run", "--switch", "supportraid", "--md0-size", "0", "--collect-device", "md0", "--", "true"},
         "--collect-device: the model has no md0 (made only with --switch supportraid)"},
        {{"run", "--partition", "1:2048:8192:83:ext4", "--collect-device", "sda4", "--", "true"},
         "--collect-device: the disk has no sda4"},
        {{"run", "--copy", "/nonexistent-kest-source:/volume1/x", "--", "true"},
         "--copy: /nonexistent-kest-source: No such file or directory"},
        {{"run", "--package", "a/b", "--", "true"}, "--package: bad package name \"a/b\""},
        {{"run", "--flash-image", "/dev/null/x", "--", "true"},
         "--flash-image: cannot read /dev/null/x: Not a directory"},
        {{"run", "--flash=x", "--", "true"}, "option --flash takes no value"},
        {{"run", "--keep-disk=yes", "--", "true"}, "option --keep-disk takes no value"},
        {{"run", "--bogus", "--", "true"}, "unknown option --bogus"},
        {{"run", "--show-progress", "--no-progress-record", "--", "true"},
         "--show-progress shows the progress record, which --no-progress-record turns off"},
        {{"run", "--out"}, "option --out needs a value"},
        {{"run", "--switch", "support_emmc_bot", "--", "true"},
         "--switch: unknown switch \"support_emmc_bot\" (support_emmc_boot, supportraid, tovira, support_dual_head or "
         "supportuart2; --info KEY=VALUE sets any key)"},
        {{"run", "--version", "buildnumbr=7001", "--", "true"},
         "--version: unknown key \"buildnumbr\" of VERSION (majorversion, minorversion, buildphase, productversion or "
         "buildnumber)"},
        {{"run", "--disk-version=unique=x", "--", "true"},
         "--disk-version: unknown key \"unique\" of VERSION (majorversion, minorversion, buildphase, productversion "
         "or buildnumber)"},
        {{"run", "--unset-version", "build", "--", "true"},
         "--unset-version: unknown key \"build\" of VERSION (majorversion, minorversion, buildphase, productversion "
         "or buildnumber)"},
        {{"run", "--collect", "/volume1", "--", "true"}, "--collect needs --out"},
        {{"run", "--collect-device", "sda1", "--", "true"}, "--collect-device needs --out"},
        {{"run", "--emmc", "--collect-device", "sda4", "--", "true"}, "--collect-device needs --out"},
        {{"start", "--", "true"}, "expected \"run\""},
    };
    // clang-format on
    for (const auto &c : cases) {
        Ran ran = RunLauncher(c.args);
        std::string shown;
        for (const auto &a : c.args) shown += a + " ";
        EXPECT_EQ(2, ran.exit_code) << shown;
        EXPECT_EQ("appliance: " + c.line + "\n" + kHint, ran.err) << shown;
        EXPECT_EQ("", ran.out) << shown;
    }
}

TEST(LauncherRefusals, HelpIsAnAnswerNotAMistake)
{
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"--help"}, {"-h"}, {"run", "--flash", "--help"}, {"run", "--help", "--", "true"}}) {
        Ran ran = RunLauncher(args);
        EXPECT_EQ(0, ran.exit_code) << args.back();
        EXPECT_EQ(0u, ran.out.rfind("usage: appliance run", 0)) << ran.out;
        EXPECT_NE(std::string::npos, ran.out.find("--flash-image FILE")) << ran.out;
        EXPECT_EQ("", ran.err);
    }
}

// "--option=value" means "--option value", also for the front end's own options and for values
// that hold "=" themselves.
TEST_F(ApplianceTest, OptionValuesMayFollowAnEqualsSign)
{
    Ran ran = RunLauncher({"run", "--version=buildnumber=7001", "--volume=/volumeUSB1:8M", "--file=/run/x=a=b",
                           "--flash-base=0x10000", "--flash", "--no-progress-record", "--", "/bin/sh", "-c",
                           "grep buildnumber /etc.defaults/VERSION; df -k /volumeUSB1 | tail -1 | awk '{print $2}'; "
                           "cat /run/x; echo; test -e /dev/mtd1 && echo mtd1"});
    EXPECT_EQ(0, ran.exit_code) << ran.err;
    EXPECT_EQ("buildnumber=\"7001\"\n8192\na=b\nmtd1\n", ran.out) << ran.err;
}

// A path to collect that the run did not leave fails the run, though the command succeeded;
// everything else is still copied out.
TEST_F(ApplianceTest, CollectingAMissingPathFailsTheRun)
{
    TempDir out;
    Ran ran = RunLauncher({"run", "--out", out.path(), "--collect", "/volume1/none", "--collect", "/volume1/made", "--",
                           "/bin/sh", "-c", "echo m > /volume1/made; echo 'extramsg=\"x\"' > /tmp/update.message"});
    EXPECT_EQ(125, ran.exit_code);
    EXPECT_EQ(
        "appliance: copying the results out: nothing to collect at /volume1/none (no such path in the appliance)\n",
        ran.err);
    EXPECT_EQ("m\n", ReadFile(out / "volume1/made"));
    EXPECT_EQ("extramsg=\"x\"\n", ReadFile(out / "tmp/update.message"));

    // A command that failed keeps its own status.
    ran = RunLauncher({"run", "--out", out.path(), "--collect", "/volume1/none", "--", "/bin/sh", "-c", "exit 4"});
    EXPECT_EQ(4, ran.exit_code) << ran.err;
}

// What goes wrong while the appliance is built is told in the user's words, never with the
// launcher's own paths on this machine.
TEST_F(ApplianceTest, SetUpFailuresNameNoInternalPath)
{
    TempDir dir;
    struct Case {
        std::vector<std::string> args;
        std::string says;
        // clang-format off
    } cases[] = {
        {{"run", "--bind", dir / "absent:/volume1/x", "--", "true"}, "bind source " + (dir / "absent")},
        {{"run", "--volume", "/volume1:0", "--", "true"}, "volume /volume1 has size 0"},
        {{"run", "--bind", "/etc/passwd:/volume1", "--", "true"}, "/etc/passwd on /volume1: Not a directory"},
    };
    // clang-format on
    for (const auto &c : cases) {
        Ran ran = RunLauncher(c.args);
        EXPECT_EQ(125, ran.exit_code) << c.says;
        EXPECT_NE(std::string::npos, ran.err.find(c.says)) << ran.err;
        EXPECT_EQ(std::string::npos, ran.err.find(".kest-sim")) << ran.err;
        EXPECT_EQ(std::string::npos, ran.err.find("/tmp/host")) << ran.err;
    }
    kest::test::WriteFile(dir / "empty.img", "");
    Ran ran = RunLauncher({"run", "--flash-image", dir / "empty.img", "--", "true"});
    EXPECT_EQ(2, ran.exit_code);
    EXPECT_EQ("appliance: --flash-image: " + (dir / "empty.img") +
                  " is empty: a flash holds at least its FIS directory block\n" + kHint,
              ran.err);
}

// Nothing run inside changes this machine's name, network or kernel settings.
TEST_F(ApplianceTest, TheMachinesNameNetworkAndKernelSettingsAreOutOfReach)
{
    char before[256] = {};
    ASSERT_EQ(0, gethostname(before, sizeof before - 1));
    const std::string links_before = ReadFile("/proc/net/dev");
    Ran ran = RunLauncher({"run", "--", "/bin/sh", "-c",
                           "hostname appliance-test && hostname; "
                           "tail -n +3 /proc/net/dev | cut -d: -f1 | tr -d ' '; "
                           "echo x > /proc/sys/kernel/domainname 2>/dev/null && echo sysctl-written; "
                           "ip -o link show lo | grep -q ',UP' "
                           "&& echo lo-up; true"});
    EXPECT_EQ(0, ran.exit_code) << ran.err;
    EXPECT_EQ("appliance-test\nlo\nlo-up\n", ran.out) << ran.err;
    char after[256] = {};
    ASSERT_EQ(0, gethostname(after, sizeof after - 1));
    EXPECT_STREQ(before, after);
    EXPECT_EQ(links_before, ReadFile("/proc/net/dev"));
}

// The processes below pid (its children, theirs, and so on) that are stopped, from /proc.
std::vector<pid_t> StoppedBelow(pid_t pid)
{
    std::map<pid_t, std::pair<pid_t, char>> procs;  // each process's parent and state
    for (const auto &entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream file(entry.path() / "stat");  // a process may end while this runs
        std::string stat;
        std::getline(file, stat);
        const size_t end_of_name = stat.rfind(')');
        char state = 0;
        int parent = 0;
        if (end_of_name == std::string::npos || sscanf(stat.c_str() + end_of_name + 1, " %c %d", &state, &parent) != 2)
            continue;
        procs[std::stoi(name)] = {parent, state};
    }
    std::vector<pid_t> stopped;
    for (const auto &[process, info] : procs) {
        if (info.second != 'T') continue;
        for (pid_t up = info.first; up > 1;) {
            if (up == pid) {
                stopped.push_back(process);
                break;
            }
            const auto found = procs.find(up);
            up = found == procs.end() ? 0 : found->second.first;
        }
    }
    return stopped;
}

// The launcher run on a terminal (a new pseudo-terminal) with `args`; `typed` is written to it once
// its output holds `ready`. With `resume_stopped`, also not before a process of the appliance has
// been stopped (SIGSTOP, from a flash control line): once the terminal has echoed what was typed, so
// that its signal is pending, the stopped processes go on. Its exit code (-1 when it did not end
// within 60 s) and all it printed.
struct RanOnTerminal {
    int exit_code = -1;
    std::string seen;
};
RanOnTerminal RunOnTerminal(const std::vector<std::string> &args, const std::string &ready, const std::string &typed,
                            bool resume_stopped = false)
{
    int terminal = -1;
    pid_t pid = forkpty(&terminal, nullptr, nullptr, nullptr);
    if (pid < 0) return {};
    if (pid == 0) {
        std::vector<char *> argv = {const_cast<char *>(KEST_APPLIANCE_LAUNCHER)};
        for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    RanOnTerminal ran;
    bool sent = false;
    size_t sent_at = 0;
    std::vector<pid_t> stopped;
    char buf[4096];
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
        if (!sent && ran.seen.find(ready) != std::string::npos &&
            (!resume_stopped || !(stopped = StoppedBelow(pid)).empty())) {
            sent_at = ran.seen.size();
            sent = write(terminal, typed.data(), typed.size()) == static_cast<ssize_t>(typed.size());
        }
        if (sent && !stopped.empty() && ran.seen.find("^C", sent_at) != std::string::npos) {
            for (const pid_t p : stopped) kill(p, SIGCONT);
            stopped.clear();
        }
        struct pollfd p = {terminal, POLLIN, 0};
        if (poll(&p, 1, 200) == 0) {
            if (std::chrono::steady_clock::now() > deadline) break;
            continue;
        }
        ssize_t n = read(terminal, buf, sizeof buf);
        if (n <= 0) break;
        ran.seen.append(buf, static_cast<size_t>(n));
    }
    int status = 0;
    // The terminal closes a moment before the launcher is gone.
    const auto reaped_by = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    pid_t reaped;
    while ((reaped = waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < reaped_by)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (reaped != pid) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    } else if (WIFEXITED(status)) {
        ran.exit_code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        ran.exit_code = 128 + WTERMSIG(status);
    }
    close(terminal);
    return ran;
}

// An interactive shell on a terminal takes the terminal over: what is typed decides the status,
// whichever shell it is, and the terminals it opens are the appliance's own.
TEST_F(ApplianceTest, AnInteractiveShellEndsWithTheStatusTyped)
{
    for (const char *shell : {"/bin/bash", "/bin/sh"}) {
        // The echo of the typed line does not hold the name that tty prints.
        const RanOnTerminal ran =
            RunOnTerminal({"run", "--", shell, "-i"}, "", "script -qc tty /dev/null </dev/null\nexit 3\n");
        EXPECT_EQ(3, ran.exit_code) << shell << ": " << ran.seen;
        EXPECT_NE(std::string::npos, ran.seen.find("/dev/pts/0")) << shell << ": " << ran.seen;
        EXPECT_EQ(std::string::npos, ran.seen.find("process group")) << shell << ": " << ran.seen;
    }
}

// A terminal's Ctrl-C is the command's alone: the device servers of the appliance go on until the
// appliance ends, with nothing to say.
TEST_F(ApplianceTest, CtrlCOnATerminalEndsTheCommandAlone)
{
    const RanOnTerminal ran = RunOnTerminal(
        {"run", "--flash", "--", "/bin/sh", "-c", "echo started; exec /bin/sleep 30"}, "started\r\n", "\x03");
    EXPECT_EQ(130, ran.exit_code) << ran.seen;
    EXPECT_EQ(std::string::npos, ran.seen.find("fuse")) << ran.seen;
}

// A terminal's Ctrl-C reaches the command in every mode of the launcher, its output kept for after
// the progress bars or not, and never the appliance's servers: the command's own handling of it
// still finds the progress record and the flash served, and the appliance ends with the command.
TEST_F(ApplianceTest, CtrlCReachesTheCommandAndNoServerInEveryMode)
{
    const std::string command =
        "trap 'printf A:9: > /tmp/update.progress && echo progress-served; "
        "test ! -e /dev/mtd1 || { head -c 16 /dev/mtd1 >/dev/null && echo flash-served; }; exit 7' INT; "
        "printf A:5: > /tmp/update.progress; echo started; sleep 30 & wait";
    struct Case {
        std::vector<std::string> options;
        std::string ready;
        bool flash;
        // clang-format off
    } cases[] = {
        {{}, "started\r\n", false},
        {{"--show-progress"}, "  A    5", false},
        {{"--flash"}, "started\r\n", true},
        {{"--flash", "--show-progress"}, "  A    5", true},
    };
    // clang-format on
    for (const auto &c : cases) {
        std::vector<std::string> args = {"run"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.insert(args.end(), {"--", "/bin/sh", "-c", command});
        const RanOnTerminal ran = RunOnTerminal(args, c.ready, "\x03");
        const std::string mode = c.options.empty() ? "plain" : c.options.back();
        EXPECT_EQ(7, ran.exit_code) << mode << ": " << ran.seen;
        EXPECT_NE(std::string::npos, ran.seen.find("progress-served")) << mode << ": " << ran.seen;
        EXPECT_EQ(c.flash, ran.seen.find("flash-served") != std::string::npos) << mode << ": " << ran.seen;
        EXPECT_EQ(std::string::npos, ran.seen.find("not connected")) << mode << ": " << ran.seen;
        EXPECT_EQ(std::string::npos, ran.seen.find("fuse")) << mode << ": " << ran.seen;
    }
}

// The demo's way of watching an update: Ctrl-C once the flash is being written (P 60 on this model:
// the backup is done). The updater takes it as a request to stop: the partition being written is
// finished, what was written is rolled back, and the run fails as a stopped run does, with the flash
// served to its end. The write of the simulated flash is over in a moment: the flash stops the
// updater at its first erase, the bootloader's, and it goes on once the terminal has taken the Ctrl-C,
// so that the Ctrl-C falls inside the write however busy the machine is.
TEST_F(ApplianceTest, CtrlCStopsAnUpdateWatchedWithProgressBars)
{
    TempDir dir;
    const Ran patch = kest::test::RunProgram({KEST_PATCH_TOOL, dir / "patch", "--updater", KEST_UPDATER_PATH});
    ASSERT_EQ(0, patch.exit_code) << patch.err;
    const RanOnTerminal ran = RunOnTerminal(
        {"run", "--flash", "--keep-flash", "--flash-control", "signal mtd0 erase 1 STOP", "--show-progress", "--out",
         dir / "out", "--copy", dir / "patch:/volume1/upd@te", "--", "/volume1/upd@te/updater", "-v", "/volume1"},
        "  P   60", "\x03", true);
    EXPECT_EQ(20, ran.exit_code) << ran.seen;
    EXPECT_EQ(std::string::npos, ran.seen.find("not connected")) << ran.seen;
    EXPECT_EQ(std::string::npos, ran.seen.find("fuse")) << ran.seen;
    EXPECT_NE(std::string::npos, ReadFile(dir / "out/syslog").find("stopped by signal 2 while the flash was written"))
        << ReadFile(dir / "out/syslog");
    EXPECT_EQ(ReadFile(dir / "out/flash-before.img"), ReadFile(dir / "out/flash-after.img"));
}

// The progress bars stand alone: what the command prints comes after them, each stream on its own.
TEST_F(ApplianceTest, ShownProgressIsNotMixedWithTheCommandsOutput)
{
    const Ran ran = RunLauncher({"run", "--show-progress", "--", "/bin/sh", "-c",
                                 "printf 'A:10:      ' > /tmp/update.progress; echo middle; echo first >&2; "
                                 "printf 'P:100:      ' > /tmp/update.progress; echo last >&2"});
    EXPECT_EQ(0, ran.exit_code) << ran.err;
    EXPECT_EQ("middle\n", ran.out);
    EXPECT_EQ(
        "  A   10 [####                                    ]\n"
        "  P  100 [########################################]\n"
        "first\nlast\n",
        ran.err);
}

// A command that fails leaves its reasons in the system log: the launcher shows its last lines, or
// names the file that holds it all; a command that succeeds adds nothing.
TEST_F(ApplianceTest, AFailedCommandPointsToItsSystemLog)
{
    const std::string log = "for i in 01 02 03 04 05 06 07 08 09 10 11 12; do logger -t kest line$i; done; ";
    Ran ran = RunLauncher({"run", "--", "/bin/sh", "-c", log + "exit 3"});
    EXPECT_EQ(3, ran.exit_code);
    EXPECT_EQ(0u, ran.err.find("appliance: the command ended with status 3; the last lines of its system log"))
        << ran.err;
    EXPECT_NE(std::string::npos, ran.err.find("kest: line03\n")) << ran.err;
    EXPECT_NE(std::string::npos, ran.err.find("kest: line12\n")) << ran.err;
    EXPECT_EQ(std::string::npos, ran.err.find("kest: line02")) << ran.err;

    TempDir out;
    ran = RunLauncher({"run", "--out", out.path(), "--", "/bin/sh", "-c", log + "kill -9 $$"});
    EXPECT_EQ(137, ran.exit_code);
    EXPECT_EQ("appliance: the command was ended by signal 9; its system log is in " + out.path() + "/syslog\n",
              ran.err);
    EXPECT_NE(std::string::npos, ReadFile(out / "syslog").find("kest: line01"));

    ran = RunLauncher({"run", "--", "/bin/sh", "-c", log + "exit 0"});
    EXPECT_EQ(0, ran.exit_code);
    EXPECT_EQ("", ran.err);
}
