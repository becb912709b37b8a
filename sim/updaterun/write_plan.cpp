#include "write_plan.h"

#include <strings.h>

#include <algorithm>
#include <cstdio>

#include "flash_log.h"
#include "update_appliance.h"

namespace kest::sim {

const PlannedRow *WritePlan::Row(const std::string &device) const
{
    for (const PlannedRow &row : rows)
        if (row.device == device) return &row;
    return nullptr;
}

int WritePlan::Turn(const std::string &device) const
{
    for (size_t i = 0; i < rows.size(); ++i)
        if (rows[i].device == device) return static_cast<int>(i);
    return -1;
}

WritePlan PlanFromLog(const std::string &log, const flashsim::FlashSpec &layout)
{
    WritePlan plan;
    // A row's writing starts at its partition's setpart and ends with its directory entry.
    std::vector<std::string> pending;
    for (const flashsim::LoggedCall &c : flashsim::ReadFlashLog(log)) {
        const std::string dev = "mtd" + std::to_string(c.dev);
        if (c.op == "setpart" && c.ok) {
            if (std::find(pending.begin(), pending.end(), dev) == pending.end()) pending.push_back(dev);
            continue;
        }
        if (c.op != "setfis" || !c.ok) continue;
        const PlannedEntry entry{c.name, c.start, c.size, c.datalen};
        const auto written = std::find_if(
            DefaultWrites().begin(), DefaultWrites().end(),
            [&](const WrittenPartition &w) { return strcasecmp(w.partition.c_str(), entry.partition.c_str()) == 0; });
        const auto part = std::find_if(layout.parts.begin(), layout.parts.end(), [&](const flashsim::PartitionSpec &p) {
            return strcasecmp(p.name.c_str(), entry.partition.c_str()) == 0;
        });
        const auto started = written == DefaultWrites().end()
                                 ? pending.end()
                                 : std::find(pending.begin(), pending.end(), written->device);
        if (started == pending.end() || part == layout.parts.end()) {
            plan.kept_entries.push_back(entry);
            continue;
        }
        pending.erase(started);
        PlannedRow row;
        row.device = written->device;
        row.partition = part->name;
        row.file = written->file;
        row.old_offset = part->offset;
        row.old_size = part->size;
        row.new_offset = entry.start - layout.geometry.base;
        row.new_size = entry.size;
        row.datalen = entry.datalen;
        row.record = static_cast<size_t>(part - layout.parts.begin());
        plan.rows.push_back(row);
    }
    if (plan.rows.empty() && plan.kept_entries.empty()) plan.error = "the run without a fault wrote no partition";
    return plan;
}

std::string PlanProblem(const WritePlan &plan)
{
    std::vector<std::pair<uint64_t, uint64_t>> was, now;
    for (const PlannedRow &row : plan.rows) {
        was.emplace_back(row.old_offset, uint64_t{row.old_offset} + row.old_size);
        now.emplace_back(row.new_offset, uint64_t{row.new_offset} + row.new_size);
    }
    std::sort(was.begin(), was.end());
    std::sort(now.begin(), now.end());
    for (size_t i = 1; i < now.size(); ++i)
        if (now[i].first < now[i - 1].second) return "two partitions written overlap at their new places";
    const auto covered = [](const std::vector<std::pair<uint64_t, uint64_t>> &spans) {
        std::vector<std::pair<uint64_t, uint64_t>> merged;
        for (const auto &s : spans) {
            if (!merged.empty() && s.first <= merged.back().second) {
                merged.back().second = std::max(merged.back().second, s.second);
            } else {
                merged.push_back(s);
            }
        }
        return merged;
    };
    if (covered(was) != covered(now)) return "the partitions written cover other flash than before";
    return "";
}

}  // namespace kest::sim
