#include "flash_fixture.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <sstream>
#include <strings.h>

#include "flash_fis.h"
#include "sim_support.h"

namespace kest::flashsim {

FlashSpec DefaultFlashSpec(uint32_t base)
{
    FlashSpec setup;
    setup.flash_size = 0x800000;
    setup.geometry.base = base;
    setup.geometry.erase_size = 0x10000;
    setup.geometry.fis_offset = 0x7F0000;
    // clang-format off
    setup.parts = {
        {"RedBoot", 0x000000, 0x040000, 0x02E000},
        {"zImage", 0x040000, 0x1E0000, 0x1A3F21},
        {"rd.gz", 0x220000, 0x580000, 0x4C0107},
        {"vendor", 0x7A0000, 0x040000, 0x012345},
        {"RedBoot Config", 0x7E0000, 0x010000, 0x001000},
        {"FIS Directory", 0x7F0000, 0x010000, 0x010000},
    };
    // clang-format on
    return setup;
}

std::vector<uint8_t> PartitionImage(const std::string &name, uint32_t datalen)
{
    return sim::SeededBytes(name, datalen);
}

namespace {

std::vector<uint8_t> MakeImage(const FlashSpec &setup)
{
    std::vector<uint8_t> image(setup.flash_size, 0xFF);
    const uint64_t fis = setup.geometry.fis_offset == kLastBlock ? setup.flash_size - setup.geometry.erase_size
                                                                 : setup.geometry.fis_offset;
    for (const PartitionSpec &p : setup.parts) {
        if (strcasecmp(p.name.c_str(), "FIS Directory") == 0) continue;
        const std::vector<uint8_t> data = PartitionImage(p.name, std::min(p.datalen, p.size));
        std::copy(data.begin(), data.end(), image.begin() + p.offset);
    }
    for (size_t i = 0; i < setup.parts.size(); ++i) {
        const PartitionSpec &p = setup.parts[i];
        uint8_t *record = image.data() + fis + i * kFisRecordSize;
        // The fields RedBoot keeps besides the four the updater reads; a rewrite must keep them.
        memset(record, 0, kFisRecordSize);
        const uint32_t start = setup.geometry.base + p.offset;
        EncodeFisRecord(record,
                        FisRecord{p.name, start, 0x00200000u + p.offset, p.size, 0x00200040u + p.offset, p.datalen});
        PutLe32(record + 248, 0xC0DE0000u + static_cast<uint32_t>(i));
        PutLe32(record + 252, p.datalen ^ 0x5A5A5A5Au);
    }
    return image;
}

// Everything an image is made from, as one string.
std::string LayoutKey(const FlashSpec &setup)
{
    std::string key;
    auto add = [&key](uint64_t value) { key.append(reinterpret_cast<const char *>(&value), sizeof value); };
    add(setup.flash_size);
    add(setup.geometry.base);
    add(setup.geometry.erase_size);
    add(setup.geometry.fis_offset);
    for (const PartitionSpec &p : setup.parts) {
        add(p.name.size());
        key += p.name;
        add(p.offset);
        add(p.size);
        add(p.datalen);
    }
    return key;
}

}  // namespace

std::shared_ptr<const std::vector<uint8_t>> SharedImage(const FlashSpec &setup)
{
    // Most appliances of a test program start from one of a few layouts: each image is made once.
    static std::mutex mutex;
    static std::map<std::string, std::shared_ptr<const std::vector<uint8_t>>> made;
    constexpr size_t kLayoutsKept = 16;  // past that many, an image is made for each call
    const std::string key = LayoutKey(setup);
    const std::lock_guard<std::mutex> lock(mutex);
    if (const auto it = made.find(key); it != made.end()) return it->second;
    auto image = std::make_shared<const std::vector<uint8_t>>(MakeImage(setup));
    if (made.size() < kLayoutsKept) made.emplace(key, image);
    return image;
}

std::vector<uint8_t> BuildImage(const FlashSpec &setup) { return *SharedImage(setup); }

bool ParseWindows(const std::string &text, std::array<Window, kDeviceCount> *windows)
{
    std::istringstream in(text);
    std::string line;
    int seen = 0;
    while (std::getline(in, line)) {
        int dev;
        unsigned start, size;
        if (sscanf(line.c_str(), "mtd%d %x %x", &dev, &start, &size) != 3 || dev < 0 || dev >= kDeviceCount) {
            return false;
        }
        (*windows)[dev] = Window{start, size};
        seen |= 1 << dev;
    }
    return seen == (1 << kDeviceCount) - 1;
}

std::vector<std::string> CheckWindows(const std::vector<uint8_t> &image, Geometry geometry,
                                      const std::array<Window, kDeviceCount> &driver)
{
    std::array<Window, kDeviceCount> fis{};
    std::string error;
    if (!WindowsFromFis(image.data(), image.size(), &geometry, &fis, &error)) return {error};
    std::vector<std::string> problems;
    for (int dev = 0; dev < kDeviceCount; ++dev) {
        if (fis[dev] == driver[dev]) continue;
        char line[160];
        snprintf(line, sizeof line, "mtd%d (%s): FIS directory 0x%08X/0x%08X, driver 0x%08X/0x%08X", dev,
                 kDeviceNames[dev], fis[dev].start, fis[dev].size, driver[dev].start, driver[dev].size);
        problems.push_back(line);
    }
    return problems;
}

int64_t FirstDifference(const std::vector<uint8_t> &a, const std::vector<uint8_t> &b)
{
    const size_t n = std::min(a.size(), b.size());
    auto mismatch = std::mismatch(a.begin(), a.begin() + n, b.begin());
    if (mismatch.first != a.begin() + n) return mismatch.first - a.begin();
    return a.size() == b.size() ? -1 : static_cast<int64_t>(n);
}

int DeviceOfName(const std::string &name)
{
    for (int dev = 0; dev < kDeviceCount; ++dev) {
        if (strcasecmp(name.c_str(), kDeviceNames[dev]) == 0) return dev;
    }
    return -1;
}

std::string DescribeOffset(const std::vector<uint8_t> &image, Geometry geometry, uint64_t offset)
{
    if (image.size() < geometry.erase_size) return "outside every partition";
    const uint64_t fis = geometry.fis_offset == kLastBlock ? image.size() - geometry.erase_size : geometry.fis_offset;
    if (fis >= image.size()) return "outside every partition";
    for (const FisRecord &r : ReadFisDirectory(image.data(), image.size(), fis)) {
        if (r.start < geometry.base) continue;
        const uint64_t from = uint64_t{r.start} - geometry.base;
        if (offset < from || offset - from >= r.size) continue;
        const int dev = DeviceOfName(r.name);
        char text[128];
        snprintf(text, sizeof text, "in \"%s\"%s, 0x%llX into it", r.name.c_str(),
                 dev < 0 ? "" : (" (mtd" + std::to_string(dev) + ")").c_str(),
                 static_cast<unsigned long long>(offset - from));
        return text;
    }
    return "outside every partition";
}

std::vector<uint8_t> ReadImage(const std::string &path) { return sim::ReadImageFile(path); }

bool WriteImage(const std::string &path, const std::vector<uint8_t> &image) { return sim::WriteImageFile(path, image); }

}  // namespace kest::flashsim
