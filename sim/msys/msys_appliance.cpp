#include "msys_appliance.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern "C" int kest_msys_driver_present();

namespace kest::msyssim {

namespace {

// The server has mounted its files once "layout" can be seen; false when it ended first or did not
// get there in time.
bool WaitUntilServed(pid_t pid, const std::string &mountpoint)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        if (access((mountpoint + "/layout").c_str(), F_OK) == 0) return true;
        int status;
        const pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid || (r < 0 && errno == ECHILD && kill(pid, 0) != 0)) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
}

}  // namespace

bool DriverLibraryLoaded()
{
    return kest_msys_driver_present() == 1;
}

const char *DriverLibraryPath()
{
    return KEST_MSYS_DRIVER_LIBRARY;
}

kest::sim::SetupHook MsysDevices(const ApplianceMsys &flash)
{
    return [flash](const kest::sim::SetupContext &context) -> std::string {
        const std::string mountpoint = context.stage + "/msys";
        if (mkdir(mountpoint.c_str(), 0755) != 0 && errno != EEXIST) {
            return "mkdir " + mountpoint + ": " + strerror(errno);
        }
        std::vector<std::string> argv = {context.host + KEST_MSYSSIM_PATH, "serve", context.host + flash.image,
                                         context.host + flash.layout, mountpoint};
        if (!flash.script.empty()) argv.insert(argv.end(), {"--script", context.host + flash.script});
        if (!flash.log.empty()) argv.insert(argv.end(), {"--log", context.host + flash.log});

        // The appliance ends the server with its other processes.
        const pid_t pid = kest::sim::SpawnServer(argv);
        if (pid < 0) return std::string("cannot start kest-msyssim: ") + strerror(errno);
        if (!WaitUntilServed(pid, mountpoint)) return "kest-msyssim did not serve " + flash.image;

        for (int dev = 0; dev < kPartitions; ++dev) {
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

}  // namespace kest::msyssim
