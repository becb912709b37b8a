#include "msys_appliance.h"

#include <cerrno>
#include <cstring>

#include "appliance_hooks.h"

extern "C" int kest_msys_driver_present();

namespace kest::msyssim {

bool DriverLibraryLoaded() { return kest_msys_driver_present() == 1; }

const char *DriverLibraryPath() { return KEST_MSYS_DRIVER_LIBRARY; }

kest::sim::SetupHook MsysDevices(const ApplianceMsys &flash)
{
    return [flash](const kest::sim::SetupContext &context) -> std::string {
        const std::string mountpoint = context.stage + "/msys";
        if (std::string error = kest::sim::MakeDirectory(mountpoint); !error.empty()) return error;
        std::vector<std::string> argv = {context.host + KEST_MSYSSIM_PATH, "serve", context.host + flash.image,
                                         context.host + flash.layout, mountpoint};
        if (!flash.script.empty()) argv.insert(argv.end(), {"--script", context.host + flash.script});
        if (!flash.log.empty()) argv.insert(argv.end(), {"--log", context.host + flash.log});

        // The appliance ends the server with its other processes.
        const pid_t pid = kest::sim::SpawnServer(argv);
        if (pid < 0) return std::string("cannot start kest-msyssim: ") + strerror(errno);
        // The server has mounted its files once "layout" can be seen.
        if (!kest::sim::WaitUntilServed(pid, mountpoint + "/layout"))
            return "kest-msyssim did not serve " + flash.image;
        // The appliance's device nodes: files of its /dev with the partitions bound over them.
        return kest::sim::BindDeviceNodes(mountpoint, context.root + "/dev", kest::sim::MtdNames(kPartitions));
    };
}

}  // namespace kest::msyssim
