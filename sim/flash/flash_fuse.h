// Serves a simulated flash through FUSE: "mtd0".."mtd5" behave as the MTD device nodes (direct
// I/O, no attribute cache, the MTD requests as ioctls), beside "windows" (the driver's partition
// windows), "log" (every operation) and "control" (fault scripting, see Flash::Control).
#pragma once
#include <string>

#include "flash_model.h"

namespace kest::flashsim {

// Mounts at mountpoint and serves until unmounted or signalled. Once mounted, writes one byte to
// ready_fd (when >= 0) and closes it. Returns 0 after a clean end, 1 when it could not serve.
int ServeFlash(Flash &flash, const std::string &mountpoint, int ready_fd);

}  // namespace kest::flashsim
