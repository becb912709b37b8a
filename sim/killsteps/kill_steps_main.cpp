// kest-kill-steps: cuts a whole update at each step on the MTD and the eMMC model (and, on the MTD
// model, of patches that move partitions), between two calls of the flash or inside one (and on the
// eMMC model inside each boot file's copy), then the rollback of an update whose last partition
// fails to write (of each of those patches too), in and between its restores; boots a fresh
// appliance on what the cut left and runs the update again there, and prints a table per model and
// patch and a summary. A point after which the board does not start (by the boot model of
// kill_steps.h) lies in the bootloader's window; the summary says how many and how many calls of
// the flash the window lasts.
// Exits with 0 only when every point outside the window was cut and recovered, 1 when one was not,
// 2 when none ran, 128+N when signal N stopped it (its scratch directories gone with it).
//
//     kest-kill-steps [--mtd | --emmc] [--point TEXT] [--updater PATH] [--patch DIR] [--flash IMAGE]
//                     [--keep DIR]
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "appliance.h"
#include "kill_steps.h"
#include "kill_steps_rollback.h"
#include "planned_points.h"
#include "sim_support.h"
#include "update_appliance.h"
#include "write_plan.h"

namespace ks = kest::killsteps;

namespace {

constexpr const char *kUsage =
    "usage: kest-kill-steps [--mtd | --emmc] [--point TEXT] [--updater PATH] [--patch DIR] [--flash IMAGE]\n"
    "                       [--keep DIR]\n"
    "  --mtd, --emmc   only this model (default: both; the two together are refused)\n"
    "  --point TEXT    only the points whose name holds TEXT\n"
    "  --updater PATH  the program to update with (default: the one built beside this)\n"
    "  --patch DIR     a patch directory of your own (e.g. written by kest-patch --image) instead of\n"
    "                  the default one; the program is put in as its updater. The patches that move\n"
    "                  partitions are then left out. With --patch or --flash the points of the flash\n"
    "                  write are those of an update of them without a cut (its order, its moves);\n"
    "                  those on a partition it does not write are left out and counted\n"
    "  --flash IMAGE   a dump of your own boot flash (8 MiB, FIS directory in its last block) instead\n"
    "                  of the default one; each step works on a copy\n"
    "  --keep DIR      keep each step's files in DIR/MODEL-N; DIR is made when missing, and one that\n"
    "                  holds anything (an earlier run's steps) is refused\n"
    "The rollback's points (\"rollback: ...\") cut the rollback of an update whose last partition\n"
    "fails to write, in each restore's erase and write, between one restore and the next and, on\n"
    "eMMC, inside each boot file's restore; on MTD also for the patches that move partitions.\n"
    "Each cut ends the appliance; the second run happens in a fresh one booted on the same flash,\n"
    "volume and eMMC boot partition, when the board still boots. A point after which it does not\n"
    "lies in the bootloader's window; the summary gives their number and the window's length in\n"
    "calls of the flash. Exit status: 0 when every point outside the window recovered, 1 when one\n"
    "did not, 2 when none ran, 128+N when signal N stopped it.\n";

int Usage()
{
    fputs(kUsage, stderr);
    return 2;
}

int Refuse(const std::string &why)
{
    fprintf(stderr, "kest-kill-steps: %s\n", why.c_str());
    return 2;
}

// Why `dir` cannot take the steps' files, or an empty string: it is made when missing (its parent
// must exist: a mistyped path is not made up), and one that holds anything is refused, as an
// earlier run's files there would be judged as this run's.
std::string KeepDirProblem(const std::string &dir)
{
    struct stat st {};
    if (stat(dir.c_str(), &st) != 0) {
        if (errno != ENOENT && errno != ENOTDIR) return dir + ": " + strerror(errno);
        const std::string path = dir.substr(0, dir.find_last_not_of('/') + 1);
        const size_t slash = path.find_last_of('/');
        const std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
        if (stat(parent.c_str(), &st) != 0) return dir + ": " + parent + ": " + strerror(errno);
        if (!S_ISDIR(st.st_mode)) return dir + ": " + parent + " is not a directory";
        return "";
    }
    if (!S_ISDIR(st.st_mode)) return dir + " is not a directory";
    const int holds = kest::sim::HoldsAnything(dir);
    if (holds < 0) return dir + ": " + strerror(errno);
    return holds == 0
               ? ""
               : dir +
                     " is not empty: name a new or empty directory (files of an earlier run would be judged as this "
                     "run's)";
}

// The points an update of any patch of the user's own can have on the model, before its update
// without a cut says which it has: those of every patch, and those of each partition written in
// one call or in several, moved (a moved partition has the points of one that stays, and its move's).
std::vector<ks::KillPoint> AnyUpdatesPoints(ks::Model model)
{
    std::vector<ks::KillPoint> points;
    for (const uint32_t datalen : {0x1000u, 0x100000u}) {
        kest::sim::WritePlan plan;
        for (const kest::sim::WrittenPartition &w : kest::sim::DefaultWrites()) {
            kest::sim::PlannedRow row;
            row.device = w.device;
            row.partition = w.partition;
            row.file = w.file;
            row.new_offset = 1;  // moved
            row.datalen = datalen;
            plan.rows.push_back(row);
        }
        const std::vector<ks::KillPoint> planned = ks::PointsOfPlan(model, plan, "").points;
        points.insert(points.end(), planned.begin(), planned.end());
    }
    return points;
}

// Whether a point of the models' tables has a name that holds `only`; with a patch or a flash of
// the user's own and no plan taken yet, a point that an update of any such patch can have.
bool AnyPoint(const std::vector<ks::Model> &models, const std::map<ks::Model, std::vector<ks::KillPoint>> &planned,
              const std::string &only)
{
    std::vector<ks::KillPoint> points;
    for (ks::Model model : models) {
        for (const ks::KillPoint &p : planned.count(model)                 ? planned.at(model)
                                      : kest::sim::OwnFilesInUse().empty() ? ks::KillPoints(model)
                                                                           : AnyUpdatesPoints(model))
            points.push_back(p);
        if (model != ks::Model::Mtd || kest::sim::OwnPatchInUse()) continue;
        for (auto moving : {kest::sim::MovingPatch::KernelGrows, kest::sim::MovingPatch::KernelShrinks})
            for (const ks::KillPoint &p : ks::MovingKillPoints(moving)) points.push_back(p);
    }
    // The rollback's points are known only once its failing run is seen; their names start so.
    return only.find("rollback") != std::string::npos || std::string("rollback: ").find(only) != std::string::npos ||
           std::any_of(points.begin(), points.end(),
                       [&](const ks::KillPoint &p) { return p.name.find(only) != std::string::npos; });
}

}  // namespace

