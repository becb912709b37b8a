#include "kill_steps_rollback.h"

#include <cstdio>
#include <map>
#include <sstream>
#include <stdexcept>

#include "emmc_model.h"
#include "flash_log.h"
#include "flash_model.h"
#include "kill_steps_boot.h"
#include "update_appliance.h"

namespace kest::killsteps {

namespace fsim = kest::flashsim;

namespace {

// A line of the flash log as a call; a write counts as done when it moved what its result says and
// no fault made it.
fsim::LoggedCall Parse(const std::string &line)
{
    fsim::LoggedCall c = fsim::ReadLoggedCall(line);
    if (c.op == "write") c.ok = c.ok && !c.injected;
    return c;
}

std::vector<std::string> Lines(const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::string Hex(unsigned long long value)
{
    char text[32];
    snprintf(text, sizeof text, "0x%llx", value);
    return text;
}

// One whole update on the model, with these control lines, and what it left.
struct Outcome {
    int status = -1;
    std::string log;
    std::string file_writes;
    std::vector<uint8_t> before, after;
    fsim::Geometry geometry;
    std::map<std::string, std::string> fresh;
};

Outcome RunUpdate(const Setup &setup, Model model, const std::vector<std::string> &control)
{
    kest::sim::UpdateAppliance a(setup.updater);
    if (setup.moving) kest::sim::UseMovingPatch(a.patch, *setup.moving);
    a.control = control;
    Outcome o;
    kest::sim::Result r;
    if (model == Model::Emmc) {
        kest::sim::SetEmmcModel(a.setup);
        r = RunNotingBootWrites(a, &o.file_writes);
    } else {
        r = a.Run();
    }
    if (!r.error.empty()) throw std::runtime_error(r.Describe());
    o.status = r.status;
    o.log = a.FlashLog();
    o.before = a.FlashBefore();
    o.after = a.Flash();
    o.geometry = a.layout.geometry;
    o.fresh = FreshImages(a.dir.path() + "/patch");
    return o;
}

// The number of the `index`th line's call among the calls of its device and kind, from 1.
int CallNumber(const std::vector<std::string> &lines, size_t index)
{
    const fsim::LoggedCall at = Parse(lines[index]);
    int n = 0;
    for (size_t i = 0; i <= index; ++i) {
        const fsim::LoggedCall c = Parse(lines[i]);
        n += c.dev == at.dev && c.op == at.op;
    }
    return n;
}

}  // namespace

std::vector<KillPoint> RollbackPoints(const std::string &log, size_t first, const std::vector<std::string> &faults)
{
    const std::vector<std::string> lines = Lines(log);
    // Per device, in the order the rollback first erases it: its erase and write lines.
    std::vector<int> order;
    std::map<int, std::vector<size_t>> erases, writes;
    for (size_t i = first; i < lines.size(); ++i) {
        const fsim::LoggedCall c = Parse(lines[i]);
        if (c.dev < 0 || c.dev >= fsim::kDeviceCount || (c.op != "erase" && c.op != "write")) continue;
        if (erases.count(c.dev) == 0 && writes.count(c.dev) == 0) order.push_back(c.dev);
        (c.op == "erase" ? erases : writes)[c.dev].push_back(i);
    }
    std::vector<KillPoint> points;
    for (size_t k = 0; k < order.size(); ++k) {
        const int dev = order[k];
        const std::string device = "mtd" + std::to_string(dev);
        const std::string name = std::string("rollback: ") + fsim::kDeviceNames[static_cast<size_t>(dev)] + ": ";
        if (k > 0) {
            // Between two restores, at the next one's first call: the flash holds a set of its own
            // (with a growing kernel: the old kernel back, the initrd still new at its moved place).
            for (size_t i = first; i < lines.size(); ++i) {
                if (Parse(lines[i]).dev != dev) continue;
                KillPoint p;
                p.name = std::string("rollback: ") + fsim::kDeviceNames[static_cast<size_t>(order[k - 1])] +
                         ": put back, before " + fsim::kDeviceNames[static_cast<size_t>(dev)] + "'s restore";
                p.control = "kill " + device + " " + Parse(lines[i]).op + " " + std::to_string(CallNumber(lines, i));
                p.faults = faults;
                points.push_back(p);
                break;
            }
        }
        for (const auto *calls : {&erases[dev], &writes[dev]}) {
            if (calls->empty()) continue;
            const std::string op = calls == &erases[dev] ? "erase" : "write";
            KillPoint p;
            p.name = name + "during the " + op;
            p.faults = faults;
            if (calls->size() >= 2) {
                // Between two of its calls: half of them done.
                const size_t at = (*calls)[calls->size() / 2];
                p.control = "kill " + device + " " + op + " " + std::to_string(CallNumber(lines, at));
            } else {
                const size_t at = calls->front();
                const unsigned long long length = Parse(lines[at]).length;
                p.control = "kill " + device + " " + op + " " + std::to_string(CallNumber(lines, at)) +
                            " torn=" + Hex(length / 2);
            }
            points.push_back(p);
        }
    }
    return points;
}

RollbackPlan PlanRollback(const Setup &setup, Model model)
{
    RollbackPlan plan;
    try {
        const Outcome clean = RunUpdate(setup, model, {});
        if (clean.status != 0)
            throw std::runtime_error("the update without a fault failed: exit " + std::to_string(clean.status));
        // The partition written last: a failure there leaves every other one written for the
        // rollback to put back.
        int dev = -1;
        for (const std::string &line : Lines(clean.log)) {
            const fsim::LoggedCall c = Parse(line);
            if (c.op == "write" && c.ok && c.dev >= 0 && c.dev < fsim::kDeviceCount) dev = c.dev;
        }
        if (dev < 0) throw std::runtime_error("the update wrote no partition");
        const std::string device = "mtd" + std::to_string(dev);
        plan.failing = fsim::kDeviceNames[static_cast<size_t>(dev)];
        // Each retry of the write meets a fault of its own at its first write, until the update
        // gives up and rolls back.
        Outcome failed = clean;
        for (int round = 0; failed.status == 0; ++round) {
            if (round == 8) throw std::runtime_error("the write of " + plan.failing + " never gave up");
            int number = 0;
            const std::vector<std::string> lines = Lines(failed.log);
            for (size_t i = 0; i < lines.size() && number == 0; ++i) {
                const fsim::LoggedCall c = Parse(lines[i]);
                if (c.dev == dev && c.op == "write" && c.ok) number = CallNumber(lines, i);
            }
            if (number == 0) throw std::runtime_error("no write of " + plan.failing + " to make fail");
            plan.faults.push_back("fault " + device + " write " + std::to_string(number) + " EIO");
            failed = RunUpdate(setup, model, plan.faults);
        }
        // The rollback: every call after the last failed one.
        const std::vector<std::string> lines = Lines(failed.log);
        size_t first = lines.size();
        for (size_t i = 0; i < lines.size(); ++i)
            if (Parse(lines[i]).injected) first = i + 1;
        if (first >= lines.size())
            throw std::runtime_error("the failed write of " + plan.failing + " was not rolled back");
        plan.points = RollbackPoints(failed.log, first, plan.faults);

        // eMMC: the boot files' restores, the copies beyond the install's.
        const std::map<std::string, long> installed = CopiesOf(clean.file_writes);
        if (model == Model::Emmc) {
            std::map<std::pair<std::string, long>, unsigned long long> sizes;
            std::vector<std::pair<std::string, long>> restores;
            std::istringstream in(failed.file_writes);
            for (std::string line; std::getline(in, line);) {
                std::string name;
                long copy = 0;
                unsigned long long at = 0, length = 0;
                std::istringstream fields(line);
                if (!(fields >> name >> copy >> at >> length) || name == "cut") continue;
                const auto done = installed.find(name);
                if (done != installed.end() && copy <= done->second) continue;
                if (sizes.count({name, copy}) == 0) restores.push_back({name, copy});
                sizes[{name, copy}] = std::max(sizes[{name, copy}], at + length);
            }
            for (const auto &[name, copy] : restores) {
                if (sizes[{name, copy}] < 2) continue;
                KillPoint p;
                p.name = "rollback: boot file " + name + ": torn inside its restore";
                p.faults = plan.faults;
                p.torn_file = name + ":" + std::to_string(copy) + ":" + std::to_string(sizes[{name, copy}] / 2);
                plan.points.push_back(p);
            }
        }

        // The window: the flash as the failed write left it, then the rollback's calls on it.
        const std::vector<std::string> loaded = LoadedPartitions(model);
        std::string head, tail;
        for (size_t i = 0; i < lines.size(); ++i) (i < first ? head : tail) += lines[i] + "\n";
        std::vector<uint8_t> start;
        const BootWindow written = WindowOfCallsFrom(clean.before, clean.before, clean.after, clean.geometry, head,
                                                     clean.fresh, loaded, &start);
        if (!written.error.empty()) throw std::runtime_error(written.error);
        plan.window = WindowOfCallsFrom(clean.before, start, failed.after, clean.geometry, tail, clean.fresh, loaded);
        if (model == Model::Emmc) CountBootFileWrites(failed.file_writes, installed, &plan.window);
    } catch (const std::exception &e) {
        plan.error = e.what();
        plan.window.error = e.what();
    }
    return plan;
}

}  // namespace kest::killsteps
