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
    const kest::UniqueFd fd = kest::mtd::OpenForChange(dev, __func__, __LINE__);
    if (!fd) {
        return -1;
    }
    const int64_t deviceSize = kest::mtd::DeviceSize(fd.get(), dev, __func__, __LINE__);
    if (deviceSize < 0) {
        return -1;
    }
    // In 64 bits: start + len must not wrap past 4 GiB and slip under the device size.
    const uint64_t device_size = static_cast<uint64_t>(deviceSize);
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
