#include "flash_model.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <strings.h>
#include <unistd.h>

#include "flash_fis.h"

namespace kest::flashsim {

// clang-format off
const std::array<const char *, kDeviceCount> kDeviceNames = {
    "RedBoot", "zImage", "rd.gz", "vendor", "RedBoot Config", "FIS Directory",
};
// clang-format on

namespace {

constexpr unsigned int kSetPartition = 0x40084D16;  // {u32 start, u32 size}
constexpr unsigned int kSetFisEntry = 0x401C4D17;   // name[16], u32 start, size, datalen

using kest::sim::kInjectedSuffix;
using kest::sim::OpKind;
using kest::sim::ParseNumber;
using kest::sim::ParseSignal;
using kest::sim::ResultText;

// clang-format off
constexpr kest::sim::FaultOp<Op> kOps[] = {
    {"open", Op::Open, OpKind::Other},
    {"read", Op::Read, OpKind::Transfer},
    {"write", Op::Write, OpKind::Transfer},
    {"erase", Op::Erase, OpKind::Request},
    {"getinfo", Op::GetInfo, OpKind::Request},
    {"lock", Op::Lock, OpKind::Request},
    {"unlock", Op::Unlock, OpKind::Request},
    {"setpart", Op::SetPartition, OpKind::Request},
    {"setfis", Op::SetFisEntry, OpKind::Request},
    {"ioctl", Op::AnyIoctl, OpKind::AnyRequest},
};
// clang-format on

// The driver's own records carry the processor's byte order.
uint32_t Native32(const uint8_t *p)
{
    uint32_t value;
    memcpy(&value, p, sizeof value);
    return value;
}

}  // namespace

const char *OpName(Op op)
{
    for (const kest::sim::FaultOp<Op> &o : kOps) {
        if (o.op == op) return o.word;
    }
    return "?";
}

Flash::Flash(uint8_t *image, size_t image_size, Geometry geometry)
    : image_(image), size_(image_size), geometry_(geometry), faults_(kOps, kDeviceCount)
{
}

bool WindowsFromFis(const uint8_t *image, size_t image_size, Geometry *geometry,
                    std::array<Window, kDeviceCount> *windows, std::string *error)
{
    const uint64_t es = geometry->erase_size;
    if (es == 0 || es % kFisRecordSize != 0 || image_size == 0 || image_size % es != 0) {
        *error = "the image is not a whole number of erase blocks of a multiple of 256 bytes";
        return false;
    }
    if (uint64_t{geometry->base} + image_size > (uint64_t{1} << 32)) {
        *error = "the flash does not fit below 4 GiB at its base address";
        return false;
    }
    if (geometry->fis_offset == kLastBlock) geometry->fis_offset = image_size - es;
    if (geometry->fis_offset >= image_size) {
        *error = "the FIS directory offset lies outside the image";
        return false;
    }
    const std::vector<FisRecord> records = ReadFisDirectory(image, image_size, geometry->fis_offset);
    for (int dev = 0; dev < kDeviceCount; ++dev) {
        auto found = std::find_if(records.begin(), records.end(), [&](const FisRecord &r) {
            return strcasecmp(r.name.c_str(), kDeviceNames[dev]) == 0;
        });
        if (found == records.end()) {
            *error = std::string("the FIS directory has no record \"") + kDeviceNames[dev] + "\"";
            return false;
        }
        const uint64_t offset = uint64_t{found->start} - geometry->base;
        if (found->start < geometry->base || found->size == 0 || offset % es != 0 || found->size % es != 0 ||
            offset + found->size > image_size) {
            *error =
                std::string("the FIS record \"") + kDeviceNames[dev] + "\" is not a block-aligned part of the flash";
            return false;
        }
        (*windows)[dev] = Window{found->start, found->size};
    }
    return true;
}

bool Flash::KeepStateIn(const std::string &dir, std::string *error)
{
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) {
        *error = "cannot create the state directory " + dir + ": " + ec.message();
        return false;
    }
    if (!windows_file_.Open(dir, "windows") || !log_.KeepIn(windows_file_.dir_fd(), "log") ||
        !log_.KeepTimesIn(windows_file_.dir_fd(), "times")) {
        *error = "cannot create " + dir + "/log: " + strerror(errno);
        return false;
    }
    SaveWindows();
    return true;
}

