// One run of the built updater in a fresh appliance with the simulated boot flash, and the looks at
// what it left behind.
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <strings.h>

#include "flash_appliance.h"
#include "flash_fis.h"
#include "update_campaign.h"

namespace kest::campaign {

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

std::string DefaultUnique()
{
    return kest::sim::SystemFiles::Default().kestinfo.Get("unique").value_or("");
}

}  // namespace

ScratchDir::ScratchDir()
{
    const char *base = getenv("TMPDIR");
    std::string templ = std::string(base && *base ? base : "/tmp") + "/kest-campaign.XXXXXX";
    if (mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed for " + templ);
    path_ = templ;
}

ScratchDir::~ScratchDir()
{
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

const std::vector<WrittenPartition> &DefaultWrites()
{
    static const std::vector<WrittenPartition> writes = {
        {"RedBoot", "mtd0", "RedBoot.msys"},
        {"zImage", "mtd1", "zImage"},
        {"rd.gz", "mtd2", "rd.bin"},
        {"vendor", "mtd3", "vendor"},
    };
    return writes;
}

UpdateAppliance::UpdateAppliance(std::string updater)
    : layout(fsim::DefaultFlashSpec(kFlashBase)), updater_(std::move(updater))
{
    patch.version.unique = DefaultUnique();
}

void UpdateAppliance::WritePatchDir()
{
    if (patch_written_) return;
    kest::sim::PatchDecl decl = patch;
    decl.extra_files.push_back({"updater", "", updater_, 0755});
    kest::sim::WritePatch(dir_ / "patch", decl);
    patch_written_ = true;
}

kest::sim::ApplianceSpec UpdateAppliance::Prepare(std::string *error)
{
    kest::sim::ApplianceSpec declared = setup;
    try {
        WritePatchDir();
    } catch (const std::exception &e) {
        *error = std::string("patch not written: ") + e.what();
        return declared;
    }
    before_ = fsim::BuildImage(layout);
    if (!fsim::WriteImage(dir_ / "flash.img", before_)) {
        *error = "flash image not written: " + dir_ / "flash.img";
        return declared;
    }
    fsim::ApplianceFlash flash;
    flash.image = dir_ / "flash.img";
    flash.geometry = layout.geometry;
    flash.state_dir = dir_.path();
    if (!control.empty()) {
        std::string text;
        for (const std::string &line : control) text += line + "\n";
        if (!WriteText(dir_ / "control", text)) {
            *error = "control script not written";
            return declared;
        }
        flash.script = dir_ / "control";
    }
    declared.setup_hooks.push_back(fsim::FlashDevices(flash));
    // Copied, not bound: the patch lies on the volume as on the appliance, and takes its room.
    declared.binds.push_back({dir_ / "patch", kPatchPath, false, true});
    declared.output_dir = dir_ / "out";
    declared.collect.push_back(std::string(kPatchPath) + "/b@ckup");
    return declared;
}

kest::sim::Result UpdateAppliance::Run(const std::vector<std::string> &options)
{
    std::string error;
    const kest::sim::ApplianceSpec declared = Prepare(&error);
    if (!error.empty()) {
        kest::sim::Result r;
        r.error = error;
        return r;
    }
    std::vector<std::string> argv = {kProgram};
    argv.insert(argv.end(), options.begin(), options.end());
    return kest::sim::Run(declared, argv);
}

std::vector<uint8_t> UpdateAppliance::Flash() const
{
    return fsim::ReadImage(dir_ / "flash.img");
}

std::vector<std::string> UpdateAppliance::WindowProblems() const
{
    std::array<fsim::Window, fsim::kDeviceCount> windows{};
    if (!fsim::ParseWindows(ReadText(dir_ / "windows"), &windows)) return {"the driver's windows are unreadable"};
    return fsim::CheckWindows(Flash(), layout.geometry, windows);
}

std::string UpdateAppliance::FlashLog() const
{
    return ReadText(dir_ / "log");
}

bool UpdateAppliance::BackupKept() const
{
    struct stat st {};
    return lstat((dir_ / "out" + kPatchPath + "/b@ckup").c_str(), &st) == 0;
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

std::string LastProgress(const kest::sim::Result &r)
{
    const auto found = r.files.find("/tmp/update.progress");
    if (found == r.files.end()) return "<missing>";
    // Later lines are written over the start of the file without truncating it.
    char letter = 0;
    int value = 0;
    if (sscanf(found->second.c_str(), "%c:%d:", &letter, &value) != 2) return "<unreadable>";
    return std::string(1, letter) + ":" + std::to_string(value);
}

}  // namespace kest::campaign
