#include "kest/fs.h"
#include "kest/err.h"
#include "kest/list.h"
#include "kest/log.h"
#include "kest/raii.h"
#include "fs_type.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mntent.h>
#include <sys/vfs.h>

namespace {

int StateOf(const char *options)
{
    if (strncmp(options, "ro", 2) == 0 || strstr(options, "corrupt") != nullptr) return FS_STATE_RO;
    return FS_STATE_RW;
}

// Fills a record for the mount at line; null when statfs fails or the kind is unknown.
FS_INFO *BuildRecord(const char *requested, const mntent &line, bool *outOfMemory)
{
    *outOfMemory = false;
    FS_INFO *info = static_cast<FS_INFO *>(calloc(1, sizeof(FS_INFO)));
    if (info == nullptr) {
        ZEMRA_LOG_ERR("Failed to calloc for %s", requested);
        ZEMRA_SET_ERR(ZEMRA_ERR_OUT_OF_MEMORY);
        *outOfMemory = true;
        return nullptr;
    }
    snprintf(info->szMountPath, sizeof(info->szMountPath), "%s", requested);
    snprintf(info->szDevice, sizeof(info->szDevice), "%s", line.mnt_fsname);
    info->state = StateOf(line.mnt_opts);

    struct statfs st;
    if (statfs(requested, &st) != 0) {
        ZEMRA_LOG_ERR("Failed to statfs %s", requested);
        free(info);
        return nullptr;
    }
    const long long blockSize = static_cast<long long>(st.f_bsize);
    info->ullAvailSize = static_cast<unsigned long long>(st.f_bavail) * static_cast<unsigned long long>(blockSize);
    info->ullTotalSize = static_cast<unsigned long long>(st.f_blocks) * static_cast<unsigned long long>(blockSize);
    info->ullFreeInodes = st.f_ffree;
    info->ullTotalInodes = st.f_files;
    info->fsType = FSTypeFromMount(line.mnt_type, static_cast<long long>(st.f_type));
    if (info->fsType < 0) {
        free(info);
        return nullptr;
    }
    return info;
}

void FreeAll(FS_INFO **slots, int count)
{
    for (int i = 0; i < count; ++i) KESTFSInfoFree(slots[i]);
    free(slots);
}

}  // namespace

void KESTFSInfoFree(FS_INFO *pFSInfo) { free(pFSInfo); }

int FSInfoGetAll(STR_LIST *mountPaths, FS_INFO ***rgpFSInfo)
{
    if (mountPaths == nullptr || rgpFSInfo == nullptr) {
        ZEMRA_LOG_ERR("null input found in FSInfoGetAll()");
        return -1;
    }
    *rgpFSInfo = nullptr;
    kest::UniqueMountTable table(setmntent("/proc/mounts", "r"));
    if (!table) {
        ZEMRA_LOG_ERR("Failed to open /proc/mounts, errno=%m");
        return -1;
    }
    const int requested = mountPaths->count;
    FS_INFO **slots = static_cast<FS_INFO **>(calloc(requested > 0 ? requested : 1, sizeof(FS_INFO *)));
    if (slots == nullptr) {
        ZEMRA_LOG_ERR("Failed to calloc for FS_INFO pointer array");
        ZEMRA_SET_ERR(ZEMRA_ERR_OUT_OF_MEMORY);
        return -1;
    }

    char buf[4096];
    mntent line;
    int lastHit = 0;
    while (getmntent_r(table.get(), &line, buf, sizeof(buf)) != nullptr) {
        if (strcmp(line.mnt_type, "aufs") == 0) continue;
        int hit = -1;
        for (int n = 0; n < requested; ++n) {
            const int i = (lastHit + n) % requested;
            if (strcmp(mountPaths->items[i], line.mnt_dir) == 0) {
                hit = i;
                break;
            }
        }
        if (hit < 0) continue;
        lastHit = hit;

        // A later line for the same mount point (a mount stacked on it) replaces the earlier record.
        KESTFSInfoFree(slots[hit]);
        slots[hit] = nullptr;
        bool outOfMemory;
        slots[hit] = BuildRecord(mountPaths->items[hit], line, &outOfMemory);
        if (outOfMemory) {
            FreeAll(slots, requested);
            return -1;
        }
    }

    // Counted at the end, so that a mount point listed twice counts once.
    int filled = 0;
    for (int i = 0; i < requested; ++i) {
        if (slots[i] != nullptr) ++filled;
    }
    *rgpFSInfo = slots;
    return filled;
}

int KESTFSInfoGet(const char *szMountPath, FS_INFO **ppFSInfo)
{
    if (szMountPath == nullptr || ppFSInfo == nullptr) {
        ZEMRA_LOG_ERR("bad parameter");
        return -1;
    }
    // Out of memory for the one-item request is already in the last-error record.
    kest::ListHolder request(ZEMRAListAlloc(0));
    if (!request || ZEMRAListAppend(request.addr(), szMountPath) < 0) return -1;
    FS_INFO **slots = nullptr;
    const int result = FSInfoGetAll(request.get(), &slots);
    if (slots == nullptr) {
        ZEMRA_LOG_ERR("FSInfoGetAll(): rgpFSInfo is NULL");
        return result;
    }
    *ppFSInfo = slots[0];
    free(slots);
    return result;
}
