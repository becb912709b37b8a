// Fixed paths that more than one engine names.
#pragma once

#include "kest/cksum.h"

namespace updt::path {

// Where the system partition of the disk is mounted to read or change the installed system.
inline constexpr const char *kRootMount = "/tmpRoot";
// A directory's checksum list, by its name in that directory.
inline constexpr const char *kChecksumList = KEST_CKSUM_LIST_NAME;
// The model's settings, relative to a system's root.
inline constexpr const char *kModelSettings = "/etc.defaults/kestinfo.conf";

}  // namespace updt::path
