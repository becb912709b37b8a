#include "appliance_hooks.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace kest::sim {

std::string MakeDirectory(const std::string &path)
{
    if (mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) return "mkdir " + path + ": " + strerror(errno);
    return "";
}

bool WaitUntilServed(pid_t pid, const std::function<bool()> &ready)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        if (ready()) return true;
        int status;
        const pid_t r = waitpid(pid, &status, WNOHANG);
        // A server that is no child of this process (reaped elsewhere) is gone when it cannot be
        // signalled.
        if (r == pid || (r < 0 && errno == ECHILD && kill(pid, 0) != 0)) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
}

bool WaitUntilServed(pid_t pid, const std::string &served_file)
{
    return WaitUntilServed(pid, [&] { return access(served_file.c_str(), F_OK) == 0; });
}

std::string CreateDeviceNode(const std::string &node)
{
    const int fd = open(node.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0660);
    if (fd < 0) return "create " + node + ": " + strerror(errno);
    close(fd);
    return "";
}

std::string BindDeviceNodes(const std::string &served_dir, const std::string &node_dir,
                            const std::vector<std::string> &names)
{
    for (const std::string &name : names) {
        const std::string served = served_dir + "/" + name;
        const std::string node = node_dir + "/" + name;
        if (std::string error = CreateDeviceNode(node); !error.empty()) return error;
        if (mount(served.c_str(), node.c_str(), nullptr, MS_BIND, nullptr) != 0) {
            return "bind " + served + " over " + node + ": " + strerror(errno);
        }
    }
    return "";
}

std::vector<std::string> MtdNames(int count)
{
    std::vector<std::string> names;
    for (int dev = 0; dev < count; ++dev) names.push_back("mtd" + std::to_string(dev));
    return names;
}

}  // namespace kest::sim
