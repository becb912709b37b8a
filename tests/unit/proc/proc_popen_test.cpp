#include "kest/err.h"
#include "kest/proc.h"
#include "child_process.h"
#include "test_support.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

using kest::test::ReadFile;
using kest::test::RunInChild;
using kest::test::TempDir;
using kest::test::Verdict;
using kest::test::WriteScript;

namespace {

// fdopen of the library can be made to fail once, to see what becomes of the child then.
bool gFailNextFdopen = false;

std::string ReadAll(FILE *stream)
{
    std::string text;
    char buf[256];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), stream)) > 0) text.append(buf, n);
    return text;
}

std::string FdTarget(const std::string &link)
{
    char buf[256];
    const ssize_t n = readlink(link.c_str(), buf, sizeof(buf) - 1);
    return n < 0 ? "" : std::string(buf, static_cast<size_t>(n));
}

}  // namespace

extern "C" FILE *fdopen(int fd, const char *mode)
{
    using Fn = FILE *(*)(int, const char *);
    static const Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "fdopen"));
    if (gFailNextFdopen) {
        gFailNextFdopen = false;
        errno = ENOMEM;
        return nullptr;
    }
    return real(fd, mode);
}

namespace {

// Where the script's standard descriptors lead, taken before any redirection of its own.
const std::string kStdFds =
    "s0=$(readlink /proc/$$/fd/0); s1=$(readlink /proc/$$/fd/1); s2=$(readlink /proc/$$/fd/2)\n";

class ProcPopen : public testing::Test {
protected:
    TempDir dir;
    // Writes "out" on standard output and "err" on standard error, and notes where its three
    // standard descriptors lead.
    std::string Talker()
    {
        return WriteScript(dir / "talker", kStdFds + "printf '0 %s\\n1 %s\\n2 %s\\n' \"$s0\" \"$s1\" \"$s2\" > " +
                                               dir / "stdfds" + "\necho out\necho err >&2\n");
    }
    std::string StdTarget(int fd)
    {
        const std::string all = ReadFile(dir / "stdfds");
        const std::string key = std::to_string(fd) + " ";
        const size_t at = all.find(key);
        return at == std::string::npos ? "?" : all.substr(at + key.size(), all.find('\n', at) - at - key.size());
    }
};

TEST_F(ProcPopen, ReadModesRouteStandardOutputAndErrorAsAsked)
{
    struct Case {
        const char *mode;
        const char *expected;  // what the stream carries
        bool stdoutToPipe;
        bool stderrToPipe;
    };
    // clang-format off
    const Case cases[] = {
        {"r", "out\n", true, false},
        {"rB", "out\nerr\n", true, true},
        {"rE", "err\n", false, true},
        {"Er", "err\n", false, true},
        {"rEB", "out\nerr\n", true, true},   // the later letter wins
        {"rBE", "err\n", false, true},
        {"re", "out\n", true, false},
        {"rrBB", "out\nerr\n", true, true},
    };
    // clang-format on
    const std::string talker = Talker();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.mode);
        FILE *stream = ZEMRAProcPopen(talker.c_str(), c.mode, static_cast<char *>(nullptr));
        ASSERT_NE(stream, nullptr);
        EXPECT_EQ(ReadAll(stream), c.expected);
        const int status = ZEMRAProcPclose(stream);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
        EXPECT_EQ(StdTarget(0), "/dev/null");
        EXPECT_EQ(StdTarget(1).rfind("pipe:", 0) == 0, c.stdoutToPipe) << StdTarget(1);
        EXPECT_EQ(StdTarget(2).rfind("pipe:", 0) == 0, c.stderrToPipe) << StdTarget(2);
        if (!c.stdoutToPipe) {
            EXPECT_EQ(StdTarget(1), "/dev/null");
        }
        if (!c.stderrToPipe) {
            EXPECT_EQ(StdTarget(2), "/dev/null");
        }
    }
}

TEST_F(ProcPopen, WriteModeFeedsStandardInputAndIgnoresErrorRouting)
{
    for (const char *mode : {"w", "wB", "wE"}) {
        SCOPED_TRACE(mode);
        const std::string got = dir / "got";
        const std::string cat = WriteScript(dir / "cat", kStdFds + "cat > " + got + "\necho out\necho err >&2\n" +
                                                             "echo \"$s1 $s2\" > " + dir / "stdfds");
        FILE *stream = ZEMRAProcPopen(cat.c_str(), mode, static_cast<char *>(nullptr));
        ASSERT_NE(stream, nullptr);
        fputs("line one\nline two\n", stream);
        EXPECT_EQ(ZEMRAProcPclose(stream), 0);
        EXPECT_EQ(ReadFile(got), "line one\nline two\n");
        EXPECT_EQ(ReadFile(dir / "stdfds"), "/dev/null /dev/null\n");
    }
}

