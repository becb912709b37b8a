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

// Erase, lock and unlock take the same record, a range of the device in bytes.
int RangeIoctl(int fd, unsigned long request, uint32_t start, uint32_t length)
{
    erase_info_user range{start, length};
    return ioctl(fd, request, &range);
}
}  // namespace

int GetInfo(int fd, mtd_info_user *info) { return ioctl(fd, MEMGETINFO, info); }

int Erase(int fd, uint32_t start, uint32_t length) { return RangeIoctl(fd, MEMERASE, start, length); }
int Lock(int fd, uint32_t start, uint32_t length) { return RangeIoctl(fd, MEMLOCK, start, length); }
int Unlock(int fd, uint32_t start, uint32_t length) { return RangeIoctl(fd, MEMUNLOCK, start, length); }

int SetPartition(int fd, uint32_t start, uint32_t size)
{
    PartitionRange range{start, size};
    return ioctl(fd, KEST_MTD_SET_PARTITION, &range);
}

int SetFisEntry(int fd, const MTD_FIS_ENTRY *entry) { return ioctl(fd, KEST_MTD_SET_FIS_ENTRY, entry); }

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

int IssueRangeRequest(const char *dev, RangeRequest request, Span span, const char *func, int line)
{
    const UniqueFd fd = OpenForChange(dev, func, line);
    if (!fd) return -1;
    const int64_t deviceSize = DeviceSize(fd.get(), dev, func, line);
    if (deviceSize < 0) return -1;

    uint32_t start = 0;
    auto length = static_cast<uint32_t>(deviceSize);
    if (!span.whole) {
        // In 64 bits: start + length must not wrap past 4 GiB and slip under the device size.
        const auto size = static_cast<uint64_t>(deviceSize);
        if (span.length > size || span.start >= size || uint64_t{span.start} + span.length > size) {
            ZEMRALog(LOG_ERR, "%s(%d): parameter error", func, line);
            return -1;
        }
        start = span.start;
        length = span.length;
    }

    // Alignment to the erase block is the driver's to judge.
    switch (request) {
    case RangeRequest::Erase:
        if (Erase(fd.get(), start, length) == -1) {
            ZEMRALog(LOG_ERR, "Could not erase MTD device: %s, errno = %d\n", dev, errno);
            return -1;
        }
        return 0;
    case RangeRequest::Lock:
    case RangeRequest::Unlock: {
        const int rc = request == RangeRequest::Lock ? Lock(fd.get(), start, length) : Unlock(fd.get(), start, length);
        if (rc == -1) {
            ZEMRALog(LOG_ERR, "Could not lock/unlock MTD device: %s, errno = %d\n", dev, errno);
            return -1;
        }
        return 0;
    }
    }
    return -1;
}

}  // namespace kest::mtd
