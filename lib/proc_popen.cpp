#include "kest/proc.h"

#include "cred_exec.h"
#include "kest/err.h"
#include "kest/log.h"
#include "kest/spawn.h"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>

namespace {

// Every stream of this facility that is open in the process, newest first.
POPEN_ENTRY *gPopenList = nullptr;
// 0 free, 1 taken. Held across fork so that a child inherits the list whole.
int gPopenListLock = 0;

constexpr int kSpinsBeforeYield = 0x10000;

struct PopenMode {
    bool read = false;
    bool write = false;
    bool stderrToo = false;    // B
    bool stderrOnly = false;   // E
    bool keepCloexec = false;  // e
    bool asOwner = false;      // p
};

// False for a letter outside the table or when not exactly one of r and w is given.
bool ParseMode(const char *mode, PopenMode &m)
{
    for (const char *c = mode; *c != '\0'; ++c) {
        switch (*c) {
        case 'r': m.read = true; break;
        case 'w': m.write = true; break;
        // A later B or E overrides an earlier one.
        case 'B':
            m.stderrToo = true;
            m.stderrOnly = false;
            break;
        case 'E':
            m.stderrOnly = true;
            m.stderrToo = false;
            break;
        case 'e': m.keepCloexec = true; break;
        case 'p': m.asOwner = true; break;
        default: return false;
        }
    }
    if (m.write) m.stderrToo = m.stderrOnly = false;
    return m.read != m.write;
}

// Puts the child's end of the pipe on a standard descriptor. An end that already has the number
// only loses its close-on-exec flag.
void PutOnDescriptor(int end, int target)
{
    if (end == target) {
        if (fcntl(end, F_SETFD, 0) != 0) ZEMRA_LOG_ERR("fcntl failed, %m");
    } else {
        dup2(end, target);
    }
}

// Where the child's standard descriptors lead: those that get the child's end of the pipe, then
// those that get "/dev/null". Each list ends with -1.
struct ChildStreams {
    int pipe[3] = {-1, -1, -1};
    int null[3] = {-1, -1, -1};
};

ChildStreams StreamsFor(const PopenMode &m)
{
    ChildStreams s;
    int p = 0, n = 0;
    if (m.read) {
        if (!m.stderrOnly) s.pipe[p++] = STDOUT_FILENO;
        if (m.stderrToo || m.stderrOnly) s.pipe[p++] = STDERR_FILENO;
        s.null[n++] = STDIN_FILENO;
        if (m.stderrOnly) s.null[n++] = STDOUT_FILENO;
        if (!m.stderrToo && !m.stderrOnly) s.null[n++] = STDERR_FILENO;
    } else {
        s.pipe[p++] = STDIN_FILENO;
        s.null[n++] = STDOUT_FILENO;
        s.null[n++] = STDERR_FILENO;
    }
    return s;
}

[[noreturn]] void RunChild(const char *path, char *const argv[], const PopenMode &m, int childEnd)
{
    const ChildStreams streams = StreamsFor(m);
    for (int i = 0; i < 3 && streams.pipe[i] >= 0; ++i) PutOnDescriptor(childEnd, streams.pipe[i]);
    const int devNull = open("/dev/null", O_RDWR);
    if (devNull >= 0) {
        for (int i = 0; i < 3 && streams.null[i] >= 0; ++i) dup2(devNull, streams.null[i]);
        if (devNull > STDERR_FILENO) close(devNull);
    }

    // The streams of earlier children are not this child's business; holding a write end would
    // keep their readers from ever seeing the end of the data. Only this thread runs here, so
    // the list needs no lock.
    for (POPEN_ENTRY *e = gPopenList; e != nullptr; e = e->next) {
        const int fd = fileno_unlocked(e->fp);
        if (fd > STDERR_FILENO) close(fd);
    }

    if (!m.asOwner || SetCredentialsForExec(path)) execv(path, argv);
    _exit(127);
}

// RunChild's set-up as spawn actions, for a child that shares our memory until it runs the program
// instead of copying it: much cheaper for a large caller. Called with the list locked. 0 with the
// child's pid, or the error of posix_spawn; a child that runs as the program's owner, or whose end
// of the pipe sits on a standard descriptor already, is left to RunChild (-1).
int SpawnChild(const char *path, char *const argv[], const PopenMode &m, int childEnd, pid_t *pid)
{
    if (m.asOwner || childEnd <= STDERR_FILENO) return -1;
    kest::SpawnFileActions actions;
    const ChildStreams streams = StreamsFor(m);
    for (int i = 0; i < 3 && streams.pipe[i] >= 0; ++i)
        posix_spawn_file_actions_adddup2(actions.get(), childEnd, streams.pipe[i]);
    for (int i = 0; i < 3 && streams.null[i] >= 0; ++i)
        posix_spawn_file_actions_addopen(actions.get(), streams.null[i], "/dev/null", O_RDWR, 0);
    for (POPEN_ENTRY *e = gPopenList; e != nullptr; e = e->next) {
        const int fd = fileno_unlocked(e->fp);
        if (fd > STDERR_FILENO) posix_spawn_file_actions_addclose(actions.get(), fd);
    }
    return kest::Spawn(pid, path, actions, argv);
}

// Waits for a child, retrying while a signal interrupts the wait.
pid_t WaitRetrying(pid_t pid, int *status)
{
    pid_t r;
    do {
        r = waitpid(pid, status, 0);
    } while (r == -1 && errno == EINTR);
    return r;
}

}  // namespace

