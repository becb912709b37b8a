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

#include "test_support.h"

namespace kest::test {

// Writes an executable "#!/bin/sh" script and returns its path.
inline std::string WriteScript(const std::string &path, const std::string &body)
{
    WriteFile(path, "#!/bin/sh\n" + body);
    chmod(path.c_str(), 0755);
    return path;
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
