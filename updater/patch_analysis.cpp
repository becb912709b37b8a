// Patch analysis: the patch's version record, room on the system partition and the data volumes,
// the version check and the system's identity.
#include "patch_analysis.h"

#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/fs.h>
#include <strings.h>
#include <sys/ioctl.h>

#include "command.h"
#include "internal/files.h"
#include "kest/conf.h"
#include "kest/err.h"
#include "kest/fs.h"
#include "kest/keyvalue.h"
#include "kest/list.h"
#include "kest/log.h"
#include "kest/raii.h"
#include "kest/volume.h"
#include "result_codes.h"
#include "settings.h"
#include "status_files.h"
#include "version_check.h"
#include "version_info.h"

namespace {

constexpr const char *kSysVolumeInsufficient =
    "System volume is insufficient to extract upgrade patch, please backup all files and restore to factory default.";

void WriteMessage(const char *szText)
{
    if (updt::SetOwnKeyValue(UPDT_MESSAGE_FILE, UPDT_MESSAGE_KEY, szText, UPDT_MESSAGE_FORMAT) < 0)
        ZEMRA_LOG_ERR("Failed to ZEMRAFileSetKeyValue" ZEMRA_ERR_FMT, ZEMRA_ERR_ARGS);
}

// Size of the RAID system device in KB, or -1.
int64_t RaidSysPartitionKB()
{
    kest::UniqueFd fd(open("/dev/md0", O_RDONLY | O_CLOEXEC));
    if (!fd) {
        ZEMRA_LOG_ERR("Failed to open [%s]", "/dev/md0");
        return -1;
    }
    uint64_t bytes = 0;
    if (ioctl(fd.get(), BLKGETSIZE64, &bytes) != 0) {
        ZEMRA_LOG_ERR("Failed to ioctl get size [BLKGETSIZE64]");
        return -1;
    }
    return static_cast<int64_t>(bytes / 1024);
}

// Size of "/dev/sda1" in KB as the system will have it, or -1.
int64_t DiskSysPartitionKB()
{
    uint64_t start = 0;
    int32_t id = 0;
    int64_t sectors = RCPartitionConfigs(1, "/dev/sda", &start, &id);
    if (sectors < 0) {
        ZEMRA_LOG_ERR("RCPartitionConfigs(/dev/sda1) failed");
        return -1;
    }
    if (UPDTIsSysPartitionResizable(static_cast<uint64_t>(sectors)))
        return static_cast<int64_t>(updt::kResizedSysPartitionKB);
    return sectors / 2;
}

}  // namespace

namespace updt {

int64_t PackageNeedKB(int64_t packageExtractSizeKB)
{
    int64_t need = 0;
    if (__builtin_mul_overflow(packageExtractSizeKB, 2, &need)) return packageExtractSizeKB > 0 ? INT64_MAX : INT64_MIN;
    return need;
}

double PackageNeedMB(int64_t needKB) { return static_cast<double>(needKB / 1024 + 1); }

VolumeRoom FindPackageRoom(int64_t packageExtractSizeKB, const char *szName, int64_t *pNeedKB)
{
    kest::ListHolder paths(ZEMRAListAlloc(1024));
    if (!paths) return VolumeRoom::Error;

    int64_t need = PackageNeedKB(packageExtractSizeKB);
    *pNeedKB = need;
    // A negative need compares as a huge one: no volume has room for a nonsensical size. A doubling
    // that does not fit saturates at the top of the range, which no volume reaches either.
    uint64_t needKB = static_cast<uint64_t>(need);

    FS_PATH_FILTER filter{"/volume", 0x1};
    if (KESTFSPathEnum(&filter, paths.addr()) < 0) {
        ZEMRA_LOG_ERR("Failed to enumerate file system path, errno=%d \n", ZEMRAErrGet());
        return VolumeRoom::Error;
    }

    int total = paths->count;
    int external = 0;
    for (int i = 0; i < total; ++i) {
        const char *szPath = ZEMRAListGet(paths.get(), i);
        VOLUME_PATH_INFO info{};
        if (!szPath || ZEMRAVolumePathParse(szPath, &info) != 1 || info.type != 1) {
            ++external;
            continue;
        }
        uint64_t availKB = KESTFSGetFsAvailSize(szPath) / 1024;
        if (availKB > needKB) {
            if (total != external)
                ZEMRA_LOG_ERR("[%s] Find [%d] internal volume, external volume count= [%d]", szName, total, external);
            return VolumeRoom::Found;
        }
    }
    if (external == total) return VolumeRoom::NoInternalVolume;
    ZEMRA_LOG_ERR("[%s] Find [%d] internal volume, external volume count= [%d]", szName, total, external);
    return VolumeRoom::NoRoom;
}

}  // namespace updt

