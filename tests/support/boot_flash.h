// A boot flash for the simulated appliance: an image built from a layout in its own scratch
// directory, where the flash simulator also keeps its state ("windows", "log", "control").
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "appliance.h"
#include "flash_fis.h"
#include "flash_fixture.h"
#include "test_support.h"

namespace kest::test {

// Where the appliance maps its boot flash: the base address of the layouts the flash tests build.
inline constexpr uint32_t kFlashBase = 0xF8000000;

class BootFlash {
public:
    // Writes the layout's image.
    explicit BootFlash(const flashsim::FlashSpec &layout);

    // Writes the layout's image again (after the layout was changed) and returns it.
    std::vector<uint8_t> Rebuild();
    // The flash simulator serving the image as "/dev/mtd0".."/dev/mtd5"; its control lines (faults,
    // stuck bits) apply from the start.
    sim::SetupHook Devices(const std::string &control = "") const;
    // The default appliance with this boot flash.
    sim::ApplianceSpec Appliance(const std::string &control = "") const;

    // What the image holds now.
    std::vector<uint8_t> Image() const;
    std::vector<flashsim::FisRecord> Directory() const;
    // Differences between the FIS directory in the image and the driver's windows.
    std::vector<std::string> WindowProblems() const;
    std::string DriverLog() const { return ReadFile(dir / "log"); }

    TempDir dir;
    flashsim::FlashSpec layout;
};

// The bytes as a string, as a file holds them.
std::string Bytes(const std::vector<uint8_t> &data);
// The first "setfis" entry of the flash simulator's log after which two records overlap, or "".
std::string FirstOverlappingEntry(std::vector<flashsim::FisRecord> dir, const std::string &driverLog);

}  // namespace kest::test
