#include "kest/file.h"

#include <sys/stat.h>

int ZEMRAFileIsReg(const char *path)
{
    struct stat st;
    if (path == nullptr || stat(path, &st) != 0) return 0;
    return S_ISREG(st.st_mode) ? 1 : 0;
}
