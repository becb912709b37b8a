// The boot flash of the simulated appliance: kest-flashsim serving an image of this machine as
// the appliance's "/dev/mtd0".."/dev/mtd5".
//
//     kest::sim::ApplianceSpec setup;
//     kest::flashsim::ApplianceFlash flash;
//     flash.image = dir / "flash.img";              // written beforehand, e.g. with BuildImage
//     flash.state_dir = dir.path();                 // "windows" and "log" land here
//     setup.setup_hooks.push_back(kest::flashsim::FlashDevices(flash));
//
// The image file is the flash: after the run it holds what the appliance left in it.
#pragma once
#include <string>

#include "appliance.h"
#include "flash_model.h"

namespace kest::flashsim {

struct ApplianceFlash {
    std::string image;  // path on this machine
    Geometry geometry;
    bool lock_all = false;  // every block locked at start, as a cautious boot loader leaves them
    std::string script;     // optional: control lines run at start (path on this machine)
    std::string state_dir;  // optional: directory on this machine for "windows" and "log"
};

kest::sim::SetupHook FlashDevices(const ApplianceFlash &flash);

}  // namespace kest::flashsim
