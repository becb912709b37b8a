// Small owners for descriptors, streams and heap blocks, so that every early return releases them.
#pragma once
#include <dirent.h>
#include <mntent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace kest {

// Owns a file descriptor; -1 means none.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(const UniqueFd &) = delete;
    UniqueFd &operator=(const UniqueFd &) = delete;
    UniqueFd(UniqueFd &&other) noexcept : fd_(other.release()) {}
    UniqueFd &operator=(UniqueFd &&other) noexcept
    {
        if (this != &other) reset(other.release());
        return *this;
    }
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release()
    {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1)
    {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

struct FileCloser {
    void operator()(FILE *f) const { std::fclose(f); }
};
using UniqueFile = std::unique_ptr<FILE, FileCloser>;

// A stream over fd's descriptor, which the stream then owns. Null when fd holds none (errno is left
// as the open set it) or the stream cannot be made (the descriptor then stays with fd).
inline UniqueFile StreamOf(UniqueFd &fd, const char *mode)
{
    if (!fd) return nullptr;
    UniqueFile file(fdopen(fd.get(), mode));
    if (file) fd.release();
    return file;
}

struct DirCloser {
    void operator()(DIR *dir) const { closedir(dir); }
};
using UniqueDir = std::unique_ptr<DIR, DirCloser>;

// A mount table read through setmntent, which endmntent closes.
struct MountTableCloser {
    void operator()(FILE *table) const { endmntent(table); }
};
using UniqueMountTable = std::unique_ptr<FILE, MountTableCloser>;

struct FreeDeleter {
    void operator()(void *p) const { std::free(p); }
};
template <typename T>
using UniqueMalloc = std::unique_ptr<T, FreeDeleter>;

// The buffer that getline grows; freed on every exit.
struct LineBuffer {
    char *data = nullptr;
    size_t capacity = 0;
    LineBuffer() = default;
    LineBuffer(const LineBuffer &) = delete;
    LineBuffer &operator=(const LineBuffer &) = delete;
    ~LineBuffer() { std::free(data); }
    ssize_t Read(FILE *stream) { return getline(&data, &capacity, stream); }
};

}  // namespace kest
