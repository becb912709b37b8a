// The scratch file of the checksum verification: the checksum output of the entry being checked.
#pragma once
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "kest/fixed_name.h"
#include "kest/raii.h"

namespace kest {

inline constexpr const char *kCksumScratchPath = "/tmp/cksum.tmp";

// Opens the scratch file for writing, or for reading. "/tmp" is writable by everyone and the
// verifier runs as root: for writing, whatever is planted at the name (a link, a FIFO, a hard link,
// another user's file) is replaced by a new file of the caller's, so that the output lands in no
// file someone else made; for reading, only a file of the caller's is taken (someone else's is
// refused with EACCES), never one planted since the output was written. Null on failure.
inline UniqueFile CksumScratchOpen(bool forWriting)
{
    if (forWriting) {
        UniqueFd fd = CreateFixedName(kCksumScratchPath, 0666);
        return StreamOf(fd, "w");
    }
    UniqueFd fd = OpenFixedName(kCksumScratchPath, O_RDONLY);
    struct stat st {};
    if (fd && (fstat(fd.get(), &st) != 0 || st.st_uid != geteuid())) {
        fd.reset();
        errno = EACCES;
    }
    return StreamOf(fd, "r");
}

}  // namespace kest
