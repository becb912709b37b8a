#include <cerrno>
#include <fcntl.h>

#include "kest/log.h"
#include "kest/mtd.h"
#include "kest/raii.h"
#include "mtd_request.h"

int KESTMTDModifyFISEntry(const char *dev, const MTD_FIS_ENTRY *entry)
{
    if (dev == nullptr || entry == nullptr) {
        ZEMRALog(LOG_ERR, "%s(%d): parameter error", __func__, __LINE__);
        return -1;
    }
    const kest::UniqueFd fd = kest::mtd::OpenForChange(dev, __func__, __LINE__);
    if (!fd) {
        return -1;
    }
    if (kest::mtd::SetFisEntry(fd.get(), entry) == -1) {
        ZEMRALog(LOG_ERR, "%s: Failed to set the mtd info of %s by ioctl, errno = %d\n", __func__, dev, errno);
        return -1;
    }
    return 0;
}
