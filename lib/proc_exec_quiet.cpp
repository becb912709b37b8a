#include "kest/proc.h"

int ZEMRAProcExecQuiet(const char *path, const char *a1, const char *a2, const char *a3, const char *a4)
{
    constexpr int kQuiet = PROC_FORK_NULL_STDIO | PROC_FORK_CLOSE_LOCK_FILES | PROC_FORK_PATH_ONLY_ENV |
                           PROC_FORK_CHDIR_ROOT | PROC_FORK_NEW_SESSION | PROC_FORK_PRIORITY_ZERO;
    // The argument list ends at the first null.
    return ZEMRAProcExecl(path, kQuiet, a1, a2, a3, a4, static_cast<const char *>(nullptr));
}
