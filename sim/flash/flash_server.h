// Runs kest-flashsim for a test or a benchmark and stops it again, so that no server outlives its
// user and nothing stays mounted.
#pragma once
#include <array>
#include <string>
#include <sys/types.h>
#include <vector>

#include "flash_model.h"

namespace kest::flashsim {

// Moves this process into a mount namespace of its own whose mounts do not propagate to the host,
// so a FUSE mount made by it or its children dies with it. Idempotent; call while single-threaded.
bool EnterPrivateMountNamespace(std::string *error);

class FlashServer {
public:
    struct Options {
        std::string executable;  // kest-flashsim
        std::string image;       // the flash image file
        std::string mountpoint;  // an existing, empty directory
        Geometry geometry;
        bool lock_all = false;
        std::string script;     // control lines run before the partitions are served
        std::string state_dir;  // where "windows" and "log" are kept as files
    };

    FlashServer() = default;
    ~FlashServer() { Stop(); }
    FlashServer(const FlashServer &) = delete;
    FlashServer &operator=(const FlashServer &) = delete;

    // Starts the server and waits until the partitions are served.
    bool Start(const Options &options, std::string *error);
    // Stops the server and unmounts; true when it ended by itself on SIGTERM.
    bool Stop();
    bool running() const { return pid_ > 0; }

    std::string Device(int dev) const { return mountpoint_ + "/mtd" + std::to_string(dev); }
    // Sends control lines (see Flash::Control); false when the server refuses them.
    bool Control(const std::string &commands) const;
    std::string Log() const;
    std::array<Window, kDeviceCount> Windows() const;

    // The command line of kest-flashsim for these options; ready_fd < 0 asks for no signal.
    static std::vector<std::string> Arguments(const Options &options, int ready_fd);

private:
    pid_t pid_ = -1;
    std::string mountpoint_;
};

}  // namespace kest::flashsim
