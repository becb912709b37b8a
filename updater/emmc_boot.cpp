// The eMMC boot files: preparing their rows, saving the installed ones, installing the patch's with
// their checksum lines, putting the saved ones back, and verifying a directory against its list.
#include "emmc_boot.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "command.h"
#include "internal/child.h"
#include "internal/files.h"
#include "internal/paths.h"
#include "internal/text.h"
#include "kest/cksum.h"
#include "kest/log.h"
#include "kest/raii.h"
#include "settings.h"
#include "version_info.h"
#include "version_records.h"

namespace {

using updt::path::kChecksumList;
// The boot partition's new list is collected here, line by line, before it replaces the old one.
constexpr const char *kCollectedList = "/tmp/checksum.kest.tmp";

std::string Join(const std::string &dir, const char *name) { return dir + "/" + name; }

std::string BackupDir() { return Join(gszVolumePath, UPDT_BOOT_BACKUP_DIR); }

// Every copy runs without a shell: the names come from the patch table and the paths from the
// command line. 0 when cp exited with 0, else the wait status (or -1 when it could not be started).
int Copy(const std::string &from, const std::string &to, std::string *pLine = nullptr)
{
    const char *argv[] = {"/bin/cp", "-f", "--", from.c_str(), to.c_str(), nullptr};
    if (pLine) *pLine = updt::CommandLine(argv);
    return updt::RunProgram(argv);
}

// The allocated size of a file, as the partitions' space is counted: 512-byte blocks, not bytes.
int32_t AllocatedSize(const struct stat &st)
{
    return static_cast<int32_t>(static_cast<uint32_t>(st.st_blocks) * 512u);
}

// Appends the patch list's lines for exactly this file to the collection. A file name is no
// pattern: the ramdisk's partition name would match no line at all, and a name that merely occurs
// inside another file's line must not bring that line along. True when a line was appended.
bool CollectChecksumLines(const char *szFile, FILE *collection)
{
    return updt::CopyChecksumLines(kChecksumList, szFile, collection) == 0;
}

// The collection starts empty on every install; a link planted at its name is removed, never followed.
kest::UniqueFile CreateCollection()
{
    kest::UniqueFile file = updt::CreateScratchStream(kCollectedList, 0644);
    if (!file) ZEMRA_LOG_ERR("failed to create %s [%m]", kCollectedList);
    return file;
}

// What this process's backup found on the boot partition, per file: saved in the backup directory,
// or not there at all. A restore puts back only what is recorded here. A group update makes no
// backup, a failed backup records only the files it got to, and whatever an earlier update left in
// the backup directory describes another system.
enum class Saved { Copy, Absent };
std::map<std::string, Saved> &BackupRecord()
{
    static std::map<std::string, Saved> record;
    return record;
}

bool IsRemovedFromBoot(const char *szFile)
{
    if (strcmp(szFile, "updater") == 0 || strcmp(szFile, "VERSION") == 0) return true;
    return strcmp(szFile, "hda1.tgz") == 0 && !gIsEmmcBoot;
}

// Saves one file of the boot partition and records it. A file that is not there is recorded as
// absent when bMayBeAbsent, so that a restore removes what the install adds; otherwise its absence
// fails like any copy. A failed copy leaves no partial file behind and records nothing.
bool BackupOne(const char *szFile, bool bMayBeAbsent, std::string *pLine)
{
    const std::string source = Join(UPDT_BOOT_MOUNT, szFile);
    const std::string target = Join(BackupDir(), szFile);
    struct stat st {};
    if (bMayBeAbsent && lstat(source.c_str(), &st) != 0 && errno == ENOENT) {
        BackupRecord()[szFile] = Saved::Absent;
        return true;
    }
    if (Copy(source, target, pLine) == 0) {
        BackupRecord()[szFile] = Saved::Copy;
        return true;
    }
    unlink(target.c_str());
    return false;
}

// Puts one file back as the backup recorded it. 0, or non-zero when the file could not be put back.
int RestoreOne(const std::string &szFile)
{
    const auto found = BackupRecord().find(szFile);
    const std::string target = Join(UPDT_BOOT_MOUNT, szFile.c_str());
    if (found == BackupRecord().end()) {
        ZEMRA_LOG_ERR("No backup of this update for [%s], left as it is", szFile.c_str());
        return -1;
    }
    if (found->second == Saved::Copy) {
        const std::string source = Join(BackupDir(), szFile.c_str());
        const int ret = Copy(source, target);
        ZEMRA_LOG_ERR("Copying file [%s] as [%s], result[%d]", source.c_str(), target.c_str(), ret);
        return ret;
    }
    // Not there before the update: what the install put there goes, and nothing there is as it was.
    int ret = unlink(target.c_str());
    if (ret != 0 && errno == ENOENT) ret = 0;
    ZEMRA_LOG_ERR("Removing file [%s], result[%d]", target.c_str(), ret);
    return ret;
}

}  // namespace

