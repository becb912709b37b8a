// The boot files of models that boot from eMMC: the kernel, the initial RAM disk and the optional
// "vendor" file are plain files on the boot partition "/dev/sda4" (mounted at "/tmp/bootmnt"), beside
// that partition's own "checksum.kest". These operations work on rows of a boot-file patch table
// (gEmmcPatchTable) with the patch directory as the current directory.
#pragma once

#include "flash_table.h"

inline constexpr const char *UPDT_BOOT_MOUNT = "/tmp/bootmnt";
// Below the data volume: the installed boot files saved before they are overwritten.
inline constexpr const char *UPDT_BOOT_BACKUP_DIR = "kestb@ckup";

// Marks the rows whose file the patch holds for update and sets their datalen (allocated size).
// 0, or -1 when a mandatory file is missing or a file cannot be examined.
int KESTBootInitPatch(UPDT_PATCH_INFO *pRows, int count);
// Copies the installed files of the rows to update, and the boot partition's checksum list, into
// "kestb@ckup" on the data volume. 0, or -1 when the directory cannot be created.
int KESTBootBackupPatch(UPDT_PATCH_INFO *pRows, int count);
// Copies the rows' files onto the boot partition and, unless bSmallUpdate, replaces its checksum
// list by the patch list's lines of those files. 0; -1; or the result code of an unreadable
// version record.
int KESTBootInstallPatch(UPDT_PATCH_INFO *pRows, int count, int bSmallUpdate);
// Puts the backed-up files (and checksum list) back on the boot partition; a file that had no
// backup is removed. Tries every row; 0 when all were restored, else -1.
int KESTBootRestorePatch(UPDT_PATCH_INFO *pRows, int count);
// Verifies a directory against its "checksum.kest". 0, or -1.
int KESTBootVerifyPatch(const char *szDir);
