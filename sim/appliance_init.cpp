// The appliance's init process: PID 1 of the appliance's PID namespace, alone in its mount and IPC
// namespaces. It builds the root, starts the command, collects the system log while the command
// runs, copies the results out and ends every process of the appliance. When it ends, the kernel
// ends the rest: the mounts go with the namespace and the loop devices detach once their last
// opener is gone.
#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <mntent.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "appliance_internal.h"

namespace kest::sim::detail {

extern int g_failure_fd;

namespace {

// Where this machine's root stays during the set-up, inside the new root; detached before the
// command starts.
constexpr const char *kOldRoot = "/.kest-sim-host";
constexpr const char *kCollectDir = "/.kest-sim-collect";

// Host paths are resolved while the host's root is still ours.
struct HostPaths {
    std::string source_dir, binary_dir, cksum_tool, sfdisk_tool;
    std::vector<std::string> binds;  // resolved BindSpec::host_path, in order
};

std::string Resolve(const std::string &path, const char *what)
{
    char buf[PATH_MAX];
    if (!realpath(path.c_str(), buf)) ThrowErrno(std::string(what) + " " + path);
    return buf;
}

std::string JoinInside(const std::string &base, const std::string &rel)
{
    if (rel.empty()) return base;
    return base + (rel[0] == '/' ? "" : "/") + rel;
}

void CheckSpecPath(const std::string &path)
{
    CheckAppliancePath(path);
    if (path.rfind(kOldRoot, 0) == 0) throw SetupError("reserved path: " + path);
}

void MakeDeviceNodes(const std::string &host)
{
    MkdirP("/dev");
    Mount("dev", "/dev", "tmpfs", MS_NOSUID | MS_NOEXEC, "mode=0755,size=1m");
    for (const char *name : {"null", "zero", "full", "random", "urandom", "tty", "fuse", "loop-control"}) {
        struct stat st;
        std::string source = host + "/dev/" + name;
        if (stat(source.c_str(), &st) != 0 || !S_ISCHR(st.st_mode)) continue;
        std::string node = std::string("/dev/") + name;
        if (mknod(node.c_str(), S_IFCHR | (st.st_mode & 07777), st.st_rdev) != 0) ThrowErrno("mknod " + node);
        chmod(node.c_str(), st.st_mode & 07777);
    }
    struct {
        const char *target, *link;
    } links[] = {{"/proc/self/fd", "/dev/fd"},
                 {"/proc/self/fd/0", "/dev/stdin"},
                 {"/proc/self/fd/1", "/dev/stdout"},
                 {"/proc/self/fd/2", "/dev/stderr"}};
    for (const auto &l : links)
        if (symlink(l.target, l.link) != 0) ThrowErrno(std::string("symlink ") + l.link);
    MkdirP("/dev/shm");
    Mount("shm", "/dev/shm", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777");
    // Terminals of the appliance's own, for an interactive shell and the programs it starts.
    MkdirP("/dev/pts");
    Mount("devpts", "/dev/pts", "devpts", MS_NOSUID | MS_NOEXEC, "newinstance,ptmxmode=0666,mode=0620");
    if (symlink("pts/ptmx", "/dev/ptmx") != 0) ThrowErrno("symlink /dev/ptmx");
}

// The host's programs and libraries, read-only; /usr gets a writable /usr/kest of the appliance's.
void BindHostSystem(const std::string &host, const std::string &stage)
{
    for (const char *name : {"bin", "sbin", "lib", "lib32", "lib64", "libx32", "etc"}) {
        std::string source = host + "/" + name;
        std::string target = std::string("/") + name;
        struct stat st;
        if (lstat(source.c_str(), &st) != 0) continue;
        if (S_ISLNK(st.st_mode)) {
            char link[PATH_MAX];
            ssize_t n = readlink(source.c_str(), link, sizeof link - 1);
            if (n < 0) ThrowErrno("readlink " + source);
            link[n] = '\0';
            if (symlink(link, target.c_str()) != 0) ThrowErrno("symlink " + target);
        } else if (S_ISDIR(st.st_mode)) {
            MkdirP(target);
            BindMount(source, target, true);
        }
    }
    // A read-only overlay whose upper layer only adds the mount point "kest".
    MkdirP(stage + "/usr-extra/kest");
    MkdirP("/usr");
    Mount("overlay", "/usr", "overlay", MS_RDONLY, "lowerdir=" + stage + "/usr-extra:" + host + "/usr");
    Mount("tmpfs", "/usr/kest", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755");
}

// A fresh network namespace has only "lo", and that down; a program that talks to itself over
// 127.0.0.1 expects it up.
void BringUpLoopback()
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) ThrowErrno("socket");
    struct ifreq ifr;
    memset(&ifr, 0, sizeof ifr);
    snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "lo");
    int rc = ioctl(fd, SIOCGIFFLAGS, &ifr);
    if (rc == 0) {
        ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
        rc = ioctl(fd, SIOCSIFFLAGS, &ifr);
    }
    int saved = errno;
    close(fd);
    errno = saved;
    if (rc != 0) ThrowErrno("bring up lo");
}

void MakeAppliancePaths(const ApplianceSpec &setup)
{
    MkdirP("/proc");
    Mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC);
    // The kernel's settings are this machine's, whatever the namespaces: read them, never change them.
    BindMount("/proc/sys", "/proc/sys", true);
    if (access("/proc/sysrq-trigger", F_OK) == 0) BindMount("/proc/sysrq-trigger", "/proc/sysrq-trigger", true);
    MkdirP("/tmp");
    Mount("tmpfs", "/tmp", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777");
    MkdirP("/run");
    Mount("tmpfs", "/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755");
    MkdirP("/run/lock");
    MkdirP("/var");
    Mount("tmpfs", "/var", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755");
    MkdirP("/var/log");
    MkdirP("/var/packages");
    MkdirP("/var/tmp");
    chmod("/var/tmp", 01777);
    if (symlink("/run", "/var/run") != 0) ThrowErrno("symlink /var/run");
    if (symlink("/run/lock", "/var/lock") != 0) ThrowErrno("symlink /var/lock");
    MkdirP("/root", 0700);
    MkdirP("/tmpRoot");
    MkdirP("/.kest");
    if (!setup.network_install) MkdirP("/initrd");
    WriteFile("/etc.defaults/VERSION", setup.system.version.Text());
    WriteFile("/etc.defaults/kestinfo.conf", setup.system.kestinfo.Text());
    for (const auto &name : setup.packages) {
        if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..")
            throw SetupError("bad package name \"" + name + "\"");
        WriteFile("/var/packages/" + name + "/enabled", "");
    }
}

void MakeVolumes(const ApplianceSpec &setup)
{
    for (const auto &v : setup.volumes) {
        CheckSpecPath(v.path);
        if (v.size == 0) throw SetupError("volume " + v.path + " has size 0");
        MkdirP(v.path);
        Mount("tmpfs", v.path, "tmpfs", MS_NOSUID | MS_NODEV, "size=" + std::to_string(v.size) + ",mode=0755");
        for (const auto &f : v.files) {
            CheckAppliancePath(JoinInside("", f.path));
            WriteFile(JoinInside(v.path, f.path), f.content, f.mode);
        }
    }
}

// Makes `target` exist as the kind of thing `source` is, so that a bind can go over it.
void MakeMountPoint(const std::string &source, const std::string &target)
{
    struct stat st;
    if (stat(source.c_str(), &st) != 0) ThrowErrno("stat " + source);
    if (S_ISDIR(st.st_mode)) {
        MkdirP(target);
        return;
    }
    if (access(target.c_str(), F_OK) == 0) return;
    WriteFile(target, "");
}

void BindSpecified(const ApplianceSpec &setup, const HostPaths &paths, const std::string &host)
{
    // The project's source and build directories at their own paths, so that test programs and the
    // updater built here run inside unchanged.
    for (const auto &dir : {paths.source_dir, paths.binary_dir}) {
        if (dir.empty()) continue;
        if (dir != paths.source_dir && !paths.source_dir.empty() && dir.rfind(paths.source_dir + "/", 0) == 0)
            continue;  // already inside the source tree
        MkdirP(dir);
        BindMount(host + dir, dir, true);
    }
    if (!paths.cksum_tool.empty()) BindMount(host + paths.cksum_tool, "/usr/bin/cksum", true);
    if (!paths.sfdisk_tool.empty()) BindMount(host + paths.sfdisk_tool, "/sbin/sfdisk", true);

    for (size_t i = 0; i < setup.binds.size(); ++i) {
        const auto &b = setup.binds[i];
        CheckSpecPath(b.path);
        std::string source = host + paths.binds[i];
        struct stat st;
        if (stat(source.c_str(), &st) != 0) ThrowErrno("stat " + b.host_path);
        if (b.copy) {
            if (S_ISDIR(st.st_mode)) {
                MkdirP(b.path);
                RunTool({"/bin/cp", "-a", source + "/.", b.path});
            } else {
                auto slash = b.path.rfind('/');
                if (slash > 0) MkdirP(b.path.substr(0, slash));
                RunTool({"/bin/cp", "-a", source, b.path});
            }
            if (b.read_only) {
                BindMount(b.path, b.path, true);
            }
        } else {
            MakeMountPoint(source, b.path);
            BindMount(source, b.path, b.read_only);
        }
    }
}

int OpenSyslogSocket()
{
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) ThrowErrno("socket");
    struct sockaddr_un addr;
    memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof addr.sun_path, "/dev/log");
    if (bind(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) != 0) ThrowErrno("bind /dev/log");
    chmod("/dev/log", 0666);
    return fd;
}

