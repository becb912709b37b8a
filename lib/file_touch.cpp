#include "kest/file.h"
#include "kest/err.h"
#include "kest/log.h"
#include "kest/raii.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>

int ZEMRAFileTouch(const char *path)
{
    if (path == nullptr) {
        ZEMRA_LOG_ERR("Bad parameters");
        ZEMRA_SET_ERR(ZEMRA_ERR_BAD_PARAMETER);
        return -1;
    }
    if (ZEMRAFileIsReg(path)) return 0;

    // We run as root on fixed names in world-writable /tmp: a link planted at the name must not make
    // us create a file elsewhere, and a FIFO must not block us waiting for a reader. Whatever is not
    // a regular file once opened is refused; nothing is truncated.
    kest::UniqueFd fd(open(path, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666));
    if (fd) {
        struct stat st;
        if (fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode)) return 0;
        errno = EEXIST;
    }
    ZEMRA_LOG_ERR("file exist: %s, errno=%m", path);
    return -1;
}
