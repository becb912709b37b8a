// The status-file writer: written over the start without truncation, never through a planted link,
// a failed write reported, and a lock held by another process respected.
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "child_process.h"
#include "status_files.h"
#include "test_support.h"

namespace {

using kest::test::ReadFile;
using kest::test::TempDir;
using kest::test::WriteFile;

struct OverwriteCase {
    const char *name;
    const char *before;  // null: no file
    bool beforeByRun;    // `before` was written by this run (else it stood there already)
    const char *text;
    const char *after;
};

void PrintTo(const OverwriteCase &c, std::ostream *os) { *os << c.name; }

class StatusFileOverwrite : public testing::TestWithParam<OverwriteCase> {};

// The run's own file is written over its start and never truncated; a file that stood at the name
// before the run wrote there is not the run's and goes whole.
TEST_P(StatusFileOverwrite, WritesOverTheStartOfItsOwnFileWithoutTruncating)
{
    const OverwriteCase &c = GetParam();
    TempDir dir;
    std::string path = dir / "update.progress";
    if (c.before && c.beforeByRun) {
        ASSERT_EQ(UPDTWriteStatusFile(path.c_str(), c.before, 1), 0);
    } else if (c.before) {
        WriteFile(path, c.before);
    }
    EXPECT_EQ(UPDTWriteStatusFile(path.c_str(), c.text, 1), 0);
    EXPECT_EQ(ReadFile(path), c.after);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StatusFileOverwrite,
    testing::Values(OverwriteCase{"MissingFileIsCreated", nullptr, false, "A:10:      ", "A:10:      "},
                    OverwriteCase{"ShorterLineLeavesTail", "C:100:      ", true, "R:0:      ", "R:0:        "},
                    OverwriteCase{"LongerLineExtends", "R:0:", true, "A:-21:      ", "A:-21:      "},
                    OverwriteCase{"EmptyTextChangesNothing", "P:40:      ", true, "", "P:40:      "},
                    OverwriteCase{"EarlierFileIsReplaced", "C:100:      ", false, "R:0:      ", "R:0:      "}),
    [](const testing::TestParamInfo<OverwriteCase> &info) { return std::string(info.param.name); });

// The result of UPDTWriteStatusFile run in a child that an alarm ends after `seconds`; "blocked"
// when the write was still waiting then.
std::string WriteInChild(const std::string &path, unsigned seconds)
{
    const pid_t pid = fork();
    if (pid == 0) {
        alarm(seconds);
        _exit(UPDTWriteStatusFile(path.c_str(), "P:60:      ", 1) & 0xFF);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid) return "no child";
    if (WIFSIGNALED(status)) return "blocked";
    return std::to_string(static_cast<signed char>(WEXITSTATUS(status)));
}

// Whoever can write the directory may have planted something at the name, or put it there after
// the run's first line (where no sticky bit keeps the run's file in place). A status line goes only
// into a file of the run's own: what stands there is replaced, never followed, written, or waited on.
struct PlantCase {
    const char *name;
    std::function<void(const std::string &name, const std::string &victim)> plant;
    bool afterFirstLine;  // planted after the run wrote its first line there
};

void PrintTo(const PlantCase &c, std::ostream *os) { *os << c.name; }

// A FIFO whose buffer was filled, held open by the test.
int g_fifoHolder = -1;
void PlantFilledFifo(const std::string &name, const std::string &)
{
    ASSERT_EQ(mkfifo(name.c_str(), 0666), 0);
    g_fifoHolder = open(name.c_str(), O_RDWR | O_NONBLOCK);
    ASSERT_GE(g_fifoHolder, 0);
    const std::string fill(4096, 'x');
    while (write(g_fifoHolder, fill.data(), fill.size()) > 0) {
    }
}
void PlantOthersFile(const std::string &name, const std::string &)
{
    WriteFile(name, "R:0:      ");
    ASSERT_EQ(chown(name.c_str(), 1000, 1000), 0);
    ASSERT_EQ(chmod(name.c_str(), 0666), 0);
}
void PlantLink(const std::string &name, const std::string &victim)
{
    ASSERT_EQ(symlink(victim.c_str(), name.c_str()), 0);
}
void PlantDangling(const std::string &name, const std::string &victim)
{
    ASSERT_EQ(symlink((victim + ".created").c_str(), name.c_str()), 0);
}
void PlantHardLink(const std::string &name, const std::string &victim)
{
    ASSERT_EQ(link(victim.c_str(), name.c_str()), 0);
}

class StatusFilePlanted : public testing::TestWithParam<PlantCase> {};

TEST_P(StatusFilePlanted, LineGoesOnlyIntoTheRunsOwnFile)
{
    const PlantCase &c = GetParam();
    TempDir dir;
    const std::string victim = dir / "root-only";
    WriteFile(victim, "precious");
    ASSERT_EQ(chmod(victim.c_str(), 0600), 0);
    const std::string path = dir / "update.progress";
    // The write after the plant runs in a child that an alarm ends should it wait; the child
    // starts with the record of the file the first line went into.
    if (c.afterFirstLine) {
        ASSERT_EQ(UPDTWriteStatusFile(path.c_str(), "P:10:      ", 1), 0);
        ASSERT_EQ(rename(path.c_str(), (dir / "moved-away").c_str()), 0);
    }
    c.plant(path, victim);
    struct stat planted {};
    ASSERT_EQ(lstat(path.c_str(), &planted), 0);
    const std::string plantedText = S_ISREG(planted.st_mode) ? ReadFile(path) : "";
    // Held open to see afterwards whether the planted file received anything.
    const int plantedFd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK);

