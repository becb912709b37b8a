// kest-flashsim as a person uses it: where a difference lies, and the start of a server
// (its state directory, an empty image, the mount a killed server left behind).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "build_paths.h"
#include "flash_fixture.h"
#include "served_flash.h"
#include "test_support.h"

namespace {

namespace flash = kest::flashsim;
using kest::test::ReadFile;
using kest::test::TempDir;

// The driver's windows of the default flash (flash::DefaultFlashSpec), as the simulator writes them.
const char kDefaultWindows[] =
    "mtd0 0x00000000 0x00040000\nmtd1 0x00040000 0x001E0000\nmtd2 0x00220000 0x00580000\n"
    "mtd3 0x007A0000 0x00040000\nmtd4 0x007E0000 0x00010000\nmtd5 0x007F0000 0x00010000\n";

struct FlashsimRun {
    int exit_code = -1;
    std::string output;  // standard output and error together, or standard output alone
};

// With `quiet_errors` standard error goes to /dev/null, so that `output` holds standard output alone.
FlashsimRun RunFlashsim(const std::vector<std::string> &args, bool quiet_errors = false)
{
    int out[2];
    if (pipe(out) != 0) return {};
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        if (quiet_errors) {
            int null = open("/dev/null", O_WRONLY);
            dup2(null, 2);
        } else {
            dup2(out[1], 2);
        }
        close(out[0]);
        std::vector<char *> argv = {const_cast<char *>(KEST_FLASHSIM_PATH)};
        for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(out[1]);
    FlashsimRun ran;
    char buf[4096];
    ssize_t n;
    // A server that should have been refused, and serves instead, is stopped (it then ends with 0).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    pollfd readable = {out[0], POLLIN, 0};
    while (poll(&readable, 1, 100) >= 0) {
        if (std::chrono::steady_clock::now() > deadline) kill(pid, SIGTERM);
        if (readable.revents == 0) continue;
        if ((n = read(out[0], buf, sizeof buf)) <= 0) break;
        ran.output.append(buf, static_cast<size_t>(n));
    }
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    ran.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return ran;
}

}  // namespace

TEST(FlashTool, AnOffsetIsNamedByThePartitionHoldingIt)
{
    struct Case {
        uint32_t base;
        uint64_t offset;
        const char *where;
        // clang-format off
    } cases[] = {
        {0, 0, "in \"RedBoot\" (mtd0), 0x0 into it"},
        {0, 0x3FFFF, "in \"RedBoot\" (mtd0), 0x3FFFF into it"},
        {0, 0x40010, "in \"zImage\" (mtd1), 0x10 into it"},
        {0, 0x7A0000 + 0x12345, "in \"vendor\" (mtd3), 0x12345 into it"},
        {0, 0x7F0100, "in \"FIS Directory\" (mtd5), 0x100 into it"},
        {0xF8000000, 0x220000, "in \"rd.gz\" (mtd2), 0x0 into it"},
        {0, 0x800000, "outside every partition"},
    };
    // clang-format on
    for (const auto &c : cases) {
        const flash::FlashSpec setup = flash::DefaultFlashSpec(c.base);
        EXPECT_EQ(c.where, flash::DescribeOffset(flash::BuildImage(setup), setup.geometry, c.offset)) << c.offset;
    }
    // A block that no record covers.
    flash::FlashSpec gap = flash::DefaultFlashSpec(0);
    gap.parts.erase(gap.parts.begin() + 3);
    EXPECT_EQ("outside every partition", flash::DescribeOffset(flash::BuildImage(gap), gap.geometry, 0x7A0000));
}

TEST(FlashTool, CheckNamesThePartitionWhereTheImagesDiffer)
{
    TempDir dir;
    std::vector<uint8_t> image = flash::BuildImage(flash::DefaultFlashSpec(0));
    ASSERT_TRUE(flash::WriteImage(dir / "before.img", image));
    image[0x40000 + 0x1234] ^= 0x01;
    ASSERT_TRUE(flash::WriteImage(dir / "after.img", image));
    kest::test::WriteFile(dir / "windows", kDefaultWindows);
    FlashsimRun ran = RunFlashsim({"check", dir / "after.img", dir / "windows", "--saved", dir / "before.img"});
    EXPECT_EQ(1, ran.exit_code);
    EXPECT_EQ(
        "the image differs from " + (dir / "before.img") + " at offset 0x41234, in \"zImage\" (mtd1), 0x1234 into it\n",
        ran.output);
    ran = RunFlashsim({"check", dir / "before.img", dir / "windows", "--saved", dir / "before.img"});
    EXPECT_EQ(0, ran.exit_code) << ran.output;
    EXPECT_EQ("", ran.output);
}

