// The updater's entry point: the command line and its modes, and the update run with its one result
// code and stage letter, its rollback, cleanup and failure tail.
#include <fcntl.h>
#include <getopt.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "command.h"
#include "emmc_boot.h"
#include "flash_backup.h"
#include "flash_stage.h"
#include "flash_table.h"
#include "internal/child.h"
#include "internal/files.h"
#include "internal/paths.h"
#include "internal/stop_signals.h"
#include "kest/boot.h"
#include "kest/conf.h"
#include "kest/err.h"
#include "kest/keyvalue.h"
#include "kest/list.h"
#include "kest/log.h"
#include "kest/proc.h"
#include "kest/servicecfg.h"
#include "kest/volume.h"
#include "patch_analysis.h"
#include "patch_images.h"
#include "post_action.h"
#include "precheck.h"
#include "result_codes.h"
#include "settings.h"
#include "status_files.h"
#include "update_run.h"
#include "updater_hook.h"
#include "version_check.h"
#include "version_info.h"
#include "version_records.h"

namespace {

constexpr const char *kOptions = "hgxspv:r:d:a:f:b:k:l:";
constexpr const char *kNcqScript = "/usr/kest/etc/rc.d/J30DisableNCQ.sh";
constexpr const char *kSysVersionFile = updt::path::kSysVersion;
constexpr const char *kRecoverPatchDir = updt::path::kPatchCopyDir;
// Installs from this build leave "nvx-upgrade" among the package services' custom entries.
constexpr const char *kBuildWithUpgradeReason = "7135";
constexpr const char *kUpgradeReasonEntry = "nvx-upgrade";
constexpr int kRefusedOption = -21;
// The code of a failed rollback is that of the failed write; this says what it left behind.
constexpr const char *kRollbackFailedFormat = UPDT_ROLLBACK_FAILED_FORMAT;

// What the command line asks for besides the globals.
struct Settings {
    char szRecoveryRoot[32] = "";
    int isSmallUpdate = 0;
    int isDiskCheck = 0;
    int isRecovery = 0;
    int isPreCheck = 0;
    int isPreHook = 0;
    int isPostHook = 0;
    int isDecompress = 0;
    int isFinalS = 0;
};

void Usage()
{
    puts("updater: installs the system update found in the directory it is started from");
    puts("updater [-h] [[-g][-v vol][-x]] [-d vol] [-a] [-k type]");
    puts(" -g: for group update");
    puts(" -v: specify an avaible volume for upgrade task.");
    puts(" -x: decompress hda1.tgz to KestUpgrade.tar, default to mv hda1.tgz to KestUpgrade.tar.gz");
    puts(" -d: specify an upd@ter path and check version of system on disk.");
    puts(" -a: check the recover patch is available or not.");
    puts(" -k: execute pre/post hook");
}

int UPDTDiskCheck()
{
    char szDevPath[32] = "";
    KESTDiskSysDevicePathGet(szDevPath, sizeof szDevPath);
    int result = 0;
    if (UPDTMountRootPartition(szDevPath) != 0) {
        ZEMRA_LOG_ERR("fail to mount root partition at %s", UPDT_ROOT_MOUNT);
        result = UPDT_ERR_MOUNT_ROOT;
    } else {
        UPDT_SYS_INFO sys{};
        UPDT_PATCH_VERSION patch{};
        int err = 0;
        // A disk without a readable system has nothing the patch could be refused for.
        if (UPDTGetSysInfo(UPDT_ROOT_MOUNT, &sys, &err) >= 0) {
            err = 0;
            if (UPDTGetPatchInfo(gszVolumePath, &patch, &err) < 0) {
                result = err;
            } else if (UPDTCheckVersion(&sys, &patch, 1, 1, &err) < 0) {
                result = err;
            }
        }
    }
    UPDTUmount(UPDT_ROOT_MOUNT);
    return result;
}

int UPDTCheckRecoverPatch(const char *szRoot)
{
    char szPath[1024];
    snprintf(szPath, sizeof szPath, "%s%s", szRoot, kRecoverPatchDir);
    if (KESTBootVerifyPatch(szPath) == 0) return 0;
    ZEMRA_LOG_ERR("fail to verify recover patch at %s", szPath);
    return -1;
}

// The identity check of a small update: the patch's "VERSION" must name the installed system.
int UPDTCheckSmallUpdate()
{
    UPDT_SYS_INFO sys{};
    int err = 0;
    if (UPDTGetSysInfo("/", &sys, &err) < 0) return -1;

    char szPath[512];
    snprintf(szPath, sizeof szPath, "%s/%s", gszPatchDir, "VERSION");
    struct stat st {};
    if (stat(szPath, &st) != 0 || st.st_size == 0 || (st.st_mode & 0xF100) != 0x8100) {
        ZEMRA_LOG_ERR("the file [%s] is not exist", szPath);
        return -1;
    }
    char szUnique[129] = "";
    if (ZEMRAFileGetKeyValue(szPath, "unique", szUnique, sizeof szUnique, 0) <= 0) {
        ZEMRA_LOG_ERR("Fail to Read Patch Unique");
        return -1;
    }
    if (strncasecmp(sys.unique, szUnique, 128) != 0) {
        ZEMRA_LOG_ERR("Org Unique = [%s], New Unique=[%s]", sys.unique, szUnique);
        return -1;
    }
    return 0;
}

// After a failed update from the build that marks its package services for the upgrade, the mark is
// taken off again so that the services do not wait for an upgrade that is not coming.
void UPDTResetUpgradeReason()
{
    STR_LIST *pNames = ZEMRAListAlloc(1024);
    STR_LIST *pEntries = ZEMRAListAlloc(1024);
    if (pNames == nullptr || pEntries == nullptr) {
        ZEMRA_LOG_ERR("Failed to alloc list [0x%04X %s:%d]", ZEMRA_ERR_ARGS);
    } else if (ZEMRAServiceEnum(&pNames) < 0) {
        ZEMRA_LOG_ERR("Failed to enum service [0x%04X %s:%d]", ZEMRA_ERR_ARGS);
    } else {
        for (int i = 0; i < pNames->count; ++i) {
            const char *szName = ZEMRAListGet(pNames, i);
            if (szName == nullptr || !ZEMRAServiceIsPackage(szName)) continue;
            ZEMRAListReset(pEntries);
            if (ZEMRAServiceCfgConfigInfoGet(szName, SERVICECFG_KEY_CUSTOM, &pEntries) < 0) {
                ZEMRA_LOG_ERR("Failed to get info of %s [0x%04X %s:%d]", szName, ZEMRA_ERR_ARGS);
                continue;
            }
            const int at = ZEMRAListFind(pEntries, kUpgradeReasonEntry);
            if (at < 0) continue;
            if (ZEMRAListRemove(pEntries, at) == nullptr ||
                ZEMRAServiceCfgConfigInfoSet(szName, SERVICECFG_KEY_CUSTOM, pEntries) < 0) {
                ZEMRA_LOG_ERR("Failed to reset %s [0x%04X %s:%d]", szName, ZEMRA_ERR_ARGS);
            }
        }
    }
    ZEMRAListFree(pNames);
    ZEMRAListFree(pEntries);
}

// The staging comes after the flash write: a volume it cannot write to would fail it only then,
// and the rollback would rewrite the flash a second time. True when the patch has nothing to stage
// or the volume is a directory the run can write to, and no part of the patch is missing because
// an earlier run kept it on the volume.
bool VolumeTakesStaging()
{
    static constexpr const char *kStagedSources[] = {"hda1.tgz", "packages", "indexdb.txz", "kesthdpack_img.txz"};
    bool stages = false;
    for (const char *name : kStagedSources) stages = stages || updt::Exists(std::string(gszPatchDir) + "/" + name);
    // A part that an earlier run could not give back lies on the volume: the patch is not whole.
    if (UPDTRefusePartsKeptOnVolume() != 0) return false;
    if (!stages) return true;
    // Named as the staging names it: a relative volume lies in the patch directory.
    const std::string volume = updt::StagedPath(".");
    struct stat st {};
    const char *why = nullptr;
    if (stat(volume.c_str(), &st) != 0) {
        why = strerror(errno);
    } else if (!S_ISDIR(st.st_mode)) {
        why = strerror(ENOTDIR);
    } else if (access(volume.c_str(), W_OK) != 0) {
        why = strerror(errno);
    }
    if (why == nullptr) return true;
    ZEMRA_LOG_ERR("volume %s is not a writable directory, nothing can be staged there [%s]", gszVolumePath, why);
    return false;
}

void RemoveFlashBackup(bool rollbackFailed)
{
    char szPath[512];
    snprintf(szPath, sizeof szPath, "%s/%s", gszPatchDir, UPDT_FLASH_BACKUP_DIR);
    if (rollbackFailed) {
        // Partitions that did not go back hold neither the old nor the new images: their saved
        // images are the only good copy left, and whoever repairs the flash must learn where.
        ZEMRA_LOG_ERR("keep %s: the flash could not be rolled back", szPath);
        char szMessage[sizeof szPath + 128];
        snprintf(szMessage, sizeof szMessage, kRollbackFailedFormat, szPath);
        UPDTLogUpdate(szMessage);
        UPDTAddMessage(szMessage);
        // Marked, so that no later run takes it for the leftover of a cut run and replaces it.
        UPDTMarkFlashBackupKept(szMessage);
        return;
    }
    if (UPDTFlashBackupMarkedKept()) {
        ZEMRA_LOG_ERR("keep %s: it was kept after a failed rollback", szPath);
        return;
    }
    const int ret = ZEMRAProcExecQuiet("/bin/rm", "-rf", szPath, nullptr, nullptr);
    if (ret != 0) ZEMRA_LOG_ERR("fail to remove %s [%d]", szPath, ret);
}

// Puts the boot files and the partitions back after a failure once the flash was being written.
// True when the flash went back.
bool RollBack(const UPDT_RUN &run)
{
    // Held since the first change against the signals that ask to stop (held here on a model
    // without a hold of its own): the partitions go back first, then the boot files, on the boot
    // partition mounted again for that.
    updt::HoldStopSignals();
    const bool stopBefore = updt::StopSignalCame() != 0;
    bool restored = true;
    if (UPDTRollBack(run.pRecords, run.recordCount) < 0) {
        ZEMRA_LOG_ERR("UPDTRollBack() fail");
        restored = false;
    }
    if (gIsEmmcBoot) UPDTRestoreBootFiles(0);
    if (const int stop = updt::StopSignalCame(); stop != 0 && !stopBefore)
        ZEMRA_LOG_ERR("stopped by signal %d while the flash was rolled back", stop);
    UPDTRemoveUpgradeFiles();
    return restored;
}

// The hold ends with the run: a stop that came once nothing was left to undo found the update
// finishing, and it has finished; none is left to act on its own once the hold is released.
void EndStopSignalHold(const UPDT_RUN &run)
{
    if (!updt::StopSignalsHeld()) return;
    if (const int stop = updt::StopSignalCame(); stop != 0 && run.result == 0)
        ZEMRA_LOG_ERR("stopped by signal %d after the upgrade files were staged: the update is finished", stop);
    updt::ReleaseStopSignals();
}

int FailureTail(const UPDT_RUN &run)
{
    char szBuild[16] = "";
    if (ZEMRAFileGetKeyValue(kSysVersionFile, "buildnumber", szBuild, sizeof szBuild, 0) < 0) {
        ZEMRA_LOG_ERR("Failed to get build number [0x%04X %s:%d]", ZEMRA_ERR_ARGS);
    } else if (strcmp(szBuild, kBuildWithUpgradeReason) == 0) {
        ZEMRA_LOG_ERR("Start reset reason for v.%s ", szBuild);
        UPDTResetUpgradeReason();
    } else {
        ZEMRA_LOG_ERR("No need to reset reason for v.%s ", szBuild);
    }
    char szMessage[128];
    snprintf(szMessage, sizeof szMessage, "Failed to accomplish the update! (errno = %d)", run.result);
    ZEMRA_LOG_ERR("%s", szMessage);
    UPDTLogUpdate(szMessage);
    UPDTSetProgress(run.stage, -run.result);
    return run.result;
}

int UpdateRun(const char *szStartPath, const Settings &settings, int bootPartitionsExist)
{
    UPDT_RUN run;
    run.isSmallUpdate = settings.isSmallUpdate;
    run.bootPartitionsExist = bootPartitionsExist;
    UPDT_PATCH_VERSION patch{};

    run.dirFd = open(".", O_RDONLY | O_CLOEXEC);
    if (run.dirFd < 0) {
        ZEMRA_LOG_ERR("fail to open current directory. errno=%d, %s", errno, strerror(errno));
        run.Fail(UPDT_ERR_OPEN_CWD, 'A');
        return FailureTail(run);
    }

    enum { kCleanup, kRollback, kRemoveBackup, kFailureTail } next = kCleanup;
    bool rollbackFailed = false;
    if (UPDTEnterPatchDir(szStartPath) != 0) {
        run.Fail(UPDT_ERR_ENTER_PATCH_DIR, 'A');
    } else if (settings.isSmallUpdate && UPDTCheckSmallUpdate() != 0) {
        ZEMRA_LOG_ERR("fail to analyze smallupdate Unique");
        run.Fail(UPDT_ERR_UNIQUE_DIFFERS, 'A');
    } else if (int code = (settings.isSmallUpdate || gIsGroupUpdate) ? 0 : UPDTAnalyzePatch(gIsNetInstall, &patch)) {
        ZEMRA_LOG_ERR("fail to analyze, error = %d, %s", code, strerror(errno));
        run.Fail(code, 'A');
    } else if (!settings.isSmallUpdate && !gIsGroupUpdate && !VolumeTakesStaging()) {
        run.Fail(UPDT_ERR_STAGING, 'A');
    } else {
        UPDT_STAGE_NEXT stage = UPDT_NEXT_POST_ACTION;
        char szMarker[512];
        snprintf(szMarker, sizeof szMarker, "%s/%s", gszPatchDir, UPDT_NO_FLASH_MARKER);
        if (access(szMarker, F_OK) == 0) {
            ZEMRA_LOG_ERR("==== Skip flash update ====");
            run.flashSkipped = 1;
            // Nothing is written to the flash, but the archives are still staged for the next boot:
            // they are checked as the flash update checks them.
            if (!settings.isSmallUpdate && !gIsGroupUpdate && UPDTCheckPatchFiles(1) != 0) {
                run.Fail(UPDT_ERR_BOOT_VERIFY, 'C');
                stage = UPDT_NEXT_CLEANUP;
            }
        } else {
            stage = UPDTFlashUpdateStage(&run);
        }

        if (stage == UPDT_NEXT_FAILURE_TAIL) {
            next = kFailureTail;
        } else if (stage == UPDT_NEXT_ROLLBACK) {
            next = kRollback;
        } else if (stage == UPDT_NEXT_POST_ACTION) {
            next = kRemoveBackup;
            UPDTSetProgress('C', 0);
            if (!settings.isSmallUpdate && !gIsGroupUpdate) {
                if (!ZEMRAConfIsTovira() && UPDTBackupSystemPatch() != 0 && ZEMRAConfSupportDualHead()) {
                    ZEMRA_LOG_ERR("Failed to backup image");
                    run.Fail(UPDT_ERR_MIGRATION_COPY, 'C');
                    next = kRollback;
                } else if (UPDTStageUpgradeFiles(&patch, settings.isDecompress) != 0) {
                    UPDTRemoveUpgradeFiles();
                    ZEMRA_LOG_ERR("Fail to move/extract hda1 and packages!!");
                    run.Fail(UPDT_ERR_STAGING, 'C');
                    next = kRollback;
                }
            }
            if (next == kRemoveBackup) {
                UPDTSetProgress('C', 100);
                ZEMRA_LOG_ERR("==== Finish updater post-action ====");
                run.stage = settings.isFinalS ? 'S' : 'R';
                UPDTSetProgress(run.stage, 0);
                ZEMRA_LOG_ERR("Congratulations!! The update has been completed!!");
                UPDTLogUpdate("Congratulations!! The update has been completed!!");
                // Only the boot-partition path can finish with a result: its final lock failed.
                if (run.result != 0) next = kRollback;
            }
        }

        if (next == kRollback) {
            if (!run.flashSkipped && !gIsGroupUpdate) rollbackFailed = !RollBack(run);
            next = kRemoveBackup;
        }
        if (next == kRemoveBackup) {
            RemoveFlashBackup(rollbackFailed);
            next = kCleanup;
        }
    }

    if (next == kFailureTail) {
        free(run.pRecords);
        return FailureTail(run);
    }

    if (UPDTSetMtdDriverBuffer(0) != 0) {
        run.result = UPDT_ERR_DRIVER_BUFFER;
        updt::SetOwnKeyValue(UPDT_MESSAGE_FILE, UPDT_MESSAGE_KEY, UPDT_REBOOT_MESSAGE, UPDT_MESSAGE_FORMAT);
    }
    free(run.pRecords);
    run.pRecords = nullptr;
    if (fchdir(run.dirFd) != 0) run.result = UPDT_ERR_RETURN_CWD;
    close(run.dirFd);
    if (run.result == 0) {
        UPDTSetProgress(run.stage, 0);
    } else {
        FailureTail(run);
    }
    EndStopSignalHold(run);
    return run.result;
}

// A refused command line: the progress file says so, and -1 leaves the process with status 255.
int RefuseOption()
{
    UPDTSetProgress('A', kRefusedOption);
    return -1;
}

}  // namespace

