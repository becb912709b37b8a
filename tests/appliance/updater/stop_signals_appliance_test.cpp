// The signals that ask the updater to stop, held off while the flash or the boot files change: one
// that comes waits to be taken instead of ending the program, and every program the updater starts
// meanwhile, whichever way it is started, keeps them held and writes nowhere near the caller.
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <string>

#include "command.h"
#include "internal/child.h"
#include "internal/stop_signals.h"
#include "kest/proc.h"
#include "updater_appliance_fixture.h"

namespace {

using kest::sim::ApplianceSpec;
using kest::test::ApplianceTest;
using kest::test::Inside;

bool Blocked(int sig)
{
    sigset_t mask;
    sigprocmask(SIG_SETMASK, nullptr, &mask);
    return sigismember(&mask, sig) == 1;
}

void Block(int sig)
{
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, sig);
    sigprocmask(SIG_BLOCK, &one, nullptr);
}

bool Pending(int sig)
{
    sigset_t pending;
    sigpending(&pending);
    return sigismember(&pending, sig) == 1;
}

constexpr unsigned long long Bit(int sig) { return 1ULL << (sig - 1); }
constexpr unsigned long long kStopBits = Bit(SIGTERM) | Bit(SIGINT) | Bit(SIGHUP) | Bit(SIGQUIT);

// The mask of a "/proc/PID/status" line ("SigBlk", "SigIgn") among the lines given.
unsigned long long StatusMask(const std::string &lines, const std::string &name)
{
    const size_t at = lines.find(name + ":");
    return at == std::string::npos ? ~0ULL : strtoull(lines.c_str() + at + name.size() + 1, nullptr, 16);
}

// Each way the updater starts a program, running one that writes the signal lines of its own
// "/proc/self/status" into "/tmp/sig" (or hands them back); false when it could not be run.
// clang-format off
const std::vector<std::pair<const char *, std::function<bool()>>> kStarts = {
    {"UPDTExecuteV", [] {
         const char *argv[] = {"/bin/grep", "^Sig", "/proc/self/status", nullptr};
         return UPDTExecuteV(argv, "/tmp/sig") == 0;
     }},
    // A shell, which clears its signal mask as it starts, and the program it runs.
    {"UPDTExecute", [] { return UPDTExecute("/bin/grep ^Sig /proc/self/status > /tmp/sig") == 0; }},
    {"StartProgram", [] {
         const char *argv[] = {"/bin/grep", "^Sig", "/proc/self/status", nullptr};
         const updt::Start start = updt::StartProgram(argv, "/tmp/sig", true);
         return start.pid > 0 && updt::ChildEnd(updt::WaitForChild(start.pid)).Succeeded();
     }},
    // The migration copy's cp, rm and mkdir, in a quiet child of their own session.
    {"ZEMRAProcExecl", [] {
         constexpr int kQuiet = PROC_FORK_NULL_STDIO | PROC_FORK_CLOSE_LOCK_FILES | PROC_FORK_PATH_ONLY_ENV |
                                PROC_FORK_NEW_SESSION | PROC_FORK_PRIORITY_ZERO;
         return ZEMRAProcExecl("/bin/cp", kQuiet, "/proc/self/status", "/tmp/sig", static_cast<char *>(nullptr)) == 0;
     }},
    // The staged archive's cksum.
    {"ZEMRAProcPopen", [] {
         FILE *pipe = ZEMRAProcPopen("/bin/grep", "r", "^Sig", "/proc/self/status", static_cast<char *>(nullptr));
         if (pipe == nullptr) return false;
         std::string lines;
         char line[128];
         while (fgets(line, sizeof line, pipe) != nullptr) lines += line;
         if (ZEMRAProcPclose(pipe) != 0) return false;
         kest::test::WriteFile("/tmp/sig", lines);
         return true;
     }},
};
// clang-format on

TEST_F(ApplianceTest, AStopSignalWaitsForTheEndOfTheHoldAndTheFirstOneIsTold)
{
    Inside(ApplianceSpec{}, [] {
        updt::HoldStopSignals();
        EXPECT_EQ(0, updt::StopSignalCame());
        raise(SIGTERM);  // would end the program without the hold
        raise(SIGHUP);
        EXPECT_EQ(SIGTERM, updt::StopSignalCame());
        EXPECT_FALSE(Pending(SIGTERM));
        EXPECT_FALSE(Pending(SIGHUP)) << "every one that came is taken";
        raise(SIGINT);
        EXPECT_EQ(SIGTERM, updt::StopSignalCame());
        updt::HoldStopSignals();  // held already: nothing that came is forgotten
        EXPECT_EQ(SIGTERM, updt::StopSignalCame());
        updt::ReleaseStopSignals();
        EXPECT_FALSE(Blocked(SIGTERM));
        EXPECT_FALSE(Blocked(SIGINT));
        EXPECT_FALSE(Blocked(SIGHUP));
        EXPECT_EQ(0, updt::StopSignalCame()) << "no hold, nothing to tell";
    });
}

