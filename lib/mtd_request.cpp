#include "mtd_request.h"

#include "kest/log.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace kest::mtd {

namespace {
// Layout of the driver's partition-range record: both in bytes, processor byte order.
struct PartitionRange {
    uint32_t start;
    uint32_t size;
};
static_assert(sizeof(PartitionRange) == 8);
}  // namespace

int GetInfo(int fd, mtd_info_user *info)
{
    return ioctl(fd, MEMGETINFO, info);
}

int Erase(int fd, uint32_t start, uint32_t length)
{
    erase_info_user range{start, length};
    return ioctl(fd, MEMERASE, &range);
}

int Lock(int fd, uint32_t start, uint32_t length)
{
    erase_info_user range{start, length};
    return ioctl(fd, MEMLOCK, &range);
}

int Unlock(int fd, uint32_t start, uint32_t length)
{
    erase_info_user range{start, length};
    return ioctl(fd, MEMUNLOCK, &range);
}

int SetPartition(int fd, uint32_t start, uint32_t size)
{
    PartitionRange range{start, size};
    return ioctl(fd, KEST_MTD_SET_PARTITION, &range);
}

int SetFisEntry(int fd, const MTD_FIS_ENTRY *entry)
{
    return ioctl(fd, KEST_MTD_SET_FIS_ENTRY, entry);
}

UniqueFd OpenForChange(const char *dev, const char *func, int line)
{
    UniqueFd fd(open(dev, O_RDWR | O_CLOEXEC));
    if (!fd) {
        ZEMRALog(LOG_ERR, "%s(%d): fail to open mtd device %s, errno = %d", func, line, dev, errno);
    }
    return fd;
}

int64_t DeviceSize(int fd, const char *dev, const char *func, int line)
{
    mtd_info_user info{};
    if (GetInfo(fd, &info) != 0) {
        ZEMRALog(LOG_ERR, "%s(%d): Could not get MTD device info for %s, errno = %d", func, line, dev, errno);
        return -1;
    }
    return info.size;
}

}  // namespace kest::mtd
