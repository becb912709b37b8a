// The appliance's BIOS device "/dev/kestbios" and second serial port "/dev/ttyS1", served by
// kest-devsim, as set-up hooks of the simulated appliance:
//
//     kest::sim::ApplianceSpec setup;
//     kest::devsim::Bios bios;
//     bios.clock = "23:59:50";
//     setup.setup_hooks.push_back(kest::devsim::BiosDevice(bios));
//     setup.setup_hooks.push_back(kest::devsim::Uart2Device());
//
// Inside the appliance every request to the BIOS device is a line of bios.log, and every byte
// written to the serial port lands in the uart log.
#pragma once
#include <string>
#include <vector>

#include "appliance.h"

namespace kest::devsim {

struct Bios {
    std::string log = "/run/kestbios.log";  // a path inside the appliance
    std::string clock = "12:00:00";         // what the clock request answers
    std::vector<std::string> failures;      // "REQUEST:ERRNO", REQUEST in hex
};

kest::sim::SetupHook BiosDevice(const Bios &bios);
// Log inside the appliance.
kest::sim::SetupHook Uart2Device(const std::string &log = "/run/ttyS1.log");

}  // namespace kest::devsim
