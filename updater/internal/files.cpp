#include "internal/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "kest/cksum.h"
#include "kest/fixed_name.h"

namespace updt {

bool Exists(const std::string &path)
{
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
}

bool RemoveScratch(const char *szPath) { return unlink(szPath) == 0 || errno == ENOENT; }

kest::UniqueFd CreateScratch(const char *szPath, mode_t mode)
{
    // What cannot be removed makes the exclusive creation fail, which reports it.
    unlink(szPath);
    return kest::OpenFixedName(szPath, O_WRONLY | O_CREAT | O_EXCL, mode);
}

kest::UniqueFile CreateScratchStream(const char *szPath, mode_t mode)
{
    kest::UniqueFd fd = CreateScratch(szPath, mode);
    return kest::StreamOf(fd, "w");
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
