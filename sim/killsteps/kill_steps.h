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
// The cut ends the whole appliance, as a power cut ends a board. When the board can start again
// (see BootProblems), a fresh appliance boots on the same flash image, data volume and eMMC boot
// partition: /tmp, the mounts and the processes are new, and the flash simulator lays the MTD
// partitions out from the FIS directory as it stands on the flash, as the kernel does at boot.
// The second run happens there. The first run is the only member of its process group; the cut
// kills that group.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "flash_model.h"
#include "update_appliance.h"

namespace kest::killsteps {

enum class Model { Mtd, Emmc };
const char *ModelName(Model model);

// Where the first run is cut: at a call of the flash simulator (a control line "kill mtdN OP
// COUNT", before that call takes effect, or "kill mtdN OP COUNT torn=BYTES", inside it), or at the
// write of the progress line that starts with `progress` and a colon, before it lands (used where
// the program no longer calls the flash).
struct KillPoint {
    std::string name;
    std::string control;
    std::string progress;
    // Control lines given before the cut's: faults that make the update fail, so that the cut
    // falls inside its rollback.
    std::vector<std::string> faults = {};
    // eMMC: a cut inside a write into a boot file, "NAME:COPY" or "NAME:COPY:BYTES" (see
    // kill_steps_boot.h); without BYTES half-way into the file.
    std::string torn_file = {};
};

// Every point of a whole update of the default patch on the model, in the order the run reaches
// them (a patch of the user's own: PlanPoints in planned_points.h).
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

// What keeps a board from starting on `image`, the flash as a cut left it; empty when it boots.
// The boot model (sim/README.md): the kernel reads the FIS directory, which must describe every
// partition, and "RedBoot Config" must be as it was; the board starts executing at the flash's
// first byte, which must begin a whole bootloader, the one it held before (`before`) or the patch's
// (`fresh`, by FIS name), whatever the bootloader's record says; each other partition in `loaded`
// (the kernel and the RAM disk on the MTD model) is copied through its record, its data length from
// its start, and that copy must begin with a whole image, old or new. An old kernel beside a new
// RAM disk, or the reverse, boots.
std::vector<std::string> BootProblems(const std::vector<uint8_t> &before, const std::vector<uint8_t> &image,
                                      const kest::flashsim::Geometry &geometry,
                                      const std::map<std::string, std::string> &fresh,
                                      const std::vector<std::string> &loaded);

// The images of the patch directory `patch` by the FIS name of the partition they go to.
std::map<std::string, std::string> FreshImages(const std::string &patch);

// The partitions whose records the board loads: the bootloader, and on the MTD model the kernel
// and the initial RAM disk (the eMMC model loads those from its boot partition).
std::vector<std::string> LoadedPartitions(Model model);

// How long the bootloader's window lasts in a whole update that is not cut: of the `total` calls of
// the flash the update makes, the `calls` at which (inside it or just after it) a power cut leaves a
// board that does not start.
struct BootWindow {
    std::string error;  // non-empty: the clean run failed; nothing else holds
    int calls = 0;
    int total = 0;
    // eMMC: of the `file_total` writes into the boot partition's files, the `file_calls` after
    // (or inside) which the kernel or the RAM disk file is not whole.
    int file_calls = 0;
    int file_total = 0;
};
// Replays the calls of the flash simulator's `log` of a whole update from `before`, taking what
// each write programmed from `after` (the flash at its end: a whole update writes each byte once
// after its erase), and judges the board after each call and half-way into each erase and write;
// a rewrite of a directory entry cut inside breaks the directory.
BootWindow WindowOfCalls(const std::vector<uint8_t> &before, const std::vector<uint8_t> &after,
                         const kest::flashsim::Geometry &geometry, const std::string &log,
                         const std::map<std::string, std::string> &fresh, const std::vector<std::string> &loaded);
// The same from `start`, the flash when the calls of `log` begin (a rollback's, after the failed
// write), judged against `before`; `end`, when given, gets the flash after the last call.
BootWindow WindowOfCallsFrom(const std::vector<uint8_t> &before, const std::vector<uint8_t> &start,
                             const std::vector<uint8_t> &after, const kest::flashsim::Geometry &geometry,
                             const std::string &log, const std::map<std::string, std::string> &fresh,
                             const std::vector<std::string> &loaded, std::vector<uint8_t> *end = nullptr);
// Runs the update once without a cut on the model (and patch) and measures its window.
BootWindow MeasureBootWindow(const Setup &setup, Model model);

struct StepReport {
    std::string point;
    std::string error;       // non-empty: the appliance or the report failed; nothing else holds
    bool cut = false;        // the first run died by SIGKILL
    std::string first_exit;  // "killed" or the exit status of a first run that was not cut
    std::vector<PartitionState> partitions;
    std::vector<std::string> window_problems;  // FIS directory against the driver's windows
    std::vector<std::string> boot_problems;    // why the board does not start after the cut; empty: it boots
    bool rebooted = false;                     // the second run happened in a freshly booted appliance
    // The driver's windows at that boot against the FIS directory the cut left.
    std::vector<std::string> reboot_window_problems;
    std::string backup;       // what "b@ckup" holds
    std::string boot;         // eMMC: the boot files on the boot partition; "-" on MTD
    std::string boot_backup;  // eMMC: "kestb@ckup" on the volume
    std::string staged;       // names staged on the volume
    int second_status = -1;
    std::string second_progress;
    std::vector<std::string> problems;  // after the second run: what differs from a full update
    // A board that does not start after the cut never runs the update again: the point lies in
    // the bootloader's window, which no second run closes.
    bool InBootWindow() const { return error.empty() && cut && !boot_problems.empty(); }
    // Only a run that was really cut can show a recovery: one that ran through proves nothing.
    bool Recovered() const
    {
        return error.empty() && cut && boot_problems.empty() && rebooted && second_status == 0 && problems.empty();
    }
};

// Runs the update on a fresh appliance of the model, cuts it at `point`, ends that appliance,
// reports the state and, when the board boots, runs the same update again in a fresh appliance.
StepReport RunKillStep(const Setup &setup, Model model, const KillPoint &point);

// The reports as a table, one row per point.
std::string FormatTable(Model model, const std::vector<StepReport> &reports);

// "N points: R recovered, K in the bootloader's window, M not recovered (U not cut, F not run)",
// then one line per measured window: "bootloader's window (NAME): C of T flash calls", followed on
// the eMMC model by " and F of W writes into the boot files".
std::string Summary(const std::vector<StepReport> &reports,
                    const std::vector<std::pair<std::string, BootWindow>> &windows = {});

}  // namespace kest::killsteps
