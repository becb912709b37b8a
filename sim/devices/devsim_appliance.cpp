#include "devsim_appliance.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace kest::devsim {

namespace {

// True once `ready` holds, false when the server ended first or took too long.
template <typename Ready>
bool WaitUntil(pid_t pid, Ready ready)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        if (ready()) return true;
        int status;
        if (waitpid(pid, &status, WNOHANG) == pid) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
}

std::string CreateNode(const std::string &node)
{
    const int fd = open(node.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0660);
    if (fd < 0) return "create " + node + ": " + strerror(errno);
    close(fd);
    return "";
}

}  // namespace

kest::sim::SetupHook BiosDevice(const Bios &bios)
{
    return [bios](const kest::sim::SetupContext &context) -> std::string {
        const std::string mountpoint = context.stage + "/bios";
        if (mkdir(mountpoint.c_str(), 0755) != 0 && errno != EEXIST) return "mkdir " + mountpoint + ": " + strerror(errno);
        std::vector<std::string> argv = {context.host + KEST_DEVSIM_PATH, "bios", mountpoint, bios.log, "--clock",
                                         bios.clock};
        for (const std::string &failure : bios.failures) {
            argv.push_back("--fail");
            argv.push_back(failure);
        }
        const pid_t pid = kest::sim::SpawnServer(argv);
        if (pid < 0) return std::string("cannot start kest-devsim: ") + strerror(errno);
        const std::string served = mountpoint + "/kestbios";
        if (!WaitUntil(pid, [&] { return access(served.c_str(), F_OK) == 0; })) return "kest-devsim did not serve the BIOS";
        const std::string node = context.root + "/dev/kestbios";
        std::string error = CreateNode(node);
        if (!error.empty()) return error;
        if (mount(served.c_str(), node.c_str(), nullptr, MS_BIND, nullptr) != 0) {
            return "bind " + served + " over " + node + ": " + strerror(errno);
        }
        return "";
    };
}

kest::sim::SetupHook Uart2Device(const std::string &log)
{
    return [log](const kest::sim::SetupContext &context) -> std::string {
        // A devpts of the appliance's own, so that the terminal is a node of its /dev.
        const std::string pts = context.root + "/dev/pts";
        if (mkdir(pts.c_str(), 0755) != 0 && errno != EEXIST) return "mkdir " + pts + ": " + strerror(errno);
        if (mount("devpts", pts.c_str(), "devpts", 0, "newinstance,ptmxmode=0666,mode=0620") != 0) {
            return "mount devpts: " + std::string(strerror(errno));
        }
        const std::string node = context.root + "/dev/ttyS1";
        std::string error = CreateNode(node);
        if (!error.empty()) return error;
        const pid_t pid = kest::sim::SpawnServer({context.host + KEST_DEVSIM_PATH, "uart", node, log});
        if (pid < 0) return std::string("cannot start kest-devsim: ") + strerror(errno);
        const std::string logPath = context.root + log;
        if (!WaitUntil(pid, [&] {
                struct stat st;
                return stat(node.c_str(), &st) == 0 && S_ISCHR(st.st_mode) && access(logPath.c_str(), F_OK) == 0;
            })) {
            return "kest-devsim did not serve the serial port";
        }
        return "";
    };
}

}  // namespace kest::devsim
