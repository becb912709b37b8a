// The support layer every part of the simulated appliance shares: seeded bytes (pinned, since kept
// images and fixtures compare them), image files, whole writes, scratch directories and programs.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "flash_fixture.h"
#include "sim_support.h"
#include "test_support.h"

namespace sim = kest::sim;

namespace {

uint64_t Fnv1a(const std::vector<uint8_t> &bytes)
{
    uint64_t h = 0xcbf29ce484222325u;
    for (uint8_t b : bytes) h = (h ^ b) * 0x100000001b3u;
    return h;
}

std::string Content(int fd)
{
    std::string text;
    char buf[4096];
    ssize_t n;
    off_t off = 0;
    while ((n = pread(fd, buf, sizeof buf, off)) > 0) {
        text.append(buf, static_cast<size_t>(n));
        off += n;
    }
    return text;
}

// Sets TMPDIR for a scope.
struct TmpdirSetting {
    explicit TmpdirSetting(const std::string &value)
    {
        const char *old = getenv("TMPDIR");
        had = old != nullptr;
        if (had) before = old;
        setenv("TMPDIR", value.c_str(), 1);
    }
    ~TmpdirSetting()
    {
        if (had)
            setenv("TMPDIR", before.c_str(), 1);
        else
            unsetenv("TMPDIR");
    }
    bool had = false;
    std::string before;
};

}  // namespace

// The images of the fixtures, the installed boot files and the flash images kept by earlier runs
// are all made of these bytes: the values stand as they were first generated.
TEST(SimSeededBytes, StayTheSameForEveryName)
{
    struct Case {
        std::string name;
        size_t size;
        std::vector<uint8_t> first;
        uint64_t fnv;
    };
    const Case cases[] = {
        {"zImage", 0x1A3F21, {0xF4, 0xB0, 0x15, 0xFD, 0xDD, 0x16, 0x68, 0x09}, 0x445C5C39BB7F3818ull},
        {"rd.gz", 4096, {0xA8, 0xDB, 0x6C, 0x42, 0x10, 0xE6, 0xED, 0x46}, 0xAACF13AA0211EC5Dull},
        {"", 16, {0x77, 0x21, 0x41, 0xBA, 0xA1, 0x38, 0xB6, 0x43}, 0x99630F5FEF6CBD27ull},
        {"installed zImage", 96 * 1024, {0x9A, 0xD0, 0x0B, 0x2E, 0x0D, 0xB3, 0xFB, 0x00}, 0x6E9F591664E22D7Bull},
        {"installed vendor", 8 * 1024, {0x77, 0x0B, 0x2A, 0x72, 0xE5, 0x1D, 0xAA, 0x3A}, 0x95B96BAEDDA6822Dull},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("\"" + c.name + "\"");
        const std::vector<uint8_t> bytes = sim::SeededBytes(c.name, c.size);
        ASSERT_EQ(bytes.size(), c.size);
        EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 8), c.first);
        EXPECT_EQ(Fnv1a(bytes), c.fnv);
    }
    // The flash fixture's partition contents are these bytes.
    EXPECT_EQ(Fnv1a(kest::flashsim::PartitionImage("zImage", 0x1A3F21)), 0x445C5C39BB7F3818ull);
    EXPECT_TRUE(sim::SeededBytes("zImage", 0).empty());
}

// A name's bytes are made once and kept: a later call asks for more of them, or fewer, and each
// must be the start of the one sequence, whatever was asked before it.
TEST(SimSeededBytes, AreTheSameSequenceInWhateverOrderTheyAreAskedFor)
{
    struct Step {
        size_t size;
        uint64_t fnv;
    };
    const Step steps[] = {
        {3, 0x8382CC1C3268BA27ull},     {70000, 0x4FDA387179F1FE8Aull}, {5000, 0xD61AC55F3B058F8Full},
        {70000, 0x4FDA387179F1FE8Aull}, {3, 0x8382CC1C3268BA27ull},
    };
    for (const Step &step : steps) {
        SCOPED_TRACE(step.size);
        const std::vector<uint8_t> bytes = sim::SeededBytes("grown in steps", step.size);
        ASSERT_EQ(step.size, bytes.size());
        EXPECT_EQ((std::vector<uint8_t>{0xCF, 0x10, 0xF7}), std::vector<uint8_t>(bytes.begin(), bytes.begin() + 3));
        EXPECT_EQ(step.fnv, Fnv1a(bytes));
    }
    // Past the names a process keeps, the bytes are made for each call: the same bytes.
    for (int i = 0; i < 100; ++i) sim::SeededBytes("name " + std::to_string(i), 16);
    for (int i = 0; i < 2; ++i) EXPECT_EQ(0xEC7785735E704E90ull, Fnv1a(sim::SeededBytes("past the kept names", 4096)));
    EXPECT_EQ(0x4FDA387179F1FE8Aull, Fnv1a(sim::SeededBytes("grown in steps", 70000)));
}

