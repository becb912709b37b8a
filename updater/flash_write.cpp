// Writing the new boot images into the MTD partitions, reading them back, and entering each
// partition written in the FIS directory; the "P" progress line from 60 to 100 follows the work.
#include "flash_write.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <vector>
#include <sys/types.h>
#include <unistd.h>

#include "flash_table.h"
#include "internal/crc32.h"
#include "internal/flash_rows.h"
#include "internal/stop_signals.h"
#include "internal/text.h"
#include "kest/cksum.h"
#include "kest/log.h"
#include "kest/mtd.h"
#include "kest/raii.h"
#include "patch_images.h"
#include "settings.h"
#include "status_files.h"

uint64_t gFlashProgressTotal;
uint64_t gFlashProgressDone;
uint64_t gFlashEraseCredit;

using updt::OrEmpty;

namespace {

// The messages of the write loop carry the name of the operation they belong to.
constexpr const char *kDoPatch = "UPDTDoPatch";

constexpr int kAttempts = 3;
// Most of the partition is erased in ranges of this size, the rest in single erase blocks.
constexpr uint32_t kEraseRange = 0x80000;
constexpr uint64_t kEraseWeight = 5;
constexpr unsigned int kWriteChunk = 0x4000;
constexpr unsigned int kVerifyChunk = 0x2000;

int CompareWithDevice(const char *szSrc, const char *szDev, int64_t expected, unsigned int chunk, bool bCountProgress,
                      updt::Crc32 *pRead = nullptr);

// 40 * done / total, rounded down, at most 40. Both counters may come near 2^64 (a negative data
// length counts as a huge one), so the product is never formed: done is added 40 times modulo
// total, and each wrap adds one.
int ShareOf40(uint64_t done, uint64_t total)
{
    if (done >= total) return 40;
    int share = 0;
    uint64_t rest = 0;  // k * done modulo total, after k additions
    for (int k = 0; k < 40; ++k) {
        if (rest >= total - done) {
            rest -= total - done;
            ++share;
        } else {
            rest += done;
        }
    }
    return share;
}

// The flash write takes the progress line from 60 to 100. Before the total is known, or when
// every image is empty, there is nothing to measure and the line stays at 60. Work beyond the
// total counts as the whole: a partition far larger than its data would otherwise turn the
// percentage negative, which a reader takes for a failure code.
void ReportProgress()
{
    const int value = gFlashProgressTotal == 0 ? 60 : 60 + ShareOf40(gFlashProgressDone, gFlashProgressTotal);
    UPDTSetProgress('P', value);
}

void AddProgress(uint64_t work)
{
    gFlashProgressDone += work;
    ReportProgress();
}

// A row's data length as the counters take it: widened as a signed value.
uint64_t Work(const UPDT_PATCH_INFO &row) { return static_cast<uint64_t>(static_cast<int64_t>(row.datalen)); }

void LogOpenError(const char *szFunc, int line, const char *szPath)
{
    const int err = errno;
    ZEMRALog(LOG_ERR, "%s:%d(%s) open [%s] error: (%d) %s.", __FILE__, line, szFunc, szPath, err, strerror(err));
}

// szVerb is "read" or "write": the copy and the read-back report their transfer failures alike.
void LogTransferError(const char *szFunc, int line, const char *szVerb, const char *szPath)
{
    const int err = errno;
    ZEMRALog(LOG_ERR, "%s:%d(%s) %s file [%s] error: (%d) %s.", __FILE__, line, szFunc, szVerb, szPath, err,
             strerror(err));
}

void LogAllocError(const char *szFunc, int line, unsigned int chunk)
{
    const int err = errno;
    ZEMRALog(LOG_ERR, "%s:%d(%s) malloc [%zd] fail: (%d) %s.", __FILE__, line, szFunc, static_cast<ssize_t>(chunk), err,
             strerror(err));
}

enum class Outcome { Written, UsedUp, GiveUp };

// Erases the whole partition: 512 KiB ranges, then the rest block by block. A failed range is only
// logged; the read-back after the write shows whether it mattered.
void ErasePartition(const char *szDev, const mtd_info_user &info)
{
    uint32_t at = 0;
    for (uint32_t k = 0; k < info.size / kEraseRange; ++k, at += kEraseRange) {
        if (KESTMTDErasePartitionRange(szDev, at, kEraseRange) != 0) {
            ZEMRALog(LOG_ERR, "%s: KESTMTDErasePartitionRange() %d - %d fail", kDoPatch, static_cast<int>(at),
                     static_cast<int>(at + kEraseRange));
        }
        AddProgress(kEraseWeight * kEraseRange);
    }
    const uint32_t rest = info.size % kEraseRange;
    for (uint32_t step = 0; step < rest / info.erasesize; ++step, at += info.erasesize) {
        if (KESTMTDErasePartitionRange(szDev, at, info.erasesize) != 0) {
            ZEMRALog(LOG_ERR, "%s: KESTMTDErasePartitionRange() %d - %d fail", kDoPatch, static_cast<int>(at),
                     static_cast<int>(at + info.erasesize));
        }
        AddProgress(kEraseWeight * info.erasesize);
    }
    gFlashEraseCredit += kEraseWeight * info.size;
}

// One attempt at row r: unlock, erase, write, read back. `written` is the write and read-back work
// of the rows already written.
Outcome WriteRow(int r, const char *szDev, int attempt, uint64_t written)
{
    const UPDT_PATCH_INFO &row = gFlashPatchTable[r];
    // Each attempt starts from the work of the rows already written and of every erase so far, so a
    // failed attempt's write and read-back drop out of the progress again.
    gFlashProgressDone = written + gFlashEraseCredit;
    ReportProgress();

    if (KESTMTDUnlock(szDev) != 0) {
        ZEMRALog(LOG_ERR, "%s: unlock [%s] fail", kDoPatch, szDev);
        return Outcome::UsedUp;
    }
    ZEMRALog(LOG_ERR, "%s:%d(%s) Try to Erase MTD Partition(%s), [%zd/%d]...", __FILE__, __LINE__, kDoPatch, szDev,
             static_cast<ssize_t>(attempt), kAttempts);

    mtd_info_user info;
    memset(&info, 0, sizeof info);
    if (KESTMTDGetDeviceInfo(szDev, &info, sizeof info) != 0) {
        ZEMRALog(LOG_ERR, "Failed to get information of the device [%s]!!\n", szDev);
        return Outcome::GiveUp;
    }
    // A device without an erase size cannot be erased block by block at all; it is refused like
    // one whose blocks are larger than an erase range.
    if (info.erasesize > kEraseRange || info.erasesize == 0) {
        ZEMRALog(LOG_ERR, "%s:%d(%s) ERROR!! Erase Size Per Cycle Smaller Than Flash Minimal Erase Size!!", __FILE__,
                 __LINE__, kDoPatch);
        return Outcome::GiveUp;
    }
    if (info.size % kEraseRange % info.erasesize != 0) {
        ZEMRALog(LOG_ERR, "%s: KESTMTDErasePartition() fail, Erase MTD rest of size fail !!", kDoPatch);
        return Outcome::UsedUp;
    }
    ErasePartition(szDev, info);

    // The patch directory's path is not cut to a buffer: a shortened path could name another file.
    const std::string image = std::string(gszPatchDir) + "/" + OrEmpty(row.file);
    ZEMRALog(LOG_ERR, "%s:%d(%s) Try to Write MTD Partition(%s), [%zd/%d]...", __FILE__, __LINE__, kDoPatch, szDev,
             static_cast<ssize_t>(attempt), kAttempts);
    if (UPDTCopyFile(image.c_str(), szDev, row.datalen, kWriteChunk) != 0) return Outcome::UsedUp;

    ZEMRALog(LOG_ERR, "%s:%d(%s) Try to Verify MTD Partition(%s), [%zd/%d]...", __FILE__, __LINE__, kDoPatch, szDev,
             static_cast<ssize_t>(attempt), kAttempts);
    // The image was checked against the patch's list before anything was erased, but it is read
    // again for the write and the read-back: what the flash holds now must be the very bytes the
    // list vouched for, not whatever has taken the file's place since.
    uint32_t checkedCrc = 0;
    int64_t checkedSize = 0;
    const bool vouched = UPDTCheckedSum(row.file, &checkedCrc, &checkedSize);
    updt::Crc32 onFlash;
    if (CompareWithDevice(image.c_str(), szDev, row.datalen, kVerifyChunk, true, vouched ? &onFlash : nullptr) != 0)
        return Outcome::UsedUp;
    if (vouched && (onFlash.Value() != checkedCrc || static_cast<int64_t>(row.datalen) != checkedSize)) {
        ZEMRALog(LOG_ERR, "%s: [%s] on [%s] is not the image checked against its line in %s", kDoPatch,
                 OrEmpty(row.file), szDev, KEST_CKSUM_LIST_NAME);
        return Outcome::UsedUp;
    }
    return Outcome::Written;
}

// The directory entry of a written row: its name cut to 15 characters, zero-padded.
MTD_FIS_ENTRY FisEntryOf(const UPDT_PATCH_INFO &row)
{
    MTD_FIS_ENTRY entry;
    memset(&entry, 0, sizeof entry);
    const char *name = OrEmpty(row.name);
    memcpy(entry.name, name, strnlen(name, sizeof entry.name - 1));
    entry.start = row.start;
    entry.size = row.size;
    entry.datalen = static_cast<uint32_t>(row.datalen);
    return entry;
}

// A row left unwritten whose data length the directory does not hold: the bootloader found
// already in place, after a cut between its read-back and its entry. Its entry is written, so the
// directory describes the image the partition holds; the partition itself is not touched.
bool EnterKeptRow(int r, const FIS_DIR_ENTRY *pRecords, int count)
{
    const UPDT_PATCH_INFO &row = gFlashPatchTable[r];
    if (!updt::KeptEntryOutdated(row, pRecords, count)) return true;
    const MTD_FIS_ENTRY entry = FisEntryOf(row);
    updt::FlashWriteTrail().NoteEntered(r);
    if (KESTMTDModifyFISEntry(gszDevMtdPartition, &entry) != 0) {
        ZEMRALog(LOG_ERR, "%s: KESTMTDModifyFISEntry() fail", kDoPatch);
        return false;
    }
    ZEMRALog(LOG_ERR, "%s: Finish updating [%s]", kDoPatch, OrEmpty(row.name));
    return true;
}

// Every row in table order, except that the rows to write take their turns in the order that keeps
// the directory free of overlaps at every step: a partition that grows into its neighbour's blocks
// is erased and entered only after the neighbour has moved out of them, so a power cut between two
// entries never leaves two records claiming one block, nor an old image erased under its record.
std::vector<int> WriteOrder(const FIS_DIR_ENTRY *pRecords, int count, int rows)
{
    std::vector<updt::Span> targets;
    std::vector<updt::Span> held;
    std::vector<bool> moving;
    for (int r = 0; r < rows; ++r) {
        const UPDT_PATCH_INFO &row = gFlashPatchTable[r];
        const FIS_DIR_ENTRY *record = updt::RecordOf(row.name, pRecords, count);
        targets.push_back(updt::SpanOf(row.start, row.size));
        held.push_back(record != nullptr ? updt::SpanOf(record->start, record->size) : targets.back());
        moving.push_back(row.fneedupdate != 0);
    }
    return updt::PlacementOrder(targets, held, moving);
}

// 7.7 units of work per byte of data: five for the erase, one each for the write and the read-back,
// and the rest for the blocks erased beyond the data. Saturates instead of overflowing.
uint64_t ProgressTotal(uint64_t bytes)
{
    const double total = static_cast<double>(bytes) * 7.7;
    if (total >= 18446744073709551615.0) return UINT64_MAX;
    return static_cast<uint64_t>(total);
}

}  // namespace

