// kest-cut-file: runs a program, and everything it starts, with each write into a file of one
// block device's file system (the eMMC boot partition) stopped on its way in (seccomp user
// notification): the write is noted, then goes on unchanged, or, at the cut, only its first bytes
// land and the program's whole process group is killed, as a power cut in the middle of a file's
// copy leaves the file: what was written stays, the rest never comes.
//
//     kest-cut-file --device /dev/sda4 [--log FILE] [--cut NAME:COPY:BYTES] -- PROGRAM [ARG]...
//
// A copy of a file is the writes from one that starts at its offset 0 to the next such one: COPY 1
// is the first time the file NAME (its last path component) is written from its start (the
// install's "cp"), COPY 2 the next (a restore). The cut leaves exactly BYTES bytes of that copy
// written. The log gets one line per write into a file of the device, "NAME COPY OFFSET LENGTH",
// and "cut NAME COPY BYTES" at the cut. Run it as a process group's leader (setsid): the cut kills
// that group, this program with it (exit status 137 for the caller). Without a cut it exits with
// the program's status, or dies by the signal that ended the program.
//
// Only write, pwrite64, writev, pwritev and pwritev2 are watched: cp's copy_file_range from the
// volume's file system to the boot partition's fails with EXDEV and cp then writes.
#include <fcntl.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <seccomp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

constexpr const char *kUsage =
    "usage: kest-cut-file --device DEV [--log FILE] [--cut NAME:COPY:BYTES] -- PROGRAM [ARG]...\n";

struct Cut {
    std::string name;
    long copy = 0;
    unsigned long long bytes = 0;
};

[[noreturn]] void Die(const std::string &why)
{
    fprintf(stderr, "kest-cut-file: %s\n", why.c_str());
    _exit(125);
}

bool ParseCut(const std::string &text, Cut *cut)
{
    const size_t a = text.find(':'), b = text.rfind(':');
    if (a == std::string::npos || a == 0 || b == a) return false;
    char *end = nullptr;
    cut->name = text.substr(0, a);
    cut->copy = strtol(text.c_str() + a + 1, &end, 10);
    if (end != text.c_str() + b || cut->copy < 1) return false;
    cut->bytes = strtoull(text.c_str() + b + 1, &end, 10);
    return *end == '\0' && b + 1 < text.size();
}

// A one-byte message with room for one descriptor, as the listener is handed from the child to
// the parent.
struct DescriptorMessage {
    char byte = 0;
    iovec iov{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr msg{};

    DescriptorMessage()
    {
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
    }
    DescriptorMessage(const DescriptorMessage &) = delete;
    DescriptorMessage &operator=(const DescriptorMessage &) = delete;
};

// The child's side: the filter, its listener handed to the parent over `sock`, then the program.
[[noreturn]] void RunWatched(int sock, char **argv)
{
    scmp_filter_ctx ctx = seccomp_init(SCMP_ACT_ALLOW);
    if (!ctx) Die("seccomp_init failed");
    for (int nr : {SCMP_SYS(write), SCMP_SYS(pwrite64), SCMP_SYS(writev), SCMP_SYS(pwritev), SCMP_SYS(pwritev2)}) {
        if (seccomp_rule_add(ctx, SCMP_ACT_NOTIFY, nr, 0) != 0) Die("seccomp rule failed");
    }
    if (seccomp_load(ctx) != 0) Die("seccomp_load failed");
    const int listener = seccomp_notify_fd(ctx);
    if (listener < 0) Die("no seccomp listener");
    DescriptorMessage message;
    cmsghdr *c = CMSG_FIRSTHDR(&message.msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    memcpy(CMSG_DATA(c), &listener, sizeof(int));
    if (sendmsg(sock, &message.msg, 0) != 1) Die("cannot hand the listener over");
    close(listener);
    close(sock);
    seccomp_release(ctx);
    execvp(argv[0], argv);
    Die(std::string("cannot run ") + argv[0] + ": " + strerror(errno));
}

int ReceiveListener(int sock)
{
    DescriptorMessage message;
    if (recvmsg(sock, &message.msg, MSG_CMSG_CLOEXEC) != 1) return -1;
    cmsghdr *c = CMSG_FIRSTHDR(&message.msg);
    if (c == nullptr || c->cmsg_type != SCM_RIGHTS) return -1;
    int fd = -1;
    memcpy(&fd, CMSG_DATA(c), sizeof(int));
    return fd;
}

bool ReadMemory(pid_t pid, uint64_t at, void *to, size_t length)
{
    iovec local{to, length};
    iovec remote{reinterpret_cast<void *>(at), length};
    return length == 0 || process_vm_readv(pid, &local, 1, &remote, 1, 0) == static_cast<ssize_t>(length);
}

// The file position of the caller's descriptor, from /proc.
bool Position(pid_t pid, int fd, unsigned long long *pos)
{
    const std::string path = "/proc/" + std::to_string(pid) + "/fdinfo/" + std::to_string(fd);
    FILE *f = fopen(path.c_str(), "re");
    if (f == nullptr) return false;
    bool found = false;
    char line[256];
    while (!found && fgets(line, sizeof line, f) != nullptr) found = sscanf(line, "pos: %llu", pos) == 1;
    fclose(f);
    return found;
}

// One stopped write: the descriptor, where it writes and what.
struct Write {
    int fd = -1;
    unsigned long long at = 0;
    std::vector<iovec> parts;  // in the caller's memory
    unsigned long long length = 0;
};

bool Describe(const seccomp_notif &req, Write *w)
{
    const long nr = req.data.nr;
    const pid_t pid = static_cast<pid_t>(req.pid);
    w->fd = static_cast<int>(req.data.args[0]);
    const bool gathered = nr == SCMP_SYS(writev) || nr == SCMP_SYS(pwritev) || nr == SCMP_SYS(pwritev2);
    const bool explicitAt = nr == SCMP_SYS(pwrite64) || nr == SCMP_SYS(pwritev) ||
                            (nr == SCMP_SYS(pwritev2) && static_cast<int64_t>(req.data.args[3]) != -1);
    if (explicitAt) {
        w->at = req.data.args[3];
    } else if (!Position(pid, w->fd, &w->at)) {
        return false;
    }
    if (!gathered) {
        w->parts.push_back({reinterpret_cast<void *>(req.data.args[1]), static_cast<size_t>(req.data.args[2])});
    } else {
        const size_t count = static_cast<size_t>(req.data.args[2]);
        if (count > IOV_MAX) return false;
        w->parts.resize(count);
        if (!ReadMemory(pid, req.data.args[1], w->parts.data(), count * sizeof(iovec))) return false;
    }
    for (const iovec &p : w->parts) w->length += p.iov_len;
    return true;
}

// Writes the first `bytes` bytes of the caller's write itself, into the same file at the same place.
bool WriteFirst(pid_t pid, const Write &w, unsigned long long bytes)
{
    const std::string path = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(w.fd);
    const int out = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (out < 0) return false;
    unsigned long long at = w.at;
    bool ok = true;
    for (const iovec &p : w.parts) {
        if (bytes == 0) break;
        const size_t n = static_cast<size_t>(std::min<unsigned long long>(bytes, p.iov_len));
        std::vector<char> data(n);
        ok = ok && ReadMemory(pid, reinterpret_cast<uint64_t>(p.iov_base), data.data(), n) &&
             pwrite(out, data.data(), n, static_cast<off_t>(at)) == static_cast<ssize_t>(n);
        at += n;
        bytes -= n;
    }
    close(out);
    return ok;
}

}  // namespace

int main(int argc, char **argv)
{
    std::string device, logPath;
    Cut cut;
    bool cutting = false;
    int i = 1;
    for (; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--") {
            ++i;
            break;
        }
        if (arg == "--device" && i + 1 < argc) {
            device = argv[++i];
        } else if (arg == "--log" && i + 1 < argc) {
            logPath = argv[++i];
        } else if (arg == "--cut" && i + 1 < argc && ParseCut(argv[i + 1], &cut)) {
            cutting = true;
            ++i;
        } else {
            fputs(kUsage, stderr);
            return 2;
        }
    }
    if (device.empty() || i >= argc) {
        fputs(kUsage, stderr);
        return 2;
    }
    struct stat st {};
    if (stat(device.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) Die(device + " is no block device");
    const dev_t watched = st.st_rdev;
    FILE *log = logPath.empty() ? nullptr : fopen(logPath.c_str(), "ae");
    if (!logPath.empty() && log == nullptr) Die("cannot open " + logPath);

    int pair[2];
    if (socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair) != 0) Die("socketpair failed");
    const pid_t child = fork();
    if (child < 0) Die("fork failed");
    if (child == 0) {
        close(pair[0]);
        RunWatched(pair[1], argv + i);
    }
    close(pair[1]);
    const int listener = ReceiveListener(pair[0]);
    close(pair[0]);