// Ctrl-\ reaches the whole process group as Ctrl-C does, and would end the program (with a core
// dump) as well: it is a stop like the others.
TEST_F(ApplianceTest, TheQuitKeyIsHeldAsAStop)
{
    Inside(ApplianceSpec{}, [] {
        updt::HoldStopSignals();
        raise(SIGQUIT);
        EXPECT_EQ(SIGQUIT, updt::StopSignalCame());
        EXPECT_FALSE(Pending(SIGQUIT));
        updt::ReleaseStopSignals();
        EXPECT_FALSE(Blocked(SIGQUIT));
    });
}

// A stop that came and waits is still there after a command run through the shell: the shell
// command must not be run in a way that ignores SIGINT or SIGQUIT meanwhile, which would discard
// it, nor let a Ctrl-C that comes while it runs pass the updater by.
TEST_F(ApplianceTest, AStopThatCameOutlivesTheCommandsRunAfterIt)
{
    Inside(ApplianceSpec{}, [] {
        for (const int sig : {SIGINT, SIGQUIT}) {
            updt::HoldStopSignals();
            raise(sig);
            EXPECT_EQ(0, UPDTExecute("true"));
            EXPECT_TRUE(Pending(sig)) << sig;
            EXPECT_EQ(sig, updt::StopSignalCame());
            // One that comes while a command runs, with another command after it.
            EXPECT_EQ(0, UPDTExecute(("kill -" + std::to_string(sig) + " $PPID").c_str()));
            EXPECT_EQ(0, UPDTExecute("true"));
            EXPECT_TRUE(Pending(sig)) << sig;
            EXPECT_EQ(sig, updt::StopSignalCame());
            EXPECT_FALSE(Pending(sig)) << sig;
            updt::ReleaseStopSignals();
        }
    });
}

// A signal the updater was started with blocked would never have stopped it: the hold neither
// takes it nor unblocks it at its end.
TEST_F(ApplianceTest, AStopSignalBlockedBeforeTheHoldStaysAsItWas)
{
    Inside(ApplianceSpec{}, [] {
        Block(SIGHUP);
        updt::HoldStopSignals();
        raise(SIGHUP);
        EXPECT_EQ(0, updt::StopSignalCame());
        EXPECT_TRUE(Pending(SIGHUP));
        updt::ReleaseStopSignals();
        EXPECT_TRUE(Blocked(SIGHUP));
        EXPECT_FALSE(Blocked(SIGTERM));
    });
}

// Ignored from the start (under nohup, or as the background job of a script), a stop signal never
// stopped the program: the hold neither takes it nor keeps it waiting, and the others still count.
TEST_F(ApplianceTest, AStopSignalIgnoredBeforeTheHoldStaysIgnored)
{
    Inside(ApplianceSpec{}, [] {
        signal(SIGHUP, SIG_IGN);
        updt::HoldStopSignals();
        EXPECT_FALSE(Blocked(SIGHUP));
        raise(SIGHUP);
        EXPECT_FALSE(Pending(SIGHUP));
        EXPECT_EQ(0, updt::StopSignalCame());
        raise(SIGINT);
        EXPECT_EQ(SIGINT, updt::StopSignalCame());
        updt::ReleaseStopSignals();
        struct sigaction action {};
        sigaction(SIGHUP, nullptr, &action);
        EXPECT_EQ(SIG_IGN, action.sa_handler);
    });
}

// The Ctrl-C that ends the program's pipeline reader ("updater 2>&1 | tee log") must not end the
// program at its next write: while held, such a write fails instead; afterwards SIGPIPE acts as
// it did before.
TEST_F(ApplianceTest, AWriteWithoutReaderFailsDuringTheHold)
{
    Inside(ApplianceSpec{}, [] {
        int ends[2];
        ASSERT_EQ(0, pipe(ends));
        close(ends[0]);
        updt::HoldStopSignals();
        errno = 0;
        EXPECT_EQ(-1, write(ends[1], "x", 1));
        EXPECT_EQ(EPIPE, errno);
        EXPECT_EQ(0, updt::StopSignalCame()) << "a reader gone is no request to stop";
        updt::ReleaseStopSignals();
        struct sigaction action {};
        sigaction(SIGPIPE, nullptr, &action);
        EXPECT_EQ(SIG_DFL, action.sa_handler);
        close(ends[1]);
    });
}

