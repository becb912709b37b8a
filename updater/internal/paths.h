// Fixed paths that more than one engine names.
#pragma once

#include "kest/cksum.h"

namespace updt::path {

// Where the system partition of the disk is mounted to read or change the installed system.
inline constexpr const char *kRootMount = "/tmpRoot";
// A directory's checksum list, by its name in that directory.
inline constexpr const char *kChecksumList = KEST_CKSUM_LIST_NAME;
// The model's settings and the system's version, relative to a system's root.
inline constexpr const char *kModelSettings = "/etc.defaults/kestinfo.conf";
inline constexpr const char *kSysVersion = "/etc.defaults/VERSION";
// The copy of the last patch's system files that a failed system migration recovers from, on the
// system partition.
inline constexpr const char *kPatchCopyDir = "/.kest/patch";
// The appliance's checksum program, which also sums a patch's files ("-o 3").
inline constexpr const char *kCksum = "/usr/bin/cksum";
// Only an installed system has it; the installer environment does not.
inline constexpr const char *kInitrd = "/initrd";

}  // namespace updt::path
