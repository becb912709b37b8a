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

#include <string>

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
    const char *text;
    const char *after;
};

void PrintTo(const OverwriteCase &c, std::ostream *os) { *os << c.name; }

class StatusFileOverwrite : public testing::TestWithParam<OverwriteCase> {};

TEST_P(StatusFileOverwrite, WritesOverTheStartWithoutTruncating)
{
    const OverwriteCase &c = GetParam();
    TempDir dir;
    std::string path = dir / "update.progress";
    if (c.before) WriteFile(path, c.before);
    EXPECT_EQ(UPDTWriteStatusFile(path.c_str(), c.text, 1), 0);
    EXPECT_EQ(ReadFile(path), c.after);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StatusFileOverwrite,
    testing::Values(OverwriteCase{"MissingFileIsCreated", nullptr, "A:10:      ", "A:10:      "},
                    OverwriteCase{"ShorterLineLeavesTail", "C:100:      ", "R:0:      ", "R:0:        "},
                    OverwriteCase{"LongerLineExtends", "R:0:", "A:-21:      ", "A:-21:      "},
                    OverwriteCase{"EmptyTextChangesNothing", "P:40:      ", "", "P:40:      "}),
    [](const testing::TestParamInfo<OverwriteCase> &info) { return std::string(info.param.name); });

TEST(StatusFile, RefusesSymbolicLinkPlantedAtItsName)
{
    TempDir dir;
    std::string target = dir / "victim";
    WriteFile(target, "precious");
    std::string link = dir / "update.progress";
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);

    EXPECT_EQ(UPDTWriteStatusFile(link.c_str(), "A:10:      ", 1), -1);
    EXPECT_EQ(ReadFile(target), "precious");
}

TEST(StatusFile, DanglingLinkIsNotFollowedToCreateItsTarget)
{
    TempDir dir;
    std::string target = dir / "created-by-link";
    std::string link = dir / "update.progress";
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);

    EXPECT_EQ(UPDTWriteStatusFile(link.c_str(), "A:10:      ", 1), -1);
    EXPECT_NE(access(target.c_str(), F_OK), 0);
}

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

// What someone else planted at the name: a FIFO whose buffer they filled and keep open, or a hard
// link to a file of root's. The progress write neither waits on it nor writes into it.
TEST(StatusFile, NeitherWaitsOnAFilledFifoNorWritesThroughAHardLink)
{
    TempDir dir;
    const std::string victim = dir / "root-only";
    WriteFile(victim, "precious");
    ASSERT_EQ(chmod(victim.c_str(), 0600), 0);
    const std::string linked = dir / "linked.progress";
    ASSERT_EQ(link(victim.c_str(), linked.c_str()), 0);
    EXPECT_EQ(WriteInChild(linked, 5), "-1");
    EXPECT_EQ(ReadFile(victim), "precious");

    const std::string fifo = dir / "fifo.progress";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0666), 0);
    const int holder = open(fifo.c_str(), O_RDWR | O_NONBLOCK);
    ASSERT_GE(holder, 0);
    const std::string fill(4096, 'x');
    while (write(holder, fill.data(), fill.size()) > 0) {
    }
    EXPECT_EQ(WriteInChild(fifo, 5), "-1");
    close(holder);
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
    WriteFile(path, "P:40:      ");
    ForeignLock lock(path);
    ASSERT_TRUE(lock.locked());

    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(UPDTWriteStatusFile(path.c_str(), "P:50:      ", c.wait), -2);
    auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(ReadFile(path), "P:40:      ");

    const auto window = std::chrono::microseconds(20 * 337);
    if (c.expectRetries)
        EXPECT_GE(elapsed, window);
    else
        EXPECT_LT(elapsed, window);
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
