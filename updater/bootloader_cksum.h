// Whether the patch's bootloader image differs from the one the flash holds, by their checksums.
#pragma once
#include <cstdint>

// True when the image (imageSize bytes, in the current directory) differs from what "/dev/mtd0"
// holds, compared after padding the image with erased bytes to the device's length. Without a
// checksum of the device, or without a scratch file, false: the installed bootloader is kept. An
// image that cannot be copied or padded counts as changed, so it is written.
bool UPDTBootloaderChanged(const char *szFile, uint64_t imageSize);
