// The flash-update stage: tables by model, the driver buffer, the bootloader script, the eMMC boot
// files, then the MTD partitions (FIS directory, patch table, backup, write).
#include "flash_stage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

#include "command.h"
#include "emmc_boot.h"
#include "internal/child.h"
#include "internal/files.h"
#include "internal/stop_signals.h"
#include "flash_backup.h"
#include "flash_table.h"
#include "flash_write.h"
#include "kest/boot.h"
#include "kest/fs.h"
#include "kest/keyvalue.h"
#include "kest/log.h"
#include "kest/mtd.h"
#include "patch_images.h"
#include "result_codes.h"
#include "settings.h"
#include "status_files.h"

namespace {

// The appliance kernel's own call for the MTD driver's buffer; other kernels answer ENOSYS.
constexpr long kMtdDriverBufferSyscall = 405;
constexpr int kBootVerifyAttempts = 5;
constexpr unsigned kBootSettleSeconds = 5;

void WriteRebootMessage()
{
    updt::SetOwnKeyValue(UPDT_MESSAGE_FILE, UPDT_MESSAGE_KEY, UPDT_REBOOT_MESSAGE, UPDT_MESSAGE_FORMAT);
}

// "/tmp" is writable by everyone: a link or another user's directory planted at the mount point would
// put the boot partition wherever its owner wants. A root-owned directory in the sticky "/tmp" cannot
// be renamed or removed by anyone else, so what is checked here is what gets mounted on.
bool IsSafeMountPoint(const char *szPath)
{
    struct stat st {};
    if (lstat(szPath, &st) != 0) {
        ZEMRA_LOG_ERR("cannot examine [%s] [%m]", szPath);
        return false;
    }
    if (!S_ISDIR(st.st_mode) || st.st_uid != 0) {
        ZEMRA_LOG_ERR("[%s] is not a directory of root, refusing to mount on it", szPath);
        return false;
    }
    return true;
}

void LoadTable(UPDT_PATCH_INFO *pTable, int *pCount, const UPDT_PATCH_INFO *pTemplate, int rows)
{
    memset(pTable, 0, sizeof(UPDT_PATCH_INFO) * UPDT_PATCH_TABLE_ROWS);
    memcpy(pTable, pTemplate, sizeof(UPDT_PATCH_INFO) * rows);
    *pCount = rows;
}

void UnmountBoot() { UPDTUmount(UPDT_BOOT_MOUNT); }

// What the run says when the boot files could not be put back: they are neither the old ones nor
// the new ones, and their saved copies are the only good ones left.
constexpr const char *kBootRestoreFailedFormat = "The boot files could not be restored. Their backup is kept in %s.";

void TellBootFilesKept()
{
    char szBackup[512];
    snprintf(szBackup, sizeof szBackup, "%s/%s", gszVolumePath, UPDT_BOOT_BACKUP_DIR);
    ZEMRA_LOG_ERR("keep %s: the boot files could not be restored", szBackup);
    char szMessage[sizeof szBackup + 128];
    snprintf(szMessage, sizeof szMessage, kBootRestoreFailedFormat, szBackup);
    UPDTLogUpdate(szMessage);
    UPDTAddMessage(szMessage);
    // Marked, so that no later run's backup removes or overwrites it.
    KESTBootMarkBackupKept(szMessage);
}

// The boot files' rows of an eMMC model, on the boot partition mounted from here to the end of
// their install.
UPDT_STAGE_NEXT EmmcBootRows(UPDT_RUN &run)
{
    if (UPDTMountBootPartition() != 0) {
        // Installing into the bare directory would report boot files that the partition never got.
        ZEMRA_LOG_ERR("failed to mount %s on %s, boot files left as they are", UPDT_EMMC_BOOT_DEVICE, UPDT_BOOT_MOUNT);
        run.Fail(UPDT_ERR_NO_SPACE, 'P');
        return UPDT_NEXT_CLEANUP;
    }

    UPDTSetProgress('P', 10);
    if (KESTBootInitPatch(gEmmcPatchTable, gEmmcPatchCount) < 0) {
        ZEMRA_LOG_ERR("Fail to initialize patch info");
        UnmountBoot();
        run.Fail(UPDT_ERR_PATCH_TABLE, 'P');
        return UPDT_NEXT_CLEANUP;
    }
    return UPDT_NEXT_POST_ACTION;
}

// The boot files of an eMMC model saved, installed and verified, on the boot partition that
// EmmcBootRows mounted; it is unmounted on every way out.
UPDT_STAGE_NEXT EmmcBootFiles(UPDT_RUN &run)
{
    // From the boot files' backup to the end of the run a request to stop waits: the boot files are
    // saved, installed and put back whole, and the run then ends as the step it came in fails.
    updt::HoldStopSignals();
    UPDTSetProgress('P', 20);
    if (!gIsGroupUpdate) {
        const bool saved = KESTBootBackupPatch(gEmmcPatchTable, gEmmcPatchCount) >= 0;
        if (!saved) ZEMRA_LOG_ERR("failed to backup images");
        // Nothing is installed yet: nothing to put back.
        const int stop = updt::StopSignalCame();
        if (stop != 0) ZEMRA_LOG_ERR("stopped by signal %d while the boot files were backed up", stop);
        if (!saved || stop != 0) {
            UnmountBoot();
            run.Fail(UPDT_ERR_BACKUP, 'P');
            return UPDT_NEXT_CLEANUP;
        }
    }
    UPDTSetProgress('P', 30);
    if (KESTBootInstallPatch(gEmmcPatchTable, gEmmcPatchCount, run.isSmallUpdate) != 0) {
        ZEMRA_LOG_ERR("failed to install images");
        UPDTRestoreBootFiles(1);
        run.Fail(UPDT_ERR_NO_SPACE, 'P');
        return UPDT_NEXT_CLEANUP;
    }
    UPDTSetProgress('P', 40);
    if (KESTBootVerifyPatch(UPDT_BOOT_MOUNT) != 0) {
        ZEMRA_LOG_ERR("failed to verify images");
        UPDTRestoreBootFiles(1);
        run.Fail(UPDT_ERR_BOOT_VERIFY, 'P');
        return UPDT_NEXT_CLEANUP;
    }
    // A stop during the install ends the run as a failed install does. A group update has no
    // backup to go back to: it goes on, and the flash write ends it, wholly new.
    if (const int stop = gIsGroupUpdate ? 0 : updt::StopSignalCame(); stop != 0) {
        ZEMRA_LOG_ERR("stopped by signal %d while the boot files were installed", stop);
        UPDTRestoreBootFiles(1);
        run.Fail(UPDT_ERR_NO_SPACE, 'P');
        return UPDT_NEXT_CLEANUP;
    }
    UPDTSetProgress('P', 50);
    UnmountBoot();
    return UPDT_NEXT_POST_ACTION;
}

// The MTD partitions' table: the FIS directory becomes the run's records, the table is filled from
// them and the patch's images, and every file the run will write or stage is checked against the
// patch's list. Nothing is changed here: on an eMMC model this comes before the boot files are
// saved or installed, so that a patch these checks refuse never reaches the boot partition.
UPDT_STAGE_NEXT MtdTable(UPDT_RUN &run)
{
    int bytes = 0;
    if (KESTMTDGetPartitionInfo(gszDevMtdPartition, nullptr, 0, &bytes) < 0) {
        ZEMRA_LOG_ERR("fail to get partition info");
        run.Fail(UPDT_ERR_FIS_READ, 'P');
        return UPDT_NEXT_CLEANUP;
    }
    auto *pRecords = static_cast<FIS_DIR_ENTRY *>(malloc(static_cast<size_t>(bytes)));
    if (pRecords == nullptr) {
        ZEMRA_LOG_ERR("malloc fail, errno = %d, %s", errno, strerror(errno));
        run.Fail(UPDT_ERR_BOOT_VERIFY, 'P');
        return UPDT_NEXT_CLEANUP;
    }
    run.pRecords = pRecords;  // the cleanup releases it on every path from here
    const int count = KESTMTDGetPartitionInfo(gszDevMtdPartition, pRecords, bytes, &bytes);
    if (count < 0) {
        ZEMRA_LOG_ERR("fail to get partition info");
        run.Fail(UPDT_ERR_FIS_READ, 'P');
        return UPDT_NEXT_CLEANUP;
    }
    run.recordCount = count;

    ZEMRA_LOG_ERR("number of partitions = [%d]", count);
    for (int i = 0; i < count; ++i) {
        const std::string_view name = kest::FisEntryName(pRecords[i]);
        ZEMRA_LOG_ERR("[%.*s]  0x%08X  0x%08X  0x%08X\n", static_cast<int>(name.size()), name.data(), pRecords[i].start,
                      pRecords[i].size, pRecords[i].datalen);
    }

    // The eMMC model's bar shows 60 only once its boot files are in: the table is filled earlier.
    if (!gIsEmmcBoot) UPDTSetProgress('P', 10);
    if (UPDTInitPatchInfo(pRecords, count) < 0) {
        ZEMRA_LOG_ERR("fail to initialize patch info ");
        run.Fail(UPDT_ERR_PATCH_TABLE, 'P');
        return UPDT_NEXT_CLEANUP;
    }
    // The images to be written and the archives to be staged, against their lines in the patch's
    // list, while nothing is changed.
    if (UPDTCheckPatchFiles(!run.isSmallUpdate && !gIsGroupUpdate) != 0) {
        run.Fail(UPDT_ERR_BOOT_VERIFY, 'P');
        return UPDT_NEXT_CLEANUP;
    }
    return UPDT_NEXT_POST_ACTION;
}

// The MTD partitions backed up and written, from the table MtdTable filled.
UPDT_STAGE_NEXT MtdPartitions(UPDT_RUN &run)
{
    const FIS_DIR_ENTRY *pRecords = run.pRecords;
    const int count = run.recordCount;
    if (gIsEmmcBoot) UPDTSetProgress('P', 60);
    // From the backup on (on an eMMC model, from the boot files' backup) to the end of the run, a
    // request to stop waits until the flash is as it was or, after the partition being written and
    // the rollback, back as it was; only then does the run end, as failed.
    updt::HoldStopSignals();
    UPDTSetProgress('P', gIsEmmcBoot ? 70 : 20);
    if (!gIsGroupUpdate) {
        const bool saved = UPDTBackupOldPartition(pRecords, count) >= 0;
        if (!saved) ZEMRA_LOG_ERR("fail to backup old patch info ");
        // A stop during the backup ends the run as a backup that did not complete does: nothing
        // is erased yet, so there is nothing to roll back.
        const int stop = updt::StopSignalCame();
        if (stop != 0) ZEMRA_LOG_ERR("stopped by signal %d while the flash was backed up", stop);
        if (!saved || stop != 0) {
            run.Fail(UPDT_ERR_BACKUP, 'P');
            return UPDT_NEXT_CLEANUP;
        }
    }
    UPDTSetProgress('P', gIsEmmcBoot ? 80 : 60);
    const bool written = UPDTDoPatch(pRecords, count) >= 0;
    if (!written) ZEMRA_LOG_ERR("fail to patch new binaries!!");
    // A finished write is still rolled back: the update it belongs to was not completed.
    const int stop = updt::StopSignalCame();
    if (stop != 0) ZEMRA_LOG_ERR("stopped by signal %d while the flash was written", stop);
    if (written && stop == 0) return UPDT_NEXT_POST_ACTION;
    run.Fail(UPDT_ERR_VERSION_PATH, 'P');
    return UPDT_NEXT_ROLLBACK;
}

// Models with separate boot partitions: each write to the boot device happens between an unlock and
// a lock, and the installed files are verified after the device has settled.
UPDT_STAGE_NEXT BootPartitionPath(UPDT_RUN &run)
{
    if (KESTBootUnlock() != 0) {
        ZEMRA_LOG_ERR("fail to unlock boot partition");
        run.Fail(UPDT_ERR_BOOT_VERIFY, 'P');
        return UPDT_NEXT_CLEANUP;
    }
    UPDTSetProgress('P', 10);
    if (KESTBootInitPatch(gFlashPatchTable, gFlashPatchCount) != 0) {
        ZEMRA_LOG_ERR("fail to initialize patch info");
        KESTBootLock();
        run.Fail(UPDT_ERR_PATCH_TABLE, 'P');
        return UPDT_NEXT_CLEANUP;
    }
    UPDTSetProgress('P', 30);
    if (!gIsGroupUpdate && KESTBootBackupPatch(gFlashPatchTable, gFlashPatchCount) != 0) {
        ZEMRA_LOG_ERR("failed to backup images");
        KESTBootLock();
        run.Fail(UPDT_ERR_BACKUP, 'P');
        return UPDT_NEXT_CLEANUP;
    }
    UPDTSetProgress('P', 40);
    for (int attempt = 0;; ++attempt) {
        if (KESTBootInstallPatch(gFlashPatchTable, gFlashPatchCount, run.isSmallUpdate) != 0) {
            ZEMRA_LOG_ERR("failed to install images");
            if (!gIsGroupUpdate) KESTBootRestorePatch(gFlashPatchTable, gFlashPatchCount);
            KESTBootLock();
            run.Fail(UPDT_ERR_NO_SPACE, 'P');
            return UPDT_NEXT_CLEANUP;
        }
        UPDTSetProgress('P', 60);
        if (run.isSmallUpdate) break;
        KESTBootLock();
        sleep(kBootSettleSeconds);
        if (KESTBootUnlock() != 0) {
            ZEMRA_LOG_ERR("fail to unlock boot partition");
            run.Fail(UPDT_ERR_BOOT_VERIFY, 'P');
            return UPDT_NEXT_CLEANUP;
        }
        if (KESTBootVerifyPatch(UPDT_BOOT_MOUNT) == 0) break;
        ZEMRA_LOG_ERR("failed to verify images, retry %d", attempt);
        if (gIsGroupUpdate) {
            KESTBootLock();
            run.Fail(UPDT_ERR_BOOT_VERIFY, 'P');
            return UPDT_NEXT_CLEANUP;
        }
        if (attempt + 1 == kBootVerifyAttempts) {
            KESTBootLock();
            run.Fail(UPDT_ERR_BOOT_VERIFY, 'P');
            return UPDT_NEXT_ROLLBACK;
        }
    }
    UPDTSetProgress('P', 70);
    if (KESTBootLock() != 0) {
        // The files are written; the run's finish sends a failed lock to the rollback.
        ZEMRA_LOG_ERR("fail to lock boot partition");
        run.Fail(UPDT_ERR_BOOT_VERIFY, 'P');
    }
    UPDTSetProgress('P', 80);
    UPDTSetProgress('P', 100);
    ZEMRA_LOG_ERR("==== Finish flash update ====");
    return UPDT_NEXT_POST_ACTION;
}

}  // namespace