int UPDTIsSysPartitionResizable(uint64_t sectors)
{
    uint64_t start = 0;
    int32_t id = 0;
    if (RCPartitionConfigs(3, "/dev/sda", &start, &id) < 0) {
        ZEMRA_LOG_ERR("RCPartitionConfigs(/dev/sda3) failed");
        return 0;
    }
    // Only layouts that leave room behind partition 1 can grow it.
    if (start <= 1333331) {
        ZEMRA_LOG_ERR("System Partition is not resizeable. (%llu)", static_cast<unsigned long long>(start));
        return 0;
    }
    return sectors == 273042 || sectors == 530082 ? 1 : 0;
}

int UPDTCheckSysPartitionSpace(int64_t extractSizeKB)
{
    int64_t sizeKB = ZEMRAConfSupportRaid() ? RaidSysPartitionKB() : DiskSysPartitionKB();
    if (sizeKB < 0) return 0;

    int64_t needKB = 0;
    if (__builtin_add_overflow(extractSizeKB, updt::kSysPartitionMarginKB, &needKB)) needKB = INT64_MAX;
    if (needKB <= sizeKB) return 1;
    ZEMRA_LOG_ERR("System Partition is not sufficient. (%llu < %lld)", static_cast<unsigned long long>(sizeKB),
                  static_cast<long long>(needKB));
    return 0;
}

int CheckPackageSize(const UPDT_PATCH_VERSION *pPatch)
{
    int ret = -1;
    if (pPatch) {
        int64_t needKB = 0;
        switch (updt::FindPackageRoom(pPatch->packageextractsize, "CheckPackageSize", &needKB)) {
        case updt::VolumeRoom::Found:
        case updt::VolumeRoom::NoInternalVolume: ret = 0; break;
        case updt::VolumeRoom::NoRoom: {
            char szMessage[256];
            snprintf(szMessage, sizeof(szMessage),
                     "Insufficient capacity for update. Please make sure the volume has at least %.2f MB available.",
                     updt::PackageNeedMB(needKB));
            WriteMessage(szMessage);
            break;
        }
        case updt::VolumeRoom::Error: break;
        }
    }
    ZEMRA_LOG_ERR("%s, err=%d", "CheckPackageSize", ret);
    return ret;
}

int UPDTAnalyzePatch(int isNetInstall, UPDT_PATCH_VERSION *pPatch)
{
    // In the installer environment the disk's system is mounted for the check below; whatever the
    // outcome, nothing may stay mounted there.
    struct RootUnmounter {
        bool active;
        ~RootUnmounter()
        {
            if (active) UPDTUmount(UPDT_ROOT_MOUNT);
        }
    } unmounter{isNetInstall != 0};

    if (!pPatch) return UPDT_ERR_PATCH_VERSION;
    memset(pPatch, 0, sizeof(*pPatch));
    int err = UPDT_ERR_PATCH_VERSION;
    if (UPDTGetPatchInfo(gszPatchDir, pPatch, &err) < 0) return err;

    if (!UPDTCheckSysPartitionSpace(pPatch->extractsize)) {
        WriteMessage(kSysVolumeInsufficient);
        return UPDT_ERR_NO_SPACE;
    }

    UPDT_SYS_INFO sys{};
    err = UPDT_ERR_SYS_VERSION;
    if (UPDTGetSysInfo("/", &sys, &err) < 0) return err;
    if (UPDTCheckVersion(&sys, pPatch, isNetInstall, 0, &err) < 0) return err;

    if (strncasecmp(sys.unique, pPatch->unique, 128) != 0) {
        ZEMRA_LOG_ERR("Org Unique = [%s], New Unique=[%s]", sys.unique, pPatch->unique);
        return UPDT_ERR_UNIQUE_DIFFERS;
    }

    if (sys.buildnumber <= updt::kLastBuildWithPackageProbe && CheckPackageSize(pPatch) < 0) return UPDT_ERR_NO_SPACE;

    if (isNetInstall) {
        char szDevPath[32] = {};
        KESTDiskSysDevicePathGet(szDevPath, sizeof(szDevPath));
        if (UPDTMountRootPartition(szDevPath) != 0) {
            ZEMRA_LOG_ERR("fail to mount root partition at %s", UPDT_ROOT_MOUNT);
            return UPDT_ERR_MOUNT_ROOT;
        }
        // A disk without a readable system has nothing that the patch could be older than.
        UPDT_SYS_INFO disk{};
        int diskErr = 0;
        if (UPDTGetSysInfo(UPDT_ROOT_MOUNT, &disk, &diskErr) == 0 &&
            UPDTCheckVersion(&disk, pPatch, isNetInstall, 1, &err) < 0)
            return err;
    }
    return 0;
}
