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
#include <string>

#include "command.h"
#include "kest/cksum.h"
#include "kest/log.h"
#include "kest/raii.h"
#include "updater.h"
#include "version_info.h"

namespace {

constexpr const char *kChecksumList = "checksum.kest";
// The boot partition's new list is collected here, line by line, before it replaces the old one.
constexpr const char *kCollectedList = "/tmp/checksum.kest.tmp";

std::string Join(const std::string &dir, const char *name) { return dir + "/" + name; }

std::string BackupDir() { return Join(gszVolumePath, UPDT_BOOT_BACKUP_DIR); }

bool Exists(const std::string &path) { return access(path.c_str(), F_OK) == 0; }

// The command line an argument vector stands for, for the log.
std::string Describe(const char *const argv[])
{
    std::string line;
    for (int i = 0; argv[i]; ++i) {
        if (i > 0) line += ' ';
        line += argv[i];
    }
    return line;
}

// Every copy runs without a shell: the names come from the patch table and the paths from the
// command line. 0 when cp exited with 0, else the wait status (or -1 when it could not be started).
int Copy(const std::string &from, const std::string &to, std::string *pLine = nullptr)
{
    const char *argv[] = {"/bin/cp", "-f", "--", from.c_str(), to.c_str(), nullptr};
    if (pLine) *pLine = Describe(argv);
    return UPDTSpawn(argv, nullptr);
}

// The allocated size of a file, as the partitions' space is counted: 512-byte blocks, not bytes.
int32_t AllocatedSize(const struct stat &st)
{
    return static_cast<int32_t>(static_cast<uint32_t>(st.st_blocks) * 512u);
}

// The third field (the file name) of a checksum list's data line, or empty for any other line.
std::string ListedName(const std::string &line)
{
    if (line.empty() || line[0] == '#' || line[0] == '\n') return {};
    constexpr const char *kBlanks = " \t";
    size_t at = 0;
    std::string field;
    for (int i = 0; i < 3; ++i) {
        at = line.find_first_not_of(kBlanks, at);
        if (at == std::string::npos || line[at] == '\n') return {};
        const size_t end = line.find_first_of(" \t\n", at);
        field = line.substr(at, end == std::string::npos ? std::string::npos : end - at);
        at = end;
    }
    return field;
}

// Appends the patch list's lines for exactly this file to the collection. A file name is no
// pattern: the ramdisk's partition name would match no line at all, and a name that merely occurs
// inside another file's line must not bring that line along. True when a line was appended.
bool CollectChecksumLines(const char *szFile, FILE *collection)
{
    kest::UniqueFile list(fopen(kChecksumList, "re"));
    if (!list || !collection) return false;
    char *data = nullptr;
    size_t capacity = 0;
    bool found = false;
    bool written = true;
    ssize_t length;
    while ((length = getline(&data, &capacity, list.get())) > 0) {
        std::string line(data, static_cast<size_t>(length));
        if (ListedName(line) != szFile) continue;
        if (line.back() != '\n') line += '\n';
        written = written && fwrite(line.data(), 1, line.size(), collection) == line.size();
        found = true;
    }
    free(data);
    return found && written && fflush(collection) == 0;
}

// The collection starts empty on every install. Anyone may write to "/tmp": a link planted at its
// name is removed, never followed.
kest::UniqueFile CreateCollection()
{
    unlink(kCollectedList);
    const int fd = open(kCollectedList, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        ZEMRA_LOG_ERR("failed to create %s [%m]", kCollectedList);
        return nullptr;
    }
    kest::UniqueFile file(fdopen(fd, "w"));
    if (!file) close(fd);
    return file;
}

bool IsRemovedFromBoot(const char *szFile)
{
    if (strcmp(szFile, "updater") == 0 || strcmp(szFile, "VERSION") == 0) return true;
    return strcmp(szFile, "hda1.tgz") == 0 && !gIsEmmcBoot;
}

// Saves one file of the boot partition. A failed copy leaves no partial file behind, which a
// restore would otherwise put on the boot partition.
bool BackupOne(const char *szFile, std::string *pLine)
{
    const std::string target = Join(BackupDir(), szFile);
    if (Copy(Join(UPDT_BOOT_MOUNT, szFile), target, pLine) == 0) return true;
    unlink(target.c_str());
    return false;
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
    if (UPDTSpawn(mkdir, nullptr) != 0) {
        ZEMRA_LOG_ERR("fail to create %s.", UPDT_BOOT_BACKUP_DIR);
        return -1;
    }

    // The restore takes whatever it finds here: what an earlier update saved must not pass for
    // this update's backup.
    for (int i = 0; i < count; ++i) {
        if (pRows[i].fneedupdate == 1) unlink(Join(dir, pRows[i].file).c_str());
    }
    unlink(Join(dir, kChecksumList).c_str());

    // The install replaces the list as well; without its backup, restored files would stand
    // beside a list that describes the new ones.
    std::string line;
    if (Exists(Join(UPDT_BOOT_MOUNT, kChecksumList)) && !BackupOne(kChecksumList, &line))
        ZEMRA_LOG_ERR("fail to backup images. %s", line.c_str());

    // The files are saved under the names the install writes and the boot list uses.
    for (int i = 0; i < count; ++i) {
        const UPDT_PATCH_INFO &row = pRows[i];
        if (row.fneedupdate != 1) continue;
        if (BackupOne(row.file, &line) || row.mandatory != 1) continue;
        ZEMRA_LOG_ERR("fail to backup images. %s", line.c_str());
        break;
    }
    return 0;
}

int KESTBootInstallPatch(UPDT_PATCH_INFO *pRows, int count, int bSmallUpdate)
{
    if (!pRows) return -1;
    UPDT_SYS_INFO sys {};
    int err = 0;
    if (UPDTGetSysInfo("/", &sys, &err) < 0) {
        ZEMRA_LOG_ERR("Failed to get sys (/) info");
        return err > 0 ? err : -1;
    }
    UPDT_PATCH_VERSION patch {};
    err = 0;
    if (UPDTGetPatchInfo(gszPatchDir, &patch, &err) < 0) {
        ZEMRA_LOG_ERR("Failed to get patch (%s) info", gszPatchDir);
        return err > 0 ? err : -1;
    }

    kest::UniqueFile collection;
    if (bSmallUpdate) {
        unlink(kCollectedList);
    } else {
        collection = CreateCollection();
    }

    for (int i = 0; i < count; ++i) {
        const UPDT_PATCH_INFO &row = pRows[i];
        if (row.fneedupdate != 1 || strcmp(row.name, kChecksumList) == 0) continue;
        const std::string installed = Join(UPDT_BOOT_MOUNT, row.file);
        int status;
        if (IsRemovedFromBoot(row.file)) {
            ZEMRA_LOG_ERR("file [%s/%s] is being removed", UPDT_BOOT_MOUNT, row.file);
            const char *argv[] = {"/bin/rm", "-f", "--", installed.c_str(), nullptr};
            status = UPDTSpawn(argv, nullptr);
        } else {
            if (!bSmallUpdate) {
                char described[4096];
                snprintf(described, sizeof described, "%s %s >> %s", row.file, kChecksumList, kCollectedList);
                if (!CollectChecksumLines(row.file, collection.get())) {
                    ZEMRA_LOG_ERR("Fail to get checksum. [%s]", described);
                    return -1;
                }
                ZEMRA_LOG_ERR("checksum generated by [%s]", described);
            }
            ZEMRA_LOG_ERR("file [%s] is being copied to [%s]", row.file, UPDT_BOOT_MOUNT);
            // Named relative to the patch directory, so a name that starts with "-" stays a name.
            const char *argv[] = {"/bin/cp", "-f", "--", row.file, UPDT_BOOT_MOUNT, nullptr};
            status = UPDTSpawn(argv, nullptr);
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
        const int ret = UPDTExecute(szCmd);
        if (ret < 0) {
            ZEMRA_LOG_ERR("Cmd [%s] fail, ret = %d [%m]", szCmd, ret);
            return -1;
        }
        ZEMRA_LOG_ERR("checksum file updated by [%s]", szCmd);
    }

    constexpr const char *kSync = "/bin/sync";
    const int status = system(kSync);
    if (status != 0) {
        ZEMRA_LOG_ERR("Cmd [%s] fail, ret = %d", kSync, status);
        return -1;
    }
    return 0;
}

int KESTBootRestorePatch(UPDT_PATCH_INFO *pRows, int count)
{
    if (!pRows) return -1;
    const std::string dir = BackupDir();
    int result = 0;
    for (int i = 0; i < count; ++i) {
        const UPDT_PATCH_INFO &row = pRows[i];
        if (row.fneedupdate != 1) {
            ZEMRA_LOG_ERR("Skip restoring [%s]", row.name);
            continue;
        }
        ZEMRA_LOG_ERR("Restoring [%s]", row.name);
        const std::string source = Join(dir, row.file);
        const std::string target = Join(UPDT_BOOT_MOUNT, row.file);
        int ret;
        if (Exists(source)) {
            ret = Copy(source, target);
            ZEMRA_LOG_ERR("Copying file [%s] as [%s], result[%d]", source.c_str(), target.c_str(), ret);
        } else {
            // Not there before the update: what the install put there goes.
            ret = unlink(target.c_str());
            ZEMRA_LOG_ERR("Removing file [%s], result[%d]", target.c_str(), ret);
        }
        if (ret != 0) {
            ZEMRA_LOG_ERR("Restore [%s] fail, remove it from kestboot", row.name);
            result = -1;
        }
    }

    // The list that described the restored files goes back with them.
    const std::string source = Join(dir, kChecksumList);
    if (Exists(source)) {
        const std::string target = Join(UPDT_BOOT_MOUNT, kChecksumList);
        const int ret = Copy(source, target);
        ZEMRA_LOG_ERR("Copying file [%s] as [%s], result[%d]", source.c_str(), target.c_str(), ret);
        if (ret != 0) {
            ZEMRA_LOG_ERR("Restore [%s] fail, remove it from kestboot", kChecksumList);
            result = -1;
        }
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
