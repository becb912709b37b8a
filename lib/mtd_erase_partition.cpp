#include <cerrno>
#include <fcntl.h>

#include "kest/log.h"
#include "kest/mtd.h"
#include "kest/raii.h"
#include "mtd_request.h"

int KESTMTDErasePartition(const char *dev)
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
    // The partition may have been moved or resized since the last call: ask the driver every time.
    mtd_info_user info{};
    if (kest::mtd::GetInfo(fd.get(), &info) != 0) {
        ZEMRALog(LOG_ERR, "%s(%d): Could not get MTD device info for %s, errno = %d", __func__, __LINE__, dev,
                 errno);
        return -1;
    }
    if (kest::mtd::Erase(fd.get(), 0, info.size) == -1) {
        ZEMRALog(LOG_ERR, "Could not erase MTD device: %s, errno = %d\n", dev, errno);
        return -1;
    }
    return 0;
}
