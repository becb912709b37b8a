// Flash images and driver tables for tests and the simulated appliance, and the checks made on
// them after a run: the image and the table compared with copies saved before it.
#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "msys_model.h"

namespace kest::msyssim {

struct PartitionSpec {
    uint32_t blocks = 0;
    std::vector<uint8_t> data;  // written at the partition's start; erased flash after it
};

struct FlashSpec {
    std::array<PartitionSpec, kPartitions> parts;
};

// Eight partitions of 16, 160, 320, 64, 8, 4, 4 and 16 blocks (592 of 967), each holding a few
// blocks' worth of data that differ from one partition to the next.
FlashSpec DefaultFlashSpec();

// Deterministic bytes that differ from one label to the next.
std::vector<uint8_t> PatternData(const std::string &label, uint64_t length);

// The image: each partition's data at its start, erased flash (0xFF) after it, and a pattern in
// the blocks beyond the partitions, so that a write landing there shows.
std::vector<uint8_t> BuildImage(const FlashSpec &declared);
Layout BuildLayout(const FlashSpec &declared);

std::vector<uint8_t> ReadImage(const std::string &path);
bool WriteBytes(const std::string &path, const std::vector<uint8_t> &bytes);
bool ReadLayout(const std::string &path, Layout *layout, std::string *error);

// Offset of the first byte at which two images differ (the shorter length when one is a prefix of
// the other), or -1 when they are identical.
int64_t FirstDifference(const std::vector<uint8_t> &a, const std::vector<uint8_t> &b);

// Differences of an image and its table from copies saved before: the first differing byte (with
// the partition it lies in) and every partition whose place, size or data length differs. Empty
// when both are identical.
std::vector<std::string> Compare(const std::vector<uint8_t> &image, const Layout &layout,
                                 const std::vector<uint8_t> &saved_image, const Layout &saved_layout);

}  // namespace kest::msyssim
