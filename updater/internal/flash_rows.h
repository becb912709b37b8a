// What the flash engines share about the rows of their patch tables: block arithmetic, a row's
// place from the partition directory, and a row's device.
#pragma once
#include <cstdint>

#include "flash_table.h"
#include "kest/mtd.h"

namespace updt {

// Erase blocks holding `bytes`, rounded up, in 64 bits: a data length near 4 GiB must not wrap to
// a handful of blocks.
uint64_t BlocksFor(uint64_t bytes, uint32_t eraseBlock);
// Block counts are kept and printed as int; a count beyond that range only ever means "far too large".
int32_t BlocksAsInt(uint64_t blocks);
// Spare blocks: those the partition has minus those its data needs. An image far beyond any
// partition only ever means "does not fit".
int32_t Balance(uint64_t have, uint64_t needed);

// Gives the row the place of its partition in the directory record, no resize yet, and the spare
// blocks left once `blocks` are written; then logs the finished row as "PATCHINFO: <szLabel>[name] ...".
void PlaceRow(UPDT_PATCH_INFO &row, const FIS_DIR_ENTRY &record, uint64_t blocks, uint32_t eraseBlock,
              const char *szLabel);

// The device node of the named partition; null, logged in the name (szFunc, line) of the caller,
// when the device table has none.
const char *DeviceOf(const char *szName, const char *szFunc, int line);
// Sets the partition behind szDev to start and size; false, logged in the name of szFunc, when the
// driver refuses.
bool SetPartitionBounds(const char *szDev, uint32_t start, uint32_t size, const char *szFunc);

}  // namespace updt
