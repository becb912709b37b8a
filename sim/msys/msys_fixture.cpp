#include "msys_fixture.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "sim_support.h"

namespace kest::msyssim {

FlashSpec DefaultFlashSpec()
{
    constexpr uint32_t kBlocks[kPartitions] = {16, 160, 320, 64, 8, 4, 4, 16};
    constexpr uint32_t kData[kPartitions] = {150000, 1500000, 3000001, 20000, 65536, 300, 16384, 100};
    FlashSpec declared;
    for (int dev = 0; dev < kPartitions; ++dev) {
        declared.parts[dev].blocks = kBlocks[dev];
        declared.parts[dev].data = PatternData("old mtd" + std::to_string(dev), kData[dev]);
    }
    return declared;
}

std::vector<uint8_t> PatternData(const std::string &label, uint64_t length)
{
    std::vector<uint8_t> data(length);
    uint32_t state = 2166136261u;
    for (char c : label) state = (state ^ static_cast<uint8_t>(c)) * 16777619u;
    for (uint64_t i = 0; i < length; ++i) {
        state = state * 1103515245u + 12345u;
        data[i] = static_cast<uint8_t>(state >> 16);
    }
    // The label at the start makes a misplaced image easy to recognise in a dump.
    for (size_t i = 0; i < label.size() && i < length; ++i) data[i] = static_cast<uint8_t>(label[i]);
    return data;
}

Layout BuildLayout(const FlashSpec &declared)
{
    Layout layout;
    for (int dev = 0; dev < kPartitions; ++dev) {
        layout.blocks[dev] = declared.parts[dev].blocks;
        layout.datalen[dev] = static_cast<uint32_t>(declared.parts[dev].data.size());
    }
    return layout;
}

std::vector<uint8_t> BuildImage(const FlashSpec &declared)
{
    std::vector<uint8_t> image = PatternData("beyond the partitions", kImageBytes);
    const Layout layout = BuildLayout(declared);
    for (int dev = 0; dev < kPartitions; ++dev) {
        const uint64_t start = layout.Start(dev);
        const uint64_t size = layout.Size(dev);
        if (start + size > image.size()) break;
        std::fill(image.begin() + start, image.begin() + start + size, 0xFF);
        const std::vector<uint8_t> &data = declared.parts[dev].data;
        std::copy(data.begin(), data.begin() + std::min<uint64_t>(data.size(), size), image.begin() + start);
    }
    return image;
}

std::vector<uint8_t> ReadImage(const std::string &path) { return sim::ReadImageFile(path); }

bool WriteBytes(const std::string &path, const std::vector<uint8_t> &bytes) { return sim::WriteImageFile(path, bytes); }

bool ReadLayout(const std::string &path, Layout *layout, std::string *error)
{
    std::ifstream in(path);
    if (!in) {
        *error = "cannot read " + path;
        return false;
    }
    std::stringstream text;
    text << in.rdbuf();
    return ParseLayout(text.str(), layout, error);
}

int64_t FirstDifference(const std::vector<uint8_t> &a, const std::vector<uint8_t> &b)
{
    const size_t n = std::min(a.size(), b.size());
    const auto diff = std::mismatch(a.begin(), a.begin() + n, b.begin());
    if (diff.first != a.begin() + n) return diff.first - a.begin();
    return a.size() == b.size() ? -1 : static_cast<int64_t>(n);
}

std::vector<std::string> Compare(const std::vector<uint8_t> &image, const Layout &layout,
                                 const std::vector<uint8_t> &saved_image, const Layout &saved_layout)
{
    std::vector<std::string> problems;
    if (const int64_t at = FirstDifference(image, saved_image); at >= 0) {
        std::string where = "beyond the partitions";
        for (int dev = 0; dev < kPartitions; ++dev) {
            const uint64_t start = saved_layout.Start(dev);
            if (static_cast<uint64_t>(at) >= start && static_cast<uint64_t>(at) < start + saved_layout.Size(dev)) {
                where = "in mtd" + std::to_string(dev) + " at 0x" + [&] {
                    char hex[24];
                    snprintf(hex, sizeof hex, "%llX", static_cast<unsigned long long>(at - start));
                    return std::string(hex);
                }();
            }
        }
        char line[96];
        snprintf(line, sizeof line, "the image differs at offset 0x%llX (", static_cast<unsigned long long>(at));
        problems.push_back(line + where + ")");
    }
    if (layout.units != saved_layout.units || layout.partitioned != saved_layout.partitioned) {
        problems.push_back("the table is \"" + LayoutText(layout).substr(0, LayoutText(layout).find('\n')) +
                           "\", was \"" + LayoutText(saved_layout).substr(0, LayoutText(saved_layout).find('\n')) +
                           "\"");
    }
    std::istringstream now(LayoutText(layout)), was(LayoutText(saved_layout));
    std::string now_line, was_line;
    std::getline(now, now_line);
    std::getline(was, was_line);
    while (std::getline(now, now_line) && std::getline(was, was_line)) {
        if (now_line != was_line) problems.push_back("table: \"" + now_line + "\", was \"" + was_line + "\"");
    }
    return problems;
}

}  // namespace kest::msyssim
