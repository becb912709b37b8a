#include "emmc_model.h"

#include <cstdint>
#include <stdexcept>

#include "patch_fixture.h"
#include "sim_support.h"

namespace kest::sim {

const std::vector<std::string> kInstalledBootFiles = {"zImage", "rd.bin", "vendor"};

std::vector<FileSpec> InstalledBootFiles()
{
    const size_t sizes[] = {96 * 1024, 160 * 1024, 8 * 1024};
    TempDir dir("kest-emmc-XXXXXX");
    std::vector<FileSpec> files;
    for (size_t i = 0; i < kInstalledBootFiles.size(); ++i) {
        const std::string &name = kInstalledBootFiles[i];
        // Unlike the patch fixture's new images of the same name, so that an update visibly
        // replaces them.
        const std::vector<uint8_t> bytes = SeededBytes("installed " + name, sizes[i]);
        const std::string path = dir.path() + "/" + name;
        if (!WriteImageFile(path, bytes)) throw std::runtime_error("cannot write " + path);
        files.push_back({"/" + name, std::string(bytes.begin(), bytes.end()), 0644});
    }
    // As the install writes it: the collected lines in row order, no totals line.
    WriteChecksumList(dir.path(), kInstalledBootFiles, false);
    std::string list;
    if (!ReadWholeFile(dir.path() + "/checksum.kest", list))
        throw std::runtime_error("cannot read " + dir.path() + "/checksum.kest");
    files.push_back({"/checksum.kest", list, 0644});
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