void Flash::SaveWindows() const { windows_file_.Save(WindowsText()); }

bool Flash::Start(bool lock_all, std::string *error)
{
    if (!WindowsFromFis(image_, size_, &geometry_, &windows_, error)) return false;
    locks_.assign(size_ / geometry_.erase_size, lock_all);
    return true;
}

const Flash::Faults::Fault *Flash::Due(int dev, Op op)
{
    const Faults::Fault *due = faults_.Due(dev, op);
    if (due && due->kill) cut_ = {dev, op};
    if (due && due->signal) {
        SignalCaller(dev, op, due->signal, due->to_group);
        return nullptr;
    }
    return due;
}

// A power cut comes when its call ends, once the call's result is in the log: the cut can end the
// whole appliance, this server with it, before another line of the log is written, and whoever
// judges the run reads the log as soon as the appliance has ended. The caller, waiting for the
// call's answer, never sees it either way.
struct Flash::CutAtEnd {
    Flash &flash;
    ~CutAtEnd()
    {
        if (!flash.cut_) return;
        const auto [dev, op] = *flash.cut_;
        flash.cut_.reset();
        flash.PowerCut(dev, op);
    }
};

// Each line is logged before its signal goes out: the signal can end the appliance, and with it
// this server, before the next line of this one runs, and whoever judges the run reads the log as
// soon as the appliance has ended. A signal that then finds nobody is logged after it.
void Flash::SignalCaller(int dev, Op op, int sig, bool to_group)
{
    if (to_group) {
        // As a terminal's Ctrl-C or a shutdown reaches them: every process of the caller's group,
        // never the server's own.
        const pid_t group = caller_ > 0 ? getpgid(caller_) : -1;
        if (group <= 0 || group == getpgrp()) {
            log_.Add("mtd%d %s -> no process group to signal (caller %d)", dev, OpName(op), static_cast<int>(caller_));
            return;
        }
        log_.Add("mtd%d %s -> SIG%s to process group %d", dev, OpName(op), sigabbrev_np(sig), static_cast<int>(group));
        if (kill(-group, sig) != 0)
            log_.Add("mtd%d %s -> process group %d gone before the signal", dev, OpName(op), static_cast<int>(group));
        return;
    }
    if (caller_ <= 0) {
        log_.Add("mtd%d %s -> no process to signal (caller %d)", dev, OpName(op), static_cast<int>(caller_));
        return;
    }
    log_.Add("mtd%d %s -> SIG%s to process %d", dev, OpName(op), sigabbrev_np(sig), static_cast<int>(caller_));
    if (kill(caller_, sig) != 0)
        log_.Add("mtd%d %s -> process %d gone before the signal", dev, OpName(op), static_cast<int>(caller_));
}

void Flash::PowerCut(int dev, Op op)
{
    // The whole group goes, so that a command the caller started (dd, say) does not outlive it;
    // never the server's own group.
    const pid_t group = caller_ > 0 ? getpgid(caller_) : -1;
    if (group <= 0 || group == getpgrp()) {
        log_.Add("mtd%d %s -> no process to kill (caller %d)", dev, OpName(op), static_cast<int>(caller_));
        return;
    }
    log_.Add("mtd%d %s -> killed process group %d", dev, OpName(op), static_cast<int>(group));
    if (kill(-group, SIGKILL) != 0)
        log_.Add("mtd%d %s -> process group %d gone before the kill", dev, OpName(op), static_cast<int>(group));
}

int Flash::Open(int dev, int flags)
{
    const CutAtEnd end{*this};
    const char *mode = (flags & O_ACCMODE) == O_RDONLY ? "ro" : (flags & O_ACCMODE) == O_WRONLY ? "wo" : "rw";
    const char *trunc = (flags & O_TRUNC) ? " trunc" : "";
    if (const Faults::Fault *f = Due(dev, Op::Open); f && f->error) {
        log_.Add("mtd%d open %s%s -> %s%s", dev, mode, trunc, ResultText(-f->error).c_str(), kInjectedSuffix);
        return -f->error;
    }
    log_.Add("mtd%d open %s%s -> ok", dev, mode, trunc);
    return 0;
}

