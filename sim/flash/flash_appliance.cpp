#include "flash_appliance.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include "flash_server.h"

namespace kest::flashsim {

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
        options.die_with_parent = false;

        FlashServer server;
        std::string error;
        if (!server.Start(options, &error)) return error;
        for (int dev = 0; dev < kDeviceCount; ++dev) {
            // A device node of the appliance: a file of its /dev with the partition bound over it.
            const std::string node = context.root + "/dev/mtd" + std::to_string(dev);
            const int fd = open(node.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0660);
            if (fd < 0) return "create " + node + ": " + strerror(errno);
            close(fd);
            if (mount(server.Device(dev).c_str(), node.c_str(), nullptr, MS_BIND, nullptr) != 0) {
                return "bind " + server.Device(dev) + " over " + node + ": " + strerror(errno);
            }
        }
        server.Release();
        return "";
    };
}

}  // namespace kest::flashsim