int main(int argc, char **argv)
{
    std::vector<ks::Model> models = {ks::Model::Mtd, ks::Model::Emmc};
    std::string only, keep, patch, flash;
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
        if (arg == "--mtd" || arg == "--emmc") {
            const ks::Model model = arg == "--mtd" ? ks::Model::Mtd : ks::Model::Emmc;
            // Each means that model alone; both together cannot say which was meant.
            if (models.size() == 1 && models[0] != model)
                return Refuse("--mtd and --emmc each mean that model only: give neither for both");
            models = {model};
        } else if (arg == "--point" && hasValue) {
            only = argv[++i];
        } else if (arg == "--updater" && hasValue) {
            setup.updater = argv[++i];
        } else if (arg == "--patch" && hasValue) {
            patch = argv[++i];
        } else if (arg == "--flash" && hasValue) {
            flash = argv[++i];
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
    if (const std::string why = kest::sim::UseOwnPatch(patch); !why.empty()) return Refuse("--patch " + why);
    if (const std::string why = kest::sim::UseOwnFlash(flash); !why.empty()) return Refuse("--flash " + why);
    std::map<ks::Model, std::vector<ks::KillPoint>> planned;
    // A name no table has is refused before anything runs; with a patch or flash of the user's own
    // again once its update without a cut has said which of the points it has.
    if (!only.empty() && !AnyPoint(models, planned, only)) return Refuse("no point's name holds \"" + only + "\"");
    if (const std::string why = keep.empty() ? "" : KeepDirProblem(keep); !why.empty()) return Refuse("--keep " + why);
    if (const std::string why = kest::sim::Unavailable(); !why.empty()) {
        fprintf(stderr, "kest-kill-steps: %s\n", why.c_str());
        return 2;
    }
    // A stop request ends the running step at once; the report then ends, and every scratch
    // directory with it.
    kest::sim::StopRunsOnSignals();
    const auto stopped = [] { return kest::sim::StoppedStatus("kest-kill-steps"); };
    // With a patch or a flash of the user's own the points are those of its update: what an update
    // of it without a cut writes, in its order, with the moves it makes.
    std::vector<std::string> leftOut;
    if (!kest::sim::OwnFilesInUse().empty()) {
        for (ks::Model model : models) {
            const ks::PlannedPoints points = ks::PlanPoints(setup, model);
            if (kest::sim::StoppedBy()) return stopped();
            if (!points.error.empty()) {
                fprintf(stderr, "kest-kill-steps: %s: %s\n", ks::ModelName(model), points.error.c_str());
                return 1;
            }
            planned[model] = points.points;
            if (points.left_out > 0) {
                std::string names;
                for (const std::string &name : points.skipped) names += (names.empty() ? "" : ", ") + name;
                leftOut.push_back(std::to_string(points.left_out) + " points left out (" + ks::ModelName(model) +
                                  "): the update does not write " + names + "\n");
            }
        }
        if (!only.empty() && !AnyPoint(models, planned, only)) return Refuse("no point's name holds \"" + only + "\"");
    }
    std::vector<ks::StepReport> all;
    std::vector<std::pair<std::string, ks::BootWindow>> windows;
    // The window of a table's update, measured once a point of it lies in the window.
    const auto measure = [&](const std::vector<ks::StepReport> &reports, const ks::Setup &step, ks::Model model,
                             const std::string &name) {
        if (std::any_of(reports.begin(), reports.end(), [](const ks::StepReport &r) { return r.InBootWindow(); }))
            windows.emplace_back(name, ks::MeasureBootWindow(step, model));
    };
    // Runs the points whose name holds `only`, numbered on from *n (the keep directory's names);
    // false when a stop request ended it.
    const auto runPoints = [&](const std::vector<ks::KillPoint> &points, const ks::Setup &base, ks::Model model, int *n,
                               std::vector<ks::StepReport> *reports) {
        for (const ks::KillPoint &point : points) {
            ++*n;
            if (!only.empty() && point.name.find(only) == std::string::npos) continue;
            ks::Setup step = base;
            if (!keep.empty()) step.work_dir = keep + "/" + ks::ModelName(model) + "-" + std::to_string(*n);
            reports->push_back(ks::RunKillStep(step, model, point));
            if (kest::sim::StoppedBy()) return false;
        }
        return true;
    };
    for (ks::Model model : models) {
        std::vector<ks::StepReport> reports;
        int n = 0;
        if (!runPoints(planned.count(model) ? planned.at(model) : ks::KillPoints(model), setup, model, &n, &reports))
            return stopped();
        printf("%s\n", ks::FormatTable(model, reports).c_str());
        fflush(stdout);
        all.insert(all.end(), reports.begin(), reports.end());
        measure(reports, setup, model, ks::ModelName(model));
        // The rollback of an update whose last partition fails to write, its points taken from
        // that run's own calls, its window apart from the update's; false when a stop request ended it.
        const bool rollbackWanted = only.empty() || only.find("rollback") != std::string::npos ||
                                    std::string("rollback: ").find(only) != std::string::npos;
        const auto runRollback = [&](const ks::Setup &step, const std::string &table, const std::string &prefix) {
            ks::RollbackPlan plan = ks::PlanRollback(step, model);
            for (ks::KillPoint &p : plan.points) p.name = prefix + p.name;
            if (kest::sim::StoppedBy()) return false;
            reports.clear();
            if (!plan.error.empty()) {
                ks::StepReport failed;
                failed.point = "rollback";
                failed.error = plan.error;
                reports.push_back(failed);
            }
            if (!runPoints(plan.points, step, model, &n, &reports)) return false;
            printf("%s\n", ks::FormatTable(model, reports).c_str());
            fflush(stdout);
            all.insert(all.end(), reports.begin(), reports.end());
            if (std::any_of(reports.begin(), reports.end(), [](const ks::StepReport &r) { return r.InBootWindow(); }))
                windows.emplace_back(table + ", rollback after " + plan.failing + "'s write failed", plan.window);
            return true;
        };
        if (rollbackWanted && !runRollback(setup, ks::ModelName(model), "")) return stopped();
        // The patches that move partitions are made here; a patch of the user's own is not changed.
        if (model != ks::Model::Mtd || kest::sim::OwnPatchInUse()) continue;
        // Patches that move partitions, each cut around the partitions that move.
        for (kest::sim::MovingPatch moving :
             {kest::sim::MovingPatch::KernelGrows, kest::sim::MovingPatch::KernelShrinks}) {
            reports.clear();
            ks::Setup step = setup;
            step.moving = moving;
            if (!runPoints(ks::MovingKillPoints(moving), step, model, &n, &reports)) return stopped();
            printf("%s\n", ks::FormatTable(model, reports).c_str());
            fflush(stdout);
            all.insert(all.end(), reports.begin(), reports.end());
            const std::string table = std::string(ks::ModelName(model)) + ", " + kest::sim::MovingPatchName(moving);
            measure(reports, step, model, table);
            // Its rollback restores the moved partitions too, and between them the flash holds
            // one moved back and the other not.
            if (rollbackWanted && !runRollback(step, table, std::string(kest::sim::MovingPatchName(moving)) + ": "))
                return stopped();
        }
    }
    printf("%s", ks::Summary(all, windows).c_str());
    for (const std::string &line : leftOut) printf("%s", line.c_str());
    if (all.empty()) return 2;
    return std::all_of(all.begin(), all.end(),
                       [](const ks::StepReport &r) { return r.Recovered() || r.InBootWindow(); })
               ? 0
               : 1;
}
