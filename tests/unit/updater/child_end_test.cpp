#include "internal/child.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <gtest/gtest.h>

#include <string>

#include "kest/lock_table.h"
#include "test_support.h"

namespace {

struct EndCase {
    const char *name;
    const char *script;  // run by "/bin/sh -c"; null: a status of -1, a child that never ran
    bool succeeded;
    int shellStatus;
    int exitStatusOr255;
};

// The two numberings of a failure differ only for a child that a signal ended: a mount reports
// 128 plus the signal as a shell would, the reboot replacement and the bootloader copy report 255.
// Neither may turn a failure into 0.
TEST(ChildEnd, ReadsEachWayAChildEnds)
{
    const EndCase cases[] = {
        {"exit 0", "exit 0", true, 0, 0},
        {"exit 3", "exit 3", false, 3, 3},
        {"exit 255", "exit 255", false, 255, 255},
        {"killed by SIGKILL", "kill -9 $$", false, 137, 255},
        {"killed by SIGTERM", "kill -15 $$", false, 143, 255},
        {"never ran", nullptr, false, 255, 255},
    };
    for (const EndCase &c : cases) {
        int status = -1;
        if (c.script != nullptr) {
            const char *argv[] = {"/bin/sh", "-c", c.script, nullptr};
            status = updt::RunProgram(argv);
        }
        const updt::ChildEnd end(status);
        EXPECT_EQ(end.Succeeded(), c.succeeded) << c.name;
        EXPECT_EQ(end.ShellStatus(), c.shellStatus) << c.name;
        EXPECT_EQ(end.ExitStatusOr255(), c.exitStatusOr255) << c.name;
    }
}

TEST(RunProgram, ReturnsTheRawWaitStatus)
{
    const char *exit7[] = {"/bin/sh", "-c", "exit 7", nullptr};
    const int status = updt::RunProgram(exit7);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 7);
}

TEST(RunProgram, AProgramThatCannotStartExitsWith127)
{
    const char *argv[] = {"/nonexistent/program", nullptr};
    const updt::ChildEnd end(updt::RunProgram(argv));
    ASSERT_TRUE(end.Exited());
    EXPECT_EQ(end.ExitStatus(), 127);
    EXPECT_EQ(updt::RunProgram(nullptr), -1);
}

// A forked child closed the lock files in its fork handler; a spawned one must not get them either,
// while the caller's other inheritable descriptors still reach the program as before.
TEST(RunProgram, TheCallersLockFilesDoNotReachTheProgram)
{
    kest::test::TempDir dir;
    const std::string lockFile = dir.path() + "/lockfile", other = dir.path() + "/other", seen = dir.path() + "/seen";
    FILE_LOCK_TABLE *table = ZEMRAFileLockTableGet();
    ASSERT_NE(table, nullptr);
    table[5].fp = fopen(lockFile.c_str(), "w");
    ASSERT_NE(table[5].fp, nullptr);
    const int otherFd = open(other.c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(otherFd, 0);

    const char *argv[] = {"/bin/sh", "-c", "for f in /proc/$$/fd/*; do readlink $f; done", nullptr};
    const updt::ChildEnd end(updt::RunProgram(argv, seen.c_str()));
    fclose(table[5].fp);
    table[5].fp = nullptr;
    close(otherFd);

    ASSERT_TRUE(end.Succeeded());
    const std::string targets = kest::test::ReadFile(seen);
    EXPECT_EQ(targets.find(lockFile), std::string::npos) << targets;
    EXPECT_NE(targets.find(other), std::string::npos) << targets;
}

TEST(StartProgram, AQuietChildReadsAndReportsNothingAndWritesOnlyItsOutput)
{
    kest::test::TempDir dir;
    const std::string out = dir.path() + "/out";
    const char *argv[] = {"/bin/sh", "-c", "echo to-error >&2; cat; readlink /proc/$$/fd/0 /proc/$$/fd/2; echo done",
                          nullptr};
    const updt::Start start = updt::StartProgram(argv, out.c_str(), true);
    ASSERT_GT(start.pid, 0);
    EXPECT_TRUE(updt::ChildEnd(updt::WaitForChild(start.pid)).Succeeded());
    EXPECT_EQ(kest::test::ReadFile(out), "/dev/null\n/dev/null\ndone\n");
}

// The output lies where others can make files: what stands at its name (a FIFO, a link, a hard link
// to someone's file) is replaced by a new file that the child writes, never written through; a
// directory there cannot be replaced and is refused without a child.
TEST(StartProgram, OutputGoesIntoANewFileInPlaceOfWhatStandsThere)
{
    kest::test::TempDir dir;
    const std::string fifo = dir.path() + "/fifo", link = dir.path() + "/link";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_EQ(symlink((dir.path() + "/target").c_str(), link.c_str()), 0);
    // A hard link to someone's file: the output would replace its content.
    const std::string victim = dir.path() + "/victim", hardLink = dir.path() + "/hard-link";
    kest::test::WriteFile(victim, "kept");
    ASSERT_EQ(::link(victim.c_str(), hardLink.c_str()), 0);
    const char *argv[] = {"/bin/echo", "x", nullptr};
    for (const std::string &path : {fifo, link, hardLink}) {
        const updt::Start start = updt::StartProgram(argv, path.c_str(), false);
        ASSERT_GT(start.pid, 0) << path;
        EXPECT_TRUE(updt::ChildEnd(updt::WaitForChild(start.pid)).Succeeded()) << path;
        struct stat st {};
        ASSERT_EQ(lstat(path.c_str(), &st), 0);
        ASSERT_TRUE(S_ISREG(st.st_mode)) << path;
        EXPECT_EQ(st.st_nlink, 1u) << path;
        EXPECT_EQ(kest::test::ReadFile(path), "x\n") << path;
    }
    struct stat st {};
    EXPECT_NE(lstat((dir.path() + "/target").c_str(), &st), 0);
    EXPECT_EQ(kest::test::ReadFile(victim), "kept");

    const std::string directory = dir.path() + "/directory";
    ASSERT_EQ(mkdir(directory.c_str(), 0755), 0);
    const updt::Start start = updt::StartProgram(argv, directory.c_str(), false);
    EXPECT_EQ(start.pid, -1);
    const updt::ChildEnd end(start.status);
    EXPECT_TRUE(end.Exited() && end.ExitStatus() == 1);
}

}  // namespace
