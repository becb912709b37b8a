// Access to the boot flash: the MTD character devices "/dev/mtd0".."/dev/mtd5" and the RedBoot FIS
// directory kept in "/dev/mtd5". Every call opens the node it is given, makes its request and closes
// it again; failures are logged, never recorded in the last-error record.
#pragma once
#include <cstdint>
#include <cstring>
#include <sys/ioctl.h>
#include <mtd/mtd-abi.h>
#include <string_view>

// One 256-byte record of the FIS directory. On flash the integers are little-endian;
// KESTMTDGetPartitionInfo hands them out decoded to the processor's byte order.
struct FIS_DIR_ENTRY {
    char name[16];   // NUL-terminated when written by RedBoot; see kest::FisEntryName
    uint32_t start;  // flash address of the partition
    uint32_t mem_base;
    uint32_t size;  // bytes
    uint32_t entry_point;
    uint32_t datalen;  // bytes of image data
    unsigned char rest[220];
};
static_assert(sizeof(FIS_DIR_ENTRY) == 256);

// Argument of the driver request that rewrites one FIS directory entry (processor byte order).
struct MTD_FIS_ENTRY {
    char name[16];  // at most 15 characters and a NUL
    uint32_t start;
    uint32_t size;
    uint32_t datalen;
};
static_assert(sizeof(MTD_FIS_ENTRY) == 28);

// The appliance driver's private requests on an MTD partition node.
constexpr unsigned long KEST_MTD_SET_PARTITION = 0x40084D16;  // {u32 start, u32 size}
constexpr unsigned long KEST_MTD_SET_FIS_ENTRY = 0x401C4D17;  // MTD_FIS_ENTRY, on "/dev/mtd5"
constexpr int FIS_DIR_ENTRY_SIZE = 256;

int KESTMTDGetDeviceInfo(const char *dev, struct mtd_info_user *info, unsigned int len);
int KESTMTDErasePartition(const char *dev);
int KESTMTDErasePartitionRange(const char *dev, uint32_t start, uint32_t len);
// flag 1 locks the whole device; any other value unlocks it.
int KESTMTDILock(const char *dev, int flag);
int KESTMTDUnlock(const char *dev);
int KESTMTDModifyPartitionSize(const char *dev, uint32_t start, uint32_t size);
// With buf NULL and size 0: counts the records. With buf and size > 0: copies them into buf.
// Returns the record count and stores 256 times it in *dirbytes, or -1.
int KESTMTDGetPartitionInfo(const char *dev, FIS_DIR_ENTRY *buf, int size, int *dirbytes);
int KESTMTDModifyFISEntry(const char *dev, const MTD_FIS_ENTRY *entry);

namespace kest {
// A record read from flash may fill all 16 name bytes without a terminating NUL: never read past them.
inline std::string_view FisEntryName(const FIS_DIR_ENTRY &entry)
{
    return {entry.name, strnlen(entry.name, sizeof entry.name)};
}
}  // namespace kest