    std::map<std::string, long> copies;
    bool cutDone = false;
    seccomp_notif *req = nullptr;
    seccomp_notif_resp *resp = nullptr;
    if (listener >= 0 && seccomp_notify_alloc(&req, &resp) != 0) Die("seccomp_notify_alloc failed");
    for (;;) {
        if (listener < 0) break;
        pollfd p{listener, POLLIN, 0};
        if (poll(&p, 1, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        // Every process under the filter has ended.
        if ((p.revents & POLLIN) == 0) break;
        memset(req, 0, sizeof *req);
        if (seccomp_notify_receive(listener, req) != 0) continue;  // its caller was killed meanwhile
        const pid_t pid = static_cast<pid_t>(req->pid);
        Write w;
        struct stat file {};
        const std::string fdPath = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(req->data.args[0]);
        char target[4096] = {};
        if (stat(fdPath.c_str(), &file) == 0 && S_ISREG(file.st_mode) && file.st_dev == watched &&
            readlink(fdPath.c_str(), target, sizeof target - 1) > 0 && Describe(*req, &w) && w.length > 0) {
            std::string name = target;
            name = name.substr(name.find_last_of('/') + 1);
            if (w.at == 0) ++copies[name];
            const long copy = copies[name];
            if (log) fprintf(log, "%s %ld %llu %llu\n", name.c_str(), copy, w.at, w.length);
            if (cutting && name == cut.name && copy == cut.copy && w.at <= cut.bytes && w.at + w.length > cut.bytes) {
                // The power cut: the bytes before it are on the file, then the whole group goes.
                const bool torn = WriteFirst(pid, w, cut.bytes - w.at);
                if (log) {
                    fprintf(log, "cut %s %ld %llu%s\n", name.c_str(), copy, cut.bytes, torn ? "" : " (not written)");
                    fflush(log);
                }
                kill(-getpgid(pid), SIGKILL);
                kill(pid, SIGKILL);
                // Left unanswered: the killed write never reaches the file.
                cutDone = true;
                continue;
            }
            if (log) fflush(log);
        }
        resp->id = req->id;
        resp->val = 0;
        resp->error = 0;
        resp->flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
        seccomp_notify_respond(listener, resp);
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    // Outside the killed group (not started by setsid), this program still ends as the cut's victim.
    if (cutDone) raise(SIGKILL);
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    signal(WTERMSIG(status), SIG_DFL);
    raise(WTERMSIG(status));
    return 128 + WTERMSIG(status);
}
