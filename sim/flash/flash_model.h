// The simulated MTD driver: one NOR flash image served as the partitions "mtd0".."mtd5", whose
// windows into the image come from the RedBoot FIS directory at start-up and move when the
// appliance's partition request says so. Faults can be scripted per device and per call.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <sys/ioctl.h>
#include <mtd/mtd-abi.h>
#include <optional>
#include <string>
#include <utility>
#include <sys/types.h>
#include <vector>

#include "mtd_model.h"

namespace kest::flashsim {

constexpr int kDeviceCount = 6;
// Partition names of "/dev/mtd0".."/dev/mtd5", in device order.
extern const std::array<const char *, kDeviceCount> kDeviceNames;
constexpr int kFisDevice = 5;

constexpr uint64_t kLastBlock = ~uint64_t{0};

struct Geometry {
    uint32_t base = 0;                 // flash address of the image's first byte
    uint32_t erase_size = 0x10000;     // uniform erase block
    uint64_t fis_offset = kLastBlock;  // image offset of the FIS directory; default: the last block
};

struct Window {
    uint32_t start = 0;  // flash address
    uint32_t size = 0;
    bool operator==(const Window &) const = default;
};

// The partition windows that the FIS directory in the image describes. Resolves a default FIS
// offset in *geometry. Returns false with a reason when a device has no usable record.
bool WindowsFromFis(const uint8_t *image, size_t image_size, Geometry *geometry,
                    std::array<Window, kDeviceCount> *windows, std::string *error);

enum class Op { Open, Read, Write, Erase, GetInfo, Lock, Unlock, SetPartition, SetFisEntry, AnyIoctl };
const char *OpName(Op op);

class Flash {
public:
    // image is not owned; it must stay valid while the Flash lives.
    Flash(uint8_t *image, size_t image_size, Geometry geometry);
    Flash(const Flash &) = delete;
    Flash &operator=(const Flash &) = delete;

    // Takes the windows from the FIS directory. Returns false with a reason in *error.
    bool Start(bool lock_all, std::string *error);
    // Also keeps "windows" and "log" as files in dir, up to date after every operation, so that
    // they outlive a server that is killed with its appliance, and "times", the CLOCK_MONOTONIC
    // time of each line of the log. Call after Start.
    bool KeepStateIn(const std::string &dir, std::string *error);

    // Results are as the system calls give them: a count, or a negative errno.
    int Open(int dev, int flags);
    ssize_t Read(int dev, uint64_t offset, uint8_t *out, size_t length);
    ssize_t Write(int dev, uint64_t offset, const uint8_t *data, size_t length);
    // cmd is the ioctl request; arg holds its argument record (in and out).
    int Ioctl(int dev, unsigned int cmd, void *arg);

    // Test control, one command per line:
    //   fault mtdN OP COUNT[+] ERRNO|short=BYTES
    //       OP: open read write erase getinfo lock unlock setpart setfis, or ioctl (any request);
    //       the COUNTth call of OP on mtdN after this line (and every later one with "+") fails
    //       with ERRNO (a name or a number), or a read or write moves only BYTES
    //   kill mtdN OP COUNT [torn=BYTES]
    //       the COUNTth call of OP on mtdN after this line is a power cut: the process group of
    //       the caller gets SIGKILL and the call fails with EIO without touching the flash; with
    //       torn= the cut falls inside the call (write, erase or setfis): a write has programmed
    //       its first BYTES bytes, an erase has erased the first BYTES bytes of its range (the rest
    //       holds what it held), setfis has erased its block up to BYTES, or past the block's size
    //       erased it and programmed BYTES minus that size
    //   signal mtdN OP COUNT[+] SIG [group]
    //       at the COUNTth call of OP on mtdN after this line (and every later one with "+") the
    //       calling process gets SIG (TERM, SIGTERM or a number), with "group" every process of
    //       its process group (never the server's); the call goes on as usual
    //   stuck OFFSET MASK    (bits of MASK at image OFFSET never program)
    //   lock-all | unlock-all | clear-faults | clear-log
    // Returns false with a reason at the first line not understood.
    bool Control(const std::string &commands, std::string *error);

    // The process making the calls that follow (for "kill" and "signal"); 0 when unknown.
    void SetCaller(pid_t pid) { caller_ = pid; }

    Window window(int dev) const { return windows_[dev]; }
    bool locked(uint64_t block) const { return locks_[block]; }
    const Geometry &geometry() const { return geometry_; }
    // "mtdN 0xSTART 0xSIZE" per device.
    std::string WindowsText() const;
    const std::string &LogText() const { return log_.text(); }

private:
    using Faults = kest::sim::FaultScript<Op>;
    struct StuckBit {
        uint64_t offset;
        uint8_t mask;
    };

    bool Command(const kest::sim::ControlCommand &command, std::string *error);
    // The fault due at this call, or null; a power cut kills the caller's process group when the
    // call ends (CutAtEnd), and a signal goes to the caller (or its group) at once, the call going
    // on as if nothing were due.
    const Faults::Fault *Due(int dev, Op op);
    // Held by each call from its start: makes the power cut due at it as the call ends.
    struct CutAtEnd;
    void PowerCut(int dev, Op op);
    void SignalCaller(int dev, Op op, int sig, bool to_group);
    int Erase(int dev, const erase_info_user &range);
    // The information requests answered as a NOR driver answers them.
    int Describe(int dev, unsigned int cmd, void *arg);
    int SetLock(int dev, const erase_info_user &range, bool lock);
    int SetPartition(int dev, uint32_t start, uint32_t size);
    int SetFisEntry(int dev, const uint8_t *record);
    // Image offset of a device-relative range inside the window, or -EINVAL when not block-aligned
    // or not inside it.
    int64_t BlockRange(int dev, uint64_t start, uint64_t length) const;
    bool AnyLocked(uint64_t offset, uint64_t length) const;
    void Program(uint64_t offset, const uint8_t *data, size_t length);
    void SaveWindows() const;

    uint8_t *image_;
    size_t size_;
    Geometry geometry_;
    std::array<Window, kDeviceCount> windows_{};
    std::vector<bool> locks_;
    Faults faults_;
    std::vector<StuckBit> stuck_;
    kest::sim::OperationLog log_;
    kest::sim::StateFile windows_file_;
    pid_t caller_ = 0;
    std::optional<std::pair<int, Op>> cut_;  // the device and operation of a power cut due
};

}  // namespace kest::flashsim
