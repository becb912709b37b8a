#include "kest/file.h"
#include "kest/err.h"
#include "kest/raii.h"
#include "list_appends.h"

#include <cstring>
#include <dirent.h>
#include <memory>
#include <sys/stat.h>

int ZEMRAFileEnumDir(const char *dir, const char *pattern, STR_LIST **list, int flags)
{
    if (dir == nullptr || list == nullptr || *list == nullptr || flags < 0) {
        ZEMRA_SET_ERR(ZEMRA_ERR_BAD_PARAMETER);
        return -1;
    }
    kest::UniqueDir stream(opendir(dir));
    if (!stream) {
        ZEMRA_SET_ERR(ZEMRA_ERR_OPEN);
        return -1;
    }
    if ((flags & (ZEMRA_ENUM_DIR | ZEMRA_ENUM_REG)) == 0) flags |= ZEMRA_ENUM_DIR | ZEMRA_ENUM_REG;

    kest::list::UndoableAppends appended(list);
    while (const dirent *entry = readdir(stream.get())) {
        const char *name = entry->d_name;
        if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) continue;
        // Status relative to the open directory: no joined path that could be cut short and name
        // another file. Links count by what they point to; dangling or vanished entries are skipped.
        struct stat st;
        if (fstatat(dirfd(stream.get()), name, &st, 0) != 0) continue;
        const bool wanted =
            ((flags & ZEMRA_ENUM_DIR) && S_ISDIR(st.st_mode)) || ((flags & ZEMRA_ENUM_REG) && S_ISREG(st.st_mode));
        if (!wanted) continue;
        if (pattern != nullptr && ZEMRAFileLineMatch(name, pattern, flags) != 1) continue;
        if (!appended.Append(name)) {
            // Out of memory: a listing with names missing must not pass for the whole directory.
            appended.Undo();
            return -1;
        }
    }
    return (*list)->count;
}
