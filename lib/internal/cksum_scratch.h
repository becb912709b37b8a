// The scratch file of the checksum verification: the checksum output of the entry being checked.
#pragma once
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

namespace kest {

inline constexpr const char *kCksumScratchPath = "/tmp/cksum.tmp";

// Opens the scratch file, created or truncated for writing, or for reading. "/tmp" is writable by
// everyone and the verifier runs as root: a symbolic link planted at the name must not redirect the
// truncation or the output, and a FIFO planted there must not block the open. Anything but a
// regular file is refused. Null on failure.
inline FILE *CksumScratchOpen(bool forWriting)
{
    const int flags = (forWriting ? O_WRONLY | O_CREAT | O_TRUNC : O_RDONLY) | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    const int fd = open(kCksumScratchPath, flags, 0666);
    if (fd < 0) return nullptr;
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return nullptr;
    }
    FILE *file = fdopen(fd, forWriting ? "w" : "r");
    if (file == nullptr) close(fd);
    return file;
}

}  // namespace kest
