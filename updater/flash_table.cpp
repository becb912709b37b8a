// The flash patch table: its templates, the working tables, the name lookups and the filling of
// the table from the FIS directory and the patch's image files.
#include "flash_table.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <strings.h>
#include <sys/stat.h>

#include "bootloader_cksum.h"
#include "internal/flash_rows.h"
#include "internal/text.h"
#include "kest/log.h"
#include "kest/mtd.h"

using updt::BlocksAsInt;
using updt::BlocksFor;
using updt::OrEmpty;

namespace {

bool FisNameEquals(const FIS_DIR_ENTRY &record, const char *szName)
{
    const std::string_view name = kest::FisEntryName(record);
    return strlen(szName) == name.size() && strncasecmp(name.data(), szName, name.size()) == 0;
}

// The partitions the table writes must each lie inside the flash and share no block: every write
// erases its whole partition, so a directory that says otherwise (left by a power cut in another
// program's update, or damaged) would have one image erase another's. Such a directory is refused
// before anything is written.
bool LayoutIsWhole(const FIS_DIR_ENTRY *pRecords, int count, int rows, const updt::Span &flash)
{
    for (int j = 0; j < rows; ++j) {
        const char *szName = gFlashPatchTable[j].name;
        const FIS_DIR_ENTRY *record = updt::RecordOf(szName, pRecords, count);
        if (record == nullptr || record->size == 0) continue;
        const updt::Span mine = updt::SpanOf(record->start, record->size);
        if (mine.start < flash.start || mine.end > flash.end) {
            ZEMRALog(LOG_ERR, "%s(%d): partition [%s] lies outside the flash", __func__, __LINE__, szName);
            return false;
        }
        for (int k = j + 1; k < rows; ++k) {
            const FIS_DIR_ENTRY *other = updt::RecordOf(gFlashPatchTable[k].name, pRecords, count);
            if (other != nullptr && updt::Overlaps(mine, updt::SpanOf(other->start, other->size))) {
                ZEMRALog(LOG_ERR, "%s(%d): partitions [%s] and [%s] overlap", __func__, __LINE__, szName,
                         gFlashPatchTable[k].name);
                return false;
            }
        }
    }
    return true;
}

}  // namespace

// clang-format off
const UPDT_PATCH_INFO gBootImagePatchTemplate[UPDT_BOOT_IMAGE_ROWS] = {
    {"zImage", "zImage", 0, 0, 0, 0, 0, 0, 1},
    {"rd.gz", "rd.bin", 0, 0, 0, 0, 0, 0, 1},
    {"vendor", "vendor", 0, 0, 0, 0, 0, 0, 0},
};
// clang-format on

// clang-format off
const UPDT_PATCH_INFO gMtdPatchTemplate[UPDT_MTD_PATCH_ROWS] = {
    {"RedBoot", UPDT_BOOTLOADER_FILE, 0, 0, 0, 0, 0, 0, 1},
    {"zImage", "zImage", 0, 0, 0, 0, 0, 0, 1},
    {"rd.gz", "rd.bin", 0, 0, 0, 0, 0, 0, 1},
    {"vendor", "vendor", 0, 0, 0, 0, 0, 0, 1},
    {"RedBoot Config", "RedBoot Config", 0, 0, 0, 0, 0, 0, 1},
    {"FIS Directory", "FIS Directory", 0, 0, 0, 0, 0, 0, 1},
};
// clang-format on

// clang-format off
const UPDT_MTD_DEVICE gMtdDeviceTemplate[UPDT_MTD_DEVICE_ROWS] = {
    {"RedBoot", "/dev/mtd0"},
    {"zImage", "/dev/mtd1"},
    {"rd.gz", "/dev/mtd2"},
    {"vendor", "/dev/mtd3"},
    {"RedBoot Config", "/dev/mtd4"},
    {"FIS Directory", "/dev/mtd5"},
    {nullptr, nullptr},
};
// clang-format on

UPDT_PATCH_INFO gFlashPatchTable[UPDT_PATCH_TABLE_ROWS];
int gFlashPatchCount;
UPDT_PATCH_INFO gEmmcPatchTable[UPDT_PATCH_TABLE_ROWS];
int gEmmcPatchCount;
UPDT_MTD_DEVICE gMtdDeviceTable[UPDT_MTD_DEVICE_ROWS];
char gszDevMtdPartition[64];
uint32_t gEraseBlockSize;

const char *SzUPDTGetDeviceByName(const char *szName)
{
    if (szName == nullptr) {
        ZEMRALog(LOG_ERR, "%s(%d): parameter error", __func__, __LINE__);
        return nullptr;
    }
    for (const UPDT_MTD_DEVICE &row : gMtdDeviceTable) {
        if (row.name == nullptr) break;
        if (strcasecmp(row.name, szName) == 0) return row.dev;
    }
    ZEMRALog(LOG_ERR, "%s(%d): unknown partition name [%s]", __func__, __LINE__, szName);
    return nullptr;
}

int UPDTIsFixedPartition(const char *szName)
{
    static constexpr const char *kFixed[] = {"vendor", "RedBoot Config", "FIS Directory"};
    if (szName == nullptr) return 0;
    for (const char *fixed : kFixed) {
        if (strcasecmp(szName, fixed) == 0) return 1;
    }
    return 0;
}

