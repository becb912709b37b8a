// The launcher's whole-update options: the progress record, the boot flash served from the default
// fixture or a given image (with control lines, kept before and after), the disk image, the eMMC
// model, the copy-out when the launcher itself is stopped, and the patch tool.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "build_paths.h"
#include "appliance_test.h"
#include "emmc_model.h"
#include "flash_fixture.h"
#include "kest/cksum.h"
#include "launcher.h"
#include "status_files.h"
#include "test_support.h"

namespace {

using kest::sim::ApplianceSpec;
using kest::sim::LauncherRun;
using kest::sim::Result;
using kest::test::ApplianceTest;
using kest::test::Exists;
using kest::test::Inside;
using kest::test::ReadFile;
using kest::test::Shell;
using kest::test::TempDir;
namespace fsim = kest::flashsim;

// Starts a program with its output sent to `log`; returns its process id.
pid_t Start(const std::vector<std::string> &argv, const std::string &log)
{
    pid_t pid = fork();
    if (pid == 0) {
        int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd >= 0) {
            dup2(fd, 1);
            dup2(fd, 2);
        }
        std::vector<char *> args;
        for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    return pid;
}

// Runs a program to its end; its exit code (128 + N after signal N).
int ExitCodeOf(const std::vector<std::string> &argv, const std::string &log)
{
    pid_t pid = Start(argv, log);
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::vector<std::string> Launcher(const std::vector<std::string> &options, const std::string &script)
{
    std::vector<std::string> argv = {KEST_APPLIANCE_LAUNCHER, "run"};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.insert(argv.end(), {"--", "/bin/sh", "-c", script});
    return argv;
}

// Whether the written parts of a sparse file hold the text.
bool DataContains(const std::string &path, const std::string &text)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool found = false;
    off_t at = 0;
    for (;;) {
        off_t data = lseek(fd, at, SEEK_DATA);
        if (data < 0) break;
        off_t hole = lseek(fd, data, SEEK_HOLE);
        std::string bytes(static_cast<size_t>(hole - data), '\0');
        if (pread(fd, bytes.data(), bytes.size(), data) != static_cast<ssize_t>(bytes.size())) break;
        if (bytes.find(text) != std::string::npos) {
            found = true;
            break;
        }
        at = hole;
    }
    close(fd);
    return found;
}

// What a file holds after each text was written over its start, without truncation.
std::string Overlaid(const std::vector<std::string> &writes)
{
    std::string content;
    for (const auto &w : writes) {
        if (w.size() > content.size()) content.resize(w.size());
        content.replace(0, w.size(), w);
    }
    return content;
}

}  // namespace

// --- The progress record ---------------------------------------------------------------------

// The updater's own writer, many times in a row as fast as it goes: every line is in the record,
// in order, and the file and its copy hold what a regular file would.
TEST_F(ApplianceTest, EveryProgressWriteIsRecordedInOrder)
{
    std::vector<std::string> writes;
    for (int i = 0; i <= 100; ++i) writes.push_back("P:" + std::to_string(i) + ":      ");
    writes.push_back("R:-21:      ");
    writes.push_back("C:7:      ");
    TempDir out;
    ApplianceSpec setup;
    setup.record_progress = true;
    setup.output_dir = out.path();
    Result r = Inside(setup, [&writes] {
        struct stat st;
        ASSERT_EQ(0, lstat(UPDT_PROGRESS_FILE, &st));
        EXPECT_TRUE(S_ISREG(st.st_mode));
        for (const auto &w : writes) ASSERT_EQ(0, UPDTWriteStatusFile(UPDT_PROGRESS_FILE, w.c_str(), 1)) << w;
        EXPECT_EQ(Overlaid(writes), ReadFile(UPDT_PROGRESS_FILE));
    });
    EXPECT_EQ(writes, r.progress);
    EXPECT_EQ(Overlaid(writes), r.files[UPDT_PROGRESS_FILE]);
    EXPECT_EQ(Overlaid(writes), ReadFile(out / "tmp/update.progress"));
    std::string log;
    for (const auto &w : writes) log += w + "\n";
    EXPECT_EQ(log, ReadFile(out / "progress.log"));
}

