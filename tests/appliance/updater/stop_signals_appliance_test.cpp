// The signals that ask the updater to stop, held off while the flash is written: one that comes
// waits to be taken instead of ending the program, and the programs the updater starts meanwhile
// begin with the signal mask the updater had before the hold.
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