ssize_t Flash::Read(int dev, uint64_t offset, uint8_t *out, size_t length)
{
    const CutAtEnd end{*this};
    size_t n = 0;
    const Window &w = windows_[dev];
    if (offset < w.size) n = std::min<uint64_t>(length, w.size - offset);
    const char *injected = "";
    if (const Faults::Fault *f = Due(dev, Op::Read)) {
        if (f->error) {
            log_.Add("mtd%d read 0x%llx %zu -> %s%s", dev, (unsigned long long)offset, length,
                     ResultText(-f->error).c_str(), kInjectedSuffix);
            return -f->error;
        }
        n = std::min<uint64_t>(n, f->short_bytes);
        injected = kInjectedSuffix;
    }
    memcpy(out, image_ + (w.start - geometry_.base) + offset, n);
    log_.Add("mtd%d read 0x%llx %zu -> %zu%s", dev, (unsigned long long)offset, length, n, injected);
    return static_cast<ssize_t>(n);
}

ssize_t Flash::Write(int dev, uint64_t offset, const uint8_t *data, size_t length)
{
    const CutAtEnd end{*this};
    const Window &w = windows_[dev];
    int64_t rc;
    const char *injected = "";
    const Faults::Fault *f = Due(dev, Op::Write);
    if (f && f->torn_bytes >= 0) {
        // The power went while the call programmed: its first bytes are in the flash, the rest not.
        const uint64_t n = offset < w.size ? std::min<uint64_t>({length, w.size - offset, uint64_t(f->torn_bytes)}) : 0;
        const uint64_t at = (w.start - geometry_.base) + offset;
        const bool locked = AnyLocked(at, n);
        if (!locked) Program(at, data, n);
        log_.Add("mtd%d write 0x%llx %zu -> EIO, %llu bytes programmed%s", dev, (unsigned long long)offset, length,
                 locked ? 0ULL : (unsigned long long)n, kInjectedSuffix);
        return -EIO;
    }
    if (f && f->error) {
        rc = -f->error;
        injected = kInjectedSuffix;
    } else if (offset >= w.size) {
        rc = -ENOSPC;
    } else {
        uint64_t n = std::min<uint64_t>(length, w.size - offset);
        if (f) {
            n = std::min<uint64_t>(n, f->short_bytes);
            injected = kInjectedSuffix;
        }
        const uint64_t at = (w.start - geometry_.base) + offset;
        if (AnyLocked(at, n)) {
            rc = -EROFS;
        } else {
            Program(at, data, n);
            rc = static_cast<int64_t>(n);
        }
    }
    log_.Add("mtd%d write 0x%llx %zu -> %s%s", dev, (unsigned long long)offset, length, ResultText(rc).c_str(),
             injected);
    return rc;
}

void Flash::Program(uint64_t offset, const uint8_t *data, size_t length)
{
    // NOR programming only clears bits; a stuck bit keeps whatever it held.
    std::vector<std::pair<const StuckBit *, uint8_t>> held;
    for (const StuckBit &s : stuck_) {
        if (s.offset >= offset && s.offset < offset + length) held.emplace_back(&s, image_[s.offset]);
    }
    uint8_t *dst = image_ + offset;
    for (size_t i = 0; i < length; ++i) dst[i] &= data[i];
    for (const auto &[s, old] : held) image_[s->offset] |= old & s->mask;
}

bool Flash::AnyLocked(uint64_t offset, uint64_t length) const
{
    if (length == 0) return false;
    const uint64_t es = geometry_.erase_size;
    for (uint64_t b = offset / es; b <= (offset + length - 1) / es; ++b) {
        if (locks_[b]) return true;
    }
    return false;
}

int64_t Flash::BlockRange(int dev, uint64_t start, uint64_t length) const
{
    const uint64_t es = geometry_.erase_size;
    const Window &w = windows_[dev];
    if (length == 0 || start % es != 0 || length % es != 0 || start + length > w.size) return -EINVAL;
    return static_cast<int64_t>((w.start - geometry_.base) + start);
}