// A person watching the run sees each line when it is written, not when the run is over.
TEST_F(ApplianceTest, ProgressIsHandedOverWhileTheCommandRuns)
{
    ApplianceSpec setup;
    setup.record_progress = true;
    std::vector<std::string> seen;
    std::vector<std::chrono::steady_clock::time_point> at;
    kest::sim::RunOptions options;
    options.on_progress = [&](const std::string &write) {
        seen.push_back(write);
        at.push_back(std::chrono::steady_clock::now());
    };
    Result r =
        kest::sim::Run(setup,
                       {"/bin/sh", "-c",
                        "printf 'A:10:      ' > /tmp/update.progress; sleep 2; "
                        "printf 'P:0:      ' 1<>/tmp/update.progress; printf 'R:0:      ' 1<>/tmp/update.progress"},
                       options);
    const auto ended = std::chrono::steady_clock::now();
    ASSERT_TRUE(r.Ok()) << r.Describe();
    EXPECT_EQ(r.progress, seen);
    ASSERT_EQ(3u, at.size());
    EXPECT_GT(ended - at[0], std::chrono::seconds(1)) << "the first line came only at the end";
}

TEST(LauncherProgressBar, LetterValueAndBar)
{
    struct Case {
        const char *write;
        const char *shown;
        // clang-format off
    } cases[] = {
        {"A:10:      ", "  A   10 [####                                    ]"},
        {"P:0:      ", "  P    0 [                                        ]"},
        {"C:100:      ", "  C  100 [########################################]"},
        {"P:-20:      ", "  P  -20  failed with result 20"},
        {"not a line", "not a line"},
    };
    // clang-format on
    for (const Case &c : cases) EXPECT_EQ(c.shown, kest::sim::ProgressBar(c.write)) << c.write;
}

// A writer that holds the lock keeps the updater's writer out, as on a regular file.
TEST_F(ApplianceTest, TheRecordedProgressFileTakesExclusiveLocks)
{
    ApplianceSpec setup;
    setup.record_progress = true;
    Result r = Inside(setup, [] {
        int fd = open(UPDT_PROGRESS_FILE, O_RDWR | O_CLOEXEC);
        ASSERT_LE(0, fd);
        ASSERT_EQ(0, flock(fd, LOCK_EX));
        EXPECT_EQ(-2, UPDTWriteStatusFile(UPDT_PROGRESS_FILE, "P:1:      ", 0));
        flock(fd, LOCK_UN);
        close(fd);
        EXPECT_EQ(0, UPDTWriteStatusFile(UPDT_PROGRESS_FILE, "P:2:      ", 0));
    });
    EXPECT_EQ(std::vector<std::string>{"P:2:      "}, r.progress);
}

TEST_F(ApplianceTest, TheProgressRecordIsOnOnlyWhenAskedFor)
{
    struct Case {
        const char *name;
        bool record;
        std::string planted;  // the set-up's own file at the path
        std::string script;
        int status;
        std::vector<std::string> progress;
        const char *file;  // the reported final content, null: not reported
        // clang-format off
    } cases[] = {
        {"off: a link may be planted", false, "", "ln -s /var/none /tmp/update.progress", 0, {}, nullptr},
        {"off: writes are not recorded", false, "", "printf 'A:1:      ' > /tmp/update.progress", 0, {}, "A:1:      "},
        {"on: present and empty, never written", true, "", "test -f /tmp/update.progress && ! test -s /tmp/update.progress",
         0, {}, nullptr},
        {"on: truncating, overwriting and appending", true, "",
         "printf 'A:10:      ' > /tmp/update.progress; printf 'B:2' 1<>/tmp/update.progress; "
         "echo z >> /tmp/update.progress",
         0, {"A:10:      ", "B:2", "z\n"}, "B:20:      z\n"},
        {"on: a planted regular file is the start", true, "S:5:      ",
         "test \"$(cat /tmp/update.progress)\" = 'S:5:      ' && printf 'P' 1<>/tmp/update.progress", 0, {"P"},
         "P:5:      "},
    };
    // clang-format on
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir out;
        ApplianceSpec setup;
        setup.record_progress = c.record;
        setup.output_dir = out.path();
        if (!c.planted.empty()) setup.AddFile(UPDT_PROGRESS_FILE, c.planted);
        Result r = Shell(setup, c.script);
        EXPECT_EQ(c.status, r.status) << r.Describe();
        EXPECT_EQ(c.progress, r.progress);
        if (c.file) {
            EXPECT_EQ(c.file, r.files[UPDT_PROGRESS_FILE]);
            EXPECT_EQ(c.file, ReadFile(out / "tmp/update.progress"));
        } else {
            EXPECT_EQ(0u, r.files.count(UPDT_PROGRESS_FILE));
            EXPECT_FALSE(Exists(out / "tmp/update.progress"));
        }
        EXPECT_EQ(c.record, Exists(out / "progress.log"));
    }
}

