// The signals that ask the updater to stop, held off while the flash is written: one that comes
// waits to be taken instead of ending the program, and the programs the updater starts meanwhile
// begin with the signal mask the updater had before the hold.
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <string>

#include "command.h"
#include "internal/stop_signals.h"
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

// The blocked signals of a program the updater starts, from its own "/proc/self/status".
unsigned long long ChildBlockedSignals()
{
    const char *argv[] = {"/bin/grep", "^SigBlk:", "/proc/self/status", nullptr};
    if (UPDTExecuteV(argv, "/tmp/sigblk") != 0) return ~0ULL;
    const std::string line = kest::test::ReadFile("/tmp/sigblk");
    return strtoull(line.c_str() + line.find(':') + 1, nullptr, 16);
}

constexpr unsigned long long Bit(int sig) { return 1ULL << (sig - 1); }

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
        EXPECT_EQ(0, listed);
        EXPECT_EQ("listed\n", kest::test::ReadFile("/tmp/listed"));
        EXPECT_EQ(0, found);
        EXPECT_EQ(0u, unheld.find("pipe:")) << "the caller's output, without the hold: " << unheld;
    });
}

// A Ctrl-C or a shutdown reaches the whole process group: a dd of the backup or the rollback
// started during the hold keeps the stop signals held too, and one started after it does not.
TEST_F(ApplianceTest, ProgramsStartedDuringTheHoldKeepTheStopSignalsHeld)
{
    Inside(ApplianceSpec{}, [] {
        Block(SIGUSR1);
        updt::HoldStopSignals();
        ASSERT_TRUE(Blocked(SIGTERM));
        const unsigned long long blocked = ChildBlockedSignals();
        const unsigned long long stop = Bit(SIGTERM) | Bit(SIGINT) | Bit(SIGHUP);
        EXPECT_EQ(stop, blocked & stop) << std::hex << blocked;
        EXPECT_NE(0u, blocked & Bit(SIGUSR1)) << std::hex << blocked;
        updt::ReleaseStopSignals();
        EXPECT_EQ(Bit(SIGUSR1), ChildBlockedSignals() & (Bit(SIGUSR1) | Bit(SIGTERM)));
    });
}

}  // namespace
