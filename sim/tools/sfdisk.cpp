// Stand-in for the appliance's "/sbin/sfdisk", listing only.
//
//   sfdisk -l [-uS] [-N<n>] DEVICE
//
// prints one line per partition of DEVICE's DOS partition table (only partition n with -N):
//
//   DEVICE<n> START END SECTORS ID SYSTEM
//
// in 512-byte sectors, the type id in hexadecimal, then the system's name. The line has no boot
// flag column: the library reads the words after the device name by position. Logical partitions
// (5 and up) are found by following the chain of extended boot records. Anything else the real tool
// can do (writing a table above all) is refused with a message and exit status 1.
#include "kest/raii.h"

#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <set>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

constexpr std::uint64_t kSectorSize = 512;

struct Partition {
    int number;
    std::uint64_t start;
    std::uint64_t sectors;
    unsigned id;
};

struct TableEntry {
    unsigned id;
    std::uint32_t start;
    std::uint32_t sectors;
};

struct SystemName {
    unsigned id;
    const char *name;
};

// clang-format off
constexpr SystemName kSystemNames[] = {
    {0x01, "FAT12"},
    {0x04, "FAT16 <32M"},
    {0x05, "Extended"},
    {0x06, "FAT16"},
    {0x07, "HPFS/NTFS/exFAT"},
    {0x0b, "W95 FAT32"},
    {0x0c, "W95 FAT32 (LBA)"},
    {0x0e, "W95 FAT16 (LBA)"},
    {0x0f, "W95 Ext'd (LBA)"},
    {0x82, "Linux swap / Solaris"},
    {0x83, "Linux"},
    {0x85, "Linux extended"},
    {0x8e, "Linux LVM"},
    {0xda, "Non-FS data"},
    {0xee, "GPT"},
    {0xef, "EFI (FAT-12/16/32)"},
    {0xfd, "Linux raid autodetect"},
};
// clang-format on

const char *SystemNameOf(unsigned id)
{
    for (const auto &entry : kSystemNames)
        if (entry.id == id) return entry.name;
    return "Unknown";
}

bool IsExtended(unsigned id) { return id == 0x05 || id == 0x0f || id == 0x85; }

std::uint32_t Le32(const unsigned char *p)
{
    return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}

// One boot record (the MBR or an extended boot record): its four entries, or false when the sector
// cannot be read or carries no 0x55AA signature.
bool ReadBootRecord(int fd, std::uint64_t sector, TableEntry (&entries)[4])
{
    unsigned char record[kSectorSize];
    ssize_t n;
    do {
        n = ::pread(fd, record, sizeof record, static_cast<off_t>(sector * kSectorSize));
    } while (n < 0 && errno == EINTR);
    if (n != static_cast<ssize_t>(sizeof record)) return false;
    if (record[510] != 0x55 || record[511] != 0xAA) return false;
    for (int i = 0; i < 4; ++i) {
        const unsigned char *e = record + 446 + 16 * i;
        entries[i] = {e[4], Le32(e + 8), Le32(e + 12)};
    }
    return true;
}

// Logical partitions: each extended boot record holds one partition (its start counted from that
// record) and the link to the next record (counted from the start of the extended partition).
void ReadLogicalPartitions(int fd, std::uint64_t extendedStart, std::vector<Partition> &out)
{
    std::set<std::uint64_t> visited;  // a looping chain on a damaged disk must not loop here
    std::uint64_t record = extendedStart;
    int number = 5;
    while (visited.insert(record).second) {
        TableEntry entries[4];
        if (!ReadBootRecord(fd, record, entries)) return;
        if (entries[0].id != 0 && entries[0].sectors != 0)
            out.push_back({number++, record + entries[0].start, entries[0].sectors, entries[0].id});
        if (!IsExtended(entries[1].id) || entries[1].sectors == 0) return;
        record = extendedStart + entries[1].start;
    }
}

[[noreturn]] void Fail(const std::string &message)
{
    std::fprintf(stderr, "sfdisk: %s\n", message.c_str());
    std::exit(1);
}

}  // namespace

int main(int argc, char **argv)
{
    bool list = false;
    long wanted = 0;  // 0: every partition
    opterr = 0;
    int opt;
    while ((opt = ::getopt(argc, argv, "+lu:N:")) != -1) {
        switch (opt) {
        case 'l': list = true; break;
        case 'u':
            if (std::strcmp(optarg, "S") != 0)
                Fail(std::string("unsupported unit '") + optarg + "': only sectors (S) are listed");
            break;
        case 'N': {
            char *end = nullptr;
            errno = 0;
            wanted = std::strtol(optarg, &end, 10);
            if (errno != 0 || end == optarg || *end != '\0' || wanted < 1 || wanted > INT_MAX)
                Fail(std::string("invalid partition number argument: '") + optarg + "'");
            break;
        }
        default:
            const std::string name(1, static_cast<char>(optopt));
            if (optopt == 'u' || optopt == 'N') Fail("option requires an argument -- '" + name + "'");
            Fail("invalid option -- '" + name + "'");
        }
    }
    if (!list) Fail("only listing (-l) is supported here");
    if (optind == argc) Fail("no device specified");
    if (argc - optind > 1) Fail("only one device may be listed");
    const char *device = argv[optind];

    kest::UniqueFd fd(::open(device, O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (!fd) {
        std::fprintf(stderr, "sfdisk: cannot open %s: %s\n", device, std::strerror(errno));
        return 1;
    }
    TableEntry primary[4];
    if (!ReadBootRecord(fd.get(), 0, primary))
        Fail(std::string(device) + ": does not contain a recognized partition table");

    std::vector<Partition> partitions;
    for (int i = 0; i < 4; ++i)
        if (primary[i].id != 0 && primary[i].sectors != 0)
            partitions.push_back({i + 1, primary[i].start, primary[i].sectors, primary[i].id});
    for (int i = 0; i < 4; ++i)
        if (IsExtended(primary[i].id) && primary[i].sectors != 0) {
            ReadLogicalPartitions(fd.get(), primary[i].start, partitions);
            break;  // a DOS table has at most one extended partition
        }

    // Partition nodes of a disk whose name ends in a digit take a "p" before the number (loop0p1).
    std::string prefix = device;
    if (!prefix.empty() && prefix.back() >= '0' && prefix.back() <= '9') prefix += 'p';
    bool found = false;
    for (const Partition &p : partitions) {
        if (wanted != 0 && p.number != wanted) continue;
        found = true;
        std::printf("%s%d %" PRIu64 " %" PRIu64 " %" PRIu64 " %x %s\n", prefix.c_str(), p.number, p.start,
                    p.start + p.sectors - 1, p.sectors, p.id, SystemNameOf(p.id));
    }
    if (wanted != 0 && !found) {
        std::fprintf(stderr, "sfdisk: %s: partition %ld does not exist\n", device, wanted);
        return 1;
    }
    if (std::fflush(stdout) != 0) {
        std::fprintf(stderr, "sfdisk: write error: %s\n", std::strerror(errno));
        return 1;
    }
    return 0;
}