// Anything but a regular file planted at the path cannot be served: the set-up says so.
TEST_F(ApplianceTest, ARecordedProgressFileCannotBeADirectory)
{
    TempDir dir;
    ApplianceSpec setup;
    setup.record_progress = true;
    setup.binds = {{dir.path(), UPDT_PROGRESS_FILE, false, false}};
    Result r = kest::sim::Run(setup, {"/bin/true"});
    EXPECT_EQ(125, r.ExitCode());
    EXPECT_NE(std::string::npos, r.error.find("turn the progress record off")) << r.error;
}

// What a command leaves at the status files' paths with the record off (a FIFO, a link to a
// device that never ends) is not read: the launcher ends at once with the command's status, and
// the regular files beside them still come out.
TEST_F(ApplianceTest, WhatTheCommandLeftAtTheStatusPathsIsNeverWaitedOn)
{
    TempDir out;
    const std::string script =
        "mkfifo /tmp/update.progress /tmp/customized_reason && ln -s /dev/zero /tmp/update.message && "
        "echo start > /var/log/kestupdate.log && exit 4";
    std::vector<std::string> argv = {"/usr/bin/timeout", "-s", "KILL", "60"};
    const std::vector<std::string> launcher = Launcher({"--no-progress-record", "--out", out.path()}, script);
    argv.insert(argv.end(), launcher.begin(), launcher.end());
    EXPECT_EQ(4, ExitCodeOf(argv, out / "launcher.log")) << ReadFile(out / "launcher.log");
    EXPECT_EQ("start\n", ReadFile(out / "var/log/kestupdate.log"));
    EXPECT_FALSE(Exists(out / "tmp/update.progress"));
    struct stat st;
    ASSERT_EQ(0, lstat((out / "tmp/update.message").c_str(), &st));
    EXPECT_TRUE(S_ISLNK(st.st_mode));
}

// --- The launcher stopped from outside -------------------------------------------------------

TEST_F(ApplianceTest, AStoppedLauncherStillCopiesTheResultsOut)
{
    for (int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(strsignal(sig));
        TempDir out, host;
        // The command says it is running through a directory of this machine, then waits forever.
        const std::string script =
            "printf 'A:10:      ' > /tmp/update.progress; printf 'P:3:      ' 1<>/tmp/update.progress; "
            "echo 'extramsg=\"x\"' > /tmp/update.message; logger -t kest stop-marker; "
            "mkdir /volume1/kept && echo k > /volume1/kept/f; touch /host/running; trap '' TERM INT; "
            "while :; do sleep 1; done";
        const pid_t pid = Start(
            Launcher({"--out", out.path(), "--collect", "/volume1/kept", "--bind", host.path() + ":/host"}, script),
            out / "launcher.log");
        ASSERT_LT(0, pid);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!Exists(host / "running") && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_TRUE(Exists(host / "running")) << ReadFile(out / "launcher.log");
        kill(pid, sig);
        int status = 0;
        ASSERT_EQ(pid, waitpid(pid, &status, 0));
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(128 + sig, WEXITSTATUS(status));
        EXPECT_EQ("P:3:       ", ReadFile(out / "tmp/update.progress"));
        EXPECT_EQ("A:10:      \nP:3:      \n", ReadFile(out / "progress.log"));
        EXPECT_EQ("extramsg=\"x\"\n", ReadFile(out / "tmp/update.message"));
        EXPECT_NE(std::string::npos, ReadFile(out / "syslog").find("kest: stop-marker")) << ReadFile(out / "syslog");
        EXPECT_EQ("k\n", ReadFile(out / "volume1/kept/f"));
        EXPECT_NE(std::string::npos, ReadFile(out / "launcher.log").find("stopped")) << ReadFile(out / "launcher.log");
    }
}

