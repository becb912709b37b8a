// The MTD device requests, one small function each, so that the operations above them read as
// their steps and a simulated driver can stand behind the device node.
#pragma once
#include <cstdint>

#include "kest/mtd.h"
#include "kest/raii.h"

namespace kest::mtd {

// Each returns what ioctl returns.
int GetInfo(int fd, mtd_info_user *info);
int Erase(int fd, uint32_t start, uint32_t length);
int Lock(int fd, uint32_t start, uint32_t length);
int Unlock(int fd, uint32_t start, uint32_t length);
int SetPartition(int fd, uint32_t start, uint32_t size);
int SetFisEntry(int fd, const MTD_FIS_ENTRY *entry);

// Opens the device read-write for one of the changing operations; a failure is logged in the name
// (func, line) of that operation.
UniqueFd OpenForChange(const char *dev, const char *func, int line);
// The device's size from MEMGETINFO, asked anew each time since the partition may have moved; a
// failure is logged in the name of the calling operation. -1 on failure.
int64_t DeviceSize(int fd, const char *dev, const char *func, int line);

// The requests that cover a range of the device's erase blocks.
enum class RangeRequest { Erase, Lock, Unlock };

// Where a range request applies: the whole device, or the bytes from start on, checked to lie
// inside the device.
struct Span {
    bool whole;
    uint32_t start;
    uint32_t length;
};
inline constexpr Span kWholeDevice{true, 0, 0};

// Opens the device, reads its size, checks the span against it and issues the request; every
// failure is logged in the name (func, line) of the public operation. 0, or -1.
int IssueRangeRequest(const char *dev, RangeRequest request, Span span, const char *func, int line);

}  // namespace kest::mtd
