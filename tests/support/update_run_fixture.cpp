#include "update_run_fixture.h"

#include <sys/stat.h>

#include <cstdio>

namespace kest::test {

namespace fsim = kest::flashsim;

void UpdateAppliance::EmmcModel()
{
    setup.EnableSwitch("support_emmc_boot");
    // The installed boot files and their list, made on this machine and written into the partition.
    const std::string boot = dir / "installed-boot";
    mkdir(boot.c_str(), 0755);
    const std::vector<std::string> names = {"zImage", "rd.bin", "vendor"};
    for (const std::string &name : names) {
        const std::vector<uint8_t> bytes = fsim::PartitionImage("installed " + name, 40 * 1024 + name.size());
        kest::test::WriteFile(boot + "/" + name, std::string(bytes.begin(), bytes.end()));
    }
    kest::sim::WriteChecksumList(boot, names, false);
    kest::sim::PartitionSpec *sda4 = setup.disk.Find(4);
    for (const char *name : {"zImage", "rd.bin", "vendor", "checksum.kest"}) {
        sda4->files.push_back({"/" + std::string(name), kest::test::ReadFile(boot + "/" + name), 0644});
    }
}

kest::sim::Result UpdateAppliance::Run(const std::vector<std::string> &options)
{
    std::vector<std::string> argv = {patchPath + "/updater"};
    argv.insert(argv.end(), options.begin(), options.end());
    return RunCommand(argv);
}

kest::sim::Result UpdateAppliance::RunCommand(const std::vector<std::string> &argv)
{
    const std::string patchDir = dir / "patch";
    kest::sim::PatchDecl decl = patch;
    decl.extra_files.push_back({"updater", "", KEST_UPDATER_PATH, 0755});
    kest::sim::WritePatch(patchDir, decl);

    before_ = Rebuild();
    std::string lines = control;
    for (const Stuck &stuck : stuck_) {
        const char *file = stuck.partition == "rd.gz" ? "rd.bin" : stuck.partition == "RedBoot" ? "RedBoot.msys" : stuck.partition.c_str();
        const std::string image = kest::test::ReadFile(patchDir + "/" + file);
        for (const fsim::PartitionSpec &part : layout.parts) {
            if (part.name != stuck.partition) continue;
            // The first byte from the offset on where the new image clears a bit the old one keeps.
            uint32_t offset = stuck.offset;
            unsigned mask = 0;
            for (; offset < image.size() && mask == 0; ++offset)
                mask = before_[part.offset + offset] & ~static_cast<unsigned char>(image[offset]) & 0xFF;
            EXPECT_NE(0u, mask) << "no byte of " << file << " from " << stuck.offset << " can be held back";
            const uint32_t at = part.offset + offset - 1;
            char line[64];
            snprintf(line, sizeof line, "stuck 0x%X 0x%02X\n", at, mask);
            lines += line;
        }
    }
    kest::sim::ApplianceSpec declared = setup;
    declared.record_progress = recordProgress;
    declared.setup_hooks.push_back(Devices(lines));
    declared.binds.push_back({patchDir, patchPath, false, true});
    declared.output_dir = out();
    declared.collect = collect;

    return kest::test::Command(declared, argv);
}

std::vector<std::string> UpdateAppliance::NewImageProblems() const
{
    struct Row {
        const char *partition;
        const char *file;
    };
    static constexpr Row kRows[] = {{"RedBoot", "RedBoot.msys"}, {"zImage", "zImage"}, {"rd.gz", "rd.bin"}, {"vendor", "vendor"}};
    const std::vector<uint8_t> image = Flash();
    std::vector<std::string> problems;
    for (const Row &row : kRows) {
        const std::string path = dir / ("patch/" + std::string(row.file));
        struct stat st {};
        if (stat(path.c_str(), &st) != 0) continue;
        const std::string data = kest::test::ReadFile(path);
        bool listed = false;
        for (const fsim::FisRecord &record : Directory()) {
            if (record.name != row.partition) continue;
            listed = true;
            const uint64_t at = record.start - layout.geometry.base;
            if (record.datalen != data.size()) problems.push_back(std::string(row.partition) + ": data length");
            if (at + data.size() > image.size() ||
                std::string(image.begin() + static_cast<long>(at), image.begin() + static_cast<long>(at + data.size())) != data)
                problems.push_back(std::string(row.partition) + ": bytes");
        }
        if (!listed) problems.push_back(std::string(row.partition) + ": not in the directory");
    }
    return problems;
}

bool UpdateAppliance::CollectedExists(const std::string &path) const
{
    struct stat st {};
    return lstat((out() + path).c_str(), &st) == 0;
}

namespace {

std::string Token(const std::string &write)
{
    char letter = 0;
    int value = 0;
    if (sscanf(write.c_str(), "%c:%d:", &letter, &value) != 2) return "<" + write + ">";
    return std::string(1, letter) + ":" + std::to_string(value);
}

}  // namespace

std::vector<std::string> ProgressTrail(const kest::sim::Result &r)
{
    std::vector<std::string> trail;
    for (const std::string &write : r.progress) {
        const std::string token = Token(write);
        if (trail.empty() || trail.back() != token) trail.push_back(token);
    }
    return trail;
}

int LastLineRepeats(const kest::sim::Result &r)
{
    int repeats = 0;
    for (auto it = r.progress.rbegin(); it != r.progress.rend() && *it == r.progress.back(); ++it) ++repeats;
    return repeats;
}

std::string LastProgress(const kest::sim::Result &r)
{
    const auto found = r.files.find("/tmp/update.progress");
    if (found == r.files.end()) return "<missing>";
    char letter = 0;
    int value = 0;
    if (sscanf(found->second.c_str(), "%c:%d:", &letter, &value) != 2) return "<unreadable>";
    return std::string(1, letter) + ":" + std::to_string(value);
}

}  // namespace kest::test
