// Saving every MTD partition of the FIS directory into the patch directory's "b@ckup" before the
// flash is written, and putting back the partitions the update was to write after a failure.
#pragma once

struct FIS_DIR_ENTRY;

inline constexpr const char *UPDT_FLASH_BACKUP_DIR = "b@ckup";

// Makes "b@ckup" anew and copies each listed partition's device into "b@ckup/mtd_<name>" with
// /bin/dd; the progress line goes from P 30 up by 5 per partition. 0, or -1 at the first failure.
int UPDTBackupOldPartition(const FIS_DIR_ENTRY *pRecords, int count);
// For every row of gFlashPatchTable marked for writing: moves the partition back to where the
// records (the FIS directory as read before the update) put it, erases it, copies its backup in,
// reads it back against the backup and rewrites its FIS directory entry. 0; -1 at the first failure
// of those steps; -1 also when a partition does not read back as saved, after the remaining
// partitions have been put back.
int UPDTRollBack(const FIS_DIR_ENTRY *pRecords, int count);