int Flash::Ioctl(int dev, unsigned int cmd, void *arg)
{
    const CutAtEnd end{*this};
    switch (cmd) {
    case MEMGETINFO: {
        if (const Faults::Fault *f = Due(dev, Op::GetInfo); f && f->error) {
            log_.Add("mtd%d getinfo -> %s%s", dev, ResultText(-f->error).c_str(), kInjectedSuffix);
            return -f->error;
        }
        mtd_info_user info{};
        info.type = MTD_NORFLASH;
        info.flags = MTD_CAP_NORFLASH;
        info.size = windows_[dev].size;
        info.erasesize = geometry_.erase_size;
        info.writesize = 1;
        memcpy(arg, &info, sizeof info);
        log_.Add("mtd%d getinfo -> ok", dev);
        return 0;
    }
    case MEMERASE: {
        erase_info_user range;
        memcpy(&range, arg, sizeof range);
        return Erase(dev, range);
    }
    case MEMERASE64: {
        erase_info_user64 range64;
        memcpy(&range64, arg, sizeof range64);
        if (range64.start > UINT32_MAX || range64.length > UINT32_MAX) {
            log_.Add("mtd%d erase64 0x%llX 0x%llX -> EINVAL", dev, static_cast<unsigned long long>(range64.start),
                     static_cast<unsigned long long>(range64.length));
            return -EINVAL;
        }
        const erase_info_user range{static_cast<uint32_t>(range64.start), static_cast<uint32_t>(range64.length)};
        return Erase(dev, range);
    }
    // What a NOR driver tells of itself besides MEMGETINFO: one uniform erase size (no regions),
    // no bad blocks, no ECC; clients such as mtd_debug ask before they print.
    case MEMGETREGIONCOUNT:
    case MEMGETREGIONINFO:
    case MEMGETBADBLOCK:
    case MEMSETBADBLOCK:
    case ECCGETSTATS: return Describe(dev, cmd, arg);
    case MEMLOCK:
    case MEMUNLOCK: {
        erase_info_user range;
        memcpy(&range, arg, sizeof range);
        return SetLock(dev, range, cmd == MEMLOCK);
    }
    case kSetPartition: {
        const uint8_t *p = static_cast<const uint8_t *>(arg);
        uint32_t start, size;
        memcpy(&start, p, 4);
        memcpy(&size, p + 4, 4);
        return SetPartition(dev, start, size);
    }
    case kSetFisEntry: return SetFisEntry(dev, static_cast<const uint8_t *>(arg));
    default: log_.Add("mtd%d ioctl 0x%08X -> ENOTTY", dev, cmd); return -ENOTTY;
    }
}

int Flash::Describe(int dev, unsigned int cmd, void *arg)
{
    const char *what = "";
    int rc = 0;
    if (const Faults::Fault *f = Due(dev, Op::AnyIoctl); f && f->error) {
        rc = -f->error;
    }
    switch (cmd) {
    case MEMGETREGIONCOUNT: {
        what = "regioncount";
        const int regions = 0;
        if (rc == 0) memcpy(arg, &regions, sizeof regions);
        break;
    }
    case MEMGETREGIONINFO:
        what = "regioninfo";
        if (rc == 0) rc = -EINVAL;  // there is no region to tell of
        break;
    case MEMGETBADBLOCK: {
        what = "badblock";
        int64_t offset;
        memcpy(&offset, arg, sizeof offset);
        if (rc == 0 && (offset < 0 || static_cast<uint64_t>(offset) >= windows_[dev].size)) rc = -EINVAL;
        break;  // NOR has no bad blocks: 0
    }
    case MEMSETBADBLOCK:
        what = "markbad";
        if (rc == 0) rc = -EOPNOTSUPP;
        break;
    case ECCGETSTATS: {
        what = "eccstats";
        const mtd_ecc_stats stats{};
        if (rc == 0) memcpy(arg, &stats, sizeof stats);
        break;
    }
    }
    log_.Add("mtd%d %s -> %s", dev, what, rc ? ResultText(rc).c_str() : "ok");
    return rc;
}

int Flash::Erase(int dev, const erase_info_user &range)
{
    int rc = 0;
    const char *injected = "";
    int64_t at = 0;
    const Faults::Fault *f = Due(dev, Op::Erase);
    if (f && f->torn_bytes >= 0) {
        // The power went while the chip erased: the range is erased from its start up to the cut,
        // the rest holds what it held.
        uint64_t n = 0;
        if ((at = BlockRange(dev, range.start, range.length)) >= 0 && !AnyLocked(at, range.length)) {
            n = std::min<uint64_t>(range.length, f->torn_bytes);
            memset(image_ + at, 0xFF, n);
        }
        log_.Add("mtd%d erase 0x%08X 0x%08X -> EIO, 0x%llX bytes erased%s", dev, range.start, range.length,
                 (unsigned long long)n, kInjectedSuffix);
        return -EIO;
    }
    if (f && f->error) {
        rc = -f->error;
        injected = kInjectedSuffix;
    } else if ((at = BlockRange(dev, range.start, range.length)) < 0) {
        rc = static_cast<int>(at);
    } else if (AnyLocked(at, range.length)) {
        rc = -EROFS;
    } else {
        memset(image_ + at, 0xFF, range.length);
    }
    log_.Add("mtd%d erase 0x%08X 0x%08X -> %s%s", dev, range.start, range.length, rc ? ResultText(rc).c_str() : "ok",
             injected);
    return rc;
}