int UPDTEnterPatchDir(const char *szStartPath)
{
    const char *start = szStartPath ? szStartPath : "";
    memset(gszPatchDir, 0, sizeof gszPatchDir);
    if (strlen(start) >= sizeof gszPatchDir) {
        ZEMRA_LOG_ERR("fail to chdir, errno = %d, %s", ENAMETOOLONG, strerror(ENAMETOOLONG));
        return -1;
    }
    snprintf(gszPatchDir, sizeof gszPatchDir, "%s", start);
    if (char *slash = strrchr(gszPatchDir, '/')) {
        *slash = '\0';
    } else {
        snprintf(gszPatchDir, sizeof gszPatchDir, "%s/upd@te", gszVolumePath);
    }
    if (chdir(gszPatchDir) != 0) {
        ZEMRA_LOG_ERR("fail to chdir, errno = %d, %s", errno, strerror(errno));
        return -1;
    }
    if (getcwd(gszPatchDir, sizeof gszPatchDir) == nullptr) {
        // A relative name would mean another directory to every command that runs elsewhere (the
        // removal of "b@ckup" runs from "/"), and the flash stage could not come back here by it.
        ZEMRA_LOG_ERR("fail to getcwd, errno = %d, %s", errno, strerror(errno));
        return -1;
    }
    return 0;
}

