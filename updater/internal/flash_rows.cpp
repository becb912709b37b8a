#include "internal/flash_rows.h"

#include <climits>

#include "internal/text.h"
#include "kest/log.h"

namespace updt {

uint64_t BlocksFor(uint64_t bytes, uint32_t eraseBlock)
{
    return bytes / eraseBlock + (bytes % eraseBlock != 0 ? 1 : 0);
}

int32_t BlocksAsInt(uint64_t blocks) { return blocks > INT32_MAX ? INT32_MAX : static_cast<int32_t>(blocks); }

int32_t Balance(uint64_t have, uint64_t needed)
{
    if (needed >= have) return needed - have > INT32_MAX ? INT32_MIN : -static_cast<int32_t>(needed - have);
    return BlocksAsInt(have - needed);
}

void PlaceRow(UPDT_PATCH_INFO &row, const FIS_DIR_ENTRY &record, uint64_t blocks, uint32_t eraseBlock,
              const char *szLabel)
{
    row.start = record.start;
    row.size = record.size;
    row.resize = 0;
    row.balance = Balance(record.size / eraseBlock, blocks);
    ZEMRALog(LOG_ERR,
             "PATCHINFO: %s[%s] file[%s] start = [0x%08X] size[0x%d] datalen=[0x%08lX] nblock[%d] balance[%d] "
             "fneedupdate[%d]",
             szLabel, row.name, OrEmpty(row.file), row.start, static_cast<int>(row.size),
             static_cast<unsigned long>(static_cast<uint32_t>(row.datalen)), BlocksAsInt(blocks), row.balance,
             row.fneedupdate);
}

const char *DeviceOf(const char *szName, const char *szFunc, int line)
{
    const char *szDev = SzUPDTGetDeviceByName(szName);
    if (szDev == nullptr) ZEMRALog(LOG_ERR, "%s(%d): fail to get device path", szFunc, line);
    return szDev;
}

bool SetPartitionBounds(const char *szDev, uint32_t start, uint32_t size, const char *szFunc)
{
    if (KESTMTDModifyPartitionSize(szDev, start, size) == 0) return true;
    ZEMRALog(LOG_ERR, "%s: KESTMTDModifyPartitionSize() fail", szFunc);
    return false;
}

}  // namespace updt
