// The partition-table line: RCPartitionConfigs reads the first line that "/sbin/sfdisk -l -uS" prints.
// Here a script bound over "/sbin/sfdisk" in a private mount table prints the input instead. The
// system partition's device name, built into buffers of every small size, goes along.
#include "fuzz_support.h"
#include "kest/volume.h"

#include <cstdint>
#include <cstring>
#include <string>

namespace {

std::string gOutput;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    gOutput = "/tmp/sfdisk-output";
    kest::fuzz::EnterPrivateMounts({{"/sbin/sfdisk", "#!/bin/sh\nexec /bin/cat " + gOutput + "\n"}});
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    kest::fuzz::WriteFile(gOutput, data, size);

    uint64_t start = 0x5555;
    int32_t typeId = 0x5555;
    const int64_t sectors = RCPartitionConfigs(1, "sda", &start, &typeId);
    if (sectors < -1) abort();
    if (sectors == -1 && (start != 0x5555 || typeId != 0x5555)) abort();

    char device[16];
    const int room = static_cast<int>(size % sizeof device) + 1;
    memset(device, 0x55, sizeof device);
    if (KESTDiskSysDevicePathGet(device, room) == 0 && memchr(device, 0, static_cast<size_t>(room)) == nullptr) abort();
    return 0;
}