int GetIdxByName(const char *szName, const FIS_DIR_ENTRY *pRecords, int count)
{
    if (pRecords == nullptr || szName == nullptr) {
        ZEMRALog(LOG_ERR, "%s(%d): parameter error", __func__, __LINE__);
        return -1;
    }
    for (int i = 0; i < count; ++i) {
        if (FisNameEquals(pRecords[i], szName)) return i;
    }
    ZEMRALog(LOG_ERR, "%s(%d): unknown partition name [%s]", __func__, __LINE__, szName);
    return -1;
}

int UPDTInitPatchInfo(const FIS_DIR_ENTRY *pRecords, int count)
{
    if (pRecords == nullptr || count <= 0) {
        ZEMRALog(LOG_ERR, "%s(%d): parameter error ", __func__, __LINE__);
        return -1;
    }
    const char *szFisDev = SzUPDTGetDeviceByName("FIS Directory");
    struct mtd_info_user info {};
    if (szFisDev == nullptr || KESTMTDGetDeviceInfo(szFisDev, &info, sizeof info) != 0) {
        ZEMRALog(LOG_ERR, "%s(%d): fail to get device info", __func__, __LINE__);
        return -1;
    }
    gEraseBlockSize = info.erasesize;
    if (gEraseBlockSize == 0) {
        ZEMRALog(LOG_ERR, "%s(%d): gEraseBlockSize == 0", __func__, __LINE__);
        return -1;
    }
    const uint32_t eraseBlock = gEraseBlockSize;

    uint32_t fisStart = 0;
    uint32_t fisSize = 0;
    uint32_t bootStart = 0;
    for (int i = 0; i < count; ++i) {
        if (FisNameEquals(pRecords[i], "FIS Directory")) {
            fisStart = pRecords[i].start;
            fisSize = pRecords[i].size;
        } else if (FisNameEquals(pRecords[i], "RedBoot")) {
            bootStart = pRecords[i].start;
        }
    }
    if (fisSize == 0 || fisStart <= bootStart) {
        ZEMRALog(LOG_ERR, "%s(%d): ulAddrMtd7 = %lx, ulAddrMtd0 = %lx, ulSizeMtd7 = %lx", __func__, __LINE__,
                 static_cast<unsigned long>(fisStart), static_cast<unsigned long>(bootStart),
                 static_cast<unsigned long>(fisSize));
        ZEMRALog(LOG_ERR, "%s(%d): flashsize == 0", __func__, __LINE__);
        return -1;
    }
    // From the bootloader's first byte to the end of the FIS directory's partition.
    const uint32_t flashSize = fisStart - bootStart + fisSize;
    if (flashSize == 0) {
        ZEMRALog(LOG_ERR, "%s(%d): flashsize == 0", __func__, __LINE__);
        return -1;
    }
    ZEMRALog(LOG_ERR, "flashsize = 0x%08X, eraseblock = 0x%08X", flashSize, eraseBlock);

    const int rows = std::min(gFlashPatchCount, UPDT_PATCH_TABLE_ROWS);
    uint64_t totalBlocks = 0;
    for (int j = 0; j < rows; ++j) {
        UPDT_PATCH_INFO &row = gFlashPatchTable[j];
        const int idx = GetIdxByName(row.name, pRecords, count);
        if (idx < 0) {
            ZEMRALog(LOG_ERR, "%s(%d): get idx of partition %d [%s] fail", __func__, __LINE__, j, OrEmpty(row.name));
            return -1;
        }
        const FIS_DIR_ENTRY &record = pRecords[idx];

        struct stat st {};
        bool write = false;
        bool inPlace = false;
        if (row.file == nullptr || stat(row.file, &st) != 0) {
            ZEMRALog(LOG_ERR, "%s(%d): file [%s] not included in the patch package ", __func__, __LINE__,
                     OrEmpty(row.file));
        } else if (st.st_size == 0) {
            // An empty image is no image: its write could only erase the partition and fail
            // there, after the partitions before it had been rewritten.
            ZEMRALog(LOG_ERR, "%s(%d): file [%s] is empty, no image for partition %d [%s]", __func__, __LINE__,
                     row.file, j, OrEmpty(row.name));
            return -1;
        } else {
            row.datalen = static_cast<int32_t>(static_cast<uint32_t>(st.st_size));
            if (strcmp(row.file, UPDT_BOOTLOADER_FILE) == 0 &&
                !UPDTBootloaderChanged(row.file, static_cast<uint64_t>(st.st_size))) {
                ZEMRALog(LOG_ERR, "Skipping %s due to the checksum matches", row.file);
                inPlace = true;
            } else {
                write = true;
            }
        }

        uint64_t blocks;
        if (write || inPlace) {
            // A bootloader found in place is the patch's image: its data length is the image's,
            // whatever the directory still says (a cut between its read-back and its entry leaves
            // the old length there), so the write loop can bring the entry in line.
            blocks = BlocksFor(static_cast<uint64_t>(st.st_size), eraseBlock);
        } else {
            row.datalen = static_cast<int32_t>(record.datalen);
            blocks = BlocksFor(record.datalen, eraseBlock);
        }
        row.fneedupdate = write ? 1 : 0;
        updt::PlaceRow(row, record, blocks, eraseBlock, "part");
        totalBlocks = std::min(totalBlocks, UINT64_MAX - blocks) + blocks;
    }
    if (!LayoutIsWhole(pRecords, count, rows, updt::SpanOf(bootStart, flashSize))) return -1;
    if (totalBlocks > flashSize / eraseBlock) {
        ZEMRALog(LOG_ERR, "%s(%d): the binary size exceeds flash size limit(total = %d)", __func__, __LINE__,
                 BlocksAsInt(totalBlocks));
        return -1;
    }
    return 0;
}
