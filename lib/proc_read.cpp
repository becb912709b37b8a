#include "kest/proc.h"

#include "kest/err.h"

#include <unistd.h>
#include <cerrno>

ssize_t ZEMRAProcRead(int fd, void *buffer, size_t count)
{
    const int savedErrno = errno;
    if (fd < 0 || buffer == nullptr || count == 0) {
        ZEMRA_SET_ERR(ZEMRA_ERR_BAD_PARAMETER);
        return -1;
    }
    ssize_t n = -1;
    for (int attempt = 0; attempt < 3; ++attempt) {
        errno = 0;
        n = read(fd, buffer, count);
        if (n != -1 || errno != EINTR) break;
    }
    errno = savedErrno;
    return n;
}
