#include "kest/err.h"
#include "kest/lock_table.h"
#include "kest/log.h"
#include "kest/proc.h"
#include "child_process.h"
#include "test_support.h"

#include <fcntl.h>
#include <grp.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

using kest::test::ReadFile;
using kest::test::RunInChild;
using kest::test::TempDir;
using kest::test::Verdict;
using kest::test::WriteFile;
using kest::test::WriteScript;

namespace {

constexpr int kNobody = 65534;

// What a probe script saw of its own process.
struct Seen {
    std::string argv, env, cwd, sigIgn;
    pid_t pid = 0, sid = 0;
    int nice = 99;
    std::map<int, std::string> fds;  // descriptor -> what it leads to
};

// A script that records its argument vector, environment, working directory, session, nice
// value, ignored signals and open descriptors into the directory out.
std::string WriteProbe(const std::string &path, const std::string &out)
{
    return WriteScript(path,
                       "fds=''\n"
                       "for f in /proc/$$/fd/*; do fds=\"$fds${f##*/} $(/usr/bin/readlink $f)\n\"; done\n"
                       "printf '%s' \"$fds\" > " +
                           out +
                           "/fds\n"
                           "printf '%s\\n' \"$0\" \"$@\" > " +
                           out +
                           "/argv\n"
                           "/usr/bin/tr '\\0' '\\n' < /proc/$$/environ > " +
                           out +
                           "/env\n"
                           "/usr/bin/readlink /proc/$$/cwd > " +
                           out +
                           "/cwd\n"
                           "echo $$ > " +
                           out +
                           "/pid\n"
                           "/bin/cat /proc/$$/stat > " +
                           out +
                           "/stat\n"
                           "/usr/bin/grep '^SigIgn' /proc/$$/status > " +
                           out + "/sigign\n");
}

Seen ReadSeen(const std::string &out)
{
    Seen s;
    s.argv = ReadFile(out + "/argv");
    s.env = ReadFile(out + "/env");
    s.cwd = ReadFile(out + "/cwd");
    s.sigIgn = ReadFile(out + "/sigign");
    s.pid = std::atoi(ReadFile(out + "/pid").c_str());
    // Fields after the command name: state ppid pgrp session ... nice is the 17th.
    const std::string stat = ReadFile(out + "/stat");
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::vector<std::string> f{std::istream_iterator<std::string>(fields), {}};
    if (f.size() > 16) {
        s.sid = std::atoi(f[3].c_str());
        s.nice = std::atoi(f[16].c_str());
    }
    std::istringstream lines(ReadFile(out + "/fds"));
    std::string line;
    while (std::getline(lines, line)) {
        const size_t space = line.find(' ');
        s.fds[std::atoi(line.substr(0, space).c_str())] = line.substr(space + 1);
    }
    return s;
}

bool HasTarget(const Seen &s, const std::string &target)
{
    for (const auto &[fd, t] : s.fds) {
        if (t == target) return true;
    }
    return false;
}

class ProcExec : public testing::Test {
protected:
    TempDir dir;
    std::string out = dir / "seen";
    std::string probe;
    void SetUp() override
    {
        mkdir(out.c_str(), 0777);
        probe = WriteProbe(dir / "probe", out);
    }
};

TEST_F(ProcExec, FlagsSetUpTheChildAsAsked)
{
    struct Case {
        int flags;
        bool nullStdio, pathOnly, root, newSession, niceZero, closeAll;
    };
    // clang-format off
    const Case cases[] = {
        {0xAB, true, true, false, true, true, false},   // the updater's copies
        {0xBB, true, true, true, true, true, false},    // quiet removal
        {0x00, false, false, false, false, false, false},
        {PROC_FORK_NULL_STDIO | PROC_FORK_CLOSE_ALL_FDS, true, false, false, false, false, true},
        {PROC_FORK_CLOSE_ALL_FDS | PROC_FORK_PATH_ONLY_ENV, false, true, false, false, false, true},
        {PROC_FORK_CHDIR_ROOT | PROC_FORK_NEW_SESSION, false, false, true, true, false, false},
        {PROC_FORK_PRIORITY_ZERO, false, false, false, false, true, false},
    };
    // clang-format on
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "flags 0x" << std::hex << c.flags);
        const std::string marker = dir / "marker";
        const std::string lockFile = dir / "lockfile";
        const std::string callerStdio = dir / "caller-stdio";
        WriteFile(marker, "");
        const std::string verdict = RunInChild([&] {
            Verdict v;
            if (chdir(dir.path().c_str()) != 0) return std::string("chdir");
            // Standard streams that cannot be mistaken for "/dev/null".
            const int stdio = open(callerStdio.c_str(), O_RDWR | O_CREAT, 0644);
            for (int fd = 0; fd <= 2; ++fd) dup2(stdio, fd);
            close(stdio);
            setenv("KEST_PROBE", "visible", 1);
            setpriority(PRIO_PROCESS, 0, 5);
            const int markerFd = open(marker.c_str(), O_RDONLY);
            FILE_LOCK_TABLE *table = ZEMRAFileLockTableGet();
            table[3].fp = fopen(lockFile.c_str(), "w");
            const pid_t callerSid = getsid(0);

            const int rc =
                ZEMRAProcExecl(probe.c_str(), c.flags, "first", "two words", "", static_cast<const char *>(nullptr));
            v.Check(rc == 0, "exit status " + std::to_string(rc));
            v.Check(table[3].fp != nullptr && markerFd >= 0, "the caller lost its own files");
            const Seen s = ReadSeen(out);
            v.Check(s.argv == probe + "\nfirst\ntwo words\n\n", "argv " + s.argv);
            if (c.pathOnly) {
                v.Check(s.env == std::string("PATH=") + getenv("PATH") + "\n", "env " + s.env);
            } else {
                v.Check(s.env.find("KEST_PROBE=visible\n") != std::string::npos, "env lost " + s.env);
            }
            v.Check(s.cwd == (c.root ? "/\n" : dir.path() + "\n"), "cwd " + s.cwd);
            v.Check((s.sid == s.pid) == c.newSession && (s.sid == callerSid) == !c.newSession,
                    "session " + std::to_string(s.sid));
            v.Check(s.nice == (c.niceZero ? 0 : 5), "nice " + std::to_string(s.nice));
            for (int fd = 0; fd <= 2; ++fd) {
                const std::string expected = c.nullStdio ? "/dev/null" : callerStdio;
                v.Check(s.fds.count(fd) && s.fds.at(fd) == expected, "fd " + std::to_string(fd));
            }
            v.Check(HasTarget(s, marker) == !c.closeAll, "marker descriptor");
            v.Check(!HasTarget(s, lockFile), "a lock file reached the program");
            return v.str();
        });
        EXPECT_EQ(verdict, "");
    }
}

