// Keeps the exit status of this process's children collectable while a caller waits for one.
#pragma once
#include <signal.h>

namespace kest {

// With SIGCHLD ignored, or with SA_NOCLDWAIT, the kernel discards a child's exit status and the
// wait fails with ECHILD, so a failed command could not be told from a successful one. While the
// guard lives SIGCHLD has its default disposition (or its handler without SA_NOCLDWAIT); the
// caller's setting comes back afterwards. A forked child calls RestoreInChild so that the program
// it starts inherits what the caller had.
class SigchldCollectGuard {
public:
    SigchldCollectGuard()
    {
        if (sigaction(SIGCHLD, nullptr, &saved_) != 0) return;
        struct sigaction collectable = saved_;
        if (!(saved_.sa_flags & SA_SIGINFO) && saved_.sa_handler == SIG_IGN) {
            collectable.sa_handler = SIG_DFL;
            ignored_ = true;
        }
        if (saved_.sa_flags & SA_NOCLDWAIT) {
            collectable.sa_flags &= ~SA_NOCLDWAIT;
            noWait_ = true;
        }
        if ((ignored_ || noWait_) && sigaction(SIGCHLD, &collectable, nullptr) != 0) ignored_ = noWait_ = false;
    }

    ~SigchldCollectGuard()
    {
        if (!ignored_ && !noWait_) return;
        // Built on the current action, so that a change made meanwhile is kept.
        struct sigaction current {};
        if (sigaction(SIGCHLD, nullptr, &current) != 0) return;
        if (ignored_ && !(current.sa_flags & SA_SIGINFO) && current.sa_handler == SIG_DFL) current.sa_handler = SIG_IGN;
        if (noWait_) current.sa_flags |= SA_NOCLDWAIT;
        sigaction(SIGCHLD, &current, nullptr);
    }

    // Whether the caller's setting differs while the guard lives (a child must then restore it).
    bool Changed() const { return ignored_ || noWait_; }

    void RestoreInChild()
    {
        if (ignored_ || noWait_) sigaction(SIGCHLD, &saved_, nullptr);
        ignored_ = noWait_ = false;
    }

    SigchldCollectGuard(const SigchldCollectGuard &) = delete;
    SigchldCollectGuard &operator=(const SigchldCollectGuard &) = delete;

private:
    struct sigaction saved_ {};
    bool ignored_ = false;
    bool noWait_ = false;
};

}  // namespace kest
