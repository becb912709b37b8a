#include "kest/proc.h"

#include "cred_exec.h"
#include "kest/err.h"
#include "proc_sigchld.h"

#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>

namespace {

// Builds the vector path, arguments, null, and execs the path; ends the child with 255 when
// the program cannot be started.
[[noreturn]] void RunProgram(const char *path, int flags, va_list args)
{
    va_list counting;
    va_copy(counting, args);
    size_t count = 0;
    while (va_arg(counting, const char *) != nullptr) ++count;
    va_end(counting);

    auto **argv = static_cast<char **>(calloc(count + 2, sizeof(char *)));
    if (argv == nullptr) _exit(255);
    argv[0] = const_cast<char *>(path);
    for (size_t i = 1; i <= count; ++i) argv[i] = const_cast<char *>(va_arg(args, const char *));

    if (!(flags & PROC_FORK_OWNER_CREDENTIALS) || SetCredentialsForExec(path)) execv(path, argv);
    free(argv);
    _exit(255);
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
        const int pid = ZEMRAProcFork(flags & ~PROC_FORK_OWNER_CREDENTIALS);
        if (pid == 0) {
            guard.RestoreInChild();
            va_list args;
            va_start(args, flags);
            RunProgram(path, flags, args);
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
