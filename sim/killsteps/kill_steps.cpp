#include "kill_steps.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <stdexcept>

#include "appliance.h"
#include "emmc_model.h"
#include "flash_appliance.h"
#include "flash_fis.h"
#include "flash_fixture.h"
#include "patch_fixture.h"
#include "sim_support.h"
#include "update_appliance.h"

namespace kest::killsteps {

namespace fs = std::filesystem;
namespace fsim = kest::flashsim;

namespace {

using kest::sim::kPatchPath;
constexpr const char *kSnap = "/kill-snap";

// What a whole update stages on the volume besides the patch directory.
const std::vector<std::string> kStaged = {"KestUpgrade.tar", "KestUpgradeIndexdb.txz", "KestUpgradeKesthdpackImg.txz",
                                          "KestUpgradePackages", "checksum.kest"};

std::string ReadText(const std::string &path)
{
    std::string content;
    return kest::sim::ReadWholeFile(path, content) ? content : "<missing>";
}

bool Exists(const std::string &path)
{
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

std::vector<std::string> Names(const std::string &dir)
{
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto &entry : fs::directory_iterator(dir, ec)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

std::string Join(const std::vector<std::string> &items, const char *separator = ", ")
{
    std::string text;
    for (const std::string &item : items) text += (text.empty() ? "" : separator) + item;
    return text;
}

std::string Bytes(const std::vector<uint8_t> &image, uint64_t at, uint64_t length)
{
    if (at > image.size() || length > image.size() - at) return std::string();
    return std::string(image.begin() + static_cast<long>(at), image.begin() + static_cast<long>(at + length));
}

const fsim::FisRecord *Record(const std::vector<fsim::FisRecord> &records, const std::string &name)
{
    for (const fsim::FisRecord &r : records)
        if (r.name == name) return &r;
    return nullptr;
}

// The state of one written partition in `image`: where its FIS record points, and where the
// driver's window points when the record is not yet rewritten.
std::string PartitionStateIn(const std::vector<uint8_t> &before, const std::vector<uint8_t> &image,
                             const fsim::Window &window, uint32_t base, const std::string &partition,
                             const std::string &fresh)
{
    const std::vector<fsim::FisRecord> oldRecords =
        fsim::ReadFisDirectory(before.data(), before.size(), before.size() - 0x10000);
    const std::vector<fsim::FisRecord> nowRecords =
        fsim::ReadFisDirectory(image.data(), image.size(), image.size() - 0x10000);
    const fsim::FisRecord *old = Record(oldRecords, partition);
    const fsim::FisRecord *now = Record(nowRecords, partition);
    if (old == nullptr || now == nullptr) return "no FIS record";
    const std::string oldData = Bytes(before, old->start - base, old->datalen);
    if (now->start == old->start && now->size == old->size && now->datalen == old->datalen &&
        Bytes(image, now->start - base, now->datalen) == oldData)
        return "old";
    if (now->datalen == fresh.size() && Bytes(image, now->start - base, fresh.size()) == fresh) return "new";
    if (Bytes(image, window.start - base, fresh.size()) == fresh) return "new, old FIS entry";
    const std::string there = Bytes(image, window.start - base, std::max<uint64_t>(fresh.size(), old->datalen));
    if (!there.empty() && there.find_first_not_of('\xFF') == std::string::npos) return "erased";
    return "mixed";
}

// What "b@ckup" holds: every partition of the FIS directory saved whole, or which are missing or cut.
std::string BackupState(const std::string &dir, const std::vector<uint8_t> &before, uint32_t base)
{
    if (!Exists(dir)) return "none";
    const std::vector<fsim::FisRecord> records =
        fsim::ReadFisDirectory(before.data(), before.size(), before.size() - 0x10000);
    int whole = 0;
    std::vector<std::string> other;
    for (const fsim::FisRecord &r : records) {
        const std::string file = dir + "/mtd_" + r.name;
        if (!Exists(file)) continue;
        if (ReadText(file) == Bytes(before, r.start - base, r.size)) {
            ++whole;
        } else {
            other.push_back(r.name + " cut");
        }
    }
    std::string text = std::to_string(whole) + "/" + std::to_string(records.size()) + " whole";
    if (!other.empty()) text += ", " + Join(other);
    for (const std::string &name : Names(dir)) {
        bool known = false;
        for (const fsim::FisRecord &r : records) known = known || name == "mtd_" + r.name;
        if (!known) text += ", stray " + name;
    }
    return text;
}

// The boot files in `dir` against the installed ones and the patch's: "old", "new" or per file.
std::string BootState(const std::string &dir, const std::string &patch, bool listed)
{
    if (!Exists(dir)) return "none";
    std::map<std::string, std::string> installed;
    for (const kest::sim::FileSpec &f : kest::sim::InstalledBootFiles())
        installed[f.path.substr(f.path.find_last_of('/') + 1)] = f.content;
    std::vector<std::string> states;
    int olds = 0, news = 0;
    for (const std::string &name : kest::sim::kInstalledBootFiles) {
        const std::string there = ReadText(dir + "/" + name);
        std::string state = there == "<missing>"                    ? "missing"
                            : there == installed[name]              ? "old"
                            : there == ReadText(patch + "/" + name) ? "new"
                                                                    : "mixed";
        olds += state == "old";
        news += state == "new";
        states.push_back(name + " " + state);
    }
    std::string list;
    if (listed) {
        const std::string there = ReadText(dir + "/checksum.kest");
        list = there == installed["checksum.kest"] ? "old" : there == "<missing>" ? "missing" : "changed";
    }
    const int all = static_cast<int>(kest::sim::kInstalledBootFiles.size());
    std::string text = olds == all ? "old" : news == all ? "new" : Names(dir).empty() ? "empty" : Join(states);
    if (listed) text += ", list " + list;
    return text;
}

// N of the partition's "/dev/mtdN": the index of its driver window.
size_t Mtd(const kest::sim::WrittenPartition &w) { return static_cast<size_t>(std::stoul(w.device.substr(3))); }

std::string Staged(const std::string &volume)
{
    std::vector<std::string> names;
    for (const std::string &name : Names(volume))
        if (name != "upd@te" && name != "kestb@ckup") names.push_back(name);
    return names.empty() ? "nothing" : names == kStaged ? "all" : Join(names);
}

std::string Script(Model model)
{
    std::string s = "snap=" + std::string(kSnap) +
                    "\n"
                    "prog=" +
                    std::string(kPatchPath) + "/updater\n";
    // The first run gets a process group of its own: the cut kills that group.
    s += "setsid -w \"$prog\" >/dev/null 2>&1\n"
         "echo $? > $snap/first.status\n";
    s +=
        "cp $snap/flash.img $snap/killed.img && cp $snap/windows $snap/killed.windows && cp -a /volume1 $snap/volume\n";
    if (model == Model::Emmc)
        s += "mkdir -p /tmp/kill-peek && mount /dev/sda4 /tmp/kill-peek && cp -a /tmp/kill-peek $snap/boot; umount "
             "/tmp/kill-peek\n";
    s += "\"$prog\" >/dev/null 2>&1\n"
         "echo $? > $snap/second.status\n";
    return s;
}

}  // namespace

const char *ModelName(Model model) { return model == Model::Mtd ? "MTD" : "eMMC"; }

std::vector<KillPoint> KillPoints(Model model)
{
    std::vector<KillPoint> points;
    if (model == Model::Emmc) {
        // The boot files are copied with cp, never through the flash: the progress line of each
        // step is the point.
        points.push_back({"boot files: before the backup", "", "P:20"});
        points.push_back({"boot files: during the install", "", "P:30"});
        points.push_back({"boot files: before the verification", "", "P:40"});
        points.push_back({"boot files: installed and verified", "", "P:50"});
    }
    // The program reads RedBoot once itself; dd's open of each partition starts its backup.
    const char *names[] = {"RedBoot", "zImage", "rd.gz", "vendor", "RedBoot Config", "FIS Directory"};
    for (int dev = 0; dev < 6; ++dev) {
        const std::string open = dev == 0 ? "2" : dev == 5 ? "4" : "1";
        points.push_back(
            {std::string("backup: before ") + names[dev], "kill mtd" + std::to_string(dev) + " open " + open, ""});
        if (dev == 2) points.push_back({"backup: during rd.gz", "kill mtd2 read 100", ""});
    }
    points.push_back({"backup: after the last partition", "kill mtd0 setpart 1", ""});
    for (int row = 0; row < 4; ++row) {
        const std::string dev = "mtd" + std::to_string(row);
        const std::string name = kest::sim::DefaultWrites()[row].partition;
        points.push_back({name + ": during the erase", "kill " + dev + " erase 2", ""});
        // vendor is written in one call: its cut falls between the erase and the write.
        points.push_back({name + (row == 3 ? ": erased, before the write" : ": during the write"),
                          "kill " + dev + " write " + (row == 3 ? "1" : "2"), ""});
        points.push_back({name + ": written, before its FIS entry", "kill mtd5 setfis " + std::to_string(row + 1), ""});
        if (row < 3) {
            points.push_back({name + ": after its FIS entry", "kill mtd" + std::to_string(row + 1) + " setpart 1", ""});
        }
    }
    // Past the flash the program calls it no more: the post-action's progress lines are the points.
    // The watcher cuts within microseconds of the line; a step quicker than that is passed.
    points.push_back({"post-action: started (C 0)", "", "C:0"});
    points.push_back({"post-action: archive staged (C 70)", "", "C:70"});
    points.push_back({"finish: C 100, before b@ckup removal", "", "C:100"});
    return points;
}

std::vector<KillPoint> MovingKillPoints(kest::sim::MovingPatch patch)
{
    struct Mover {
        const char *name;
        const char *dev;
    };
    // The partition that makes room is written first: a growing kernel waits for the initrd to
    // move out of its blocks; a shrinking one goes first and the initrd grows into what it left.
    const bool grows = patch == kest::sim::MovingPatch::KernelGrows;
    const Mover movers[] = {grows ? Mover{"rd.gz", "mtd2"} : Mover{"zImage", "mtd1"},
                            grows ? Mover{"zImage", "mtd1"} : Mover{"rd.gz", "mtd2"}};
    const std::string prefix = std::string(kest::sim::MovingPatchName(patch)) + ": ";
    std::vector<KillPoint> points;
    for (int k = 0; k < 2; ++k) {
        const std::string name = prefix + movers[k].name, dev = movers[k].dev;
        points.push_back({name + ": moved, before the erase", "kill " + dev + " unlock 1", ""});
        points.push_back({name + ": during the erase", "kill " + dev + " erase 2", ""});
        points.push_back({name + ": during the write", "kill " + dev + " write 2", ""});
        // RedBoot's entry is the first.
        points.push_back({name + ": written, before its FIS entry", "kill mtd5 setfis " + std::to_string(k + 2), ""});
        const std::string next = k == 0 ? movers[1].dev : "mtd3";
        points.push_back({name + ": after its FIS entry", "kill " + next + " setpart 1", ""});
    }
    return points;
}

StepReport RunKillStep(const Setup &setup, Model model, const KillPoint &point)
{
    StepReport report;
    report.point = point.name;
    try {
        kest::sim::UpdateAppliance a(setup.updater, setup.work_dir, setup.keep);
        const std::string dir = a.dir.path();
        const std::string patch = dir + "/patch", snap = dir + "/snap", out = a.out();
        // The flash lies where the script inside can copy it at the cut.
        a.flash_dir = snap;
        if (!point.control.empty()) a.control = {point.control};
        if (setup.moving) kest::sim::UseMovingPatch(a.patch, *setup.moving);
        // Past the flash, the progress record makes the cut at the write of the point's line.
        if (!point.progress.empty()) a.setup.cut_at_progress = point.progress + ":";
        if (model == Model::Emmc) {
            kest::sim::SetEmmcModel(a.setup);
            a.setup.collect_devices = {"sda4"};
        }
        a.setup.record_progress = true;
        a.setup.binds.push_back({snap, kSnap, false, false});
        a.setup.collect = {"/volume1"};
        const kest::sim::Result r = a.RunCommand({"/bin/sh", "-c", Script(model)});
        const std::vector<uint8_t> &before = a.FlashBefore();
        const fsim::FlashSpec &layout = a.layout;
        if (!r.error.empty()) throw std::runtime_error(r.Describe());

        // The state the cut left.
        const std::string first = ReadText(snap + "/first.status");
        report.cut = atoi(first.c_str()) == 128 + 9;
        report.first_exit = report.cut ? "killed" : "exit " + std::to_string(atoi(first.c_str()));
        const std::vector<uint8_t> killed = fsim::ReadImage(snap + "/killed.img");
        std::array<fsim::Window, fsim::kDeviceCount> windows{};
        if (killed.empty() || !fsim::ParseWindows(ReadText(snap + "/killed.windows"), &windows))
            throw std::runtime_error("no flash state after the first run");
        for (const kest::sim::WrittenPartition &w : kest::sim::DefaultWrites()) {
            report.partitions.push_back(
                {w.partition, PartitionStateIn(before, killed, windows[Mtd(w)], layout.geometry.base, w.partition,
                                               ReadText(patch + "/" + w.file))});
        }
        report.window_problems = fsim::CheckWindows(killed, layout.geometry, windows);
        report.backup = BackupState(snap + "/volume/upd@te/b@ckup", before, layout.geometry.base);
        report.staged = Staged(snap + "/volume");
        if (model == Model::Emmc) {
            report.boot = BootState(snap + "/boot", patch, true);
            report.boot_backup = BootState(snap + "/volume/kestb@ckup", patch, false);
        } else {
            report.boot = report.boot_backup = "-";
        }

        // After the second run: a whole update and nothing else.
        report.second_status = atoi(ReadText(snap + "/second.status").c_str());
        report.second_progress = kest::sim::LastProgress(r);
        if (report.second_status != 0)
            report.problems.push_back("second run: exit " + std::to_string(report.second_status));
        const std::vector<uint8_t> after = fsim::ReadImage(snap + "/flash.img");
        std::array<fsim::Window, fsim::kDeviceCount> windowsAfter{};
        fsim::ParseWindows(ReadText(snap + "/windows"), &windowsAfter);
        for (const kest::sim::WrittenPartition &w : kest::sim::DefaultWrites()) {
            const std::string state = PartitionStateIn(before, after, windowsAfter[Mtd(w)], layout.geometry.base,
                                                       w.partition, ReadText(patch + "/" + w.file));
            if (state != "new") report.problems.push_back(w.partition + " " + state);
        }
        for (const std::string &p : fsim::CheckWindows(after, layout.geometry, windowsAfter))
            report.problems.push_back(p);
        const std::vector<fsim::FisRecord> directory =
            fsim::ReadFisDirectory(after.data(), after.size(), layout.geometry.fis_offset);
        for (size_t i = 0; i < directory.size(); ++i) {
            for (size_t j = i + 1; j < directory.size(); ++j) {
                const fsim::FisRecord &x = directory[i], &y = directory[j];
                if (x.size != 0 && y.size != 0 && uint64_t{x.start} < uint64_t{y.start} + y.size &&
                    uint64_t{y.start} < uint64_t{x.start} + x.size)
                    report.problems.push_back(x.name + " overlaps " + y.name);
            }
        }
        if (Exists(out + kPatchPath + "/b@ckup")) report.problems.push_back("b@ckup left");
        const std::string staged = Staged(out + "/volume1");
        if (staged != "all") report.problems.push_back("staged: " + staged);
        const std::vector<std::string> packages = Names(out + "/volume1/KestUpgradePackages");
        if (packages != Names(patch + "/packages")) report.problems.push_back("packages: " + Join(packages));
        if (model == Model::Emmc) {
            const std::string boot = BootState(out + "/dev/sda4", patch, false);
            if (boot != "new") report.problems.push_back("boot files: " + boot);
        }
    } catch (const std::exception &e) {
        report.error = e.what();
    }
    return report;
}

std::string FormatTable(Model model, const std::vector<StepReport> &reports)
{
    std::vector<std::vector<std::string>> rows;
    rows.push_back({"cut at (" + std::string(ModelName(model)) + ")", "1st run", "RedBoot", "zImage", "rd.gz", "vendor",
                    "FIS=windows", "b@ckup", "boot files", "kestb@ckup", "staged", "2nd run", "updated"});
    for (const StepReport &r : reports) {
        if (!r.error.empty()) {
            rows.push_back({r.point, "error: " + r.error});
            continue;
        }
        std::vector<std::string> row = {r.point, r.first_exit};
        for (const PartitionState &p : r.partitions) row.push_back(p.state);
        row.push_back(r.window_problems.empty() ? "yes" : "no: " + Join(r.window_problems, "; "));
        row.push_back(r.backup);
        row.push_back(r.boot);
        row.push_back(r.boot_backup);
        row.push_back(r.staged);
        row.push_back("exit " + std::to_string(r.second_status) + " " + r.second_progress);
        std::vector<std::string> problems = r.problems;
        if (!r.cut) problems.insert(problems.begin(), "first run not cut");
        row.push_back(r.Recovered() ? "yes" : "NO: " + Join(problems, "; "));
        rows.push_back(row);
    }
    std::vector<size_t> width;
    for (const auto &row : rows)
        for (size_t i = 0; i < row.size(); ++i) {
            if (width.size() <= i) width.push_back(0);
            if (row.size() > 2 || i == 0) width[i] = std::max(width[i], row[i].size());
        }
    std::string text;
    for (const auto &row : rows) {
        std::string line;
        for (size_t i = 0; i < row.size(); ++i) {
            std::string cell = row[i];
            if (i + 1 < row.size()) cell.resize(std::max(cell.size(), width[i]), ' ');
            line += (i ? " | " : "") + cell;
        }
        text += line + "\n";
    }
    return text;
}

std::string Summary(const std::vector<StepReport> &reports)
{
    int recovered = 0, uncut = 0, failed = 0;
    for (const StepReport &r : reports) {
        if (r.Recovered()) {
            ++recovered;
        } else if (!r.error.empty()) {
            ++failed;
        } else if (!r.cut) {
            ++uncut;
        }
    }
    const int total = static_cast<int>(reports.size());
    return std::to_string(total) + " points: " + std::to_string(recovered) + " recovered, " +
           std::to_string(total - recovered) + " not (" + std::to_string(uncut) + " not cut, " +
           std::to_string(failed) + " not run)\n";
}

}  // namespace kest::killsteps
