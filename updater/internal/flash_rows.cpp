#include "internal/flash_rows.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <strings.h>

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

Span SpanOf(uint32_t start, uint32_t size)
{
    return {static_cast<int64_t>(start), static_cast<int64_t>(start) + static_cast<int64_t>(size)};
}

bool Overlaps(const Span &a, const Span &b)
{
    if (a.end <= a.start || b.end <= b.start) return false;
    return a.start < b.end && b.start < a.end;
}

const FIS_DIR_ENTRY *RecordOf(const char *szName, const FIS_DIR_ENTRY *pRecords, int count)
{
    if (szName == nullptr || pRecords == nullptr) return nullptr;
    const size_t length = strlen(szName);
    for (int i = 0; i < count; ++i) {
        const std::string_view name = kest::FisEntryName(pRecords[i]);
        if (name.size() == length && strncasecmp(name.data(), szName, length) == 0) return &pRecords[i];
    }
    return nullptr;
}

bool KeptEntryOutdated(const UPDT_PATCH_INFO &row, const FIS_DIR_ENTRY *pRecords, int count)
{
    if (row.fneedupdate != 0) return false;
    const FIS_DIR_ENTRY *record = RecordOf(row.name, pRecords, count);
    return record != nullptr && record->datalen != static_cast<uint32_t>(row.datalen);
}

namespace {

void NoteRow(std::vector<int> &order, int row)
{
    if (std::find(order.begin(), order.end(), row) == order.end()) order.push_back(row);
}

}  // namespace

void WriteTrail::NoteBegun(int row)
{
    if (row < 0 || row >= UPDT_PATCH_TABLE_ROWS) return;
    NoteRow(order, row);
    begun[row] = true;
}

void WriteTrail::NoteEntered(int row)
{
    if (row < 0 || row >= UPDT_PATCH_TABLE_ROWS) return;
    NoteRow(order, row);
    entered[row] = true;
}

WriteTrail &FlashWriteTrail()
{
    static WriteTrail trail;
    return trail;
}

std::vector<int> PlacementOrder(const std::vector<Span> &targets, std::vector<Span> held,
                                const std::vector<bool> &moving)
{
    std::vector<int> pending;
    for (size_t i = 0; i < moving.size(); ++i) {
        if (moving[i]) pending.push_back(static_cast<int>(i));
    }
    std::vector<int> order;
    while (!pending.empty()) {
        auto next = pending.begin();
        for (auto it = pending.begin(); it != pending.end(); ++it) {
            bool free = true;
            for (size_t other = 0; other < held.size() && free; ++other) {
                free = static_cast<int>(other) == *it || !Overlaps(targets[*it], held[other]);
            }
            if (free) {
                next = it;
                break;
            }
        }
        held[*next] = targets[*next];
        order.push_back(*next);
        pending.erase(next);
    }
    // The rows that stay keep their turns in table order; those that move fill the others.
    std::vector<int> all;
    size_t turn = 0;
    for (size_t i = 0; i < moving.size(); ++i) all.push_back(moving[i] ? order[turn++] : static_cast<int>(i));
    return all;
}

}  // namespace updt
