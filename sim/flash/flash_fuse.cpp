#define FUSE_USE_VERSION 35
#include "flash_fuse.h"

#include <cerrno>
#include <cstring>
#include <fuse3/fuse.h>
#include <string_view>
#include <unistd.h>

namespace kest::flashsim {

namespace {

// File handles: the device number for "mtdN", else one of these.
enum : uint64_t { kWindowsFile = 100, kLogFile, kControlFile };

struct Server {
    Flash *flash;
};

Flash &TheFlash()
{
    fuse_context *context = fuse_get_context();
    Flash &flash = *static_cast<Server *>(context->private_data)->flash;
    flash.SetCaller(context->pid);
    return flash;
}

// The handle for a path, or -1.
int64_t Lookup(const char *path)
{
    std::string_view p(path);
    if (p.size() == 5 && p.substr(0, 4) == "/mtd" && p[4] >= '0' && p[4] < '0' + kDeviceCount) return p[4] - '0';
    if (p == "/windows") return kWindowsFile;
    if (p == "/log") return kLogFile;
    if (p == "/control") return kControlFile;
    return -1;
}

std::string Text(uint64_t file)
{
    return file == kWindowsFile ? TheFlash().WindowsText() : TheFlash().LogText();
}

void *Init(fuse_conn_info *conn, fuse_config *cfg)
{
    // Every read and write must reach the flash, and a moved window must show its new size at once.
    cfg->direct_io = 1;
    cfg->kernel_cache = 0;
    cfg->attr_timeout = 0;
    cfg->entry_timeout = 0;
    cfg->negative_timeout = 0;
    // Large requests keep dd of a whole partition fast.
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
    if (file < kDeviceCount) {
        st->st_mode = S_IFREG | 0660;
        st->st_size = TheFlash().window(static_cast<int>(file)).size;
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
    for (const char *name : {".", "..", "mtd0", "mtd1", "mtd2", "mtd3", "mtd4", "mtd5", "windows", "log", "control"}) {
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
    return file < kDeviceCount ? TheFlash().Open(static_cast<int>(file), fi->flags) : 0;
}

// dd opens its output with O_TRUNC: a device node ignores that, and so does the flash.
int Truncate(const char *path, off_t, fuse_file_info *)
{
    return Lookup(path) < 0 ? -ENOENT : 0;
}

int Read(const char *, char *buf, size_t size, off_t offset, fuse_file_info *fi)
{
    if (fi->fh < kDeviceCount) {
        return static_cast<int>(
            TheFlash().Read(static_cast<int>(fi->fh), offset, reinterpret_cast<uint8_t *>(buf), size));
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
    if (fi->fh < kDeviceCount) {
        return static_cast<int>(
            TheFlash().Write(static_cast<int>(fi->fh), offset, reinterpret_cast<const uint8_t *>(buf), size));
    }
    if (fi->fh != kControlFile) return -EBADF;
    // One or more whole command lines per write.
    std::string error;
    if (!TheFlash().Control(std::string(buf, size), &error)) {
        fprintf(stderr, "kest-flashsim: %s\n", error.c_str());
        return -EINVAL;
    }
    return static_cast<int>(size);
}

int Ioctl(const char *, unsigned int cmd, void *, fuse_file_info *fi, unsigned int flags, void *data)
{
    if ((flags & FUSE_IOCTL_DIR) || fi->fh >= kDeviceCount) return -ENOTTY;
    return TheFlash().Ioctl(static_cast<int>(fi->fh), cmd, data);
}

}  // namespace

int ServeFlash(Flash &flash, const std::string &mountpoint, int ready_fd)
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

    Server server{&flash};
    const char *argv[] = {"kest-flashsim", "-o", "allow_other,max_read=1048576,fsname=kestflash,subtype=kestflash"};
    fuse_args args = FUSE_ARGS_INIT(3, const_cast<char **>(argv));
    fuse *f = fuse_new(&args, &ops, sizeof ops, &server);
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
            // The loop also ends on SIGTERM, which is how the tests and the appliance stop the flash.
            fuse_loop(f);
            rc = 0;
            fuse_remove_signal_handlers(fuse_get_session(f));
        }
        fuse_unmount(f);
    }
    fuse_destroy(f);
    return rc;
}

}  // namespace kest::flashsim