extern "C" __attribute__((constructor)) void ZEMRAProcPopenInit()
{
    pthread_atfork(nullptr, nullptr, ZEMRAProcPopenListUnlock);
}

void ZEMRAProcPopenListLock()
{
    for (;;) {
        for (int i = 0; i < kSpinsBeforeYield; ++i) {
            const int was = __atomic_exchange_n(&gPopenListLock, 1, __ATOMIC_SEQ_CST);
            __sync_synchronize();
            if (was == 0) return;
        }
        sched_yield();
    }
}

void ZEMRAProcPopenListUnlock()
{
    __sync_synchronize();
    __atomic_store_n(&gPopenListLock, 0, __ATOMIC_RELAXED);
}

FILE *ZEMRAProcPopenV(const char *path, const char *mode, char *const argv[])
{
    PopenMode m;
    if (path == nullptr || mode == nullptr || argv == nullptr || !ParseMode(mode, m)) {
        ZEMRA_SET_ERR(ZEMRA_ERR_BAD_PARAMETER);
        return nullptr;
    }

    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        ZEMRA_SET_ERR(ZEMRA_ERR_ACCESS);
        return nullptr;
    }
    const int callerEnd = m.read ? fds[0] : fds[1];
    const int childEnd = m.read ? fds[1] : fds[0];

    auto *entry = static_cast<POPEN_ENTRY *>(calloc(1, sizeof(POPEN_ENTRY)));
    if (entry == nullptr) {
        close(fds[0]);
        close(fds[1]);
        ZEMRA_SET_ERR(ZEMRA_ERR_OUT_OF_MEMORY);
        return nullptr;
    }

    ZEMRAProcPopenListLock();
    pid_t pid = -1;
    // A program that cannot be started is left to the forked child too, which ends with 127 as the
    // caller expects to read at the close.
    if (SpawnChild(path, argv, m, childEnd, &pid) != 0) pid = fork();
    entry->pid = pid;
    ZEMRAProcPopenListUnlock();
    if (pid == 0) RunChild(path, argv, m, childEnd);

    close(childEnd);
    if (pid < 0) {
        ZEMRA_SET_ERR(ZEMRA_ERR_FORK);
        close(callerEnd);
        free(entry);
        return nullptr;
    }

    if (!m.keepCloexec && fcntl(callerEnd, F_SETFD, 0) != 0) ZEMRA_LOG_ERR("fcntl failed, %m");

    entry->fp = fdopen(callerEnd, m.read ? "r" : "w");
    if (entry->fp == nullptr) {
        ZEMRA_SET_ERR(ZEMRA_ERR_OPEN);
        // With its end of the pipe closed the child soon ends; it must not stay behind unwaited.
        close(callerEnd);
        int status;
        WaitRetrying(pid, &status);
        free(entry);
        return nullptr;
    }

    ZEMRAProcPopenListLock();
    entry->next = gPopenList;
    gPopenList = entry;
    ZEMRAProcPopenListUnlock();
    return entry->fp;
}

FILE *ZEMRAProcPopen(const char *path, const char *mode, ...)
{
    if (path == nullptr || mode == nullptr) {
        ZEMRA_SET_ERR(ZEMRA_ERR_BAD_PARAMETER);
        return nullptr;
    }
    va_list ap;
    va_start(ap, mode);
    size_t count = 0;
    while (va_arg(ap, const char *) != nullptr) ++count;
    va_end(ap);

    // path, the arguments, null
    auto **argv = static_cast<char **>(calloc(count + 2, sizeof(char *)));
    if (argv == nullptr) {
        ZEMRA_SET_ERR(ZEMRA_ERR_OUT_OF_MEMORY);
        return nullptr;
    }
    argv[0] = const_cast<char *>(path);
    va_start(ap, mode);
    for (size_t i = 1; i <= count; ++i) argv[i] = const_cast<char *>(va_arg(ap, const char *));
    va_end(ap);

    FILE *stream = ZEMRAProcPopenV(path, mode, argv);
    free(argv);
    return stream;
}

int ZEMRAProcPclose(FILE *stream)
{
    if (stream == nullptr) {
        ZEMRA_SET_ERR(ZEMRA_ERR_BAD_PARAMETER);
        return -1;
    }

    pid_t pid = -1;
    ZEMRAProcPopenListLock();
    for (POPEN_ENTRY **link = &gPopenList; *link != nullptr; link = &(*link)->next) {
        POPEN_ENTRY *entry = *link;
        if (entry->fp == stream) {
            fclose(stream);
            *link = entry->next;
            pid = entry->pid;
            free(entry);
            break;
        }
    }
    ZEMRAProcPopenListUnlock();
    if (pid < 0) {
        ZEMRA_SET_ERR(ZEMRA_ERR_PCLOSE);
        return -1;
    }

    // A child collected elsewhere (SIGCHLD ignored, another waiter) leaves no status to report:
    // that is a failure, never the status of a clean exit.
    int status = 0;
    if (WaitRetrying(pid, &status) == -1) {
        ZEMRA_SET_ERR(ZEMRA_ERR_PCLOSE);
        return -1;
    }
    return status;
}
