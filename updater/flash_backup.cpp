// Backup of the MTD partitions into the patch directory and their restore after a failed update.
#include "flash_backup.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "command.h"
#include "flash_table.h"
#include "flash_write.h"
#include "internal/files.h"
#include "internal/flash_rows.h"
#include "internal/kept_mark.h"
#include "internal/stop_signals.h"
#include "internal/text.h"
#include "kest/log.h"
#include "kest/mtd.h"
#include "kest/raii.h"
#include "settings.h"
#include "status_files.h"

using updt::OrEmpty;

namespace {

// What a run that finds a kept backup says, with the way to update again; the backup's path and the
// mark's fill in.
constexpr const char *kKeptBackupFormat =
    "An earlier update could not roll back the flash. Its backup is kept in %s. "
    "Once the flash is restored, remove %s to update again.";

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

enum class RowRestore { Done, Differs, Failed };

// Puts one partition back: its old bounds, the erase, its backup copied in and read back, its old
// record. Differs: the record is back, but the partition does not read back as saved.
RowRestore RestoreRow(const UPDT_PATCH_INFO &row, const FIS_DIR_ENTRY &old, const std::string &dir)
{
    constexpr const char *kRollBack = "UPDTRollBack";
    const char *szDev = updt::DeviceOf(row.name, kRollBack, __LINE__);
    if (szDev == nullptr || !updt::SetPartitionBounds(szDev, old.start, old.size, kRollBack)) return RowRestore::Failed;
    if (KESTMTDUnlock(szDev) != 0) {
        ZEMRALog(LOG_ERR, "%s: unlock [%s] fail", kRollBack, szDev);
        return RowRestore::Failed;
    }
    ZEMRALog(LOG_ERR, "%s:%d(%s) KESTMTDErasePartition(%s)...", __FILE__, __LINE__, kRollBack, szDev);
    if (KESTMTDErasePartition(szDev) != 0) {
        ZEMRALog(LOG_ERR, "%s: KESTMTDErasePartition() fail", kRollBack);
        return RowRestore::Failed;
    }
    const std::string backup = dir + "/mtd_" + RecordName(old);
    if (CopyWithDd(backup, szDev, "131072", kRollBack, __LINE__) != 0) return RowRestore::Failed;
    // dd reports what it wrote, not what the flash holds: a bit that no longer programs only shows
    // when the partition is read back against its backup, as the write is.
    RowRestore result = RowRestore::Done;
    struct stat st {};
    if (stat(backup.c_str(), &st) != 0 || UPDTVerifyRestored(backup.c_str(), szDev, st.st_size, kReadBackChunk) != 0) {
        ZEMRALog(LOG_ERR, "%s: [%s] differs from its backup", kRollBack, szDev);
        result = RowRestore::Differs;
    }
    return EnterRecord(old) ? result : RowRestore::Failed;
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
    const updt::WriteTrail &trail = updt::FlashWriteTrail();
    // What each row's directory record may claim now: its old place, or for a record that the
    // write rewrote (or tried to) its old and its new place, until the rollback has entered the
    // old one again.
    std::vector<updt::Span> held;
    for (int i = 0; i < rows; ++i) {
        const UPDT_PATCH_INFO &row = gFlashPatchTable[i];
        if (!trail.begun[i]) ZEMRALog(LOG_ERR, "%s: skip recoverying [%s]", __func__, OrEmpty(row.name));
        const FIS_DIR_ENTRY *old = updt::RecordOf(row.name, pRecords, count);
        const updt::Span now = updt::SpanOf(row.start, row.size);
        const updt::Span was = old != nullptr ? updt::SpanOf(old->start, old->size) : now;
        held.push_back(trail.entered[i] ? updt::Span{std::min(was.start, now.start), std::max(was.end, now.end)} : was);
    }

    // The write's changes are undone in the inverse of its order: the directory passes through the
    // states the write passed through, backwards, none of which had two records overlapping. A
    // row that cannot be put back does not stop the rows after it; a row whose old place is still
    // claimed by one that could not be put back stays where the write left it.
    int result = 0;
    for (auto it = trail.order.rbegin(); it != trail.order.rend(); ++it) {
        const int i = *it;
        if (i >= rows) continue;
        const UPDT_PATCH_INFO &row = gFlashPatchTable[i];
        const int idx = GetIdxByName(row.name, pRecords, count);
        if (idx < 0) {
            ZEMRALog(LOG_ERR, "%s(%d): get idx of partition %d [%s] fail", __func__, __LINE__, i, OrEmpty(row.name));
            result = -1;
            continue;
        }
        const FIS_DIR_ENTRY &old = pRecords[idx];
        const updt::Span was = updt::SpanOf(old.start, old.size);
        if (!trail.begun[i]) {
            // Only the record changed: the write corrected the data length of a partition it left
            // as it was.
            if (EnterRecord(old)) {
                held[i] = was;
            } else {
                result = -1;
            }
            continue;
        }
        int claimedBy = -1;
        for (int j = 0; j < rows && claimedBy < 0; ++j) {
            if (j != i && updt::Overlaps(was, held[j])) claimedBy = j;
        }
        if (claimedBy >= 0) {
            ZEMRALog(LOG_ERR, "%s: [%s] not put back: its old place is still held by [%s]", __func__, OrEmpty(row.name),
                     OrEmpty(gFlashPatchTable[claimedBy].name));
            result = -1;
            continue;
        }
        const RowRestore restored = RestoreRow(row, old, dir);
        if (restored != RowRestore::Failed) held[i] = was;
        if (restored != RowRestore::Done) result = -1;
    }
    if (result != 0) {
        // The saved images are now the only good copy of what the flash held: marked before the
        // run can be stopped, so that no later run takes them for a cut run's leftovers.
        char szWhy[sizeof gszPatchDir + 128];
        snprintf(szWhy, sizeof szWhy, UPDT_ROLLBACK_FAILED_FORMAT, dir.c_str());
        UPDTMarkFlashBackupKept(szWhy);
    }
    return result;
}

namespace {

// "b@ckup" itself, never through a link put in its place.
kest::UniqueFd OpenBackupDir()
{
    return kest::UniqueFd(open(BackupDir().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

}  // namespace

int UPDTMarkFlashBackupKept(const char *szWhy)
{
    const kest::UniqueFd dir = OpenBackupDir();
    if (!dir) {
        ZEMRALog(LOG_ERR, "%s: cannot open [%s]: %m", __func__, BackupDir().c_str());
        return -1;
    }
    // This run made "b@ckup" anew: anything already at the mark's name was put there by someone
    // else, and is neither followed nor written into.
    return updt::WriteKeptMark(dir.get(), BackupDir(), UPDT_FLASH_BACKUP_KEPT_MARK, szWhy);
}

bool UPDTFlashBackupMarkedKept()
{
    return updt::LookAtKeptMark(BackupDir(), UPDT_FLASH_BACKUP_KEPT_MARK) == updt::KeptMark::Kept;
}

int UPDTRefuseKeptFlashBackup()
{
    const std::string dir = BackupDir();
    const std::string mark = dir + "/" + UPDT_FLASH_BACKUP_KEPT_MARK;
    switch (updt::LookAtKeptMark(dir, UPDT_FLASH_BACKUP_KEPT_MARK)) {
    case updt::KeptMark::None: return 0;
    case updt::KeptMark::Foreign:
        // Not written by a run of this program: "b@ckup" counts as a cut run's, and is replaced.
        ZEMRALog(LOG_ERR, "%s: [%s] is no mark of a failed rollback, ignored", __func__, mark.c_str());
        return 0;
    case updt::KeptMark::Kept: break;
    }
    ZEMRALog(LOG_ERR, "%s: [%s] was kept after a failed rollback; nothing is changed", __func__, dir.c_str());
    char szMessage[2 * sizeof gszPatchDir + 256];
    snprintf(szMessage, sizeof szMessage, kKeptBackupFormat, dir.c_str(), mark.c_str());
    UPDTLogUpdate(szMessage);
    UPDTAddMessage(szMessage);
    return -1;
}
