// The flash-update stage of an update run (stage letter P): the driver buffer, the patch's bootloader
// script, the eMMC boot files and the MTD partitions, in that order, with the progress values between
// the engines and what each failure means for the rest of the run.
#pragma once

#include "update_run.h"

inline constexpr const char *UPDT_NO_FLASH_MARKER = "noflashupdate";
inline constexpr const char *UPDT_BOOTLOADER_SCRIPT = "uboot_do_upd.sh";
inline constexpr const char *UPDT_EMMC_BOOT_DEVICE = "/dev/sda4";
inline constexpr const char *UPDT_REBOOT_MESSAGE = "Please reboot the system and upgrade immediately.";

// Where the run goes on after the flash-update stage.
enum UPDT_STAGE_NEXT {
    UPDT_NEXT_POST_ACTION,   // finished (on the boot-partition path possibly with 21 set)
    UPDT_NEXT_ROLLBACK,      // writing the flash failed, or the boot files never verified
    UPDT_NEXT_FAILURE_TAIL,  // the current directory could not be opened again
    UPDT_NEXT_CLEANUP,       // any other failure
};

// Runs the stage; sets the run's result code and letter on failure.
UPDT_STAGE_NEXT UPDTFlashUpdateStage(UPDT_RUN *pRun);

// Derives the patch directory from the start path (its directory part, or "upd@te" on the data
// volume when it has none), enters it and makes gszPatchDir its absolute path. 0, or -1 (logged).
// A start path too long for gszPatchDir is refused: cut, it would name an ancestor of the patch; so
// is a directory whose absolute path cannot be had.
int UPDTEnterPatchDir(const char *szStartPath);
// Enters the patch directory again by the absolute path UPDTEnterPatchDir found. 0, or -1 (logged).
int UPDTReenterPatchDir();

// The vendor system call that reserves (1) or releases (0) the MTD driver's buffer. 0, also when the
// kernel lacks the call (ENOSYS, logged); -1 on any other failure.
int UPDTSetMtdDriverBuffer(int reserve);
// Runs the patch's bootloader script from the current directory when there is one. Its exit status
// is not judged; -1 only when it could not be run at all.
int KESTRedBootUpdCheckAndApply();
// Mounts the eMMC boot partition at "/tmp/bootmnt" unless it is mounted there already. 0, or -1
// (logged) when it is not mounted afterwards; the mount point must be a real directory owned by root.
int UPDTMountBootPartition();
// Puts the boot files this run installed on an eMMC model back from their backup, on the boot
// partition, which is mounted for it unless bMounted, and unmounted afterwards. A file that cannot
// be put back (or a partition that cannot be mounted) is told in the system log, the update log and
// the message file, which name the backup to restore from; that backup is kept. 0, or -1 when not
// every file went back.
int UPDTRestoreBootFiles(int bMounted);
