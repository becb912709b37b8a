// A power cut at each step of a whole update, and a second run of the same update from what the
// cut left: the boot flash, the FIS directory against the driver's windows, the flash backup
// "b@ckup", the eMMC boot files and their backup "kestb@ckup", and what is staged on the volume,
// once after the cut and once after the second run.
//
//     kest::killsteps::Setup setup;
//     setup.updater = "build/updater/updater";
//     for (const auto &point : kest::killsteps::KillPoints(kest::killsteps::Model::Mtd))
//         reports.push_back(kest::killsteps::RunKillStep(setup, kest::killsteps::Model::Mtd, point));
//     fputs(kest::killsteps::FormatTable(reports).c_str(), stdout);
//
// Both runs happen in one appliance, so the second meets exactly the flash, mounts and files that
// the cut left. The first run is the only member of its process group; the cut kills that group.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "update_appliance.h"

namespace kest::killsteps {

enum class Model { Mtd, Emmc };
const char *ModelName(Model model);

// Where the first run is cut: at a call of the flash simulator (a control line "kill mtdN OP
// COUNT", before that call takes effect), or at the write of the progress line that starts with
// `progress` and a colon, before it lands (used where the program no longer calls the flash).
struct KillPoint {
    std::string name;
    std::string control;
    std::string progress;
};

// Every point of a whole update on the model, in the order the run reaches them.
std::vector<KillPoint> KillPoints(Model model);
// The points of a patch that moves partitions (on the MTD model), around each partition that
// moves: set to its new place, erased, written, entered in the FIS directory.
std::vector<KillPoint> MovingKillPoints(kest::sim::MovingPatch patch);

struct Setup {
    std::string updater;   // the built program, on this machine
    std::string work_dir;  // scratch space on this machine; empty: a new directory under $TMPDIR
    bool keep = false;     // keep the scratch directory
    std::optional<kest::sim::MovingPatch> moving;  // the patch moves partitions; none: the default patch
};

// One partition of the flash after the cut: "old", "new", "erased" or "mixed", and whether its FIS
// record still describes the old image.
struct PartitionState {
    std::string name;
    std::string state;
};

struct StepReport {
    std::string point;
    std::string error;       // non-empty: the appliance or the report failed; nothing else holds
    bool cut = false;        // the first run died by SIGKILL
    std::string first_exit;  // "killed" or the exit status of a first run that was not cut
    std::vector<PartitionState> partitions;
    std::vector<std::string> window_problems;  // FIS directory against the driver's windows
    std::string backup;                        // what "b@ckup" holds
    std::string boot;                          // eMMC: the boot files on the boot partition; "-" on MTD
    std::string boot_backup;                   // eMMC: "kestb@ckup" on the volume
    std::string staged;                        // names staged on the volume
    int second_status = -1;
    std::string second_progress;
    std::vector<std::string> problems;  // after the second run: what differs from a full update
    // Only a run that was really cut can show a recovery: one that ran through proves nothing.
    bool Recovered() const { return error.empty() && cut && second_status == 0 && problems.empty(); }
};

// Runs the update on a fresh appliance of the model, cuts it at `point`, reports the state and
// runs the same update again.
StepReport RunKillStep(const Setup &setup, Model model, const KillPoint &point);

// The reports as a table, one row per point.
std::string FormatTable(Model model, const std::vector<StepReport> &reports);

// One line: "N points: R recovered, M not (U not cut, F not run)".
std::string Summary(const std::vector<StepReport> &reports);

}  // namespace kest::killsteps
