#include "kest/proc.h"

#include "kest/err.h"
#include "retry_io.h"

#include <unistd.h>
#include <cerrno>

ssize_t ZEMRAProcWrite(int fd, const void *buffer, size_t count)
{
    const int savedErrno = errno;
    if (fd < 0 || buffer == nullptr || count == 0) {
        ZEMRA_SET_ERR(ZEMRA_ERR_BAD_PARAMETER);
        return -1;
    }
    const ssize_t n = kest::RetryOnEintr([&] { return write(fd, buffer, count); });
    errno = savedErrno;
    return n;
}
