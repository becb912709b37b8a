// The scratch file of the checksum verification: the checksum output of the entry being checked.
#pragma once
#include <fcntl.h>

#include <cstdio>

#include "kest/fixed_name.h"
#include "kest/raii.h"

namespace kest {

inline constexpr const char *kCksumScratchPath = "/tmp/cksum.tmp";

// Opens the scratch file, created or truncated for writing, or for reading. "/tmp" is writable by
// everyone and the verifier runs as root: what is planted at the name (a link, a FIFO, a hard link
// to another file) is refused, never truncated, written or read in place of the output. Null on
// failure.
inline UniqueFile CksumScratchOpen(bool forWriting)
{
    UniqueFd fd = OpenFixedName(kCksumScratchPath, forWriting ? O_WRONLY | O_CREAT | O_TRUNC : O_RDONLY);
    return StreamOf(fd, forWriting ? "w" : "r");
}

}  // namespace kest
