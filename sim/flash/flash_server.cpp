#include "flash_server.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <sched.h>
#include <sstream>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "flash_fixture.h"

namespace kest::flashsim {

namespace {

std::string Hex(uint64_t value)
{
    char text[32];
    snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(value));
    return text;
}

std::string Slurp(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

bool EnterPrivateMountNamespace(std::string *error)
{
    static bool entered = false;
    if (entered) return true;
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        *error = std::string("cannot make a private mount namespace: ") + strerror(errno);
        return false;
    }
    entered = true;
    return true;
}

std::vector<std::string> FlashServer::Arguments(const Options &options, int ready_fd)
{
    std::vector<std::string> words = {options.executable, "serve",
                                      options.image,      options.mountpoint,
                                      "--base",           Hex(options.geometry.base),
                                      "--erase-size",     Hex(options.geometry.erase_size)};
    if (ready_fd >= 0) words.insert(words.end(), {"--ready-fd", std::to_string(ready_fd)});
    if (options.geometry.fis_offset != kLastBlock) {
        words.insert(words.end(), {"--fis-offset", Hex(options.geometry.fis_offset)});
    }
    if (options.lock_all) words.push_back("--lock-all");
    if (!options.script.empty()) words.insert(words.end(), {"--script", options.script});
    if (!options.state_dir.empty()) words.insert(words.end(), {"--state-dir", options.state_dir});
    return words;
}

bool FlashServer::Start(const Options &options, std::string *error)
{
    Stop();
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) {
        *error = std::string("pipe: ") + strerror(errno);
        return false;
    }
    std::vector<std::string> words = Arguments(options, 3);
    std::vector<char *> argv;
    for (std::string &w : words) argv.push_back(w.data());
    argv.push_back(nullptr);

    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid < 0) {
        *error = std::string("fork: ") + strerror(errno);
        close(ready[0]);
        close(ready[1]);
        return false;
    }
    if (pid == 0) {
        // Never outlive the test: a parent that dies takes the server (and so the mount) with it.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != parent) _exit(127);
        // dup2 onto itself keeps close-on-exec: the pipe may already sit at 3 when 0 was free.
        if (ready[1] == 3 ? fcntl(3, F_SETFD, 0) != 0 : dup2(ready[1], 3) < 0) _exit(127);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(ready[1]);
    pid_ = pid;
    mountpoint_ = options.mountpoint;
    pollfd p{ready[0], POLLIN, 0};
    char byte = 0;
    const bool up = poll(&p, 1, 20000) == 1 && read(ready[0], &byte, 1) == 1;
    close(ready[0]);
    if (!up) {
        Stop();
        *error = "kest-flashsim did not come up (see its messages above)";
        return false;
    }
    return true;
}

bool FlashServer::Stop()
{
    if (pid_ <= 0) return false;
    kill(pid_, SIGTERM);
    bool clean = false;
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
        const pid_t r = waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            clean = WIFEXITED(status) && WEXITSTATUS(status) == 0;
            break;
        }
        if (r < 0 && errno != EINTR) break;
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    pid_ = -1;
    // A server that did not end cleanly leaves its mount behind.
    umount2(mountpoint_.c_str(), MNT_DETACH);
    return clean;
}

bool FlashServer::Control(const std::string &commands) const
{
    const int fd = open((mountpoint_ + "/control").c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = write(fd, commands.data(), commands.size()) == static_cast<ssize_t>(commands.size());
    close(fd);
    return ok;
}

std::string FlashServer::Log() const { return Slurp(mountpoint_ + "/log"); }

std::array<Window, kDeviceCount> FlashServer::Windows() const
{
    std::array<Window, kDeviceCount> windows{};
    ParseWindows(Slurp(mountpoint_ + "/windows"), &windows);
    return windows;
}

}  // namespace kest::flashsim
