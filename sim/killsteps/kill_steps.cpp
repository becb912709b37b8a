#include "kill_steps.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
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
#include "flash_log.h"
#include "kill_steps_boot.h"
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
    // From a pointer and a length, the copy is one memcpy; from the vector's iterators, a loop a byte.
    return std::string(reinterpret_cast<const char *>(image.data()) + at, length);
}

const fsim::FisRecord *Record(const std::vector<fsim::FisRecord> &records, const std::string &name)
{
    for (const fsim::FisRecord &r : records)
        if (r.name == name) return &r;
    return nullptr;
}

// "old", or "old = new" when the patch's image, padded with erased bytes to the partition's size
// as the bootloader comparison pads it, is what the partition held: the update leaves it alone,
// and its old content is the new one too.
std::string OldOrBoth(const std::vector<uint8_t> &before, const fsim::FisRecord &old, uint32_t base,
                      const std::string &fresh)
{
    if (fresh.size() > old.size) return "old";
    std::string padded = fresh;
    padded.resize(old.size, '\xFF');
    return Bytes(before, old.start - base, old.size) == padded ? "old = new" : "old";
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
        return OldOrBoth(before, *old, base, fresh);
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

// The first boot: the run that is cut, then what the cut left on the volume and the eMMC boot
// partition, saved before the appliance ends.
std::string FirstBoot(Model model, const std::string &cutter)
{
    std::string s = "snap=" + std::string(kSnap) +
                    "\n"
                    "prog=" +
                    std::string(kPatchPath) + "/updater\n";
    // The first run gets a process group of its own: the cut kills that group.
    s += "setsid -w " + cutter + (cutter.empty() ? "" : " ") +
         "\"$prog\" >/dev/null 2>&1\n"
         "echo $? > $snap/first.status\n"
         "cp -a /volume1 $snap/volume || exit 1\n";
    if (model == Model::Emmc)
        s += "mkdir -p /kill-peek && mount /dev/sda4 /kill-peek && cp -a /kill-peek $snap/boot; umount "
             "/kill-peek\n";
    return s;
}

// The second boot: the driver's windows as the boot laid them out, then the same update again.
std::string SecondBoot()
{
    return "snap=" + std::string(kSnap) + "\ncp $snap/windows $snap/boot.windows\n\"" + kPatchPath +
           "/updater\" >/dev/null 2>&1\necho $? > $snap/second.status\n";
}

// The regular files under `dir`, as files of a new file system ("/zImage").
std::vector<kest::sim::FileSpec> FilesUnder(const std::string &dir)
{
    std::vector<kest::sim::FileSpec> files;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        if (!it->is_regular_file() || it->is_symlink()) continue;
        struct stat st {};
        lstat(it->path().c_str(), &st);
        files.push_back({"/" + fs::relative(it->path(), dir).string(), ReadText(it->path().string()),
                         static_cast<mode_t>(st.st_mode & 07777)});
    }
    if (ec) throw std::runtime_error("cannot read " + dir + ": " + ec.message());
    return files;
}

bool CopyFile(const std::string &from, const std::string &to)
{
    std::error_code ec;
    return fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
}

// Whether a whole update's boot files on the eMMC boot partition (`dir`) are whole: each of the
// kernel and the RAM disk the installed one or the patch's.
std::vector<std::string> BootFileProblems(const std::string &dir, const std::string &patch)
{
    std::map<std::string, std::string> installed;
    for (const kest::sim::FileSpec &f : kest::sim::InstalledBootFiles())
        installed[f.path.substr(f.path.find_last_of('/') + 1)] = f.content;
    std::vector<std::string> problems;
    for (const char *name : {"zImage", "rd.bin"}) {
        const std::string there = ReadText(dir + "/" + name);
        if (there != installed[name] && there != ReadText(patch + "/" + name))
            problems.push_back(std::string("boot file ") + name + (there == "<missing>" ? " missing" : " not whole"));
    }
    return problems;
}

}  // namespace

std::map<std::string, std::string> FreshImages(const std::string &patch)
{
    std::map<std::string, std::string> fresh;
    for (const kest::sim::WrittenPartition &w : kest::sim::DefaultWrites())
        fresh[w.partition] = ReadText(patch + "/" + w.file);
    return fresh;
}

const char *ModelName(Model model) { return model == Model::Mtd ? "MTD" : "eMMC"; }

