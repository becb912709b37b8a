// Serves a simulated MTD driver through FUSE: "mtd0".."mtdN-1" behave as its device nodes (direct
// I/O, no attribute cache, the driver's requests as ioctls), beside read-only text files of its
// state (its table, its log) and "control", which takes the driver's test commands.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace kest::sim {

// The driver behind the files. Results are as the system calls give them: a count, or a negative
// errno.
class MtdDriverFiles {
public:
    virtual ~MtdDriverFiles() = default;

    // Called with the process making the call before each of the others.
    virtual void SetCaller(pid_t) {}
    // What the device file's size shows.
    virtual uint64_t DeviceSize(int dev) = 0;
    virtual int Open(int dev, int flags) = 0;
    virtual ssize_t Read(int dev, uint64_t offset, uint8_t *out, size_t length) = 0;
    virtual ssize_t Write(int dev, uint64_t offset, const uint8_t *data, size_t length) = 0;
    virtual int Truncate(int dev, uint64_t length) = 0;
    // cmd is the ioctl request; arg holds its argument record (in and out).
    virtual int Ioctl(int dev, unsigned int cmd, void *arg) = 0;
    // One or more whole command lines; false with a reason in *error.
    virtual bool Control(const std::string &commands, std::string *error) = 0;
};

// For a model whose own calls already have these names and results: the files' reads, writes,
// requests and commands go straight to it.
template <typename Model>
class ForwardedFiles : public MtdDriverFiles {
public:
    explicit ForwardedFiles(Model &model) : model_(model) {}

    int Open(int dev, int flags) override { return model_.Open(dev, flags); }
    ssize_t Read(int dev, uint64_t offset, uint8_t *out, size_t length) override
    {
        return model_.Read(dev, offset, out, length);
    }
    ssize_t Write(int dev, uint64_t offset, const uint8_t *data, size_t length) override
    {
        return model_.Write(dev, offset, data, length);
    }
    int Ioctl(int dev, unsigned int cmd, void *arg) override { return model_.Ioctl(dev, cmd, arg); }
    bool Control(const std::string &commands, std::string *error) override { return model_.Control(commands, error); }

protected:
    Model &model_;
};

struct MtdServe {
    const char *program = "";  // for the messages: "kest-flashsim"
    const char *fsname = "";   // the mount's fsname and subtype
    int devices = 0;           // "mtd0".."mtdN-1", at most 10
    // The read-only text files beside the devices, in the order a listing shows them.
    std::vector<std::pair<std::string, std::function<std::string()>>> texts;
    // What truncating a text file or "control" answers: 0 (ignored) or a negative errno.
    int truncate_other = 0;
};

// Mounts the files at mountpoint and serves them until unmounted or signalled (SIGTERM, SIGINT).
// Once mounted, writes one byte to ready_fd (when >= 0) and closes it. Returns 0 after a clean end,
// 1 when it could not serve.
int ServeMtdFiles(MtdDriverFiles &driver, const MtdServe &serve, const std::string &mountpoint, int ready_fd);

}  // namespace kest::sim
