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
#include <sstream>
#include <stdexcept>

#include "flash_appliance.h"

namespace kest::sim {

namespace fsim = kest::flashsim;

namespace {

std::string ReadText(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

bool WriteText(const std::string &path, const std::string &text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    return static_cast<bool>(out.flush());
}

}  // namespace

WorkDir::WorkDir(const std::string &given, bool keep) : keep_(keep || !given.empty())
{
    if (!given.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(given, ec);
        if (ec) throw std::runtime_error("cannot create " + given + ": " + ec.message());
        path_ = given;
        return;
    }
    const char *base = getenv("TMPDIR");
    std::string templ = std::string(base && *base ? base : "/tmp") + "/kest-update.XXXXXX";
    if (mkdtemp(templ.data()) == nullptr) throw std::runtime_error("cannot create " + templ + ": " + strerror(errno));
    path_ = templ;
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

UpdateAppliance::UpdateAppliance(std::string updater, const std::string &work_dir, bool keep)
    : dir(work_dir, keep),
      layout(fsim::DefaultFlashSpec(kFlashBase)),
      flash_dir(dir.path()),
      updater_(std::move(updater))
{
    patch.version.unique = SystemFiles::Default().kestinfo.Get("unique").value_or("");
}

void UpdateAppliance::WritePatchDir()
{
    if (patch_written_) return;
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
    before_ = fsim::BuildImage(layout);
    if (!fsim::WriteImage(flash_dir + "/flash.img", before_)) {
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
    return kest::sim::Run(declared, argv);
}

Result UpdateAppliance::Run(const std::vector<std::string> &options)
{
    std::vector<std::string> argv = {patch_path + "/updater"};
    argv.insert(argv.end(), options.begin(), options.end());
    return RunCommand(argv);
}

std::vector<uint8_t> UpdateAppliance::Flash() const { return fsim::ReadImage(flash_dir + "/flash.img"); }

std::vector<fsim::FisRecord> UpdateAppliance::Directory() const
{
    const std::vector<uint8_t> image = Flash();
    return fsim::ReadFisDirectory(image.data(), image.size(), layout.geometry.fis_offset);
}

std::vector<std::string> UpdateAppliance::WindowProblems() const
{
    std::array<fsim::Window, fsim::kDeviceCount> windows{};
    if (!fsim::ParseWindows(ReadText(flash_dir + "/windows"), &windows)) return {"the driver's windows are unreadable"};
    return fsim::CheckWindows(Flash(), layout.geometry, windows);
}

std::string UpdateAppliance::FlashLog() const { return ReadText(flash_dir + "/log"); }

bool UpdateAppliance::CollectedExists(const std::string &path) const
{
    struct stat st {};
    return lstat((out() + path).c_str(), &st) == 0;
}

std::vector<uint8_t> UpdateAppliance::NewImage(const std::vector<WrittenPartition> &written) const
{
    std::vector<uint8_t> image = before_;
    const uint64_t fis = layout.geometry.fis_offset;
    for (const WrittenPartition &w : written) {
        const auto part = std::find_if(layout.parts.begin(), layout.parts.end(), [&](const fsim::PartitionSpec &p) {
            return strcasecmp(p.name.c_str(), w.partition.c_str()) == 0;
        });
        if (part == layout.parts.end()) continue;
        const std::string data = ReadText(PatchFile(w.file));
        std::fill(image.begin() + part->offset, image.begin() + part->offset + part->size, 0xFF);
        std::copy(data.begin(), data.begin() + std::min<size_t>(data.size(), part->size), image.begin() + part->offset);
        uint8_t *record = image.data() + fis + (part - layout.parts.begin()) * fsim::kFisRecordSize;
        fsim::FisRecord r = fsim::DecodeFisRecord(record);
        r.datalen = static_cast<uint32_t>(data.size());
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
