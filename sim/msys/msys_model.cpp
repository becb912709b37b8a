#include "msys_model.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <numeric>
#include <sstream>
#include <unistd.h>

namespace kest::msyssim {

namespace {

using kest::sim::kInjectedSuffix;
using kest::sim::OpKind;
using kest::sim::ParseNumber;
using kest::sim::ResultText;

// clang-format off
constexpr kest::sim::FaultOp<Op> kOps[] = {
    {"open", Op::Open, OpKind::Other},
    {"read", Op::Read, OpKind::Transfer},
    {"write", Op::Write, OpKind::Transfer},
    {"truncate", Op::Truncate, OpKind::Other},
    {"format", Op::Format, OpKind::Request},
    {"partition", Op::Partition, OpKind::Request},
    {"query", Op::Query, OpKind::Request},
    {"ioctl", Op::AnyIoctl, OpKind::AnyRequest},
};
// clang-format on

}  // namespace

uint64_t Layout::Start(int dev) const
{
    uint64_t start = 0;
    for (int j = 0; j < dev; ++j) start += Size(j);
    return start;
}

std::string LayoutText(const Layout &layout)
{
    std::string text =
        "units " + std::to_string(layout.units) + (layout.partitioned ? " partitioned\n" : " formatted\n");
    for (int dev = 0; dev < kPartitions; ++dev) {
        char line[80];
        snprintf(line, sizeof line, "mtd%d 0x%08llX 0x%08llX 0x%08X\n", dev,
                 static_cast<unsigned long long>(layout.Start(dev)), static_cast<unsigned long long>(layout.Size(dev)),
                 layout.partitioned ? layout.datalen[dev] : 0);
        text += line;
    }
    return text;
}

bool ParseLayout(const std::string &text, Layout *layout, std::string *error)
{
    std::istringstream in(text);
    std::string word, state;
    uint64_t units = 0;
    if (!(in >> word >> units >> state) || word != "units" || units == 0 || units > kUnits ||
        (state != "partitioned" && state != "formatted")) {
        *error = "the layout does not begin with \"units N partitioned|formatted\"";
        return false;
    }
    Layout parsed;
    parsed.units = static_cast<uint32_t>(units);
    parsed.partitioned = state == "partitioned";
    uint64_t expected_start = 0;
    for (int dev = 0; dev < kPartitions; ++dev) {
        std::string name, start, size, datalen;
        uint64_t s = 0, z = 0, d = 0;
        if (!(in >> name >> start >> size >> datalen) || name != "mtd" + std::to_string(dev) ||
            !ParseNumber(start, &s) || !ParseNumber(size, &z) || !ParseNumber(datalen, &d)) {
            *error = "the layout has no line for mtd" + std::to_string(dev);
            return false;
        }
        if (s != expected_start || z % kBlockSize != 0 || z / kBlockSize > kUnits || d > UINT32_MAX) {
            *error = "mtd" + std::to_string(dev) + " does not follow the partition before it in whole blocks";
            return false;
        }
        parsed.blocks[dev] = static_cast<uint32_t>(z / kBlockSize);
        parsed.datalen[dev] = static_cast<uint32_t>(d);
        expected_start += z;
    }
    *layout = parsed;
    return true;
}

std::vector<std::string> CheckLayout(const Layout &layout)
{
    std::vector<std::string> problems;
    const uint64_t total = std::accumulate(layout.blocks.begin(), layout.blocks.end(), uint64_t{0});
    if (layout.partitioned && total > layout.units) {
        problems.push_back("the partitions take " + std::to_string(total) + " blocks of " +
                           std::to_string(layout.units));
    }
    for (int dev = 0; dev < kPartitions; ++dev) {
        if (layout.partitioned && layout.datalen[dev] > layout.Size(dev)) {
            problems.push_back("mtd" + std::to_string(dev) + " holds more data than room");
        }
    }
    return problems;
}

Driver::Driver(uint8_t *image, const Layout &layout) : image_(image), layout_(layout), faults_(kOps, kPartitions) {}

bool Driver::KeepState(const std::string &layout_path, const std::string &log_path, std::string *error)
{
    const size_t slash = layout_path.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : layout_path.substr(0, std::max<size_t>(slash, 1));
    if (!layout_file_.Open(dir, slash == std::string::npos ? layout_path : layout_path.substr(slash + 1))) {
        *error = "cannot open " + dir + ": " + strerror(errno);
        return false;
    }
    if (!log_path.empty() && !log_.KeepIn(AT_FDCWD, log_path)) {
        *error = "cannot create " + log_path + ": " + strerror(errno);
        return false;
    }
    return true;
}

void Driver::SaveLayout() const { layout_file_.Save(LayoutText(layout_)); }

int Driver::Open(int dev, int flags)
{
    const char *mode = (flags & O_ACCMODE) == O_RDONLY ? "ro" : (flags & O_ACCMODE) == O_WRONLY ? "wo" : "rw";
    if (const Faults::Fault *f = faults_.Due(dev, Op::Open); f && f->error) {
        log_.Add("mtd%d open %s -> %s%s", dev, mode, ResultText(-f->error).c_str(), kInjectedSuffix);
        return -f->error;
    }
    log_.Add("mtd%d open %s%s -> ok", dev, mode, (flags & O_TRUNC) ? " trunc" : "");
    // With atomic O_TRUNC the kernel asks for no separate truncation.
    if ((flags & O_TRUNC) && (flags & O_ACCMODE) != O_RDONLY) return Truncate(dev, 0);
    return 0;
}

ssize_t Driver::Read(int dev, uint64_t offset, uint8_t *out, size_t length)
{
    const Faults::Fault *f = faults_.Due(dev, Op::Read);
    if (f && f->error) {
        log_.Add("mtd%d read 0x%llX %zu -> %s%s", dev, static_cast<unsigned long long>(offset), length,
                 ResultText(-f->error).c_str(), kInjectedSuffix);
        return -f->error;
    }
    // A partition reads as its data: what a backup copies is exactly what was written.
    const uint64_t end = DataLength(dev);
    if (offset >= end) return 0;
    size_t n = static_cast<size_t>(std::min<uint64_t>(length, end - offset));
    if (f && f->short_bytes >= 0) n = std::min<size_t>(n, static_cast<size_t>(f->short_bytes));
    memcpy(out, image_ + layout_.Start(dev) + offset, n);
    return static_cast<ssize_t>(n);
}

ssize_t Driver::Write(int dev, uint64_t offset, const uint8_t *data, size_t length)
{
    const Faults::Fault *f = faults_.Due(dev, Op::Write);
    if (f && f->error) {
        log_.Add("mtd%d write 0x%llX %zu -> %s%s", dev, static_cast<unsigned long long>(offset), length,
                 ResultText(-f->error).c_str(), kInjectedSuffix);
        return -f->error;
    }
    const uint64_t size = layout_.Size(dev);
    if (offset >= size) {
        log_.Add("mtd%d write 0x%llX %zu -> ENOSPC", dev, static_cast<unsigned long long>(offset), length);
        return -ENOSPC;
    }
    size_t n = static_cast<size_t>(std::min<uint64_t>(length, size - offset));
    if (f && f->short_bytes >= 0) n = std::min<size_t>(n, static_cast<size_t>(f->short_bytes));
    memcpy(image_ + layout_.Start(dev) + offset, data, n);
    if (offset + n > layout_.datalen[dev]) {
        layout_.datalen[dev] = static_cast<uint32_t>(offset + n);
        SaveLayout();
    }
    log_.Add("mtd%d write 0x%llX %zu -> %zu", dev, static_cast<unsigned long long>(offset), length, n);
    return static_cast<ssize_t>(n);
}

int Driver::Truncate(int dev, uint64_t length)
{
    if (const Faults::Fault *f = faults_.Due(dev, Op::Truncate); f && f->error) {
        log_.Add("mtd%d truncate %llu -> %s%s", dev, static_cast<unsigned long long>(length),
                 ResultText(-f->error).c_str(), kInjectedSuffix);
        return -f->error;
    }
    const uint64_t size = layout_.Size(dev);
    if (length > size) {
        log_.Add("mtd%d truncate %llu -> EFBIG", dev, static_cast<unsigned long long>(length));
        return -EFBIG;
    }
    // Erased flash reads 0xFF: a partition holds its data and nothing after it.
    memset(image_ + layout_.Start(dev) + length, 0xFF, size - length);
    layout_.datalen[dev] = static_cast<uint32_t>(length);
    SaveLayout();
    log_.Add("mtd%d truncate %llu -> ok", dev, static_cast<unsigned long long>(length));
    return 0;
}

int Driver::Format(uint32_t units)
{
    if (units == 0 || units > kUnits) return -EINVAL;
    // The old table is gone; the data stays where it lies until a partition is written anew.
    layout_ = Layout{};
    layout_.units = units;
    layout_.partitioned = false;
    return 0;
}

int Driver::Partition(const uint32_t *blocks)
{
    if (layout_.partitioned) return -EPERM;  // only a freshly formatted flash takes a new table
    const uint64_t total = std::accumulate(blocks, blocks + kPartitions, uint64_t{0});
    if (total > layout_.units) return -EINVAL;
    std::copy(blocks, blocks + kPartitions, layout_.blocks.begin());
    layout_.datalen.fill(0);
    layout_.partitioned = true;
    return 0;
}

void Driver::Query(uint32_t *pairs) const
{
    for (int dev = 0; dev < kPartitions; ++dev) {
        pairs[2 * dev] = static_cast<uint32_t>(layout_.Size(dev));
        pairs[2 * dev + 1] = static_cast<uint32_t>(DataLength(dev));
    }
}

int Driver::Ioctl(int dev, unsigned int cmd, void *arg)
{
    if (cmd == kServerIdentify) {
        const uint32_t answer[2] = {kIdentity, static_cast<uint32_t>(dev)};
        memcpy(arg, answer, sizeof answer);
        return 0;
    }
    Op op;
    const char *name;
    if (cmd == kServerFormat) {
        op = Op::Format, name = "format";
    } else if (cmd == kServerPartition) {
        op = Op::Partition, name = "partition";
    } else if (cmd == kServerQuery) {
        op = Op::Query, name = "query";
    } else {
        log_.Add("mtd%d ioctl 0x%08X -> ENOTTY", dev, cmd);
        return -ENOTTY;
    }
    std::string detail;
    uint32_t values[kPartitions] = {};
    if (op == Op::Format) {
        memcpy(values, arg, sizeof(uint32_t));
        detail = " " + std::to_string(values[0]);
    } else if (op == Op::Partition) {
        memcpy(values, arg, sizeof values);
        for (uint32_t v : values) detail += " " + std::to_string(v);
    }
    if (const Faults::Fault *f = faults_.Due(dev, op); f && f->error) {
        log_.Add("mtd%d %s%s -> %s%s", dev, name, detail.c_str(), ResultText(-f->error).c_str(), kInjectedSuffix);
        return -f->error;
    }
    // The private requests belong to the first partition's node only.
    int rc = -ENOTTY;
    if (dev == 0) {
        if (op == Op::Format) {
            rc = Format(values[0]);
        } else if (op == Op::Partition) {
            rc = Partition(values);
        } else {
            uint32_t pairs[2 * kPartitions];
            Query(pairs);
            memcpy(arg, pairs, sizeof pairs);
            rc = 0;
        }
    }
    if (rc == 0 && op != Op::Query) SaveLayout();
    log_.Add("mtd%d %s%s -> %s", dev, name, detail.c_str(), rc == 0 ? "ok" : ResultText(rc).c_str());
    return rc;
}

bool Driver::Control(const std::string &commands, std::string *error)
{
    return kest::sim::RunControlLines(
        commands, [this](const kest::sim::ControlCommand &c, std::string *why) { return Command(c, why); }, error);
}

bool Driver::Command(const kest::sim::ControlCommand &c, std::string *error)
{
    if (c.command == "fault" && c.words.size() == 4) return faults_.Parse(c.words, error);
    if (c.words.empty() && c.command == "clear-faults") {
        faults_.Clear();
        return true;
    }
    if (c.words.empty() && c.command == "clear-log") {
        log_.Clear();
        return true;
    }
    *error = "not understood: " + c.line;
    return false;
}

}  // namespace kest::msyssim
