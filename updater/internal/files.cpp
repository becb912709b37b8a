#include "internal/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>

#include "internal/text.h"
#include "kest/cksum.h"
#include "kest/err.h"
#include "kest/fixed_name.h"
#include "kest/keyvalue.h"
#include "settings.h"

namespace updt {

bool Exists(const std::string &path)
{
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
}

std::string StagedPath(const char *szName)
{
    std::string path = std::string(gszVolumePath) + "/" + szName;
    if (path[0] != '/') path = std::string(gszPatchDir) + "/" + path;
    return path;
}

bool RemoveScratch(const char *szPath) { return unlink(szPath) == 0 || errno == ENOENT; }

kest::UniqueFd CreateScratch(const char *szPath, mode_t mode) { return kest::CreateFixedName(szPath, mode); }

kest::UniqueFile CreateScratchStream(const char *szPath, mode_t mode)
{
    kest::UniqueFd fd = CreateScratch(szPath, mode);
    return kest::StreamOf(fd, "w");
}

namespace {

// The files of fixed name this run created, by name, and the file each name held then.
struct OwnFile {
    dev_t device;
    ino_t inode;
};
std::map<std::string, OwnFile> &OwnFiles()
{
    static std::map<std::string, OwnFile> files;
    return files;
}

// The owner is compared too: the run's file removed by someone, its inode number may be given to a
// file that someone makes next.
bool IsOwn(const std::string &path, const struct stat &st)
{
    const auto found = OwnFiles().find(path);
    return found != OwnFiles().end() && found->second.device == st.st_dev && found->second.inode == st.st_ino &&
           st.st_uid == geteuid();
}

void RememberOwn(const std::string &path, int fd)
{
    struct stat st {};
    if (fstat(fd, &st) == 0) OwnFiles()[path] = {st.st_dev, st.st_ino};
}

}  // namespace

kest::UniqueFd OpenOwnFile(const char *szPath, int flags, mode_t mode)
{
    if (szPath == nullptr) {
        errno = EINVAL;
        return {};
    }
    const std::string path = szPath;
    const int access = flags & O_ACCMODE;
    // Opened first and compared afterwards: what is compared is what was opened.
    if (OwnFiles().count(path) != 0) {
        kest::UniqueFd fd = kest::OpenFixedName(szPath, access);
        struct stat st {};
        if (fd && fstat(fd.get(), &st) == 0 && IsOwn(path, st)) return fd;
    }
    kest::UniqueFd fd = kest::CreateFixedName(szPath, mode);
    if (!fd && errno == EBUSY) {
        fd = kest::OpenFixedName(szPath, access | O_CREAT, mode);
        struct stat st {};
        if (fd && (fstat(fd.get(), &st) != 0 || st.st_uid != geteuid())) {
            fd.reset();
            errno = EACCES;
        }
    }
    if (!fd) return {};
    RememberOwn(path, fd.get());
    return fd;
}

int SetOwnKeyValue(const char *szPath, const char *szKey, const char *szValue, const char *szFormat)
{
    if (szPath == nullptr || szKey == nullptr || szValue == nullptr) {
        ZEMRA_SET_ERR(ZEMRA_ERR_BAD_PARAMETER);
        return -1;
    }
    const std::string path = szPath;
    struct stat st {};
    // The run's own file, in a directory whose sticky bit keeps everyone else from renaming or
    // removing it: the library writer rewrites it through a new file of root's, renamed over it.
    if (lstat(szPath, &st) == 0 && S_ISREG(st.st_mode) && IsOwn(path, st)) {
        const int result = ZEMRAFileSetKeyValue(szPath, szKey, szValue, szFormat);
        if (result == 1 && lstat(szPath, &st) == 0) OwnFiles()[path] = {st.st_dev, st.st_ino};
        return result;
    }
    const std::string line = Format(szFormat != nullptr ? szFormat : "%s=%s\n", szKey, szValue);
    kest::UniqueFd fd = kest::CreateFixedName(szPath, 0666, line);
    if (!fd) {
        ZEMRA_SET_ERR(ZEMRA_ERR_OPEN);
        return -1;
    }
    if (fsync(fd.get()) != 0) {
        ZEMRA_SET_ERR(ZEMRA_ERR_WRITE);
        return -1;
    }
    RememberOwn(path, fd.get());
    return 1;
}

int CopyChecksumLines(const char *szList, const char *szName, FILE *out)
{
    kest::UniqueFile list(fopen(szList, "re"));
    if (!list || out == nullptr) return 2;
    kest::LineBuffer line;
    bool found = false;
    bool written = true;
    ssize_t length;
    while ((length = getline(&line.data, &line.capacity, list.get())) > 0) {
        std::string text(line.data, static_cast<size_t>(length));
        if (ZEMRACksumLineNamesFile(text.c_str(), szName) != 1) continue;
        if (text.back() != '\n') text += '\n';
        written = written && fwrite(text.data(), 1, text.size(), out) == text.size();
        found = true;
    }
    if (!written || fflush(out) != 0) return 2;
    return found ? 0 : 1;
}

}  // namespace updt
