// Serves a simulated msys driver through FUSE: "mtd0".."mtd7", "layout", "log" and "control".
#pragma once
#include <string>

#include "msys_model.h"

namespace kest::msyssim {

// Mounts the driver's files at mountpoint and serves them until SIGTERM or SIGINT. Writes one byte
// to ready_fd (when >= 0) once they are served. Returns 0 after a clean end.
int ServeDriver(Driver &driver, const std::string &mountpoint, int ready_fd);

}  // namespace kest::msyssim