TEST_F(ProcExec, PathOnlyWithoutPathLeavesAnEmptyEnvironment)
{
    const std::string verdict = RunInChild([&] {
        unsetenv("PATH");
        setenv("OTHER", "x", 1);
        const int rc = ZEMRAProcExecl(probe.c_str(), PROC_FORK_PATH_ONLY_ENV, static_cast<const char *>(nullptr));
        Verdict v;
        v.Check(rc == 0, "exit status " + std::to_string(rc));
        v.Check(ReadFile(out + "/env").empty(), "env " + ReadFile(out + "/env"));
        return v.str();
    });
    EXPECT_EQ(verdict, "");
}

TEST_F(ProcExec, ExitStatusComesBackAsIs)
{
    const std::string script = WriteScript(dir / "exit", "exit $1\n");
    const std::string notExecutable = dir / "plain";
    WriteFile(notExecutable, "#!/bin/sh\nexit 0\n");
    struct Case {
        std::string path;
        std::string arg;
        int expected;
        int code;  // the last-error code afterwards (0: left alone)
    };
    // clang-format off
    const Case cases[] = {
        {script, "0", 0, 0},
        {script, "1", 1, 0},
        {script, "7", 7, 0},
        {script, "255", 255, 0},
        {dir / "no-such-program", "", 255, 0},
        {notExecutable, "", 255, 0},
        {WriteScript(dir / "killed", "kill -KILL $$\n"), "", -1, ZEMRA_ERR_WAIT},
        {WriteScript(dir / "termed", "kill -TERM $$\n"), "", -1, ZEMRA_ERR_WAIT},
    };
    // clang-format on
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path + " " + c.arg);
        ZEMRAErrSet(0, "", 0);
        EXPECT_EQ(ZEMRAProcExecl(c.path.c_str(), 0xAB, c.arg.c_str(), static_cast<const char *>(nullptr)), c.expected);
        EXPECT_EQ(ZEMRAErrGet(), c.code);
    }
}

