// Cuts inside the writes into the eMMC boot partition's files: the install copies each boot file
// with "cp" and a restore writes the saved copy back in place, so a power cut in the middle leaves
// a torn file there. The run goes through kest-cut-file (cut_file_main.cpp), which stops every
// write into a file of the boot partition, notes it and, at the cut, lets only the first bytes land
// before it kills the run's process group.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "kill_steps.h"
#include "update_appliance.h"

namespace kest::killsteps {

// The eMMC model's boot partition, mounted by the update at its boot-file step and its rollback.
inline constexpr const char *kBootDevice = "/dev/sda4";

// The built kest-cut-file.
const char *CutFileTool();

// A point half-way into the install's copy of each boot file (the kernel, the RAM disk, "vendor")
// and of the partition's checksum list, in the order the install copies them.
std::vector<KillPoint> BootFileCopyPoints();

// What runs the first run under kest-cut-file for `point` (its torn_file "NAME:COPY[:BYTES]"):
// without BYTES, half the size of the file the copy writes (the patch's file for the install's
// copy, the installed one for a later copy and for the list). `snap` is the directory, inside the
// appliance, where the notes of the writes go ("boot-writes").
std::string CutFileCommand(const KillPoint &point, const std::string &patch_dir, const std::string &snap);

// Runs the updater of `a` with `options`, every write into a file of the boot partition noted in
// *writes, one line each: "NAME COPY OFFSET LENGTH" (COPY counts the writes of NAME from its start).
kest::sim::Result RunNotingBootWrites(kest::sim::UpdateAppliance &a, std::string *writes,
                                      const std::vector<std::string> &options = {});

// How many copies of each file the notes hold.
std::map<std::string, long> CopiesOf(const std::string &writes);

// Adds the noted writes to the window, passing over the first `skip[NAME]` copies of each file: a
// write into the kernel or the RAM disk file leaves it torn until the copy's last write is done,
// so each of them lies in the window.
void CountBootFileWrites(const std::string &writes, const std::map<std::string, long> &skip, BootWindow *window);

}  // namespace kest::killsteps