int UPDTReenterPatchDir()
{
    if (chdir(gszPatchDir) != 0) {
        ZEMRA_LOG_ERR("fail to chdir, errno = %d, %s", errno, strerror(errno));
        return -1;
    }
    return 0;
}

int UPDTSetMtdDriverBuffer(int reserve)
{
    // The call takes one argument; the other argument registers are passed as zeros, not as whatever
    // they held. On a kernel without the appliance's call, 405 may be another call (clock_adjtime64 on
    // 32-bit ARM) that then reads a null pointer and refuses.
    if (syscall(kMtdDriverBufferSyscall, static_cast<long>(reserve), 0L, 0L, 0L, 0L, 0L) == 0) return 0;
    const int err = errno;
    ZEMRA_LOG_ERR("fail to malloc mtd driver buffer, error = %d, %s", err, strerror(err));
    return err == ENOSYS ? 0 : -1;
}

int KESTRedBootUpdCheckAndApply()
{
    if (access(UPDT_BOOTLOADER_SCRIPT, F_OK) != 0) {
        ZEMRA_LOG_ERR("%s(%d): Skip bootloader update, no %s exists", __func__, __LINE__, UPDT_BOOTLOADER_SCRIPT);
        return 0;
    }
    char szCmd[256];
    snprintf(szCmd, sizeof szCmd, "/bin/sh %s", UPDT_BOOTLOADER_SCRIPT);
    // The script is the patch's own; only whether it could be run at all counts.
    if (updt::RunShell(szCmd) < 0) {
        ZEMRA_LOG_ERR("%s(%d):Execute %s Error", __func__, __LINE__, szCmd);
        return -1;
    }
    return 0;
}

