#include "kest/proc.h"

#include "kest/err.h"
#include "kest/lock_table.h"
#include "kest/log.h"
#include "proc_sigchld.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>

namespace {

void KeepOnlyPath()
{
    const char *path = getenv("PATH");
    const std::optional<std::string> saved = path ? std::optional<std::string>(path) : std::nullopt;
    clearenv();
    if (saved) setenv("PATH", saved->c_str(), 1);
}

void NullStandardStreams()
{
    const int devNull = open("/dev/null", O_RDWR);
    if (devNull < 0) return;
    dup2(devNull, STDIN_FILENO);
    dup2(devNull, STDOUT_FILENO);
    dup2(devNull, STDERR_FILENO);
    if (devNull > STDERR_FILENO) close(devNull);
}

void CloseFrom3()
{
    const long max = sysconf(_SC_OPEN_MAX);
    if (max <= 3) return;
    // One call instead of one per possible descriptor: the limit may be in the millions.
    if (close_range(3, static_cast<unsigned>(max - 1), 0) == 0) return;
    for (long fd = 3; fd < max; ++fd) close(static_cast<int>(fd));
}

// Sets up the child by the flags, in this order; a step that fails does not stop the others.
void SetUpChild(int flags)
{
    if (flags & PROC_FORK_PRIORITY_ZERO) setpriority(PRIO_PROCESS, 0, 0);
    if (flags & PROC_FORK_PATH_ONLY_ENV) KeepOnlyPath();
    if (flags & (PROC_FORK_CLOSE_LOCK_FILES | PROC_FORK_CLOSE_ALL_FDS)) ZEMRAFileLockTableCloseAll();
    if (flags & PROC_FORK_NULL_STDIO) NullStandardStreams();
    if (flags & PROC_FORK_CLOSE_ALL_FDS) CloseFrom3();
    if (flags & PROC_FORK_DAEMON) {
        const pid_t pid = fork();
        if (pid < 0) {
            ZEMRA_LOG_ERR("Failed to fork(). errno=[%d/%m]", errno);
            _exit(255);
        }
        if (pid > 0) _exit(0);
        usleep(1);
    }
    if (flags & PROC_FORK_NEW_SESSION) setsid();
    if ((flags & PROC_FORK_CHDIR_ROOT) && chdir("/") != 0) return;
}

}  // namespace

int ZEMRAProcFork(int flags)
{
    // Output still buffered at the fork would be written once by each process.
    fflush(nullptr);

    // The daemon form reports whether the intermediate child succeeded: its status must reach us.
    std::optional<kest::SigchldCollectGuard> guard;
    if (flags & PROC_FORK_DAEMON) guard.emplace();

    const pid_t pid = fork();
    if (pid < 0) {
        ZEMRA_SET_ERR(ZEMRA_ERR_FORK);
        return -1;
    }
    if (pid == 0) {
        if (guard) guard->RestoreInChild();
        SetUpChild(flags);
        return 0;
    }
    if (!(flags & PROC_FORK_DAEMON)) return pid;

    int status = 0;
    pid_t r;
    do {
        r = waitpid(pid, &status, 0);
    } while (r == -1 && errno == EINTR);
    // An intermediate child that was collected elsewhere or killed says nothing about the
    // grandchild: only a clean exit with 0 is success.
    if (r == -1) return -1;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 1 : -1;
}