// The C++ side of the same: a stop flag that is raised while the command runs.
TEST_F(ApplianceTest, AStopFlagEndsTheRunWithTheResultsCopiedOut)
{
    TempDir out;
    ApplianceSpec setup;
    setup.output_dir = out.path();
    setup.record_progress = true;
    volatile sig_atomic_t stop = 0;
    kest::sim::RunOptions options;
    options.stop = &stop;
    // The stop comes once the command has written its line, however slow the machine is.
    options.on_progress = [&stop](const std::string &) { stop = SIGTERM; };
    Result r =
        kest::sim::Run(setup, {"/bin/sh", "-c", "printf 'S:1:      ' > /tmp/update.progress; exec sleep 600"}, options);
    EXPECT_EQ(-1, r.status);
    EXPECT_NE(std::string::npos, r.error.find("stopped")) << r.error;
    EXPECT_EQ(std::vector<std::string>{"S:1:      "}, r.progress);
    EXPECT_EQ("S:1:      ", ReadFile(out / "tmp/update.progress"));
    EXPECT_LT(r.seconds, 60);
}

// --- The boot flash on the launcher's command line -------------------------------------------

namespace {

// Device offset 0x20000 of mtd3 ("vendor", at 0x7A0000 in the default flash) is erased: a write of
// zeros programs every bit there but the stuck ones.
constexpr uint32_t kErasedVendor = 0x7C0000;
const std::string kZeroWrite = "dd if=/dev/zero of=/dev/mtd3 bs=16 count=1 seek=8192 conv=notrunc 2>/dev/null";

}  // namespace

TEST_F(ApplianceTest, TheLauncherServesTheBootFlash)
{
    struct Case {
        const char *name;
        std::vector<std::string> options;
        bool given_image;  // a prepared image (at 0xF8000000) instead of the default fixture
        std::string script;
        int exit_code;
        uint32_t base;       // of the flash that was served
        bool written;        // the zeros reached the flash
        uint8_t first_byte;  // at kErasedVendor after the run
        // clang-format off
    } cases[] = {
        {"fixture, read only", {}, false, "cmp /dev/mtd1 /dev/mtd1 && test $(stat -c %s /dev/mtd2) = 5767168", 0, 0,
         false, 0xFF},
        {"fixture at a base", {"--flash-base", "0xF8000000"}, false, kZeroWrite, 0, 0xF8000000, true, 0x00},
        {"a stuck bit", {"--flash-control", "stuck 0x7C0000 0x01"}, false, kZeroWrite, 0, 0, true, 0x01},
        {"an injected fault", {"--flash-control", "fault mtd3 write 1+ EIO"}, false, kZeroWrite, 1, 0, false, 0xFF},
        {"locked", {"--lock-all"}, false, kZeroWrite, 1, 0, false, 0xFF},
        // The command is a process group of its own, which the cut ends with everything in it.
        {"a power cut", {"--flash-control", "kill mtd3 write 1"}, false, kZeroWrite + "; echo survived", 137, 0,
         false, 0xFF},
        {"a given image, changed in place", {"--flash-base", "0xF8000000"}, true, kZeroWrite, 0, 0xF8000000, true,
         0x00},
    };
    // clang-format on
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir out, dir;
        std::vector<std::string> options = {"--out", out.path(), "--keep-flash"};
        const std::string given = dir / "mine.img";
        const std::vector<uint8_t> prepared = fsim::BuildImage(fsim::DefaultFlashSpec(0xF8000000));
        if (c.given_image) {
            ASSERT_TRUE(fsim::WriteImage(given, prepared));
            options.insert(options.end(), {"--flash-image", given});
        } else {
            options.push_back("--flash");
        }
        options.insert(options.end(), c.options.begin(), c.options.end());
        EXPECT_EQ(c.exit_code, ExitCodeOf(Launcher(options, c.script), out / "launcher.log"))
            << ReadFile(out / "launcher.log");

        const std::vector<uint8_t> expected_before = fsim::BuildImage(fsim::DefaultFlashSpec(c.base));
        const std::vector<uint8_t> before = fsim::ReadImage(out / "flash-before.img");
        const std::vector<uint8_t> after = fsim::ReadImage(out / "flash-after.img");
        EXPECT_TRUE(before == expected_before);
        ASSERT_EQ(before.size(), after.size());
        EXPECT_EQ(c.first_byte, after[kErasedVendor]);
        EXPECT_EQ(c.written, after[kErasedVendor + 1] == 0x00);
        // Nothing else changed.
        std::vector<uint8_t> rest = after;
        std::copy(before.begin() + kErasedVendor, before.begin() + kErasedVendor + 16, rest.begin() + kErasedVendor);
        EXPECT_TRUE(rest == before);
        if (c.given_image) {
            EXPECT_TRUE(fsim::ReadImage(given) == after);
        }
        // The simulator's windows agree with the directory in the image.
        std::array<fsim::Window, fsim::kDeviceCount> windows{};
        ASSERT_TRUE(fsim::ParseWindows(ReadFile(out / "flash/windows"), &windows));
        fsim::Geometry geometry;
        geometry.base = c.base;
        EXPECT_TRUE(fsim::CheckWindows(after, geometry, windows).empty());
        EXPECT_EQ(c.script.rfind(kZeroWrite, 0) == 0,
                  ReadFile(out / "flash/log").find("mtd3 write 0x20000 16") != std::string::npos)
            << ReadFile(out / "flash/log");
    }
}