TEST_F(ProcExec, CopiesThroughBinCp)
{
    const std::string from = dir / "from";
    const std::string to = dir / "to";
    WriteFile(from, "payload");
    EXPECT_EQ(ZEMRAProcExecl("/bin/cp", 0xAB, "-f", from.c_str(), to.c_str(), static_cast<const char *>(nullptr)), 0);
    EXPECT_EQ(ReadFile(to), "payload");
    EXPECT_EQ(ZEMRAProcExecl("/bin/cp", 0xAB, "-f", (dir / "missing").c_str(), to.c_str(),
                             static_cast<const char *>(nullptr)),
              1);
}

TEST_F(ProcExec, DaemonFormIsRefusedForPrograms)
{
    ZEMRAErrSet(0, "", 0);
    EXPECT_EQ(ZEMRAProcExecl(probe.c_str(), 0xAB | PROC_FORK_DAEMON, static_cast<const char *>(nullptr)), -1);
    EXPECT_EQ(ZEMRAErrGet(), ZEMRA_ERR_BAD_PARAMETER);
    EXPECT_NE(access((out + "/pid").c_str(), F_OK), 0) << "the program ran";
}

TEST_F(ProcExec, ExecQuietRunsInRootWithTheGivenArgumentsOnly)
{
    struct Case {
        const char *a1, *a2, *a3, *a4;
        const char *expectedArgs;
    };
    // clang-format off
    const Case cases[] = {
        {nullptr, nullptr, nullptr, nullptr, ""},
        {"-rf", nullptr, nullptr, nullptr, "-rf\n"},
        {"a", "b", "c", "d", "a\nb\nc\nd\n"},
        {"a", nullptr, "c", "d", "a\n"},   // the list ends at the first null
    };
    // clang-format on
    for (const Case &c : cases) {
        EXPECT_EQ(ZEMRAProcExecQuiet(probe.c_str(), c.a1, c.a2, c.a3, c.a4), 0);
        const Seen s = ReadSeen(out);
        EXPECT_EQ(s.argv, probe + "\n" + c.expectedArgs);
        EXPECT_EQ(s.cwd, "/\n");
        EXPECT_EQ(s.env, std::string("PATH=") + getenv("PATH") + "\n");
        EXPECT_EQ(s.fds.at(1), "/dev/null");
    }
    const std::string tree = dir / "tree";
    mkdir(tree.c_str(), 0755);
    WriteFile(tree + "/file", "x");
    EXPECT_EQ(ZEMRAProcExecQuiet("/bin/rm", "-rf", tree.c_str(), nullptr, nullptr), 0);
    EXPECT_NE(access(tree.c_str(), F_OK), 0);
}

