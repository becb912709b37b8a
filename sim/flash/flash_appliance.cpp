#include "flash_appliance.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "flash_server.h"

namespace kest::flashsim {

namespace {

// The server has mounted its files once "windows" can be seen; false when it ended first or
// did not get there in time.
bool WaitUntilServed(pid_t pid, const std::string &mountpoint)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        if (access((mountpoint + "/windows").c_str(), F_OK) == 0) return true;
        int status;
        const pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid || (r < 0 && errno == ECHILD && kill(pid, 0) != 0)) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
}

}  // namespace

kest::sim::SetupHook FlashDevices(const ApplianceFlash &flash)
{
    return [flash](const kest::sim::SetupContext &context) -> std::string {
        const std::string mountpoint = context.stage + "/flash";
        if (mkdir(mountpoint.c_str(), 0755) != 0 && errno != EEXIST) {
            return "mkdir " + mountpoint + ": " + strerror(errno);
        }
        FlashServer::Options options;
        options.executable = context.host + KEST_FLASHSIM_PATH;
        options.image = context.host + flash.image;
        options.mountpoint = mountpoint;
        options.geometry = flash.geometry;
        options.lock_all = flash.lock_all;
        if (!flash.script.empty()) options.script = context.host + flash.script;
        if (!flash.state_dir.empty()) options.state_dir = context.host + flash.state_dir;

        // The appliance ends the server with its other processes.
        const pid_t pid = kest::sim::SpawnServer(FlashServer::Arguments(options, -1));
        if (pid < 0) return std::string("cannot start kest-flashsim: ") + strerror(errno);
        if (!WaitUntilServed(pid, mountpoint)) return "kest-flashsim did not serve " + flash.image;

        for (int dev = 0; dev < kDeviceCount; ++dev) {
            // A device node of the appliance: a file of its /dev with the partition bound over it.
            const std::string node = context.root + "/dev/mtd" + std::to_string(dev);
            const std::string partition = mountpoint + "/mtd" + std::to_string(dev);
            const int fd = open(node.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0660);
            if (fd < 0) return "create " + node + ": " + strerror(errno);
            close(fd);
            if (mount(partition.c_str(), node.c_str(), nullptr, MS_BIND, nullptr) != 0) {
                return "bind " + partition + " over " + node + ": " + strerror(errno);
            }
        }
        return "";
    };
}

}  // namespace kest::flashsim
