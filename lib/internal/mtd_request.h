// The MTD device requests, one small function each, so that the operations above them read as
// their steps and a simulated driver can stand behind the device node.
#pragma once
#include <cstdint>

#include "kest/mtd.h"

namespace kest::mtd {

// Each returns what ioctl returns.
int GetInfo(int fd, mtd_info_user *info);
int Erase(int fd, uint32_t start, uint32_t length);
int Lock(int fd, uint32_t start, uint32_t length);
int Unlock(int fd, uint32_t start, uint32_t length);
int SetPartition(int fd, uint32_t start, uint32_t size);
int SetFisEntry(int fd, const MTD_FIS_ENTRY *entry);

}  // namespace kest::mtd