// A file that cannot be opened is said to be so, and a file that is no flash image is refused,
// instead of being read as a flash with bad content, and so is a mount point that is no directory:
// exit status 2, one line.
TEST(FlashTool, MissingFilesAndFilesThatAreNoFlashAreRefused)
{
    TempDir dir;
    const std::string good = dir / "flash.img", windows = dir / "windows", missing = dir / "missing";
    ASSERT_TRUE(flash::WriteImage(good, flash::BuildImage(flash::DefaultFlashSpec(0))));
    kest::test::WriteFile(windows, kDefaultWindows);
    kest::test::WriteFile(dir / "program", std::string("\x7F"
                                                       "ELF\x02\x01\x01",
                                                       7) +
                                               std::string(5000, '\x01'));
    ASSERT_TRUE(flash::WriteImage(dir / "zeros.img", std::vector<uint8_t>(0x800000, 0)));
    const std::string no_file = ": No such file or directory\n";
    struct Case {
        std::vector<std::string> args;
        std::string output;
        // clang-format off
    } cases[] = {
        {{"check", missing, windows}, "kest-flashsim: cannot open " + missing + no_file},
        {{"check", good, missing}, "kest-flashsim: cannot open " + missing + no_file},
        {{"check", good, windows, "--saved", missing}, "kest-flashsim: cannot open " + missing + no_file},
        {{"check", good, dir.path()}, "kest-flashsim: cannot open " + dir.path() + ": Is a directory\n"},
        {{"map", missing}, "kest-flashsim: cannot open " + missing + no_file},
        {{"serve", missing, dir / "mnt"}, "kest-flashsim: cannot open the image " + missing + no_file},
        // The flash's files are served as a directory: a mount point that is none is refused before
        // the image is used (the fuse library's own message said less and ended with 1).
        {{"serve", good, missing}, "kest-flashsim: cannot mount on " + missing + no_file},
        {{"serve", good, windows}, "kest-flashsim: cannot mount on " + windows + ": not a directory\n"},
        {{"fixture", missing + "/flash.img"}, "kest-flashsim: cannot write " + missing + "/flash.img" + no_file},
        {{"map", dir / "program"}, "kest-flashsim: " + (dir / "program") +
                                       " is no flash image: its size is no whole number of 0x10000-byte erase blocks\n"},
        {{"map", dir / "zeros.img"}, "kest-flashsim: " + (dir / "zeros.img") +
                                         " is no flash image: no FIS directory at offset 0x7F0000\n"},
    };
    // clang-format on
    for (const auto &c : cases) {
        const FlashsimRun ran = RunFlashsim(c.args);
        EXPECT_EQ(2, ran.exit_code) << c.args[0] << " " << c.args[1];
        EXPECT_EQ(c.output, ran.output);
    }
    // The same files as they should be pass.
    EXPECT_EQ(0, RunFlashsim({"check", good, windows, "--saved", good}).exit_code);
    EXPECT_EQ(0, RunFlashsim({"map", good}).exit_code);
}

// An option the command does not take is a mistake, not a wish to ignore: a mistyped "--saved"
// would compare nothing and pass, a fixture asked for another erase size would be written with the
// default one. Refused with exit status 2 before anything is read or written, as are a value and a
// number of arguments that cannot be meant: each said first, then the usage.
TEST(FlashTool, AnOptionTheCommandDoesNotTakeIsRefused)
{
    TempDir dir;
    const std::string good = dir / "flash.img", windows = dir / "windows", made = dir / "made.img";
    ASSERT_TRUE(flash::WriteImage(good, flash::BuildImage(flash::DefaultFlashSpec(0))));
    kest::test::WriteFile(windows, kDefaultWindows);
    struct Case {
        std::vector<std::string> args;
        std::string first_line;
        // clang-format off
    } cases[] = {
        {{"check", good, windows, "--savd", good}, "kest-flashsim: check takes no option --savd"},
        {{"check", good, windows, "--lock-all"}, "kest-flashsim: check takes no option --lock-all"},
        {{"fixture", made, "--erase-size", "0x20000"}, "kest-flashsim: fixture takes no option --erase-size"},
        {{"fixture", made, "-b", "0"}, "kest-flashsim: fixture takes no option -b"},
        {{"map", good, "--base", "0xF8000000"}, "kest-flashsim: map takes no option --base"},
        {{"serve", good, dir / "mnt", "--scrpit", "x"}, "kest-flashsim: serve takes no option --scrpit"},
        {{"check", good, windows, "--saved"}, "kest-flashsim: --saved needs a value"},
        // A value or an argument that cannot be meant is named before the usage.
        {{"fixture", made, "--base", "zz"}, "kest-flashsim: --base: bad number \"zz\""},
        {{"fixture", made, "--base", "0xFF900000"}, "kest-flashsim: --base: the 8 MiB flash does not fit above it"},
        {{"check", good, windows, "--erase-size", "0"}, "kest-flashsim: --erase-size: from 1 to 0xFFFFFFFF bytes"},
        {{"map", good, "extra"}, "kest-flashsim: map takes IMAGE; \"extra\" is one argument too many"},
        {{"check", good}, "kest-flashsim: check needs IMAGE and WINDOWS"},
        {{"fixture"}, "kest-flashsim: fixture needs IMAGE"},
    };
    // clang-format on
    for (const auto &c : cases) {
        const FlashsimRun ran = RunFlashsim(c.args);
        EXPECT_EQ(2, ran.exit_code) << c.first_line;
        EXPECT_EQ(c.first_line, ran.output.substr(0, ran.output.find('\n'))) << ran.output;
        EXPECT_NE(std::string::npos, ran.output.find("usage: kest-flashsim")) << ran.output;
    }
    EXPECT_NE(0, access(made.c_str(), F_OK)) << "a refused fixture was written";
    // The same command lines with the options spelt right do what they say.
    EXPECT_EQ(0, RunFlashsim({"check", good, windows, "--saved", good}).exit_code);
    EXPECT_EQ(0, RunFlashsim({"fixture", made, "--base", "0"}).exit_code);
}

