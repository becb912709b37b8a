// Rebalancing of the flash partitions when a new image does not fit its partition: erase blocks
// move from partitions with blocks to spare to those that lack them, and the movable partitions are
// then laid out back to back again.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "flash_table.h"
#include "internal/flash_rows.h"
#include "kest/log.h"

namespace {

// The bootloader never gives blocks away (a shrunken bootloader partition could no longer hold the
// next one), and the fixed partitions neither give nor move.
bool IsEligibleDonor(const UPDT_PATCH_INFO &row)
{
    if (row.name != nullptr && UPDTIsFixedPartition(row.name)) return false;
    return row.file == nullptr || strcmp(row.file, UPDT_BOOTLOADER_FILE) != 0;
}

// Where a row lies once relocated, in 64 bits so that nothing wraps before it is judged.
struct Placement {
    int64_t start;
    int64_t size;
    bool moved;
};

bool Overlap(const Placement &a, const Placement &b)
{
    if (a.size <= 0 || b.size <= 0) return false;
    return a.start < b.start + b.size && b.start < a.start + a.size;
}

// The new layout of every row up to the first without a name: a movable row starts later (or
// earlier) by the blocks the movable rows before it gained (or gave up), and its own resize
// changes its size.
std::vector<Placement> Relocate(const UPDT_PATCH_INFO *pTable, uint32_t eraseBlock)
{
    std::vector<Placement> placements;
    int64_t shift = 0;
    for (const UPDT_PATCH_INFO *row = pTable; row->name != nullptr; ++row) {
        Placement placement{row->start, row->size, false};
        if (!UPDTIsFixedPartition(row->name) && (shift != 0 || row->resize != 0)) {
            placement.start += shift * eraseBlock;
            placement.size += static_cast<int64_t>(row->resize) * eraseBlock;
            placement.moved = true;
            shift += row->resize;
        }
        placements.push_back(placement);
    }
    return placements;
}

// Relocation shifts rows by their place in the table, which is only sound when the table is in
// flash order and the movable partitions lie back to back. A FIS directory that says otherwise
// would make two partitions share blocks, push one off the flash or into blocks the table knows
// nothing of; that layout is refused here, before anything is written.
bool LayoutIsSound(const UPDT_PATCH_INFO *pTable, const std::vector<Placement> &placements)
{
    int64_t low = INT64_MAX;
    int64_t high = 0;
    for (size_t i = 0; i < placements.size(); ++i) {
        if (pTable[i].size == 0) continue;
        low = std::min<int64_t>(low, pTable[i].start);
        high = std::max<int64_t>(high, static_cast<int64_t>(pTable[i].start) + pTable[i].size);
    }
    for (size_t i = 0; i < placements.size(); ++i) {
        const Placement &mine = placements[i];
        if (!mine.moved) continue;
        if (mine.size < 0 || (mine.size > 0 && (mine.start < low || mine.start + mine.size > high))) {
            ZEMRALog(LOG_ERR, "%s(%d): partition [%s] would lie outside the flash after resizing", __func__, __LINE__,
                     pTable[i].name);
            return false;
        }
        for (size_t j = 0; j < placements.size(); ++j) {
            if (j == i || (placements[j].moved && j < i)) continue;
            if (Overlap(mine, placements[j])) {
                ZEMRALog(LOG_ERR, "%s(%d): partition [%s] would overlap [%s] after resizing", __func__, __LINE__,
                         pTable[i].name, pTable[j].name);
                return false;
            }
        }
    }
    // A partition whose start moves takes over blocks at the end of the one before it (or gives it
    // blocks). Anything lying between the two is unknown here, free flash or a partition the table
    // does not name, so a move is only made where the movable partitions lie back to back.
    const UPDT_PATCH_INFO *previous = nullptr;
    for (size_t i = 0; i < placements.size(); ++i) {
        if (UPDTIsFixedPartition(pTable[i].name)) continue;
        if (previous != nullptr && placements[i].start != pTable[i].start &&
            static_cast<int64_t>(previous->start) + previous->size != pTable[i].start) {
            ZEMRALog(LOG_ERR, "%s(%d): partition [%s] does not start where [%s] ends", __func__, __LINE__,
                     pTable[i].name, previous->name);
            return false;
        }
        previous = &pTable[i];
    }
    return true;
}

}  // namespace

int ErrUPDTAdjustPartitionSize(UPDT_PATCH_INFO *pTable, int count)
{
    // Every block is chosen anew, so a receiver short of several blocks takes each one from whichever
    // donor has most to spare at that moment.
    for (int i = 0; i < count; ++i) {
        UPDT_PATCH_INFO &receiver = pTable[i];
        while (receiver.balance < 0) {
            UPDT_PATCH_INFO *donor = nullptr;
            for (int j = 0; j < count; ++j) {
                if (j == i || !IsEligibleDonor(pTable[j])) continue;
                if (donor == nullptr || pTable[j].balance > donor->balance) donor = &pTable[j];
            }
            if (donor == nullptr || donor->balance <= 0) {
                ZEMRALog(LOG_ERR, "%s(%d): negative balance", __func__, __LINE__);
                return -1;
            }
            --donor->balance;
            --donor->resize;
            ++receiver.balance;
            ++receiver.resize;
        }
    }

    const std::vector<Placement> placements = Relocate(pTable, gEraseBlockSize);
    if (!LayoutIsSound(pTable, placements)) return -1;
    for (size_t i = 0; i < placements.size(); ++i) {
        if (!placements[i].moved) continue;
        pTable[i].start = static_cast<uint32_t>(placements[i].start);
        pTable[i].size = static_cast<uint32_t>(placements[i].size);
        pTable[i].fneedupdate = 1;
    }
    return 0;
}

namespace updt {

void ClaimGaps(UPDT_PATCH_INFO *pTable, int count, const FIS_DIR_ENTRY *pRecords, int recordCount, uint32_t eraseBlock)
{
    if (eraseBlock == 0) return;
    for (int i = 0; i + 1 < count; ++i) {
        UPDT_PATCH_INFO &row = pTable[i];
        const UPDT_PATCH_INFO &next = pTable[i + 1];
        if (row.name == nullptr || next.name == nullptr) return;
        if (row.fneedupdate != 1 || UPDTIsFixedPartition(row.name) || UPDTIsFixedPartition(next.name)) continue;
        if (row.size == 0 || next.size == 0) continue;
        const Span gap = {SpanOf(row.start, row.size).end, static_cast<int64_t>(next.start)};
        if (gap.end <= gap.start || (gap.end - gap.start) % eraseBlock != 0 || gap.end - gap.start > INT32_MAX)
            continue;
        bool unused = true;
        for (int r = 0; r < recordCount && unused; ++r)
            unused = !Overlaps(gap, SpanOf(pRecords[r].start, pRecords[r].size));
        if (!unused) continue;
        const int64_t bytes = gap.end - gap.start;
        ZEMRALog(LOG_ERR, "%s(%d): partition [%s] takes the 0x%llX unused bytes before [%s]", __func__, __LINE__,
                 row.name, static_cast<unsigned long long>(bytes), next.name);
        row.size += static_cast<uint32_t>(bytes);
        row.balance += static_cast<int32_t>(bytes / eraseBlock);
    }
}

}  // namespace updt
