// Whether the patch's bootloader image differs from the one the flash holds, by their checksums.
#pragma once
#include <cstdint>

// True when the image (imageSize bytes, in the current directory) differs from what "/dev/mtd0"
// holds, compared after padding the image with erased bytes to the device's length. Only two
// checksums that were both read and agree say "unchanged": when either cannot be had (the device
// unreadable, the scratch file not made, copied or padded) the image counts as changed and is written.
bool UPDTBootloaderChanged(const char *szFile, uint64_t imageSize);
