// The launcher's command line: "run [options] -- COMMAND...", each option one change to the
// default appliance.
#include <seccomp.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>

#include "appliance_internal.h"

namespace kest::sim {

using namespace detail;

namespace {

struct ErrnoName {
    const char *name;
    int value;
};
// clang-format off
constexpr ErrnoName kErrnoNames[] = {
    {"EPERM", EPERM},   {"ENOENT", ENOENT}, {"ESRCH", ESRCH},   {"EINTR", EINTR},   {"EIO", EIO},
    {"ENXIO", ENXIO},   {"E2BIG", E2BIG},   {"EBADF", EBADF},   {"EAGAIN", EAGAIN}, {"ENOMEM", ENOMEM},
    {"EACCES", EACCES}, {"EFAULT", EFAULT}, {"EBUSY", EBUSY},   {"EEXIST", EEXIST}, {"EXDEV", EXDEV},
    {"ENODEV", ENODEV}, {"ENOTDIR", ENOTDIR}, {"EISDIR", EISDIR}, {"EINVAL", EINVAL}, {"ENFILE", ENFILE},
    {"EMFILE", EMFILE}, {"ENOTTY", ENOTTY}, {"EFBIG", EFBIG},   {"ENOSPC", ENOSPC}, {"EROFS", EROFS},
    {"EPIPE", EPIPE},   {"ENOSYS", ENOSYS}, {"ENOTSUP", ENOTSUP}, {"ETIMEDOUT", ETIMEDOUT},
};
// clang-format on

// The switches of kestinfo.conf that the appliance's programs read. Any other name is a typo that
// would quietly give the default model ("--info KEY=VALUE" sets any key on purpose).
constexpr const char *kSwitches[] = {"support_emmc_boot", "supportraid", "tovira", "support_dual_head", "supportuart2"};

// "a, b or c"
std::string OneOf(const std::vector<std::string> &names)
{
    std::string text;
    for (size_t i = 0; i < names.size(); ++i) text += (i == 0 ? "" : i + 1 == names.size() ? " or " : ", ") + names[i];
    return text;
}

// Why `key` is no key of VERSION (those of the installed system's record), or an empty string.
std::string UnknownVersionKey(const std::string &key)
{
    const SystemFiles installed = SystemFiles::Default();
    std::vector<std::string> keys;
    for (const auto &[known, value] : installed.version.entries()) keys.push_back(known);
    if (std::find(keys.begin(), keys.end(), key) != keys.end()) return "";
    return "unknown key \"" + key + "\" of VERSION (" + OneOf(keys) + ")";
}

bool ParseNumber(const std::string &text, long &value)
{
    if (text.empty()) return false;
    char *end = nullptr;
    errno = 0;
    value = strtol(text.c_str(), &end, 10);
    return errno == 0 && *end == '\0' && value >= 0;
}

std::vector<std::string> Split(const std::string &text, char sep)
{
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        size_t pos = text.find(sep, start);
        parts.push_back(text.substr(start, pos == std::string::npos ? std::string::npos : pos - start));
        if (pos == std::string::npos) return parts;
        start = pos + 1;
    }
}

bool SplitKeyValue(const std::string &text, std::string &key, std::string &value)
{
    auto eq = text.find('=');
    if (eq == std::string::npos || eq == 0) return false;
    key = text.substr(0, eq);
    value = text.substr(eq + 1);
    return true;
}

// A system call by name or number.
std::string ParseSyscall(const std::string &call, long &nr)
{
    if (ParseNumber(call, nr)) return "";
    int resolved = seccomp_syscall_resolve_name(call.c_str());
    if (resolved < 0) return "unknown system call \"" + call + "\"";
    nr = resolved;
    return "";
}

std::string ParseFault(const std::string &text, SyscallFault &fault)
{
    auto colon = text.rfind(':');
    if (colon == std::string::npos) return "expected CALL[=ARG]:ERRNO, got \"" + text + "\"";
    std::string call = text.substr(0, colon), err = text.substr(colon + 1);
    if (auto eq = call.find('='); eq != std::string::npos) {
        const std::string arg = call.substr(eq + 1);
        call.resize(eq);
        char *end = nullptr;
        errno = 0;
        const unsigned long long value = strtoull(arg.c_str(), &end, 0);
        if (arg.empty() || arg[0] == '-' || *end != '\0' || errno != 0) return "bad argument \"" + arg + "\"";
        fault.arg = value;
    }
    if (std::string error = ParseSyscall(call, fault.nr); !error.empty()) return error;
    long value;
    if (ParseNumber(err, value) && value > 0 && value < 4096) {
        fault.err = static_cast<int>(value);
        return "";
    }
    for (const auto &e : kErrnoNames)
        if (err == e.name) {
            fault.err = e.value;
            return "";
        }
    return "unknown errno \"" + err + "\"";
}

template <size_t N>
bool IsIn(const char *const (&names)[N], const std::string &name)
{
    for (const char *n : names)
        if (name == n) return true;
    return false;
}

// "/etc/", "//etc" and "/./etc" are all "/etc".
std::string Normal(const std::string &path)
{
    std::string out;
    for (const auto &part : Split(path, '/')) {
        if (part.empty() || part == ".") continue;
        out += "/" + part;
    }
    return out.empty() ? "/" : out;
}

// Why an appliance path cannot be used, or an empty string.
std::string AppliancePathError(const std::string &path)
{
    try {
        CheckAppliancePath(path);
    } catch (const SetupError &e) {
        return e.what();
    }
    return "";
}

// The folders that make the appliance work: a volume over one of them would hide it.
constexpr const char *kSystemFolders[] = {"/",    "/etc",  "/dev", "/proc", "/usr", "/tmp",
                                          "/bin", "/sbin", "/lib", "/sys",  "/run", "/var"};

std::string ParsePartition(const std::string &text, PartitionSpec &p)
{
    auto parts = Split(text, ':');
    if (parts.size() < 3 || parts.size() > 5) return "expected N:START:SECTORS[:ID[:FS]], got \"" + text + "\"";
    long number, start, sectors;
    if (!ParseNumber(parts[0], number) || !ParseNumber(parts[1], start) || !ParseNumber(parts[2], sectors))
        return "bad numbers in \"" + text + "\"";
    p = PartitionSpec{};
    p.number = static_cast<int>(number);
    p.start = static_cast<uint64_t>(start);
    p.sectors = static_cast<uint64_t>(sectors);
    if (parts.size() >= 4) {
        char *end = nullptr;
        unsigned long id = strtoul(parts[3].c_str(), &end, 16);
        if (parts[3].empty() || *end != '\0' || id > 0xFF) return "bad partition id \"" + parts[3] + "\"";
        p.type_id = static_cast<uint8_t>(id);
    }
    if (parts.size() == 5) {
        if (parts[4] != "ext4" && parts[4] != "ext2" && parts[4] != "none")
            return "unknown file system \"" + parts[4] + "\" (ext4, ext2 or none)";
        p.fs = parts[4] == "none" ? "" : parts[4];
    }
    return "";
}

std::string ParseVolume(const std::string &text, VolumeSpec &v)
{
    auto parts = Split(text, ':');
    if (parts.size() > 3) return "expected PATH[:SIZE[:ro]], got \"" + text + "\"";
    v = VolumeSpec{};
    v.path = parts[0];
    if (v.path.find_first_of(" \t\n\r") != std::string::npos)
        return "a volume name has no blank or line break: \"" + v.path + "\"";
    if (std::string error = AppliancePathError(v.path); !error.empty()) return error;
    if (IsIn(kSystemFolders, Normal(v.path))) return Normal(v.path) + " is a system folder, not a volume";
    if (parts.size() >= 2 && !ParseSize(parts[1], v.size)) return "bad size \"" + parts[1] + "\"";
    if (parts.size() == 3) {
        if (parts[2] != "ro") return "expected \"ro\", got \"" + parts[2] + "\"";
        v.read_only = true;
    }
    return "";
}

std::string ParseBind(const std::string &text, bool copy, BindSpec &b)
{
    auto parts = Split(text, ':');
    if (parts.size() < 2 || parts.size() > 3) return "expected HOST:PATH[:ro], got \"" + text + "\"";
    b = BindSpec{parts[0], parts[1], false, copy};
    if (std::string error = AppliancePathError(b.path); !error.empty()) return error;
    if (parts.size() == 3) {
        if (parts[2] != "ro") return "expected \"ro\", got \"" + parts[2] + "\"";
        b.read_only = true;
    }
    return "";
}

SystemFiles &DiskSystem(ApplianceSpec &setup)
{
    if (!setup.disk_system) setup.disk_system = setup.system;
    return *setup.disk_system;
}

}  // namespace

