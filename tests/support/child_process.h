// Helpers for the process, credential and lock-table tests: scripts written into a scratch
// directory, and a body run in a forked child whose verdict comes back to the test.
#pragma once
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <functional>
#include <string>
#include <type_traits>
#include <vector>

#include "test_support.h"

namespace kest::test {

// Writes an executable "#!/bin/sh" script and returns its path.
inline std::string WriteScript(const std::string &path, const std::string &body)
{
    WriteFile(path, "#!/bin/sh\n" + body);
    chmod(path.c_str(), 0755);
    return path;
}

// What a program printed and how it ended.
struct Ran {
    int exit_code = -1;  // 128 + N after signal N
    std::string out, err;
};

// Runs the program argv[0] with argv and reads both its outputs to their ends. What the programs
// under test print is short: reading one pipe after the other cannot block.
inline Ran RunProgram(const std::vector<std::string> &argv)
{
    int out[2], err[2];
    if (pipe(out) != 0 || pipe(err) != 0) return {};
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        dup2(err[1], 2);
        close(out[0]);
        close(err[0]);
        std::vector<char *> args;
        for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    close(out[1]);
    close(err[1]);
    const auto drain = [](int fd) {
        std::string text;
        char buf[4096];
        ssize_t n;
        while ((n = read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
        close(fd);
        return text;
    };
    Ran ran;
    ran.out = drain(out[0]);
    ran.err = drain(err[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    ran.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return ran;
}

// Runs body in a forked child (so that credentials, signal actions, the environment and the
// working directory it changes stay there) and returns what it returned: "" when all was well,
// else a description of what went wrong. A child that dies says so.
inline std::string RunInChild(const std::function<std::string()> &body)
{
    int fds[2];
    if (pipe(fds) != 0) return "pipe failed";
    fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0) return "fork failed";
    if (pid == 0) {
        close(fds[0]);
        const std::string verdict = body();
        size_t done = 0;
        while (done < verdict.size()) {
            const ssize_t n = write(fds[1], verdict.data() + done, verdict.size() - done);
            if (n <= 0) break;
            done += static_cast<size_t>(n);
        }
        _exit(0);
    }
    close(fds[1]);
    std::string verdict;
    char buf[512];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof(buf))) > 0 || (n < 0 && errno == EINTR)) {
        if (n > 0) verdict.append(buf, static_cast<size_t>(n));
    }
    close(fds[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) verdict += " [child did not exit cleanly]";
    return verdict;
}

// Runs body in a forked child and returns the value it returned there, passed back as its bytes; a
// value-initialised T when the child could not start or sent nothing whole.
template <typename T>
T ValueFromChild(const std::function<T()> &body)
{
    static_assert(std::is_trivially_copyable_v<T>, "the value crosses a pipe as bytes");
    int fds[2];
    if (pipe(fds) != 0) return T{};
    fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        return T{};
    }
    if (pid == 0) {
        close(fds[0]);
        const T value = body();
        const ssize_t written = write(fds[1], &value, sizeof value);
        _exit(written == static_cast<ssize_t>(sizeof value) ? 0 : 1);
    }
    close(fds[1]);
    T value{};
    ssize_t n;
    while ((n = read(fds[0], &value, sizeof value)) < 0 && errno == EINTR) {
    }
    if (n != static_cast<ssize_t>(sizeof value)) value = T{};
    close(fds[0]);
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return value;
}

// Collects failures inside a child: Check(cond, "what") appends "what" when cond is false.
class Verdict {
public:
    void Check(bool ok, const std::string &what)
    {
        if (!ok) text_ += what + "; ";
    }
    std::string str() const { return text_; }

private:
    std::string text_;
};

}  // namespace kest::test
