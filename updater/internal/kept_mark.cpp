#include "kept_mark.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "kest/log.h"
#include "kest/raii.h"
#include "text.h"

namespace updt {

KeptMark LookAtKeptMark(const std::string &dir, const char *szName)
{
    const kest::UniqueFd fd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!fd || fstatat(fd.get(), OrEmpty(szName), &st, AT_SYMLINK_NOFOLLOW) != 0) return KeptMark::None;
    struct stat own {};
    const bool ours =
        fstat(fd.get(), &own) == 0 && own.st_uid == geteuid() && S_ISREG(st.st_mode) && st.st_uid == geteuid();
    return ours ? KeptMark::Kept : KeptMark::Foreign;
}

int WriteKeptMark(int dirFd, const std::string &dir, const char *szName, const char *szWhy)
{
    // The saved copies reach the disk before the mark does: after a power cut a mark never stands
    // for copies that were lost.
    if (syncfs(dirFd) != 0) ZEMRA_LOG_ERR("syncfs [%s]: %m", dir.c_str());
    const kest::UniqueFd mark(
        openat(dirFd, OrEmpty(szName), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!mark && errno == EEXIST && LookAtKeptMark(dir, szName) == KeptMark::Kept) return 0;
    if (!mark) {
        ZEMRA_LOG_ERR("cannot create [%s/%s]: %m", dir.c_str(), OrEmpty(szName));
        return -1;
    }
    const std::string text = std::string(OrEmpty(szWhy)) + "\n";
    if (write(mark.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size()) || fsync(mark.get()) != 0 ||
        fsync(dirFd) != 0) {
        ZEMRA_LOG_ERR("cannot write [%s/%s]: %m", dir.c_str(), OrEmpty(szName));
        return -1;
    }
    return 0;
}

}  // namespace updt
