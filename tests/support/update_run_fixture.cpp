#include "update_run_fixture.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>

#include "build_paths.h"
#include "emmc_model.h"

namespace kest::test {

namespace fsim = kest::flashsim;

UpdateAppliance::UpdateAppliance() : sim::UpdateAppliance(KEST_UPDATER_PATH)
{
    setup.record_progress = true;
    setup.collect = {"/volume1"};
}

void UpdateAppliance::EmmcModel()
{
    sim::SetEmmcModel(setup);
    const std::string boot = dir / "installed-boot";
    mkdir(boot.c_str(), 0755);
    for (const sim::FileSpec &file : sim::InstalledBootFiles()) WriteFile(boot + file.path, file.content);
}

sim::Result UpdateAppliance::RunCommand(const std::vector<std::string> &argv)
{
    if (!stuck_.empty()) {
        // The bytes are chosen from the images, which exist once the patch and the flash are made.
        std::string error;
        Prepare(&error);
        EXPECT_EQ("", error);
        for (const Stuck &stuck : stuck_) {
            const auto written =
                std::find_if(sim::DefaultWrites().begin(), sim::DefaultWrites().end(),
                             [&](const sim::WrittenPartition &w) { return w.partition == stuck.partition; });
            const std::string file = written != sim::DefaultWrites().end() ? written->file : stuck.partition;
            const std::string image = ReadFile(PatchFile(file));
            for (const fsim::PartitionSpec &part : layout.parts) {
                if (part.name != stuck.partition) continue;
                // The first byte from the offset on where the new image clears a bit the old one keeps.
                uint32_t offset = stuck.offset;
                unsigned mask = 0;
                for (; offset < image.size() && mask == 0; ++offset)
                    mask = FlashBefore()[part.offset + offset] & ~static_cast<unsigned char>(image[offset]) & 0xFF;
                EXPECT_NE(0u, mask) << "no byte of " << file << " from " << stuck.offset << " can be held back";
                char line[64];
                snprintf(line, sizeof line, "stuck 0x%X 0x%02X", part.offset + offset - 1, mask);
                control.push_back(line);
            }
        }
        stuck_.clear();
    }
    sim::Result r = sim::UpdateAppliance::RunCommand(argv);
    if (!r.error.empty()) ADD_FAILURE() << "appliance: " << r.error;
    return r;
}

std::vector<std::string> UpdateAppliance::NewImageProblems() const
{
    // One read of the flash for both the directory and the bytes.
    const std::vector<uint8_t> image = Flash();
    const std::vector<fsim::FisRecord> directory = DirectoryIn(image);
    std::vector<std::string> problems;
    for (const sim::WrittenPartition &w : sim::DefaultWrites()) {
        struct stat st {};
        if (stat(PatchFile(w.file).c_str(), &st) != 0) continue;
        const std::string data = ReadFile(PatchFile(w.file));
        bool listed = false;
        for (const fsim::FisRecord &record : directory) {
            if (record.name != w.partition) continue;
            listed = true;
            const uint64_t at = record.start - layout.geometry.base;
            if (record.datalen != data.size()) problems.push_back(w.partition + ": data length");
            if (at + data.size() > image.size() ||
                !std::equal(data.begin(), data.end(), image.begin() + static_cast<std::ptrdiff_t>(at),
                            [](char c, uint8_t b) { return static_cast<uint8_t>(c) == b; }))
                problems.push_back(w.partition + ": bytes");
        }
        if (!listed) problems.push_back(w.partition + ": not in the directory");
    }
    // Each image in place is not enough: a partition written over another's blocks leaves both
    // records pointing at bytes that the next write of either destroys.
    for (size_t a = 0; a < directory.size(); ++a) {
        for (size_t b = a + 1; b < directory.size(); ++b) {
            const fsim::FisRecord &x = directory[a], &y = directory[b];
            if (x.size != 0 && y.size != 0 && uint64_t{x.start} < uint64_t{y.start} + y.size &&
                uint64_t{y.start} < uint64_t{x.start} + x.size)
                problems.push_back(x.name + " overlaps " + y.name);
        }
    }
    return problems;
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

std::map<std::string, std::string> FilesIn(const std::string &dir)
{
    std::map<std::string, std::string> files;
    for (const std::string &name : ListDir(dir))
        if (name != "lost+found") files[name] = ReadFile(dir + "/" + name);
    return files;
}

sim::XzDecl LargeStream()
{
    sim::XzDecl decl = sim::GeneratedXz(3 * sim::MiB);
    decl.incompressible = true;
    return decl;
}

std::vector<std::string> ProgressLines(const sim::Result &r)
{
    std::vector<std::string> lines;
    for (const std::string &write : r.progress) lines.push_back(Token(write));
    return lines;
}

std::vector<std::string> ProgressTrail(const sim::Result &r)
{
    std::vector<std::string> trail;
    for (const std::string &token : ProgressLines(r)) {
        if (trail.empty() || trail.back() != token) trail.push_back(token);
    }
    return trail;
}

int LastLineRepeats(const sim::Result &r)
{
    int repeats = 0;
    for (auto it = r.progress.rbegin(); it != r.progress.rend() && *it == r.progress.back(); ++it) ++repeats;
    return repeats;
}

std::string OutcomeLine(int status)
{
    return status == 0 ? "\tCongratulations!! The update has been completed!!\n"
                       : "\tFailed to accomplish the update! (errno = " + std::to_string(status) + ")\n";
}

testing::AssertionResult UpdateLogEndsWithOutcome(const sim::Result &r, int status)
{
    const auto found = r.files.find("/var/log/kestupdate.log");
    const std::string log = found != r.files.end() ? found->second : "";
    const std::string last = OutcomeLine(status);
    if (log.size() >= last.size() && log.compare(log.size() - last.size(), last.size(), last) == 0)
        return testing::AssertionSuccess();
    return testing::AssertionFailure() << "the update log does not end with \"" << last << "\":\n" << log;
}

}  // namespace kest::test
