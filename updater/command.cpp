// Command and mount helpers.
#include "command.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "kest/fs.h"
#include "kest/log.h"
#include "kest/proc.h"
#include "updater.h"

namespace {

// The exit status of a command as a shell reports it: 255 when nothing ran, 128 plus the signal for
// a command that a signal ended (never 0: a mount killed half-way has not mounted anything).
int ExitByte(int status)
{
    if (status == -1) return 255;
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return WEXITSTATUS(status);
}

// The judgement shared by both forms: only a normal exit with status 0 counts as success.
int JudgeCommand(const char *szCmd, int status)
{
    if (status == -1) {
        ZEMRA_LOG_ERR("%s(%d): failed to execute cmd=[%s], ret = %d", "UPDTExecute", __LINE__, szCmd, -1);
        return -1;
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return 0;
    // A command ended by a signal shows 128 plus the signal, as a shell reports it.
    int ret = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    ZEMRA_LOG_ERR("%s(%d): failed to execute cmd=[%s], ret = %d", "UPDTExecute", __LINE__, szCmd, ret);
    return -1;
}

// The command line that the argument vector stands for, for the log.
std::string DescribeCommand(const char *const argv[], const char *szOutPath)
{
    std::string line;
    for (int i = 0; argv && argv[i]; ++i) {
        if (i > 0) line += ' ';
        line += argv[i];
    }
    if (szOutPath) {
        line += " > ";
        line += szOutPath;
    }
    return line;
}

}  // namespace

int UPDTExecute(const char *szCmd)
{
    if (!szCmd) return -1;
    return JudgeCommand(szCmd, system(szCmd));
}

int UPDTSpawn(const char *const argv[], const char *szOutPath)
{
    if (!argv || !argv[0]) return -1;

    fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        if (szOutPath) {
            // The output lies on a volume anyone may write to and the child runs as root: a link
            // planted at the name is not followed, and a FIFO or device there is refused instead
            // of blocking the run or being written.
            int fd = open(szOutPath, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
            struct stat st {};
            if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || ftruncate(fd, 0) != 0) _exit(1);
            fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
            if (fd != STDOUT_FILENO) {
                dup2(fd, STDOUT_FILENO);
                close(fd);
            }
        }
        execv(argv[0], const_cast<char *const *>(argv));
        _exit(127);
    }

    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return status;
}

int UPDTExecuteV(const char *const argv[], const char *szOutPath)
{
    if (!argv || !argv[0]) return -1;
    std::string line = DescribeCommand(argv, szOutPath);
    return JudgeCommand(line.c_str(), UPDTSpawn(argv, szOutPath));
}

int UPDTUmount(const char *szPath)
{
    if (!szPath) return 255;
    // The installer environment has no recursive unmount; there the mount is forced away instead.
    const char *argv[] = {"/bin/umount", gIsNetInstall ? "-f" : "-R", szPath, nullptr};
    return ExitByte(UPDTSpawn(argv, nullptr));
}

int UPDTMountRootPartition(const char *szDevPath)
{
    if (!szDevPath) return 255;

    int status = ExitByte(system("/bin/mkdir -p /tmpRoot > /dev/null 2>&1"));
    if (status != 0) {
        ZEMRA_LOG_ERR("fail to make directory :%s", UPDT_ROOT_MOUNT);
        return status;
    }

    FS_INFO *pInfo = nullptr;
    int found = KESTFSInfoGet(UPDT_ROOT_MOUNT, &pInfo);
    std::unique_ptr<FS_INFO, decltype(&KESTFSInfoFree)> info(pInfo, &KESTFSInfoFree);
    if (found != 0 && info && strcmp(info->szDevice, szDevPath) == 0) {
        ZEMRA_LOG_ERR("already mounted. dev=%s, path=%s", szDevPath, UPDT_ROOT_MOUNT);
        return 0;
    }

    const char *argv[] = {"/bin/mount", szDevPath, UPDT_ROOT_MOUNT, nullptr};
    status = ExitByte(UPDTSpawn(argv, nullptr));
    if (status != 0) ZEMRA_LOG_ERR("mount root partition failed. devPath=%s, path=%s", szDevPath, UPDT_ROOT_MOUNT);
    return status;
}

int UPDTGetCksum(const char *szFile, char *szCksum, char *szSize)
{
    if (!szFile || !szCksum || !szSize) return -1;

    FILE *fp = ZEMRAProcPopen("/usr/bin/cksum", "r", szFile, static_cast<const char *>(nullptr));
    if (!fp) {
        ZEMRALog(LOG_ERR, "Fail to get checksum of %s\n", szFile);
        return -1;
    }
    // Each word goes into a 16-byte buffer: at most 15 characters.
    if (fscanf(fp, "%15s", szCksum) != 1) ZEMRA_LOG_ERR("Fail to get checksum, err=%m");
    if (fscanf(fp, "%15s", szSize) != 1) ZEMRA_LOG_ERR("Fail to get file size, err=%m");
    ZEMRAProcPclose(fp);
    return 0;
}

void UPDTRemoveUpgradeFiles()
{
    struct Staged {
        const char *name;
        bool isDirectory;
    };
    static constexpr Staged kStaged[] = {
        {"KestUpgrade.tar", false},
        {"KestUpgrade.tar.gz", false},
        {"KestUpgradePackages", true},
        {"KestUpgradeIndexdb.txz", false},
        {"KestUpgradeKesthdpackImg.txz", false},
    };
    for (const Staged &staged : kStaged) {
        char szPath[4096];
        snprintf(szPath, sizeof(szPath), "%s/%s", gszVolumePath, staged.name);
        if (access(szPath, F_OK) != 0) continue;
        if (staged.isDirectory) {
            if (ZEMRAProcExecQuiet("/bin/rm", "-rf", szPath, nullptr, nullptr) != 0)
                ZEMRA_LOG_ERR("remove %s fail [%m]", szPath);
        } else if (unlink(szPath) != 0) {
            ZEMRA_LOG_ERR("unlink %s fail [%m]", szPath);
        }
    }
}
