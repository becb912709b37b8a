// The flash write of a whole update as a run without a fault made it, read from the flash
// simulator's log: which partitions it wrote, in which order, and where each one went. A patch of
// the user's own may leave a partition alone (a bootloader already on the flash) or move partitions
// (a kernel that grows into the initrd's blocks), and the updater then writes in an order of its
// own; the campaign and the kill report place their faults and cuts, and judge, by this.
//
//     const kest::sim::WritePlan plan = kest::sim::PlanFromLog(a.FlashLog(), a.layout);
//     for (const kest::sim::PlannedRow &row : plan.rows) ...   // in the order written
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "flash_fixture.h"

namespace kest::sim {

// One partition the update wrote.
struct PlannedRow {
    std::string device;                     // "mtd2"
    std::string partition;                  // FIS name: "rd.gz"
    std::string file;                       // its image in the patch: "rd.bin"
    uint32_t old_offset = 0, old_size = 0;  // in the flash, before the update
    uint32_t new_offset = 0, new_size = 0;  // where the write set it
    uint32_t datalen = 0;                   // of its new directory record
    size_t record = 0;                      // index of its record in the FIS directory
    bool Moved() const { return old_offset != new_offset || old_size != new_size; }
};

// A directory record rewritten without its partition being written (a kept row whose data length
// was corrected).
struct PlannedEntry {
    std::string partition;
    uint32_t start = 0, size = 0, datalen = 0;
};

struct WritePlan {
    std::vector<PlannedRow> rows;  // in the order written
    std::vector<PlannedEntry> kept_entries;
    std::string error;  // the log shows no whole write; nothing else holds

    // The row written on `device`, or null when the update leaves that partition alone.
    const PlannedRow *Row(const std::string &device) const;
    // Its turn in the write (0: first), or -1.
    int Turn(const std::string &device) const;
};

// Reads the plan from the log of a run that wrote the flash without a fault; `layout` is the flash
// as it was before.
WritePlan PlanFromLog(const std::string &log, const flashsim::FlashSpec &layout);

// Why the new places of the moved partitions cannot be right: together they must cover exactly the
// flash they covered before and overlap nowhere. Empty when they do.
std::string PlanProblem(const WritePlan &plan);

}  // namespace kest::sim