std::string Usage(const std::string &extra)
{
    return "usage: appliance run [OPTION]... -- COMMAND [ARG]...\n"
           "Runs COMMAND as root inside a fresh simulated appliance and exits with its status\n"
           "(128+N when signal N ended it, 125 when the appliance could not be built or the results\n"
           "could not be copied out, 2 for a declaration that is refused). An option's value may\n"
           "also be given as --OPTION=VALUE.\n"
           "\n"
           "The installed system (/etc.defaults):\n"
           "  --version KEY=VALUE      set a key of VERSION (majorversion, minorversion, buildphase,\n"
           "                           productversion, buildnumber)\n"
           "  --info KEY=VALUE         set a key of kestinfo.conf\n"
           "  --unique TEXT            the system's identity (kestinfo.conf \"unique\")\n"
           "  --os-name TEXT           kestinfo.conf \"os_name\"\n"
           "  --switch NAME            NAME=\"yes\" in kestinfo.conf (support_emmc_boot, supportraid,\n"
           "                           tovira, support_dual_head, supportuart2)\n"
           "  --unset-version KEY, --unset-info KEY   leave a key out\n"
           "  --disk-version KEY=VALUE, --disk-info KEY=VALUE\n"
           "                           what the system partition holds (starts as a copy of the above)\n"
           "  --empty-system-partition the system partition holds no system\n"
           "  --package NAME           an installed package (/var/packages/NAME/enabled)\n"
           "  --network-install        no /initrd: the installer environment\n"
           "Disks and volumes:\n"
           "  --partition N:START:SECTORS[:ID[:FS]]\n"
           "                           a partition of /dev/sda (512-byte sectors, hexadecimal id, FS ext4,\n"
           "                           ext2 or none); the first use replaces the default table\n"
           "  --disk-sectors N         the size of /dev/sda (default: the end of the last partition)\n"
           "  --md0-size SIZE          the size of /dev/md0 on RAID models (with --switch supportraid;\n"
           "                           K, M, G suffixes; 0: none)\n"
           "  --volume PATH[:SIZE[:ro]] a data volume (tmpfs); the first use replaces the default /volume1;\n"
           "                           not a system folder (/, /etc, /dev, /proc, /usr, /tmp ...)\n"
           "  --no-volume              no data volume at all\n"
           "Files:\n"
           "  --bind HOST:PATH[:ro]    this machine's file or directory HOST at PATH (writes reach it)\n"
           "  --copy HOST:PATH[:ro]    a copy of HOST at PATH\n"
           "  --file PATH=TEXT         a file with the given text (not in /dev, /proc or /sys)\n"
           "  --host-tools             this machine's cksum and sfdisk instead of the stand-ins\n"
           "Faults:\n"
           "  --fail-syscall CALL[=ARG]:ERRNO  every call of CALL (a name or number), or only those\n"
           "                           whose first argument is ARG, fails with ERRNO (a name like EIO, or\n"
           "                           a number); e.g. 405:EPERM, 405=0:EPERM, fchdir:EIO\n"
           "  --record-syscall CALL    record every call of CALL with its first argument, in order\n"
           "                           (DIR/syscalls.log: \"NR ARG\" a line); the calls then go on, or\n"
           "                           fail as --fail-syscall says\n" +
           extra +
           "Results:\n"
           "  --out DIR                copy the status files, the system log (DIR/syslog), the progress\n"
           "                           record (DIR/progress.log) and the collected paths to DIR, under\n"
           "                           their appliance paths; also when the launcher is stopped (SIGTERM,\n"
           "                           SIGHUP, or a SIGINT sent to it)\n"
           "  --collect PATH           also copy this appliance path (file or tree); one that does not\n"
           "                           exist at the end fails the run\n"
           "  --collect-device NAME    also copy the files of a partition of /dev/sda that holds a file\n"
           "                           system (by default sda1 and sda4) or, on RAID models, of md0\n"
           "                           (to DIR/dev/NAME)\n"
           "  --keep-disk              also copy the disk images as they are at the end (sparse):\n"
           "                           DIR/disk.img (/dev/sda) and, on RAID models, DIR/md0.img\n"
           "  --no-progress-record     leave /tmp/update.progress an ordinary file of /tmp (for a command\n"
           "                           that plants something there itself). By default every write to it\n"
           "                           is recorded (DIR/progress.log, one line per write), and the file\n"
           "                           then exists, empty, from the start\n";
}

