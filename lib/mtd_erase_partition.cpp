#include "kest/log.h"
#include "kest/mtd.h"
#include "mtd_request.h"

int KESTMTDErasePartition(const char *dev)
{
    if (dev == nullptr) {
        ZEMRALog(LOG_ERR, "%s(%d): parameter error", __func__, __LINE__);
        return -1;
    }
    return kest::mtd::IssueRangeRequest(dev, kest::mtd::RangeRequest::Erase, kest::mtd::kWholeDevice, __func__,
                                        __LINE__);
}