TEST_F(ProcExec, FailureIsSeenWhateverSigchldDisposition)
{
    const std::string script = WriteScript(dir / "fail", "exit 1\n");
    const std::string sigIgn = dir / "sigign";
    // SIGCHLD is signal 17: bit 16 of the mask of ignored signals.
    auto ignoresSigchld = [&] {
        const std::string line = ReadFile(sigIgn);
        return ((std::stoull(line.substr(line.find(':') + 1), nullptr, 16) >> 16) & 1) != 0;
    };
    // A shell resets SIGCHLD for itself, so grep reports what the program was started with.
    auto runGrep = [&] {
        const int f = open(sigIgn.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(f, STDOUT_FILENO);
        close(f);
        return ZEMRAProcExecl("/usr/bin/grep", 0, "^SigIgn", "/proc/self/status", static_cast<const char *>(nullptr));
    };

    const std::string ignored = RunInChild([&] {
        Verdict v;
        signal(SIGCHLD, SIG_IGN);
        const int rc = ZEMRAProcExecl(script.c_str(), 0xAB, static_cast<const char *>(nullptr));
        v.Check(rc == 1, "exit status " + std::to_string(rc));
        struct sigaction now {};
        sigaction(SIGCHLD, nullptr, &now);
        v.Check(now.sa_handler == SIG_IGN, "SIGCHLD no longer ignored");
        v.Check(runGrep() == 0 && ignoresSigchld(), "the program did not inherit the ignored SIGCHLD");
        return v.str();
    });
    EXPECT_EQ(ignored, "");

    const std::string noWait = RunInChild([&] {
        Verdict v;
        struct sigaction act {};
        act.sa_handler = [](int) {};
        act.sa_flags = SA_NOCLDWAIT | SA_RESTART;
        sigaction(SIGCHLD, &act, nullptr);
        const int rc = ZEMRAProcExecl(script.c_str(), 0xAB, static_cast<const char *>(nullptr));
        v.Check(rc == 1, "exit status " + std::to_string(rc));
        struct sigaction now {};
        sigaction(SIGCHLD, nullptr, &now);
        v.Check((now.sa_flags & SA_NOCLDWAIT) && now.sa_handler == act.sa_handler, "SA_NOCLDWAIT not put back");
        v.Check(runGrep() == 0 && !ignoresSigchld(), "SIGCHLD ignored in the program");
        return v.str();
    });
    EXPECT_EQ(noWait, "");
}

TEST_F(ProcExec, ForkCloseIOPutsTheChildOnDevNull)
{
    const std::string record = dir / "stdio";
    const pid_t pid = ZEMRAProcForkCloseIO();
    if (pid == 0) {
        std::string targets;
        for (int fd = 0; fd <= 2; ++fd) {
            char buf[64] = {};
            if (readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), buf, sizeof(buf) - 1) < 0) _exit(1);
            targets += std::string(buf) + "\n";
        }
        const int f = open(record.c_str(), O_WRONLY | O_CREAT, 0644);
        if (write(f, targets.data(), targets.size()) != static_cast<ssize_t>(targets.size())) _exit(1);
        _exit(0);
    }
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(ReadFile(record), "/dev/null\n/dev/null\n/dev/null\n");
}

// Fork handlers that run after the library's, to disturb the intermediate child of the daemon
// form: it is the one child whose parent is the caller.
pid_t gDisturbCaller = 0;
enum class Disturb { None, Kill, Exit3, NoMoreForks } gDisturb = Disturb::None;

void DisturbIntermediate()
{
    if (gDisturbCaller == 0 || getppid() != gDisturbCaller) return;
    switch (gDisturb) {
    case Disturb::Kill: raise(SIGKILL); break;
    case Disturb::Exit3: _exit(3);
    case Disturb::NoMoreForks: {
        const struct rlimit none = {0, 0};
        setrlimit(RLIMIT_NPROC, &none);
        break;
    }
    case Disturb::None: break;
    }
}

bool DropTo(uid_t uid, gid_t gid)
{
    return setgroups(0, nullptr) == 0 && setresgid(gid, gid, gid) == 0 && setresuid(uid, uid, uid) == 0;
}

TEST_F(ProcExec, DaemonFormDetachesIntoItsOwnSession)
{
    const std::string record = dir / "grandchild";
    const std::string verdict = RunInChild([&] {
        const pid_t caller = getpid();
        const int rc = ZEMRAProcFork(PROC_FORK_DAEMON | PROC_FORK_NEW_SESSION);
        if (rc == 0) {
            const std::string line =
                std::to_string(getpid()) + " " + std::to_string(getsid(0)) + " " + std::to_string(getppid()) + "\n";
            WriteFile(record + ".tmp", line);
            rename((record + ".tmp").c_str(), record.c_str());
            _exit(0);
        }
        Verdict v;
        v.Check(rc == 1, "result " + std::to_string(rc));
        for (int i = 0; i < 250 && access(record.c_str(), F_OK) != 0; ++i) usleep(20000);
        std::istringstream in(ReadFile(record));
        pid_t pid = 0, sid = 0, ppid = 0;
        in >> pid >> sid >> ppid;
        v.Check(sid == pid, "grandchild not in its own session");
        v.Check(ppid != caller, "grandchild is still the caller's child");
        errno = 0;
        v.Check(waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD, "a child is left to be waited for");
        return v.str();
    });
    EXPECT_EQ(verdict, "");
}