int main(int argc, char *argv[])
{
    const int bootPartitionsExist = KESTBootPartitionsExist();
    gIsEmmcBoot = ZEMRAConfKeyIsYes("support_emmc_boot");
    ZEMRA_LOG_ERR("Start of the updater...");
    UPDTLogUpdate("Start of the update...");
    snprintf(gszLanguage, sizeof gszLanguage, "%s", "enu");
    snprintf(gszVolumePath, sizeof gszVolumePath, "%s", "/volume1");

    Settings settings;
    int opt;
    while ((opt = getopt(argc, argv, kOptions)) != -1) {
        switch (opt) {
        case 'h': Usage(); return 0;
        case 'g':
            gIsGroupUpdate = 1;
            if (gIsEmmcBoot) snprintf(gszVolumePath, sizeof gszVolumePath, "%s", "/tmp");
            break;
        case 'x': settings.isDecompress = 1; break;
        case 's': settings.isFinalS = 1; break;
        case 'p':
            settings.isPreCheck = 1;
            snprintf(gszExecPath, sizeof gszExecPath, "%s", argv[0]);
            break;
        case 'v': snprintf(gszVolumePath, sizeof gszVolumePath, "%s", optarg); break;
        case 'r':
            settings.isSmallUpdate = 1;
            snprintf(gszVolumePath, sizeof gszVolumePath, "%s", optarg);
            break;
        case 'd':
            settings.isDiskCheck = 1;
            snprintf(gszVolumePath, sizeof gszVolumePath, "%s", optarg);
            break;
        case 'a':
            settings.isRecovery = 1;
            snprintf(settings.szRecoveryRoot, sizeof settings.szRecoveryRoot, "%s", optarg);
            break;
        case 'k':
            if (strcmp(optarg, "pre") == 0) {
                settings.isPreHook = 1;
            } else if (strcmp(optarg, "post") == 0) {
                settings.isPostHook = 1;
            } else {
                ZEMRA_LOG_ERR("updater: invalid option for -k [pre/post]");
                return RefuseOption();
            }
            break;
        case 'l':
            if (optarg[0] != '\0') snprintf(gszLanguage, sizeof gszLanguage, "%s", optarg);
            break;
        default:  // -f, -b, a letter outside the options, or an argument missing ('?')
            ZEMRA_LOG_ERR("updater: invalid option [%c]", opt);
            return RefuseOption();
        }
    }

    if (access(updt::path::kInitrd, F_OK) != 0) {
        gIsNetInstall = 1;
        if (access(kNcqScript, F_OK) == 0) {
            if (updt::ChildEnd(updt::RunShell(kNcqScript)).Succeeded()) ZEMRA_LOG_ERR("Disable NCQ done");
        }
        if (settings.isDiskCheck) return UPDTDiskCheck();
        if (settings.isRecovery) return UPDTCheckRecoverPatch(settings.szRecoveryRoot);
        return UpdateRun(argv[0], settings, bootPartitionsExist);
    }

    if (settings.isDiskCheck) {
        ZEMRA_LOG_ERR("Bad parameters: is network install: %d", 0);
        return -1;
    }
    if (settings.isRecovery) return UPDTCheckRecoverPatch(settings.szRecoveryRoot);
    if (settings.isPreCheck) return UPDTSoftCheck();
    if (settings.isPreHook) return UPDTHookRunAll(UPDT_HOOK_KIND_PRE);
    if (settings.isPostHook) return UPDTHookRunAll(UPDT_HOOK_KIND_POST);
    return UpdateRun(argv[0], settings, bootPartitionsExist);
}