int KESTBootInitPatch(UPDT_PATCH_INFO *pRows, int count)
{
    if (!pRows) return -1;
    for (int i = 0; i < count; ++i) {
        UPDT_PATCH_INFO &row = pRows[i];
        struct stat st {};
        if (access(row.file, F_OK) == 0) {
            if (stat(row.file, &st) != 0) {
                ZEMRALog(LOG_ERR, "%s(%d): failed to stat file %s", __func__, __LINE__, row.file);
                return -1;
            }
            row.fneedupdate = 1;
            row.datalen = AllocatedSize(st);
            continue;
        }
        row.fneedupdate = 0;
        if (row.mandatory == 1) {
            ZEMRA_LOG_ERR("Lake of %s for upgrade", row.file);
            return -1;
        }
        const std::string installed = Join(UPDT_BOOT_MOUNT, row.file);
        if (stat(installed.c_str(), &st) == 0) {
            row.datalen = AllocatedSize(st);
        } else if (errno == ENOENT) {
            row.datalen = 0;
        } else {
            ZEMRA_LOG_ERR("Failed to stat file %s", installed.c_str());
            return -1;
        }
    }
    return 0;
}

int KESTBootBackupPatch(UPDT_PATCH_INFO *pRows, int count)
{
    if (!pRows) return -1;
    const std::string dir = BackupDir();
    const char *mkdir[] = {"/bin/mkdir", "-p", dir.c_str(), nullptr};
    if (updt::RunProgram(mkdir) != 0) {
        ZEMRA_LOG_ERR("fail to create %s.", UPDT_BOOT_BACKUP_DIR);
        return -1;
    }

    // What an earlier update saved must not be mistaken for this update's backup.
    BackupRecord().clear();
    for (int i = 0; i < count; ++i) {
        if (pRows[i].fneedupdate == 1) unlink(Join(dir, pRows[i].file).c_str());
    }
    unlink(Join(dir, kChecksumList).c_str());

    // The install replaces the list as well; without its backup, restored files would stand
    // beside a list that describes the new ones.
    std::string line;
    if (!BackupOne(kChecksumList, true, &line)) {
        ZEMRA_LOG_ERR("fail to backup images. %s", line.c_str());
        return -1;
    }

    // The files are saved under the names the install writes and the boot list uses. A file that
    // cannot be saved ends the backup as failed (a full volume, typically): the update must not
    // go on to overwrite what it could not save. The rows after it stay unrecorded, so no restore
    // touches them.
    for (int i = 0; i < count; ++i) {
        const UPDT_PATCH_INFO &row = pRows[i];
        if (row.fneedupdate != 1) continue;
        if (BackupOne(row.file, row.mandatory != 1, &line)) continue;
        ZEMRA_LOG_ERR("fail to backup images. %s", line.c_str());
        return -1;
    }
    return 0;
}

