// The launcher program's run ("appliance run ..."): the appliance of sim/appliance.h with what a
// person running a whole update adds on the command line: the boot flash served as
// "/dev/mtd0".."/dev/mtd5" (the default fixture or an image file, with scripted faults), the eMMC
// model, and the images kept for inspection.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "appliance.h"

namespace kest::sim {

struct LauncherRun {
    ApplianceSpec setup;
    std::vector<std::string> command;

    bool emmc = false;  // SetEmmcModel (sim/emmc_model.h), applied after the disk options

    // The boot flash: served when `flash` is set. An image file is served in place (the run
    // changes it); without one the default 8 MiB fixture is built for the run at `flash_base`.
    bool flash = false;
    std::string flash_image;
    uint32_t flash_base = 0;
    bool lock_all = false;
    std::vector<std::string> flash_controls;  // lines of the flash simulator's control file
    // With the output directory: "flash-before.img", "flash-after.img" and "flash/windows",
    // "flash/log" (the simulator's windows and operation log).
    bool keep_flash = false;
    // Prints each progress line to standard error as it is written: letter, value and a bar (a
    // line the same as the one before it is left out). The command's output is then captured
    // (Result::out, Result::err), so that it does not break into the bars.
    bool show_progress = false;
};

// One progress write as a person reads it: "  P  60 [############        ]", or the write as it
// came when it is no progress line.
std::string ProgressBar(const std::string &write);

// Parses "run [options] -- COMMAND..." (argv without the program's name): the options of
// ParseCommandLine and the launcher's own. The progress record is on unless turned off.
// Returns an empty string on success, else the error.
std::string ParseLauncherCommandLine(const std::vector<std::string> &args, LauncherRun &run);
std::string LauncherUsage();

// What the launcher tells on standard error after a command that did not succeed: the reasons of
// a failed update are in the system log, which is gone with the appliance unless it was copied
// out. Its last lines (up to `lines`), or the file that holds it under --out; empty after a success
// or when the appliance itself could not run the command (that error is told on its own).
std::string FailureNote(const LauncherRun &run, const Result &result, size_t lines = 10);

// Prepares the flash image, runs the command in the appliance and keeps the flash images. The
// flash-after image is kept also when the run was stopped (RunOptions::stop).
Result RunLauncher(const LauncherRun &run, const RunOptions &options);

}  // namespace kest::sim