int UPDTDoPatch(const FIS_DIR_ENTRY *pRecords, int count)
{
    updt::WriteTrail &trail = updt::FlashWriteTrail();
    trail.Clear();
    if (pRecords == nullptr || count < 1) {
        ZEMRALog(LOG_ERR, "%s(%d): parameter error ", __func__, __LINE__);
        return -1;
    }
    const int rows = std::clamp(gFlashPatchCount, 0, UPDT_PATCH_TABLE_ROWS);

    const bool needResize = std::any_of(gFlashPatchTable, gFlashPatchTable + rows,
                                        [](const UPDT_PATCH_INFO &row) { return row.balance < 0; });
    if (needResize) {
        ZEMRALog(LOG_ERR, "%s(%d): NEED RESIZE THE PARTITION", __func__, __LINE__);
        updt::ClaimGaps(gFlashPatchTable, rows, pRecords, count, gEraseBlockSize);
        if (ErrUPDTAdjustPartitionSize(gFlashPatchTable, gFlashPatchCount) != 0) {
            ZEMRALog(LOG_ERR, "%s(%d): fail to resize", __func__, __LINE__);
            return -1;
        }
    }

    uint64_t bytes = gFlashProgressTotal;
    for (int r = 0; r < rows; ++r) {
        if (gFlashPatchTable[r].fneedupdate == 1) bytes += Work(gFlashPatchTable[r]);
    }
    gFlashProgressTotal = ProgressTotal(bytes);

    uint64_t written = 0;
    for (const int r : WriteOrder(pRecords, count, rows)) {
        // A stop asked for lets no further partition begin: each one written now is one more to
        // put back, and a shutdown waits for both. A group update has no backup to go back to and
        // writes on to its end.
        if (!gIsGroupUpdate && updt::StopSignalCame() != 0) return -1;
        const UPDT_PATCH_INFO &row = gFlashPatchTable[r];
        if (row.fneedupdate == 0) {
            ZEMRALog(LOG_ERR, "%s: skip updating [%s]", __func__, OrEmpty(row.name));
            if (!EnterKeptRow(r, pRecords, count)) return -1;
            continue;
        }
        const char *szDev = updt::DeviceOf(row.name, __func__, __LINE__);
        if (szDev == nullptr) return -1;
        trail.NoteBegun(r);
        if (!updt::SetPartitionBounds(szDev, row.start, row.size, __func__)) return -1;

        int attempt = 0;
        Outcome outcome = Outcome::UsedUp;
        while (attempt < kAttempts) {
            outcome = WriteRow(r, szDev, attempt, written);
            if (outcome != Outcome::UsedUp) break;
            ++attempt;
        }
        if (outcome != Outcome::Written) {
            ZEMRALog(LOG_ERR, "%s:%d(%s) Try to Update [%s] %zd counts failed ...", __FILE__, __LINE__, __func__, szDev,
                     static_cast<ssize_t>(attempt));
            return -1;
        }

        const MTD_FIS_ENTRY entry = FisEntryOf(row);
        trail.NoteEntered(r);
        if (KESTMTDModifyFISEntry(gszDevMtdPartition, &entry) != 0) {
            ZEMRALog(LOG_ERR, "%s: KESTMTDModifyFISEntry() fail", __func__);
            return -1;
        }
        ZEMRALog(LOG_ERR, "%s: Finish updating [%s]", __func__, OrEmpty(row.name));
        written += 2 * Work(row);
    }
    return 0;
}

