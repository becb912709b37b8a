// The flash engine of the msys models, whose MTD driver keeps its own table of eight partitions
// ("/dev/mtd0".."/dev/mtd7") in 16384-byte erase blocks and lays them out on request, instead of a
// FIS directory that the updater edits. Partition j, row j of gFlashPatchTable and record j of the
// records are paired by position. Every operation needs exactly eight named rows (or none) and at
// least eight records; it refuses anything else before it reads or writes the flash.
#pragma once
#include <cstdint>

struct FIS_DIR_ENTRY;

inline constexpr int UPDT_MSYS_PARTITIONS = 8;
inline constexpr uint32_t UPDT_MSYS_ERASE_BLOCK = 16384;
// The erase blocks the driver offers; the images of one update may occupy at most this many.
inline constexpr uint32_t UPDT_MSYS_FLASH_UNITS = 967;

// The driver's private requests on "/dev/mtd0".
inline constexpr unsigned long UPDT_MSYS_REQ_FORMAT = 0x40044D18;     // argument: the unit count itself
inline constexpr unsigned long UPDT_MSYS_REQ_PARTITION = 0x40044D19;  // argument: u32 block counts[8]
inline constexpr unsigned long UPDT_MSYS_REQ_QUERY = 0x80044D1A;      // argument: u32 {size, datalen}[8]

// Reads the driver's table into records 0..7 (name from row j, size and data length from the
// driver, start the sum of the sizes before it). 8, or -1.
int UPDTMSysGetPartitionInfo(FIS_DIR_ENTRY *pRecords);
// Sets gEraseBlockSize and fills the patch table from the records and the images in the patch
// directory. 0, or -1 when the images need more than the flash's 967 blocks.
int UPDTMSysInitPatchInfo(const FIS_DIR_ENTRY *pRecords, int count);
// Formats the flash and lays out the eight partitions with these block counts. 0, or -1.
int UPDTMSysFormat(const uint32_t *pBlocks, int count);
// Writes the rows to be updated (every row once the flash has been re-partitioned, from its image
// or else its backup). *pRepartitioned becomes 1 as soon as a format is attempted. 0, or -1.
int UPDTMSysDoPatch(const FIS_DIR_ENTRY *pRecords, int count, int *pRepartitioned);
// Puts every partition back from its backup, first restoring the layout of the records when the
// flash was re-partitioned (repartitioned 1). 0, or -1 at the first failure.
int UPDTMSysRollBack(const FIS_DIR_ENTRY *pRecords, int count, int repartitioned);
