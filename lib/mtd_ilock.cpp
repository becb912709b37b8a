#include <cerrno>
#include <fcntl.h>

#include "kest/log.h"
#include "kest/mtd.h"
#include "kest/raii.h"
#include "mtd_request.h"

int KESTMTDILock(const char *dev, int flag)
{
    if (dev == nullptr) {
        ZEMRALog(LOG_ERR, "%s(%d): parameter error", __func__, __LINE__);
        return -1;
    }
    kest::UniqueFd fd(open(dev, O_RDWR | O_CLOEXEC));
    if (!fd) {
        ZEMRALog(LOG_ERR, "%s(%d): fail to open mtd device %s, errno = %d", __func__, __LINE__, dev, errno);
        return -1;
    }
    mtd_info_user info{};
    if (kest::mtd::GetInfo(fd.get(), &info) != 0) {
        ZEMRALog(LOG_ERR, "%s(%d): Could not get MTD device info for %s, errno = %d", __func__, __LINE__, dev,
                 errno);
        return -1;
    }
    const int rc = flag == 1 ? kest::mtd::Lock(fd.get(), 0, info.size) : kest::mtd::Unlock(fd.get(), 0, info.size);
    if (rc == -1) {
        ZEMRALog(LOG_ERR, "Could not lock/unlock MTD device: %s, errno = %d\n", dev, errno);
        return -1;
    }
    return 0;
}

int KESTMTDUnlock(const char *dev)
{
    return KESTMTDILock(dev, 0);
}