int Flash::SetLock(int dev, const erase_info_user &range, bool lock)
{
    const char *what = lock ? "lock" : "unlock";
    int rc = 0;
    const char *injected = "";
    int64_t at = 0;
    if (const Faults::Fault *f = Due(dev, lock ? Op::Lock : Op::Unlock); f && f->error) {
        rc = -f->error;
        injected = kInjectedSuffix;
    } else if ((at = BlockRange(dev, range.start, range.length)) < 0) {
        rc = static_cast<int>(at);
    } else {
        const uint64_t es = geometry_.erase_size;
        for (uint64_t b = at / es; b < (at + range.length) / es; ++b) locks_[b] = lock;
    }
    log_.Add("mtd%d %s 0x%08X 0x%08X -> %s%s", dev, what, range.start, range.length, rc ? ResultText(rc).c_str() : "ok",
             injected);
    return rc;
}

int Flash::SetPartition(int dev, uint32_t start, uint32_t size)
{
    const uint64_t es = geometry_.erase_size;
    const uint64_t offset = uint64_t{start} - geometry_.base;
    int rc = 0;
    const char *injected = "";
    if (const Faults::Fault *f = Due(dev, Op::SetPartition); f && f->error) {
        rc = -f->error;
        injected = kInjectedSuffix;
    } else if (start < geometry_.base || size == 0 || offset % es != 0 || size % es != 0 || offset + size > size_) {
        rc = -EINVAL;
    }
    std::string overlaps;
    if (rc == 0) {
        windows_[dev] = Window{start, size};
        SaveWindows();
        // A rebalanced layout is written one partition at a time, so windows overlap on the way.
        for (int other = 0; other < kDeviceCount; ++other) {
            const Window &o = windows_[other];
            if (other != dev && uint64_t{o.start} < uint64_t{start} + size &&
                uint64_t{start} < uint64_t{o.start} + o.size) {
                overlaps += " overlaps mtd" + std::to_string(other);
            }
        }
    }
    log_.Add("mtd%d setpart 0x%08X 0x%08X -> %s%s%s", dev, start, size, rc ? ResultText(rc).c_str() : "ok", injected,
             overlaps.c_str());
    return rc;
}

int Flash::SetFisEntry(int dev, const uint8_t *entry)
{
    const std::string name = FisName(entry);
    const uint32_t start = Native32(entry + 16), size = Native32(entry + 20), datalen = Native32(entry + 24);
    int rc = 0;
    const char *injected = "";
    int64_t found = -1;
    const Faults::Fault *f = Due(dev, Op::SetFisEntry);
    const int64_t torn = f ? f->torn_bytes : -1;
    if (f && f->error && torn < 0) {
        rc = -f->error;
        injected = kInjectedSuffix;
    } else if (dev != kFisDevice) {
        rc = -ENOTTY;
    } else {
        const Window &w = windows_[dev];
        const uint64_t dir = w.start - geometry_.base;
        for (uint64_t at = dir; at + kFisRecordSize <= dir + w.size && image_[at] != 0xFF; at += kFisRecordSize) {
            if (FisNameEquals(image_ + at, name)) {
                found = static_cast<int64_t>(at);
                break;
            }
        }
        if (found < 0) rc = -ENOENT;
    }
    if (rc == 0) {
        // As the driver does it: the directory block is read, erased and programmed again, with only
        // this record's start, size and data length changed. Its lock state is left as it was.
        const uint64_t es = geometry_.erase_size;
        const uint64_t block = found / es * es;
        std::vector<uint8_t> copy(image_ + block, image_ + block + es);
        uint8_t *record = copy.data() + (found - block);
        PutLe32(record + 16, start);
        PutLe32(record + 24, size);
        PutLe32(record + 32, datalen);
        if (torn >= 0) {
            // The power went during the rewrite: the erase reached `torn` bytes into the block, or
            // the block was erased and the programming reached `torn` minus its size.
            const uint64_t erased = std::min<uint64_t>(torn, es);
            memset(image_ + block, 0xFF, erased);
            if (uint64_t(torn) > es) Program(block, copy.data(), std::min<uint64_t>(torn - es, es));
            log_.Add("mtd%d setfis \"%s\" 0x%08X 0x%08X 0x%08X -> EIO, cut 0x%llX bytes into the rewrite%s", dev,
                     name.c_str(), start, size, datalen, (unsigned long long)torn, kInjectedSuffix);
            return -EIO;
        }
        memset(image_ + block, 0xFF, es);
        Program(block, copy.data(), es);
    }
    if (torn >= 0) {  // cut before the driver found anything to rewrite
        rc = -EIO;
        injected = kInjectedSuffix;
    }
    log_.Add("mtd%d setfis \"%s\" 0x%08X 0x%08X 0x%08X -> %s%s", dev, name.c_str(), start, size, datalen,
             rc ? ResultText(rc).c_str() : "ok", injected);
    return rc;
}

