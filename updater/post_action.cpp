// Stage C: the system-migration copy, the staging of the system archive and the package set, and
// after a failure the give-back of what the staging moved out of the patch and the removal of the rest.
#include "post_action.h"

#include <fcntl.h>
#include <libgen.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "command.h"
#include "internal/child.h"
#include "internal/files.h"
#include "internal/paths.h"
#include "internal/stop_signals.h"
#include "internal/text.h"
#include "kest/cksum.h"
#include "kest/err.h"
#include "kest/file.h"
#include "kest/fixed_name.h"
#include "kest/log.h"
#include "kest/proc.h"
#include "kest/raii.h"
#include "kest/system.h"
#include "kest/volume.h"
#include "settings.h"
#include "status_files.h"

namespace {

// A descriptor that becomes readable when the child `pid` ends; -1 where the kernel has none.
int ChildEndDescriptor(pid_t pid)
{
#ifdef SYS_pidfd_open
    return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    return -1;
#endif
}

using updt::Exists;
using updt::Format;
using updt::path::kChecksumList;
using updt::path::kPatchCopyDir;
using updt::path::kRootMount;

constexpr const char *kRecoveryList = "/tmp/checksum.kest.recover";
constexpr int kPatchFileSlots = 32;
// How cp, rm and mkdir run here: in a quiet child of their own.
constexpr int kQuietChild = PROC_FORK_NULL_STDIO | PROC_FORK_CLOSE_LOCK_FILES | PROC_FORK_PATH_ONLY_ENV |
                            PROC_FORK_NEW_SESSION | PROC_FORK_PRIORITY_ZERO;

// The progress of stage C climbs to this value while the archive is decompressed; the staging
// writes it itself once the checksum file is in place.
constexpr int kDecompressProgressEnd = 70;
constexpr int64_t kDecompressReserveKb = 10240;

// A file name handed to a program as an operand: one that begins with "-" would be read as options.
std::string Operand(const std::string &name) { return !name.empty() && name[0] == '-' ? "./" + name : name; }

// "rm -rf" of one path; the exit status (0 when removed or absent).
int RemoveTree(const std::string &path)
{
    return ZEMRAProcExecl("/bin/rm", kQuietChild, "-rf", path.c_str(), static_cast<char *>(nullptr));
}

// --- System-migration copy --------------------------------------------------------------------

// Only an estimate for the log: the copy is tried whatever it says. False when the partition's
// space cannot be had at all.
bool EstimateCopySpace(const char (*names)[KEST_PATCH_FILE_SLOT_SIZE], int count)
{
    struct statfs fs {};
    if (statfs(kRootMount, &fs) != 0) {
        ZEMRA_LOG_ERR("failed to statfs %s", kRootMount);
        ZEMRA_LOG_ERR("not enough space for backup kest image.");
        return false;
    }
    int64_t left = static_cast<int64_t>(fs.f_bavail) * static_cast<int64_t>(fs.f_bsize);
    for (int i = 0; i < count; ++i) {
        struct stat st {};
        if (stat(names[i], &st) != 0) {
            ZEMRA_LOG_ERR("can't stat file %s", names[i]);
            return true;
        }
        left -= static_cast<int64_t>(st.st_blocks) * 512;
    }
    if (left < 0) ZEMRA_LOG_ERR("not enough space.");
    return true;
}

// Removes what an earlier run, or anyone ("/tmp" is writable by everyone), left at the recovery
// list's name: it never describes this copy, also when there is nothing to copy and so no list.
bool RemoveRecoveryList()
{
    if (updt::RemoveScratch(kRecoveryList)) return true;
    ZEMRA_LOG_ERR("unlink %s fail [%m]", kRecoveryList);
    return false;
}

// Creates the recovery list afresh; a link planted at its name since its removal is not followed.
kest::UniqueFile CreateRecoveryList()
{
    kest::UniqueFile file = updt::CreateScratchStream(kRecoveryList, 0644);
    if (!file) ZEMRA_LOG_ERR("failed to create %s [%m]", kRecoveryList);
    return file;
}

// Copies the files and their checksum lines into the new copy's directory.
bool FillCopy(const char (*names)[KEST_PATCH_FILE_SLOT_SIZE], int count, const std::string &fresh,
              const std::string &target)
{
    if (!RemoveRecoveryList()) return false;
    // With no file to copy the recovery list never exists, and copying it fails below.
    if (count > 0) {
        kest::UniqueFile recovery = CreateRecoveryList();
        if (!recovery) return false;
        for (int i = 0; i < count; ++i) {
            const std::string source = "./" + std::string(names[i]);
            if (ZEMRAProcExecl("/bin/cp", kQuietChild, "-f", source.c_str(), fresh.c_str(),
                               static_cast<char *>(nullptr)) != 0) {
                ZEMRA_LOG_ERR("fail to backup image files. file(%s), to path(%s)", names[i], target.c_str());
                return false;
            }
            if (const int status = updt::CopyChecksumLines(kChecksumList, names[i], recovery.get()); status != 0) {
                ZEMRA_LOG_ERR("failed to get checksum, file(%s), Error[%d]", names[i], status);
                return false;
            }
        }
    }
    const std::string listCopy = fresh + "/" + kChecksumList;
    if (ZEMRAProcExecl("/bin/cp", kQuietChild, "-af", kRecoveryList, listCopy.c_str(), static_cast<char *>(nullptr)) !=
        0) {
        ZEMRA_LOG_ERR("failed to update recover patch checksum");
        return false;
    }
    return true;
}

// Puts the complete new copy at the target's name. The previous copy is set aside first and only
// removed once the new one is in place, so that some complete copy exists at every moment.
bool ReplaceCopy(const std::string &fresh, const std::string &target, const std::string &previous)
{
    const bool hadCopy = rename(target.c_str(), previous.c_str()) == 0;
    if (!hadCopy && errno != ENOENT) {
        ZEMRA_LOG_ERR("failed to set %s aside [%m]", target.c_str());
        return false;
    }
    if (rename(fresh.c_str(), target.c_str()) != 0) {
        ZEMRA_LOG_ERR("failed to put %s in place [%m]", target.c_str());
        if (hadCopy && rename(previous.c_str(), target.c_str()) != 0)
            ZEMRA_LOG_ERR("failed to put %s back [%m]", previous.c_str());
        return false;
    }
    if (hadCopy) {
        if (const int status = RemoveTree(previous); status != 0)
            ZEMRA_LOG_ERR("fail to clear kest boot folder (%s). WEXITSTATUS()=%d", previous.c_str(), status);
    }
    return true;
}

bool BackupSystemPatch()
{
    char names[kPatchFileSlots][KEST_PATCH_FILE_SLOT_SIZE] = {};
    int count = 0;
    if (KESTSystemPatchFileGet(".", names, sizeof names, &count) < 0) {
        ZEMRA_LOG_ERR("fail to get system patch file names");
        return false;
    }

    char device[32] = "";
    KESTDiskSysDevicePathGet(device, sizeof device);
    if (UPDTMountRootPartition(device) != 0) {
        ZEMRA_LOG_ERR("fail to mount root partition at %s", kRootMount);
        return false;
    }

    const std::string target = std::string(kRootMount) + kPatchCopyDir;
    // The new copy is built beside the current one, which stays the recovery copy until then.
    const std::string fresh = target + ".new";
    const std::string previous = target + ".old";
    if (!EstimateCopySpace(names, count)) return false;

    // A run interrupted between setting the previous copy aside and putting its new one in place
    // left the previous copy under the other name only: it is still the recovery copy.
    if (!Exists(target) && rename(previous.c_str(), target.c_str()) != 0 && errno != ENOENT)
        ZEMRA_LOG_ERR("failed to put %s back [%m]", previous.c_str());
    // Leftovers of an interrupted run.
    if (const int status = ZEMRAProcExecl("/bin/rm", kQuietChild, "-rf", fresh.c_str(), previous.c_str(),
                                          static_cast<char *>(nullptr));
        status != 0)
        ZEMRA_LOG_ERR("fail to clear kest boot folder (%s). WEXITSTATUS()=%d", fresh.c_str(), status);
    if (const int status = ZEMRAProcExecl("/bin/mkdir", kQuietChild, "-p", fresh.c_str(), static_cast<char *>(nullptr));
        status != 0) {
        ZEMRA_LOG_ERR("fail to create kest boot folder (%s). WEXITSTATUS()=%d", fresh.c_str(), status);
        ZEMRA_LOG_ERR("fail to make kest boot folder (%s).", fresh.c_str());
        return false;
    }

    if (!FillCopy(names, count, fresh, target) || !ReplaceCopy(fresh, target, previous)) {
        ZEMRA_LOG_ERR("fail to back up image to %s", target.c_str());
        RemoveTree(fresh);
        return false;
    }
    ZEMRA_LOG_ERR("successfully backup image for System Migration in path (%s).", target.c_str());
    return true;
}

// --- Staging ------------------------------------------------------------------------------------

// After a move that landed inside a directory someone made at the target's name (see Move): the
// moved object goes back to its own name when it is still the very object that was moved (a rename
// within one file system keeps it); anything else found there is left alone.
void TakeBack(const std::string &source, const std::string &target, const struct stat &moved)
{
    const std::string inside = target + "/" + source.substr(source.rfind('/') + 1);
    const auto isMoved = [&moved](const std::string &path) {
        struct stat st {};
        return lstat(path.c_str(), &st) == 0 && st.st_dev == moved.st_dev && st.st_ino == moved.st_ino;
    };
    if (!isMoved(inside)) return;
    if (rename(inside.c_str(), source.c_str()) != 0) {
        ZEMRA_LOG_ERR("fail to take %s back as %s [%m]", inside.c_str(), source.c_str());
        return;
    }
    if (isMoved(source)) {
        ZEMRA_LOG_ERR("took %s back as %s", inside.c_str(), source.c_str());
        return;
    }
    // Swapped between the look and the rename: what came is not the patch's.
    ZEMRA_LOG_ERR("%s was replaced before it was taken back, removed", inside.c_str());
    RemoveTree(source);
}

// "/bin/mv -f SOURCE TARGET". Whatever an earlier run, or a volume user, left at the target's name
// goes first: mv moves into a directory found there, and puts no directory over a file, a FIFO or
// a link. Across file systems mv copies; a copy cut short (the volume full) ends it with a failure.
// Afterwards the name must hold what was moved, of the kind and owner the source had: a directory
// that a volume user made at the name after the removal would have taken the source inside it,
// where that user could change it before the next boot installs it. That is a failed move.
bool Move(const std::string &source, const std::string &target)
{
    struct stat moved {};
    if (lstat(source.c_str(), &moved) != 0) {
        ZEMRA_LOG_ERR("stat %s fail [%m]", source.c_str());
        return false;
    }
    struct stat st {};
    if (lstat(target.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) {
            if (const int status = RemoveTree(target); status != 0) {
                ZEMRA_LOG_ERR("remove %s fail [%d]", target.c_str(), status);
                return false;
            }
        } else if (unlink(target.c_str()) != 0 && errno != ENOENT) {
            ZEMRA_LOG_ERR("unlink %s fail [%m]", target.c_str());
            return false;
        }
    }
    const char *argv[] = {"/bin/mv", "-f", source.c_str(), target.c_str(), nullptr};
    if (UPDTExecuteV(argv, nullptr) != 0) return false;
    if (lstat(target.c_str(), &st) != 0 || (st.st_mode & S_IFMT) != (moved.st_mode & S_IFMT) ||
        st.st_uid != moved.st_uid) {
        ZEMRA_LOG_ERR("%s is not what was moved there", target.c_str());
        TakeBack(source, target, moved);
        return false;
    }
    return true;
}

// What this run's staging moved out of the patch directory, in the order moved. A staging that
// fails gives it back, so that the patch is whole again for the next run.
struct MovedOut {
    std::string source;
    std::string staged;
};
std::vector<MovedOut> &MovedOutOfPatch()
{
    static std::vector<MovedOut> moved;
    return moved;
}

// Moves a part of the patch to its staged name and notes it for the give-back.
bool MoveOut(const std::string &source, const std::string &staged)
{
    if (!Move(source, staged)) return false;
    MovedOutOfPatch().push_back({source, staged});
    return true;
}

// The parts of the patch that the staging moves out of the patch directory, by their own names.
constexpr const char *kPatchPartNames[] = {"hda1.tgz", "packages", "indexdb.txz", "kesthdpack_img.txz"};

// Where a part that could not be given back is kept whole: beside its staged name, on the same
// volume, under its own name, where no boot installs it.
std::string KeptPath(const char *szName) { return updt::StagedPath((std::string(szName) + ".kept").c_str()); }

std::string BaseName(const std::string &path) { return path.substr(path.rfind('/') + 1); }

// rename() that never replaces what is at the target's name.
bool RenameNoReplace(const std::string &from, const std::string &to)
{
    if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
    if (errno != EINVAL && errno != ENOSYS) return false;
    // A file system without the flag: only a name that is free now is taken.
    struct stat st {};
    if (lstat(to.c_str(), &st) == 0) {
        errno = EEXIST;
        return false;
    }
    return rename(from.c_str(), to.c_str()) == 0;
}

// Gives a part back across file systems, whole or not at all. A copy cut short (the patch's volume
// full) must never stand under the patch's own name, where the next run would take it for the
// patch's: the copy is made in a directory of its own beside the patch's files, made durable and
// checked, and only then renamed to the own name; the staged part goes only after that.
bool CopyBack(const MovedOut &part, const struct stat &staged)
{
    const std::string patch = part.source.substr(0, part.source.rfind('/'));
    const std::string scratch = patch + "/.giveback";
    const std::string copy = scratch + "/" + BaseName(part.source);
    // What a give-back cut short by a power cut left.
    if (const int status = RemoveTree(scratch); status != 0) {
        ZEMRA_LOG_ERR("remove %s fail [%d]", scratch.c_str(), status);
        return false;
    }
    if (mkdir(scratch.c_str(), 0700) != 0) {
        ZEMRA_LOG_ERR("mkdir %s fail [%m]", scratch.c_str());
        return false;
    }
    const char *argv[] = {"/bin/cp", "-a", "--", part.staged.c_str(), copy.c_str(), nullptr};
    bool whole = UPDTExecuteV(argv, nullptr) == 0;
    struct stat st {};
    if (whole) {
        const kest::UniqueFd fd(open(copy.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        whole = fd && fstat(fd.get(), &st) == 0 && (st.st_mode & S_IFMT) == (staged.st_mode & S_IFMT) &&
                (!S_ISREG(st.st_mode) || st.st_size == staged.st_size) && syncfs(fd.get()) == 0;
        if (!whole) ZEMRA_LOG_ERR("%s is not a whole copy of %s [%m]", copy.c_str(), part.staged.c_str());
    }
    // Whatever stands at the own name was put there since the part was moved out, as before a move.
    if (whole && lstat(part.source.c_str(), &st) == 0) {
        whole = S_ISDIR(st.st_mode) ? RemoveTree(part.source) == 0 : unlink(part.source.c_str()) == 0;
        if (!whole) ZEMRA_LOG_ERR("remove %s fail [%m]", part.source.c_str());
    }
    if (whole && rename(copy.c_str(), part.source.c_str()) != 0) {
        ZEMRA_LOG_ERR("rename %s to %s fail [%m]", copy.c_str(), part.source.c_str());
        whole = false;
    }
    if (whole) {
        const kest::UniqueFd dir(open(patch.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!dir || fsync(dir.get()) != 0) ZEMRA_LOG_ERR("fsync %s fail [%m]", patch.c_str());
    }
    RemoveTree(scratch);
    if (!whole) return false;
    // Given back: the staged copy is no longer the only one.
    if (RemoveTree(part.staged) != 0) ZEMRA_LOG_ERR("remove %s fail", part.staged.c_str());
    return true;
}

// Moves a staged part back to its own name in the patch directory: by rename on one file system
// (the move checks what arrived), by a whole copy across file systems.
bool GiveBack(const MovedOut &part)
{
    struct stat staged {};
    struct stat patch {};
    const std::string dir = part.source.substr(0, part.source.rfind('/'));
    if (lstat(part.staged.c_str(), &staged) != 0 || stat(dir.c_str(), &patch) != 0) {
        ZEMRA_LOG_ERR("stat %s fail [%m]", part.staged.c_str());
        return false;
    }
    if (staged.st_dev == patch.st_dev) return Move(part.staged, part.source);
    return CopyBack(part, staged);
}

// Staged parts that could not be given back and could not be set aside either: the removal of the
// staged files leaves them where they are.
std::vector<std::string> &LeftStaged()
{
    static std::vector<std::string> left;
    return left;
}

// A part that could not be given back stays whole on the volume, at a name that the update log and
// the message give and that no boot installs; it is never removed. A later run of the same patch
// finds it there (UPDTRefusePartsKeptOnVolume).
void KeepWhole(const MovedOut &part)
{
    const std::string name = BaseName(part.source);
    std::string kept = KeptPath(name.c_str());
    struct stat st {};
    if (lstat(part.staged.c_str(), &st) != 0) return;
    if (RenameNoReplace(part.staged, kept)) {
        ZEMRA_LOG_ERR("kept %s whole as %s", part.staged.c_str(), kept.c_str());
    } else {
        ZEMRA_LOG_ERR("fail to keep %s as %s [%m], left as it is", part.staged.c_str(), kept.c_str());
        kept = part.staged;
        LeftStaged().push_back(kept);
    }
    const std::string told = Format(
        "%s could not be given back to the patch. It is kept whole in %s. Move it back to "
        "%s to update again.",
        name.c_str(), kept.c_str(), part.source.c_str());
    UPDTLogUpdate(told.c_str());
    UPDTAddMessage(told.c_str());
}

// Progress C while decompressing: the share of extractsize KB reached, scaled to 0..70.
int DecompressProgress(int64_t bytes, int64_t extractsize)
{
    // A patch that gives no size leaves the progress unknown: 0, never a negative value (which
    // readers take for a failure code) and never a division by zero.
    if (extractsize <= 0) return 0;
    const int64_t percent = bytes / 1024 * 100 / extractsize;
    const double value = static_cast<double>(percent) * 0.7;
    return value >= 100 ? 100 : static_cast<int>(value);
}

// Returns to the directory that was current when it was made, at the latest when it goes.
class WorkingDirectory {
public:
    WorkingDirectory() : path_(getcwd(nullptr, 0)) {}
    ~WorkingDirectory() { Restore(); }
    WorkingDirectory(const WorkingDirectory &) = delete;
    WorkingDirectory &operator=(const WorkingDirectory &) = delete;
    const char *path() const { return path_.get(); }
    bool Restore()
    {
        if (!path_ || !changed_) return true;
        changed_ = false;
        return chdir(path_.get()) == 0;
    }
    bool Change(const char *dir)
    {
        if (chdir(dir) != 0) return false;
        changed_ = true;
        return true;
    }

private:
    kest::UniqueMalloc<char> path_;
    bool changed_ = false;
};

// The last line of the checksum program's output for the file, without its newline; empty when
// the program failed or printed nothing.
std::string ChecksumLine(const std::string &name, const char *szArchive)
{
    const std::string operand = Operand(name);
    FILE *pipe = ZEMRAProcPopen(updt::path::kCksum, "r", "-o", "3", operand.c_str(), static_cast<char *>(nullptr));
    if (pipe == nullptr) {
        ZEMRA_LOG_ERR("cksum popen failed!");
        return {};
    }
    std::string last;
    kest::LineBuffer line;
    ssize_t length;
    while ((length = line.Read(pipe)) > 0) {
        last.assign(line.data, static_cast<size_t>(length));
        if (last.back() == '\n') last.pop_back();
    }
    const int status = ZEMRAProcPclose(pipe);
    // A list made from a failed run would describe nothing, and the archive could never be verified.
    if (status != 0 || last.empty()) {
        ZEMRA_LOG_ERR("cksum of %s failed, status=%d", szArchive, status);
        return {};
    }
    return last;
}

// Once the flash or the boot files have changed, a request to stop waits (held) until the staging
// has ended; one that came ends the staging as a failed one, which the run then rolls back.
bool StoppedWhileStaging()
{
    const int stop = updt::StopSignalCame();
    if (stop != 0) ZEMRA_LOG_ERR("stopped by signal %d while the upgrade files were staged", stop);
    return stop != 0;
}

}  // namespace

int UPDTBackupSystemPatch()
{
    const bool copied = BackupSystemPatch();
    UPDTUmount(kRootMount);
    return copied ? 0 : -1;
}

void UPDTGiveBackPatchFiles()
{
    std::vector<MovedOut> &moved = MovedOutOfPatch();
    for (auto it = moved.rbegin(); it != moved.rend(); ++it) {
        if (GiveBack(*it)) {
            ZEMRA_LOG_ERR("gave %s back as %s", it->staged.c_str(), it->source.c_str());
        } else {
            ZEMRA_LOG_ERR("fail to give %s back as %s", it->staged.c_str(), it->source.c_str());
            KeepWhole(*it);
        }
    }
    moved.clear();
}

int UPDTRefusePartsKeptOnVolume()
{
    int refused = 0;
    for (const char *name : kPatchPartNames) {
        const std::string own = std::string(gszPatchDir) + "/" + name;
        const std::string kept = KeptPath(name);
        if (Exists(own) || !Exists(kept)) continue;
        ZEMRA_LOG_ERR("%s is missing from the patch: an earlier update kept it in %s", own.c_str(), kept.c_str());
        const std::string told = Format(
            "An earlier update could not give %s back to the patch. It is kept whole in %s. Move it back to %s to "
            "update again.",
            name, kept.c_str(), own.c_str());
        UPDTLogUpdate(told.c_str());
        UPDTAddMessage(told.c_str());
        refused = -1;
    }
    return refused;
}

void UPDTRemoveUpgradeFiles()
{
    struct Staged {
        const char *name;
        bool isDirectory;
    };
    // clang-format off
    static constexpr Staged kStaged[] = {
        {"KestUpgrade.tar", false},
        {"KestUpgrade.tar.gz", false},
        {"KestUpgradePackages", true},
        {"KestUpgradeIndexdb.txz", false},
        {"KestUpgradeKesthdpackImg.txz", false},
        // Last: a list left without its archive describes nothing the next boot would install.
        {"checksum.kest", false},
    };
    // clang-format on
    // What the staging took from the patch directory goes back there; only what is left is removed.
    UPDTGiveBackPatchFiles();
    for (const Staged &staged : kStaged) {
        // The path the staging made; a directory's removal runs in a child of its own current
        // directory, so the path is a whole one.
        const std::string path = updt::StagedPath(staged.name);
        const char *szPath = path.c_str();
        if (access(szPath, F_OK) != 0) continue;
        const std::vector<std::string> &left = LeftStaged();
        if (std::find(left.begin(), left.end(), path) != left.end()) continue;
        if (staged.isDirectory) {
            if (ZEMRAProcExecQuiet("/bin/rm", "-rf", szPath, nullptr, nullptr) != 0)
                ZEMRA_LOG_ERR("remove %s fail [%m]", szPath);
        } else if (unlink(szPath) != 0) {
            ZEMRA_LOG_ERR("unlink %s fail [%m]", szPath);
        }
    }
}

int UPDTHasDecompressSpace(const UPDT_PATCH_VERSION *pVersion)
{
    int64_t need = 0;
    bool overflow = false;
    if (pVersion != nullptr)
        for (int64_t size : {pVersion->extractsize, pVersion->packageextractsize, pVersion->indexdbextractsize,
                             pVersion->kesthdpackimgextractsize})
            overflow = __builtin_add_overflow(need, size, &need) || overflow;
    if (!overflow && need < 1) {
        ZEMRA_LOG_ERR("Bad parameters %lld", static_cast<long long>(need));
        return 0;
    }
    struct statfs fs {};
    if (statfs(gszVolumePath, &fs) != 0) {
        ZEMRA_LOG_ERR("Failed to statfs %s [%m]", gszVolumePath);
        return 0;
    }
    const uint64_t freeKb = (static_cast<uint64_t>(fs.f_bsize) * static_cast<uint64_t>(fs.f_bavail)) >> 10;
    if (!overflow && need <= INT64_MAX - kDecompressReserveKb &&
        need + kDecompressReserveKb - 1 < static_cast<int64_t>(freeKb))
        return 1;
    const uint64_t required = overflow || need > INT64_MAX - kDecompressReserveKb
                                  ? UINT64_MAX
                                  : static_cast<uint64_t>(need + kDecompressReserveKb);
    ZEMRA_LOG_ERR("Require %llu KB > free space %llu KB", static_cast<unsigned long long>(required),
                  static_cast<unsigned long long>(freeKb));
    return 0;
}

int UPDTDecompressSystemArchive(const char *szSource, const char *szTarget, int64_t extractsize)
{
    if (szSource == nullptr || szTarget == nullptr) return -1;
    const std::string command = Format("/usr/bin/xz -cd %s > %s", szSource, szTarget);
    // xz writes straight into the target; no shell sees either name.
    const std::string source = Operand(szSource);
    const char *const argv[] = {"/usr/bin/xz", "-cd", source.c_str(), nullptr};
    const updt::Start start = updt::StartProgram(argv, szTarget, true);
    // A failure is logged as the command's, then as the step's.
    const auto judge = [&](int status) {
        if (updt::JudgeCommand(updt::CommandLine(argv, szTarget).c_str(), status) == 0) return 0;
        ZEMRA_LOG_ERR("UPDTExecute(%s) fail.", command.c_str());
        return -1;
    };
    if (start.pid < 0) {
        if (start.status != -1) return judge(start.status);
        ZEMRA_LOG_ERR("ZEMRAProcFork fail" ZEMRA_ERR_FMT, ZEMRA_ERR_ARGS);
        return -1;
    }
    const pid_t pid = start.pid;

    // One progress line a second. Between lines the wait ends the moment the child does: on a
    // descriptor of the child that becomes readable when it ends, or, on a kernel without one, by
    // looking at the child every few milliseconds.
    using Clock = std::chrono::steady_clock;
    constexpr auto kProgressEvery = std::chrono::seconds(1);
    constexpr useconds_t kWaitStepUs = 5000;
    const kest::UniqueFd childEnd(ChildEndDescriptor(pid));
    int64_t size = 0;
    Clock::time_point nextProgress = Clock::now();
    for (;;) {
        int status = 0;
        const pid_t ended = waitpid(pid, &status, WNOHANG);
        if (ended == pid) return judge(status);
        if (ended < 0) {
            if (errno == EINTR) continue;
            // Without a way to learn how the child ended, the archive cannot count as staged.
            ZEMRA_LOG_ERR("failed to wait for %s [%m]", command.c_str());
            return -1;
        }
        if (Clock::now() >= nextProgress) {
            struct stat st {};
            if (stat(szTarget, &st) == 0)
                size = st.st_size;
            else if (errno != ENOENT)
                ZEMRA_LOG_ERR("failed to stat %s, err=%m", szTarget);
            UPDTSetProgress('C', DecompressProgress(size, extractsize));
            nextProgress += kProgressEvery;
        }
        if (childEnd) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(nextProgress - Clock::now());
            struct pollfd ends = {childEnd.get(), POLLIN, 0};
            // After an interruption the loop looks at the child again; a poll that fails
            // otherwise falls back to the short sleep.
            if (poll(&ends, 1, static_cast<int>(std::max<int64_t>(0, left.count()))) >= 0 || errno == EINTR) continue;
        }
        usleep(kWaitStepUs);
    }
}

int UPDTWriteChecksumFile(const char *szArchive)
{
    if (szArchive == nullptr) return -1;
    WorkingDirectory cwd;
    if (cwd.path() == nullptr) {
        ZEMRA_LOG_ERR("Failed to getcwd [%m]");
        return -1;
    }
    std::vector<char> dirCopy(szArchive, szArchive + strlen(szArchive) + 1);
    std::vector<char> baseCopy(dirCopy);
    const std::string dir = dirname(dirCopy.data());
    const std::string name = basename(baseCopy.data());

    // The checksum program is run on the bare name, which its output then carries as the list's
    // file name, relative to the list's directory. From here on the archive and the list are named
    // relative to that directory, which also serves an archive given by a relative path.
    if (!cwd.Change(dir.c_str())) {
        ZEMRA_LOG_ERR("Failed to chdir [%m]");
        return -1;
    }
    if (!ZEMRAFileIsReg(name.c_str())) {
        ZEMRA_LOG_ERR("%s not exists!", szArchive);
        return -1;
    }
    const std::string output = ChecksumLine(name, szArchive);
    if (output.empty()) return -1;

    int position = -1, sum = 0, size = 0;
    if (ZEMRACksumSpotCheck(name.c_str(), &position, &sum, &size) != 0) {
        ZEMRA_LOG_ERR("Failed to calculate checksum of %s", szArchive);
        return -1;
    }
    const std::string line = Format("%s %lld %d\n", output.c_str(), static_cast<long long>(position) + size, sum);

    const std::string listPath = dir + "/" + kChecksumList;
    // The volume is anyone's to write: the list goes into a new file of root's that replaces
    // whatever stands at its name, never into a file, link or FIFO someone else made there.
    kest::UniqueFd listFd = kest::CreateFixedName(kChecksumList, 0666);
    kest::UniqueFile list = kest::StreamOf(listFd, "w");
    if (!list) {
        ZEMRA_LOG_ERR("Failed to open file %s", listPath.c_str());
        return -1;
    }
    const bool written = fwrite(line.data(), 1, line.size(), list.get()) == line.size();
    // A list cut short would make the staged archive fail its verification after the reboot.
    if (fclose(list.release()) != 0 || !written) {
        ZEMRA_LOG_ERR("writing unequal bytes to file");
        return -1;
    }
    if (!cwd.Restore()) {
        ZEMRA_LOG_ERR("Failed to chdir back to %s [%m]", cwd.path());
        return -1;
    }
    ZEMRA_LOG_ERR("checksum of %s is written", szArchive);
    return 0;
}

int UPDTStageUpgradeFiles(const UPDT_PATCH_VERSION *pVersion, int bDecompress)
{
    const std::string patch = gszPatchDir;
    const std::string volume = gszVolumePath;
    const std::string archive = patch + "/hda1.tgz";
    // The staged names are made as their removal after a failure makes them.
    using updt::StagedPath;

    // Also a stop during the system-migration copy: nothing is staged yet.
    if (StoppedWhileStaging()) return -1;
    // A patch without a system archive has nothing to stage but its packages.
    if (Exists(archive)) {
        std::string staged;
        if (bDecompress || UPDTHasDecompressSpace(pVersion)) {
            ZEMRA_LOG_ERR("Decompress hda1.tgz to KestUpgrade.tar");
            staged = StagedPath("KestUpgrade.tar");
            const int64_t extractsize = pVersion != nullptr ? pVersion->extractsize : 0;
            if (UPDTDecompressSystemArchive(archive.c_str(), staged.c_str(), extractsize) != 0) return -1;
        } else {
            ZEMRA_LOG_ERR("Move hda1.tgz to %s", "KestUpgrade.tar.gz");
            staged = StagedPath("KestUpgrade.tar.gz");
            if (!MoveOut(archive, staged)) {
                ZEMRA_LOG_ERR("UPDTExecute(%s) fail.", ("/bin/mv -f " + archive + " " + staged).c_str());
                return -1;
            }
        }
        if (UPDTWriteChecksumFile(staged.c_str()) != 0) {
            ZEMRA_LOG_ERR("Failed to write checksum of %s under %s", staged.c_str(), volume.c_str());
            return -1;
        }
    }
    if (StoppedWhileStaging()) return -1;
    UPDTSetProgress('C', kDecompressProgressEnd);

    static constexpr struct {
        const char *source;
        const char *staged;
        // clang-format off
    } kFurther[] = {
        {"packages", "KestUpgradePackages"},
        {"indexdb.txz", "KestUpgradeIndexdb.txz"},
        {"kesthdpack_img.txz", "KestUpgradeKesthdpackImg.txz"},
    };
    // clang-format on
    for (const auto &item : kFurther) {
        const std::string source = patch + "/" + item.source;
        if (!Exists(source)) continue;
        // A failed move may have left the set or the archive cut short on the volume, where the
        // next boot would install it as it is: the staging fails and the run undoes the flash.
        if (!MoveOut(source, StagedPath(item.staged))) {
            ZEMRA_LOG_ERR("mv %s to %s/%s fail.", item.source, volume.c_str(), item.staged);
            return -1;
        }
        if (StoppedWhileStaging()) return -1;
    }
    return 0;
}