TEST(SimImageFile, WritesAndReadsBackWhole)
{
    kest::test::TempDir dir;
    const std::vector<uint8_t> image = sim::SeededBytes("image", 3 * 65536 + 17);
    ASSERT_TRUE(sim::WriteImageFile(dir / "flash.img", image));
    EXPECT_EQ(sim::ReadImageFile(dir / "flash.img"), image);
    // A shorter image replaces the longer one entirely.
    ASSERT_TRUE(sim::WriteImageFile(dir / "flash.img", {1, 2, 3}));
    EXPECT_EQ(sim::ReadImageFile(dir / "flash.img"), (std::vector<uint8_t>{1, 2, 3}));

    std::string text;
    ASSERT_TRUE(sim::ReadWholeFile(dir / "flash.img", text));
    EXPECT_EQ(text, std::string("\1\2\3"));
}

TEST(SimImageFile, MissingFilesAndDirectoriesFail)
{
    kest::test::TempDir dir;
    EXPECT_TRUE(sim::ReadImageFile(dir / "missing").empty());
    EXPECT_FALSE(sim::WriteImageFile(dir / "no/such/dir/flash.img", {1}));
    std::string text = "kept";
    EXPECT_FALSE(sim::ReadWholeFile(dir / "missing", text));
    EXPECT_EQ(text, "kept");
}

TEST(SimWriteAll, FailsWithTheErrorOfTheDescriptor)
{
    const char byte = 'x';
    errno = 0;
    EXPECT_FALSE(sim::WriteAll(-1, &byte, 1));
    EXPECT_EQ(errno, EBADF);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    close(fds[0]);
    signal(SIGPIPE, SIG_IGN);
    EXPECT_FALSE(sim::WriteAll(fds[1], &byte, 1));
    EXPECT_EQ(errno, EPIPE);
    signal(SIGPIPE, SIG_DFL);
    close(fds[1]);
}

// A write into a full pipe that a signal interrupts (no SA_RESTART) ends short or with EINTR: the
// loop goes on until every byte is through, in order.
TEST(SimWriteAll, GoesOnAfterSignalsAndShortWrites)
{
    struct sigaction action {
    }, old_action{};
    action.sa_handler = [](int) {};
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    ASSERT_EQ(sigaction(SIGALRM, &action, &old_action), 0);

    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const std::vector<uint8_t> data = sim::SeededBytes("through the pipe", 4 << 20);
    std::string received;
    sigset_t alarm, old_mask;
    sigemptyset(&alarm);
    sigaddset(&alarm, SIGALRM);
    // The reader never takes the signal: it is meant for the blocked writer.
    pthread_sigmask(SIG_BLOCK, &alarm, &old_mask);
    std::thread reader([&] {
        char buf[4096];
        ssize_t n;
        while ((n = read(fds[0], buf, sizeof buf)) > 0) {
            received.append(buf, static_cast<size_t>(n));
            usleep(50);
        }
    });
    pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);

    itimerval every{{0, 200}, {0, 200}};
    setitimer(ITIMER_REAL, &every, nullptr);
    const bool ok = sim::WriteAll(fds[1], data.data(), data.size());
    itimerval off{};
    setitimer(ITIMER_REAL, &off, nullptr);
    close(fds[1]);
    reader.join();
    close(fds[0]);
    sigaction(SIGALRM, &old_action, nullptr);

    EXPECT_TRUE(ok) << strerror(errno);
    EXPECT_TRUE(received == std::string(data.begin(), data.end())) << received.size() << " bytes of " << data.size();
}

