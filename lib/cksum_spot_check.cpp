#include "kest/cksum.h"

#include "kest/err.h"
#include "kest/raii.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>

namespace {

// Devices and FIFOs are never read: each kind has a fixed size, offset and sum in the lists.
struct FixedSpot {
    int position;
    int sum;
};
constexpr FixedSpot kBlockDevice = {117, 2552};
constexpr FixedSpot kCharDevice = {130, 1814};
constexpr FixedSpot kFifo = {51, 1824};
constexpr int kEmptyFileSum = 2767;

int Store(int size, int position, int sum, int *pPosition, int *pSum, int *pSize)
{
    *pSize = size;
    *pPosition = position;
    *pSum = sum;
    return 0;
}

}  // namespace

// A file's size is compared whole on 32-bit targets too (built with _FILE_OFFSET_BITS=64).
static_assert(sizeof(off_t) == 8, "off_t must be 64-bit");

int ZEMRACksumSpotCheck(const char *szPath, int *pPosition, int *pSum, int *pSize)
{
    if (szPath == nullptr || pPosition == nullptr || pSum == nullptr || pSize == nullptr)
        return ZEMRA_ERR_BAD_PARAMETER;

    struct stat st {};
    if (lstat(szPath, &st) != 0) return ZEMRA_ERR_STAT;
    if (S_ISBLK(st.st_mode)) return Store(0, kBlockDevice.position, kBlockDevice.sum, pPosition, pSum, pSize);
    if (S_ISCHR(st.st_mode)) return Store(0, kCharDevice.position, kCharDevice.sum, pPosition, pSum, pSize);
    if (S_ISFIFO(st.st_mode)) return Store(0, kFifo.position, kFifo.sum, pPosition, pSum, pSize);

    // The list's sizes and positions are 32-bit numbers: a larger file cannot be described, and
    // cutting its size down would check the wrong bytes.
    if (st.st_size > INT32_MAX) return ZEMRA_ERR_OUT_OF_RANGE;
    const auto size = static_cast<int32_t>(st.st_size);
    if (size == 0) return Store(0, 0, kEmptyFileSum, pPosition, pSum, pSize);

    int64_t offset;
    if (*pPosition < 0) {
        // The list records size + offset in a 32-bit field too: beyond 1 GiB the offset is drawn
        // from the range that keeps that sum representable, or the entry could never verify.
        const int64_t room = std::min<int64_t>(size, int64_t{INT32_MAX} - size + 1);
        offset = random() % room;
    } else {
        offset = int64_t{*pPosition} - size;
    }
    if (offset < 0) return ZEMRA_ERR_OUT_OF_RANGE;

    // A link is described by its own size; its target is not read.
    if (S_ISLNK(st.st_mode)) {
        const auto p = static_cast<int>(offset);
        return Store(size, p, p, pPosition, pSum, pSize);
    }

    kest::UniqueFd fd(open(szPath, O_RDONLY | O_CLOEXEC));
    if (!fd) return ZEMRA_ERR_OPEN;

    // Four bytes must lie in the file from the offset on; an offset too close to the end moves
    // back, so that the offset it ends at passes this rule again unchanged.
    if (!(offset + 3 < size)) {
        if (offset >= 4)
            offset -= 4;
        else
            offset = size < 4 ? 0 : size - 4;
    }
    if (lseek(fd.get(), static_cast<off_t>(offset), SEEK_SET) != static_cast<off_t>(offset)) return ZEMRA_ERR_SEEK;

    unsigned char bytes[4] = {0, 0, 0, 0};
    const size_t count = static_cast<size_t>(std::min<int32_t>(size, 4));
    if (read(fd.get(), bytes, count) != static_cast<ssize_t>(count)) return ZEMRA_ERR_SHORT_READ;

    const int sum = bytes[0] + bytes[1] + bytes[2] + bytes[3];
    return Store(size, static_cast<int>(offset), sum, pPosition, pSum, pSize);
}