TEST(LauncherCommandLine, FlashAndModelOptionsAreParsed)
{
    TempDir dir;
    ASSERT_TRUE(fsim::WriteImage(dir / "f.img", fsim::BuildImage(fsim::DefaultFlashSpec(0x1000000))));
    LauncherRun run;
    ASSERT_EQ("", kest::sim::ParseLauncherCommandLine(
                      {"run", "--flash-image", dir / "f.img", "--flash-base", "0x1000000", "--flash-control",
                       "stuck 0x10 0x80", "--flash-control", "fault mtd1 erase 2 EIO", "--lock-all", "--keep-flash",
                       "--out", dir / "out", "--emmc", "--keep-disk", "--", "/bin/true"},
                      run));
    EXPECT_TRUE(run.flash);
    EXPECT_EQ(dir / "f.img", run.flash_image);
    EXPECT_EQ(0x1000000u, run.flash_base);
    EXPECT_EQ((std::vector<std::string>{"stuck 0x10 0x80", "fault mtd1 erase 2 EIO"}), run.flash_controls);
    EXPECT_TRUE(run.lock_all);
    EXPECT_TRUE(run.keep_flash);
    EXPECT_TRUE(run.setup.keep_disk_images);
    EXPECT_TRUE(run.setup.record_progress);
    EXPECT_TRUE(run.setup.HasSwitch("support_emmc_boot"));
    EXPECT_EQ(std::vector<std::string>{"/bin/true"}, run.command);

    LauncherRun plain;
    ASSERT_EQ("", kest::sim::ParseLauncherCommandLine({"run", "--no-progress-record", "--", "/bin/true"}, plain));
    EXPECT_FALSE(plain.flash);
    EXPECT_FALSE(plain.setup.record_progress);
    EXPECT_FALSE(plain.setup.HasSwitch("support_emmc_boot"));
}