int UPDTCopyFile(const char *szSrc, const char *szDev, int64_t expected, unsigned int chunk)
{
    if (szSrc == nullptr || szDev == nullptr || expected == 0 || chunk == 0) return -1;
    const kest::UniqueFd src(open(szSrc, O_RDONLY | O_CLOEXEC));
    if (!src) {
        LogOpenError(__func__, __LINE__, szSrc);
        return -1;
    }
    const kest::UniqueFd dev(open(szDev, O_WRONLY | O_CLOEXEC));
    if (!dev) {
        LogOpenError(__func__, __LINE__, szDev);
        return -1;
    }
    const kest::UniqueMalloc<char> buffer(static_cast<char *>(malloc(chunk)));
    if (!buffer) {
        LogAllocError(__func__, __LINE__, chunk);
        return -1;
    }

    int64_t copied = 0;
    for (;;) {
        errno = 0;
        const ssize_t got = read(src.get(), buffer.get(), chunk);
        if (got == 0) break;
        if (got < 0 || errno != 0) {
            LogTransferError(__func__, __LINE__, "read", szSrc);
            return -1;
        }
        if (write(dev.get(), buffer.get(), static_cast<size_t>(got)) != got) {
            LogTransferError(__func__, __LINE__, "write", szDev);
            return -1;
        }
        copied += got;
        AddProgress(static_cast<uint64_t>(got));
    }
    if (copied != expected) {
        const int err = errno;
        ZEMRALog(LOG_ERR, "%s:%d(%s) read file [%s] only %lld bytes, %lld bytes needed: (%d) %s.", __FILE__, __LINE__,
                 __func__, szSrc, static_cast<long long>(copied), static_cast<long long>(expected), err, strerror(err));
        return -1;
    }
    return 0;
}

