#include "boot_flash.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>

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

std::string Bytes(const std::vector<uint8_t> &data) { return {data.begin(), data.end()}; }

// The directory after each entry of the log, from the records before the run.
std::string FirstOverlappingEntry(std::vector<flashsim::FisRecord> dir, const std::string &driverLog)
{
    size_t at = 0;
    while ((at = driverLog.find("mtd5 setfis \"", at)) != std::string::npos) {
        const size_t end = driverLog.find('\n', at);
        const std::string line = driverLog.substr(at, end - at);
        at = end;
        char name[17] = "";
        unsigned start = 0, size = 0, datalen = 0;
        if (sscanf(line.c_str(), "mtd5 setfis \"%16[^\"]\" %x %x %x", name, &start, &size, &datalen) != 4)
            return "unreadable: " + line;
        for (flashsim::FisRecord &r : dir) {
            if (r.name == name) r = {name, start, r.mem_base, size, r.entry_point, datalen};
        }
        for (size_t a = 0; a < dir.size(); ++a)
            for (size_t b = a + 1; b < dir.size(); ++b)
                if (dir[a].size != 0 && dir[b].size != 0 && dir[a].start < dir[b].start + dir[b].size &&
                    dir[b].start < dir[a].start + dir[a].size)
                    return line;
    }
    return "";
}

}  // namespace kest::test
