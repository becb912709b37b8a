#include "kest/proc.h"

#include "kest/err.h"
#include "kest/log.h"

#include <fcntl.h>
#include <unistd.h>

int ZEMRAProcForkCloseIO()
{
    const pid_t pid = fork();
    if (pid < 0) {
        ZEMRA_LOG_ERR("fork error, errno=%m");
        ZEMRA_SET_ERR(ZEMRA_ERR_FORK);
        return -1;
    }
    if (pid == 0) {
        const int devNull = open("/dev/null", O_RDWR);
        if (devNull >= 0) {
            dup2(devNull, STDIN_FILENO);
            dup2(devNull, STDOUT_FILENO);
            dup2(devNull, STDERR_FILENO);
            if (devNull > STDERR_FILENO) close(devNull);
        }
    }
    return pid;
}