TEST_F(ProcExec, DaemonFormCountsOnlyACleanIntermediateExit)
{
    struct Case {
        Disturb disturb;
        bool ignoreSigchld;
        int expected;
    };
    // clang-format off
    const Case cases[] = {
        {Disturb::None, false, 1},
        {Disturb::None, true, 1},
        {Disturb::Kill, false, -1},
        {Disturb::Exit3, false, -1},
        {Disturb::Exit3, true, -1},
        {Disturb::NoMoreForks, false, -1},   // the second fork fails
    };
    // clang-format on
    for (const Case &c : cases) {
        SCOPED_TRACE(static_cast<int>(c.disturb) * 10 + c.ignoreSigchld);
        const std::string verdict = RunInChild([&] {
            if (c.disturb == Disturb::NoMoreForks && !DropTo(kNobody, kNobody)) return std::string("cannot drop");
            if (c.ignoreSigchld) signal(SIGCHLD, SIG_IGN);
            gDisturbCaller = getpid();
            gDisturb = c.disturb;
            pthread_atfork(nullptr, nullptr, DisturbIntermediate);
            const int rc = ZEMRAProcFork(PROC_FORK_DAEMON | PROC_FORK_NULL_STDIO);
            if (rc == 0) _exit(0);
            return rc == c.expected ? std::string() : "result " + std::to_string(rc);
        });
        EXPECT_EQ(verdict, "");
    }
}

