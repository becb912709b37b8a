#include "internal/stop_signals.h"

#include <cerrno>
#include <ctime>

namespace updt {

namespace {

constexpr int kStopSignals[] = {SIGTERM, SIGINT, SIGHUP};

bool gHeld = false;
sigset_t gMaskBefore;  // the mask before the hold, while held
int gCame = 0;         // the first stop signal taken during the hold

sigset_t StopSet()
{
    sigset_t set;
    sigemptyset(&set);
    for (const int sig : kStopSignals) sigaddset(&set, sig);
    return set;
}

}  // namespace

void HoldStopSignals()
{
    if (gHeld) return;
    const sigset_t stop = StopSet();
    sigprocmask(SIG_BLOCK, &stop, &gMaskBefore);
    gHeld = true;
    gCame = 0;
}

int StopSignalCame()
{
    if (!gHeld) return 0;
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    for (const int sig : kStopSignals) {
        // One blocked before the hold was never ours to take: it would not have stopped the program.
        if (sigismember(&gMaskBefore, sig) || !sigismember(&pending, sig)) continue;
        sigset_t one;
        sigemptyset(&one);
        sigaddset(&one, sig);
        const timespec now{};
        int taken;
        do {
            taken = sigtimedwait(&one, nullptr, &now);
        } while (taken < 0 && errno == EINTR);
        if (taken == sig && gCame == 0) gCame = sig;
    }
    return gCame;
}

void ReleaseStopSignals()
{
    if (!gHeld) return;
    gHeld = false;
    gCame = 0;
    sigprocmask(SIG_SETMASK, &gMaskBefore, nullptr);
}

}  // namespace updt
