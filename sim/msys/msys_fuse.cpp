#define FUSE_USE_VERSION 35
#include "msys_fuse.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fuse3/fuse.h>
#include <string_view>
#include <unistd.h>

namespace kest::msyssim {

namespace {

// File handles: the partition number for "mtdN", else one of these.
enum : uint64_t { kLayoutFile = 100, kLogFile, kControlFile };

Driver &TheDriver()
{
    return *static_cast<Driver *>(fuse_get_context()->private_data);
}

int64_t Lookup(const char *path)
{
    std::string_view p(path);
    if (p.size() == 5 && p.substr(0, 4) == "/mtd" && p[4] >= '0' && p[4] < '0' + kPartitions) return p[4] - '0';
    if (p == "/layout") return kLayoutFile;
    if (p == "/log") return kLogFile;
    if (p == "/control") return kControlFile;
    return -1;
}

std::string Text(uint64_t file)
{
    return file == kLayoutFile ? LayoutText(TheDriver().layout()) : TheDriver().LogText();
}

void *Init(fuse_conn_info *conn, fuse_config *cfg)
{
    // Every read and write must reach the driver, and a re-laid partition must show its size at once.
    cfg->direct_io = 1;
    cfg->kernel_cache = 0;
    cfg->attr_timeout = 0;
    cfg->entry_timeout = 0;
    cfg->negative_timeout = 0;
    conn->max_write = 1 << 20;
    conn->max_read = 1 << 20;
    conn->max_readahead = 0;
    return fuse_get_context()->private_data;
}

int GetAttr(const char *path, struct stat *st, fuse_file_info *)
{
    memset(st, 0, sizeof *st);
    if (strcmp(path, "/") == 0) {
        st->st_mode = S_IFDIR | 0755;
        st->st_nlink = 2;
        return 0;
    }
    const int64_t file = Lookup(path);
    if (file < 0) return -ENOENT;
    st->st_nlink = 1;
    if (file < kPartitions) {
        st->st_mode = S_IFREG | 0660;
        st->st_size = static_cast<off_t>(TheDriver().DataLength(static_cast<int>(file)));
    } else if (file == kControlFile) {
        st->st_mode = S_IFREG | 0200;
    } else {
        st->st_mode = S_IFREG | 0444;
        st->st_size = static_cast<off_t>(Text(file).size());
    }
    return 0;
}

int ReadDir(const char *path, void *buf, fuse_fill_dir_t fill, off_t, fuse_file_info *, fuse_readdir_flags)
{
    if (strcmp(path, "/") != 0) return -ENOTDIR;
    for (const char *name : {".", "..", "mtd0", "mtd1", "mtd2", "mtd3", "mtd4", "mtd5", "mtd6", "mtd7", "layout", "log",
                             "control"}) {
        fill(buf, name, nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    }
    return 0;
}

int Open(const char *path, fuse_file_info *fi)
{
    const int64_t file = Lookup(path);
    if (file < 0) return -ENOENT;
    fi->fh = static_cast<uint64_t>(file);
    fi->direct_io = 1;
    fi->keep_cache = 0;
    return file < kPartitions ? TheDriver().Open(static_cast<int>(file), fi->flags) : 0;
}

int Truncate(const char *path, off_t length, fuse_file_info *)
{
    const int64_t file = Lookup(path);
    if (file < 0) return -ENOENT;
    if (file >= kPartitions) return -EACCES;
    return TheDriver().Truncate(static_cast<int>(file), static_cast<uint64_t>(length));
}

int Read(const char *, char *buf, size_t size, off_t offset, fuse_file_info *fi)
{
    if (fi->fh < kPartitions) {
        return static_cast<int>(
            TheDriver().Read(static_cast<int>(fi->fh), offset, reinterpret_cast<uint8_t *>(buf), size));
    }
    if (fi->fh == kControlFile) return -EBADF;
    const std::string text = Text(fi->fh);
    if (static_cast<size_t>(offset) >= text.size()) return 0;
    const size_t n = std::min(size, text.size() - offset);
    memcpy(buf, text.data() + offset, n);
    return static_cast<int>(n);
}

int Write(const char *, const char *buf, size_t size, off_t offset, fuse_file_info *fi)
{
    if (fi->fh < kPartitions) {
        return static_cast<int>(
            TheDriver().Write(static_cast<int>(fi->fh), offset, reinterpret_cast<const uint8_t *>(buf), size));
    }
    if (fi->fh != kControlFile) return -EBADF;
    std::string error;
    if (!TheDriver().Control(std::string(buf, size), &error)) {
        fprintf(stderr, "kest-msyssim: %s\n", error.c_str());
        return -EINVAL;
    }
    return static_cast<int>(size);
}

int Ioctl(const char *, unsigned int cmd, void *, fuse_file_info *fi, unsigned int flags, void *data)
{
    if ((flags & FUSE_IOCTL_DIR) || fi->fh >= kPartitions) return -ENOTTY;
    return TheDriver().Ioctl(static_cast<int>(fi->fh), cmd, data);
}

}  // namespace

int ServeDriver(Driver &driver, const std::string &mountpoint, int ready_fd)
{
    fuse_operations ops{};
    ops.init = Init;
    ops.getattr = GetAttr;
    ops.readdir = ReadDir;
    ops.open = Open;
    ops.truncate = Truncate;
    ops.read = Read;
    ops.write = Write;
    ops.ioctl = Ioctl;

    const char *argv[] = {"kest-msyssim", "-o", "allow_other,max_read=1048576,fsname=kestmsys,subtype=kestmsys"};
    fuse_args args = FUSE_ARGS_INIT(3, const_cast<char **>(argv));
    fuse *f = fuse_new(&args, &ops, sizeof ops, &driver);
    fuse_opt_free_args(&args);
    if (f == nullptr) return 1;
    int rc = 1;
    if (fuse_mount(f, mountpoint.c_str()) == 0) {
        if (fuse_set_signal_handlers(fuse_get_session(f)) == 0) {
            if (ready_fd >= 0) {
                const char ready = 'R';
                (void)!write(ready_fd, &ready, 1);
                close(ready_fd);
            }
            // Single-threaded: the driver's requests and the partitions' reads and writes are served
            // one at a time, as the model expects.
            fuse_loop(f);
            rc = 0;
            fuse_remove_signal_handlers(fuse_get_session(f));
        }
        fuse_unmount(f);
    }
    fuse_destroy(f);
    return rc;
}

}  // namespace kest::msyssim
