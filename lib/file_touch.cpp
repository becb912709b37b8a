#include "kest/file.h"
#include "kest/err.h"
#include "kest/fixed_name.h"
#include "kest/log.h"
#include "kest/raii.h"

#include <fcntl.h>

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
    // a regular file of its own once opened is refused; nothing is truncated.
    if (kest::OpenFixedName(path, O_WRONLY | O_CREAT)) return 0;
    ZEMRA_LOG_ERR("file exist: %s, errno=%m", path);
    return -1;
}