TEST_F(ProcPopen, VectorReachesTheProgramUnchanged)
{
    const std::string echo = WriteScript(dir / "args", "echo \"$0\"; for a in \"$@\"; do echo \"[$a]\"; done\n");
    char arg0[] = "custom-name";
    char a1[] = "-o";
    char a2[] = "two words";
    char a3[] = "";
    char *const argv[] = {arg0, a1, a2, a3, nullptr};
    FILE *stream = ZEMRAProcPopenV(echo.c_str(), "r", argv);
    ASSERT_NE(stream, nullptr);
    // A script's $0 is the path the kernel ran it by; the arguments follow as given.
    EXPECT_EQ(ReadAll(stream), echo + "\n[-o]\n[two words]\n[]\n");
    EXPECT_EQ(ZEMRAProcPclose(stream), 0);

    stream = ZEMRAProcPopen(echo.c_str(), "r", "-o", "3", "a file", static_cast<char *>(nullptr));
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(ReadAll(stream), echo + "\n[-o]\n[3]\n[a file]\n");
    EXPECT_EQ(ZEMRAProcPclose(stream), 0);
}

TEST_F(ProcPopen, NoShellInterpretsTheArguments)
{
    const std::string marker = dir / "injected";
    FILE *stream =
        ZEMRAProcPopen("/bin/echo", "r", ("x; touch " + marker).c_str(), "$(id)", static_cast<char *>(nullptr));
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(ReadAll(stream), "x; touch " + marker + " $(id)\n");
    EXPECT_EQ(ZEMRAProcPclose(stream), 0);
    EXPECT_NE(access(marker.c_str(), F_OK), 0);
}

TEST_F(ProcPopen, PcloseReturnsTheRawWaitStatus)
{
    const std::string script = WriteScript(dir / "exit", "exit $1\n");
    for (int code : {0, 1, 3, 255}) {
        SCOPED_TRACE(code);
        FILE *stream = ZEMRAProcPopen(script.c_str(), "r", std::to_string(code).c_str(), static_cast<char *>(nullptr));
        ASSERT_NE(stream, nullptr);
        const int status = ZEMRAProcPclose(stream);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), code);
    }
    const std::string killer = WriteScript(dir / "killer", "kill -TERM $$\n");
    FILE *stream = ZEMRAProcPopen(killer.c_str(), "r", static_cast<char *>(nullptr));
    ASSERT_NE(stream, nullptr);
    const int status = ZEMRAProcPclose(stream);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGTERM);
}

TEST_F(ProcPopen, MissingProgramGivesEndOfFileAndExitStatus127)
{
    const std::string missing = dir / "no-such-program";
    for (const char *mode : {"r", "w"}) {
        SCOPED_TRACE(mode);
        FILE *stream = ZEMRAProcPopen(missing.c_str(), mode, static_cast<char *>(nullptr));
        ASSERT_NE(stream, nullptr);
        if (mode[0] == 'r') {
            EXPECT_EQ(fgetc(stream), EOF);
        }
        const int status = ZEMRAProcPclose(stream);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 127);
    }
}

TEST_F(ProcPopen, BadArgumentsAreRefused)
{
    const std::string talker = Talker();
    char arg0[] = "x";
    char *const argv[] = {arg0, nullptr};
    struct Case {
        const char *path;
        const char *mode;
        char *const *argv;
    };
    // clang-format off
    const Case cases[] = {
        {talker.c_str(), "rw", argv}, {talker.c_str(), "", argv},   {talker.c_str(), "x", argv},
        {talker.c_str(), "B", argv},  {talker.c_str(), "rq", argv}, {talker.c_str(), "wwr", argv},
        {nullptr, "r", argv},         {talker.c_str(), nullptr, argv}, {talker.c_str(), "r", nullptr},
    };
    // clang-format on
    for (const Case &c : cases) {
        SCOPED_TRACE(c.mode ? c.mode : "(null mode)");
        ZEMRAErrSet(0, "", 0);
        EXPECT_EQ(ZEMRAProcPopenV(c.path, c.mode, c.argv), nullptr);
        EXPECT_EQ(ZEMRAErrGet(), ZEMRA_ERR_BAD_PARAMETER);
    }
    ZEMRAErrSet(0, "", 0);
    EXPECT_EQ(ZEMRAProcPopen(nullptr, "r", static_cast<char *>(nullptr)), nullptr);
    EXPECT_EQ(ZEMRAErrGet(), ZEMRA_ERR_BAD_PARAMETER);
    ZEMRAErrSet(0, "", 0);
    EXPECT_EQ(ZEMRAProcPclose(nullptr), -1);
    EXPECT_EQ(ZEMRAErrGet(), ZEMRA_ERR_BAD_PARAMETER);
}

TEST_F(ProcPopen, PcloseOfAForeignStreamLeavesItOpen)
{
    FILE *foreign = fopen((dir / "plain").c_str(), "w+");
    ASSERT_NE(foreign, nullptr);
    ZEMRAErrSet(0, "", 0);
    EXPECT_EQ(ZEMRAProcPclose(foreign), -1);
    EXPECT_EQ(ZEMRAErrGet(), ZEMRA_ERR_PCLOSE);
    EXPECT_GE(fputs("still open", foreign), 0);
    EXPECT_EQ(fclose(foreign), 0);
    EXPECT_EQ(ReadFile(dir / "plain"), "still open");
}