int KESTBootInstallPatch(UPDT_PATCH_INFO *pRows, int count, int bSmallUpdate)
{
    if (!pRows) return -1;
    UPDT_SYS_INFO sys{};
    int err = 0;
    if (UPDTGetSysInfo("/", &sys, &err) < 0) {
        ZEMRA_LOG_ERR("Failed to get sys (/) info");
        return err > 0 ? err : -1;
    }
    UPDT_PATCH_VERSION patch{};
    err = 0;
    if (UPDTGetPatchInfo(gszPatchDir, &patch, &err) < 0) {
        ZEMRA_LOG_ERR("Failed to get patch (%s) info", gszPatchDir);
        return err > 0 ? err : -1;
    }

    kest::UniqueFile collection;
    bool collected = false;
    if (bSmallUpdate) {
        unlink(kCollectedList);
    } else {
        collection = CreateCollection();
    }

    // Every row's lines are found before the first file is copied: a list that lacks a later row's
    // line must not leave the boot partition with a new kernel beside the old ramdisk, least of all
    // in a group update, which has no backup to put the old one back from.
    for (int i = 0; i < count && !bSmallUpdate; ++i) {
        const UPDT_PATCH_INFO &row = pRows[i];
        if (row.fneedupdate != 1 || strcmp(row.name, kChecksumList) == 0 || IsRemovedFromBoot(row.file)) continue;
        char described[4096];
        snprintf(described, sizeof described, "%s %s >> %s", row.file, kChecksumList, kCollectedList);
        if (!CollectChecksumLines(row.file, collection.get())) {
            ZEMRA_LOG_ERR("Fail to get checksum. [%s]", described);
            return -1;
        }
        ZEMRA_LOG_ERR("checksum generated by [%s]", described);
        collected = true;
    }

    for (int i = 0; i < count; ++i) {
        const UPDT_PATCH_INFO &row = pRows[i];
        if (row.fneedupdate != 1 || strcmp(row.name, kChecksumList) == 0) continue;
        const std::string installed = Join(UPDT_BOOT_MOUNT, row.file);
        int status;
        if (IsRemovedFromBoot(row.file)) {
            ZEMRA_LOG_ERR("file [%s/%s] is being removed", UPDT_BOOT_MOUNT, row.file);
            const char *argv[] = {"/bin/rm", "-f", "--", installed.c_str(), nullptr};
            status = updt::RunProgram(argv);
        } else {
            ZEMRA_LOG_ERR("file [%s] is being copied to [%s]", row.file, UPDT_BOOT_MOUNT);
            // Named relative to the patch directory, so a name that starts with "-" stays a name.
            const char *argv[] = {"/bin/cp", "-f", "--", row.file, UPDT_BOOT_MOUNT, nullptr};
            status = updt::RunProgram(argv);
        }
        if (status != 0) {
            ZEMRA_LOG_ERR("fail to install patch.");
            return -1;
        }
        ZEMRA_LOG_ERR("file [%s/%s] process done.", UPDT_BOOT_MOUNT, row.file);
    }

    if (!bSmallUpdate) {
        collection.reset();
        char szCmd[4096];
        snprintf(szCmd, sizeof szCmd, "/bin/cp -f %s %s/%s", kCollectedList, UPDT_BOOT_MOUNT, kChecksumList);
        // A list without a single line verifies nothing and fails every verification: rather than
        // install it, the install fails as if there were no collection to copy.
        if (!collected) {
            errno = ENOENT;
            ZEMRA_LOG_ERR("Cmd [%s] fail, ret = %d [%m]", szCmd, -1);
            return -1;
        }
        const int ret = UPDTExecute(szCmd);
        if (ret < 0) {
            ZEMRA_LOG_ERR("Cmd [%s] fail, ret = %d [%m]", szCmd, ret);
            return -1;
        }
        ZEMRA_LOG_ERR("checksum file updated by [%s]", szCmd);
    }

    constexpr const char *kSync = "/bin/sync";
    const int status = updt::RunShell(kSync);
    if (status != 0) {
        ZEMRA_LOG_ERR("Cmd [%s] fail, ret = %d", kSync, status);
        return -1;
    }
    return 0;
}

int KESTBootRestorePatch(UPDT_PATCH_INFO *pRows, int count)
{
    if (!pRows) return -1;
    int result = 0;
    for (int i = 0; i < count; ++i) {
        const UPDT_PATCH_INFO &row = pRows[i];
        if (row.fneedupdate != 1) {
            ZEMRA_LOG_ERR("Skip restoring [%s]", row.name);
            continue;
        }
        ZEMRA_LOG_ERR("Restoring [%s]", row.name);
        if (RestoreOne(row.file) != 0) {
            ZEMRA_LOG_ERR("Restore [%s] fail, remove it from kestboot", row.name);
            result = -1;
        }
    }

    // The list that described the restored files goes back with them. Without a backup of this
    // run there is nothing to put back, which the rows have reported already.
    if (!BackupRecord().empty() && RestoreOne(kChecksumList) != 0) {
        ZEMRA_LOG_ERR("Restore [%s] fail, remove it from kestboot", kChecksumList);
        result = -1;
    }
    return result;
}

int KESTBootVerifyPatch(const char *szDir)
{
    if (ZEMRACksumVerify(szDir) != 0) {
        ZEMRALog(LOG_ERR, "%s(%d): fail to copy checksum file.", __func__, __LINE__);
        return -1;
    }
    return 0;
}
