#include "kest/proc.h"

int ZEMRAProcExecQuiet(const char *path, const char *a1, const char *a2, const char *a3, const char *a4)
{
    // The argument list ends at the first null.
    return ZEMRAProcExecl(path, 0xBB, a1, a2, a3, a4, static_cast<const char *>(nullptr));
}
