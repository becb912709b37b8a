// The progress record: "/tmp/update.progress" served by a one-file FUSE file system whose bytes
// live in a memory file, bound over a regular file of the appliance's /tmp. Every write reaches the
// server as one request, so each write is appended to the record the moment it is made; polling
// the file would miss lines that follow each other within microseconds.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <cstdio>
#include <ctime>
#include <new>

#include "appliance_internal.h"
#include "fuse_serve.h"

namespace kest::sim::detail {

// Shared by the server and the init: whether the file was ever opened for writing, and its
// attributes as the command set them.
struct ProgressState {
    std::atomic<int> created;
    std::atomic<int> cut;  // the power cut was made
    std::atomic<unsigned> mode;
    std::atomic<long> mtime_sec, mtime_nsec;
};

namespace {

constexpr const char *kFileName = "/progress";

struct Server {
    int content;
    int record;
    ProgressState *state;
    std::string cut_at;
};

Server &TheServer() { return *static_cast<Server *>(fuse_get_context()->private_data); }

void Touch(ProgressState *state)
{
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    state->mtime_sec = now.tv_sec;
    state->mtime_nsec = now.tv_nsec;
}

int GetAttr(const char *path, struct stat *st, fuse_file_info *)
{
    if (StatRoot(path, st)) return 0;
    if (strcmp(path, kFileName) != 0) return -ENOENT;
    Server &s = TheServer();
    struct stat content;
    if (fstat(s.content, &content) != 0) return -errno;
    st->st_mode = S_IFREG | (s.state->mode & 07777);
    st->st_nlink = 1;
    st->st_size = content.st_size;
    st->st_blocks = content.st_blocks;
    st->st_mtim.tv_sec = s.state->mtime_sec;
    st->st_mtim.tv_nsec = s.state->mtime_nsec;
    st->st_ctim = st->st_mtim;
    st->st_atim = st->st_mtim;
    return 0;
}

int ReadDir(const char *path, void *buf, fuse_fill_dir_t fill, off_t, fuse_file_info *, fuse_readdir_flags)
{
    if (strcmp(path, "/") != 0) return -ENOTDIR;
    for (const char *name : {".", "..", kFileName + 1})
        fill(buf, name, nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    return 0;
}

int Open(const char *path, fuse_file_info *fi)
{
    if (strcmp(path, kFileName) != 0) return -ENOENT;
    fi->direct_io = 1;
    if ((fi->flags & O_ACCMODE) != O_RDONLY) TheServer().state->created = 1;
    return 0;
}

int Read(const char *, char *buf, size_t size, off_t offset, fuse_file_info *)
{
    ssize_t n = pread(TheServer().content, buf, size, offset);
    return n < 0 ? -errno : static_cast<int>(n);
}

// The writer's whole group goes, so that nothing it started outlives the cut; never this
// server's own group (the appliance's).
bool PowerCut(const Server &s, const char *buf, size_t size)
{
    if (s.cut_at.empty() || s.state->cut || size < s.cut_at.size() ||
        s.cut_at.compare(0, s.cut_at.size(), buf, s.cut_at.size()) != 0)
        return false;
    const pid_t group = getpgid(fuse_get_context()->pid);
    if (group <= 0 || group == getpgrp() || kill(-group, SIGKILL) != 0) return false;
    s.state->cut = 1;
    return true;
}

int Write(const char *, const char *buf, size_t size, off_t offset, fuse_file_info *)
{
    Server &s = TheServer();
    if (PowerCut(s, buf, size)) return -EIO;
    size_t done = 0;
    while (done < size) {
        ssize_t n = pwrite(s.content, buf + done, size - done, offset + static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return done ? static_cast<int>(done) : -errno;
        done += static_cast<size_t>(n);
    }
    s.state->created = 1;
    Touch(s.state);
    // When the write came, on the clock the flash simulator's log is timed by: whoever judges a run
    // can tell which calls of the flash came before it.
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    char when[40];
    snprintf(when, sizeof when, "%lld.%09ld", static_cast<long long>(now.tv_sec), now.tv_nsec);
    WriteRecord(s.record, RecordType::kProgressTime, when);
    WriteRecord(s.record, RecordType::kProgress, std::string(buf, size));
    return static_cast<int>(size);
}

int Truncate(const char *path, off_t size, fuse_file_info *)
{
    if (strcmp(path, kFileName) != 0) return -ENOENT;
    Server &s = TheServer();
    if (ftruncate(s.content, size) != 0) return -errno;
    s.state->created = 1;
    Touch(s.state);
    return 0;
}

int Chmod(const char *path, mode_t mode, fuse_file_info *)
{
    if (strcmp(path, kFileName) != 0) return -ENOENT;
    TheServer().state->mode = mode & 07777;
    return 0;
}

int Chown(const char *path, uid_t, gid_t, fuse_file_info *) { return strcmp(path, kFileName) == 0 ? 0 : -ENOENT; }

int Utimens(const char *path, const struct timespec tv[2], fuse_file_info *)
{
    if (strcmp(path, kFileName) != 0) return -ENOENT;
    ProgressState *state = TheServer().state;
    if (tv == nullptr || tv[1].tv_nsec == UTIME_NOW) {
        Touch(state);
    } else if (tv[1].tv_nsec != UTIME_OMIT) {
        state->mtime_sec = tv[1].tv_sec;
        state->mtime_nsec = tv[1].tv_nsec;
    }
    return 0;
}

[[noreturn]] void Serve(const std::string &mountpoint, Server server, int ready)
{
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);

    fuse_operations ops{};
    // Each write must reach the server, and a size just written must be seen at once.
    ops.init = UncachedInit;
    ops.getattr = GetAttr;
    ops.readdir = ReadDir;
    ops.open = Open;
    ops.read = Read;
    ops.write = Write;
    ops.truncate = Truncate;
    ops.chmod = Chmod;
    ops.chown = Chown;
    ops.utimens = Utimens;
    // No flock operation: the kernel then keeps flock() locks itself, as on a regular file.
    FuseMount mount;
    mount.program = "kest-progress";
    mount.options = "allow_other,fsname=kestprogress,subtype=kestprogress";
    // Ends with the appliance: its init kills every process before copying the results out.
    mount.stop_on_signals = false;
    _exit(ServeFuse(mount, ops, &server, mountpoint, ready));
}

}  // namespace

void StartProgressRecord(const std::string &stage, const std::string &path, int record_fd, const std::string &cut_at,
                         ProgressRecord &progress)
{
    progress.content = memfd_create("kest-sim-progress", MFD_CLOEXEC);
    if (progress.content < 0) ThrowErrno("memfd_create");
    void *shared = mmap(nullptr, sizeof(ProgressState), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (shared == MAP_FAILED) ThrowErrno("mmap");
    auto *state = new (shared) ProgressState{};
    state->mode = 0644;
    Touch(state);
    progress.state = state;

    // Something the set-up already put there: a regular file becomes the start of the content;
    // anything else cannot be served like the file the updater creates.
    struct stat st;
    if (lstat(path.c_str(), &st) == 0) {
        if (!S_ISREG(st.st_mode))
            throw SetupError(path + " is no regular file: turn the progress record off to plant it");
        std::string content;
        if (!ReadFile(path, content)) ThrowErrno("read " + path);
        if (pwrite(progress.content, content.data(), content.size(), 0) != static_cast<ssize_t>(content.size()))
            ThrowErrno("write the progress content");
        state->created = 1;
        state->mode = st.st_mode & 07777;
    } else {
        auto slash = path.rfind('/');
        if (slash > 0) MkdirP(path.substr(0, slash));
        WriteFile(path, "");
    }

    const std::string mountpoint = stage + "/progress";
    MkdirP(mountpoint);
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) ThrowErrno("pipe");
    pid_t pid = fork();
    if (pid < 0) ThrowErrno("fork");
    if (pid == 0) {
        close(ready[0]);
        Serve(mountpoint, Server{progress.content, record_fd, state, cut_at}, ready[1]);
    }
    close(ready[1]);
    char byte = 0;
    ssize_t n;
    while ((n = read(ready[0], &byte, 1)) < 0 && errno == EINTR) {
    }
    close(ready[0]);
    if (n != 1) {
        waitpid(pid, nullptr, 0);
        throw SetupError("the progress record's file system could not be mounted");
    }
    progress.server = pid;
    if (mount((mountpoint + kFileName).c_str(), path.c_str(), nullptr, MS_BIND, nullptr) != 0)
        ThrowErrno("bind the progress record over " + path);
}

bool ProgressContent(const ProgressRecord &progress, std::string &content)
{
    if (progress.content < 0 || !progress.state->created) return false;
    content = ReadFd(progress.content);
    return true;
}

mode_t ProgressMode(const ProgressRecord &progress) { return progress.state ? progress.state->mode & 0777 : 0644; }

}  // namespace kest::sim::detail
