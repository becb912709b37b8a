#include "internal/child.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "kest/proc.h"

namespace updt {

int RunProgram(const char *const argv[], const char *szOutPath)
{
    if (argv == nullptr || argv[0] == nullptr) return -1;
    const int pid = ZEMRAProcFork(0);
    if (pid < 0) return -1;
    if (pid == 0) {
        if (szOutPath != nullptr) {
            // The output lies on a volume anyone may write to and the child runs as root: a link
            // planted at the name is not followed, and a FIFO or device there is refused instead
            // of blocking the run or being written.
            const int fd = open(szOutPath, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
            struct stat st {};
            if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || ftruncate(fd, 0) != 0) _exit(1);
            fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
            if (fd != STDOUT_FILENO) {
                dup2(fd, STDOUT_FILENO);
                close(fd);
            }
        }
        execv(argv[0], const_cast<char *const *>(argv));
        _exit(127);
    }
    return WaitForChild(pid);
}

int RunShell(const char *szLine)
{
    if (szLine == nullptr) return -1;
    return system(szLine);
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
