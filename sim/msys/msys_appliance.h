// The flash of an msys model in the simulated appliance: kest-msyssim serving an image and the
// driver's table of this machine as the appliance's "/dev/mtd0".."/dev/mtd7".
//
//     kest::sim::ApplianceSpec setup;
//     kest::msyssim::ApplianceMsys flash;
//     flash.image = dir / "flash.img";      // written beforehand, e.g. with BuildImage
//     flash.layout = dir / "layout";        // the driver's table, e.g. LayoutText(BuildLayout(declared))
//     setup.setup_hooks.push_back(kest::msyssim::MsysDevices(flash));
//
// The image and layout files are the flash: after the run they hold what the appliance left. The
// three private requests on "/dev/mtd0" reach the driver only from a process that has
// libkest-msys-driver.so (preloaded, or linked: this library links it for the tests).
#pragma once
#include <string>

#include "appliance.h"
#include "msys_model.h"

namespace kest::msyssim {

struct ApplianceMsys {
    std::string image;   // path on this machine
    std::string layout;  // path on this machine
    std::string script;  // optional: control lines run at start (path on this machine)
    std::string log;     // optional: the driver's log, kept as this file of this machine
};

kest::sim::SetupHook MsysDevices(const ApplianceMsys &flash);

// True when this process has the library that hands the private requests to the driver.
bool DriverLibraryLoaded();

// Where the library lies, for LD_PRELOAD of a program run in the appliance.
const char *DriverLibraryPath();

}  // namespace kest::msyssim
