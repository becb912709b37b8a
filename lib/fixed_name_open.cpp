#include "kest/fixed_name.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

namespace kest {

namespace {

// Closes the descriptor without letting the close change the reason already in errno.
UniqueFd Refuse(UniqueFd &fd, int error)
{
    fd.reset();
    errno = error;
    return {};
}

}  // namespace

int FixedNameRefusal(const struct stat &status)
{
    if (S_ISDIR(status.st_mode)) return EISDIR;
    if (!S_ISREG(status.st_mode)) return EINVAL;
    // Another name shares the file: what root writes here would change that file too.
    if (status.st_nlink != 1) return EMLINK;
    return 0;
}

UniqueFd OpenFixedName(const char *szPath, int flags, mode_t mode)
{
    if (szPath == nullptr) {
        errno = EINVAL;
        return {};
    }
    // The truncation waits until the file is known to be ours alone: a hard link planted at the
    // name would otherwise lose its content before it is refused.
    const bool truncate = (flags & O_TRUNC) != 0;
    UniqueFd fd(open(szPath, (flags & ~O_TRUNC) | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode));
    if (!fd) return {};
    struct stat st {};
    if (fstat(fd.get(), &st) != 0) return Refuse(fd, errno);
    if (const int refusal = FixedNameRefusal(st); refusal != 0) return Refuse(fd, refusal);
    if (truncate && ftruncate(fd.get(), 0) != 0) return Refuse(fd, errno);
    // Only the open had to be kept from waiting; what is written to the file afterwards, by us or
    // by a child that inherits the descriptor, is written whole.
    const int status = fcntl(fd.get(), F_GETFL);
    if (status < 0 || fcntl(fd.get(), F_SETFL, status & ~O_NONBLOCK) != 0) return Refuse(fd, errno);
    return fd;
}

}  // namespace kest
