#include "update_appliance.h"

#include <stdlib.h>
#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "flash_appliance.h"
#include "sim_support.h"

namespace kest::sim {

namespace fsim = kest::flashsim;

namespace {

// Empty when the file cannot be read.
std::string ReadText(const std::string &path)
{
    std::string content;
    ReadWholeFile(path, content);
    return content;
}

bool WriteText(const std::string &path, const std::string &text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    return static_cast<bool>(out.flush());
}

std::string g_own_patch;
std::string g_own_flash;
flashsim::FlashSpec g_own_layout;
// The stop request's signal once the tool's handler has seen one (StopRunsOnSignals).
volatile sig_atomic_t g_stop = 0;
bool g_stop_handled = false;

void OnStop(int sig) { g_stop = sig; }

}  // namespace

std::string FlashLayout(const std::vector<uint8_t> &image, fsim::FlashSpec *layout)
{
    const fsim::FlashSpec standard = fsim::DefaultFlashSpec(kFlashBase);
    char why[160];
    if (image.size() != standard.flash_size) {
        snprintf(why, sizeof why, "holds %zu bytes; the appliance's boot flash holds %u", image.size(),
                 standard.flash_size);
        return why;
    }
    fsim::FlashSpec found = standard;
    found.parts.clear();
    const uint64_t fis = standard.geometry.fis_offset;
    const std::vector<fsim::FisRecord> records = fsim::ReadFisDirectory(image.data(), image.size(), fis);
    const auto own = std::find_if(records.begin(), records.end(), [](const fsim::FisRecord &r) {
        return strcasecmp(r.name.c_str(), "FIS directory") == 0;
    });
    if (own == records.end()) {
        snprintf(why, sizeof why, "no FIS directory with its own record in its last block (offset 0x%llX)",
                 static_cast<unsigned long long>(fis));
        return why;
    }
    if (own->start < fis) return "the FIS directory's record puts the flash below address 0";
    found.geometry.base = static_cast<uint32_t>(own->start - fis);
    const uint32_t erase = found.geometry.erase_size;
    for (const fsim::FisRecord &r : records) {
        const uint64_t offset = uint64_t{r.start} - found.geometry.base;
        if (r.start < found.geometry.base || offset + r.size > image.size() || offset % erase != 0 ||
            r.size % erase != 0 || r.size == 0 || r.datalen > r.size)
            return "the FIS record of \"" + r.name + "\" lies off the flash's erase blocks";
        found.parts.push_back({r.name, static_cast<uint32_t>(offset), r.size, r.datalen});
    }
    for (const WrittenPartition &w : DefaultWrites()) {
        if (std::none_of(records.begin(), records.end(), [&](const fsim::FisRecord &r) {
                return strcasecmp(r.name.c_str(), w.partition.c_str()) == 0;
            }))
            return "its FIS directory has no \"" + w.partition + "\"";
    }
    *layout = found;
    return "";
}

std::string UseOwnPatch(const std::string &dir)
{
    if (!dir.empty()) {
        struct stat st {};
        if (stat(dir.c_str(), &st) != 0) return dir + ": " + strerror(errno);
        if (!S_ISDIR(st.st_mode)) return dir + ": not a directory";
        for (const char *name : {"VERSION", "checksum.kest"})
            if (access((dir + "/" + name).c_str(), R_OK) != 0)
                return dir + " is no patch directory: no readable " + name;
    }
    g_own_patch = dir.empty() ? dir : std::filesystem::absolute(dir).string();
    return "";
}

std::string UseOwnFlash(const std::string &image)
{
    if (!image.empty()) {
        std::string bytes;
        if (!ReadWholeFile(image, bytes)) return image + ": " + strerror(errno ? errno : EIO);
        fsim::FlashSpec layout;
        if (const std::string why = FlashLayout(std::vector<uint8_t>(bytes.begin(), bytes.end()), &layout);
            !why.empty())
            return image + " is no flash image of the appliance: " + why;
        g_own_layout = layout;
    }
    g_own_flash = image;
    return "";
}

bool OwnPatchInUse() { return !g_own_patch.empty(); }

void StopRunsOnSignals()
{
    struct sigaction sa = {};
    sa.sa_handler = OnStop;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGINT, SIGQUIT, SIGTERM, SIGHUP}) sigaction(sig, &sa, nullptr);
    g_stop_handled = true;
}

