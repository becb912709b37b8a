#include "kest/boot.h"

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/ipc.h>
#include <sys/mount.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <unistd.h>

#include "kest/log.h"
#include "kest/proc.h"
#include "kest/raii.h"

namespace {

constexpr key_t kBootSemKey = 0x09335808;
constexpr const char *kInstallFlag = "/proc/sys/kernel/kest_install_flag";
constexpr const char *kBootDevice = "/dev/kestboot2";
constexpr const char *kBootMount = "/tmp/bootmnt";
constexpr size_t kDevPathMax = 4095;

// The caller of semctl defines this union on Linux.
union semun {
    int val;
    struct semid_ds *buf;
    unsigned short *array;
};

// SEM_UNDO on both directions: the kernel gives the lock back for a holder that dies.
int SemAdjust(int semId, short delta)
{
    sembuf op{};
    op.sem_num = 0;
    op.sem_op = delta;
    op.sem_flg = SEM_UNDO;
    return semop(semId, &op, 1);
}

// Writes "1" (raise) or "0" (lower) to the kernel's install flag; logs why it failed.
bool InstallFlagWrite(char value, int line)
{
    kest::UniqueFd fd(open(kInstallFlag, O_RDWR | O_CLOEXEC));
    if (!fd) {
        ZEMRALog(LOG_ERR, "%s(%d): failed to open %s", __FILE__, line, kInstallFlag);
        return false;
    }
    if (ZEMRAProcWrite(fd.get(), &value, 1) != 1) {
        ZEMRALog(LOG_ERR, "%s(%d): failed to %s refcnt on %s", __FILE__, line, value == '1' ? "inc" : "dec",
                 kInstallFlag);
        return false;
    }
    return true;
}

// The mount point, created when missing. Anyone may create entries in "/tmp": only a directory of
// root's is taken, never followed through a link, so that the boot device cannot be mounted over
// a place of someone else's choosing. An O_PATH descriptor of it, or -1.
int OpenMountPoint()
{
    if (mkdir(kBootMount, 0777) != 0 && errno != EEXIST) return -1;
    kest::UniqueFd fd(open(kBootMount, O_PATH | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC));
    struct stat st {};
    if (!fd || fstat(fd.get(), &st) != 0) return -1;
    if (!S_ISDIR(st.st_mode) || st.st_uid != 0) {
        errno = EPERM;
        return -1;
    }
    return fd.release();
}

}  // namespace

int KESTBootPartitionsExist()
{
    // No model served by this system has separate boot partitions.
    return 0;
}

int KESTBootSemGet(int *semId)
{
    if (semId == nullptr) return 0;
    // Root's alone: a set that any user may operate on can be held at 0 by anyone, and the updater
    // would wait for it for ever.
    int id = semget(kBootSemKey, 1, IPC_CREAT | IPC_EXCL | 0600);
    if (id >= 0) {
        semun arg{};
        arg.val = 1;
        if (semctl(id, 0, SETVAL, arg) != 0) return 0;
        *semId = id;
        return 1;
    }
    if (errno != EEXIST) return 0;
    // Created by another process already: attach without touching its value, but only to a set
    // that root made and owns.
    id = semget(kBootSemKey, 1, 0600);
    if (id < 0) return 0;
    semid_ds ds{};
    semun arg{};
    arg.buf = &ds;
    if (semctl(id, 0, IPC_STAT, arg) != 0) return 0;
    if (ds.sem_perm.uid != 0 || ds.sem_perm.cuid != 0) {
        ZEMRALog(LOG_ERR, "%s(%d): semaphore 0x%08x not owned by root (uid %u, creator uid %u), refused", __FILE__,
                 __LINE__, static_cast<unsigned>(kBootSemKey), static_cast<unsigned>(ds.sem_perm.uid),
                 static_cast<unsigned>(ds.sem_perm.cuid));
        return 0;
    }
    // A set that root once made open to everyone is closed to them from now on.
    if ((ds.sem_perm.mode & 0077) != 0) {
        ds.sem_perm.mode &= ~0077u;
        semctl(id, 0, IPC_SET, arg);
    }
    *semId = id;
    return 1;
}

int KESTBootSemPost()
{
    int semId = -1;
    if (!KESTBootSemGet(&semId)) {
        ZEMRALog(LOG_ERR, "KESTBootSemGet fail\n");
        return 0;
    }
    if (SemAdjust(semId, +1) != 0) {
        ZEMRALog(LOG_ERR, "semop fail semid %d errno %d\n", semId, errno);
        return 0;
    }
    return 1;
}

int KESTBootRelease()
{
    int result = 1;
    if (KESTBootPartitionsExist() && !InstallFlagWrite('0', __LINE__)) result = 0;
    if (!KESTBootSemPost()) ZEMRALog(LOG_ERR, "Signal fail");
    return result;
}

int KESTBootMountSet(const char *devPath, int mode)
{
    if (mode != 1) {
        // Locking needs no proof of holding: whatever is mounted goes, and the lock is given back.
        umount(kBootMount);
        KESTBootRelease();
        return 0;
    }

    const std::string dev = std::string(devPath != nullptr ? devPath : kBootDevice).substr(0, kDevPathMax);

    // Without the lock the partition is not mounted: a second holder is what the lock is there
    // to prevent, and a wait that failed (a signal, a set refused) took nothing that a release
    // could give back.
    int semId = -1;
    if (!KESTBootSemGet(&semId)) {
        ZEMRALog(LOG_ERR, "KESTBootSemGet fail\n");
        ZEMRALog(LOG_ERR, "Wait fail");
        return -1;
    }
    if (SemAdjust(semId, -1) != 0) {
        ZEMRALog(LOG_ERR, "semop fail semid %d errno %d\n", semId, errno);
        ZEMRALog(LOG_ERR, "Wait fail");
        return -1;
    }
    // A flag that cannot be raised gives the lock back at once; it is then not given back twice.
    bool held = true;
    if (KESTBootPartitionsExist() && !InstallFlagWrite('1', __LINE__)) {
        KESTBootSemPost();
        held = false;
    }
    const auto release = [held] {
        if (held) KESTBootRelease();
    };

    const kest::UniqueFd mountPoint(OpenMountPoint());
    if (!mountPoint) {
        ZEMRALog(LOG_ERR, "%s(%d): failed to mkdir.", __FILE__, __LINE__);
        release();
        return -1;
    }
    // Mounted on the directory just checked, whatever has become of its name since.
    const std::string target = "/proc/self/fd/" + std::to_string(mountPoint.get());
    if (mount(dev.c_str(), target.c_str(), "ext2", MS_SILENT, nullptr) == 0) return 0;
    // EBUSY: something is mounted there already, which is no reason to try another type.
    if (errno != EBUSY) {
        if (mount(dev.c_str(), target.c_str(), "vfat", MS_SILENT, nullptr) == 0) return 0;
        if (errno != EBUSY) {
            ZEMRALog(LOG_ERR, "%s(%d): failed to mount boot device %s %s (errno:%d)", __FILE__, __LINE__, dev.c_str(),
                     kBootMount, errno);
        }
    }
    release();
    return -1;
}

int KESTBootUnlock() { return KESTBootMountSet(kBootDevice, 1); }

int KESTBootLock() { return KESTBootMountSet(kBootDevice, 0); }
