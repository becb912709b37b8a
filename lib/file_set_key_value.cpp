#include "kest/err.h"
#include "kest/fixed_name.h"
#include "kest/keyvalue.h"
#include "kest/raii.h"
#include "stream_sync.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr const char *kDefaultLineFormat = "%s=%s\n";

// Result of CreateMissingFile when something has appeared at the name since it was found missing.
constexpr int kNameTaken = 0;

// The new content of an existing file, built beside it. Removed on every exit before the rename, so a
// failure leaves neither a stray file nor a changed one.
struct PendingFile {
    std::string name;
    kest::UniqueFile stream;
    bool renamed = false;
    PendingFile() = default;
    PendingFile(const PendingFile &) = delete;
    PendingFile &operator=(const PendingFile &) = delete;
    ~PendingFile()
    {
        stream.reset();
        if (!name.empty() && !renamed) {
            unlink(name.c_str());
        }
    }
};

// Writes the one line of a file that does not exist yet. O_EXCL makes sure the file is new: a link
// at the name that leads nowhere does not make a file come into being where it points, and a file
// that appeared at the name since it was found free is rewritten instead.
int CreateMissingFile(const char *path, const char *key, const char *value, const char *fmt)
{
    kest::UniqueFd fd = kest::OpenFixedName(path, O_WRONLY | O_CREAT | O_EXCL);
    if (!fd) {
        if (errno == EEXIST) {
            return kNameTaken;
        }
        ZEMRA_SET_ERR(ZEMRA_ERR_OPEN);
        return -1;
    }
    kest::UniqueFile out = kest::StreamOf(fd, "w");
    if (!out) {
        ZEMRA_SET_ERR(ZEMRA_ERR_OPEN);
        return -1;
    }
    if (fprintf(out.get(), fmt, key, value) < 0 || !kest::FlushSyncClose(out)) {
        ZEMRA_SET_ERR(ZEMRA_ERR_WRITE);
        return -1;
    }
    return 1;
}

// Copies one line of the old file: the first line that carries the key is replaced, later ones are
// dropped, every other line is copied byte for byte. False when writing fails.
bool CopyLine(FILE *out, const char *line, size_t length, const char *key, const char *value, const char *fmt,
              bool &replaced)
{
    kest::UniqueMalloc<char> copy(strdup(line));
    if (!copy || !ZEMRAFileLineKeyMatch(copy.get(), key)) {
        return fwrite(line, 1, length, out) == length;
    }
    if (replaced) {
        return true;
    }
    replaced = true;
    // The line keeps its own spelling of the key, blanks and quotes included: the matcher left the
    // text before the line's first "=" in the copy. A line without "=", or one that starts with "=",
    // has no such text and gets the caller's key.
    const size_t keyLength = strlen(copy.get());
    const char *keyText = keyLength > 0 && line[keyLength] == '=' ? copy.get() : key;
    return fprintf(out, fmt, keyText, value) >= 0;
}

