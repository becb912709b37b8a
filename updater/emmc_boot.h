// The boot files of models that boot from eMMC: the kernel, the initial RAM disk and the optional
// "vendor" file are plain files on the boot partition "/dev/sda4" (mounted at "/tmp/bootmnt"), beside
// that partition's own "checksum.kest". These operations work on rows of a boot-file patch table
// (gEmmcPatchTable) with the patch directory as the current directory.
#pragma once

#include "flash_table.h"

inline constexpr const char *UPDT_BOOT_MOUNT = "/tmp/bootmnt";
// Below the data volume: the installed boot files saved before they are overwritten.
inline constexpr const char *UPDT_BOOT_BACKUP_DIR = "kestb@ckup";
// Inside "kestb@ckup": the mark of a backup kept after a failed restore, the only good copy of the
// boot files that were installed.
inline constexpr const char *UPDT_BOOT_BACKUP_KEPT_MARK = "restore-failed";

// Marks the rows whose file the patch holds for update and sets their datalen (allocated size).
// 0, or -1 when a mandatory file is missing or a file cannot be examined.
int KESTBootInitPatch(UPDT_PATCH_INFO *pRows, int count);
// Copies the installed files of the rows to update (under each of a row's two names) and the boot
// partition's checksum list into "kestb@ckup" on the data volume, a directory only root can enter
// (anything at that name that is no directory of root's is refused; root's directory that others
// could enter is made anew), and keeps the copies open for the restore; a file not on the boot
// partition is recorded as absent.
// 0, or -1 when the directory cannot be had or a file that is there cannot be saved (the files
// after it are then left unrecorded).
int KESTBootBackupPatch(UPDT_PATCH_INFO *pRows, int count);
// Copies the rows' files onto the boot partition and, unless bSmallUpdate, replaces its checksum
// list by the patch list's lines of those files, all of which are found before the first file is
// copied (-1 when a row has none, or when no line was collected). 0; -1; or the result code of an
// unreadable version record.
int KESTBootInstallPatch(UPDT_PATCH_INFO *pRows, int count, int bSmallUpdate);
// Puts back on the boot partition, under each of a row's names, the bytes that this process's
// backup saved (and the checksum list), and removes the files that were not there before. A row the
// backup did not record (no backup in this run, or one that stopped before it), or whose saved copy
// no longer holds the bytes saved, is left alone and counts as not restored. Tries every row; 0
// when all were restored, else -1.
int KESTBootRestorePatch(UPDT_PATCH_INFO *pRows, int count);
// Marks this process's backup directory as kept after a failed restore: the file
// UPDT_BOOT_BACKUP_KEPT_MARK inside it, holding szWhy, made durable after the saved copies. 0 (also
// when the mark is there already), or -1 (logged).
int KESTBootMarkBackupKept(const char *szWhy);
// A run that finds "kestb@ckup" on the data volume marked as kept (as this program writes the mark:
// root's file in root's directory, neither of them a link) must neither remove nor overwrite it:
// this says so in the system log, the update log and the message file, with what to remove to
// update again once the boot files are restored, and returns -1. Otherwise 0 (something else at
// the mark's name is logged and ignored).
int KESTBootRefuseKeptBackup();
// Verifies a directory against its "checksum.kest". 0, or -1.
int KESTBootVerifyPatch(const char *szDir);
