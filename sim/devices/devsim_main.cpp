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
#define FUSE_USE_VERSION 35
#include <fuse3/fuse.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include "kest/external.h"

namespace {

struct BiosState {
    std::string log;
    unsigned char clock[7] = {0, 0, 12, 0, 0, 0, 0};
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

std::string EventLine(const HW_EVENT &event)
{
    const size_t textLen = strnlen(event.data, sizeof event.data);
    bool dirty = event.data[sizeof event.data - 1] != '\0';
    for (size_t i = textLen; i < sizeof event.data; ++i) dirty = dirty || event.data[i] != '\0';
    char head[64];
    snprintf(head, sizeof head, "event 0x%04X %d \"", static_cast<unsigned>(event.code), event.len);
    return head + std::string(event.data, textLen) + "\"" + (dirty ? " dirty" : "") + "\n";
}

std::string ScheduleLine(const AUTO_POWER_ON &schedule)
{
    std::string line = "schedule " + std::to_string(schedule.count) + " " + std::to_string(schedule.enabled);
    const int used = schedule.count < 0 ? 0 : (schedule.count > AUTO_POWER_ON_MAX ? AUTO_POWER_ON_MAX : schedule.count);
    for (int n = 0; n < used; ++n) {
        char entry[32];
        snprintf(entry, sizeof entry, " %02u:%02u/0x%02X", schedule.entries[n].hour, schedule.entries[n].minute,
                 schedule.entries[n].weekdays);
        line += entry;
    }
    return line + "\n";
}

int GetAttr(const char *path, struct stat *st, fuse_file_info *)
{
    memset(st, 0, sizeof *st);
    if (strcmp(path, "/") == 0) {
        st->st_mode = S_IFDIR | 0755;
        st->st_nlink = 2;
        return 0;
    }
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
    case KEST_BIOS_HW_EVENT:
        Append(gBios.log, EventLine(*static_cast<const HW_EVENT *>(data)));
        return 0;
    case KEST_BIOS_AUTO_POWER_ON:
        Append(gBios.log, ScheduleLine(*static_cast<const AUTO_POWER_ON *>(data)));
        return 0;
    case KEST_BIOS_GET_CLOCK:
        memcpy(data, gBios.clock, sizeof gBios.clock);
        Append(gBios.log, "clock\n");
        return 0;
    default:
        return -ENOTTY;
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
    const char *fuseArgv[] = {"kest-devsim", "-o", "allow_other,fsname=kestbios,subtype=kestbios"};
    fuse_args args = FUSE_ARGS_INIT(3, const_cast<char **>(fuseArgv));
    fuse *f = fuse_new(&args, &ops, sizeof ops, nullptr);
    fuse_opt_free_args(&args);
    if (f == nullptr) return 1;
    int rc = 1;
    if (fuse_mount(f, mountpoint.c_str()) == 0) {
        if (fuse_set_signal_handlers(fuse_get_session(f)) == 0) {
            fuse_loop(f);
            rc = 0;
            fuse_remove_signal_handlers(fuse_get_session(f));
        }
        fuse_unmount(f);
    }
    fuse_destroy(f);
    return rc;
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
    if (argc >= 2 && strcmp(argv[1], "bios") == 0) return ServeBios(argc, argv);
    if (argc >= 2 && strcmp(argv[1], "uart") == 0) return ServeUart(argc, argv);
    fprintf(stderr, "usage: kest-devsim bios MOUNTPOINT LOG [--clock H:M:S] [--fail REQUEST:ERRNO]...\n"
                    "       kest-devsim uart NODE LOG\n");
    return 2;
}