TEST(LauncherCommandLine, MalformedFlashOptionsAreRefused)
{
    TempDir dir;
    kest::test::WriteFile(dir / "empty.img", "");
    ASSERT_TRUE(fsim::WriteImage(dir / "high.img", fsim::BuildImage(fsim::DefaultFlashSpec(0xF8000000))));
    struct Case {
        std::vector<std::string> options;
        std::string error;
        // clang-format off
    } cases[] = {
        {{"--flash-control", "lock-all"}, "need --flash or --flash-image"},
        {{"--lock-all"}, "need --flash or --flash-image"},
        {{"--flash", "--keep-flash"}, "--keep-flash needs --out"},
        {{"--keep-disk"}, "--keep-disk needs --out"},
        {{"--flash", "--flash-control", "stuck 0x7C0000"}, "--flash-control: "},
        {{"--flash", "--flash-control", "fault mtd9 write 1 EIO"}, "--flash-control: "},
        {{"--flash", "--flash-control", "stuck 0x800000 0x01"}, "bad stuck bit"},
        {{"--flash", "--flash-base", "0xFFF00000"}, "does not fit"},
        {{"--flash", "--flash-base", "-1"}, "bad address"},
        {{"--flash-image", dir / "missing.img"}, "cannot read"},
        {{"--flash-image", dir / "empty.img"}, "is empty"},
        {{"--flash-image", dir / "high.img"}, "--flash-image: " + dir / "high.img" + ": "},  // built for another base
        {{"--emmc", "--partition", "1:2048:8192:83:ext4"}, "--emmc: the eMMC model needs /dev/sda4"},
    };
    // clang-format on
    for (const auto &c : cases) {
        std::vector<std::string> args = {"run"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.insert(args.end(), {"--", "/bin/true"});
        LauncherRun run;
        std::string error = kest::sim::ParseLauncherCommandLine(args, run);
        EXPECT_NE(std::string::npos, error.find(c.error)) << c.options[0] << ": " << error;
    }
}

TEST(LauncherCommandLine, HelpListsTheNewOptions)
{
    const std::string help = kest::sim::LauncherUsage();
    for (const char *option : {"--flash ", "--flash-image", "--flash-base", "--flash-control", "--lock-all",
                               "--keep-flash", "--emmc", "--keep-disk", "--no-progress-record", "--out"})
        EXPECT_NE(std::string::npos, help.find(option)) << option;
    // Every control line the simulator takes.
    for (const char *line :
         {"'stuck ", "'fault ", "'kill ", "'signal ", "'lock-all'", "'unlock-all'", "'clear-faults'", "'clear-log'"})
        EXPECT_NE(std::string::npos, help.find(line)) << line;
}

// --- The disk image --------------------------------------------------------------------------

TEST_F(ApplianceTest, TheDiskImageIsKeptSparseWithWhatTheCommandWrote)
{
    TempDir out;
    ApplianceSpec setup;
    setup.output_dir = out.path();
    setup.keep_disk_images = true;
    setup.EnableSwitch("supportraid");
    setup.md0_bytes = 8 * kest::sim::MiB;
    // A marker written raw into sda3, and a file left in the mounted system partition.
    Result r = Shell(setup,
                     "printf KESTMARK | dd of=/dev/sda3 bs=512 seek=3 conv=notrunc 2>/dev/null && "
                     "mount /dev/sda1 /tmpRoot && echo left > /tmpRoot/left-mounted");
    ASSERT_EQ(0, r.status) << r.Describe();
    const std::vector<kest::sim::PartitionSpec> partitions = kest::sim::DiskSpec::DefaultPartitions();
    const kest::sim::PartitionSpec &sda3 = partitions[2];
    const std::string image = out / "disk.img";
    struct stat st;
    ASSERT_EQ(0, stat(image.c_str(), &st));
    const uint64_t end = partitions[3].start + partitions[3].sectors;
    EXPECT_EQ(static_cast<off_t>(end * 512), st.st_size);
    EXPECT_LT(st.st_blocks * 512, st.st_size / 8);  // holes stay holes
    int fd = open(image.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_LE(0, fd);
    char marker[8] = {};
    EXPECT_EQ(8, pread(fd, marker, 8, static_cast<off_t>((sda3.start + 3) * 512)));
    close(fd);
    EXPECT_EQ("KESTMARK", std::string(marker, 8));
    // The file system the command left mounted reached the image before it was copied.
    EXPECT_TRUE(DataContains(image, "left-mounted"));
    ASSERT_EQ(0, stat((out / "md0.img").c_str(), &st));
    EXPECT_EQ(static_cast<off_t>(8 * kest::sim::MiB), st.st_size);
}

// --- The eMMC model --------------------------------------------------------------------------

TEST_F(ApplianceTest, TheEmmcModelsBootPartitionVerifiesWithItsList)
{
    ApplianceSpec setup;
    kest::sim::SetEmmcModel(setup);
    EXPECT_TRUE(setup.HasSwitch("support_emmc_boot"));
    Inside(setup, [] {
        EXPECT_NE(std::string::npos, ReadFile("/etc.defaults/kestinfo.conf").find("support_emmc_boot=\"yes\""));
        ASSERT_EQ(0, mkdir("/tmp/bootmnt", 0755));
        ASSERT_EQ(0, mount("/dev/sda4", "/tmp/bootmnt", "ext2", 0, nullptr));
        EXPECT_EQ(0, ZEMRACksumVerify("/tmp/bootmnt"));
        for (const char *name : {"zImage", "rd.bin", "vendor", "checksum.kest"})
            EXPECT_TRUE(Exists(std::string("/tmp/bootmnt/") + name)) << name;
        // The RAM disk is installed under its file name only.
        EXPECT_FALSE(Exists("/tmp/bootmnt/rd.gz"));
        // One line per file, in order, without a totals line.
        const std::string list = ReadFile("/tmp/bootmnt/checksum.kest");
        EXPECT_EQ(std::string::npos, list.find('#')) << list;
        EXPECT_LT(list.find(" zImage "), list.find(" rd.bin "));
        EXPECT_LT(list.find(" rd.bin "), list.find(" vendor "));
        // A changed file no longer verifies.
        ASSERT_EQ(0, system("printf x | dd of=/tmp/bootmnt/rd.bin bs=1 seek=1000 conv=notrunc 2>/dev/null"));
        EXPECT_NE(0, ZEMRACksumVerify("/tmp/bootmnt"));
        umount("/tmp/bootmnt");
    });
}

// --- The patch tool --------------------------------------------------------------------------

TEST_F(ApplianceTest, ThePatchToolWritesAPatchThatVerifies)
{
    struct Case {
        std::vector<std::string> options;
        const char *version_line;
        const char *unique_line;
        bool noflashupdate;
        bool uboot;
        // clang-format off
    } cases[] = {
        {{}, "buildnumber=7321\n", "unique=kest_nv2arm\n", false, false},
        {{"--build", "7400", "--unique", "kest_other", "--noflashupdate", "--hda1-size", "4096", "--uboot-script",
          "echo hi"},
         "buildnumber=7400\n", "unique=kest_other\n", true, true},
    };
    // clang-format on
    for (const auto &c : cases) {
        TempDir dir;
        const std::string patch = dir / "upd@te";
        std::vector<std::string> argv = {KEST_PATCH_TOOL, patch, "--updater", "/bin/true"};
        argv.insert(argv.end(), c.options.begin(), c.options.end());
        ASSERT_EQ(0, ExitCodeOf(argv, dir / "log")) << ReadFile(dir / "log");
        struct stat st;
        ASSERT_EQ(0, stat((patch + "/updater").c_str(), &st));
        EXPECT_EQ(0755u, st.st_mode & 07777);
        EXPECT_EQ(ReadFile("/bin/true"), ReadFile(patch + "/updater"));
        const std::string version = ReadFile(patch + "/VERSION");
        EXPECT_NE(std::string::npos, version.find(c.version_line)) << version;
        EXPECT_NE(std::string::npos, version.find(c.unique_line)) << version;
        EXPECT_EQ(c.noflashupdate, Exists(patch + "/noflashupdate"));
        EXPECT_EQ(c.uboot, Exists(patch + "/uboot_do_upd.sh"));
        const std::string list = ReadFile(patch + "/checksum.kest");
        EXPECT_NE(std::string::npos, list.find(" updater ")) << list;
        ApplianceSpec setup;
        setup.binds = {{patch, "/volume1/upd@te", true, false}};
        Inside(setup, [] { EXPECT_EQ(0, ZEMRACksumVerify("/volume1/upd@te")); });
    }
}

// A firmware engineer's own images: the patch holds them byte for byte, its checksum.kest verifies
// on the appliance, and an update with it writes them to the flash.
TEST_F(ApplianceTest, ThePatchToolTakesTheUsersImagesAndAnUpdateWritesThem)
{
    TempDir dir;
    std::string kernel, loader;
    for (int i = 0; i < 50000; ++i) kernel += static_cast<char>((i * 7 + i / 251) & 0xFF);
    for (int i = 0; i < 3000; ++i) loader += static_cast<char>((i * 13) & 0xFF);
    kest::test::WriteFile(dir / "my-zImage", kernel);
    kest::test::WriteFile(dir / "my-loader", loader);
    const std::string patch = dir / "patch";
    ASSERT_EQ(0, ExitCodeOf({KEST_PATCH_TOOL, patch, "--updater", KEST_UPDATER_PATH, "--image",
                             "zImage=" + (dir / "my-zImage"), "--image", "RedBoot.msys=" + (dir / "my-loader")},
                            dir / "log"))
        << ReadFile(dir / "log");
    EXPECT_EQ(kernel, ReadFile(patch + "/zImage"));
    EXPECT_EQ(loader, ReadFile(patch + "/RedBoot.msys"));
    const std::string list = ReadFile(patch + "/checksum.kest");
    EXPECT_NE(std::string::npos, list.find(" " + std::to_string(kernel.size()) + " zImage ")) << list;
    ApplianceSpec setup;
    setup.binds = {{patch, "/volume1/upd@te", true, false}};
    Inside(setup, [] { EXPECT_EQ(0, ZEMRACksumVerify("/volume1/upd@te")); });

    const std::string out = dir / "out";
    ASSERT_EQ(0, ExitCodeOf({KEST_APPLIANCE_LAUNCHER, "run", "--flash", "--keep-flash", "--out", out, "--copy",
                             patch + ":/volume1/upd@te", "--", "/volume1/upd@te/updater", "-v", "/volume1"},
                            dir / "log"))
        << ReadFile(dir / "log");
    const std::string after = ReadFile(out + "/flash-after.img");
    ASSERT_EQ(0x800000u, after.size());
    EXPECT_EQ(loader, after.substr(0, loader.size())) << "RedBoot (mtd0) holds the user's boot loader";
    EXPECT_EQ(kernel, after.substr(0x40000, kernel.size())) << "zImage (mtd1) holds the user's kernel";
}

TEST(PatchTool, RefusesBadArguments)
{
    TempDir dir;
    for (const std::vector<std::string> &args : {std::vector<std::string>{},
                                                 {dir / "p", "--build", "x"},
                                                 {dir / "p", "--hda1-size"},
                                                 {dir / "p", "--bogus", "1"},
                                                 {dir / "p", dir / "q"},
                                                 {dir / "p", "--image", "kernel=/bin/true"},
                                                 {dir / "p", "--image", "zImage"},
                                                 {dir / "p", "--image", "zImage=" + (dir / "none")},
                                                 {dir / "p", "--image", "rd.bin=" + dir.path()}}) {
        std::vector<std::string> argv = {KEST_PATCH_TOOL};
        argv.insert(argv.end(), args.begin(), args.end());
        EXPECT_EQ(2, ExitCodeOf(argv, dir / "log")) << ReadFile(dir / "log");
        EXPECT_FALSE(Exists(dir / "p")) << ReadFile(dir / "log");
    }
    // A program that cannot be copied in is refused before anything is written.
    for (const std::string &program : {dir / "none", dir.path()}) {
        std::vector<std::string> argv = {KEST_PATCH_TOOL, dir / "p", "--updater", program};
        EXPECT_EQ(2, ExitCodeOf(argv, dir / "log"));
        EXPECT_EQ(0u, ReadFile(dir / "log").rfind("kest-patch: --updater " + program + ": ")) << ReadFile(dir / "log");
        EXPECT_FALSE(Exists(dir / "p"));
    }
    // Help is an answer on standard output.
    EXPECT_EQ(0, ExitCodeOf({"/bin/sh", "-c", std::string(KEST_PATCH_TOOL) + " --help 2>/dev/null"}, dir / "log"));
    EXPECT_EQ(0u, ReadFile(dir / "log").rfind("usage: kest-patch DIR", 0)) << ReadFile(dir / "log");
}
