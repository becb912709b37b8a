// The simulated msys MTD driver: one flash image of 967 erase blocks of 16384 bytes, cut into the
// eight partitions "mtd0".."mtd7" by the driver's own table, which the driver keeps (in a layout
// file beside the image) and which the appliance re-lays with a format request followed by a
// partition request. Faults can be scripted per device and per call.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

#include "msys_driver.h"
#include "mtd_model.h"

namespace kest::msyssim {

// The driver's table: partitions back to back from the start of the flash, in partition order.
struct Layout {
    uint32_t units = kUnits;  // the erase blocks the last format offered
    bool partitioned = true;  // false between a format and the partition request that follows it
    std::array<uint32_t, kPartitions> blocks{};
    std::array<uint32_t, kPartitions> datalen{};  // bytes of data written since the partition was laid

    uint64_t Start(int dev) const;
    uint64_t Size(int dev) const { return partitioned ? uint64_t{blocks[dev]} * kBlockSize : 0; }
    bool operator==(const Layout &) const = default;
};

// "units 967 partitioned" (or "formatted"), then "mtdN 0xSTART 0xSIZE 0xDATALEN" per partition.
std::string LayoutText(const Layout &layout);
bool ParseLayout(const std::string &text, Layout *layout, std::string *error);
// What is wrong with a table the driver could never have made (partitions beyond the units, more
// data than room); empty when nothing is.
std::vector<std::string> CheckLayout(const Layout &layout);

enum class Op { Open, Read, Write, Truncate, Format, Partition, Query, AnyIoctl };

class Driver {
public:
    // image is not owned and holds kImageBytes bytes; it must stay valid while the Driver lives.
    Driver(uint8_t *image, const Layout &layout);
    Driver(const Driver &) = delete;
    Driver &operator=(const Driver &) = delete;

    // Keeps the table in layout_path (rewritten whole after every change) and the log in log_path
    // (may be empty), so that both outlive a server killed with its appliance.
    bool KeepState(const std::string &layout_path, const std::string &log_path, std::string *error);

    // Results are as the system calls give them: a count, or a negative errno.
    int Open(int dev, int flags);
    ssize_t Read(int dev, uint64_t offset, uint8_t *out, size_t length);
    ssize_t Write(int dev, uint64_t offset, const uint8_t *data, size_t length);
    // A partition taking a new image (dd opens its output with O_TRUNC) starts erased.
    int Truncate(int dev, uint64_t length);
    // cmd is one of the server's encodings (msys_driver.h); arg holds its record (in and out).
    int Ioctl(int dev, unsigned int cmd, void *arg);

    // Test control, one command per line:
    //   fault mtdN OP COUNT[+] ERRNO|short=BYTES
    //       OP: open read write truncate format partition query, or ioctl (any of the three
    //       requests); the COUNTth such call on mtdN after this line (and every later one with
    //       "+") fails with ERRNO (a name or a number), or a read or write moves only BYTES
    //   clear-faults | clear-log
    bool Control(const std::string &commands, std::string *error);

    const Layout &layout() const { return layout_; }
    // What a partition's file holds: its data, as long as the data written to it.
    uint64_t DataLength(int dev) const { return layout_.partitioned ? layout_.datalen[dev] : 0; }
    const std::string &LogText() const { return log_.text(); }

private:
    using Faults = kest::sim::FaultScript<Op>;

    bool Command(const kest::sim::ControlCommand &command, std::string *error);
    int Format(uint32_t units);
    int Partition(const uint32_t *blocks);
    void Query(uint32_t *pairs) const;
    void SaveLayout() const;

    uint8_t *image_;
    Layout layout_;
    Faults faults_;
    kest::sim::OperationLog log_;
    kest::sim::StateFile layout_file_;
};

}  // namespace kest::msyssim