// Opens the present file for reading, through a symbolic link at the name: a settings file reached
// through a link keeps its other keys. A FIFO must not hold the caller until some writer came; it is
// refused below like a directory.
kest::UniqueFile OpenOld(const char *path)
{
    kest::UniqueFd fd(open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    return kest::StreamOf(fd, "r");
}

// The permission bits a file created by this process gets. The mask can only be read by setting
// it; it is put back at once (the programs that write these files run as one thread).
mode_t CreationMode()
{
    const mode_t mask = umask(0);
    umask(mask);
    return 0666 & ~mask;
}

// Writes the new content beside the file and renames it over the path, which replaces a link at
// the path and leaves what it leads to unchanged. `old` is the present file (a link's target),
// whose lines, owner and mode the new one keeps: what root copies out of a file stays as readable
// as it was. Without it (a link that leads nowhere stood at the name) the new file holds the one
// line, with the owner and mode of a file this process creates.
int RewriteFile(FILE *old, const char *path, const char *key, const char *value, const char *fmt)
{
    struct stat status {};
    if (old != nullptr) {
        if (fstat(fileno(old), &status) != 0) {
            ZEMRA_SET_ERR(ZEMRA_ERR_STAT);
            return -1;
        }
        if (!S_ISREG(status.st_mode)) {
            ZEMRA_SET_ERR(ZEMRA_ERR_OPEN);
            return -1;
        }
    }

    // Beside the file, so that the rename stays within one file system.
    std::string tempName = std::string(path) + ".XXXXXX";
    PendingFile temp;
    kest::UniqueFd fd(mkstemp(tempName.data()));
    if (!fd) {
        ZEMRA_SET_ERR(ZEMRA_ERR_OPEN);
        return -1;
    }
    temp.name = tempName;
    temp.stream = kest::StreamOf(fd, "w");
    if (!temp.stream) {
        ZEMRA_SET_ERR(ZEMRA_ERR_OPEN);
        return -1;
    }
    FILE *out = temp.stream.get();

    bool replaced = false;
    bool endsWithNewline = true;
    kest::LineBuffer line;
    ssize_t length;
    while (old != nullptr && (length = line.Read(old)) != -1) {
        endsWithNewline = line.data[length - 1] == '\n';
        if (!CopyLine(out, line.data, static_cast<size_t>(length), key, value, fmt, replaced)) {
            ZEMRA_SET_ERR(ZEMRA_ERR_WRITE);
            return -1;
        }
    }
    if (old != nullptr && !feof(old)) {
        ZEMRA_SET_ERR(ZEMRA_ERR_WRITE);
        return -1;
    }
    if (!replaced) {
        if ((!endsWithNewline && fputc('\n', out) == EOF) || fprintf(out, fmt, key, value) < 0) {
            ZEMRA_SET_ERR(ZEMRA_ERR_WRITE);
            return -1;
        }
    }

    // Owner and mode before the sync, so that what reaches the disk is the finished file. The owner
    // goes first: changing it clears the set-id bits that the mode then puts back.
    const bool owned = old == nullptr || fchown(fileno(out), status.st_uid, status.st_gid) == 0;
    const mode_t mode = old != nullptr ? status.st_mode & 07777 : CreationMode();
    if (fflush(out) != 0 || !owned || fchmod(fileno(out), mode) != 0 || fsync(fileno(out)) != 0) {
        ZEMRA_SET_ERR(ZEMRA_ERR_WRITE);
        return -1;
    }
    if (fclose(temp.stream.release()) != 0) {
        ZEMRA_SET_ERR(ZEMRA_ERR_WRITE);
        return -1;
    }
    if (rename(temp.name.c_str(), path) != 0) {
        ZEMRA_SET_ERR(ZEMRA_ERR_RENAME);
        return -1;
    }
    temp.renamed = true;
    return 1;
}

}  // namespace

int ZEMRAFileSetKeyValue(const char *path, const char *key, const char *value, const char *fmt)
{
    if (path == nullptr || key == nullptr || value == nullptr) {
        ZEMRA_SET_ERR(ZEMRA_ERR_BAD_PARAMETER);
        return -1;
    }
    if (fmt == nullptr) {
        fmt = kDefaultLineFormat;
    }
    // The old file stays open until the rename: its content, owner and mode are those of one file.
    kest::UniqueFile old = OpenOld(path);
    if (!old && errno == ENOENT) {
        const int created = CreateMissingFile(path, key, value, fmt);
        if (created != kNameTaken) {
            return created;
        }
        old = OpenOld(path);
    }
    // A link to nothing (dangling, or a loop of links): the rename replaces the link itself, and
    // nothing is created where it points.
    if (!old && (errno == ENOENT || errno == ELOOP)) {
        return RewriteFile(nullptr, path, key, value, fmt);
    }
    // Only a missing file is created: one that exists but cannot be read must not lose its content.
    if (!old) {
        ZEMRA_SET_ERR(ZEMRA_ERR_OPEN);
        return -1;
    }
    return RewriteFile(old.get(), path, key, value, fmt);
}
