// kest-devsim: stand-ins for the appliance's BIOS device and second serial port.
//
//   kest-devsim bios MOUNTPOINT LOG [--clock H:M:S] [--fail REQUEST:ERRNO]...
//       serves MOUNTPOINT/kestbios through FUSE; every request is appended to LOG as one line:
//         event 0xCODE LEN "TEXT"        (" dirty" behind when the text field is not zero after the
//                                         text or its last byte is not 0)
//         schedule COUNT ENABLED HH:MM/0xWW ...   (the entries in use, at most 100)
//         clock                          (answered with the --clock time, default 12:00:00)
//       a request named by --fail (its number in hex) fails with that errno instead.
//   kest-devsim uart NODE LOG
//       makes a pseudo-terminal of the devpts mounted at /dev/pts, binds its terminal side over the
//       existing file NODE and appends every byte written to it to LOG.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <linux/ioctl.h>

#include "fuse_serve.h"

namespace {

// The vendor driver's requests, read-write of type 'K'; each number carries its record's size.
// The records are decoded here from their bytes, not through the program's own declarations, so
// that a wrong layout there shows as a wrong line in the log instead of being copied.
constexpr unsigned kHardwareEvent = 0xC0884B01;
constexpr unsigned kPowerOnSchedule = 0xC1344B13;
constexpr unsigned kReadClock = 0xC0074B05;

// The event record: code and length (signed 32-bit, the host's byte order), then the text field.
constexpr size_t kEventSize = 136;
constexpr size_t kEventTextAt = 8;
constexpr size_t kEventTextSize = 128;
// The schedule: count and enabled (signed 32-bit), then 100 entries of minute, hour, weekday bits.
constexpr size_t kScheduleSize = 308;
constexpr size_t kScheduleEntriesAt = 8;
constexpr int kScheduleEntries = 100;
constexpr size_t kEntrySize = 3;
constexpr size_t kClockSize = 7;

static_assert(_IOC_SIZE(kHardwareEvent) == kEventSize && _IOC_DIR(kHardwareEvent) == (_IOC_READ | _IOC_WRITE));
static_assert(_IOC_SIZE(kPowerOnSchedule) == kScheduleSize && _IOC_DIR(kPowerOnSchedule) == (_IOC_READ | _IOC_WRITE));
static_assert(_IOC_SIZE(kReadClock) == kClockSize);
static_assert(kEventTextAt + kEventTextSize == kEventSize);
static_assert(kScheduleEntriesAt + kScheduleEntries * kEntrySize == kScheduleSize);

int32_t Int32At(const uint8_t *record, size_t at)
{
    int32_t value;
    memcpy(&value, record + at, sizeof value);
    return value;
}

struct BiosState {
    std::string log;
    unsigned char clock[kClockSize] = {0, 0, 12, 0, 0, 0, 0};
    std::map<unsigned, int> failures;
};

BiosState gBios;

void Append(const std::string &path, const std::string &text)
{
    FILE *f = fopen(path.c_str(), "a");
    if (f == nullptr) return;
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
}

std::string EventLine(const uint8_t *event)
{
    const char *text = reinterpret_cast<const char *>(event + kEventTextAt);
    const size_t textLen = strnlen(text, kEventTextSize);
    bool dirty = text[kEventTextSize - 1] != '\0';
    for (size_t i = textLen; i < kEventTextSize; ++i) dirty = dirty || text[i] != '\0';
    char head[64];
    snprintf(head, sizeof head, "event 0x%04X %d \"", static_cast<unsigned>(Int32At(event, 0)), Int32At(event, 4));
    return head + std::string(text, textLen) + "\"" + (dirty ? " dirty" : "") + "\n";
}

std::string ScheduleLine(const uint8_t *schedule)
{
    const int32_t count = Int32At(schedule, 0);
    std::string line = "schedule " + std::to_string(count) + " " + std::to_string(Int32At(schedule, 4));
    const int used = count < 0 ? 0 : (count > kScheduleEntries ? kScheduleEntries : count);
    for (int n = 0; n < used; ++n) {
        const uint8_t *entry = schedule + kScheduleEntriesAt + n * kEntrySize;
        char text[32];
        snprintf(text, sizeof text, " %02u:%02u/0x%02X", entry[1], entry[0], entry[2]);
        line += text;
    }
    return line + "\n";
}

int GetAttr(const char *path, struct stat *st, fuse_file_info *)
{
    if (kest::sim::StatRoot(path, st)) return 0;
    if (strcmp(path, "/kestbios") != 0) return -ENOENT;
    st->st_mode = S_IFREG | 0660;
    st->st_nlink = 1;
    return 0;
}

int Open(const char *path, fuse_file_info *fi)
{
    if (strcmp(path, "/kestbios") != 0) return -ENOENT;
    fi->direct_io = 1;
    return 0;
}

int Ioctl(const char *, unsigned int cmd, void *, fuse_file_info *, unsigned int flags, void *data)
{
    if (flags & FUSE_IOCTL_DIR) return -ENOTTY;
    const auto failure = gBios.failures.find(cmd);
    if (failure != gBios.failures.end()) return -failure->second;
    switch (cmd) {
    case kHardwareEvent: Append(gBios.log, EventLine(static_cast<const uint8_t *>(data))); return 0;
    case kPowerOnSchedule: Append(gBios.log, ScheduleLine(static_cast<const uint8_t *>(data))); return 0;
    case kReadClock:
        memcpy(data, gBios.clock, sizeof gBios.clock);
        Append(gBios.log, "clock\n");
        return 0;
    default: return -ENOTTY;
    }
}

int ServeBios(int argc, char **argv)
{
    if (argc < 4) return 2;
    const std::string mountpoint = argv[2];
    gBios.log = argv[3];
    for (int i = 4; i + 1 < argc; i += 2) {
        if (strcmp(argv[i], "--clock") == 0) {
            unsigned h, m, s;
            if (sscanf(argv[i + 1], "%u:%u:%u", &h, &m, &s) != 3) return 2;
            gBios.clock[0] = static_cast<unsigned char>(s);
            gBios.clock[1] = static_cast<unsigned char>(m);
            gBios.clock[2] = static_cast<unsigned char>(h);
        } else if (strcmp(argv[i], "--fail") == 0) {
            unsigned request;
            int err;
            if (sscanf(argv[i + 1], "%x:%d", &request, &err) != 2) return 2;
            gBios.failures[request] = err;
        } else {
            return 2;
        }
    }

    fuse_operations ops{};
    ops.getattr = GetAttr;
    ops.open = Open;
    ops.ioctl = Ioctl;
    kest::sim::FuseMount mount;
    mount.program = "kest-devsim";
    mount.options = "allow_other,fsname=kestbios,subtype=kestbios";
    return kest::sim::ServeFuse(mount, ops, nullptr, mountpoint, -1);
}

int ServeUart(int argc, char **argv)
{
    if (argc != 4) return 2;
    const std::string node = argv[2];
    const std::string log = argv[3];
    const int master = open("/dev/pts/ptmx", O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
        perror("kest-devsim: ptmx");
        return 1;
    }
    const char *terminal = ptsname(master);
    if (terminal == nullptr) return 1;
    // Held open so that the terminal never hangs up between the clients' opens.
    const int hold = open(terminal, O_RDWR | O_NOCTTY);
    if (hold < 0 || mount(terminal, node.c_str(), nullptr, MS_BIND, nullptr) != 0) {
        perror("kest-devsim: bind terminal");
        return 1;
    }
    // Tells the set-up that the port is there.
    Append(log, "");
    char buffer[256];
    for (;;) {
        const ssize_t n = read(master, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return 0;
        Append(log, std::string(buffer, static_cast<size_t>(n)));
    }
}

}  // namespace

int main(int argc, char **argv)
{
    constexpr const char *kUsage =
        "usage: kest-devsim bios MOUNTPOINT LOG [--clock H:M:S] [--fail REQUEST:ERRNO]...\n"
        "       kest-devsim uart NODE LOG\n";
    if (argc == 2 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0)) {
        fputs(kUsage, stdout);
        return 0;
    }
    int rc = 2;
    if (argc >= 2 && strcmp(argv[1], "bios") == 0) rc = ServeBios(argc, argv);
    if (argc >= 2 && strcmp(argv[1], "uart") == 0) rc = ServeUart(argc, argv);
    // A command line it cannot take says so.
    if (rc == 2) fputs(kUsage, stderr);
    return rc;
}
