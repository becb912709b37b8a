#include <cerrno>
#include <fcntl.h>

#include "kest/log.h"
#include "kest/mtd.h"
#include "kest/raii.h"
#include "mtd_request.h"

int KESTMTDErasePartitionRange(const char *dev, uint32_t start, uint32_t len)
{
    if (len == 0 || dev == nullptr) {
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
    // In 64 bits: start + len must not wrap past 4 GiB and slip under the device size.
    const uint64_t device_size = info.size;
    if (len > device_size || start >= device_size || uint64_t{start} + len > device_size) {
        ZEMRALog(LOG_ERR, "%s(%d): parameter error", __func__, __LINE__);
        return -1;
    }
    // Alignment to the erase block is the driver's to judge.
    if (kest::mtd::Erase(fd.get(), start, len) == -1) {
        ZEMRALog(LOG_ERR, "Could not erase MTD device: %s, errno = %d\n", dev, errno);
        return -1;
    }
    return 0;
}
