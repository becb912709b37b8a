#include "kest/system.h"

#include "kest/log.h"
#include "kest/raii.h"

#include <dirent.h>

#include <cstring>
#include <memory>

namespace {

// Files staged elsewhere or meaningless on the system partition.
constexpr char gSystemPatchExcludeTable[][KEST_PATCH_FILE_SLOT_SIZE] = {
    "hda1.tgz", "indexdb.txz", "kesthdpack_img.txz", "checksum.kest", "RedBoot.msys",
};

bool IsExcluded(const char *name)
{
    for (const char *excluded : gSystemPatchExcludeTable)
        if (strcmp(name, excluded) == 0) return true;
    return false;
}

}  // namespace

int KESTSystemPatchFileGet(const char *szDir, char rgszPathInfo[][KEST_PATCH_FILE_SLOT_SIZE], int cbPathInfo,
                           int *pCount)
{
    if (szDir == nullptr || rgszPathInfo == nullptr || cbPathInfo == 0 || pCount == nullptr) {
        ZEMRA_LOG_ERR("parameter cannot be NULL");
        return -1;
    }
    kest::UniqueDir dir(opendir(szDir));
    if (!dir) {
        ZEMRA_LOG_ERR("failed to open %s directory", szDir);
        return -5;
    }

    *pCount = 0;
    while (const dirent *entry = readdir(dir.get())) {
        if (entry->d_type != DT_REG || IsExcluded(entry->d_name)) continue;
        // Cut to its slot, the name would stand for another file.
        if (strlen(entry->d_name) >= KEST_PATCH_FILE_SLOT_SIZE) {
            ZEMRA_LOG_ERR("file name too long for rgszPathInfo[][]: %s", entry->d_name);
            continue;
        }
        // Only whole slots count: a name may fill all 64 bytes of its slot.
        if ((static_cast<long>(*pCount) + 1) * KEST_PATCH_FILE_SLOT_SIZE > cbPathInfo) {
            ZEMRA_LOG_ERR("not enough space for rgszPathInfo[][]");
            return -7;
        }
        strcpy(rgszPathInfo[*pCount], entry->d_name);
        ++*pCount;
    }
    return 0;
}
