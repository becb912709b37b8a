#include "internal/stop_signals.h"

#include <cerrno>
#include <ctime>

namespace updt {

namespace {

// A terminal sends SIGQUIT (Ctrl-\) to the whole process group as it sends SIGINT (Ctrl-C).
constexpr int kStopSignals[] = {SIGTERM, SIGINT, SIGHUP, SIGQUIT};

bool gHeld = false;
sigset_t gMaskBefore;          // the mask before the hold, while held
sigset_t gTaken;               // the stop signals the hold blocked, and so the ones it takes
struct sigaction gPipeBefore;  // the action for SIGPIPE before the hold, while held
int gCame = 0;                 // the first stop signal taken during the hold

bool Ignored(int sig)
{
    struct sigaction action {};
    return sigaction(sig, nullptr, &action) == 0 && action.sa_handler == SIG_IGN;
}

}  // namespace

void HoldStopSignals()
{
    if (gHeld) return;
    // A blocked signal is kept pending even when its action is to ignore it: blocking an ignored
    // one would make a stop of what was never one.
    sigemptyset(&gTaken);
    for (const int sig : kStopSignals) {
        if (!Ignored(sig)) sigaddset(&gTaken, sig);
    }
    sigprocmask(SIG_BLOCK, &gTaken, &gMaskBefore);
    // One blocked before the hold was never ours to take: it would not have stopped the program.
    for (const int sig : kStopSignals) {
        if (sigismember(&gMaskBefore, sig)) sigdelset(&gTaken, sig);
    }
    // A Ctrl-C also ends the reader of a pipeline ("updater 2>&1 | tee log"): a write into the
    // pipe must not end the program half-way through the flash.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, &gPipeBefore);
    gHeld = true;
    gCame = 0;
}

bool StopSignalsHeld() { return gHeld; }

int StopSignalCame()
{
    if (!gHeld) return 0;
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    for (const int sig : kStopSignals) {
        if (!sigismember(&gTaken, sig) || !sigismember(&pending, sig)) continue;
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

void IgnoreStopSignalsInChild()
{
    if (!gHeld) return;
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    for (const int sig : kStopSignals) {
        if (sigismember(&gTaken, sig)) sigaction(sig, &ignore, nullptr);
    }
}

void ReleaseStopSignals()
{
    if (!gHeld) return;
    gHeld = false;
    gCame = 0;
    sigaction(SIGPIPE, &gPipeBefore, nullptr);
    sigprocmask(SIG_SETMASK, &gMaskBefore, nullptr);
}

}  // namespace updt