int UPDTMountBootPartition()
{
    char szCmd[256];
    snprintf(szCmd, sizeof szCmd, "/bin/mkdir -p %s > /dev/null 2>&1", UPDT_BOOT_MOUNT);
    if (!updt::ChildEnd(updt::RunShell(szCmd)).Succeeded()) {
        ZEMRA_LOG_ERR("Fail to make directory [%s]", UPDT_BOOT_MOUNT);
        return -1;
    }
    if (!IsSafeMountPoint(UPDT_BOOT_MOUNT)) return -1;

    FS_INFO *pInfo = nullptr;
    KESTFSInfoGet(UPDT_BOOT_MOUNT, &pInfo);
    std::unique_ptr<FS_INFO, decltype(&KESTFSInfoFree)> info(pInfo, &KESTFSInfoFree);
    if (info && strcmp(info->szDevice, UPDT_EMMC_BOOT_DEVICE) == 0) {
        ZEMRA_LOG_ERR("root [%s] is already mounted on [%s]", UPDT_EMMC_BOOT_DEVICE, UPDT_BOOT_MOUNT);
        return 0;
    }
    snprintf(szCmd, sizeof szCmd, "/bin/mount %s %s %s", "", UPDT_EMMC_BOOT_DEVICE, UPDT_BOOT_MOUNT);
    if (!updt::ChildEnd(updt::RunShell(szCmd)).Succeeded()) {
        ZEMRA_LOG_ERR("Fail to mount volume [%s] on [%s]", UPDT_EMMC_BOOT_DEVICE, UPDT_BOOT_MOUNT);
        return -1;
    }
    return 0;
}

