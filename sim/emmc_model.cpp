#include "emmc_model.h"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "patch_fixture.h"

namespace kest::sim {

namespace {

// Bytes of an installed boot file: reproducible, and unlike the patch fixture's new images of the
// same name, so that an update visibly replaces them.
std::string InstalledBytes(const std::string &name, size_t size)
{
    uint32_t x = 2166136261u;
    for (unsigned char c : "installed " + name) x = (x ^ c) * 16777619u;
    std::string bytes(size, '\0');
    for (char &b : bytes) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<char>(x);
    }
    return bytes;
}

std::string Slurp(const std::filesystem::path &path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A scratch directory of this machine that goes away with its scope.
struct ScratchDir {
    ScratchDir()
    {
        const char *tmp = getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/kest-emmc-XXXXXX";
        if (!mkdtemp(pattern.data())) throw std::runtime_error("cannot create " + pattern);
        path = pattern;
    }
    ~ScratchDir()
    {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    ScratchDir(const ScratchDir &) = delete;
    ScratchDir &operator=(const ScratchDir &) = delete;
    std::filesystem::path path;
};

}  // namespace

const std::vector<std::string> kInstalledBootFiles = {"zImage", "rd.bin", "vendor"};

std::vector<FileSpec> InstalledBootFiles()
{
    const size_t sizes[] = {96 * 1024, 160 * 1024, 8 * 1024};
    ScratchDir dir;
    std::vector<FileSpec> files;
    for (size_t i = 0; i < kInstalledBootFiles.size(); ++i) {
        const std::string &name = kInstalledBootFiles[i];
        std::ofstream out(dir.path / name, std::ios::binary);
        const std::string bytes = InstalledBytes(name, sizes[i]);
        out << bytes;
        out.close();
        if (!out) throw std::runtime_error("cannot write " + (dir.path / name).string());
        files.push_back({"/" + name, bytes, 0644});
    }
    // As the install writes it: the collected lines in row order, no totals line.
    WriteChecksumList(dir.path.string(), kInstalledBootFiles, false);
    files.push_back({"/checksum.kest", Slurp(dir.path / "checksum.kest"), 0644});
    return files;
}

ApplianceSpec &SetEmmcModel(ApplianceSpec &setup)
{
    PartitionSpec *boot = setup.disk.Find(4);
    if (!boot || boot->fs.empty())
        throw std::invalid_argument("the eMMC model needs /dev/sda4 with a file system (the boot partition)");
    setup.EnableSwitch("support_emmc_boot");
    std::vector<FileSpec> files = InstalledBootFiles();
    boot->files.insert(boot->files.end(), files.begin(), files.end());
    return setup;
}

}  // namespace kest::sim
