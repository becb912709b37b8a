// What the flash engines share about the rows of their patch tables: block arithmetic, a row's
// place from the partition directory, and a row's device.
#pragma once
#include <cstdint>
#include <vector>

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

// A stretch of flash, [start, end), in 64 bits so that nothing wraps before it is judged.
struct Span {
    int64_t start;
    int64_t end;
};
Span SpanOf(uint32_t start, uint32_t size);
// Whether two stretches share a byte; an empty one shares none.
bool Overlaps(const Span &a, const Span &b);

// The directory record of the named partition (ignoring case), or null; nothing is logged.
const FIS_DIR_ENTRY *RecordOf(const char *szName, const FIS_DIR_ENTRY *pRecords, int count);

// A row left unwritten whose directory record does not hold the image's data length: the
// bootloader found already in place after a cut between its read-back and its entry. The write
// enters the image's length for it, and a rollback gives the record back.
bool KeptEntryOutdated(const UPDT_PATCH_INFO &row, const FIS_DIR_ENTRY *pRecords, int count);

// What the flash write changed, for its rollback: the rows in the order the write began them, and
// per row whether the write began to change the partition itself (its bounds first, then the
// erase and the write) and whether it rewrote the row's directory record. Both are noted before
// the call that makes the change, since a call that fails may still have changed something.
struct WriteTrail {
    std::vector<int> order;
    bool begun[UPDT_PATCH_TABLE_ROWS] = {};
    bool entered[UPDT_PATCH_TABLE_ROWS] = {};

    void Clear() { *this = WriteTrail{}; }
    void NoteBegun(int row);
    void NoteEntered(int row);
};
// The trail of this process's flash write; UPDTDoPatch clears it when it starts.
WriteTrail &FlashWriteTrail();

// Every row once, in table order, except that the rows marked `moving` take their turns in the
// order that brings them to their places `targets` without two rows ever claiming the same flash:
// `held` is what each row holds now (a row not moving keeps it). A row goes once its target
// overlaps nothing another row still holds; when partitions keep their order and only their
// boundaries shift, such an order always exists (failing that, table order).
std::vector<int> PlacementOrder(const std::vector<Span> &targets, std::vector<Span> held,
                                const std::vector<bool> &moving);

// Before rebalancing: a partition to be written that ends short of the movable partition after it
// takes the unused blocks between them (no record of the directory lies there). Such a gap is what
// a power cut leaves between two entries of a patch that moves partitions; given back to the
// partition before it, the movable partitions lie back to back again and the same update lays
// them out as the uncut run did.
void ClaimGaps(UPDT_PATCH_INFO *pTable, int count, const FIS_DIR_ENTRY *pRecords, int recordCount, uint32_t eraseBlock);

}  // namespace updt
