// Saving every MTD partition of the FIS directory into the patch directory's "b@ckup" before the
// flash is written, and putting back the partitions the update was to write after a failure.
#pragma once

struct FIS_DIR_ENTRY;

inline constexpr const char *UPDT_FLASH_BACKUP_DIR = "b@ckup";
// Inside "b@ckup": the mark of a backup kept after a failed rollback, the only good copy of what
// the flash held. A backup without it is one that a cut run left, and the next backup replaces it.
inline constexpr const char *UPDT_FLASH_BACKUP_KEPT_MARK = "rollback-failed";
// What a failed rollback says, in the mark, the update log and the message file; the path of
// "b@ckup" fills in.
inline constexpr const char *UPDT_ROLLBACK_FAILED_FORMAT =
    "The flash could not be rolled back. Its backup is kept in %s.";

// Makes "b@ckup" anew and copies each listed partition's device into "b@ckup/mtd_<name>" with
// /bin/dd; the progress line goes from P 30 up by 5 per partition. 0, or -1 at the first failure.
int UPDTBackupOldPartition(const FIS_DIR_ENTRY *pRecords, int count);
// Undoes what the last UPDTDoPatch changed (updt::FlashWriteTrail()), in the inverse of its order:
// each partition it began is moved back to where the records (the FIS directory as read before the
// update) put it, erased, given its backup, read back against the backup and entered with its old
// record; a record it only rewrote gets its old one back. Nothing else is touched. 0 when all of it
// went back; -1 when any of it did not, after the rest has been put back, and "b@ckup" is then
// marked as kept (UPDTMarkFlashBackupKept), while the stop signals are still held.
int UPDTRollBack(const FIS_DIR_ENTRY *pRecords, int count);

// Marks "b@ckup" as kept after a failed rollback: the file UPDT_FLASH_BACKUP_KEPT_MARK inside it,
// holding szWhy, made durable after the saved images. 0 (also when the mark is there already), or
// -1 (logged).
int UPDTMarkFlashBackupKept(const char *szWhy);
// Whether "b@ckup" in the patch directory carries that mark, as a run of this program writes it:
// root's file in root's directory, neither of them a link (updt::LookAtKeptMark).
bool UPDTFlashBackupMarkedKept();
// A run that finds the mark must neither remove nor overwrite that backup: this says so in the
// system log, the update log and the message file (with what to remove to update again once the
// flash is restored) and returns -1; without the mark it returns 0, also when something else stands
// at the mark's name (logged).
int UPDTRefuseKeptFlashBackup();
