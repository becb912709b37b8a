// Writing the new boot images into the MTD partitions: each partition to be written is moved to
// its place, unlocked, erased, written and read back (up to three attempts), then entered in the
// FIS directory. The progress counters drive the "P" progress line from 60 to 100.
#pragma once
#include <cstdint>

struct FIS_DIR_ENTRY;

// Units of work: a byte written or compared counts 1, a byte erased 5.
extern uint64_t gFlashProgressTotal;  // the whole work, set once by UPDTDoPatch
extern uint64_t gFlashProgressDone;   // work done so far; recomputed at the start of every attempt
extern uint64_t gFlashEraseCredit;    // erase work of the erases completed so far

// Writes every row of gFlashPatchTable marked for writing, rebalancing the table first when an
// image does not fit. The records (the FIS directory as read before the update) must be given.
// 0 when every such row was written, verified and entered in the FIS directory; -1 otherwise.
// What it changes, and in which order, is noted in updt::FlashWriteTrail() for the rollback.
int UPDTDoPatch(const FIS_DIR_ENTRY *pRecords, int count);
// Copies the whole source onto the device from its start in chunks of `chunk` bytes; 0 when
// exactly `expected` bytes were copied, else -1.
int UPDTCopyFile(const char *szSrc, const char *szDev, int64_t expected, unsigned int chunk);
// Reads the source and the device from their starts and compares them; 0 when they agree over the
// whole source and the source holds exactly `expected` bytes, else -1.
int UPDTVerifyFile(const char *szSrc, const char *szDev, int64_t expected, unsigned int chunk);
// The same comparison for a partition put back from its backup: the flash write's progress does
// not move.
int UPDTVerifyRestored(const char *szSrc, const char *szDev, int64_t expected, unsigned int chunk);
