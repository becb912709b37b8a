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
    const kest::UniqueFd fd = kest::mtd::OpenForChange(dev, __func__, __LINE__);
    if (!fd) {
        return -1;
    }
    const int64_t deviceSize = kest::mtd::DeviceSize(fd.get(), dev, __func__, __LINE__);
    if (deviceSize < 0) {
        return -1;
    }
    const auto size = static_cast<uint32_t>(deviceSize);
    const int rc = flag == 1 ? kest::mtd::Lock(fd.get(), 0, size) : kest::mtd::Unlock(fd.get(), 0, size);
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