    EXPECT_EQ(WriteInChild(path, 5), "0");
    if (c.afterFirstLine) {
        EXPECT_EQ(UPDTWriteStatusFile(path.c_str(), "A:-26:      ", 1), 0);
    }
    if (g_fifoHolder >= 0) {
        close(g_fifoHolder);
        g_fifoHolder = -1;
    }

    struct stat st {};
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    ASSERT_TRUE(S_ISREG(st.st_mode)) << "the name does not hold a file of the run's";
    EXPECT_EQ(st.st_nlink, 1u);
    EXPECT_EQ(st.st_uid, geteuid());
    // A planted file is held open: its inode cannot have been given to another file since.
    if (S_ISREG(planted.st_mode)) {
        EXPECT_NE(st.st_ino, planted.st_ino);
    }
    EXPECT_EQ(ReadFile(path), c.afterFirstLine ? "A:-26:      " : "P:60:      ");
    EXPECT_EQ(ReadFile(victim), "precious");
    EXPECT_NE(access((victim + ".created").c_str(), F_OK), 0) << "a dangling link was followed";
    if (c.afterFirstLine) {
        EXPECT_EQ(ReadFile(dir / "moved-away"), "P:10:      ");
    }
    if (plantedFd >= 0 && S_ISREG(planted.st_mode)) {
        char buf[64] = {};
        const ssize_t n = pread(plantedFd, buf, sizeof buf, 0);
        EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), plantedText) << "the planted file was written";
    }
    if (plantedFd >= 0) close(plantedFd);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Cases, StatusFilePlanted, testing::Values(
    PlantCase{"SymbolicLink", PlantLink, false},
    PlantCase{"DanglingLink", PlantDangling, false},
    PlantCase{"HardLink", PlantHardLink, false},
    PlantCase{"FilledFifo", PlantFilledFifo, false},
    PlantCase{"OthersFile", PlantOthersFile, false},
    PlantCase{"OthersFileAfterTheFirstLine", PlantOthersFile, true},
    PlantCase{"LinkAfterTheFirstLine", PlantLink, true}),
    [](const testing::TestParamInfo<PlantCase> &info) { return std::string(info.param.name); });
// clang-format on

TEST(StatusFile, DirectoryAtTheNameGivesMinusOne)
{
    TempDir dir;
    const std::string path = dir / "update.progress";
    ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
    EXPECT_EQ(UPDTWriteStatusFile(path.c_str(), "A:10:      ", 1), -1);
    EXPECT_EQ(kest::test::ListDir(dir.path()), std::vector<std::string>{"update.progress"});
}

TEST(StatusFile, UnopenablePathGivesMinusOne)
{
    TempDir dir;
    EXPECT_EQ(UPDTWriteStatusFile((dir / "missing-dir/update.progress").c_str(), "x", 1), -1);
}

