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
    const kest::UniqueFd fd = kest::mtd::OpenForChange(dev, __func__, __LINE__);
    if (!fd) {
        return -1;
    }
    // The driver judges the new bounds (alignment, inside the flash); nothing is checked here.
    if (kest::mtd::SetPartition(fd.get(), start, size) == -1) {
        ZEMRALog(LOG_ERR, "Failed to set the mtd info of %s by ioctl, errno = %d\n", dev, errno);
        return -1;
    }
    return 0;
}