std::vector<KillPoint> KillPoints(Model model)
{
    std::vector<KillPoint> points;
    if (model == Model::Emmc) {
        // The boot files are copied with cp, never through the flash: the progress line of each
        // step is the point.
        points.push_back({"boot files: before the backup", "", "P:20"});
        points.push_back({"boot files: during the install", "", "P:30"});
        for (const KillPoint &p : BootFileCopyPoints()) points.push_back(p);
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
        // Cuts inside a call where they leave what no cut between calls does: a bootloader block
        // half erased, vendor half erased and half written (its one write call), a directory
        // block half erased in the rewrite of an entry.
        if (row == 0 || row == 3)
            points.push_back({name + ": torn inside the erase", "kill " + dev + " erase 1 torn=0x8000", ""});
        points.push_back({name + ": during the erase", "kill " + dev + " erase 2", ""});
        // vendor is written in one call: its cut falls between the erase and the write.
        points.push_back({name + (row == 3 ? ": erased, before the write" : ": during the write"),
                          "kill " + dev + " write " + (row == 3 ? "1" : "2"), ""});
        if (row == 3) points.push_back({name + ": torn inside the write", "kill mtd3 write 1 torn=0x1000", ""});
        points.push_back({name + ": written, before its FIS entry", "kill mtd5 setfis " + std::to_string(row + 1), ""});
        if (row == 1) points.push_back({name + ": torn inside its FIS entry", "kill mtd5 setfis 2 torn=0x180", ""});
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

std::vector<std::string> LoadedPartitions(Model model)
{
    if (model == Model::Emmc) return {"RedBoot"};
    return {"RedBoot", "zImage", "rd.gz"};
}

std::vector<std::string> BootProblems(const std::vector<uint8_t> &before, const std::vector<uint8_t> &image,
                                      const fsim::Geometry &geometry, const std::map<std::string, std::string> &fresh,
                                      const std::vector<std::string> &loaded)
{
    // The directory first, as the kernel reads it: without it nothing else can be found.
    fsim::Geometry g = geometry;
    std::array<fsim::Window, fsim::kDeviceCount> windows{};
    std::string why;
    if (image.size() != before.size() || !fsim::WindowsFromFis(image.data(), image.size(), &g, &windows, &why))
        return {"FIS directory: " + (why.empty() ? std::string("the flash changed size") : why)};
    const std::vector<fsim::FisRecord> oldRecords = fsim::ReadFisDirectory(before.data(), before.size(), g.fis_offset);
    const std::vector<fsim::FisRecord> nowRecords = fsim::ReadFisDirectory(image.data(), image.size(), g.fis_offset);
    std::vector<std::string> problems;
    const fsim::FisRecord *oldConfig = Record(oldRecords, "RedBoot Config");
    const fsim::FisRecord *nowConfig = Record(nowRecords, "RedBoot Config");
    // Compared in place: the window's measure asks this after every call of a whole update.
    const auto holds = [&](uint64_t at, uint64_t length, const uint8_t *data, uint64_t size) {
        return length == size && at <= image.size() && length <= image.size() - at &&
               (length == 0 || memcmp(image.data() + at, data, length) == 0);
    };
    const auto held = [&](const fsim::FisRecord &r, uint64_t length) {
        const uint64_t at = uint64_t{r.start} - g.base;
        return r.start >= g.base && at <= before.size() && length <= before.size() - at ? before.data() + at : nullptr;
    };
    if (oldConfig == nullptr || nowConfig == nullptr || nowConfig->start != oldConfig->start ||
        nowConfig->size != oldConfig->size || held(*oldConfig, oldConfig->size) == nullptr ||
        !holds(uint64_t{nowConfig->start} - g.base, nowConfig->size, held(*oldConfig, oldConfig->size),
               oldConfig->size))
        problems.push_back("RedBoot Config changed");
    for (const std::string &name : loaded) {
        const fsim::FisRecord *old = Record(oldRecords, name);
        const fsim::FisRecord *now = Record(nowRecords, name);
        if (old == nullptr || now == nullptr) {
            problems.push_back(name + ": no record");
            continue;
        }
        const auto found = fresh.find(name);
        const uint8_t *oldImage = held(*old, old->datalen);
        const auto *newImage = found == fresh.end() ? nullptr : reinterpret_cast<const uint8_t *>(found->second.data());
        const uint64_t newSize = found == fresh.end() ? 0 : found->second.size();
        if (name == "RedBoot") {
            // The board starts executing at the flash's first byte, whatever the record says.
            if (!(oldImage != nullptr && old->datalen > 0 && holds(0, old->datalen, oldImage, old->datalen)) &&
                !(newImage != nullptr && newSize > 0 && holds(0, newSize, newImage, newSize)))
                problems.push_back(name + ": the flash's start holds no whole bootloader");
            continue;
        }
        // The bootloader copies the record's data length from its start: it boots when that copy
        // begins with a whole image, old or new (each ends itself; what follows is not read).
        const uint64_t at = uint64_t{now->start} - g.base;
        const bool inFlash = now->start >= g.base && at <= image.size() && now->datalen <= image.size() - at;
        const auto begins = [&](const uint8_t *data, uint64_t size) {
            return data != nullptr && size > 0 && size <= now->datalen && holds(at, size, data, size);
        };
        if (!inFlash || (!begins(oldImage, old->datalen) && !begins(newImage, newSize)))
            problems.push_back(name + ": its record points at no whole image");
    }
    return problems;
}

BootWindow WindowOfCalls(const std::vector<uint8_t> &before, const std::vector<uint8_t> &after,
                         const fsim::Geometry &geometry, const std::string &log,
                         const std::map<std::string, std::string> &fresh, const std::vector<std::string> &loaded)
{
    return WindowOfCallsFrom(before, before, after, geometry, log, fresh, loaded);
}

BootWindow WindowOfCallsFrom(const std::vector<uint8_t> &before, const std::vector<uint8_t> &start,
                             const std::vector<uint8_t> &after, const fsim::Geometry &geometry, const std::string &log,
                             const std::map<std::string, std::string> &fresh, const std::vector<std::string> &loaded,
                             std::vector<uint8_t> *end)
{
    BootWindow window;
    fsim::Geometry g = geometry;
    std::array<fsim::Window, fsim::kDeviceCount> windows{};
    if (before.size() != after.size() || start.size() != after.size() ||
        !fsim::WindowsFromFis(start.data(), start.size(), &g, &windows, &window.error)) {
        if (window.error.empty()) window.error = "the flash changed size";
        return window;
    }
    const auto boots = [&](const std::vector<uint8_t> &image) {
        return BootProblems(before, image, geometry, fresh, loaded).empty();
    };
    std::vector<uint8_t> image = start;
    bool booted = boots(image);
    size_t from = 0;
    for (size_t to; (to = log.find('\n', from)) != std::string::npos; from = to + 1) {
        const fsim::LoggedCall c = fsim::ReadLoggedCall(log.substr(from, to - from));
        if (c.dev < 0 || c.dev >= fsim::kDeviceCount) continue;
        ++window.total;
        bool inWindow = !booted;
        const uint64_t at = uint64_t{windows[c.dev].start} - g.base;
        // What the call changed: an erase its range, a write what it programmed.
        const uint64_t span = c.op == "erase" ? c.length : c.done;
        if (c.ok && (c.op == "erase" || c.op == "write") && at + c.offset + span <= image.size()) {
            // Half-way into the call, then the whole of it (an erase or a write done twice over
            // the same bytes changes nothing more).
            const auto apply = [&](uint64_t length) {
                for (uint64_t i = at + c.offset; i < at + c.offset + length; ++i)
                    image[i] = c.op == "erase" ? 0xFF : image[i] & after[i];
            };
            apply(span / 2);
            inWindow = inWindow || !boots(image);
            apply(span);
            booted = boots(image);
        } else if (c.ok && c.op == "setpart") {
            windows[c.dev] = fsim::Window{static_cast<uint32_t>(c.offset), static_cast<uint32_t>(c.length)};
        } else if (c.ok && c.op == "setfis") {
            // Cut inside, the rewrite leaves the directory block part erased: never a board that starts.
            inWindow = true;
            for (uint64_t r = g.fis_offset; r + fsim::kFisRecordSize <= image.size() && image[r] != 0xFF;
                 r += fsim::kFisRecordSize) {
                if (!fsim::FisNameEquals(image.data() + r, c.name)) continue;
                fsim::PutLe32(image.data() + r + 16, c.start);
                fsim::PutLe32(image.data() + r + 24, c.size);
                fsim::PutLe32(image.data() + r + 32, c.datalen);
                break;
            }
            booted = boots(image);
        }
        inWindow = inWindow || !booted;
        window.calls += inWindow;
    }
    if (end != nullptr) *end = image;
    return window;
}

BootWindow MeasureBootWindow(const Setup &setup, Model model)
{
    BootWindow window;
    try {
        kest::sim::UpdateAppliance a(setup.updater, setup.work_dir.empty() ? "" : setup.work_dir + "-clean",
                                     setup.keep);
        if (setup.moving) kest::sim::UseMovingPatch(a.patch, *setup.moving);
        if (model == Model::Emmc) kest::sim::SetEmmcModel(a.setup);
        // On the eMMC model the writes into the boot files are noted too.
        std::string fileWrites;
        const kest::sim::Result r = model == Model::Emmc ? RunNotingBootWrites(a, &fileWrites) : a.Run();
        if (!r.Ok()) {
            window.error = "the update without a cut failed: " + r.Describe();
            return window;
        }
        window = WindowOfCalls(a.FlashBefore(), a.Flash(), a.layout.geometry, a.FlashLog(),
                               FreshImages(a.dir.path() + "/patch"), LoadedPartitions(model));
        if (model == Model::Emmc) CountBootFileWrites(fileWrites, {}, &window);
        return window;
    } catch (const std::exception &e) {
        window.error = e.what();
    }
    return window;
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
        const std::string patch = dir + "/patch", snap = dir + "/snap";
        // The flash lies where the script inside can copy it at the cut.
        a.flash_dir = snap;
        a.control = point.faults;
        if (!point.control.empty()) a.control.push_back(point.control);
        if (setup.moving) kest::sim::UseMovingPatch(a.patch, *setup.moving);
        if (model == Model::Emmc) kest::sim::SetEmmcModel(a.setup);
        a.setup.record_progress = true;
        a.setup.binds.push_back({snap, kSnap, false, false});
        // What the second boot starts from, before the first adds the cut.
        const kest::sim::ApplianceSpec boot = a.setup;
        // Past the flash, the progress record makes the cut at the write of the point's line.
        if (!point.progress.empty()) a.setup.cut_at_progress = point.progress + ":";
        // A cut inside a boot file's write: the run goes through kest-cut-file.
        if (!point.torn_file.empty()) a.WritePatchDir();
        const std::string cutter = point.torn_file.empty() ? "" : CutFileCommand(point, patch, kSnap);
        const kest::sim::Result first = a.RunCommand({"/bin/sh", "-c", FirstBoot(model, cutter)});
        const std::vector<uint8_t> &before = a.FlashBefore();
        const fsim::FlashSpec &layout = a.layout;
        if (!first.error.empty() || first.status != 0) throw std::runtime_error("first boot: " + first.Describe());

        // The state the cut left; the appliance has ended, so the flash no longer changes.
        const std::string status = ReadText(snap + "/first.status");
        report.cut = atoi(status.c_str()) == 128 + 9;
        report.first_exit = report.cut ? "killed" : "exit " + std::to_string(atoi(status.c_str()));
        if (!CopyFile(snap + "/flash.img", snap + "/killed.img") ||
            !CopyFile(snap + "/windows", snap + "/killed.windows") || !CopyFile(snap + "/log", snap + "/killed.log"))
            throw std::runtime_error("no flash state after the first run");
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
        report.boot_problems =
            BootProblems(before, killed, layout.geometry, FreshImages(patch), LoadedPartitions(model));
        if (model == Model::Emmc) {
            for (const std::string &p : BootFileProblems(snap + "/boot", patch)) report.boot_problems.push_back(p);
        }
        // A board that does not start runs nothing again.
        if (!report.boot_problems.empty() || !report.cut) return report;

        // The reboot: a fresh appliance on the same flash, volume and eMMC boot partition. The
        // simulator starts anew on the image, its windows from the directory, with no cut to come.
        kest::sim::ApplianceSpec second = boot;
        if (!fs::is_directory(snap + "/volume")) throw std::runtime_error("the volume was not saved at the cut");
        second.binds.push_back({snap + "/volume", "/volume1", false, true});
        if (model == Model::Emmc) {
            if (!fs::is_directory(snap + "/boot")) throw std::runtime_error("the eMMC boot partition was not saved");
            second.disk.Find(4)->files = FilesUnder(snap + "/boot");
            second.collect_devices = {"sda4"};
        }
        second.collect = {"/volume1"};
        const std::string out = dir + "/rebooted";
        second.output_dir = out;
        fsim::ApplianceFlash flash;
        flash.image = snap + "/flash.img";
        flash.geometry = layout.geometry;
        flash.state_dir = snap;
        second.setup_hooks = {fsim::FlashDevices(flash)};
        const kest::sim::Result r = kest::sim::Run(second, {"/bin/sh", "-c", SecondBoot()});
        if (!r.error.empty()) throw std::runtime_error("second boot: " + r.Describe());
        report.rebooted = true;
        std::array<fsim::Window, fsim::kDeviceCount> booted{};
        if (!fsim::ParseWindows(ReadText(snap + "/boot.windows"), &booted))
            throw std::runtime_error("no driver windows at the second boot");
        report.reboot_window_problems = fsim::CheckWindows(killed, layout.geometry, booted);

        // After the second run: a whole update and nothing else.
        report.second_status = atoi(ReadText(snap + "/second.status").c_str());
        report.second_progress = kest::sim::LastProgress(r);
        if (report.second_status != 0)
            report.problems.push_back("second run: exit " + std::to_string(report.second_status));
        for (const std::string &p : report.reboot_window_problems) report.problems.push_back("at boot: " + p);
        const std::vector<uint8_t> after = fsim::ReadImage(snap + "/flash.img");
        std::array<fsim::Window, fsim::kDeviceCount> windowsAfter{};
        fsim::ParseWindows(ReadText(snap + "/windows"), &windowsAfter);
        for (const kest::sim::WrittenPartition &w : kest::sim::DefaultWrites()) {
            const std::string state = PartitionStateIn(before, after, windowsAfter[Mtd(w)], layout.geometry.base,
                                                       w.partition, ReadText(patch + "/" + w.file));
            if (state != "new" && state != "old = new") report.problems.push_back(w.partition + " " + state);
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
            const std::string files = BootState(out + "/dev/sda4", patch, false);
            if (files != "new") report.problems.push_back("boot files: " + files);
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
                    "FIS=windows", "boots", "b@ckup", "boot files", "kestb@ckup", "staged", "2nd run", "updated"});
    for (const StepReport &r : reports) {
        if (!r.error.empty()) {
            rows.push_back({r.point, "error: " + r.error});
            continue;
        }
        std::vector<std::string> row = {r.point, r.first_exit};
        for (const PartitionState &p : r.partitions) row.push_back(p.state);
        row.push_back(r.window_problems.empty() ? "yes" : "no: " + Join(r.window_problems, "; "));
        row.push_back(r.boot_problems.empty() ? "yes" : "no: " + Join(r.boot_problems, "; "));
        row.push_back(r.backup);
        row.push_back(r.boot);
        row.push_back(r.boot_backup);
        row.push_back(r.staged);
        row.push_back(r.rebooted ? "exit " + std::to_string(r.second_status) + " " + r.second_progress : "-");
        std::vector<std::string> problems = r.problems;
        if (!r.cut) problems.insert(problems.begin(), "first run not cut");
        row.push_back(r.Recovered() ? "yes" : r.InBootWindow() ? "bootloader's window" : "NO: " + Join(problems, "; "));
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

std::string Summary(const std::vector<StepReport> &reports,
                    const std::vector<std::pair<std::string, BootWindow>> &windows)
{
    int recovered = 0, window = 0, uncut = 0, failed = 0;
    for (const StepReport &r : reports) {
        if (r.Recovered()) {
            ++recovered;
        } else if (r.InBootWindow()) {
            ++window;
        } else if (!r.error.empty()) {
            ++failed;
        } else if (!r.cut) {
            ++uncut;
        }
    }
    const int total = static_cast<int>(reports.size());
    std::string text = std::to_string(total) + " points: " + std::to_string(recovered) + " recovered, " +
                       std::to_string(window) + " in the bootloader's window, " +
                       std::to_string(total - recovered - window) + " not recovered (" + std::to_string(uncut) +
                       " not cut, " + std::to_string(failed) + " not run)\n";
    for (const auto &[name, w] : windows) {
        std::string files;
        if (w.file_total > 0)
            files = " and " + std::to_string(w.file_calls) + " of " + std::to_string(w.file_total) +
                    " writes into the boot files";
        text += "bootloader's window (" + name + "): " +
                (w.error.empty() ? std::to_string(w.calls) + " of " + std::to_string(w.total) + " flash calls" + files
                                 : "not measured: " + w.error) +
                "\n";
    }
    return text;
}

}  // namespace kest::killsteps