std::string ParseCommandLine(const std::vector<std::string> &args, ApplianceSpec &setup,
                             std::vector<std::string> &command, const std::vector<CommandLineOption> &extra)
{
    if (args.empty() || args[0] != "run") return "expected \"run\"";
    bool default_partitions = true, default_volumes = true, md0_given = false, collect_given = false;
    // Each option once: its name, whether it takes a value, and what it changes. An error is
    // returned without the option's name, which the loop puts before it.
    auto flag = [](std::function<void()> set) {
        return [set](const std::string &) {
            set();
            return std::string();
        };
    };
    auto key_value = [](std::function<void(const std::string &, const std::string &)> set) {
        return [set](const std::string &arg) {
            std::string key, value;
            if (!SplitKeyValue(arg, key, value)) return "expected KEY=VALUE, got \"" + arg + "\"";
            set(key, value);
            return std::string();
        };
    };
    auto version_key_value = [](std::function<void(const std::string &, const std::string &)> set) {
        return [set](const std::string &arg) {
            std::string key, value;
            if (!SplitKeyValue(arg, key, value)) return "expected KEY=VALUE, got \"" + arg + "\"";
            if (std::string error = UnknownVersionKey(key); !error.empty()) return error;
            set(key, value);
            return std::string();
        };
    };
    // clang-format off
    const std::vector<CommandLineOption> builtin = {
        {"--network-install", false, flag([&] { setup.network_install = true; })},
        {"--empty-system-partition", false, flag([&] { setup.empty_system_partition = true; })},
        {"--host-tools", false, flag([&] {
             setup.cksum_tool.clear();
             setup.sfdisk_tool.clear();
         })},
        {"--keep-disk", false, flag([&] { setup.keep_disk_images = true; })},
        {"--progress-record", false, flag([&] { setup.record_progress = true; })},
        {"--no-progress-record", false, flag([&] { setup.record_progress = false; })},
        {"--no-volume", false, flag([&] {
             setup.volumes.clear();
             default_volumes = false;
         })},
        {"--version", true,
         version_key_value([&](const std::string &k, const std::string &v) { setup.system.version.Set(k, v); })},
        {"--info", true, key_value([&](const std::string &k, const std::string &v) { setup.system.kestinfo.Set(k, v); })},
        {"--disk-version", true,
         version_key_value([&](const std::string &k, const std::string &v) { DiskSystem(setup).version.Set(k, v); })},
        {"--disk-info", true,
         key_value([&](const std::string &k, const std::string &v) { DiskSystem(setup).kestinfo.Set(k, v); })},
        {"--unset-version", true, [&](const std::string &arg) {
             if (std::string error = UnknownVersionKey(arg); !error.empty()) return error;
             setup.system.version.Erase(arg);
             return std::string();
         }},
        {"--unset-info", true, [&](const std::string &arg) {
             setup.system.kestinfo.Erase(arg);
             return std::string();
         }},
        {"--unique", true, [&](const std::string &arg) {
             setup.SetInfo("unique", arg);
             return std::string();
         }},
        {"--os-name", true, [&](const std::string &arg) {
             setup.SetInfo("os_name", arg);
             return std::string();
         }},
        {"--switch", true, [&](const std::string &arg) {
             if (std::find(std::begin(kSwitches), std::end(kSwitches), arg) == std::end(kSwitches))
                 return "unknown switch \"" + arg + "\" (" +
                        OneOf({std::begin(kSwitches), std::end(kSwitches)}) + "; --info KEY=VALUE sets any key)";
             setup.EnableSwitch(arg);
             return std::string();
         }},
        {"--package", true, [&](const std::string &arg) {
             if (arg.empty() || arg.find('/') != std::string::npos || arg == "." || arg == "..")
                 return "bad package name \"" + arg + "\"";
             setup.packages.push_back(arg);
             return std::string();
         }},
        {"--partition", true, [&](const std::string &arg) {
             PartitionSpec p;
             if (std::string error = ParsePartition(arg, p); !error.empty()) return error;
             if (default_partitions) setup.disk.partitions.clear();
             default_partitions = false;
             setup.disk.partitions.push_back(p);
             return std::string();
         }},
        {"--disk-sectors", true, [&](const std::string &arg) {
             long n;
             if (!ParseNumber(arg, n)) return "bad number \"" + arg + "\"";
             setup.disk.sectors = static_cast<uint64_t>(n);
             return std::string();
         }},
        {"--md0-size", true, [&](const std::string &arg) {
             if (!ParseSize(arg, setup.md0_bytes)) return "bad size \"" + arg + "\"";
             md0_given = true;
             return std::string();
         }},
        {"--volume", true, [&](const std::string &arg) {
             VolumeSpec v;
             if (std::string error = ParseVolume(arg, v); !error.empty()) return error;
             if (default_volumes) setup.volumes.clear();
             default_volumes = false;
             for (const auto &other : setup.volumes)
                 if (Normal(other.path) == Normal(v.path)) return v.path + " is declared twice";
             setup.volumes.push_back(v);
             return std::string();
         }},
        {"--bind", true, [&](const std::string &arg) {
             BindSpec b;
             if (std::string error = ParseBind(arg, false, b); !error.empty()) return error;
             setup.binds.push_back(b);
             return std::string();
         }},
        {"--copy", true, [&](const std::string &arg) {
             BindSpec b;
             if (std::string error = ParseBind(arg, true, b); !error.empty()) return error;
             // A copy is taken of what is there now: a source that is not there is a mistake
             // the user hears of before the appliance is built.
             if (struct stat st; stat(b.host_path.c_str(), &st) != 0) return b.host_path + ": " + strerror(errno);
             setup.binds.push_back(b);
             return std::string();
         }},
        {"--file", true, [&](const std::string &arg) {
             std::string key, value;
             if (!SplitKeyValue(arg, key, value)) return "expected PATH=TEXT, got \"" + arg + "\"";
             if (std::string error = AppliancePathError(key); !error.empty()) return error;
             for (const char *dir : {"/dev", "/proc", "/sys"})
                 if (Normal(key) == dir || Normal(key).rfind(std::string(dir) + "/", 0) == 0)
                     return key + " lies in " + dir + ", whose files are the system's, not text";
             setup.AddFile(key, value);
             return std::string();
         }},
        {"--fail-syscall", true, [&](const std::string &arg) {
             SyscallFault f;
             if (std::string error = ParseFault(arg, f); !error.empty()) return error;
             setup.faults.push_back(f);
             return std::string();
         }},
        {"--record-syscall", true, [&](const std::string &arg) {
             long nr = -1;
             if (std::string error = ParseSyscall(arg, nr); !error.empty()) return error;
             setup.record_syscalls.push_back(nr);
             return std::string();
         }},
        {"--out", true, [&](const std::string &arg) {
             if (arg.empty()) return std::string("empty directory name");
             setup.output_dir = arg;
             return std::string();
         }},
        {"--collect", true, [&](const std::string &arg) {
             if (std::string error = AppliancePathError(arg); !error.empty()) return error;
             setup.collect.push_back(arg);
             setup.require_collected = true;
             collect_given = true;
             return std::string();
         }},
        {"--collect-device", true, [&](const std::string &arg) {
             if (arg != "md0" && !(arg.size() == 4 && arg.rfind("sda", 0) == 0 && arg[3] >= '1' && arg[3] <= '4'))
                 return "expected sda1 ... sda4 or md0, got \"" + arg + "\"";
             setup.collect_devices.push_back(arg);
             collect_given = true;
             return std::string();
         }},
    };
    // clang-format on
    size_t i = 1;
    for (; i < args.size(); ++i) {
        std::string opt = args[i];
        if (opt == "--") {
            ++i;
            break;
        }
        if (opt.rfind("--", 0) != 0) break;  // the command itself
        // "--out=DIR" is "--out DIR".
        std::optional<std::string> given;
        if (auto eq = opt.find('='); eq != std::string::npos) {
            given = opt.substr(eq + 1);
            opt.erase(eq);
        }
        const CommandLineOption *option = nullptr;
        for (const auto *table : {&extra, &builtin})
            for (const auto &e : *table)
                if (!option && e.name == opt) option = &e;
        if (!option) return "unknown option " + opt;
        if (!option->takes_value && given) return "option " + opt + " takes no value";
        std::string arg;
        if (option->takes_value) {
            if (given) {
                arg = *given;
            } else if (i + 1 < args.size()) {
                arg = args[++i];
            } else {
                return "option " + opt + " needs a value";
            }
        }
        if (std::string error = option->apply(arg); !error.empty()) return opt + ": " + error;
    }
    command.assign(args.begin() + static_cast<long>(std::min(i, args.size())), args.end());
    if (command.empty()) return "no command after \"--\"";
    if (setup.keep_disk_images && setup.output_dir.empty()) return "--keep-disk needs --out";
    if (md0_given && !setup.HasSwitch("supportraid"))
        return "--md0-size: the model has no RAID (/dev/md0 is made only with --switch supportraid)";
    // A device whose files cannot be collected would fail the run only after the command.
    for (const auto &device : setup.collect_devices) {
        if (device == "md0") {
            if (!setup.HasSwitch("supportraid") || setup.md0_bytes == 0)
                return "--collect-device: the model has no md0 (made only with --switch supportraid)";
            continue;
        }
        const PartitionSpec *p = setup.disk.Find(device[3] - '0');
        if (p == nullptr) return "--collect-device: the disk has no " + device;
        if (p->fs.empty()) return "--collect-device: " + device + " holds no file system";
    }
    // Without a directory to copy them to, the collected paths would be judged and then dropped.
    if (collect_given && setup.output_dir.empty())
        return std::string(setup.collect.empty() ? "--collect-device" : "--collect") + " needs --out";
    return "";
}

}  // namespace kest::sim
