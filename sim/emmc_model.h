// The eMMC model of the simulated appliance: a system that boots from files on the eMMC boot
// partition instead of the boot flash.
//
//     kest::sim::ApplianceSpec setup;
//     kest::sim::SetEmmcModel(setup);   // support_emmc_boot="yes", /dev/sda4 with the boot files
//
// The boot partition holds what an earlier install left there: the kernel "zImage", the RAM disk
// under its file name "rd.bin", "vendor", and their list "checksum.kest" (one line per file in that
// order, without a totals line), which verifies as it is.
#pragma once

#include <string>
#include <vector>

#include "appliance.h"

namespace kest::sim {

// The installed boot files, in list order.
extern const std::vector<std::string> kInstalledBootFiles;

// The files of the boot partition, paths relative to its root: the boot files and "checksum.kest".
// Throws std::runtime_error when the list cannot be made.
std::vector<FileSpec> InstalledBootFiles();

// Turns the eMMC switch on and puts the installed boot files on /dev/sda4 (the default disk has it,
// ext2). Throws std::invalid_argument when the disk has no sda4 with a file system.
ApplianceSpec &SetEmmcModel(ApplianceSpec &setup);

}  // namespace kest::sim
