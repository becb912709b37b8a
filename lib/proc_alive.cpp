#include "kest/proc.h"

#include <signal.h>
#include <cerrno>

int ZEMRAProcAlive(pid_t pid)
{
    // kill() reads 0 as our process group and -1 as every process we may signal.
    if (pid <= 0) return 0;
    if (kill(pid, 0) == 0 || errno == EPERM) return 1;
    return 0;
}
