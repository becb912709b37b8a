// Flash images for tests and for the simulated appliance: erased NOR flash with partition images
// and a RedBoot FIS directory describing them, and the checks made on an image after a run.
#pragma once
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "flash_model.h"

namespace kest::flashsim {

struct PartitionSpec {
    std::string name;
    uint32_t offset = 0;  // from the flash's first byte
    uint32_t size = 0;
    uint32_t datalen = 0;  // bytes of image written at the partition's start
};

struct FlashSpec {
    uint32_t flash_size = 0;
    Geometry geometry;
    std::vector<PartitionSpec> parts;  // in FIS directory order
};

// 8 MiB, 64 KiB blocks: RedBoot, zImage, rd.gz, vendor, RedBoot Config, FIS Directory.
FlashSpec DefaultFlashSpec(uint32_t base = 0);

// The image data of a partition: deterministic bytes that differ from one name to the next.
std::vector<uint8_t> PartitionImage(const std::string &name, uint32_t datalen);

// Erased flash with each partition's image, and the FIS directory (one record per partition, in
// order, then erased flash) at the geometry's FIS offset ("FIS Directory" gets no image of its own).
std::vector<uint8_t> BuildImage(const FlashSpec &setup);
// The same image, made once per layout in a process and shared by every caller: for one who only
// reads it.
std::shared_ptr<const std::vector<uint8_t>> SharedImage(const FlashSpec &setup);

// Reads "mtdN 0xSTART 0xSIZE" lines as the simulator's "windows" file gives them.
bool ParseWindows(const std::string &text, std::array<Window, kDeviceCount> *windows);

// Differences between the windows the FIS directory in the image describes and the driver's;
// empty when they agree.
std::vector<std::string> CheckWindows(const std::vector<uint8_t> &image, Geometry geometry,
                                      const std::array<Window, kDeviceCount> &driver);

// Offset of the first byte at which two images differ (the shorter length when one is a prefix of
// the other), or -1 when they are identical.
int64_t FirstDifference(const std::vector<uint8_t> &a, const std::vector<uint8_t> &b);

// Where an image offset lies, as the FIS directory in `image` has it: "in \"zImage\" (mtd1),
// 0x1234 into it", or "outside every partition".
std::string DescribeOffset(const std::vector<uint8_t> &image, Geometry geometry, uint64_t offset);

// The device whose partition has this FIS name (ignoring case), or -1.
int DeviceOfName(const std::string &name);

std::vector<uint8_t> ReadImage(const std::string &path);
bool WriteImage(const std::string &path, const std::vector<uint8_t> &image);

}  // namespace kest::flashsim
