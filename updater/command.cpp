// Command and mount helpers.
#include "command.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "internal/child.h"
#include "internal/text.h"
#include "kest/fs.h"
#include "kest/log.h"
#include "kest/proc.h"
#include "settings.h"

int updt::JudgeCommand(const char *szCmd, int status)
{
    const updt::ChildEnd end(status);
    if (end.Succeeded()) return 0;
    const int ret = status == -1 ? -1 : end.ShellStatus();
    ZEMRA_LOG_ERR("%s(%d): failed to execute cmd=[%s], ret = %d", "UPDTExecute", __LINE__, szCmd, ret);
    return -1;
}

int UPDTExecute(const char *szCmd)
{
    if (!szCmd) return -1;
    return updt::JudgeCommand(szCmd, updt::RunShell(szCmd));
}

int UPDTExecuteV(const char *const argv[], const char *szOutPath)
{
    if (!argv || !argv[0]) return -1;
    const std::string line = updt::CommandLine(argv, szOutPath);
    return updt::JudgeCommand(line.c_str(), updt::RunProgram(argv, szOutPath));
}

int UPDTUmount(const char *szPath)
{
    if (!szPath) return 255;
    // The installer environment has no recursive unmount; there the mount is forced away instead.
    const char *argv[] = {"/bin/umount", gIsNetInstall ? "-f" : "-R", szPath, nullptr};
    return updt::ChildEnd(updt::RunProgram(argv)).ShellStatus();
}

int UPDTMountRootPartition(const char *szDevPath)
{
    if (!szDevPath) return 255;

    const std::string mkdir = std::string("/bin/mkdir -p ") + UPDT_ROOT_MOUNT + " > /dev/null 2>&1";
    // Statuses as a shell reports them: a mount killed half-way has not mounted anything.
    int status = updt::ChildEnd(updt::RunShell(mkdir.c_str())).ShellStatus();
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
    status = updt::ChildEnd(updt::RunProgram(argv)).ShellStatus();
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
