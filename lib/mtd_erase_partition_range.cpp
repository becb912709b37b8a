#include "kest/log.h"
#include "kest/mtd.h"
#include "mtd_request.h"

int KESTMTDErasePartitionRange(const char *dev, uint32_t start, uint32_t len)
{
    if (len == 0 || dev == nullptr) {
        ZEMRALog(LOG_ERR, "%s(%d): parameter error", __func__, __LINE__);
        return -1;
    }
    return kest::mtd::IssueRangeRequest(dev, kest::mtd::RangeRequest::Erase, {false, start, len}, __func__, __LINE__);
}