TEST(StatusFile, FailedWriteIsReported)
{
    TempDir dir;
    const std::string path = dir / "update.progress";
    const std::string verdict = kest::test::RunInChild([&path] {
        // Every write fails with EFBIG instead of killing the process.
        const struct rlimit none = {0, 0};
        if (signal(SIGXFSZ, SIG_IGN) == SIG_ERR || setrlimit(RLIMIT_FSIZE, &none) != 0) return std::string("no limit");
        return std::to_string(UPDTWriteStatusFile(path.c_str(), "C:70:      ", 0));
    });
    EXPECT_EQ(verdict, "-3");
}

// Holds an exclusive flock on a file from another process until destroyed.
class ForeignLock {
public:
    explicit ForeignLock(const std::string &path)
    {
        int ready[2];
        if (pipe(ready) != 0 || pipe(release_) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            close(ready[0]);
            close(release_[1]);
            int fd = open(path.c_str(), O_RDWR);
            char c = (fd >= 0 && flock(fd, LOCK_EX) == 0) ? 'y' : 'n';
            (void)!write(ready[1], &c, 1);
            (void)!read(release_[0], &c, 1);  // until the parent closes its end
            _exit(0);
        }
        close(ready[1]);
        char c = 'n';
        locked_ = read(ready[0], &c, 1) == 1 && c == 'y';
        close(ready[0]);
        close(release_[0]);
    }
    ~ForeignLock()
    {
        close(release_[1]);
        if (pid_ > 0) waitpid(pid_, nullptr, 0);
    }
    bool locked() const { return locked_; }

private:
    pid_t pid_ = -1;
    int release_[2] = {-1, -1};
    bool locked_ = false;
};

struct LockCase {
    const char *name;
    int wait;
    bool expectRetries;  // the retry window (20 sleeps of 337 us) passes before giving up
};

void PrintTo(const LockCase &c, std::ostream *os) { *os << c.name; }

class StatusFileLockedElsewhere : public testing::TestWithParam<LockCase> {};

TEST_P(StatusFileLockedElsewhere, KeepsOldLineAndGivesMinusTwo)
{
    const LockCase &c = GetParam();
    TempDir dir;
    std::string path = dir / "update.progress";
    ASSERT_EQ(UPDTWriteStatusFile(path.c_str(), "P:40:      ", 1), 0);
    ForeignLock lock(path);
    ASSERT_TRUE(lock.locked());

    struct rusage before {};
    ASSERT_EQ(getrusage(RUSAGE_THREAD, &before), 0);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(UPDTWriteStatusFile(path.c_str(), "P:50:      ", c.wait), -2);
    auto elapsed = std::chrono::steady_clock::now() - start;
    struct rusage after {};
    ASSERT_EQ(getrusage(RUSAGE_THREAD, &after), 0);
    EXPECT_EQ(ReadFile(path), "P:40:      ");

    // Each retry sleeps, and a sleep is a voluntary switch of this thread: counted rather than
    // timed, so that a busy or emulated machine cannot turn a call that never waited into one that
    // seems to. On a busy machine a thread can be taken off the processor on its way into a sleep
    // and come back once the sleep's time is over: that sleep counts as an involuntary switch.
    const long sleeps = after.ru_nvcsw - before.ru_nvcsw;
    const long switches = sleeps + after.ru_nivcsw - before.ru_nivcsw;
    if (c.expectRetries) {
        EXPECT_GE(elapsed, std::chrono::microseconds(20 * 337));
        EXPECT_GE(switches, 20);
    } else {
        EXPECT_LT(sleeps, 20);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, StatusFileLockedElsewhere,
                         testing::Values(LockCase{"WaitAllowed", 1, true}, LockCase{"NoWait", 0, false}),
                         [](const testing::TestParamInfo<LockCase> &info) { return std::string(info.param.name); });

TEST(StatusFile, WritesOnceTheOtherProcessHasReleasedItsLock)
{
    TempDir dir;
    std::string path = dir / "update.progress";
    WriteFile(path, "P:40:      ");
    {
        ForeignLock lock(path);
        ASSERT_TRUE(lock.locked());
    }
    EXPECT_EQ(UPDTWriteStatusFile(path.c_str(), "P:50:      ", 0), 0);
    EXPECT_EQ(ReadFile(path), "P:50:      ");
}

}  // namespace
