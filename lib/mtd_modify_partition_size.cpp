#include <cerrno>
#include <fcntl.h>

#include "kest/log.h"
#include "kest/mtd.h"
#include "kest/raii.h"
#include "mtd_request.h"

int KESTMTDModifyPartitionSize(const char *dev, uint32_t start, uint32_t size)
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
    // The driver judges the new bounds (alignment, inside the flash); nothing is checked here.
    if (kest::mtd::SetPartition(fd.get(), start, size) == -1) {
        ZEMRALog(LOG_ERR, "Failed to set the mtd info of %s by ioctl, errno = %d\n", dev, errno);
        return -1;
    }
    return 0;
}
