#include "mtd_fuse.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "fuse_serve.h"

namespace kest::sim {

namespace {

struct Server {
    MtdDriverFiles *driver;
    const MtdServe *serve;
};

// File handles: the device number for "mtdN", kControlFile, or kFirstText + the text's index.
constexpr uint64_t kControlFile = 100;
constexpr uint64_t kFirstText = 101;

Server &TheServer() { return *static_cast<Server *>(fuse_get_context()->private_data); }

MtdDriverFiles &TheDriver()
{
    fuse_context *context = fuse_get_context();
    MtdDriverFiles &driver = *static_cast<Server *>(context->private_data)->driver;
    driver.SetCaller(context->pid);
    return driver;
}

bool IsDevice(uint64_t file) { return file < static_cast<uint64_t>(TheServer().serve->devices); }

// The handle for a path, or -1.
int64_t Lookup(const char *path)
{
    const MtdServe &serve = *TheServer().serve;
    std::string_view p(path);
    if (p.size() == 5 && p.substr(0, 4) == "/mtd" && p[4] >= '0' && p[4] < '0' + serve.devices) return p[4] - '0';
    if (p == "/control") return kControlFile;
    for (size_t i = 0; i < serve.texts.size(); ++i) {
        if (p.substr(1) == serve.texts[i].first) return static_cast<int64_t>(kFirstText + i);
    }
    return -1;
}

std::string Text(uint64_t file)
{
    TheDriver();  // the text is the driver's state, read on behalf of the caller
    return TheServer().serve->texts[file - kFirstText].second();
}

void *Init(fuse_conn_info *conn, fuse_config *cfg)
{
    // Every read and write must reach the driver, and a moved or re-laid partition must show its
    // new size at once; large requests keep dd of a whole partition fast.
    void *data = UncachedInit(conn, cfg);
    conn->max_write = 1 << 20;
    conn->max_read = 1 << 20;
    return data;
}

int GetAttr(const char *path, struct stat *st, fuse_file_info *)
{
    if (StatRoot(path, st)) return 0;
    const int64_t file = Lookup(path);
    if (file < 0) return -ENOENT;
    st->st_nlink = 1;
    if (IsDevice(file)) {
        st->st_mode = S_IFREG | 0660;
        st->st_size = static_cast<off_t>(TheDriver().DeviceSize(static_cast<int>(file)));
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
    const MtdServe &serve = *TheServer().serve;
    std::vector<std::string> names = {".", ".."};
    for (int dev = 0; dev < serve.devices; ++dev) names.push_back("mtd" + std::to_string(dev));
    for (const auto &text : serve.texts) names.push_back(text.first);
    names.push_back("control");
    for (const std::string &name : names) fill(buf, name.c_str(), nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    return 0;
}

int Open(const char *path, fuse_file_info *fi)
{
    const int64_t file = Lookup(path);
    if (file < 0) return -ENOENT;
    fi->fh = static_cast<uint64_t>(file);
    fi->direct_io = 1;
    fi->keep_cache = 0;
    return IsDevice(file) ? TheDriver().Open(static_cast<int>(file), fi->flags) : 0;
}

int Truncate(const char *path, off_t length, fuse_file_info *)
{
    const int64_t file = Lookup(path);
    if (file < 0) return -ENOENT;
    if (!IsDevice(file)) return TheServer().serve->truncate_other;
    return TheDriver().Truncate(static_cast<int>(file), static_cast<uint64_t>(length));
}

int Read(const char *, char *buf, size_t size, off_t offset, fuse_file_info *fi)
{
    if (IsDevice(fi->fh)) {
        return static_cast<int>(
            TheDriver().Read(static_cast<int>(fi->fh), offset, reinterpret_cast<uint8_t *>(buf), size));
    }
    if (fi->fh == kControlFile) return -EBADF;
    const std::string text = Text(fi->fh);
    // Compared as 64-bit: a 32-bit size_t would cut an offset past 4 GiB down to one inside the text.
    if (offset < 0 || static_cast<uint64_t>(offset) >= text.size()) return 0;
    const size_t at = static_cast<size_t>(offset);
    const size_t n = std::min(size, text.size() - at);
    memcpy(buf, text.data() + at, n);
    return static_cast<int>(n);
}

int Write(const char *, const char *buf, size_t size, off_t offset, fuse_file_info *fi)
{
    if (IsDevice(fi->fh)) {
        return static_cast<int>(
            TheDriver().Write(static_cast<int>(fi->fh), offset, reinterpret_cast<const uint8_t *>(buf), size));
    }
    if (fi->fh != kControlFile) return -EBADF;
    // One or more whole command lines per write.
    std::string error;
    if (!TheDriver().Control(std::string(buf, size), &error)) {
        fprintf(stderr, "%s: %s\n", TheServer().serve->program, error.c_str());
        return -EINVAL;
    }
    return static_cast<int>(size);
}

int Ioctl(const char *, unsigned int cmd, void *, fuse_file_info *fi, unsigned int flags, void *data)
{
    if ((flags & FUSE_IOCTL_DIR) || !IsDevice(fi->fh)) return -ENOTTY;
    return TheDriver().Ioctl(static_cast<int>(fi->fh), cmd, data);
}

}  // namespace

int ServeMtdFiles(MtdDriverFiles &driver, const MtdServe &serve, const std::string &mountpoint, int ready_fd)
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

    Server server{&driver, &serve};
    FuseMount mount;
    mount.program = serve.program;
    mount.options = std::string("allow_other,max_read=1048576,fsname=") + serve.fsname + ",subtype=" + serve.fsname;
    // The loop also ends on SIGTERM, which is how the tests and the appliance stop a driver.
    return ServeFuse(mount, ops, &server, mountpoint, ready_fd);
}

}  // namespace kest::sim
