#include <cerrno>
#include <cstring>
#include <fcntl.h>

#include "kest/log.h"
#include "kest/mtd.h"
#include "kest/raii.h"
#include "mtd_request.h"

int KESTMTDGetDeviceInfo(const char *dev, struct mtd_info_user *info, unsigned int len)
{
    if (dev == nullptr || info == nullptr) {
        ZEMRALog(LOG_ERR, "%s(%d): parameter error", __func__, __LINE__);
        return -1;
    }
    if (len < sizeof(mtd_info_user)) {
        ZEMRALog(LOG_ERR, "%s(%d): parameter error", __func__, __LINE__);
        return -1;
    }
    // Callers may hand a larger buffer; none of it keeps old contents.
    memset(info, 0, len);

    kest::UniqueFd fd(open(dev, O_RDONLY | O_CLOEXEC));
    if (!fd) {
        ZEMRALog(LOG_ERR, "%s(%d): fail to open mtd device, errno = %d", __func__, __LINE__, errno);
        return -1;
    }
    if (kest::mtd::GetInfo(fd.get(), info) == -1) {
        ZEMRALog(LOG_ERR, "%s(%d): fail to get mtd size, errno = %d", __func__, __LINE__, errno);
        return -1;
    }
    return 0;
}
