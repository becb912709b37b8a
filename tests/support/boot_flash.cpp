#include "boot_flash.h"

#include <gtest/gtest.h>

#include <array>

#include "flash_appliance.h"

namespace kest::test {

BootFlash::BootFlash(const flashsim::FlashSpec &layout) : layout(layout) { Rebuild(); }

std::vector<uint8_t> BootFlash::Rebuild()
{
    std::vector<uint8_t> image = flashsim::BuildImage(layout);
    EXPECT_TRUE(flashsim::WriteImage(dir / "flash.img", image));
    return image;
}

sim::SetupHook BootFlash::Devices(const std::string &control) const
{
    flashsim::ApplianceFlash flash;
    flash.image = dir / "flash.img";
    flash.geometry = layout.geometry;
    flash.state_dir = dir.path();
    if (!control.empty()) {
        WriteFile(dir / "control", control);
        flash.script = dir / "control";
    }
    return flashsim::FlashDevices(flash);
}

sim::ApplianceSpec BootFlash::Appliance(const std::string &control) const
{
    sim::ApplianceSpec appliance;
    appliance.setup_hooks.push_back(Devices(control));
    return appliance;
}

std::vector<uint8_t> BootFlash::Image() const { return flashsim::ReadImage(dir / "flash.img"); }

std::vector<flashsim::FisRecord> BootFlash::Directory() const
{
    const std::vector<uint8_t> image = Image();
    return flashsim::ReadFisDirectory(image.data(), image.size(), layout.geometry.fis_offset);
}

std::vector<std::string> BootFlash::WindowProblems() const
{
    std::array<flashsim::Window, flashsim::kDeviceCount> windows{};
    EXPECT_TRUE(flashsim::ParseWindows(ReadFile(dir / "windows"), &windows));
    return flashsim::CheckWindows(Image(), layout.geometry, windows);
}

}  // namespace kest::test