int UPDTRestoreBootFiles(int bMounted)
{
    int restored = -1;
    if (bMounted || UPDTMountBootPartition() == 0) {
        restored = KESTBootRestorePatch(gEmmcPatchTable, gEmmcPatchCount);
        UnmountBoot();
    } else {
        // Restored into the bare mount point, the old files would never reach the partition.
        ZEMRA_LOG_ERR("boot files not restored: %s cannot be mounted", UPDT_BOOT_MOUNT);
    }
    // A group update has no backup to name: its restore only says what it left.
    if (restored != 0 && !gIsGroupUpdate) TellBootFilesKept();
    return restored;
}

UPDT_STAGE_NEXT UPDTFlashUpdateStage(UPDT_RUN *pRun)
{
    UPDT_RUN &run = *pRun;
    ZEMRA_LOG_ERR("==== Start flash update ====");

    if (run.bootPartitionsExist) {
        LoadTable(gFlashPatchTable, &gFlashPatchCount, gBootImagePatchTemplate, UPDT_BOOT_IMAGE_ROWS);
        ZEMRA_LOG_ERR("The KestBoot partitions exist.");
    } else {
        if (gIsEmmcBoot) {
            LoadTable(gEmmcPatchTable, &gEmmcPatchCount, gBootImagePatchTemplate, UPDT_BOOT_IMAGE_ROWS);
            ZEMRA_LOG_ERR("The Emmc exist.");
        }
        snprintf(gszDevMtdPartition, sizeof gszDevMtdPartition, "%s", "/dev/mtd5");
        LoadTable(gFlashPatchTable, &gFlashPatchCount, gMtdPatchTemplate, UPDT_MTD_PATCH_ROWS);
        memcpy(gMtdDeviceTable, gMtdDeviceTemplate, sizeof gMtdDeviceTable);
        ZEMRA_LOG_ERR("This is junior, gszDevMtdPartition=[%s]", gszDevMtdPartition);
    }

    const int fd = open(".", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        ZEMRA_LOG_ERR("fail to open current directory. errno=%d, %s", errno, strerror(errno));
        run.Fail(UPDT_ERR_OPEN_CWD, 'A');
        return UPDT_NEXT_FAILURE_TAIL;
    }
    if (run.dirFd >= 0) close(run.dirFd);
    run.dirFd = fd;

    // The start path may be relative to the directory the run started from, which is no longer the
    // current one: only the path found on entering names the directory that was checked.
    if (UPDTReenterPatchDir() != 0) {
        run.Fail(UPDT_ERR_ENTER_PATCH_DIR, 'A');
        return UPDT_NEXT_CLEANUP;
    }
    UPDTSetProgress('A', 10);

    if (UPDTSetMtdDriverBuffer(1) != 0) {
        run.Fail(UPDT_ERR_DRIVER_BUFFER, 'A');
        WriteRebootMessage();
        return UPDT_NEXT_CLEANUP;
    }
    UPDTSetProgress('P', 0);

    // A backup kept after a failed rollback or restore is the only good copy of the flash or of the
    // boot files: this run ends before it changes anything, and the backups stay as they are.
    const bool flashKept = UPDTRefuseKeptFlashBackup() != 0;
    if (KESTBootRefuseKeptBackup() != 0 || flashKept) {
        run.Fail(UPDT_ERR_BACKUP, 'P');
        return UPDT_NEXT_CLEANUP;
    }

    if (KESTRedBootUpdCheckAndApply() != 0) {
        ZEMRA_LOG_ERR("fail to check if the uboot update is needed");
        run.Fail(UPDT_ERR_PATCH_TABLE, 'P');
        return UPDT_NEXT_CLEANUP;
    }

    if (run.bootPartitionsExist) return BootPartitionPath(run);

    // Every check that can refuse the patch comes before the first change.
    if (gIsEmmcBoot) {
        if (const UPDT_STAGE_NEXT next = EmmcBootRows(run); next != UPDT_NEXT_POST_ACTION) return next;
    }
    if (const UPDT_STAGE_NEXT next = MtdTable(run); next != UPDT_NEXT_POST_ACTION) {
        if (gIsEmmcBoot) UnmountBoot();
        return next;
    }
    if (gIsEmmcBoot) {
        const UPDT_STAGE_NEXT next = EmmcBootFiles(run);
        if (next != UPDT_NEXT_POST_ACTION) return next;
    }
    const UPDT_STAGE_NEXT next = MtdPartitions(run);
    // The boot files are new by now: a failure that ends the run before the flash is written puts
    // them back, so that the appliance is wholly old (the run's rollback does it after a write). A
    // group update saved nothing to put back.
    if (next == UPDT_NEXT_CLEANUP && gIsEmmcBoot && !gIsGroupUpdate) UPDTRestoreBootFiles(0);
    if (next != UPDT_NEXT_POST_ACTION) return next;

    run.result = 0;
    UPDTSetProgress('P', 100);
    ZEMRA_LOG_ERR("==== Finish flash update ====");
    return UPDT_NEXT_POST_ACTION;
}
