#include "devsim_appliance.h"

#include <cerrno>
#include <cstring>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include "appliance_hooks.h"

namespace kest::devsim {

kest::sim::SetupHook BiosDevice(const Bios &bios)
{
    return [bios](const kest::sim::SetupContext &context) -> std::string {
        const std::string mountpoint = context.stage + "/bios";
        if (std::string error = kest::sim::MakeDirectory(mountpoint); !error.empty()) return error;
        std::vector<std::string> argv = {
            context.host + KEST_DEVSIM_PATH, "bios", mountpoint, bios.log, "--clock", bios.clock};
        for (const std::string &failure : bios.failures) {
            argv.push_back("--fail");
            argv.push_back(failure);
        }
        const pid_t pid = kest::sim::SpawnServer(argv);
        if (pid < 0) return std::string("cannot start kest-devsim: ") + strerror(errno);
        if (!kest::sim::WaitUntilServed(pid, mountpoint + "/kestbios")) return "kest-devsim did not serve the BIOS";
        return kest::sim::BindDeviceNodes(mountpoint, context.root + "/dev", {"kestbios"});
    };
}

kest::sim::SetupHook Uart2Device(const std::string &log)
{
    return [log](const kest::sim::SetupContext &context) -> std::string {
        // A devpts of the appliance's own, so that the terminal is a node of its /dev.
        const std::string pts = context.root + "/dev/pts";
        if (std::string error = kest::sim::MakeDirectory(pts); !error.empty()) return error;
        if (mount("devpts", pts.c_str(), "devpts", 0, "newinstance,ptmxmode=0666,mode=0620") != 0) {
            return "mount devpts: " + std::string(strerror(errno));
        }
        const std::string node = context.root + "/dev/ttyS1";
        if (std::string error = kest::sim::CreateDeviceNode(node); !error.empty()) return error;
        const pid_t pid = kest::sim::SpawnServer({context.host + KEST_DEVSIM_PATH, "uart", node, log});
        if (pid < 0) return std::string("cannot start kest-devsim: ") + strerror(errno);
        const std::string logPath = context.root + log;
        if (!kest::sim::WaitUntilServed(pid, [&] {
                struct stat st;
                return stat(node.c_str(), &st) == 0 && S_ISCHR(st.st_mode) && access(logPath.c_str(), F_OK) == 0;
            })) {
            return "kest-devsim did not serve the serial port";
        }
        return "";
    };
}

}  // namespace kest::devsim
