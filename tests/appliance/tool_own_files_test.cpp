// The whole-update tools with a firmware engineer's own patch and flash dump, and stopped half-way
// as from a terminal.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "build_paths.h"
#include "appliance_test.h"
#include "child_process.h"
#include "flash_fis.h"
#include "flash_fixture.h"
#include "test_support.h"
#include "update_appliance.h"

namespace {

using kest::test::ApplianceTest;
using kest::test::ReadFile;
using kest::test::TempDir;
namespace fsim = kest::flashsim;

// The own files are the process's choice from then on: each test goes back to the built-in ones.
struct BackToBuiltInFiles {
    ~BackToBuiltInFiles()
    {
        kest::sim::UseOwnPatch("");
        kest::sim::UseOwnFlash("");
    }
};

std::vector<std::string> Entries(const std::string &dir)
{
    std::vector<std::string> names;
    if (DIR *d = opendir(dir.c_str())) {
        while (const dirent *e = readdir(d))
            if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.push_back(e->d_name);
        closedir(d);
    }
    return names;
}

}  // namespace

// A patch with the user's kernel and a flash dump of the user's (another base address, a boot
// loader configuration of its own): the update runs on a copy of that flash and leaves the user's
// kernel in it, the rest of the dump untouched, and the user's files as they were.
TEST_F(ApplianceTest, AnUpdateRunsWithTheUsersOwnPatchAndFlash)
{
    BackToBuiltInFiles restore;
    TempDir dir;
    std::string kernel;
    for (int i = 0; i < 70000; ++i) kernel += static_cast<char>((i * 31 + i / 509) & 0xFF);
    kest::test::WriteFile(dir / "kernel", kernel);
    const kest::test::Ran made = kest::test::RunProgram(
        {KEST_PATCH_TOOL, dir / "patch", "--image", "zImage=" + (dir / "kernel"), "--updater", "/bin/true"});
    ASSERT_EQ(0, made.exit_code) << made.err;
    const std::string list = ReadFile(dir / "patch/checksum.kest");

    fsim::FlashSpec layout = fsim::DefaultFlashSpec(0xFF000000);
    std::vector<uint8_t> dump = fsim::BuildImage(layout);
    for (size_t i = 0; i < 0x1000; ++i) dump[0x7E0000 + i] = static_cast<uint8_t>(i * 7);  // "RedBoot Config"
    ASSERT_TRUE(fsim::WriteImage(dir / "dump.img", dump));

    ASSERT_EQ("", kest::sim::UseOwnPatch(dir / "patch"));
    ASSERT_EQ("", kest::sim::UseOwnFlash(dir / "dump.img"));
    kest::sim::UpdateAppliance a(KEST_UPDATER_PATH);
    EXPECT_EQ(0xFF000000u, a.layout.geometry.base);
    const kest::sim::Result r = a.Run({"-v", "/volume1"});
    ASSERT_EQ(0, r.ExitCode()) << r.Describe() << r.syslog;
    EXPECT_EQ(ReadFile(KEST_UPDATER_PATH), ReadFile(a.PatchFile("updater"))) << "the program under test runs";
    const std::vector<uint8_t> after = a.Flash();
    ASSERT_EQ(dump.size(), after.size());
    EXPECT_EQ(kernel, std::string(after.begin() + 0x40000, after.begin() + 0x40000 + kernel.size()));
    EXPECT_TRUE(std::equal(dump.begin() + 0x7E0000, dump.begin() + 0x7F0000, after.begin() + 0x7E0000))
        << "the dump's own boot loader configuration";
    EXPECT_EQ(a.NewImage(kest::sim::DefaultWrites()), after);
    EXPECT_EQ(dump, fsim::ReadImage(dir / "dump.img")) << "the user's dump is never written";
    EXPECT_EQ(list, ReadFile(dir / "patch/checksum.kest")) << "the user's patch is never written";
}