struct Appliance {
    Disks disks;
    ProgressRecord progress;
    int syslog_socket = -1;
    int output_dir = -1;
    bool stopped = false;       // the launcher asked for the end before the command was done
    int syscall_listener = -1;  // where the recorded system calls wait for their answer
    std::string syscalls;       // the recorded calls, "NR ARG" a line
};

constexpr const char *kProgressFile = "/tmp/update.progress";

void Setup(const ApplianceSpec &setup, const std::string &token, const Channels &channels, const MadeFileSystems &made,
           Appliance &app)
{
    // Its own host name and network too: nothing run inside can rename this machine or change
    // its interfaces, routes or firewall.
    if (unshare(CLONE_NEWNS | CLONE_NEWIPC | CLONE_NEWUTS | CLONE_NEWNET) != 0)
        ThrowErrno("unshare(CLONE_NEWNS|CLONE_NEWIPC|CLONE_NEWUTS|CLONE_NEWNET)");
    BringUpLoopback();
    // Nothing done from here on propagates to this machine's mount table.
    Mount("", "/", nullptr, MS_REC | MS_PRIVATE);

    HostPaths paths;
    char resolved[PATH_MAX];
    // A build whose source tree has moved away still runs; only the bind of that tree is missing.
#ifdef KEST_SOURCE_DIR
    if (realpath(KEST_SOURCE_DIR, resolved)) paths.source_dir = resolved;
#endif
#ifdef KEST_BINARY_DIR
    if (realpath(KEST_BINARY_DIR, resolved)) paths.binary_dir = resolved;
#endif
    if (!setup.cksum_tool.empty()) paths.cksum_tool = Resolve(setup.cksum_tool, "stand-in cksum");
    if (!setup.sfdisk_tool.empty()) paths.sfdisk_tool = Resolve(setup.sfdisk_tool, "stand-in sfdisk");
    for (const auto &b : setup.binds) paths.binds.push_back(Resolve(b.host_path, "bind source"));
    if (!setup.output_dir.empty()) {
        MkdirP(setup.output_dir);
        app.output_dir = open(setup.output_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (app.output_dir < 0) ThrowErrno("open " + setup.output_dir);
    }

    // A private stage over /tmp: the disk images, this machine's tree (cloned before /tmp is
    // covered) and the new root.
    int host_tree =
        static_cast<int>(syscall(SYS_open_tree, AT_FDCWD, "/", OPEN_TREE_CLONE | AT_RECURSIVE | OPEN_TREE_CLOEXEC));
    if (host_tree < 0) ThrowErrno("open_tree /");
    Mount("kest-stage", "/tmp", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0700");
    MkdirP("/tmp/host");
    if (syscall(SYS_move_mount, host_tree, "", AT_FDCWD, "/tmp/host", MOVE_MOUNT_F_EMPTY_PATH) != 0)
        ThrowErrno("move_mount /tmp/host");
    close(host_tree);
    MkdirP("/tmp/root");
    Mount("kest-root", "/tmp/root", "tmpfs", 0, "mode=0755");
    MkdirP(std::string("/tmp/root") + kOldRoot);
    if (syscall(SYS_pivot_root, "/tmp/root", (std::string("/tmp/root") + kOldRoot).c_str()) != 0)
        ThrowErrno("pivot_root");
    if (chdir("/") != 0) ThrowErrno("chdir /");
    const std::string stage = std::string(kOldRoot) + "/tmp";
    const std::string host = stage + "/host";

    BindHostSystem(host, stage);
    MakeDeviceNodes(host);
    MakeAppliancePaths(setup);
    BuildDisks(setup, stage, "/dev", std::string(kOldRoot) + "/sys", token, channels.report, made, app.disks);
    MakeVolumes(setup);
    BindSpecified(setup, paths, host);
    for (const auto &f : setup.files) {
        CheckSpecPath(f.path);
        WriteFile(f.path, f.content, f.mode);
    }
    app.syslog_socket = OpenSyslogSocket();

    SetupContext context{"/", stage, host, &setup};
    for (const auto &hook : setup.setup_hooks) {
        std::string error = hook(context);
        if (!error.empty()) throw SetupError("set-up hook: " + error);
    }
    if (setup.record_progress)
        StartProgressRecord(stage, kProgressFile, channels.progress, setup.cut_at_progress, app.progress);
    for (const auto &v : setup.volumes)
        if (v.read_only) RemountReadOnly(v.path);

    if (umount2(kOldRoot, MNT_DETACH) != 0) ThrowErrno(std::string("umount ") + kOldRoot);
    rmdir(kOldRoot);
}

void DrainSyslog(int sock, int out)
{
    char buf[65536];
    for (;;) {
        ssize_t n = recv(sock, buf, sizeof buf, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        std::string line(buf, static_cast<size_t>(n));
        while (!line.empty() && (line.back() == '\n' || line.back() == '\0')) line.pop_back();
        line += '\n';
        if (write(out, line.data(), line.size()) < 0) return;
    }
}

// The message that hands over the descriptor: one byte, with room for one descriptor beside it.
// It points into itself, so it stays where it was made.
struct ListenerMessage {
    char byte = 'L';
    struct iovec iov = {&byte, 1};
    alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    struct msghdr msg {};

    ListenerMessage()
    {
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
    }
    ListenerMessage(const ListenerMessage &) = delete;
    ListenerMessage &operator=(const ListenerMessage &) = delete;
};

// Hands the descriptor of the recorded system calls to the init, which answers them.
bool SendListener(int socket, int listener)
{
    ListenerMessage message;
    struct msghdr &msg = message.msg;
    struct cmsghdr *cmsg = CMSG_FIRSTHDR(&msg);
    cmsg->cmsg_level = SOL_SOCKET;
    cmsg->cmsg_type = SCM_RIGHTS;
    cmsg->cmsg_len = CMSG_LEN(sizeof(int));
    memcpy(CMSG_DATA(cmsg), &listener, sizeof(int));
    return sendmsg(socket, &msg, MSG_NOSIGNAL) == 1;
}

// The descriptor that the command process sent, or -1 when it ended or went on without sending one.
int ReceiveListener(int socket)
{
    ListenerMessage message;
    struct msghdr &msg = message.msg;
    ssize_t n;
    while ((n = recvmsg(socket, &msg, MSG_CMSG_CLOEXEC)) < 0 && errno == EINTR) {
    }
    struct cmsghdr *cmsg = n == 1 ? CMSG_FIRSTHDR(&msg) : nullptr;
    if (cmsg == nullptr || cmsg->cmsg_type != SCM_RIGHTS) return -1;
    int fd;
    memcpy(&fd, CMSG_DATA(cmsg), sizeof fd);
    return fd;
}

[[noreturn]] void CommandProcess(const ApplianceSpec &setup, const Command &command, const Channels &channels,
                                 int listener_socket)
{
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    for (int sig : {SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGPIPE, SIGCHLD}) signal(sig, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // The command is a process group of its own: a power cut of the flash simulator ends it with
    // everything it started (the servers of the appliance are in the init's group), and a
    // terminal's Ctrl-C reaches it alone.
    setpgid(0, 0);
    if (channels.terminal >= 0) {
        // A shell that finds its terminal's foreground outside its namespace cannot give it back
        // when it ends; the launcher takes it back once the command is done.
        signal(SIGTTOU, SIG_IGN);
        tcsetpgrp(channels.terminal, getpid());
        signal(SIGTTOU, SIG_DFL);
    }
    if (channels.out >= 0) dup2(channels.out, 1);
    if (channels.err >= 0) dup2(channels.err, 2);
    if (chdir("/") != 0) _exit(125);
    unsetenv("TMPDIR");
    g_failure_fd = channels.failures;
    try {
        const int listener = InstallSyscallFaults(setup.faults, setup.record_syscalls);
        if (listener >= 0) {
            // Every recorded call waits for the init's answer: the init must hold it before any is made.
            if (!SendListener(listener_socket, listener))
                throw SetupError("cannot hand over the recorded system calls");
            close(listener);
        }
        if (listener_socket >= 0) close(listener_socket);
    } catch (const std::exception &e) {
        dprintf(2, "appliance: %s\n", e.what());
        _exit(125);
    }
    if (command.argv) {
        std::vector<char *> args;
        for (const auto &a : *command.argv) args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        dprintf(2, "appliance: cannot run %s: %s\n", args[0], strerror(errno));
        _exit(127);
    }
    // The calling process may hold a connection to this machine's system log: the function's
    // messages go to the appliance's /dev/log.
    closelog();
    int rc = 0;
    try {
        rc = (*command.fn)();
    } catch (const std::exception &e) {
        ReportFailure(std::string("uncaught exception: ") + e.what());
        rc = 1;
    }
    fflush(nullptr);
    _exit(rc & 0xff);
}

// Waits for the command while collecting the system log and answering the recorded system calls;
// returns its wait status. A request of the launcher to stop ends the wait at once (Appliance::stopped).
int Supervise(pid_t child, int sigfd, const ApplianceSpec &setup, Appliance &app, const Channels &channels)
{
    int child_status = -1;
    for (;;) {
        struct pollfd fds[4] = {{sigfd, POLLIN, 0},
                                {app.syslog_socket, POLLIN, 0},
                                {channels.stop, POLLIN, 0},
                                {app.syscall_listener, POLLIN, 0}};
        if (poll(fds, 4, -1) < 0) {  // a negative descriptor is left out
            if (errno == EINTR) continue;
            break;
        }
        if (fds[1].revents & POLLIN) DrainSyslog(app.syslog_socket, channels.syslog);
        if (channels.stop >= 0 && fds[2].revents) {
            // A request of the launcher, or its end (the pipe closed): 's' stops the appliance, a
            // signal number goes to the command's group as from its terminal.
            char request = 's';
            if (!(fds[2].revents & POLLIN) || read(channels.stop, &request, 1) != 1) request = 's';
            if (request == 's') {
                app.stopped = true;
                break;
            }
            if (kill(-child, request) != 0) kill(child, request);
        }
        if (fds[3].revents & POLLIN) {
            std::string call;
            if (AnswerSyscall(app.syscall_listener, setup.faults, call)) {
                app.syscalls += call + "\n";
                WriteRecord(channels.report, RecordType::kSyscall, call);
            }
        } else if (fds[3].revents & (POLLHUP | POLLERR)) {
            close(app.syscall_listener);  // no process left that could make a recorded call
            app.syscall_listener = -1;
        }
        if (!(fds[0].revents & POLLIN)) continue;
        struct signalfd_siginfo si;
        if (read(sigfd, &si, sizeof si) != sizeof si) continue;
        if (si.ssi_signo == SIGTERM || si.ssi_signo == SIGHUP) {
            kill(child, SIGTERM);
            continue;
        }
        if (si.ssi_signo != SIGCHLD) continue;  // SIGINT and SIGQUIT reach the command by themselves
        int status;
        pid_t pid;
        while ((pid = waitpid(-1, &status, WNOHANG)) > 0)
            if (pid == child) child_status = status;
        if (child_status != -1) break;
    }
    DrainSyslog(app.syslog_socket, channels.syslog);
    return child_status;
}

// A set-up step names paths as the init sees them; the user knows this machine's paths and the
// appliance's, not where the init keeps them meanwhile.
std::string InUsersWords(std::string text)
{
    const std::string host = std::string(kOldRoot) + "/tmp/host/";
    const std::string stage = std::string(kOldRoot) + "/tmp/";
    for (const auto &[from, to] : {std::pair{host, std::string("/")}, std::pair{stage, std::string("the set-up's ")}}) {
        for (size_t at; (at = text.find(from)) != std::string::npos;) text.replace(at, from.size(), to);
    }
    return text;
}

void EndEveryProcess()
{
    kill(-1, SIGKILL);
    while (waitpid(-1, nullptr, 0) > 0 || errno == EINTR) {
    }
}

// The output directory's subdirectory `rel` (created when missing), opened so that nothing the
// command left in the collected trees (a symbolic link, "..") leads out of the output directory.
int OpenBeneath(int dirfd, const std::string &rel)
{
    std::string done;
    int fd = dup(dirfd);
    size_t pos = 0;
    while (fd >= 0 && pos < rel.size()) {
        size_t end = rel.find('/', pos);
        std::string part = rel.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        pos = end == std::string::npos ? rel.size() : end + 1;
        if (part.empty()) continue;
        mkdirat(fd, part.c_str(), 0755);
        struct open_how how;
        memset(&how, 0, sizeof how);
        how.flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
        how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
        int next = static_cast<int>(syscall(SYS_openat2, fd, part.c_str(), &how, sizeof how));
        close(fd);
        fd = next;
    }
    if (fd < 0) ThrowErrno("open " + rel + " in the output directory");
    return fd;
}

// Splits "a/b/name" into the directory "a/b" and "name".
std::pair<std::string, std::string> SplitLast(const std::string &rel)
{
    auto slash = rel.rfind('/');
    if (slash == std::string::npos) return {"", rel};
    return {rel.substr(0, slash), rel.substr(slash + 1)};
}

void MkdirAt(int dirfd, const std::string &rel) { close(OpenBeneath(dirfd, rel)); }

void WriteAt(int dirfd, const std::string &rel, const std::string &content, mode_t mode)
{
    auto [dir, name] = SplitLast(rel);
    int parent = OpenBeneath(dirfd, dir);
    int fd = openat(parent, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
    close(parent);
    if (fd < 0) ThrowErrno("create " + rel + " in the output directory");
    if (!WriteAll(fd, content.data(), content.size())) {
        const int saved = errno;
        close(fd);
        errno = saved;
        ThrowErrno("write " + rel + " in the output directory");
    }
    close(fd);
}

void SymlinkAt(int dirfd, const std::string &rel, const std::string &target)
{
    auto [dir, name] = SplitLast(rel);
    int parent = OpenBeneath(dirfd, dir);
    unlinkat(parent, name.c_str(), 0);
    int rc = symlinkat(target.c_str(), parent, name.c_str());
    close(parent);
    if (rc != 0) ThrowErrno("symlink " + rel + " in the output directory");
}

// Copies a file or tree of the appliance below the output directory.
void CopyOut(const std::string &source, int dirfd, const std::string &rel)
{
    struct stat st;
    if (lstat(source.c_str(), &st) != 0) return;  // absent: nothing to copy
    if (S_ISDIR(st.st_mode)) {
        MkdirAt(dirfd, rel);
        DIR *dir = opendir(source.c_str());
        if (!dir) ThrowErrno("opendir " + source);
        std::vector<std::string> names;
        while (struct dirent *e = readdir(dir)) {
            std::string name = e->d_name;
            if (name != "." && name != "..") names.push_back(name);
        }
        closedir(dir);
        for (const auto &name : names) CopyOut(source + "/" + name, dirfd, rel + "/" + name);
    } else if (S_ISREG(st.st_mode)) {
        std::string content;
        if (!ReadRegularFile(source, content)) ThrowErrno("read " + source);
        WriteAt(dirfd, rel, content, st.st_mode & 0777);
    } else if (S_ISLNK(st.st_mode)) {
        char link[PATH_MAX];
        ssize_t n = readlink(source.c_str(), link, sizeof link - 1);
        if (n < 0) return;
        link[n] = '\0';
        SymlinkAt(dirfd, rel, link);
    }
}

std::string MountPointOf(const std::string &device)
{
    std::string found;
    FILE *f = setmntent("/proc/self/mounts", "r");
    if (!f) return found;
    struct mntent entry;
    char buf[4096];
    while (getmntent_r(f, &entry, buf, sizeof buf))
        if (device == entry.mnt_fsname) {
            found = entry.mnt_dir;
            break;
        }
    endmntent(f);
    return found;
}

std::string DeviceFileSystem(const ApplianceSpec &setup, const std::string &device)
{
    if (device == "md0") return "ext4";
    if (device.rfind("sda", 0) == 0 && device.size() == 4) {
        for (const auto &p : setup.disk.partitions)
            if (p.number == device[3] - '0') return p.fs;
    }
    return "";
}

// A status file's final bytes; false when it does not exist or is no regular file (what a command
// left there is never waited on). The progress file's come from its record, whose server has ended
// with the other processes.
bool StatusFile(const Appliance &app, const std::string &path, std::string &content)
{
    if (app.progress.server > 0 && path == kProgressFile) return ProgressContent(app.progress, content);
    return ReadRegularFile(path, content);
}

// The progress record as text: each write on a line of its own.
std::string ProgressLog(const Channels &channels)
{
    std::string text;
    for (const auto &rec : ReadRecords(channels.progress)) {
        if (rec.type != RecordType::kProgress) continue;
        text += rec.data;
        if (rec.data.empty() || rec.data.back() != '\n') text += '\n';
    }
    return text;
}

// Copies an image to the output directory, leaving its holes holes: a disk of gigabytes takes
// only what was written to it.
void CopySparse(int source, int dirfd, const std::string &rel)
{
    auto [dir, name] = SplitLast(rel);
    int parent = OpenBeneath(dirfd, dir);
    int fd = openat(parent, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    close(parent);
    if (fd < 0) ThrowErrno("create " + rel + " in the output directory");
    struct stat st;
    if (fstat(source, &st) != 0) {
        close(fd);
        ThrowErrno("stat the image of " + rel);
    }
    std::vector<char> buf(1 << 16);  // small enough for the allocator to hand the same block back
    off_t at = 0;
    while (at < st.st_size) {
        off_t data = lseek(source, at, SEEK_DATA);
        if (data < 0) break;  // only a hole is left
        off_t hole = lseek(source, data, SEEK_HOLE);
        if (hole < 0) hole = st.st_size;
        for (off_t pos = data; pos < hole;) {
            size_t want = static_cast<size_t>(std::min<off_t>(hole - pos, static_cast<off_t>(buf.size())));
            ssize_t n = pread(source, buf.data(), want, pos);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0 || pwrite(fd, buf.data(), static_cast<size_t>(n), pos) != n) {
                close(fd);
                ThrowErrno("copy the image to " + rel);
            }
            pos += n;
        }
        at = hole;
    }
    int rc = ftruncate(fd, st.st_size);
    close(fd);
    if (rc != 0) ThrowErrno("size " + rel + " in the output directory");
}

void Collect(const ApplianceSpec &setup, const Appliance &app, const Channels &channels)
{
    for (const char *path : kStatusFiles) {
        std::string content;
        if (StatusFile(app, path, content))
            WriteRecord(channels.report, RecordType::kFile, std::string(path) + '\0' + content);
    }
    if (app.output_dir < 0) return;
    for (const char *path : kStatusFiles) {
        std::string content;
        if (app.progress.server > 0 && path == std::string(kProgressFile)) {
            if (ProgressContent(app.progress, content))
                WriteAt(app.output_dir, path + 1, content, ProgressMode(app.progress));
            continue;
        }
        CopyOut(path, app.output_dir, path + 1);
    }
    WriteAt(app.output_dir, "syslog", ReadFd(channels.syslog), 0644);
    if (app.progress.server > 0) WriteAt(app.output_dir, "progress.log", ProgressLog(channels), 0644);
    if (!setup.record_syscalls.empty()) WriteAt(app.output_dir, "syscalls.log", app.syscalls, 0644);
    if (!app.disks.images.empty()) {
        sync();  // what the file systems of the disk still hold in memory reaches the images
        for (const auto &[name, fd] : app.disks.images) CopySparse(fd, app.output_dir, name);
    }
    // A path asked for and not there is a fault of the run, told after everything else is out.
    std::string missing;
    for (const auto &path : setup.collect) {
        CheckSpecPath(path);
        struct stat st;
        if (lstat(path.c_str(), &st) != 0) {
            if (setup.require_collected) missing += (missing.empty() ? "" : ", ") + path;
            continue;
        }
        CopyOut(path, app.output_dir, path.substr(1));
    }
    for (const auto &device : setup.collect_devices) {
        std::string fs = DeviceFileSystem(setup, device);
        if (fs.empty()) throw SetupError("no file system to collect on " + device);
        // A file system that the command left mounted is copied from where it is mounted.
        if (std::string mounted = MountPointOf("/dev/" + device); !mounted.empty()) {
            CopyOut(mounted, app.output_dir, "dev/" + device);
            continue;
        }
        MkdirP(kCollectDir);
        Mount("/dev/" + device, kCollectDir, fs.c_str(), MS_RDONLY);
        try {
            CopyOut(kCollectDir, app.output_dir, "dev/" + device);
        } catch (...) {
            umount2(kCollectDir, MNT_DETACH);
            throw;
        }
        umount2(kCollectDir, MNT_DETACH);
        rmdir(kCollectDir);
    }
    if (!missing.empty()) throw SetupError("nothing to collect at " + missing + " (no such path in the appliance)");
}

}  // namespace

}  // namespace kest::sim::detail

namespace kest::sim {

pid_t SpawnServer(const std::vector<std::string> &argv)
{
    // Spawned, not forked: the init is a copy of the launcher, whose copy would cost more than the
    // server's start.
    ProgramIo io;
    io.in = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (io.in < 0) return -1;
    io.unblock_signals = true;
    io.default_signals = {SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGPIPE, SIGCHLD};
    const pid_t pid = StartProgram(argv, io);
    const int saved = errno;
    close(io.in);
    errno = saved;
    return pid;
}

}  // namespace kest::sim

namespace kest::sim::detail {

void ApplianceInit(const ApplianceSpec &setup, const Command &command, const Channels &channels,
                   const std::string &token, const MadeFileSystems &made)
{
    sigset_t mask;
    sigemptyset(&mask);
    for (int sig : {SIGCHLD, SIGTERM, SIGINT, SIGHUP, SIGQUIT}) sigaddset(&mask, sig);
    sigprocmask(SIG_BLOCK, &mask, nullptr);
    int sigfd = signalfd(-1, &mask, SFD_CLOEXEC);

    Appliance app;
    try {
        if (sigfd < 0) ThrowErrno("signalfd");
        Setup(setup, token, channels, made, app);
    } catch (const std::exception &e) {
        WriteRecord(channels.report, RecordType::kError, InUsersWords(e.what()));
        _exit(1);
    }

    // The command process hands back the descriptor of its recorded system calls over this pair.
    int listener_pair[2] = {-1, -1};
    if (!setup.record_syscalls.empty() && socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, listener_pair) != 0) {
        WriteRecord(channels.report, RecordType::kError, std::string("socketpair: ") + strerror(errno));
        _exit(1);
    }
    pid_t child = fork();
    if (child < 0) {
        WriteRecord(channels.report, RecordType::kError, std::string("fork: ") + strerror(errno));
        _exit(1);
    }
    if (child == 0) {
        if (listener_pair[0] >= 0) close(listener_pair[0]);
        CommandProcess(setup, command, channels, listener_pair[1]);
    }
    if (listener_pair[0] >= 0) {
        close(listener_pair[1]);
        app.syscall_listener = ReceiveListener(listener_pair[0]);
        close(listener_pair[0]);
    }

    int status = Supervise(child, sigfd, setup, app, channels);
    EndEveryProcess();
    try {
        Collect(setup, app, channels);
    } catch (const std::exception &e) {
        WriteRecord(channels.report, RecordType::kError, std::string("copying the results out: ") + e.what());
    }
    int exit_status = -1, signal_number = 0;
    if (status != -1 && WIFEXITED(status)) exit_status = WEXITSTATUS(status);
    if (status != -1 && WIFSIGNALED(status)) signal_number = WTERMSIG(status);
    WriteRecord(channels.report, RecordType::kStatus,
                std::to_string(exit_status) + " " + std::to_string(signal_number));
    _exit(0);
}

}  // namespace kest::sim::detail
