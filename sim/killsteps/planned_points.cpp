#include "planned_points.h"

#include <cstdio>
#include <stdexcept>

#include "emmc_model.h"
#include "flash_log.h"
#include "sim_support.h"
#include "update_appliance.h"

namespace kest::killsteps {

namespace {

// The turn of each "setfis" of the log whose record is `partition` (1: the log's first setfis).
int SetfisCount(const std::string &log, const std::string &partition)
{
    int count = 0;
    for (const kest::flashsim::LoggedCall &c : kest::flashsim::ReadFlashLog(log)) {
        if (c.dev != 5 || c.op != "setfis") continue;
        ++count;
        if (c.name == partition && c.ok) return count;
    }
    return 0;
}

// The default patch's points whose names start with the partition's.
int DefaultPointsOn(Model model, const std::string &partition)
{
    int n = 0;
    for (const KillPoint &p : KillPoints(model))
        if (p.name.rfind(partition + ":", 0) == 0) ++n;
    return n;
}

}  // namespace

PlannedPoints PointsOfPlan(Model model, const kest::sim::WritePlan &plan, const std::string &log)
{
    PlannedPoints planned;
    // Before and after the flash write: the points of every patch.
    const std::vector<KillPoint> all = KillPoints(model);
    std::vector<KillPoint> after;
    bool pastWrite = false;
    for (const KillPoint &p : all) {
        const bool beforeWrite = p.name.rfind("boot files:", 0) == 0 || p.name.rfind("backup:", 0) == 0;
        const bool afterWrite = p.name.rfind("post-action:", 0) == 0 || p.name.rfind("finish:", 0) == 0;
        if (beforeWrite && !pastWrite) planned.points.push_back(p);
        // The backup ends where the first partition written is set to its bounds.
        if (beforeWrite && p.control == "kill mtd0 setpart 1" && !plan.rows.empty())
            planned.points.back().control = "kill " + plan.rows.front().device + " setpart 1";
        if (afterWrite) {
            pastWrite = true;
            after.push_back(p);
        }
    }
    for (const kest::sim::WrittenPartition &w : kest::sim::DefaultWrites()) {
        if (plan.Row(w.device) != nullptr) continue;
        planned.skipped.push_back(w.partition);
        planned.left_out += DefaultPointsOn(model, w.partition);
    }
    // The rows as the update writes them: each set to its bounds, erased, written, entered.
    for (size_t turn = 0; turn < plan.rows.size(); ++turn) {
        const kest::sim::PlannedRow &row = plan.rows[turn];
        const std::string &name = row.partition, &dev = row.device;
        if (row.Moved())
            planned.points.push_back({name + ": moved, before the erase", "kill " + dev + " unlock 1", ""});
        // Cuts inside a call where they leave what no cut between calls does: a bootloader block
        // half erased, a partition written in one call half erased and half written.
        const bool oneWrite = row.datalen <= 0x4000;
        if (dev == "mtd0" || oneWrite)
            planned.points.push_back({name + ": torn inside the erase", "kill " + dev + " erase 1 torn=0x8000", ""});
        planned.points.push_back({name + ": during the erase", "kill " + dev + " erase 2", ""});
        if (oneWrite) {
            planned.points.push_back({name + ": erased, before the write", "kill " + dev + " write 1", ""});
            planned.points.push_back({name + ": torn inside the write",
                                      "kill " + dev + " write 1 torn=" + std::to_string(row.datalen / 2), ""});
        } else {
            planned.points.push_back({name + ": during the write", "kill " + dev + " write 2", ""});
        }
        const int entry = SetfisCount(log, name);
        planned.points.push_back(
            {name + ": written, before its FIS entry", "kill mtd5 setfis " + std::to_string(entry), ""});
        if (dev == "mtd1")
            planned.points.push_back({name + ": torn inside its FIS entry",
                                      "kill mtd5 setfis " + std::to_string(entry) + " torn=0x180", ""});
        if (turn + 1 < plan.rows.size())
            planned.points.push_back(
                {name + ": after its FIS entry", "kill " + plan.rows[turn + 1].device + " setpart 1", ""});
    }
    planned.points.insert(planned.points.end(), after.begin(), after.end());
    return planned;
}

PlannedPoints PlanPoints(const Setup &setup, Model model)
{
    PlannedPoints planned;
    try {
        kest::sim::UpdateAppliance a(setup.updater, setup.work_dir.empty() ? "" : setup.work_dir + "-plan", setup.keep);
        if (setup.moving) kest::sim::UseMovingPatch(a.patch, *setup.moving);
        if (model == Model::Emmc) kest::sim::SetEmmcModel(a.setup);
        // Each point of a table plans from this same run: it is made once for them all, unless the
        // run's files are to be kept.
        const std::string key =
            kest::sim::CleanRunKey(setup.updater, std::string(ModelName(model)) + " " +
                                                      (setup.moving ? kest::sim::MovingPatchName(*setup.moving) : ""));
        std::string log;
        if (!setup.work_dir.empty() || !kest::sim::CacheRead("clean-run-log", key, log)) {
            const kest::sim::Result r = a.Run();
            if (!r.Ok()) {
                planned.error = "the update without a cut failed: " + r.Describe();
                return planned;
            }
            log = a.FlashLog();
            kest::sim::CacheWrite("clean-run-log", key, log);
        }
        const kest::sim::WritePlan plan = kest::sim::PlanFromLog(log, a.layout);
        if (!plan.error.empty()) {
            planned.error = plan.error;
            return planned;
        }
        return PointsOfPlan(model, plan, log);
    } catch (const std::exception &e) {
        planned.error = e.what();
    }
    return planned;
}

}  // namespace kest::killsteps
