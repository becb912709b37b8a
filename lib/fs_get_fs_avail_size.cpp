#include "kest/fs.h"
#include "kest/log.h"

#include <sys/vfs.h>

unsigned long long KESTFSGetFsAvailSize(const char *szPath)
{
    if (szPath == nullptr) {
        ZEMRALog(LOG_ERR, "%s(%d)bad parameter", __FILE__, __LINE__);
        return 0;
    }
    struct statfs st;
    if (statfs(szPath, &st) != 0) return 0;
    return static_cast<unsigned long long>(st.f_bavail) *
           static_cast<unsigned long long>(static_cast<long long>(st.f_bsize));
}