// Help is an answer, on standard output; a wrong command line is a mistake, on standard error.
TEST(FlashTool, HelpGoesToStandardOutputAndMistakesToStandardError)
{
    for (const std::vector<std::string> &args : {std::vector<std::string>{"--help"}, {"map", "-h"}}) {
        const FlashsimRun ran = RunFlashsim(args, true);
        EXPECT_EQ(0, ran.exit_code);
        EXPECT_EQ(0u, ran.output.rfind("usage: kest-flashsim serve IMAGE MOUNTPOINT", 0)) << ran.output;
    }
    for (const std::vector<std::string> &args : {std::vector<std::string>{}, {"nosuch"}, {"map"}}) {
        EXPECT_EQ(2, RunFlashsim(args).exit_code);
        const FlashsimRun quiet = RunFlashsim(args, true);
        EXPECT_EQ("", quiet.output);
    }
}

class FlashToolServe : public kest::test::ServedFlashTest {};

TEST_F(FlashToolServe, AnEmptyImageIsRefusedWithItsReason)
{
    kest::test::WriteFile(ImagePath(), "");
    ASSERT_EQ(0, mkdir((dir_ / "mnt").c_str(), 0755));
    FlashsimRun ran = RunFlashsim({"serve", ImagePath(), dir_ / "mnt"});
    EXPECT_EQ(1, ran.exit_code);
    EXPECT_EQ("kest-flashsim: the image " + ImagePath() + " is empty: a flash holds at least its FIS directory block\n",
              ran.output);
}

TEST_F(FlashToolServe, TheStateDirectoryIsCreated)
{
    flash::FlashServer::Options options = Options(flash::DefaultFlashSpec(0));
    ASSERT_TRUE(flash::WriteImage(ImagePath(), flash::BuildImage(flash::DefaultFlashSpec(0))));
    ASSERT_EQ(0, mkdir(options.mountpoint.c_str(), 0755));
    options.state_dir = dir_ / "state/of/the/run";
    std::string error;
    ASSERT_TRUE(server_.Start(options, &error)) << error;
    EXPECT_EQ(server_.Windows()[1], (flash::Window{0x40000, 0x1E0000}));
    EXPECT_EQ("mtd0 0x00000000 0x00040000\n", ReadFile(options.state_dir + "/windows").substr(0, 27));
}

// A server killed outright leaves a mount that answers nothing; the next server on the same
// directory lets it go and serves.
TEST_F(FlashToolServe, TheMountOfAKilledServerIsCleanedUpAtTheNextStart)
{
    ASSERT_TRUE(flash::WriteImage(ImagePath(), flash::BuildImage(flash::DefaultFlashSpec(0))));
    const std::string mnt = dir_ / "mnt";
    ASSERT_EQ(0, mkdir(mnt.c_str(), 0755));
    pid_t killed = fork();
    if (killed == 0) {
        execl(KEST_FLASHSIM_PATH, "kest-flashsim", "serve", ImagePath().c_str(), mnt.c_str(),
              static_cast<char *>(nullptr));
        _exit(127);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (access((mnt + "/windows").c_str(), F_OK) != 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(0, access((mnt + "/windows").c_str(), F_OK));
    kill(killed, SIGKILL);
    waitpid(killed, nullptr, 0);
    struct stat st;
    ASSERT_NE(0, stat(mnt.c_str(), &st));
    ASSERT_EQ(ENOTCONN, errno);

    std::string error;
    ASSERT_TRUE(server_.Start(Options(flash::DefaultFlashSpec(0)), &error)) << error;
    EXPECT_EQ(server_.Windows()[3], (flash::Window{0x7A0000, 0x40000}));
}
