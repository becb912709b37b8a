// What the simulated msys MTD driver, its server and the library that hands it the appliance's
// requests agree on: the flash geometry, the appliance's three private requests on "/dev/mtd0"
// and the server's own encodings of them.
//
// The appliance's requests cannot pass through a FUSE file as they are: their encoded size (4
// bytes) does not match what they carry (the unit count as the argument itself, 32 bytes of block
// counts, 64 bytes of answer), and FUSE moves only the encoded size. The preloaded library
// (msys_preload.cpp) re-issues them on the same descriptor with these encodings.
#pragma once
#include <cstdint>
#include <sys/ioctl.h>

namespace kest::msyssim {

constexpr int kPartitions = 8;
constexpr uint32_t kBlockSize = 16384;
constexpr uint32_t kUnits = 967;  // usable erase blocks: the image holds exactly these
constexpr uint64_t kImageBytes = uint64_t{kUnits} * kBlockSize;

// The appliance's requests on "/dev/mtd0".
constexpr unsigned long kApplianceFormat = 0x40044D18;     // argument: the unit count itself
constexpr unsigned long kAppliancePartition = 0x40044D19;  // argument: u32 block counts[8]
constexpr unsigned long kApplianceQuery = 0x80044D1A;      // argument: u32 {size, datalen}[8], filled

// The server's encodings, whose sizes are what they carry.
constexpr uint32_t kIdentity = 0x6D737973;                              // "msys": the answer of kServerIdentify
constexpr unsigned int kServerIdentify = _IOR('k', 0x70, uint32_t[2]);  // {kIdentity, device number}
constexpr unsigned int kServerFormat = _IOW('k', 0x71, uint32_t);
constexpr unsigned int kServerPartition = _IOW('k', 0x72, uint32_t[kPartitions]);
constexpr unsigned int kServerQuery = _IOR('k', 0x73, uint32_t[2 * kPartitions]);

}  // namespace kest::msyssim
