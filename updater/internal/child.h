// The one way the updater runs another program and the one reading of how it ended. Engines say
// what to run; how a child is made, waited for and judged is decided here.
#pragma once
#include <sys/types.h>
#include <sys/wait.h>

namespace updt {

// Runs the program argv[0] with the null-terminated vector argv, without a shell, its standard
// output sent to szOutPath (a new file in place of whatever stood at that name) when that is not
// null. The raw wait status, or -1 when the child could not be made or waited for; a program that
// cannot be started exits with 127, as it would under the shell.
int RunProgram(const char *const argv[], const char *szOutPath = nullptr);

// A child started by StartProgram: its pid, or (pid -1) the raw status it is to be judged by
// without one: -1 when no child could be made, an exit with 127 for a program that cannot be
// started, an exit with 1 for an output that is refused.
struct Start {
    pid_t pid = -1;
    int status = -1;
};

// Starts a program as RunProgram runs it, without waiting for it. With bQuiet, and for every program
// started while the stop signals are held, its standard input and error (and its output when
// szOutPath is null) are "/dev/null"; one started while they are held ignores them.
Start StartProgram(const char *const argv[], const char *szOutPath, bool bQuiet);

// Runs a fixed command line through the shell ("/bin/sh -c"), started as RunProgram starts a
// program. The raw wait status, or -1 when no shell ran.
int RunShell(const char *szLine);

// Waits for the child, through interruptions by signals. Its raw wait status, or -1 (errno kept)
// when it cannot be waited for (collected elsewhere, SIGCHLD ignored).
int WaitForChild(pid_t pid);

// How a child ended, read from its raw wait status; -1 stands for a child that never ran or whose
// end could not be learnt.
class ChildEnd {
public:
    explicit ChildEnd(int status) : status_(status) {}

    bool Exited() const { return status_ != -1 && WIFEXITED(status_); }
    // Only a normal exit with status 0 is success: a child killed half-way has not done its work.
    bool Succeeded() const { return Exited() && WEXITSTATUS(status_) == 0; }
    // The status the child exited with; meaningful only when Exited().
    int ExitStatus() const { return WEXITSTATUS(status_); }

    // The two ways a failure is given a number; each caller keeps the one its results are known by.
    // As a shell reports it: the exit status, 128 plus the signal that ended the child, 255 when
    // nothing ran. A signal never reads as 0.
    int ShellStatus() const
    {
        if (status_ == -1) return 255;
        if (WIFSIGNALED(status_)) return 128 + WTERMSIG(status_);
        return WEXITSTATUS(status_);
    }
    // The exit status; 255 for a child that did not exit by itself (a signal ended it, or it never ran).
    int ExitStatusOr255() const { return Exited() ? WEXITSTATUS(status_) : 255; }

private:
    int status_;
};

}  // namespace updt
