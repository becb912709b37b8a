// Backup of the MTD partitions into the patch directory and their restore after a failed update.
#include "flash_backup.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>
#include <sys/stat.h>

#include "command.h"
#include "flash_table.h"
#include "flash_write.h"
#include "internal/flash_rows.h"
#include "internal/stop_signals.h"
#include "internal/text.h"
#include "kest/log.h"
#include "kest/mtd.h"
#include "settings.h"
#include "status_files.h"

using updt::OrEmpty;

namespace {

// A restored partition is read back in the chunks the flash write reads back in.
constexpr unsigned int kReadBackChunk = 0x2000;

std::string BackupDir() { return std::string(gszPatchDir) + "/" + UPDT_FLASH_BACKUP_DIR; }

// A record's name bounded by its 16 bytes: a directory written by something other than RedBoot may
// fill them without a terminating zero.
std::string RecordName(const FIS_DIR_ENTRY &record) { return std::string(kest::FisEntryName(record)); }

// The names reach the copies only after the device lookup has accepted them, so a backup file
// always lies inside "b@ckup". The copies run without a shell: the names and the patch directory
// come from outside the program ("RedBoot Config" alone holds a blank).
int CopyWithDd(const std::string &from, const std::string &to, const char *szBlockSize, const char *szFunc, int line)
{
    ZEMRALog(LOG_ERR, "%s(%d): command=[/bin/dd if=\"%s\" of=\"%s\" bs=%s]", szFunc, line, from.c_str(), to.c_str(),
             szBlockSize);
    const std::string in = "if=" + from;
    const std::string out = "of=" + to;
    const std::string bs = std::string("bs=") + szBlockSize;
    const char *argv[] = {"/bin/dd", in.c_str(), out.c_str(), bs.c_str(), nullptr};
    return UPDTExecuteV(argv, nullptr);
}

// The rows to restore in an order that never enters two overlapping records: a partition goes back
// to its old place only once that place overlaps nothing another partition may still hold. Which
// rows the failed write reached is not known here, so a row still to be restored may hold its old
// place, its new one or anything between.
std::vector<int> RestoreOrder(const FIS_DIR_ENTRY *pRecords, int count, int rows)
{
    std::vector<updt::Span> targets;
    std::vector<updt::Span> held;
    std::vector<bool> moving;
    for (int i = 0; i < rows; ++i) {
        const UPDT_PATCH_INFO &row = gFlashPatchTable[i];
        const FIS_DIR_ENTRY *old = updt::RecordOf(row.name, pRecords, count);
        const updt::Span now = updt::SpanOf(row.start, row.size);
        const updt::Span was = old != nullptr ? updt::SpanOf(old->start, old->size) : now;
        targets.push_back(was);
        held.push_back({std::min(was.start, now.start), std::max(was.end, now.end)});
        moving.push_back(row.fneedupdate != 0);
    }
    return updt::PlacementOrder(targets, held, moving);
}

// Writes the record as it was read before the update back into the FIS directory.
bool EnterRecord(const FIS_DIR_ENTRY &record)
{
    const std::string name = RecordName(record);
    MTD_FIS_ENTRY entry;
    memset(&entry, 0, sizeof entry);
    memcpy(entry.name, name.data(), std::min(name.size(), sizeof entry.name - 1));
    entry.start = record.start;
    entry.size = record.size;
    entry.datalen = record.datalen;
    if (KESTMTDModifyFISEntry(gszDevMtdPartition, &entry) != 0) {
        ZEMRALog(LOG_ERR, "%s: KESTMTDModifyFISEntry() fail", "UPDTRollBack");
        return false;
    }
    return true;
}

}  // namespace

