// Small file, mount and process helpers of the appliance's set-up.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "appliance_internal.h"

namespace kest::sim::detail {

void ThrowErrno(const std::string &what) { throw SetupError(what + ": " + strerror(errno)); }

void MkdirP(const std::string &path, mode_t mode)
{
    if (path.empty()) return;
    size_t pos = 0;
    while (pos != std::string::npos) {
        pos = path.find('/', pos + 1);
        std::string part = path.substr(0, pos);
        if (part.empty()) continue;
        if (mkdir(part.c_str(), mode) != 0 && errno != EEXIST) ThrowErrno("mkdir " + part);
    }
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) throw SetupError("not a directory: " + path);
}

void WriteFile(const std::string &path, const std::string &content, mode_t mode)
{
    auto slash = path.rfind('/');
    if (slash != std::string::npos && slash > 0) MkdirP(path.substr(0, slash));
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd < 0) ThrowErrno("create " + path);
    if (!WriteAll(fd, content.data(), content.size())) {
        int saved = errno;
        close(fd);
        errno = saved;
        ThrowErrno("write " + path);
    }
    // The mode is the declared one, whatever the umask.
    if (fchmod(fd, mode) != 0) {
        int saved = errno;
        close(fd);
        errno = saved;
        ThrowErrno("chmod " + path);
    }
    close(fd);
}

namespace {

bool ReadOpened(int fd, std::string &content)
{
    content.clear();
    // A file's size known beforehand spares the copies of a string that grows 64 KiB at a time
    // (flash images and boot files are read several times a test).
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) content.reserve(static_cast<size_t>(st.st_size));
    char buf[65536];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            close(fd);
            return false;
        }
        if (n == 0) break;
        content.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return true;
}

}  // namespace

bool ReadFile(const std::string &path, std::string &content)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    return ReadOpened(fd, content);
}

bool ReadRegularFile(const std::string &path, std::string &content)
{
    // Opening a FIFO for reading would wait for a writer that never comes.
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return false;
    }
    return ReadOpened(fd, content);
}

std::string ReadFd(int fd)
{
    std::string content;
    if (fd < 0) return content;
    char buf[65536];
    off_t off = 0;
    for (;;) {
        ssize_t n = pread(fd, buf, sizeof buf, off);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        content.append(buf, static_cast<size_t>(n));
        off += n;
    }
    return content;
}

void Mount(const std::string &source, const std::string &target, const char *type, unsigned long flags,
           const std::string &data)
{
    if (mount(source.c_str(), target.c_str(), type, flags, data.empty() ? nullptr : data.c_str()) != 0)
        ThrowErrno("mount " + std::string(type ? type : "") + " " + source + " on " + target);
}

void RemountReadOnly(const std::string &target)
{
    // A bind remount sets every per-mount flag at once: keep the ones the mount already has.
    struct statvfs sv;
    if (statvfs(target.c_str(), &sv) != 0) ThrowErrno("statvfs " + target);
    unsigned long flags = MS_REMOUNT | MS_BIND | MS_RDONLY;
    if (sv.f_flag & ST_NOSUID) flags |= MS_NOSUID;
    if (sv.f_flag & ST_NODEV) flags |= MS_NODEV;
    if (sv.f_flag & ST_NOEXEC) flags |= MS_NOEXEC;
    if (sv.f_flag & ST_NOATIME) flags |= MS_NOATIME;
    if (sv.f_flag & ST_NODIRATIME) flags |= MS_NODIRATIME;
    if (sv.f_flag & ST_RELATIME) flags |= MS_RELATIME;
    Mount("", target, nullptr, flags);
}

void BindMount(const std::string &source, const std::string &target, bool read_only)
{
    Mount(source, target, nullptr, MS_BIND | MS_REC);
    if (read_only) RemountReadOnly(target);
}

void RunTool(const std::vector<std::string> &argv)
{
    // Its output goes to a memory file rather than a pipe: nothing it leaves running can hold
    // the read open.
    const int output_fd = memfd_create("tool-output", MFD_CLOEXEC);
    if (output_fd < 0) ThrowErrno("memfd_create");
    const int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ProgramIo io;
    io.in = null;
    io.out = output_fd;
    io.err = output_fd;
    io.unblock_signals = true;
    const int status = RunProgram(argv, io);
    const int saved = errno;
    if (null >= 0) close(null);
    const std::string output = ReadFd(output_fd);
    close(output_fd);
    errno = saved;
    if (status == -1) ThrowErrno("run " + argv[0]);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::string line;
        for (const auto &a : argv) line += (line.empty() ? "" : " ") + a;
        throw SetupError(line + " failed (status " + std::to_string(status) + "): " + output);
    }
}

void CheckAppliancePath(const std::string &path)
{
    if (path.empty() || path[0] != '/') throw SetupError("not an absolute path: \"" + path + "\"");
    size_t pos = 0;
    while (pos < path.size()) {
        size_t next = path.find('/', pos + 1);
        std::string part = path.substr(pos + 1, next == std::string::npos ? std::string::npos : next - pos - 1);
        if (part == "..") throw SetupError("path climbs out with \"..\": \"" + path + "\"");
        pos = next;
    }
}

void WriteRecord(int fd, RecordType type, const std::string &data)
{
    std::string rec(1, static_cast<char>(type));
    uint32_t len = static_cast<uint32_t>(data.size());
    rec.append(reinterpret_cast<const char *>(&len), sizeof len);
    rec += data;
    // One write per record: a record is never split by another writer.
    WriteAll(fd, rec.data(), rec.size());
}

std::vector<Record> ReadRecords(int fd)
{
    std::string all = ReadFd(fd);
    std::vector<Record> records;
    size_t pos = 0;
    while (pos + 5 <= all.size()) {
        uint32_t len;
        memcpy(&len, all.data() + pos + 1, sizeof len);
        if (pos + 5 + len > all.size()) break;
        records.push_back({static_cast<RecordType>(all[pos]), all.substr(pos + 5, len)});
        pos += 5 + len;
    }
    return records;
}

bool ParseSize(const std::string &text, uint64_t &bytes)
{
    if (text.empty() || !isdigit(static_cast<unsigned char>(text[0]))) return false;
    size_t end = 0;
    unsigned long long value;
    try {
        value = std::stoull(text, &end, 10);
    } catch (...) {
        return false;
    }
    std::string suffix = text.substr(end);
    uint64_t unit = 1;
    if (suffix == "" || suffix == "B")
        unit = 1;
    else if (suffix == "K" || suffix == "k")
        unit = KiB;
    else if (suffix == "M")
        unit = MiB;
    else if (suffix == "G")
        unit = GiB;
    else if (suffix == "T")
        unit = 1024 * GiB;
    else
        return false;
    if (value > UINT64_MAX / unit) return false;
    bytes = value * unit;
    return true;
}

}  // namespace kest::sim::detail