std::string Flash::WindowsText() const
{
    std::string text;
    for (int dev = 0; dev < kDeviceCount; ++dev) {
        char line[64];
        snprintf(line, sizeof line, "mtd%d 0x%08X 0x%08X\n", dev, windows_[dev].start, windows_[dev].size);
        text += line;
    }
    return text;
}

bool Flash::Control(const std::string &commands, std::string *error)
{
    return kest::sim::RunControlLines(
        commands, [this](const kest::sim::ControlCommand &c, std::string *why) { return Command(c, why); }, error);
}

bool Flash::Command(const kest::sim::ControlCommand &c, std::string *error)
{
    const std::string &command = c.command;
    const std::vector<std::string> &words = c.words;
    if (command == "fault" && words.size() == 4) return faults_.Parse(words, error);
    if (command == "kill" && (words.size() == 3 || words.size() == 4)) {
        Faults::Fault f;
        if (!faults_.ParseTarget(words, &f, error)) return false;
        if (f.and_later) {
            *error = "a power cut happens once: " + words[2];
            return false;
        }
        if (words.size() == 4) {
            // A cut inside the call: "torn=BYTES" of it took effect.
            uint64_t bytes = 0;
            if (words[3].rfind("torn=", 0) != 0 || !ParseNumber(words[3].substr(5), &bytes) ||
                bytes > uint64_t(INT64_MAX)) {
                *error = "bad power cut " + words[3];
                return false;
            }
            if (f.op != Op::Write && f.op != Op::Erase && f.op != Op::SetFisEntry) {
                *error = std::string("a power cut inside a call needs write, erase or setfis, not ") + words[1];
                return false;
            }
            f.torn_bytes = static_cast<int64_t>(bytes);
        }
        f.kill = true;
        f.error = EIO;
        faults_.Add(f);
        return true;
    }
    if (command == "signal" && (words.size() == 4 || (words.size() == 5 && words[4] == "group"))) {
        Faults::Fault f;
        if (!faults_.ParseTarget(words, &f, error)) return false;
        if ((f.signal = ParseSignal(words[3])) == 0) {
            *error = "bad signal " + words[3];
            return false;
        }
        f.to_group = words.size() == 5;
        faults_.Add(f);
        return true;
    }
    if (command == "stuck" && words.size() == 2) {
        uint64_t offset = 0, mask = 0;
        if (!ParseNumber(words[0], &offset) || offset >= size_ || !ParseNumber(words[1], &mask) || mask == 0 ||
            mask > 0xFF) {
            *error = "bad stuck bit " + words[0] + " " + words[1];
            return false;
        }
        stuck_.push_back(StuckBit{offset, static_cast<uint8_t>(mask)});
        return true;
    }
    if (words.empty()) {
        if (command == "lock-all" || command == "unlock-all") {
            std::fill(locks_.begin(), locks_.end(), command == "lock-all");
            return true;
        }
        if (command == "clear-faults") {
            faults_.Clear();
            stuck_.clear();
            return true;
        }
        if (command == "clear-log") {
            log_.Clear();
            return true;
        }
    }
    *error = "not understood: " + c.line;
    return false;
}

}  // namespace kest::flashsim
