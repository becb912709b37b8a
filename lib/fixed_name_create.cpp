#include "kest/fixed_name.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

namespace kest {

namespace {

bool WriteAll(int fd, std::string_view content)
{
    while (!content.empty()) {
        const ssize_t n = write(fd, content.data(), content.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        content.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

}  // namespace

UniqueFd CreateFixedName(const char *szPath, mode_t mode, std::string_view content)
{
    if (szPath == nullptr || *szPath == '\0') {
        errno = EINVAL;
        return {};
    }
    // The unique name is created with O_EXCL: nobody else's file, link or FIFO is ever opened. The
    // rename then takes the name in one step, whatever stood there, so there is no moment in which
    // a file planted at the name could be taken for ours.
    std::string temp = std::string(szPath) + ".XXXXXX";
    UniqueFd fd(mkostemp(temp.data(), O_CLOEXEC));
    if (!fd) return {};
    // The mask can only be read by setting it; it is put back at once.
    const mode_t mask = umask(0);
    umask(mask);
    if (fchmod(fd.get(), mode & ~mask & 07777) == 0 && WriteAll(fd.get(), content) && rename(temp.c_str(), szPath) == 0)
        return fd;
    const int error = errno;
    fd.reset();
    unlink(temp.c_str());
    errno = error;
    return {};
}

}  // namespace kest
