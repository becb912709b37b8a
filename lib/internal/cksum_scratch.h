// The scratch file of the checksum verification: the checksum output of the entry being checked.
#pragma once
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>

#include "kest/raii.h"

namespace kest {

inline constexpr const char *kCksumScratchPath = "/tmp/cksum.tmp";

// Opens the scratch file, created or truncated for writing, or for reading. "/tmp" is writable by
// everyone and the verifier runs as root: a symbolic link planted at the name must not redirect the
// truncation or the output, and a FIFO planted there must not block the open. Anything but a
// regular file is refused. Null on failure.
inline UniqueFile CksumScratchOpen(bool forWriting)
{
    const int flags = (forWriting ? O_WRONLY | O_CREAT | O_TRUNC : O_RDONLY) | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    UniqueFd fd(open(kCksumScratchPath, flags, 0666));
    struct stat st {};
    if (!fd || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
    return StreamOf(fd, forWriting ? "w" : "r");
}

}  // namespace kest
