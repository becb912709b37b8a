// kest-kill-steps: cuts a whole update at each step on the MTD and the eMMC model (and, on the MTD
// model, of patches that move partitions), between two calls of the flash or inside one, boots a
// fresh appliance on what the cut left and runs the update again there, and prints a table per
// model and patch and a summary. A point after which the board does not start lies in the
// bootloader's window; the summary says how many and how many calls of the flash the window lasts.
// Exits with 0 only when every point outside the window was cut and recovered, 1 when one was not,
// 2 when none ran.
//
//     kest-kill-steps [--mtd | --emmc] [--point TEXT] [--updater PATH] [--keep DIR]
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "appliance.h"
#include "kill_steps.h"

namespace ks = kest::killsteps;

namespace {

constexpr const char *kUsage =
    "usage: kest-kill-steps [--mtd | --emmc] [--point TEXT] [--updater PATH] [--keep DIR]\n"
    "  --mtd, --emmc   only this model (default: both)\n"
    "  --point TEXT    only the points whose name holds TEXT\n"
    "  --updater PATH  the program to update with (default: the one built beside this)\n"
    "  --keep DIR      keep each step's files in DIR/MODEL-N\n"
    "Each cut ends the appliance; the second run happens in a fresh one booted on the same flash,\n"
    "volume and eMMC boot partition, when the board still boots. A point after which it does not\n"
    "lies in the bootloader's window; the summary gives their number and the window's length in\n"
    "calls of the flash. Exit status: 0 when every point outside the window recovered, 1 when one\n"
    "did not, 2 when none ran.\n";

int Usage()
{
    fputs(kUsage, stderr);
    return 2;
}

}  // namespace

int main(int argc, char **argv)
{
    std::vector<ks::Model> models = {ks::Model::Mtd, ks::Model::Emmc};
    std::string only, keep;
    ks::Setup setup;
#ifdef KEST_UPDATER_PATH
    setup.updater = KEST_UPDATER_PATH;
#endif
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool hasValue = i + 1 < argc;
        if (arg == "--help" || arg == "-h") {
            fputs(kUsage, stdout);
            return 0;
        }
        if (arg == "--mtd") {
            models = {ks::Model::Mtd};
        } else if (arg == "--emmc") {
            models = {ks::Model::Emmc};
        } else if (arg == "--point" && hasValue) {
            only = argv[++i];
        } else if (arg == "--updater" && hasValue) {
            setup.updater = argv[++i];
        } else if (arg == "--keep" && hasValue) {
            keep = argv[++i];
        } else {
            return Usage();
        }
    }
    if (setup.updater.empty() || access(setup.updater.c_str(), X_OK) != 0) {
        fprintf(stderr, "kest-kill-steps: no program to update with (--updater)\n");
        return 2;
    }
    if (const std::string why = kest::sim::Unavailable(); !why.empty()) {
        fprintf(stderr, "kest-kill-steps: %s\n", why.c_str());
        return 2;
    }
    std::vector<ks::StepReport> all;
    std::vector<std::pair<std::string, ks::BootWindow>> windows;
    // The window of a table's update, measured once a point of it lies in the window.
    const auto measure = [&](const std::vector<ks::StepReport> &reports, const ks::Setup &step, ks::Model model,
                             const std::string &name) {
        if (std::any_of(reports.begin(), reports.end(), [](const ks::StepReport &r) { return r.InBootWindow(); }))
            windows.emplace_back(name, ks::MeasureBootWindow(step, model));
    };
    for (ks::Model model : models) {
        std::vector<ks::StepReport> reports;
        int n = 0;
        for (const ks::KillPoint &point : ks::KillPoints(model)) {
            ++n;
            if (!only.empty() && point.name.find(only) == std::string::npos) continue;
            ks::Setup step = setup;
            if (!keep.empty()) step.work_dir = keep + "/" + ks::ModelName(model) + "-" + std::to_string(n);
            reports.push_back(ks::RunKillStep(step, model, point));
        }
        printf("%s\n", ks::FormatTable(model, reports).c_str());
        fflush(stdout);
        all.insert(all.end(), reports.begin(), reports.end());
        measure(reports, setup, model, ks::ModelName(model));
        if (model != ks::Model::Mtd) continue;
        // Patches that move partitions, each cut around the partitions that move.
        for (kest::sim::MovingPatch moving :
             {kest::sim::MovingPatch::KernelGrows, kest::sim::MovingPatch::KernelShrinks}) {
            reports.clear();
            for (const ks::KillPoint &point : ks::MovingKillPoints(moving)) {
                ++n;
                if (!only.empty() && point.name.find(only) == std::string::npos) continue;
                ks::Setup step = setup;
                step.moving = moving;
                if (!keep.empty()) step.work_dir = keep + "/" + ks::ModelName(model) + "-" + std::to_string(n);
                reports.push_back(ks::RunKillStep(step, model, point));
            }
            printf("%s\n", ks::FormatTable(model, reports).c_str());
            fflush(stdout);
            all.insert(all.end(), reports.begin(), reports.end());
            ks::Setup step = setup;
            step.moving = moving;
            measure(reports, step, model,
                    std::string(ks::ModelName(model)) + ", " + kest::sim::MovingPatchName(moving));
        }
    }
    printf("%s", ks::Summary(all, windows).c_str());
    if (all.empty()) return 2;
    return std::all_of(all.begin(), all.end(),
                       [](const ks::StepReport &r) { return r.Recovered() || r.InBootWindow(); })
               ? 0
               : 1;
}
