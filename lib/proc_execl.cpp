#include "kest/proc.h"

#include "cred_exec.h"
#include "kest/err.h"
#include "kest/spawn.h"
#include "proc_sigchld.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Runs the program in a forked child; ends it with 255 when the program cannot be started.
[[noreturn]] void RunProgram(const char *path, int flags, char *const argv[])
{
    if (!(flags & PROC_FORK_OWNER_CREDENTIALS) || SetCredentialsForExec(path)) execv(path, argv);
    _exit(255);
}

// The argument vector path, arguments, null.
std::vector<char *> ArgumentVector(const char *path, va_list args)
{
    std::vector<char *> argv = {const_cast<char *>(path)};
    while (const char *arg = va_arg(args, const char *)) argv.push_back(const_cast<char *>(arg));
    argv.push_back(nullptr);
    return argv;
}

// Starts the program with the set-up of ZEMRAProcFork's flags done by spawn actions instead of in a
// forked child, which saves copying the caller for every command. 0 with the child's pid; anything
// else leaves the start to the fork (which also gives a program that cannot be run its usual end):
// running as the owner, a nice value that only the child could reset, or a SIGCHLD setting that the
// child would have to put back.
int SpawnProgram(const char *path, int flags, const std::vector<char *> &argv, bool sigchldChanged, pid_t *pid)
{
    if ((flags & PROC_FORK_OWNER_CREDENTIALS) || sigchldChanged) return -1;
    if (flags & PROC_FORK_PRIORITY_ZERO) {
        errno = 0;
        if (getpriority(PRIO_PROCESS, 0) != 0 || errno != 0) return -1;
    }
    kest::SpawnFileActions actions;
    if (flags & PROC_FORK_NULL_STDIO)
        for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO})
            posix_spawn_file_actions_addopen(actions.get(), fd, "/dev/null", O_RDWR, 0);
    if (flags & PROC_FORK_CLOSE_ALL_FDS) posix_spawn_file_actions_addclosefrom_np(actions.get(), STDERR_FILENO + 1);
    if (flags & PROC_FORK_CHDIR_ROOT) posix_spawn_file_actions_addchdir_np(actions.get(), "/");

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    if (flags & PROC_FORK_NEW_SESSION) posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);

    std::vector<char *> env;
    std::string pathVariable;
    if (flags & PROC_FORK_PATH_ONLY_ENV) {
        if (const char *value = getenv("PATH")) {
            pathVariable = std::string("PATH=") + value;
            env.push_back(pathVariable.data());
        }
    }
    env.push_back(nullptr);
    char **envp = (flags & PROC_FORK_PATH_ONLY_ENV) ? env.data() : environ;

    // Output still buffered here would otherwise come after the child's.
    fflush(nullptr);
    const int err = kest::Spawn(pid, path, actions, argv.data(), envp, &attr);
    posix_spawnattr_destroy(&attr);
    return err;
}

}  // namespace

int ZEMRAProcExecl(const char *path, int flags, ...)
{
    if (path == nullptr || (flags & PROC_FORK_DAEMON)) {
        ZEMRA_SET_ERR(ZEMRA_ERR_BAD_PARAMETER);
        return -1;
    }

    int result = -1;
    {
        kest::SigchldCollectGuard guard;
        va_list args;
        va_start(args, flags);
        const std::vector<char *> argv = ArgumentVector(path, args);
        va_end(args);
        pid_t pid = -1;
        if (SpawnProgram(path, flags, argv, guard.Changed(), &pid) != 0)
            pid = ZEMRAProcFork(flags & ~PROC_FORK_OWNER_CREDENTIALS);
        if (pid == 0) {
            guard.RestoreInChild();
            RunProgram(path, flags, argv.data());
        }
        if (pid > 0) {
            int status = 0;
            pid_t r;
            do {
                r = waitpid(pid, &status, 0);
            } while (r == -1 && errno == EINTR);
            // A child collected elsewhere leaves no exit status: that is no success either.
            if (r != -1 && WIFEXITED(status)) result = WEXITSTATUS(status);
        }
    }
    if (result == -1) ZEMRA_SET_ERR(ZEMRA_ERR_WAIT);
    return result;
}