namespace {

// The read-back comparison; bCountProgress adds each chunk compared to the flash write's progress,
// and pRead, when given, takes in every byte read from the device.
int CompareWithDevice(const char *szSrc, const char *szDev, int64_t expected, unsigned int chunk, bool bCountProgress,
                      updt::Crc32 *pRead)
{
    // Both callers report as the read-back does.
    constexpr const char *kVerify = "UPDTVerifyFile";
    if (szSrc == nullptr || szDev == nullptr || expected == 0 || chunk == 0) return -1;
    const kest::UniqueFd src(open(szSrc, O_RDONLY | O_CLOEXEC));
    if (!src) {
        LogOpenError(kVerify, __LINE__, szSrc);
        return -1;
    }
    const kest::UniqueFd dev(open(szDev, O_RDONLY | O_CLOEXEC));
    if (!dev) {
        LogOpenError(kVerify, __LINE__, szDev);
        return -1;
    }
    const kest::UniqueMalloc<char> source(static_cast<char *>(malloc(chunk)));
    const kest::UniqueMalloc<char> device(source ? static_cast<char *>(malloc(chunk)) : nullptr);
    if (!source || !device) {
        LogAllocError(kVerify, __LINE__, chunk);
        return -1;
    }

    int64_t compared = 0;
    for (;;) {
        errno = 0;
        const ssize_t got = read(src.get(), source.get(), chunk);
        if (got == 0) break;
        if (got < 0 || errno != 0) {
            LogTransferError(kVerify, __LINE__, "read", szSrc);
            return -1;
        }
        if (read(dev.get(), device.get(), static_cast<size_t>(got)) != got) {
            LogTransferError(kVerify, __LINE__, "read", szDev);
            return -1;
        }
        if (memcmp(source.get(), device.get(), static_cast<size_t>(got)) != 0) {
            ZEMRALog(LOG_ERR, "%s:%d(%s) compare file [%s] vs [%s] error at offset 0x%lld", __FILE__, __LINE__, kVerify,
                     szSrc, szDev, static_cast<long long>(compared));
            return -1;
        }
        if (pRead != nullptr) pRead->Update(device.get(), static_cast<size_t>(got));
        compared += got;
        if (bCountProgress) AddProgress(static_cast<uint64_t>(got));
    }
    if (compared != expected) {
        const int err = errno;
        ZEMRALog(LOG_ERR, "%s:%d(%s) read file [%s] only %lld bytes, %lld bytes needed: (%d) %s.", __FILE__, __LINE__,
                 kVerify, szSrc, static_cast<long long>(compared), static_cast<long long>(expected), err,
                 strerror(err));
        return -1;
    }
    return 0;
}

}  // namespace

int UPDTVerifyFile(const char *szSrc, const char *szDev, int64_t expected, unsigned int chunk)
{
    return CompareWithDevice(szSrc, szDev, expected, chunk, true);
}

int UPDTVerifyRestored(const char *szSrc, const char *szDev, int64_t expected, unsigned int chunk)
{
    return CompareWithDevice(szSrc, szDev, expected, chunk, false);
}
