#include "kest/fs.h"
#include "kest/log.h"
#include "kest/raii.h"
#include "list_appends.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <mntent.h>

namespace {

bool Selected(const FS_PATH_FILTER *filter, const mntent &line)
{
    if (filter == nullptr) return true;
    if (filter->szPrefix != nullptr && strncmp(line.mnt_dir, filter->szPrefix, strlen(filter->szPrefix)) != 0) {
        return false;
    }
    if (filter->flags == 0) return true;
    if ((filter->flags & FS_PATH_RO) && strncmp(line.mnt_opts, "ro", 2) == 0) return true;
    if ((filter->flags & FS_PATH_RW) && strncmp(line.mnt_opts, "rw", 2) == 0) return true;
    return false;
}

}  // namespace

int KESTFSPathEnum(const FS_PATH_FILTER *filter, STR_LIST **list)
{
    if (list == nullptr || *list == nullptr) {
        ZEMRA_LOG(LOG_DEBUG, "bad parameter");
        return -1;
    }
    kest::UniqueMountTable table(setmntent("/proc/mounts", "r"));
    if (!table) {
        ZEMRA_LOG(LOG_DEBUG, "Failed to open /proc/mounts, errno=%m");
        return -1;
    }
    kest::list::UndoableAppends appended(list);
    char buf[4096];
    mntent line;
    while (getmntent_r(table.get(), &line, buf, sizeof(buf)) != nullptr) {
        if (strcmp(line.mnt_type, "aufs") == 0 || !Selected(filter, line)) continue;
        if (!appended.Append(line.mnt_dir)) {
            // Out of memory: callers pick a volume from this list, so a partial one must not pass
            // for the whole mount table.
            appended.Undo();
            return -1;
        }
    }
    return 0;
}
