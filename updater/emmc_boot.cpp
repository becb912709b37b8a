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
#include <vector>

#include "command.h"
#include "internal/child.h"
#include "internal/files.h"
#include "internal/kept_mark.h"
#include "internal/paths.h"
#include "internal/text.h"
#include "kest/cksum.h"
#include "kest/log.h"
#include "kest/raii.h"
#include "settings.h"
#include "status_files.h"
#include "version_info.h"
#include "version_records.h"

namespace {

using updt::path::kChecksumList;
// The boot partition's new list is collected here, line by line, before it replaces the old one.
constexpr const char *kCollectedList = "/tmp/checksum.kest.tmp";

std::string Join(const std::string &dir, const char *name) { return dir + "/" + name; }

std::string BootBackupDir() { return Join(gszVolumePath, UPDT_BOOT_BACKUP_DIR); }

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

bool IsRemovedFromBoot(const char *szFile)
{
    if (strcmp(szFile, "updater") == 0 || strcmp(szFile, "VERSION") == 0) return true;
    return strcmp(szFile, "hda1.tgz") == 0 && !gIsEmmcBoot;
}

// A running digest of a file's bytes (64-bit FNV-1a): enough to tell the saved copy from any other
// bytes put in its place, with no library behind it.
class Digest {
public:
    void Add(const char *p, size_t n)
    {
        for (size_t i = 0; i < n; ++i) value_ = (value_ ^ static_cast<unsigned char>(p[i])) * 1099511628211ull;
    }
    uint64_t Value() const { return value_; }

private:
    uint64_t value_ = 14695981039346656037ull;
};

// Reads `from` from its start to its end, adding every byte to the digest and writing it to `to`
// unless that is -1. False, with errno set, when a read or a write fails.
bool CopyBytes(int from, int to, Digest *pDigest)
{
    char buffer[64 * 1024];
    off_t at = 0;
    for (;;) {
        const ssize_t got = pread(from, buffer, sizeof buffer, at);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return false;
        if (got == 0) return true;
        pDigest->Add(buffer, static_cast<size_t>(got));
        for (ssize_t done = 0; to >= 0 && done < got;) {
            const ssize_t put = write(to, buffer + done, static_cast<size_t>(got - done));
            if (put < 0 && errno == EINTR) continue;
            if (put < 0) return false;
            done += put;
        }
        at += got;
    }
}

// What this process's backup found on the boot partition, per file name: the copy it wrote into
// the backup directory, held open from the backup to the restore so that the restore reads these
// very bytes whatever has taken the name by then, or nothing at all (the file was not there). A
// restore puts back only what is recorded here: a group update makes no backup, a failed backup
// records only the files it got to, and whatever an earlier update left in the backup directory
// describes another system.
struct SavedFile {
    kest::UniqueFd copy;  // none: the file was not on the boot partition
    off_t size = 0;
    uint64_t digest = 0;
    mode_t mode = 0;
};
struct BootBackup {
    kest::UniqueFd dir;
    std::map<std::string, SavedFile> files;
};
BootBackup &Saved()
{
    static BootBackup backup;
    return backup;
}

constexpr mode_t kPrivateDir = 0700;

bool IsRootsPrivateDir(const struct stat &st)
{
    return S_ISDIR(st.st_mode) && st.st_uid == 0 && (st.st_mode & 07777) == kPrivateDir;
}

// The backup directory, opened without following a link and checked on its descriptor, which every
// later step uses: a directory renamed away or replaced at its name after this changes nothing.
kest::UniqueFd OpenPrivateDir(int volume, const std::string &path)
{
    kest::UniqueFd dir(openat(volume, UPDT_BOOT_BACKUP_DIR, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!dir || fstat(dir.get(), &st) != 0) {
        ZEMRA_LOG_ERR("cannot open [%s] [%m]", path.c_str());
        return {};
    }
    if (!IsRootsPrivateDir(st)) {
        ZEMRA_LOG_ERR("[%s] is not a directory of root, refusing to back up into it", path.c_str());
        return {};
    }
    return dir;
}

// "kestb@ckup" holds the only copy of the installed boot files until the update is over, on a
// volume where any user may put something at that name first: a link would take root's copies
// elsewhere, and a directory of theirs would let them swap the copies before a restore. Only a
// directory of root's that nobody else can enter is used. Anything of another user's, and anything
// that is no directory, is refused and left as it is (it may be their data). A directory of root's
// that others could enter (an earlier update made it with mkdir's 0755) is removed with whatever
// anyone put into it and made anew.
kest::UniqueFd OpenBootBackupDir()
{
    const std::string path = BootBackupDir();
    kest::UniqueFd volume(open(gszVolumePath, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!volume && errno == ENOENT) {
        const char *mkdir[] = {"/bin/mkdir", "-p", "--", gszVolumePath, nullptr};
        if (updt::RunProgram(mkdir) == 0) volume.reset(open(gszVolumePath, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    }
    if (!volume) {
        ZEMRA_LOG_ERR("cannot open [%s] [%m]", gszVolumePath);
        return {};
    }
    struct stat st {};
    if (fstatat(volume.get(), UPDT_BOOT_BACKUP_DIR, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (!S_ISDIR(st.st_mode) || st.st_uid != 0) {
            ZEMRA_LOG_ERR("[%s] is not a directory of root, refusing to back up into it", path.c_str());
            return {};
        }
        if (IsRootsPrivateDir(st)) return OpenPrivateDir(volume.get(), path);
        // rm does not follow the links that anyone may have put inside.
        const char *rm[] = {"/bin/rm", "-rf", "--", path.c_str(), nullptr};
        if (updt::RunProgram(rm) != 0) {
            ZEMRA_LOG_ERR("fail to remove %s", path.c_str());
            return {};
        }
    } else if (errno != ENOENT) {
        ZEMRA_LOG_ERR("cannot examine [%s] [%m]", path.c_str());
        return {};
    }
    // Made here and now: mkdir fails on whatever has taken the name since the look above.
    if (mkdirat(volume.get(), UPDT_BOOT_BACKUP_DIR, kPrivateDir) != 0) {
        ZEMRA_LOG_ERR("cannot make [%s] [%m]", path.c_str());
        return {};
    }
    kest::UniqueFd dir(openat(volume.get(), UPDT_BOOT_BACKUP_DIR, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    // The umask may have taken bits from the mode; no other bit may be added.
    if (dir) fchmod(dir.get(), kPrivateDir);
    fsync(volume.get());
    return dir ? OpenPrivateDir(volume.get(), path) : kest::UniqueFd();
}

// Saves one file of the boot partition into the backup directory and records it. A file that is
// not there is recorded as absent, so that a restore removes what the install puts there; one that
// is there and cannot be saved fails, leaving no partial copy and nothing recorded.
bool BackupOne(const std::string &name)
{
    BootBackup &backup = Saved();
    if (backup.files.count(name) != 0) return true;
    const std::string source = Join(UPDT_BOOT_MOUNT, name.c_str());
    const std::string target = Join(BootBackupDir(), name.c_str());
    kest::UniqueFd in(open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!in && errno == ENOENT) {
        backup.files[name] = SavedFile{};
        return true;
    }
    SavedFile saved;
    Digest digest;
    struct stat st {};
    bool ok = in && fstat(in.get(), &st) == 0;
    if (ok && !S_ISREG(st.st_mode)) {
        ok = false;
        errno = EINVAL;
    }
    saved.mode = st.st_mode & 07777;
    // Created here, never through a link; only root can read it.
    if (ok)
        saved.copy.reset(
            openat(backup.dir.get(), name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    ok = ok && saved.copy && CopyBytes(in.get(), saved.copy.get(), &digest) && fsync(saved.copy.get()) == 0 &&
         fstat(saved.copy.get(), &st) == 0;
    if (!ok) {
        const int err = errno;
        if (saved.copy) unlinkat(backup.dir.get(), name.c_str(), 0);
        ZEMRA_LOG_ERR("fail to backup images. %s to %s: %s", source.c_str(), target.c_str(), strerror(err));
        return false;
    }
    saved.size = st.st_size;
    saved.digest = digest.Value();
    backup.files[name] = std::move(saved);
    return true;
}

// Writes the saved copy over the boot partition's file. The copy is read whole first: bytes that
// are not those saved replace nothing, not even the new file.
bool PutBack(const SavedFile &saved, const std::string &target)
{
    struct stat st {};
    Digest before;
    if (fstat(saved.copy.get(), &st) != 0 || st.st_size != saved.size || !CopyBytes(saved.copy.get(), -1, &before) ||
        before.Value() != saved.digest) {
        ZEMRA_LOG_ERR("the saved copy of [%s] is not what this update saved", target.c_str());
        return false;
    }
    kest::UniqueFd out(open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, saved.mode));
    Digest written;
    if (!out || !CopyBytes(saved.copy.get(), out.get(), &written) || written.Value() != saved.digest) return false;
    // A file the install made anew has the patch's mode; the installed one had its own.
    if (fchmod(out.get(), saved.mode) != 0) ZEMRA_LOG_ERR("cannot set the mode of [%s] [%m]", target.c_str());
    return fsync(out.get()) == 0;
}

// Puts one file back as the backup recorded it. 0, or non-zero when the file could not be put back.
int RestoreOne(const std::string &name)
{
    const auto found = Saved().files.find(name);
    const std::string target = Join(UPDT_BOOT_MOUNT, name.c_str());
    if (found == Saved().files.end()) {
        ZEMRA_LOG_ERR("No backup of this update for [%s], left as it is", name.c_str());
        return -1;
    }
    if (found->second.copy) {
        const std::string source = Join(BootBackupDir(), name.c_str());
        const int ret = PutBack(found->second, target) ? 0 : -1;
        ZEMRA_LOG_ERR("Copying file [%s] as [%s], result[%d]", source.c_str(), target.c_str(), ret);
        return ret;
    }
    // Not there before the update: what the install put there goes, and nothing there is as it was.
    int ret = unlink(target.c_str());
    if (ret != 0 && errno == ENOENT) ret = 0;
    ZEMRA_LOG_ERR("Removing file [%s], result[%d]", target.c_str(), ret);
    return ret;
}

// The names a row stands for on the boot partition: the file the install writes, and the
// partition name the ramdisk may be installed under instead.
std::vector<std::string> BootNames(const UPDT_PATCH_INFO &row)
{
    std::vector<std::string> names{row.file};
    if (strcmp(row.name, row.file) != 0) names.emplace_back(row.name);
    return names;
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
            // An empty boot file is no image; the flash stage refuses the same file for its partition.
            if (st.st_size == 0) {
                ZEMRALog(LOG_ERR, "%s(%d): file [%s] is empty", __func__, __LINE__, row.file);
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
    // What an earlier backup of this process saved must not be mistaken for this one.
    BootBackup &backup = Saved();
    backup.files.clear();
    backup.dir = OpenBootBackupDir();
    if (!backup.dir) {
        ZEMRA_LOG_ERR("fail to create %s.", UPDT_BOOT_BACKUP_DIR);
        return -1;
    }

    // Every file the install may replace or that the boot partition may hold under a row's other
    // name, and the list, which the install replaces as well: without its backup, restored files
    // would stand beside a list that describes the new ones.
    std::vector<std::string> names{kChecksumList};
    for (int i = 0; i < count; ++i) {
        if (pRows[i].fneedupdate != 1) continue;
        for (const std::string &name : BootNames(pRows[i])) names.push_back(name);
    }
    // An earlier update's copies go first, so that none is left to be taken for this one's.
    for (const std::string &name : names) unlinkat(backup.dir.get(), name.c_str(), 0);

    // A file that is there and cannot be saved ends the backup as failed (a full volume,
    // typically): the update must not go on to overwrite what it could not save. The files after
    // it stay unrecorded, so no restore touches them.
    for (const std::string &name : names) {
        if (!BackupOne(name)) return -1;
    }
    fsync(backup.dir.get());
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
        // Both names: what the boot partition held under each of them goes back, and what the
        // install put under one that was not there goes.
        bool restored = true;
        for (const std::string &name : BootNames(row)) restored = RestoreOne(name) == 0 && restored;
        if (!restored) {
            ZEMRA_LOG_ERR("Restore [%s] fail, remove it from kestboot", row.name);
            result = -1;
        }
    }

    // The list that described the restored files goes back with them. Without a backup of this
    // run there is nothing to put back, which the rows have reported already.
    if (!Saved().files.empty() && RestoreOne(kChecksumList) != 0) {
        ZEMRA_LOG_ERR("Restore [%s] fail, remove it from kestboot", kChecksumList);
        result = -1;
    }
    return result;
}

int KESTBootMarkBackupKept(const char *szWhy)
{
    // The directory this process saved into, whatever has taken its name since.
    const BootBackup &backup = Saved();
    if (!backup.dir) {
        ZEMRA_LOG_ERR("cannot mark [%s]: this update saved nothing there", BootBackupDir().c_str());
        return -1;
    }
    return updt::WriteKeptMark(backup.dir.get(), BootBackupDir(), UPDT_BOOT_BACKUP_KEPT_MARK, szWhy);
}

int KESTBootRefuseKeptBackup()
{
    const std::string dir = BootBackupDir();
    const std::string mark = Join(dir, UPDT_BOOT_BACKUP_KEPT_MARK);
    switch (updt::LookAtKeptMark(dir, UPDT_BOOT_BACKUP_KEPT_MARK)) {
    case updt::KeptMark::None: return 0;
    case updt::KeptMark::Foreign: ZEMRA_LOG_ERR("[%s] is no mark of a failed restore, ignored", mark.c_str()); return 0;
    case updt::KeptMark::Kept: break;
    }
    ZEMRA_LOG_ERR("[%s] was kept after a failed restore of the boot files; nothing is changed", dir.c_str());
    const std::string message = updt::Format(
        "An earlier update could not restore the boot files. Their backup is kept "
        "in %s. Once the boot files are restored, remove %s to update again.",
        dir.c_str(), mark.c_str());
    UPDTLogUpdate(message.c_str());
    UPDTAddMessage(message.c_str());
    return -1;
}

int KESTBootVerifyPatch(const char *szDir)
{
    if (ZEMRACksumVerify(szDir) != 0) {
        ZEMRALog(LOG_ERR, "%s(%d): fail to copy checksum file.", __func__, __LINE__);
        return -1;
    }
    return 0;
}
