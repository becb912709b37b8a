// The caller's end of a program's output, as a user at a terminal or a pipeline gives it, and its
// going away when the process group is told to stop:
//
//     sim-terminal pipe COMMAND [ARG]...   standard output and error on a pipe, as "COMMAND 2>&1 | tee
//                                          log"; SIGINT, SIGQUIT, SIGTERM or SIGHUP ends the reader as
//                                          a Ctrl-C ends tee: later writes into the pipe find no reader
//     sim-terminal pty COMMAND [ARG]...    standard input, output and error on a pseudo-terminal;
//                                          SIGHUP hangs it up as a dropped session does: later writes
//                                          fail with EIO (SIGINT, SIGQUIT and SIGTERM leave it as it is)
//
// COMMAND stays in this program's process group, so a signal sent to the group reaches both. What
// comes from COMMAND goes to this program's standard output while the end is there. The exit
// status is COMMAND's, 128+N when signal N ended it.
#include <fcntl.h>
#include <poll.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

namespace {

int Usage()
{
    fprintf(stderr, "usage: sim-terminal pipe|pty COMMAND [ARG]...\n");
    return 2;
}

int StatusOf(int status)
{
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return 1;
}

// Copies what is there to this program's output; false at the end of the output (or a terminal
// whose every writer has gone, which reads as EIO).
bool Copy(int fd)
{
    char buffer[4096];
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) return true;
    if (got <= 0) return false;
    for (ssize_t done = 0; done < got;) {
        const ssize_t put = write(STDOUT_FILENO, buffer + done, static_cast<size_t>(got - done));
        if (put <= 0) return true;  // nowhere to show it: the command is not to notice
        done += put;
    }
    return true;
}

}  // namespace

int main(int argc, char *argv[])
{
    if (argc < 3) return Usage();
    const bool terminal = strcmp(argv[1], "pty") == 0;
    if (!terminal && strcmp(argv[1], "pipe") != 0) return Usage();

    int reader = -1;  // this program's end
    int writer = -1;  // the command's end
    if (terminal) {
        reader = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        const char *name = reader >= 0 && grantpt(reader) == 0 && unlockpt(reader) == 0 ? ptsname(reader) : nullptr;
        if (name != nullptr) writer = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    } else {
        int ends[2];
        if (pipe2(ends, O_CLOEXEC) == 0) {
            reader = ends[0];
            writer = ends[1];
        }
    }
    if (reader < 0 || writer < 0) {
        perror("sim-terminal");
        return 1;
    }

    // Taken through a descriptor, so that none is lost between two looks.
    sigset_t taken;
    sigemptyset(&taken);
    for (const int sig : {SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGCHLD}) sigaddset(&taken, sig);
    sigset_t before;
    sigprocmask(SIG_BLOCK, &taken, &before);
    const int signals = signalfd(-1, &taken, SFD_CLOEXEC);
    if (signals < 0) {
        perror("sim-terminal");
        return 1;
    }

    const pid_t child = fork();
    if (child < 0) {
        perror("sim-terminal");
        return 1;
    }
    if (child == 0) {
        sigprocmask(SIG_SETMASK, &before, nullptr);
        if (terminal) dup2(writer, STDIN_FILENO);
        dup2(writer, STDOUT_FILENO);
        dup2(writer, STDERR_FILENO);
        execvp(argv[2], argv + 2);
        fprintf(stderr, "sim-terminal: %s: %s\n", argv[2], strerror(errno));
        _exit(127);
    }
    close(writer);

    for (;;) {
        pollfd fds[2] = {{signals, POLLIN, 0}, {reader, POLLIN, 0}};
        if (poll(fds, reader >= 0 ? 2 : 1, -1) < 0) {
            if (errno == EINTR) continue;
            perror("sim-terminal");
            return 1;
        }
        if (reader >= 0 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0 && !Copy(reader)) {
            close(reader);
            reader = -1;
        }
        if ((fds[0].revents & POLLIN) == 0) continue;
        signalfd_siginfo info{};
        if (read(signals, &info, sizeof info) != sizeof info) continue;
        const int sig = static_cast<int>(info.ssi_signo);
        if (sig == SIGCHLD) {
            int status = 0;
            if (waitpid(child, &status, WNOHANG) != child) continue;
            while (reader >= 0 && Copy(reader)) {
                pollfd more{reader, POLLIN, 0};
                if (poll(&more, 1, 0) != 1) break;
            }
            return StatusOf(status);
        }
        // The reader ends (a pipe), or the terminal hangs up: either way this end is gone.
        if (reader >= 0 && (!terminal || sig == SIGHUP)) {
            close(reader);
            reader = -1;
        }
    }
}
