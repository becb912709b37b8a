// Cuts inside the rollback: the update's last partition to be written is made to fail (every
// attempt of its write fails), so that the update rolls back, and the rollback is cut in each of
// its restores, in the erase and in the write, and on the eMMC model inside each boot file's
// restore. The points are taken from the flash log (and the notes of the boot files' writes) of the
// failing run itself: which partitions the rollback restores, in which order, with how many calls.
#pragma once

#include <string>
#include <vector>

#include "kill_steps.h"

namespace kest::killsteps {

struct RollbackPlan {
    std::string error;                // non-empty: no rollback could be made or seen; nothing else holds
    std::string failing;              // the partition whose write fails
    std::vector<std::string> faults;  // the control lines that make it fail, every point's first lines
    std::vector<KillPoint> points;    // in the order the rollback reaches them
    BootWindow window;                // the calls of the rollback alone (and its writes into the boot files)
};

// Runs the update without a cut, then with the last written partition's write failing, as often as
// the failure needs (each retry of the write gets its own fault), and plans the points and measures
// the window of that run's rollback.
RollbackPlan PlanRollback(const Setup &setup, Model model);

// The points of a rollback from the flash log of the failing run: `log` whole, the rollback being
// its calls after line `first` (the line after the last failed write). Each restored partition gets
// a cut during its erase and during its write: between two calls where it has several, else inside
// its one call, half-way; and between two restores, a cut at the second one's first call.
std::vector<KillPoint> RollbackPoints(const std::string &log, size_t first, const std::vector<std::string> &faults);

}  // namespace kest::killsteps
