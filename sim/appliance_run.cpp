// The launcher's side of a run: starts the appliance's init in new namespaces, waits for it, reads
// back what it reported and makes sure its loop devices are detached before returning.
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <seccomp.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <thread>

#include "appliance_internal.h"

namespace kest::sim {

namespace detail {

int g_failure_fd = -1;

int InstallSyscallFaults(const std::vector<SyscallFault> &faults, const std::vector<long> &recorded)
{
    if (faults.empty() && recorded.empty()) return -1;
    scmp_filter_ctx ctx = seccomp_init(SCMP_ACT_ALLOW);
    if (!ctx) throw SetupError("seccomp_init failed");
    auto fail = [&ctx](const std::string &why) {
        seccomp_release(ctx);
        throw SetupError(why);
    };
    auto isRecorded = [&recorded](long nr) {
        return std::find(recorded.begin(), recorded.end(), nr) != recorded.end();
    };
    for (const auto &f : faults) {
        if (f.nr < 0 || f.err <= 0 || f.err > 4095)
            fail("bad system-call fault " + std::to_string(f.nr) + ":" + std::to_string(f.err));
        if (isRecorded(f.nr)) continue;  // answered with the recording
        const uint32_t action = SCMP_ACT_ERRNO(static_cast<uint32_t>(f.err));
        const int nr = static_cast<int>(f.nr);
        int rc = f.arg ? seccomp_rule_add(ctx, action, nr, 1, SCMP_A0(SCMP_CMP_EQ, *f.arg))
                       : seccomp_rule_add(ctx, action, nr, 0);
        if (rc != 0) fail("seccomp rule for system call " + std::to_string(f.nr) + ": " + strerror(-rc));
    }
    for (long nr : recorded) {
        if (nr < 0) fail("bad system call to record " + std::to_string(nr));
        int rc = seccomp_rule_add(ctx, SCMP_ACT_NOTIFY, static_cast<int>(nr), 0);
        if (rc != 0) fail("seccomp rule to record system call " + std::to_string(nr) + ": " + strerror(-rc));
    }
    int rc = seccomp_load(ctx);
    if (rc != 0) fail(std::string("seccomp_load: ") + strerror(-rc));
    int listener = -1;
    if (!recorded.empty()) {
        // The library closes its own descriptor with the filter's context.
        const int fd = seccomp_notify_fd(ctx);
        listener = fd >= 0 ? fcntl(fd, F_DUPFD_CLOEXEC, 0) : -1;
        if (listener < 0) fail("no descriptor for the recorded system calls");
    }
    seccomp_release(ctx);
    return listener;
}

bool AnswerSyscall(int listener, const std::vector<SyscallFault> &faults, std::string &record)
{
    struct seccomp_notif *req = nullptr;
    struct seccomp_notif_resp *resp = nullptr;
    if (seccomp_notify_alloc(&req, &resp) != 0) return false;
    // A caller killed meanwhile leaves nothing to receive or answer.
    const bool got = seccomp_notify_receive(listener, req) == 0;
    if (got) {
        const long nr = req->data.nr;
        const uint64_t arg = req->data.args[0];
        record = std::to_string(nr) + " " + std::to_string(arg);
        resp->id = req->id;
        resp->val = 0;
        resp->error = 0;
        resp->flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
        for (const auto &f : faults) {
            if (f.nr != nr || (f.arg && *f.arg != arg)) continue;
            resp->error = -f.err;
            resp->flags = 0;
            break;
        }
        seccomp_notify_respond(listener, resp);
    }
    seccomp_notify_free(req, resp);
    return got;
}

}  // namespace detail

using namespace detail;

namespace {

// Hands the progress writes recorded since the last call to the caller's callback; `seen` counts
// the bytes of the record already handed over. A record still being written waits for the next call.
void PassProgress(int fd, const RunOptions &options, size_t &seen)
{
    if (!options.on_progress || fd < 0) return;
    char header[5];
    for (;;) {
        if (pread(fd, header, sizeof header, static_cast<off_t>(seen)) != static_cast<ssize_t>(sizeof header)) return;
        uint32_t len;
        memcpy(&len, header + 1, sizeof len);
        std::string data(len, '\0');
        if (len > 0 &&
            pread(fd, data.data(), len, static_cast<off_t>(seen + sizeof header)) != static_cast<ssize_t>(len))
            return;
        seen += sizeof header + len;
        if (static_cast<RecordType>(header[0]) == RecordType::kProgress) options.on_progress(data);
    }
}

// How long a stopped appliance may take to copy its results out.
constexpr std::chrono::seconds kStopGrace{30};

int MemoryFile(const char *name)
{
    int fd = memfd_create(name, MFD_CLOEXEC);
    if (fd < 0) ThrowErrno("memfd_create");
    return fd;
}

// The loop devices detach when the appliance's namespace is gone, which the kernel finishes a
// moment after its last process: wait for it, so that a caller finds them free.
void WaitLoopsDetached(const std::vector<std::string> &loops, const std::string &token)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (const auto &name : loops) {
        for (;;) {
            std::string backing;
            if (!ReadFile("/sys/block/" + name + "/loop/backing_file", backing)) break;
            if (backing.find(token) == std::string::npos) break;  // reused by someone else
            if (std::chrono::steady_clock::now() > deadline) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
}

// One of the standard streams that is this process's controlling terminal with this process's
// group in its foreground, or -1.
int ForegroundTerminal()
{
    for (int fd = 0; fd <= 2; ++fd)
        if (isatty(fd) && tcgetpgrp(fd) == getpgrp()) return fd;
    return -1;
}

void TakeTerminalBack(int fd)
{
    // Setting the foreground from what is now a background group would stop this process.
    sigset_t ttou, saved;
    sigemptyset(&ttou);
    sigaddset(&ttou, SIGTTOU);
    sigprocmask(SIG_BLOCK, &ttou, &saved);
    tcsetpgrp(fd, getpgrp());
    sigprocmask(SIG_SETMASK, &saved, nullptr);
}

Result Launch(const ApplianceSpec &setup, const Command &command, const RunOptions &options)
{
    static std::atomic<unsigned> sequence{0};
    auto started = std::chrono::steady_clock::now();
    Result result;
    if (std::string why = Unavailable(); !why.empty()) {
        result.error = why;
        return result;
    }
    // Before this thread's children start in a PID namespace of their own: mke2fs may run here.
    const MadeFileSystems made = MakeFileSystemsAhead(setup);
    Channels channels;
    try {
        channels.report = MemoryFile("kest-sim-report");
        channels.syslog = MemoryFile("kest-sim-syslog");
        channels.failures = MemoryFile("kest-sim-failures");
        channels.progress = MemoryFile("kest-sim-progress");
        if (options.capture_output) {
            channels.out = MemoryFile("kest-sim-stdout");
            channels.err = MemoryFile("kest-sim-stderr");
        }
    } catch (const SetupError &e) {
        result.error = e.what();
        for (int fd :
             {channels.report, channels.syslog, channels.failures, channels.progress, channels.out, channels.err})
            if (fd >= 0) close(fd);
        return result;
    }
    // The launcher's requests: 's' ends the appliance's wait for its command; a signal number is
    // sent to the command's process group.
    int stop_pipe[2] = {-1, -1};
    if ((options.stop || options.interrupt) && pipe2(stop_pipe, O_CLOEXEC) == 0) channels.stop = stop_pipe[0];
    // An appliance run in the launcher's terminal foreground hands the terminal to its command.
    if (!options.capture_output) channels.terminal = ForegroundTerminal();
    // Names the disk images, so that their loop devices can be told from other appliances'.
    std::string token = "kest-sim-" + std::to_string(getpid()) + "-" + std::to_string(sequence++);

    fflush(nullptr);  // nothing buffered here may be written again by a child
    // The init is the first process of a PID namespace of its own. This thread's next child is
    // started in a new namespace, and the children after it where they were started before: no
    // process stands between the launcher and the init (a copy of this process costs as much to
    // make and to end as the init itself).
    pid_t init = -1;
    // The init cannot see its parent from inside its namespace: it learns that the launcher is
    // gone from the end of this pipe, which the launcher holds open until the init has ended.
    int alive[2] = {-1, -1};
    const int own_namespace = open("/proc/self/ns/pid", O_RDONLY | O_CLOEXEC);
    if (own_namespace < 0) {
        result.error = std::string("/proc/self/ns/pid: ") + strerror(errno);
    } else if (pipe2(alive, O_CLOEXEC) != 0) {
        result.error = std::string("pipe: ") + strerror(errno);
    } else if (unshare(CLONE_NEWPID) != 0) {
        result.error = std::string("unshare(CLONE_NEWPID): ") + strerror(errno);
    } else {
        init = fork();
        if (init == 0) {
            // The appliance is a process group of its own: a terminal's signals, sent to the
            // caller's group, never reach its init or its device servers (a server ended by a
            // Ctrl-C would leave its devices dead under a command that goes on). The command
            // makes a group of its own.
            setpgid(0, 0);
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            close(alive[1]);
            struct pollfd p = {alive[0], POLLIN, 0};
            if (poll(&p, 1, 0) != 0) _exit(1);  // the launcher ended before the signal was set
            close(alive[0]);
            ApplianceInit(setup, command, channels, token, made);
        }
        const int fork_errno = errno;
        if (setns(own_namespace, CLONE_NEWPID) != 0) {
            // Every later child of this thread would start in this appliance's namespace.
            result.error = std::string("setns: ") + strerror(errno);
            if (init > 0) {
                kill(init, SIGKILL);
                while (waitpid(init, nullptr, 0) < 0 && errno == EINTR) {
                }
                init = -1;
            }
        } else if (init < 0) {
            result.error = std::string("fork: ") + strerror(fork_errno);
        }
    }
    if (own_namespace >= 0) close(own_namespace);
    if (alive[0] >= 0) close(alive[0]);
    if (init > 0) setpgid(init, init);  // either side may come first; the other then fails harmlessly
    bool stopped = false;
    size_t progress_seen = 0;
    if (init > 0) {
        int pidfd = static_cast<int>(syscall(SYS_pidfd_open, init, 0));
        std::chrono::steady_clock::time_point kill_at;
        const bool watching =
            options.stop != nullptr || options.interrupt != nullptr || static_cast<bool>(options.on_progress);
        for (;;) {
            PassProgress(channels.progress, options, progress_seen);
            if (options.interrupt && *options.interrupt && !stopped) {
                const char sig = static_cast<char>(*options.interrupt);
                *options.interrupt = 0;
                if (stop_pipe[1] >= 0 && write(stop_pipe[1], &sig, 1) != 1) {
                    // The appliance is ending anyway; its command then gets no signal.
                }
            }
            if (options.stop && *options.stop) {
                auto now = std::chrono::steady_clock::now();
                if (!stopped) {
                    // The appliance kills its processes and copies the results out; one that
                    // cannot do so in time is killed with everything in it.
                    stopped = true;
                    kill_at = now + kStopGrace;
                    if (stop_pipe[1] < 0 || write(stop_pipe[1], "s", 1) != 1) kill(init, SIGKILL);
                } else if (now > kill_at) {
                    kill(init, SIGKILL);
                }
            }
            if (pidfd >= 0) {
                struct pollfd p = {pidfd, POLLIN, 0};
                poll(&p, 1, options.on_progress ? 10 : watching ? 50 : -1);
            }
            pid_t r = waitpid(init, nullptr, pidfd >= 0 ? WNOHANG : 0);
            if (r == init || (r < 0 && errno != EINTR)) break;
        }
        if (pidfd >= 0) close(pidfd);
    }

    if (alive[1] >= 0) close(alive[1]);
    if (channels.terminal >= 0) TakeTerminalBack(channels.terminal);
    bool ended = false;
    for (const auto &rec : ReadRecords(channels.report)) {
        switch (rec.type) {
        case RecordType::kError: result.error += (result.error.empty() ? "" : "; ") + rec.data; break;
        case RecordType::kLoop: result.loop_devices.push_back(rec.data); break;
        case RecordType::kFile: {
            auto nul = rec.data.find('\0');
            if (nul != std::string::npos) result.files[rec.data.substr(0, nul)] = rec.data.substr(nul + 1);
            break;
        }
        case RecordType::kStatus:
            ended = true;
            sscanf(rec.data.c_str(), "%d %d", &result.status, &result.signal);
            break;
        case RecordType::kSyscall: result.syscalls.push_back(rec.data); break;
        case RecordType::kProgress:
        case RecordType::kProgressTime: break;  // sent on a channel of its own
        }
    }
    if (stopped && result.status < 0 && result.signal == 0)
        result.error +=
            std::string(result.error.empty() ? "" : "; ") + "the appliance was stopped before its command was done";
    else if (!ended && result.error.empty())
        result.error = "the appliance ended before its command was done";
    WaitLoopsDetached(result.loop_devices, token);
    result.syslog = ReadFd(channels.syslog);
    result.failures = ReadFd(channels.failures);
    PassProgress(channels.progress, options, progress_seen);
    for (const auto &rec : ReadRecords(channels.progress)) {
        if (rec.type == RecordType::kProgress) result.progress.push_back(rec.data);
        if (rec.type == RecordType::kProgressTime) result.progress_times.push_back(rec.data);
    }
    result.out = ReadFd(channels.out);
    result.err = ReadFd(channels.err);
    for (int fd : {channels.report, channels.syslog, channels.failures, channels.progress, channels.out, channels.err,
                   stop_pipe[0], stop_pipe[1]})
        if (fd >= 0) close(fd);
    result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    return result;
}

}  // namespace

Result Run(const ApplianceSpec &setup, const std::vector<std::string> &argv, const RunOptions &options)
{
    if (argv.empty()) {
        Result r;
        r.error = "no command";
        return r;
    }
    Command command;
    command.argv = &argv;
    return Launch(setup, command, options);
}

Result RunInside(const ApplianceSpec &setup, const std::function<int()> &fn, const RunOptions &options)
{
    Command command;
    command.fn = &fn;
    return Launch(setup, command, options);
}

void ReportFailure(const std::string &text)
{
    std::string line = text + "\n";
    int fd = g_failure_fd >= 0 ? g_failure_fd : 2;
    WriteAll(fd, line.data(), line.size());
}

std::string Unavailable()
{
    std::string missing;
    if (geteuid() != 0)
        missing = "not root";
    else if (access("/dev/fuse", R_OK | W_OK) != 0)
        missing = "no /dev/fuse";
    else if (access("/dev/loop-control", R_OK | W_OK) != 0)
        missing = "no /dev/loop-control";
    if (missing.empty()) return "";
    return "simulated appliance unavailable (" + missing + "): it needs root, /dev/fuse and loop devices";
}

}  // namespace kest::sim