TEST_F(ProcPopen, StreamDescriptorIsInheritableUnlessAskedOtherwise)
{
    const std::string talker = Talker();
    for (const char *mode : {"r", "re", "w", "we"}) {
        SCOPED_TRACE(mode);
        FILE *stream = ZEMRAProcPopen(talker.c_str(), mode, static_cast<char *>(nullptr));
        ASSERT_NE(stream, nullptr);
        const int fdFlags = fcntl(fileno(stream), F_GETFD);
        EXPECT_EQ((fdFlags & FD_CLOEXEC) != 0, std::string(mode).find('e') != std::string::npos);
        if (mode[0] == 'r') ReadAll(stream);
        EXPECT_EQ(ZEMRAProcPclose(stream), 0);
    }
}

TEST_F(ProcPopen, SecondChildDoesNotHoldTheFirstStream)
{
    // The first child reads until its input ends; if the second child held the write end, closing
    // the first stream would never end the first child.
    const std::string got = dir / "got";
    const std::string cat = WriteScript(dir / "cat", "cat > " + got + "\n");
    FILE *first = ZEMRAProcPopen(cat.c_str(), "w", static_cast<char *>(nullptr));
    ASSERT_NE(first, nullptr);
    const std::string firstPipe = FdTarget("/proc/self/fd/" + std::to_string(fileno(first)));

    const std::string lister = WriteScript(dir / "lister", "for f in /proc/$$/fd/*; do readlink $f; done\nsleep 1\n");
    FILE *second = ZEMRAProcPopen(lister.c_str(), "r", static_cast<char *>(nullptr));
    ASSERT_NE(second, nullptr);

    fputs("data\n", first);
    EXPECT_EQ(ZEMRAProcPclose(first), 0);  // returns while the second child still runs
    EXPECT_EQ(ReadFile(got), "data\n");
    const std::string seen = ReadAll(second);
    EXPECT_EQ(seen.find(firstPipe), std::string::npos) << seen;
    EXPECT_EQ(ZEMRAProcPclose(second), 0);
}

TEST_F(ProcPopen, FailedStreamLeavesNoChildBehind)
{
    const std::string talker = Talker();
    const std::string verdict = RunInChild([&] {
        Verdict v;
        gFailNextFdopen = true;
        ZEMRAErrSet(0, "", 0);
        v.Check(ZEMRAProcPopen(talker.c_str(), "r", static_cast<char *>(nullptr)) == nullptr, "stream made");
        v.Check(ZEMRAErrGet() == ZEMRA_ERR_OPEN, "code " + std::to_string(ZEMRAErrGet()));
        int status;
        errno = 0;
        v.Check(waitpid(-1, &status, WNOHANG) == -1 && errno == ECHILD, "a child is left to be waited for");
        return v.str();
    });
    EXPECT_EQ(verdict, "");
}

TEST_F(ProcPopen, CollectedChildIsNoSuccess)
{
    // With SIGCHLD ignored the kernel discards the exit status; a failing command must not come
    // back as a clean exit.
    const std::string script = WriteScript(dir / "fail", "exit 1\n");
    const std::string verdict = RunInChild([&] {
        Verdict v;
        signal(SIGCHLD, SIG_IGN);
        FILE *stream = ZEMRAProcPopen(script.c_str(), "r", static_cast<char *>(nullptr));
        if (stream == nullptr) return std::string("no stream");
        ReadAll(stream);
        usleep(100000);
        ZEMRAErrSet(0, "", 0);
        const int status = ZEMRAProcPclose(stream);
        v.Check(status == -1, "status " + std::to_string(status));
        v.Check(ZEMRAErrGet() == ZEMRA_ERR_PCLOSE, "code " + std::to_string(ZEMRAErrGet()));
        return v.str();
    });
    EXPECT_EQ(verdict, "");
}

TEST_F(ProcPopen, ChildOfAnyForkStartsWithTheListUnlocked)
{
    const std::string verdict = RunInChild([] {
        ZEMRAProcPopenListLock();
        const pid_t pid = fork();
        if (pid == 0) {
            // Would spin for ever if the lock were still taken here.
            ZEMRAProcPopenListLock();
            _exit(0);
        }
        ZEMRAProcPopenListUnlock();
        for (int i = 0; i < 250; ++i) {
            int status;
            if (waitpid(pid, &status, WNOHANG) == pid) {
                return std::string(WIFEXITED(status) && WEXITSTATUS(status) == 0 ? "" : "child failed");
            }
            usleep(20000);
        }
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        return std::string("the child found the list locked");
    });
    EXPECT_EQ(verdict, "");
}

}  // namespace
