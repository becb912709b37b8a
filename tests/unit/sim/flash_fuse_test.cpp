// The flash simulator as the updater meets it: device files of a FUSE mount, with the MTD requests
// as ioctls, dd copies, and the control and log files for the tests.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "build_paths.h"
#include "flash_fis.h"
#include "served_flash.h"
#include "test_support.h"

namespace fsim = kest::flashsim;
using kest::test::kBlock;
using kest::test::ServedFlashTest;

namespace {

struct Fd {
    explicit Fd(int fd) : fd(fd) {}
    ~Fd()
    {
        if (fd >= 0) close(fd);
    }
    int fd;
};

bool Mounted(const std::string &path)
{
    std::ifstream in("/proc/self/mountinfo");
    for (std::string line; std::getline(in, line);) {
        if (line.find(" " + path + " ") != std::string::npos) return true;
    }
    return false;
}

std::vector<uint8_t> Slice(const std::vector<uint8_t> &v, size_t at, size_t n)
{
    return {v.begin() + at, v.begin() + at + n};
}

}  // namespace

class FlashFuse : public ServedFlashTest {};

TEST_F(FlashFuse, DeviceFilesReadTheirPartitionAndIgnoreTruncation)
{
    Serve(fsim::DefaultFlashSpec(0xF8000000));
    struct stat st;
    ASSERT_EQ(stat(Dev(1).c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 0x1E0000);
    const std::vector<uint8_t> image = Image();
    EXPECT_EQ(fsim::ReadImage(Dev(1)), Slice(image, 0x40000, 0x1E0000));

    // dd opens its output with O_TRUNC; a device node is not emptied by that, nor by truncate.
    {
        Fd fd(open(Dev(1).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644));
        ASSERT_GE(fd.fd, 0);
        EXPECT_EQ(ftruncate(fd.fd, 0), 0);
    }
    EXPECT_EQ(truncate(Dev(1).c_str(), 0), 0);
    ASSERT_EQ(stat(Dev(1).c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 0x1E0000);
    EXPECT_EQ(Image(), image);
    EXPECT_NE(server_.Log().find("mtd1 open wo trunc -> ok"), std::string::npos) << server_.Log();
}

TEST_F(FlashFuse, WritesReachTheFlashAndEndAtThePartition)
{
    Serve(fsim::DefaultFlashSpec());
    Fd fd(open(Dev(3).c_str(), O_RDWR));
    ASSERT_GE(fd.fd, 0);
    erase_info_user last{0x30000, kBlock};
    ASSERT_EQ(ioctl(fd.fd, MEMERASE, &last), 0);
    const uint8_t data[] = {0x12, 0x34, 0x56, 0x78};
    ASSERT_EQ(pwrite(fd.fd, data, 4, 0x3FFFE), 2);  // only what fits before the end
    errno = 0;
    EXPECT_EQ(pwrite(fd.fd, data, 4, 0x40000), -1);
    EXPECT_EQ(errno, ENOSPC);
    // Seen at once through another descriptor and in the image itself.
    Fd other(open(Dev(3).c_str(), O_RDONLY));
    uint8_t back[4] = {};
    EXPECT_EQ(pread(other.fd, back, 4, 0x3FFFE), 2);
    EXPECT_EQ(back[0], 0x12);
    EXPECT_EQ(back[1], 0x34);
    EXPECT_EQ(Slice(Image(), 0x7A0000 + 0x3FFFE, 2), (std::vector<uint8_t>{0x12, 0x34}));
    EXPECT_EQ(Slice(Image(), 0x7E0000, 2), fsim::PartitionImage("RedBoot Config", 2));  // the next partition
}

TEST_F(FlashFuse, TheMtdRequestsReachTheDriver)
{
    Serve(fsim::DefaultFlashSpec(0xF8000000), /*lock_all=*/true);
    Fd fd(open(Dev(2).c_str(), O_RDWR));
    ASSERT_GE(fd.fd, 0);
    mtd_info_user info{};
    ASSERT_EQ(ioctl(fd.fd, MEMGETINFO, &info), 0);
    EXPECT_EQ(info.type, MTD_NORFLASH);
    EXPECT_EQ(info.size, 0x580000u);
    EXPECT_EQ(info.erasesize, kBlock);
    EXPECT_EQ(info.writesize, 1u);

    erase_info_user all{0, 0x580000};
    EXPECT_EQ(ioctl(fd.fd, MEMERASE, &all), -1);
    EXPECT_EQ(errno, EROFS);
    ASSERT_EQ(ioctl(fd.fd, MEMUNLOCK, &all), 0);
    erase_info_user unaligned{0x100, kBlock};
    EXPECT_EQ(ioctl(fd.fd, MEMERASE, &unaligned), -1);
    EXPECT_EQ(errno, EINVAL);
    ASSERT_EQ(ioctl(fd.fd, MEMERASE, &all), 0);
    EXPECT_EQ(Slice(Image(), 0x220000, 4), (std::vector<uint8_t>{0xFF, 0xFF, 0xFF, 0xFF}));

    // A moved window shows its new size and place at once: nothing is cached.
    uint32_t range[2] = {0xF8200000, 0x20000};
    ASSERT_EQ(ioctl(fd.fd, 0x40084D16, range), 0);
    struct stat st;
    ASSERT_EQ(stat(Dev(2).c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 0x20000);
    uint8_t first[4];
    ASSERT_EQ(pread(fd.fd, first, 4, 0), 4);
    EXPECT_EQ(std::vector<uint8_t>(first, first + 4), Slice(Image(), 0x200000, 4));

    EXPECT_EQ(ioctl(fd.fd, 0x40044D18, range), -1);  // not this driver's request
    EXPECT_EQ(errno, ENOTTY);

    Fd dir(open(Dev(5).c_str(), O_RDWR));
    uint8_t entry[28] = "rd.gz";
    const uint32_t values[3] = {0xF8200000, 0x20000, 0x1234};
    memcpy(entry + 16, values, sizeof values);
    ASSERT_EQ(ioctl(dir.fd, 0x401C4D17, entry), 0);
    const fsim::FisRecord r = fsim::DecodeFisRecord(Image().data() + 0x7F0000 + 2 * 256);
    EXPECT_EQ(r.start, 0xF8200000u);
    EXPECT_EQ(r.size, 0x20000u);
    EXPECT_EQ(r.datalen, 0x1234u);
    EXPECT_TRUE(fsim::CheckWindows(Image(), spec_.geometry, server_.Windows()).empty());
}

TEST_F(FlashFuse, DdCopiesIntoAndOutOfAPartition)
{
    Serve(fsim::DefaultFlashSpec());
    const std::string source = dir_ / "zImage.new";
    const std::vector<uint8_t> data = fsim::PartitionImage("new kernel", 0x123456);
    ASSERT_TRUE(fsim::WriteImage(source, data));
    {
        Fd fd(open(Dev(1).c_str(), O_RDWR));
        erase_info_user all{0, 0x1E0000};
        ASSERT_EQ(ioctl(fd.fd, MEMUNLOCK, &all), 0);
        ASSERT_EQ(ioctl(fd.fd, MEMERASE, &all), 0);
    }
    ASSERT_EQ(system(("/bin/dd if=" + source + " of=" + Dev(1) + " bs=16384 2>/dev/null").c_str()), 0);
    const std::string back = dir_ / "mtd1.back";
    ASSERT_EQ(system(("/bin/dd if=" + Dev(1) + " of=" + back + " bs=131072 2>/dev/null").c_str()), 0);
    std::vector<uint8_t> expected = data;
    expected.resize(0x1E0000, 0xFF);
    EXPECT_EQ(fsim::ReadImage(back), expected);

    // Without an erase the new image lands on the old one: the read-back shows the damage.
    const std::vector<uint8_t> old = fsim::PartitionImage("rd.gz", 0x1000);
    ASSERT_EQ(system(("/bin/dd if=" + source + " of=" + Dev(2) + " bs=4096 count=1 2>/dev/null").c_str()), 0);
    const std::vector<uint8_t> now = Slice(Image(), 0x220000, 0x1000);
    for (size_t i = 0; i < now.size(); ++i) ASSERT_EQ(now[i], old[i] & data[i]) << i;
}

TEST_F(FlashFuse, FaultsAreScriptedAndLoggedThroughTheMount)
{
    Serve(fsim::DefaultFlashSpec());
    ASSERT_TRUE(server_.Control("fault mtd2 read 1 EIO\nfault mtd2 write 1 short=3\n"));
    EXPECT_FALSE(server_.Control("fault mtd2 read 1 EWHAT\n"));
    Fd fd(open(Dev(2).c_str(), O_RDWR));
    uint8_t buf[16] = {};
    errno = 0;
    EXPECT_EQ(pread(fd.fd, buf, 16, 0), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(pread(fd.fd, buf, 16, 0), 16);
    EXPECT_EQ(pwrite(fd.fd, buf, 16, 0), 3);
    const std::string log = server_.Log();
    EXPECT_NE(log.find("mtd2 read 0x0 16 -> EIO (injected)"), std::string::npos) << log;
    EXPECT_NE(log.find("mtd2 write 0x0 16 -> 3 (injected)"), std::string::npos) << log;
}

// A power cut at a chosen call: the caller and what it started die at that call, which leaves
// the flash as the calls before it made it.
TEST_F(FlashFuse, AKillAtACallEndsTheCallersProcessGroupBeforeTheCall)
{
    Serve(fsim::DefaultFlashSpec());
    EXPECT_FALSE(server_.Control("kill mtd3 write 2+\n"));
    EXPECT_FALSE(server_.Control("kill mtd3 write\n"));
    ASSERT_TRUE(server_.Control("kill mtd3 write 2\n"));
    const size_t at = At(3, 0);
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t writer = fork();
    ASSERT_GE(writer, 0);
    if (writer == 0) {
        setpgid(0, 0);
        // A second member of the group: it must go too.
        if (fork() == 0) {
            close(ready[0]);
            for (;;) pause();
        }
        const int fd = open(Dev(3).c_str(), O_WRONLY);
        const uint8_t zeros[8] = {};
        for (int i = 0; i < 3; ++i) {
            if (pwrite(fd, zeros, sizeof zeros, 8 * i) != 8) _exit(10 + i);
        }
        _exit(0);
    }
    close(ready[1]);
    int status = 0;
    ASSERT_EQ(waitpid(writer, &status, 0), writer);
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), SIGKILL);
    pollfd hangup{ready[0], POLLIN, 0};
    EXPECT_EQ(poll(&hangup, 1, 5000), 1) << "the group's other process still holds the pipe";
    close(ready[0]);
    const std::vector<uint8_t> image = Image();
    EXPECT_EQ(Slice(image, at, 8), std::vector<uint8_t>(8, 0));
    EXPECT_NE(Slice(image, at + 8, 8), std::vector<uint8_t>(8, 0)) << "the cut call wrote";
    const std::string log = server_.Log();
    EXPECT_NE(log.find("mtd3 write -> killed process group " + std::to_string(writer)), std::string::npos) << log;
    EXPECT_NE(log.find("mtd3 write 0x8 8 -> EIO (injected)"), std::string::npos) << log;
}

// A signal at a chosen call: it reaches the caller in the middle of its work, and the call itself
// is served as any other.
TEST_F(FlashFuse, ASignalAtACallReachesTheCallerAndTheCallGoesOn)
{
    Serve(fsim::DefaultFlashSpec());
    EXPECT_FALSE(server_.Control("signal mtd3 write 2 NOSUCHSIGNAL\n"));
    EXPECT_FALSE(server_.Control("signal mtd3 write 2\n"));
    ASSERT_TRUE(server_.Control("signal mtd3 write 2 SIGUSR1\n"));
    const size_t at = At(3, 0);
    const pid_t writer = fork();
    ASSERT_GE(writer, 0);
    if (writer == 0) {
        sigset_t usr1;
        sigemptyset(&usr1);
        sigaddset(&usr1, SIGUSR1);
        sigprocmask(SIG_BLOCK, &usr1, nullptr);
        const int fd = open(Dev(3).c_str(), O_WRONLY);
        const uint8_t zeros[8] = {};
        for (int i = 0; i < 3; ++i) {
            if (pwrite(fd, zeros, sizeof zeros, 8 * i) != 8) _exit(10 + i);
            sigset_t pending;
            sigpending(&pending);
            if (sigismember(&pending, SIGUSR1) != (i >= 1 ? 1 : 0)) _exit(20 + i);
        }
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(writer, &status, 0), writer);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(Slice(Image(), at, 24), std::vector<uint8_t>(24, 0));
    const std::string log = server_.Log();
    EXPECT_NE(log.find("mtd3 write -> SIGUSR1 to process " + std::to_string(writer)), std::string::npos) << log;
    EXPECT_NE(log.find("mtd3 write 0x8 8 -> 8\n"), std::string::npos) << log;
}

// With "group" the signal reaches the caller's whole process group, as a terminal's Ctrl-C does:
// a process that makes no call gets it too.
TEST_F(FlashFuse, ASignalToTheGroupReachesEveryProcessOfTheCallersGroup)
{
    Serve(fsim::DefaultFlashSpec());
    EXPECT_FALSE(server_.Control("signal mtd3 write 2 SIGUSR1 everyone\n"));
    ASSERT_TRUE(server_.Control("signal mtd3 write 2 SIGUSR1 group\n"));
    int told[2];
    ASSERT_EQ(pipe(told), 0);
    const pid_t writer = fork();
    ASSERT_GE(writer, 0);
    if (writer == 0) {
        setpgid(0, 0);
        sigset_t usr1;
        sigemptyset(&usr1);
        sigaddset(&usr1, SIGUSR1);
        sigprocmask(SIG_BLOCK, &usr1, nullptr);
        // A second member of the group that makes no call: it says when the signal reached it.
        if (fork() == 0) {
            int sig = 0;
            sigwait(&usr1, &sig);
            const char byte = 1;
            _exit(write(told[1], &byte, 1) == 1 ? 0 : 1);
        }
        close(told[1]);
        const int fd = open(Dev(3).c_str(), O_WRONLY);
        const uint8_t zeros[8] = {};
        for (int i = 0; i < 2; ++i) {
            if (pwrite(fd, zeros, sizeof zeros, 8 * i) != 8) _exit(10 + i);
        }
        int sig = 0;
        sigwait(&usr1, &sig);
        while (wait(nullptr) > 0) {
        }
        _exit(0);
    }
    close(told[1]);
    pollfd sibling{told[0], POLLIN, 0};
    const bool reached = poll(&sibling, 1, 5000) == 1;
    if (!reached) kill(-writer, SIGKILL);  // the sibling would wait for ever
    EXPECT_TRUE(reached) << "the group's other process was not signalled";
    close(told[0]);
    int status = 0;
    ASSERT_EQ(waitpid(writer, &status, 0), writer);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    const std::string log = server_.Log();
    EXPECT_NE(log.find("mtd3 write -> SIGUSR1 to process group " + std::to_string(writer)), std::string::npos) << log;
}

TEST_F(FlashFuse, StoppingEndsTheServerAndLeavesNothingMounted)
{
    Serve(fsim::DefaultFlashSpec());
    const std::string mountpoint = dir_ / "mnt";
    ASSERT_TRUE(Mounted(mountpoint));
    {
        Fd fd(open(Dev(1).c_str(), O_RDWR));
        erase_info_user first{0, kBlock};
        ASSERT_EQ(ioctl(fd.fd, MEMERASE, &first), 0);
    }
    EXPECT_TRUE(server_.Stop());
    EXPECT_FALSE(Mounted(mountpoint));
    EXPECT_FALSE(server_.running());
    // What was written is in the image file.
    EXPECT_EQ(Slice(Image(), 0x40000, 2), (std::vector<uint8_t>{0xFF, 0xFF}));
}

TEST_F(FlashFuse, AnImageWithoutAUsableDirectoryIsNotServed)
{
    fsim::FlashSpec setup = fsim::DefaultFlashSpec();
    setup.parts.pop_back();  // no "FIS Directory" record
    std::string error;
    ASSERT_TRUE(fsim::WriteImage(ImagePath(), fsim::BuildImage(setup)));
    const std::string mountpoint = dir_ / "mnt";
    ASSERT_EQ(mkdir(mountpoint.c_str(), 0755), 0);
    EXPECT_FALSE(server_.Start(Options(setup), &error));
    EXPECT_FALSE(Mounted(mountpoint));
}

TEST_F(FlashFuse, TheCheckCommandComparesWindowsAndImages)
{
    Serve(fsim::DefaultFlashSpec());
    const std::string saved = dir_ / "saved.img";
    ASSERT_TRUE(fsim::WriteImage(saved, Image()));
    const std::string windows = dir_ / "windows";
    auto check = [&]() {
        kest::test::WriteFile(windows, kest::test::ReadFile(dir_ / "mnt/windows"));
        const std::string command = std::string(KEST_FLASHSIM_PATH) + " check " + ImagePath() + " " + windows +
                                    " --saved " + saved + " >/dev/null";
        const int status = system(command.c_str());
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };
    EXPECT_EQ(check(), 0);
    Fd fd(open(Dev(1).c_str(), O_RDWR));
    uint32_t range[2] = {0x40000, 0x200000};
    ASSERT_EQ(ioctl(fd.fd, 0x40084D16, range), 0);
    EXPECT_EQ(check(), 1);  // the driver's window differs from the directory
    range[1] = 0x1E0000;
    ASSERT_EQ(ioctl(fd.fd, 0x40084D16, range), 0);
    EXPECT_EQ(check(), 0);
    erase_info_user first{0, kBlock};
    ASSERT_EQ(ioctl(fd.fd, MEMERASE, &first), 0);
    EXPECT_EQ(check(), 1);  // the image differs from the saved one
}

// The map is read from the image's own directory: after a record is rewritten it shows the new values.
TEST(FlashMapCommand, PrintsTheDirectoryOfTheImage)
{
    kest::test::TempDir dir;
    fsim::FlashSpec setup = fsim::DefaultFlashSpec(0xF8000000);
    setup.parts[1].datalen = 0x1234;
    ASSERT_TRUE(fsim::WriteImage(dir / "flash.img", fsim::BuildImage(setup)));
    const std::string command = std::string(KEST_FLASHSIM_PATH) + " map " + (dir / "flash.img") + " > " + (dir / "map");
    ASSERT_EQ(0, system(command.c_str()));
    EXPECT_EQ(
        "name              start       size        data length\n"
        "RedBoot           0xF8000000  0x00040000  0x0002E000\n"
        "zImage            0xF8040000  0x001E0000  0x00001234\n"
        "rd.gz             0xF8220000  0x00580000  0x004C0107\n"
        "vendor            0xF87A0000  0x00040000  0x00012345\n"
        "RedBoot Config    0xF87E0000  0x00010000  0x00001000\n"
        "FIS Directory     0xF87F0000  0x00010000  0x00010000\n",
        kest::test::ReadFile(dir / "map"));
    kest::test::WriteFile(dir / "empty.img", "");
    const std::string empty = std::string(KEST_FLASHSIM_PATH) + " map " + (dir / "empty.img") + " 2>/dev/null";
    EXPECT_NE(0, system(empty.c_str()));
}

TEST_F(FlashFuse, AStartScriptAndAStateDirectoryAreTakenAtStart)
{
    const fsim::FlashSpec setup = fsim::DefaultFlashSpec();
    ASSERT_TRUE(fsim::WriteImage(ImagePath(), fsim::BuildImage(setup)));
    ASSERT_EQ(mkdir((dir_ / "mnt").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((dir_ / "state").c_str(), 0755), 0);
    fsim::FlashServer::Options options = Options(setup);
    options.script = dir_ / "script";
    options.state_dir = dir_ / "state";

    std::string error;
    kest::test::WriteFile(options.script, "fault mtd1 nonsense 1 EIO\n");
    EXPECT_FALSE(server_.Start(options, &error));

    kest::test::WriteFile(options.script, "# the second erase of zImage fails\nfault mtd1 erase 2 EIO\n");
    ASSERT_TRUE(server_.Start(options, &error)) << error;
    Fd fd(open(Dev(1).c_str(), O_RDWR));
    erase_info_user first{0, kBlock};
    EXPECT_EQ(ioctl(fd.fd, MEMERASE, &first), 0);
    EXPECT_EQ(ioctl(fd.fd, MEMERASE, &first), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(kest::test::ReadFile(dir_ / "state/log"), server_.Log());
    EXPECT_EQ(kest::test::ReadFile(dir_ / "state/windows"), kest::test::ReadFile(dir_ / "mnt/windows"));
}

TEST_F(FlashFuse, TheServerComesUpForAProcessWithoutStandardInput)
{
    // With descriptors 0 and 3 free, the ready pipe's write end is descriptor 3: the very number
    // the server is told to report on, which must then survive the exec.
    const fsim::FlashSpec setup = fsim::DefaultFlashSpec();
    ASSERT_TRUE(fsim::WriteImage(ImagePath(), fsim::BuildImage(setup)));
    ASSERT_EQ(mkdir((dir_ / "mnt").c_str(), 0755), 0);
    const fsim::FlashServer::Options options = Options(setup);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(0);
        close(3);
        fsim::FlashServer server;
        std::string error;
        const bool up = server.Start(options, &error);
        const bool served = up && access(server.Device(1).c_str(), R_OK) == 0;
        server.Stop();
        _exit(served ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_FALSE(Mounted(dir_ / "mnt"));
}