TEST_F(ProcExec, DaemonFormLogsAFailedSecondFork)
{
    // The message is written by the intermediate child: a sink that appends to a file lets the
    // test read it.
    static int logFd = -1;
    const std::string logFile = dir / "log";
    const std::string verdict = RunInChild([&] {
        logFd = open(logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (logFd < 0 || !DropTo(kNobody, kNobody)) return std::string("setup");
        ZEMRALogSinkSet([](int prio, const char *message) { dprintf(logFd, "<%d> %s\n", prio, message); });
        gDisturbCaller = getpid();
        gDisturb = Disturb::NoMoreForks;
        pthread_atfork(nullptr, nullptr, DisturbIntermediate);
        const int rc = ZEMRAProcFork(PROC_FORK_DAEMON);
        if (rc == 0) _exit(0);
        return rc == -1 ? std::string() : "result " + std::to_string(rc);
    });
    EXPECT_EQ(verdict, "");
    const std::string log = ReadFile(logFile);
    EXPECT_NE(log.find("<3> proc_fork.cpp:"), std::string::npos) << log;
    EXPECT_NE(log.find(" Failed to fork(). errno=[11/Resource temporarily unavailable]\n"), std::string::npos) << log;
}

TEST_F(ProcExec, OutputBufferedBeforeTheForkIsWrittenOnce)
{
    for (const int flags : {0, static_cast<int>(PROC_FORK_DAEMON)}) {
        SCOPED_TRACE(flags);
        const std::string file = dir / ("buffered" + std::to_string(flags));
        const std::string done = file + ".done";
        const std::string verdict = RunInChild([&] {
            FILE *stream = fopen(file.c_str(), "w");
            if (stream == nullptr) return std::string("fopen");
            fputs("line\n", stream);  // still in the stream's buffer
            const int rc = ZEMRAProcFork(flags);
            if (rc == 0) {
                // The child's copy of the stream goes out with whatever it still holds.
                fclose(stream);
                WriteFile(done, "");
                _exit(0);
            }
            if (flags & PROC_FORK_DAEMON) {
                for (int i = 0; i < 250 && access(done.c_str(), F_OK) != 0; ++i) usleep(20000);
            } else {
                waitpid(rc, nullptr, 0);
            }
            fclose(stream);
            const std::string written = ReadFile(file);
            return written == "line\n" ? std::string() : "written [" + written + "]";
        });
        EXPECT_EQ(verdict, "");
    }
}

TEST_F(ProcExec, FailedForkIsReported)
{
    const std::string verdict = RunInChild([&] {
        Verdict v;
        if (!DropTo(kNobody, kNobody)) return std::string("cannot drop");
        const struct rlimit none = {0, 0};
        setrlimit(RLIMIT_NPROC, &none);
        kest::test::LogCapture log;

        ZEMRAErrSet(0, "", 0);
        v.Check(ZEMRAProcFork(0) == -1 && ZEMRAErrGet() == ZEMRA_ERR_FORK, "ZEMRAProcFork");
        ZEMRAErrSet(0, "", 0);
        v.Check(ZEMRAProcForkCloseIO() == -1 && ZEMRAErrGet() == ZEMRA_ERR_FORK, "ZEMRAProcForkCloseIO");
        v.Check(log.Contains("proc_fork_close_io.cpp:") &&
                    log.Contains(" fork error, errno=Resource temporarily unavailable"),
                "log " + log.Dump());
        ZEMRAErrSet(0, "", 0);
        v.Check(ZEMRAProcExecl(probe.c_str(), 0xAB, static_cast<const char *>(nullptr)) == -1 &&
                    ZEMRAErrGet() == ZEMRA_ERR_WAIT,
                "ZEMRAProcExecl");
        ZEMRAErrSet(0, "", 0);
        v.Check(ZEMRAProcPopen(probe.c_str(), "r", static_cast<char *>(nullptr)) == nullptr &&
                    ZEMRAErrGet() == ZEMRA_ERR_FORK,
                "ZEMRAProcPopen");
        return v.str();
    });
    EXPECT_EQ(verdict, "");
}

TEST(ProcAlive, OnlyPositivePidsOfExistingProcesses)
{
    const pid_t gone = fork();
    if (gone == 0) _exit(0);
    ASSERT_GT(gone, 0);
    waitpid(gone, nullptr, 0);

    EXPECT_EQ(ZEMRAProcAlive(getpid()), 1);
    EXPECT_EQ(ZEMRAProcAlive(1), 1);
    EXPECT_EQ(ZEMRAProcAlive(gone), 0);
    // 0 and -1 would name our process group and every process.
    EXPECT_EQ(ZEMRAProcAlive(0), 0);
    EXPECT_EQ(ZEMRAProcAlive(-1), 0);
    EXPECT_EQ(ZEMRAProcAlive(-getpgrp()), 0);
}

TEST(ProcAlive, ProcessOfAnotherUserIsAlive)
{
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    const pid_t rootOwned = fork();
    if (rootOwned == 0) {
        pause();
        _exit(0);
    }
    ASSERT_GT(rootOwned, 0);
    const std::string verdict = RunInChild([&] {
        Verdict v;
        v.Check(DropTo(kNobody, kNobody), "cannot drop");
        v.Check(kill(rootOwned, 0) == -1 && errno == EPERM, "not a foreign process");
        v.Check(ZEMRAProcAlive(rootOwned) == 1, "foreign process not alive");
        return v.str();
    });
    kill(rootOwned, SIGKILL);
    waitpid(rootOwned, nullptr, 0);
    EXPECT_EQ(verdict, "");
}

TEST(ProcPidFile, ReadsTheNumberAtTheStart)
{
    TempDir dir;
    struct Case {
        const char *content;
        int expected;
    };
    // clang-format off
    const Case cases[] = {
        {"1234\n", 1234},
        {"1234", 1234},
        {"  42\n", 42},
        {"17 trailing words\n", 17},
        {"", 0},
        {"\n", 0},
        {"abc\n", 0},
        {"2147483647\n", 2147483647},
        {"2147483648\n", 0},     // would read as a negative pid
        {"4294967297\n", 0},     // would wrap round to 1
        {"99999999999999999999999\n", 0},
        {"-1\n", 0},             // would name every process
    };
    // clang-format on
    const std::string path = dir / "pid";
    for (const Case &c : cases) {
        SCOPED_TRACE(c.content);
        WriteFile(path, c.content);
        EXPECT_EQ(ZEMRAProcPidFileRead(path.c_str()), c.expected);
    }
    EXPECT_EQ(ZEMRAProcPidFileRead((dir / "missing").c_str()), -1);
    EXPECT_EQ(ZEMRAProcPidFileRead(nullptr), -1);
}

}  // namespace
