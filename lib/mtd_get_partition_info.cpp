#include <cerrno>
#include <cstring>
#include <fcntl.h>

#include "kest/log.h"
#include "kest/mtd.h"
#include "kest/proc.h"
#include "kest/raii.h"
#include "mtd_request.h"

namespace {

uint32_t LittleEndian32(const unsigned char *p)
{
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// The flash stores RedBoot's descriptor little-endian whatever the processor; callers get it decoded.
FIS_DIR_ENTRY DecodeRecord(const unsigned char (&raw)[FIS_DIR_ENTRY_SIZE])
{
    FIS_DIR_ENTRY entry;
    memcpy(entry.name, raw, sizeof entry.name);
    entry.start = LittleEndian32(raw + 16);
    entry.mem_base = LittleEndian32(raw + 20);
    entry.size = LittleEndian32(raw + 24);
    entry.entry_point = LittleEndian32(raw + 28);
    entry.datalen = LittleEndian32(raw + 32);
    memcpy(entry.rest, raw + 36, sizeof entry.rest);
    return entry;
}

}  // namespace

int KESTMTDGetPartitionInfo(const char *dev, FIS_DIR_ENTRY *buf, int size, int *dirbytes)
{
    if (dev == nullptr || dirbytes == nullptr) {
        ZEMRALog(LOG_ERR, "%s(%d): parameter error", __func__, __LINE__);
        return -1;
    }
    const bool fill = buf != nullptr;
    if ((fill && size <= 0) || (!fill && size != 0)) {
        ZEMRALog(LOG_ERR, "%s(%d): parameter error", __func__, __LINE__);
        return -1;
    }
    kest::UniqueFd fd(open(dev, O_RDONLY | O_CLOEXEC));
    if (!fd) {
        ZEMRALog(LOG_ERR, "%s(%d): fail to open mtd device, errno = %d", __func__, __LINE__, errno);
        return -1;
    }

    int count = 0;
    for (;;) {
        unsigned char raw[FIS_DIR_ENTRY_SIZE] = {};
        if (ZEMRAProcRead(fd.get(), raw, sizeof raw) != FIS_DIR_ENTRY_SIZE) {
            ZEMRALog(LOG_ERR, "%s(%d): failed to read from %s(errno = %d)", __func__, __LINE__, dev, errno);
            return -1;
        }
        // Erased flash ends the directory.
        if (raw[0] == 0xFF) break;
        ++count;
        if (!fill) continue;
        if (int64_t{size} < int64_t{FIS_DIR_ENTRY_SIZE} * count) {
            ZEMRALog(LOG_ERR, "%s(%d): not enough memory", __func__, __LINE__);
            return -1;
        }
        buf[count - 1] = DecodeRecord(raw);
    }
    *dirbytes = FIS_DIR_ENTRY_SIZE * count;
    return count;
}
