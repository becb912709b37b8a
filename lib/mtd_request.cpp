#include "mtd_request.h"

#include <cerrno>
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

ssize_t Read(int fd, void *buf, size_t count)
{
    int saved = errno;
    ssize_t n = -1;
    for (int attempt = 0; attempt < 3; ++attempt) {
        errno = 0;
        n = ::read(fd, buf, count);
        if (n != -1 || errno != EINTR) break;
    }
    errno = saved;
    return n;
}

}  // namespace kest::mtd
