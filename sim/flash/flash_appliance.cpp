#include "flash_appliance.h"

#include <cerrno>
#include <cstring>

#include "appliance_hooks.h"
#include "flash_server.h"

namespace kest::flashsim {

kest::sim::SetupHook FlashDevices(const ApplianceFlash &flash)
{
    return [flash](const kest::sim::SetupContext &context) -> std::string {
        const std::string mountpoint = context.stage + "/flash";
        if (std::string error = kest::sim::MakeDirectory(mountpoint); !error.empty()) return error;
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
        // The server has mounted its files once "windows" can be seen.
        if (!kest::sim::WaitUntilServed(pid, mountpoint + "/windows"))
            return "kest-flashsim did not serve " + flash.image;
        // The appliance's device nodes: files of its /dev with the partitions bound over them.
        return kest::sim::BindDeviceNodes(mountpoint, context.root + "/dev", kest::sim::MtdNames(kDeviceCount));
    };
}

}  // namespace kest::flashsim
