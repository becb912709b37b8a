#include "kest/fs.h"
#include "kest/err.h"
#include "kest/log.h"

#include <cerrno>
#include <new>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Clears the umask for its lifetime when a mode was given, so that the mode is applied as asked.
class UmaskGuard {
public:
    explicit UmaskGuard(bool clear) : active_(clear), saved_(clear ? umask(0) : 0) {}
    ~UmaskGuard()
    {
        if (active_) umask(saved_);
    }
    UmaskGuard(const UmaskGuard &) = delete;
    UmaskGuard &operator=(const UmaskGuard &) = delete;

private:
    bool active_;
    mode_t saved_;
};

bool IsDir(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

int KESTFSMkdirP(const char *szPath, char **position, int replace, int owner, int group, int mode)
{
    if (szPath == nullptr || *szPath == '\0') {
        ZEMRALog(LOG_ERR, "%s:%d Invaild Argument (%s)=[%d]\n", __FILE__, __LINE__,
                 szPath == nullptr ? "((void *)0) != szPath" : "0 != *szPath", 0);
        ZEMRA_SET_ERR(ZEMRA_ERR_BAD_PARAMETER);
        return -1;
    }
    std::string path;
    try {
        path.assign(szPath);
    } catch (const std::bad_alloc &) {
        ZEMRA_SET_ERR(ZEMRA_ERR_OUT_OF_MEMORY);
        return -1;
    }

    const UmaskGuard umaskGuard(mode != -1);
    const mode_t dirMode = mode == -1 ? 0777 : static_cast<mode_t>(mode);
    const bool giveOwner = owner != -1 || group != -1;
    const uid_t uid = owner == -1 ? geteuid() : static_cast<uid_t>(owner);
    const gid_t gid = group == -1 ? getegid() : static_cast<gid_t>(group);

    // The position always points into the caller's own text, never into our copy.
    const auto finish = [&](size_t end, int result) {
        if (position != nullptr) *position = const_cast<char *>(szPath) + end;
        return result;
    };

    const size_t len = path.size();
    size_t handledEnd = len;  // behind the last component: a path ending in "/" stops at that "/"
    size_t start = path[0] == '/' ? 1 : 0;
    while (start < len) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) end = len;
        const bool last = end == len || end + 1 == len;
        const std::string prefix = path.substr(0, end);
        handledEnd = end;

        struct stat st;
        if (stat(prefix.c_str(), &st) == 0) {
            if (S_ISDIR(st.st_mode)) {
                start = end + 1;
                continue;
            }
            if (!replace) {
                errno = last ? EEXIST : ENOTDIR;
                ZEMRA_SET_ERR(last ? ZEMRA_ERR_NOT_DIR : ZEMRA_ERR_PATH_NOT_DIR);
                return finish(end, -1);
            }
            unlink(prefix.c_str());
        }
        if (mkdir(prefix.c_str(), dirMode) == 0) {
            if (giveOwner) {
                // Best effort: the directory is there and usable even when the owner cannot be set.
                const int savedErrno = errno;
                if (chown(prefix.c_str(), uid, gid) != 0) errno = savedErrno;
            }
        } else if (!(errno == EEXIST && IsDir(prefix))) {
            // Another process may have created it since our status check; that is fine.
            const int savedErrno = errno;
            ZEMRA_SET_ERR(ZEMRA_ERR_MKDIR);
            errno = savedErrno;
            return finish(end, -1);
        }
        start = end + 1;
    }
    return finish(handledEnd, 0);
}
