#include "internal/child.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "internal/stop_signals.h"
#include "kest/err.h"
#include "kest/fixed_name.h"
#include "kest/raii.h"
#include "kest/spawn.h"

namespace updt {

namespace {

// The raw wait status of a child that exited with `code`.
constexpr int ExitedWith(int code) { return code << 8; }

// The output of a child. It lies on a volume anyone may write to and the child runs as root: it
// goes into a new file of root's that replaces whatever stands at the name, never into a file,
// link, FIFO or device someone else made there.
kest::UniqueFd OpenOutput(const char *szOutPath) { return kest::CreateFixedName(szOutPath, 0666); }

// A program started while the stop signals are held (the backup's and the rollback's dd, the boot
// files' copies, the staging's mv and xz): a Ctrl-C or a shutdown reaches the whole process group,
// and a dd killed half-way through a rollback would leave a partition neither old nor new, an xz
// killed behind the run's back a staging that fails for no reason the run could tell. The child
// ignores the stop signals (made by fork, since only a child can ignore them without losing the
// updater's waiting one). Nor may it depend on the caller's terminal or pipe, which the same
// Ctrl-C or a dropped session takes away: dd's closing statistics written into a pipe without
// reader, or into a terminal that hung up, would end it with SIGPIPE or fail it with EIO. The hold
// ignores SIGPIPE for the updater alone; the child gets the usual action back.
Start StartHeld(const char *const argv[], const kest::UniqueFd &out)
{
    // Output still buffered here would otherwise be written by both.
    fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0) {
        ZEMRA_SET_ERR(ZEMRA_ERR_FORK);
        return {};
    }
    if (pid > 0) return {.pid = pid, .status = -1};
    const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    // The output first: it may have the number of a standard stream the updater had closed.
    if (out) dup2(out.get(), STDOUT_FILENO);
    if (null >= 0) {
        if (!out) dup2(null, STDOUT_FILENO);
        dup2(null, STDIN_FILENO);
        dup2(null, STDERR_FILENO);
    }
    IgnoreStopSignalsInChild();
    signal(SIGPIPE, SIG_DFL);
    execv(argv[0], const_cast<char *const *>(argv));
    _exit(127);
}

}  // namespace

Start StartProgram(const char *const argv[], const char *szOutPath, bool bQuiet)
{
    if (argv == nullptr || argv[0] == nullptr) return {};
    kest::UniqueFd out;
    if (szOutPath != nullptr) {
        out = OpenOutput(szOutPath);
        if (!out) return {.pid = -1, .status = ExitedWith(1)};
    }
    if (StopSignalsHeld()) return StartHeld(argv, out);
    kest::SpawnFileActions actions;
    if (bQuiet) {
        posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(actions.get(), STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        if (!out) posix_spawn_file_actions_addopen(actions.get(), STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    }
    if (out) posix_spawn_file_actions_adddup2(actions.get(), out.get(), STDOUT_FILENO);

    // Output still buffered here would otherwise come after the child's.
    fflush(nullptr);
    pid_t pid = -1;
    const int err = kest::Spawn(&pid, argv[0], actions, const_cast<char *const *>(argv), nullptr);
    if (err == 0) return {.pid = pid, .status = -1};
    if (kest::SpawnMadeNoChild(err)) {
        ZEMRA_SET_ERR(ZEMRA_ERR_FORK);
        errno = err;
        return {};
    }
    // The child was made but could not run the program: as under the shell.
    return {.pid = -1, .status = ExitedWith(127)};
}

int RunProgram(const char *const argv[], const char *szOutPath)
{
    const Start start = StartProgram(argv, szOutPath, false);
    return start.pid > 0 ? WaitForChild(start.pid) : start.status;
}

int RunShell(const char *szLine)
{
    if (szLine == nullptr) return -1;
    // Not system(): it ignores SIGINT and SIGQUIT in the updater while the command runs, which
    // discards a stop that came during the hold and waits to be taken, and lets a Ctrl-C before the
    // hold end the command alone while the update goes on as if nothing had been typed.
    const char *argv[] = {"/bin/sh", "-c", szLine, nullptr};
    return RunProgram(argv);
}

int WaitForChild(pid_t pid)
{
    int status = 0;
    pid_t waited;
    do {
        waited = waitpid(pid, &status, 0);
    } while (waited < 0 && errno == EINTR);
    return waited < 0 ? -1 : status;
}

}  // namespace updt