int UPDTBackupOldPartition(const FIS_DIR_ENTRY *pRecords, int count)
{
    if (pRecords == nullptr || count <= 0) {
        ZEMRALog(LOG_ERR, "%s(%d): parameter error ", __func__, __LINE__);
        return -1;
    }
    // An earlier backup directory is removed whole and made anew. As one shell line joined by ";",
    // only the mkdir decides; a failed removal is logged and the copies replace what it left.
    const std::string dir = BackupDir();
    ZEMRALog(LOG_ERR, "szCmd=[/bin/rm -rf %s; /bin/mkdir -p %s]", dir.c_str(), dir.c_str());
    const char *rm[] = {"/bin/rm", "-rf", dir.c_str(), nullptr};
    UPDTExecuteV(rm, nullptr);
    const char *mkdir[] = {"/bin/mkdir", "-p", dir.c_str(), nullptr};
    if (UPDTExecuteV(mkdir, nullptr) != 0) return -1;

    for (int i = 0; i < count; ++i) {
        // Nothing is erased yet: a stop asked for now ends the update with the flash as it was,
        // instead of after every partition was written and then rolled back.
        if (updt::StopSignalCame() != 0) return -1;
        const std::string name = RecordName(pRecords[i]);
        const char *szDev = updt::DeviceOf(name.c_str(), __func__, __LINE__);
        if (szDev == nullptr) return -1;
        if (CopyWithDd(szDev, dir + "/mtd_" + name, "16384", __func__, __LINE__) != 0) return -1;
        UPDTSetProgress('P', static_cast<int>(std::min(30 + 5LL * i, 100LL)));
    }
    return 0;
}

int UPDTRollBack(const FIS_DIR_ENTRY *pRecords, int count)
{
    if (pRecords == nullptr || count <= 0) {
        ZEMRALog(LOG_ERR, "%s(%d): parameter error ", __func__, __LINE__);
        return -1;
    }
    const std::string dir = BackupDir();
    const int rows = std::clamp(gFlashPatchCount, 0, UPDT_PATCH_TABLE_ROWS);
    int result = 0;
    for (const int i : RestoreOrder(pRecords, count, rows)) {
        const UPDT_PATCH_INFO &row = gFlashPatchTable[i];
        if (row.fneedupdate == 0) {
            ZEMRALog(LOG_ERR, "%s: skip recoverying [%s]", __func__, OrEmpty(row.name));
            // The partition was never touched, but the write may have corrected its record's data
            // length: the record goes back too, so that the flash is as it was before the update.
            if (updt::KeptEntryOutdated(row, pRecords, count) &&
                !EnterRecord(*updt::RecordOf(row.name, pRecords, count)))
                result = -1;
            continue;
        }
        const int idx = GetIdxByName(row.name, pRecords, count);
        if (idx < 0) {
            ZEMRALog(LOG_ERR, "%s(%d): get idx of partition %d [%s] fail", __func__, __LINE__, i, OrEmpty(row.name));
            return -1;
        }
        const FIS_DIR_ENTRY &old = pRecords[idx];
        const char *szDev = updt::DeviceOf(row.name, __func__, __LINE__);
        if (szDev == nullptr || !updt::SetPartitionBounds(szDev, old.start, old.size, __func__)) return -1;
        if (KESTMTDUnlock(szDev) != 0) {
            ZEMRALog(LOG_ERR, "%s: unlock [%s] fail", __func__, szDev);
            return -1;
        }
        ZEMRALog(LOG_ERR, "%s:%d(%s) KESTMTDErasePartition(%s)...", __FILE__, __LINE__, __func__, szDev);
        if (KESTMTDErasePartition(szDev) != 0) {
            ZEMRALog(LOG_ERR, "%s: KESTMTDErasePartition() fail", __func__);
            return -1;
        }
        const std::string name = RecordName(old);
        const std::string backup = dir + "/mtd_" + name;
        if (CopyWithDd(backup, szDev, "131072", __func__, __LINE__) != 0) return -1;
        // dd reports what it wrote, not what the flash holds: a bit that no longer programs only
        // shows when the partition is read back against its backup, as the write is. The
        // rollback still goes on: the partitions after this one were erased by the failed write,
        // and each of them put back is one less lost.
        struct stat st {};
        if (stat(backup.c_str(), &st) != 0 ||
            UPDTVerifyRestored(backup.c_str(), szDev, st.st_size, kReadBackChunk) != 0) {
            ZEMRALog(LOG_ERR, "%s: [%s] differs from its backup", __func__, szDev);
            result = -1;
        }

        if (!EnterRecord(old)) return -1;
    }
    return result;
}
