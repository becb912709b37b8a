// The kill points of a patch of the user's own, taken from the flash log of an update of that patch
// without a cut: which partitions it writes, in which order, and which of them move. A partition the
// update leaves alone (a bootloader already on the flash) gets no points; one that moves gets the
// points around its move.
//
//     const kest::killsteps::PlannedPoints planned = kest::killsteps::PlanPoints(setup, Model::Mtd);
//     for (const KillPoint &point : planned.points) ...
#pragma once
#include <string>
#include <vector>

#include "kill_steps.h"
#include "write_plan.h"

namespace kest::killsteps {

struct PlannedPoints {
    std::string error;                 // the update without a cut failed; nothing else holds
    std::vector<KillPoint> points;     // in the order the run reaches them
    int left_out = 0;                  // points of the default patch on partitions this one leaves alone
    std::vector<std::string> skipped;  // the partitions the update leaves alone
};

// The points of the update whose write is `plan` (its clean run's flash log is `log`).
PlannedPoints PointsOfPlan(Model model, const kest::sim::WritePlan &plan, const std::string &log);

// Runs the update once without a cut on the model (the patch and flash in use) and takes its points.
PlannedPoints PlanPoints(const Setup &setup, Model model);

}  // namespace kest::killsteps
