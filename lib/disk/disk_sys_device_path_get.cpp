#include "kest/volume.h"
#include "kest/conf.h"
#include "kest/log.h"

#include <cstdio>

int KESTDiskSysDevicePathGet(char *szDevPath, int cbDevPath)
{
    const int supportRaid = ZEMRAConfSupportRaid();
    // A negative size would turn into a huge one for snprintf: refuse it like a zero one.
    if (szDevPath == nullptr || cbDevPath <= 0) {
        ZEMRA_LOG_ERR("out put szDevPath can not be NULL and path length can't be zero");
        return -1;
    }
    if (supportRaid) {
        snprintf(szDevPath, static_cast<size_t>(cbDevPath), "%s", "/dev/md0");
    } else {
        snprintf(szDevPath, static_cast<size_t>(cbDevPath), "%s/%sa1", "/dev", "sd");
    }
    return 0;
}
