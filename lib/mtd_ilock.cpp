#include "kest/log.h"
#include "kest/mtd.h"
#include "mtd_request.h"

int KESTMTDILock(const char *dev, int flag)
{
    if (dev == nullptr) {
        ZEMRALog(LOG_ERR, "%s(%d): parameter error", __func__, __LINE__);
        return -1;
    }
    const auto request = flag == 1 ? kest::mtd::RangeRequest::Lock : kest::mtd::RangeRequest::Unlock;
    return kest::mtd::IssueRangeRequest(dev, request, kest::mtd::kWholeDevice, __func__, __LINE__);
}

int KESTMTDUnlock(const char *dev) { return KESTMTDILock(dev, 0); }