int StoppedBy() { return g_stop; }

int StoppedStatus(const char *tool)
{
    fprintf(stderr, "%s: stopped by signal %d\n", tool, static_cast<int>(g_stop));
    return 128 + g_stop;
}

RunOptions StoppableRun()
{
    RunOptions options;
    if (g_stop_handled) options.stop = &g_stop;
    return options;
}

std::string CleanRunKey(const std::string &updater, const std::string &kind)
{
    std::string material = FileIdentity(updater) + "\n" + FileIdentity("/proc/self/exe") + "\n" + kind + "\n";
    if (!g_own_patch.empty()) {
        std::vector<std::string> files;
        std::error_code ec;
        for (auto it = std::filesystem::recursive_directory_iterator(g_own_patch, ec);
             !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
            if (it->is_regular_file()) files.push_back(it->path().string());
        std::sort(files.begin(), files.end());
        for (const std::string &file : files)
            material += "patch " + file.substr(g_own_patch.size()) + "\n" + ReadText(file) + "\n";
    }
    if (!g_own_flash.empty()) material += "flash\n" + ReadText(g_own_flash);
    return CacheKey(material);
}

std::string OwnFilesInUse()
{
    return g_own_patch.empty() && g_own_flash.empty() ? "" : g_own_patch + "\n" + g_own_flash;
}

WorkDir::WorkDir(const std::string &given, bool keep) : keep_(keep || !given.empty())
{
    if (!given.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(given, ec);
        if (ec) throw std::runtime_error("cannot create " + given + ": " + ec.message());
        path_ = given;
        return;
    }
    path_ = sim::MakeTempDir("kest-update.XXXXXX");
}

WorkDir::~WorkDir()
{
    std::error_code ec;
    if (!keep_) std::filesystem::remove_all(path_, ec);
}

const std::vector<WrittenPartition> &DefaultWrites()
{
    // clang-format off
    static const std::vector<WrittenPartition> writes = {
        {"RedBoot", "mtd0", "RedBoot.msys"},
        {"zImage", "mtd1", "zImage"},
        {"rd.gz", "mtd2", "rd.bin"},
        {"vendor", "mtd3", "vendor"},
    };
    // clang-format on
    return writes;
}

const char *MovingPatchName(MovingPatch which)
{
    return which == MovingPatch::KernelGrows ? "kernel grows" : "kernel shrinks";
}

void UseMovingPatch(PatchDecl &patch, MovingPatch which)
{
    // The default flash gives the kernel 0x1E0000 bytes and the initrd 0x580000.
    if (which == MovingPatch::KernelGrows) {
        patch.images.zImage = GeneratedFile(0x1F8000);  // two blocks more than its partition
    } else {
        patch.images.zImage = GeneratedFile(96 * 1024);
        patch.images.rd_bin = GeneratedFile(0x581000);  // one block more than its partition
    }
}

UpdateAppliance::UpdateAppliance(std::string updater, const std::string &work_dir, bool keep)
    : dir(work_dir, keep),
      layout(fsim::DefaultFlashSpec(kFlashBase)),
      flash_dir(dir.path()),
      updater_(std::move(updater))
{
    patch.version.unique = SystemFiles::Default().kestinfo.Get("unique").value_or("");
    if (!g_own_flash.empty()) layout = g_own_layout;
}

void UpdateAppliance::WritePatchDir()
{
    if (patch_written_) return;
    if (!g_own_patch.empty()) {
        const std::string target = dir / "patch";
        std::error_code ec;
        std::filesystem::remove_all(target, ec);
        std::filesystem::copy(g_own_patch, target,
                              std::filesystem::copy_options::recursive | std::filesystem::copy_options::copy_symlinks,
                              ec);
        if (ec) throw std::runtime_error("cannot copy " + g_own_patch + ": " + ec.message());
        std::filesystem::copy_file(updater_, target + "/updater", std::filesystem::copy_options::overwrite_existing,
                                   ec);
        if (ec || chmod((target + "/updater").c_str(), 0755) != 0)
            throw std::runtime_error("cannot copy " + updater_ + " into the patch");
        RenewChecksumLine(target, "updater");
        patch_written_ = true;
        return;
    }
    PatchDecl decl = patch;
    decl.extra_files.push_back({"updater", "", updater_, 0755});
    WritePatch(dir / "patch", decl);
    patch_written_ = true;
}

ApplianceSpec UpdateAppliance::Prepare(std::string *error)
{
    ApplianceSpec declared = setup;
    try {
        WritePatchDir();
    } catch (const std::exception &e) {
        *error = std::string("patch not written: ") + e.what();
        return declared;
    }
    std::error_code ec;
    std::filesystem::create_directories(flash_dir, ec);
    before_ = g_own_flash.empty() ? fsim::SharedImage(layout)
                                  : std::make_shared<const std::vector<uint8_t>>(fsim::ReadImage(g_own_flash));
    if (!fsim::WriteImage(flash_dir + "/flash.img", *before_)) {
        *error = "flash image not written: " + flash_dir + "/flash.img";
        return declared;
    }
    fsim::ApplianceFlash flash;
    flash.image = flash_dir + "/flash.img";
    flash.geometry = layout.geometry;
    flash.state_dir = flash_dir;
    if (!control.empty()) {
        std::string text;
        for (const std::string &line : control) text += line + "\n";
        if (!WriteText(dir / "control", text)) {
            *error = "control script not written";
            return declared;
        }
        flash.script = dir / "control";
    }
    declared.setup_hooks.push_back(fsim::FlashDevices(flash));
    // Copied, not bound: the patch lies on the volume as on the appliance, and takes its room.
    declared.binds.push_back({dir / "patch", patch_path, false, true});
    declared.output_dir = out();
    return declared;
}

Result UpdateAppliance::RunCommand(const std::vector<std::string> &argv)
{
    std::string error;
    const ApplianceSpec declared = Prepare(&error);
    if (!error.empty()) {
        Result r;
        r.error = error;
        return r;
    }
    return kest::sim::Run(declared, argv, StoppableRun());
}

Result UpdateAppliance::Run(const std::vector<std::string> &options)
{
    std::vector<std::string> argv = {patch_path + "/updater"};
    argv.insert(argv.end(), options.begin(), options.end());
    return RunCommand(argv);
}

std::vector<uint8_t> UpdateAppliance::Flash() const { return fsim::ReadImage(flash_dir + "/flash.img"); }

std::vector<fsim::FisRecord> UpdateAppliance::Directory() const { return DirectoryIn(Flash()); }

std::vector<fsim::FisRecord> UpdateAppliance::DirectoryIn(const std::vector<uint8_t> &image) const
{
    return fsim::ReadFisDirectory(image.data(), image.size(), layout.geometry.fis_offset);
}

std::vector<std::string> UpdateAppliance::WindowProblems() const { return WindowProblemsIn(Flash()); }

std::vector<std::string> UpdateAppliance::WindowProblemsIn(const std::vector<uint8_t> &image) const
{
    std::array<fsim::Window, fsim::kDeviceCount> windows{};
    if (!fsim::ParseWindows(ReadText(flash_dir + "/windows"), &windows)) return {"the driver's windows are unreadable"};
    return fsim::CheckWindows(image, layout.geometry, windows);
}

std::string UpdateAppliance::FlashLog() const { return ReadText(flash_dir + "/log"); }

std::string UpdateAppliance::FlashLogTimes() const { return ReadText(flash_dir + "/times"); }

bool UpdateAppliance::CollectedExists(const std::string &path) const
{
    struct stat st {};
    return lstat((out() + path).c_str(), &st) == 0;
}

namespace {

struct Place {
    uint64_t start;
    uint64_t end;
};

// The stretches a set of places covers, merged and in order.
std::vector<Place> Covered(std::vector<Place> places)
{
    std::sort(places.begin(), places.end(), [](const Place &a, const Place &b) { return a.start < b.start; });
    std::vector<Place> merged;
    for (const Place &p : places) {
        if (!merged.empty() && p.start <= merged.back().end) {
            merged.back().end = std::max(merged.back().end, p.end);
        } else {
            merged.push_back(p);
        }
    }
    return merged;
}

}  // namespace

std::vector<uint8_t> UpdateAppliance::NewImage(const std::vector<WrittenPartition> &written) const
{
    std::vector<uint8_t> image = *before_;
    const uint64_t fis = layout.geometry.fis_offset;
    struct Write {
        size_t index;  // of the partition in the layout, and of its directory record
        Place was;
        Place now;
        std::string data;
    };
    std::vector<Write> writes;
    const std::vector<fsim::FisRecord> directory = Directory();
    for (const WrittenPartition &w : written) {
        const auto part = std::find_if(layout.parts.begin(), layout.parts.end(), [&](const fsim::PartitionSpec &p) {
            return strcasecmp(p.name.c_str(), w.partition.c_str()) == 0;
        });
        if (part == layout.parts.end()) continue;
        Write write{static_cast<size_t>(part - layout.parts.begin()),
                    {part->offset, uint64_t{part->offset} + part->size},
                    {},
                    ReadText(PatchFile(w.file))};
        write.now = write.was;
        // A patch that moves partitions leaves them where the directory now says, provided the
        // partitions written still cover exactly the flash they covered and share none of it;
        // otherwise they are expected where they were, which such a flash then does not match.
        for (const fsim::FisRecord &r : directory) {
            if (strcasecmp(r.name.c_str(), w.partition.c_str()) == 0 && r.start >= layout.geometry.base)
                write.now = {r.start - layout.geometry.base, uint64_t{r.start - layout.geometry.base} + r.size};
        }
        writes.push_back(write);
    }
    std::vector<Place> was, now;
    for (const Write &w : writes) {
        was.push_back(w.was);
        now.push_back(w.now);
    }
    bool disjoint = true;
    for (size_t a = 0; a < now.size(); ++a)
        for (size_t b = a + 1; b < now.size(); ++b)
            disjoint = disjoint && (now[a].end <= now[b].start || now[b].end <= now[a].start);
    const std::vector<Place> wasCovered = Covered(was), nowCovered = Covered(now);
    const bool sameFlash =
        wasCovered.size() == nowCovered.size() &&
        std::equal(wasCovered.begin(), wasCovered.end(), nowCovered.begin(),
                   [](const Place &a, const Place &b) { return a.start == b.start && a.end == b.end; });
    for (Write &w : writes) {
        if (!disjoint || !sameFlash) w.now = w.was;
        std::fill(image.begin() + static_cast<long>(w.was.start), image.begin() + static_cast<long>(w.was.end), 0xFF);
    }
    for (const Write &w : writes) {
        const size_t length = std::min<size_t>(w.data.size(), w.now.end - w.now.start);
        std::copy(w.data.begin(), w.data.begin() + static_cast<long>(length),
                  image.begin() + static_cast<long>(w.now.start));
        uint8_t *record = image.data() + fis + w.index * fsim::kFisRecordSize;
        fsim::FisRecord r = fsim::DecodeFisRecord(record);
        r.start = static_cast<uint32_t>(layout.geometry.base + w.now.start);
        r.size = static_cast<uint32_t>(w.now.end - w.now.start);
        r.datalen = static_cast<uint32_t>(w.data.size());
        fsim::EncodeFisRecord(record, r);
    }
    return image;
}

std::string LastProgress(const Result &r)
{
    const auto found = r.files.find("/tmp/update.progress");
    if (found == r.files.end()) return "<missing>";
    char letter = 0;
    int value = 0;
    if (sscanf(found->second.c_str(), "%c:%d:", &letter, &value) != 2) return "<unreadable>";
    return std::string(1, letter) + ":" + std::to_string(value);
}

}  // namespace kest::sim