// A stop request (a terminal's Ctrl-C and Ctrl-\ reach the tool's whole process group, a SIGTERM
// the tool) ends the campaign, the kill report and the bench at once, with the status of the
// signal, and leaves no scratch directory behind.
TEST_F(ApplianceTest, AStoppedCampaignOrKillReportLeavesNoScratchDirectory)
{
    struct Case {
        std::vector<std::string> tool;
        int signal;
    } cases[] = {
        {{KEST_CAMPAIGN_TOOL, "mtd1-write-eio-attempt-1"}, SIGINT},
        {{KEST_KILL_STEPS_TOOL, "--mtd", "--point", "zImage: during the write"}, SIGINT},
        {{KEST_BENCH_TOOL, "1"}, SIGINT},
        {{KEST_BENCH_TOOL, "1"}, SIGTERM},
        {{KEST_CAMPAIGN_TOOL, "mtd1-write-eio-attempt-1"}, SIGQUIT},
        {{KEST_KILL_STEPS_TOOL, "--mtd", "--point", "zImage: during the write"}, SIGQUIT},
        {{KEST_BENCH_TOOL, "1"}, SIGQUIT},
    };
    for (const auto &[tool, signal] : cases) {
        TempDir scratch;
        const pid_t pid = fork();
        if (pid == 0) {
            setpgid(0, 0);
            setenv("TMPDIR", scratch.path().c_str(), 1);
            const int null = open("/dev/null", O_WRONLY);
            dup2(null, 1);
            dup2(null, 2);
            std::vector<char *> argv;
            for (const auto &a : tool) argv.push_back(const_cast<char *>(a.c_str()));
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        ASSERT_GT(pid, 0);
        setpgid(pid, pid);
        // Stopped once its first appliance runs: the flash served in it keeps its windows in the scratch
        // directory (the kill report's in a snapshot directory the appliance also sees).
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        bool running = false;
        while (!running && std::chrono::steady_clock::now() < deadline) {
            for (const std::string &name : Entries(scratch.path()))
                for (const char *at : {"/windows", "/snap/windows"})
                    running = running || access((scratch / (name + at)).c_str(), F_OK) == 0;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        EXPECT_TRUE(running) << tool[0];
        // A terminal's Ctrl-C and Ctrl-\ reach the whole group, a SIGTERM the tool alone.
        kill(signal == SIGINT || signal == SIGQUIT ? -pid : pid, signal);
        int status = 0;
        ASSERT_EQ(pid, waitpid(pid, &status, 0));
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 128 + signal) << tool[0] << ": wait status " << status;
        EXPECT_EQ(std::vector<std::string>{}, Entries(scratch.path())) << tool[0];
    }
}

// With a patch of the user's own the kill points are those of its update without a cut, known once
// that update ran; a name that no update of any patch has is refused before it runs (the command-line
// tests), one that some update has (a moved partition's, a cut inside an erase or a write, a boot
// file's copy on eMMC, the rollback's) is not: the update runs, and ends the report with 1 here as
// the program in the patch fails.
TEST_F(ApplianceTest, APointOfAnyUpdateIsTakenUpToTheUpdateOfTheUsersPatch)
{
    TempDir dir;
    const kest::test::Ran made = kest::test::RunProgram({KEST_PATCH_TOOL, dir / "patch", "--updater", "/bin/true"});
    ASSERT_EQ(0, made.exit_code) << made.err;
    struct Case {
        const char *model;
        const char *point;
    } cases[] = {
        {"--mtd", "rd.gz: moved, before the erase"},
        {"--mtd", "zImage: torn inside the write"},
        {"--mtd", "vendor: during the write"},
        {"--emmc", "boot files: rd.bin torn inside its copy"},
        {"--mtd", "rollback: "},
    };
    for (const Case &c : cases) {
        const kest::test::Ran ran = kest::test::RunProgram(
            {KEST_KILL_STEPS_TOOL, c.model, "--patch", dir / "patch", "--updater", "/bin/false", "--point", c.point});
        EXPECT_EQ(1, ran.exit_code) << c.point << ": " << ran.err;
        const std::string failed = std::string("kest-kill-steps: ") +
                                   (c.model == std::string("--mtd") ? "MTD" : "eMMC") +
                                   ": the update without a cut failed: ";
        EXPECT_EQ(failed, ran.err.substr(0, failed.size())) << c.point;
    }
}