TEST(SimTempDir, IsFreshPrivateUnderTmpdirAndGoesWithItsContent)
{
    kest::test::TempDir base;
    std::string path;
    {
        TmpdirSetting setting(base.path());
        sim::TempDir one("kest-support-XXXXXX"), two("kest-support-XXXXXX");
        path = one.path();
        EXPECT_EQ(path.rfind(base.path() + "/kest-support-", 0), 0u) << path;
        EXPECT_NE(one.path(), two.path());
        struct stat st {};
        ASSERT_EQ(lstat(path.c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        kest::test::WriteFile(path + "/file", "x");
        ASSERT_EQ(mkdir((path + "/sub").c_str(), 0755), 0);
    }
    struct stat st {};
    EXPECT_NE(lstat(path.c_str(), &st), 0) << path << " was left behind";
}

TEST(SimTempDir, FailsWithTheDirectoryItCouldNotMake)
{
    kest::test::TempDir base;
    TmpdirSetting setting(base / "missing");
    try {
        sim::MakeTempDir("kest-support-XXXXXX");
        FAIL() << "no error";
    } catch (const std::runtime_error &e) {
        EXPECT_EQ(std::string(e.what()),
                  "cannot create " + (base / "missing") + "/kest-support-XXXXXX: " + strerror(ENOENT));
    }
}

TEST(SimRunProgram, ReturnsTheWaitStatus)
{
    const int exited = sim::RunProgram({"/bin/sh", "-c", "exit 3"});
    ASSERT_TRUE(WIFEXITED(exited));
    EXPECT_EQ(WEXITSTATUS(exited), 3);
    const int killed = sim::RunProgram({"/bin/sh", "-c", "kill -TERM $$"});
    ASSERT_TRUE(WIFSIGNALED(killed));
    EXPECT_EQ(WTERMSIG(killed), SIGTERM);

    errno = 0;
    EXPECT_EQ(sim::RunProgram({"/nonexistent/program"}), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(sim::RunProgram({}), -1);
}

TEST(SimRunProgram, WiresItsInputOutputErrorAndEnvironment)
{
    const int in = memfd_create("in", MFD_CLOEXEC), out = memfd_create("out", MFD_CLOEXEC),
              err = memfd_create("err", MFD_CLOEXEC);
    ASSERT_GE(in, 0);
    ASSERT_EQ(write(in, "given\n", 6), 6);
    ASSERT_EQ(lseek(in, 0, SEEK_SET), 0);
    const char *env[] = {"GREETING=hello", nullptr};
    sim::ProgramIo io;
    io.in = in;
    io.out = out;
    io.err = err;
    io.env = env;
    const int status = sim::RunProgram({"/bin/sh", "-c", "read line; echo \"$line $GREETING\"; echo oops >&2"}, io);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(Content(out), "given hello\n");
    EXPECT_EQ(Content(err), "oops\n");
    close(in);
    close(out);
    close(err);
}

// Programs run from a process that blocks signals (the appliance's init) start with none blocked on
// request, and otherwise keep the mask they are given.
TEST(SimRunProgram, UnblocksSignalsOnRequest)
{
    sigset_t usr1, old_mask;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &usr1, &old_mask), 0);
    auto blocked = [](bool unblock) {
        const int out = memfd_create("out", MFD_CLOEXEC);
        sim::ProgramIo io;
        io.out = out;
        io.unblock_signals = unblock;
        sim::RunProgram({"/bin/grep", "^SigBlk:", "/proc/self/status"}, io);
        const std::string line = Content(out);
        close(out);
        return line;
    };
    const std::string kept = blocked(false), cleared = blocked(true);
    pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    EXPECT_EQ(cleared, "SigBlk:\t0000000000000000\n");
    EXPECT_EQ(kept, "SigBlk:\t0000000000000200\n");
}

// The bench reads what the updater spent itself from its /proc entry: the program must have ended
// (a zombie) and not yet be reaped when `on_end` sees it, and the status returned is still its own.
TEST(SimRunProgram, ShowsTheEndedProgramBeforeItIsReaped)
{
    std::string state;
    pid_t seen = -1;
    sim::ProgramIo io;
    io.on_end = [&](pid_t pid) {
        seen = pid;
        std::string status;
        ASSERT_TRUE(sim::ReadWholeFile("/proc/" + std::to_string(pid) + "/status", status));
        const size_t at = status.find("State:");
        ASSERT_NE(at, std::string::npos);
        state = status.substr(at, status.find('\n', at) - at);
    };
    const int status = sim::RunProgram({"/bin/sh", "-c", "exit 5"}, io);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 5);
    EXPECT_GT(seen, 0);
    EXPECT_EQ(state, "State:\tZ (zombie)");
    EXPECT_NE(kill(seen, 0), 0) << "reaped after on_end";
}
