// The FIS directory as read from the boot flash: the input is the device's content, walked record by
// record by KESTMTDGetPartitionInfo from a file standing in for the device (counting, then copying
// into buffers of several sizes). The records found are then looked up by name and laid out as the
// flash update's table rows, and the partition rebalancer runs over them.
#include "fuzz_support.h"
#include "flash_table.h"
#include "kest/mtd.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// A common NOR erase block: real directories describe partitions in these units.
constexpr uint32_t kEraseBlock = 0x10000;

void Check(bool condition, const char *what)
{
    if (!condition) {
        fprintf(stderr, "fis_fuzz: %s\n", what);
        abort();
    }
}

int32_t Balance(uint64_t have, uint64_t needed)
{
    if (needed >= have) return needed - have > INT32_MAX ? INT32_MIN : -static_cast<int32_t>(needed - have);
    return have - needed > INT32_MAX ? INT32_MAX : static_cast<int32_t>(have - needed);
}

void Rebalance(const std::vector<FIS_DIR_ENTRY> &records)
{
    const int count = static_cast<int>(records.size());
    UPDT_PATCH_INFO table[UPDT_MTD_PATCH_ROWS + 1] = {};
    int rows = 0;
    for (const UPDT_PATCH_INFO &row : gMtdPatchTemplate) {
        const int idx = GetIdxByName(row.name, records.data(), count);
        if (idx < 0) return;
        Check(idx < count && kest::FisEntryName(records[static_cast<size_t>(idx)]).size() <= 16, "bad index");
        const FIS_DIR_ENTRY &record = records[static_cast<size_t>(idx)];
        UPDT_PATCH_INFO &out = table[rows++];
        out = row;
        out.start = record.start;
        out.size = record.size;
        out.datalen = static_cast<int32_t>(record.datalen);
        const uint64_t blocks = record.datalen / kEraseBlock + (record.datalen % kEraseBlock != 0 ? 1 : 0);
        out.balance = Balance(record.size / kEraseBlock, blocks);
    }
    gEraseBlockSize = kEraseBlock;
    ErrUPDTAdjustPartitionSize(table, rows);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string dev = kest::fuzz::ScratchDir() + "/mtd5";
    kest::fuzz::WriteFile(dev, data, size);

    int bytes = -1;
    const int count = KESTMTDGetPartitionInfo(dev.c_str(), nullptr, 0, &bytes);
    if (count < 0) return 0;
    Check(bytes == count * FIS_DIR_ENTRY_SIZE && static_cast<size_t>(bytes) < size + FIS_DIR_ENTRY_SIZE,
          "count beyond the device");

    // A buffer one record short is refused; one that fits (or has room to spare) gets every record.
    if (count > 0) {
        std::vector<FIS_DIR_ENTRY> tooSmall(static_cast<size_t>(count - 1) + 1);
        Check(
            KESTMTDGetPartitionInfo(dev.c_str(), tooSmall.data(), (count - 1) * FIS_DIR_ENTRY_SIZE + 255, &bytes) == -1,
            "short buffer accepted");
    }
    std::vector<FIS_DIR_ENTRY> records(static_cast<size_t>(count) + 1);
    Check(KESTMTDGetPartitionInfo(dev.c_str(), records.data(), (count + 1) * FIS_DIR_ENTRY_SIZE, &bytes) == count,
          "count differs when copying");
    records.resize(static_cast<size_t>(count));

    for (const FIS_DIR_ENTRY &record : records) Check(kest::FisEntryName(record).size() <= 16, "name length");
    for (const char *name : {"RedBoot", "FIS Directory", "zimage", ""}) GetIdxByName(name, records.data(), count);
    Rebalance(records);
    return 0;
}
