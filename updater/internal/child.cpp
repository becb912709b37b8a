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
#include "kest/lock_table.h"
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

// Puts the descriptor on a standard stream's number for the program to be run. One that has that
// number already (the updater was started with the stream closed) keeps it, and only loses its
// close-on-exec flag, which dup2 onto itself would leave: the program would start without it.
void PutOn(int fd, int stream)
{
    if (fd == stream) {
        fcntl(stream, F_SETFD, 0);
    } else {
        dup2(fd, stream);
    }
}

// A program started while the stop signals are held (the backup's and the rollback's dd, the boot
// files' copies, the staging's mv and xz): a Ctrl-C or a shutdown reaches the whole process group,
// and a dd killed half-way through a rollback would leave a partition neither old nor new, an xz
// killed behind the run's back a staging that fails for no reason the run could tell. The child
// ignores the stop signals (set in the child itself, since only a child can ignore them without
// losing the updater's waiting one). Nor may it depend on the caller's terminal or pipe, which the same
// Ctrl-C or a dropped session takes away: dd's closing statistics written into a pipe without
// reader, or into a terminal that hung up, would end it with SIGPIPE or fail it with EIO. The hold
// ignores SIGPIPE for the updater alone; the child gets the usual action back.
Start StartHeld(const char *const argv[], const kest::UniqueFd &out)
{
    // Output still buffered here would otherwise be written by both.
    fflush(nullptr);
    // The child is made by vfork: it borrows the updater's memory until it runs the program, so
    // that nothing of the updater is copied for it only to be thrown away at the exec (a fork
    // copied the whole process for every dd, cp and mv of the hold). Everything it needs is made
    // here, and it does nothing but system calls on it. The library's lock files are closed in it
    // as a spawned child's are. AddressSanitizer's own vfork clears what the child left on the stack
    // they share, so the sanitizer build starts its children the same way.
    const kest::UniqueFd null(open("/dev/null", O_RDWR | O_CLOEXEC));
    int locks[FILE_LOCK_TABLE_ROWS];
    int lockCount = 0;
    if (FILE_LOCK_TABLE *table = ZEMRAFileLockTableGet(); table != nullptr) {
        for (int i = 0; i < FILE_LOCK_TABLE_ROWS; ++i) {
            const int fd = table[i].fp != nullptr ? fileno(table[i].fp) : -1;
            if (fd > STDERR_FILENO) locks[lockCount++] = fd;
        }
    }
    // Read again by the child after the vfork: kept in memory, not in a register it may clobber.
    const volatile int outFd = out ? out.get() : -1;
    const volatile int nullFd = null ? null.get() : -1;
    const int savedErrno = errno;
    const pid_t pid = vfork();
    if (pid == 0) {
        // The output first: it may have the number of a standard stream the updater had closed.
        if (outFd >= 0) PutOn(outFd, STDOUT_FILENO);
        if (nullFd >= 0) {
            if (outFd < 0) PutOn(nullFd, STDOUT_FILENO);
            PutOn(nullFd, STDIN_FILENO);
            PutOn(nullFd, STDERR_FILENO);
        }
        for (int i = 0; i < lockCount; ++i) close(locks[i]);
        IgnoreStopSignalsInChild();
        struct sigaction usual {};
        usual.sa_handler = SIG_DFL;
        sigaction(SIGPIPE, &usual, nullptr);
        execv(argv[0], const_cast<char *const *>(argv));
        _exit(127);
    }
    if (pid < 0) {
        ZEMRA_SET_ERR(ZEMRA_ERR_FORK);
        return {};
    }
    // The child's failed calls wrote the errno they share.
    errno = savedErrno;
    return {.pid = pid, .status = -1};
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