// The same Ctrl-C, or a dropped session, takes the caller's pipe or terminal away: a program
// started during the hold reads from and writes to "/dev/null" instead (dd's statistics would
// end it with SIGPIPE or fail it with EIO), with the usual action for SIGPIPE. One started
// without the hold keeps the caller's output, and one given an output file writes there.
TEST_F(ApplianceTest, ProgramsStartedDuringTheHoldWriteNothingToTheCallersOutput)
{
    Inside(ApplianceSpec{}, [] {
        // Its descriptors and its ignored signals, as the child sees them.
        // Its descriptors are read before the shell redirects its own output into the file.
        const char *look[] = {"/bin/sh", "-c",
                              "printf '%s\\n' \"$(readlink /proc/$$/fd/0)\" \"$(readlink /proc/$$/fd/1)\" "
                              "\"$(readlink /proc/$$/fd/2)\" > /tmp/seen; "
                              "grep ^SigIgn: /proc/$$/status >> /tmp/seen; echo statistics; echo statistics >&2",
                              nullptr};
        const char *toFile[] = {"/bin/echo", "listed", nullptr};
        const char *where[] = {"/bin/sh", "-c", "echo \"$(readlink /proc/$$/fd/1)\" > /tmp/seen", nullptr};

        // The caller's output becomes a pipe whose reader has gone; the test's own comes back
        // before anything is checked.
        const int out = dup(STDOUT_FILENO);
        const int err = dup(STDERR_FILENO);
        int ends[2];
        ASSERT_EQ(0, pipe(ends));
        dup2(ends[1], STDOUT_FILENO);
        dup2(ends[1], STDERR_FILENO);
        close(ends[1]);
        close(ends[0]);
        updt::HoldStopSignals();
        const int looked = UPDTExecuteV(look, nullptr);
        const std::string held = kest::test::ReadFile("/tmp/seen");
        // The same through the shell, as the boot files' sync and the mounts run.
        const int lookedByShell = UPDTExecute(look[2]);
        const std::string heldByShell = kest::test::ReadFile("/tmp/seen");
        const int listed = UPDTExecuteV(toFile, "/tmp/listed");
        updt::ReleaseStopSignals();
        const int found = UPDTExecuteV(where, nullptr);
        const std::string unheld = kest::test::ReadFile("/tmp/seen");
        dup2(out, STDOUT_FILENO);
        dup2(err, STDERR_FILENO);

        EXPECT_EQ(0, looked) << held;
        EXPECT_EQ(0u, held.find("/dev/null\n/dev/null\n/dev/null\nSigIgn:")) << held;
        const unsigned long long ignored = strtoull(held.c_str() + held.find(':') + 1, nullptr, 16);
        EXPECT_EQ(0u, ignored & Bit(SIGPIPE)) << held;
        EXPECT_EQ(0, lookedByShell) << heldByShell;
        EXPECT_EQ(held, heldByShell);
        EXPECT_EQ(0, listed);
        EXPECT_EQ("listed\n", kest::test::ReadFile("/tmp/listed"));
        EXPECT_EQ(0, found);
        EXPECT_EQ(0u, unheld.find("pipe:")) << "the caller's output, without the hold: " << unheld;
    });
}

// A Ctrl-C or a shutdown reaches the whole process group: a program started during the hold
// (the backup's and the rollback's dd, the boot files' copies and mounts, the staging's mv, xz and
// cksum, the migration copy's mkdir and cp) keeps the stop signals away, whichever way it is
// started: blocked, or ignored where it runs through a shell (which clears its mask) or is one
// that unblocks them (xz). One started after the hold gets them as usual.
TEST_F(ApplianceTest, ProgramsStartedDuringTheHoldKeepTheStopSignalsAway)
{
    Inside(ApplianceSpec{}, [] {
        for (const auto &[name, start] : kStarts) {
            updt::HoldStopSignals();
            ASSERT_TRUE(Blocked(SIGTERM));
            unlink("/tmp/sig");
            EXPECT_TRUE(start()) << name;
            std::string seen = kest::test::FileOrMissing("/tmp/sig");
            EXPECT_EQ(kStopBits, (StatusMask(seen, "SigBlk") | StatusMask(seen, "SigIgn")) & kStopBits) << name << ":\n"
                                                                                                        << seen;
            updt::ReleaseStopSignals();
            unlink("/tmp/sig");
            EXPECT_TRUE(start()) << name;
            seen = kest::test::FileOrMissing("/tmp/sig");
            EXPECT_EQ(0u, (StatusMask(seen, "SigBlk") | StatusMask(seen, "SigIgn")) & kStopBits) << name << ":\n"
                                                                                                 << seen;
        }
    });
}

}  // namespace
