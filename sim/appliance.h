// The simulated appliance: a fresh appliance root, built in private namespaces on this machine, in
// which the unchanged updater and the library's tests run against real file systems, block devices,
// mounts and processes.
//
// A test declares only what differs from a sound default:
//
//     kest::sim::ApplianceSpec setup;
//     setup.EnableSwitch("supportraid").SetVersion("buildnumber", "7277");
//     setup.volumes[0].size = 64 << 20;
//     kest::sim::Result r = kest::sim::Run(setup, {"/bin/sh", "-c", "df /volume1"});
//
// or runs a function of its own inside a fresh appliance (a forked child; each call gets a new
// appliance, so per-process caches start empty):
//
//     kest::sim::Result r = kest::sim::RunInside(setup, [] { return access("/initrd", F_OK); });
//
// Needs root, /dev/fuse and loop devices (see Unavailable()).
#pragma once

#include <sys/types.h>

#include <csignal>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kest::sim {

constexpr uint64_t KiB = 1024;
constexpr uint64_t MiB = 1024 * KiB;
constexpr uint64_t GiB = 1024 * MiB;

// Ordered key=value lines of a settings file, written as key="value".
class KeyValues {
public:
    KeyValues() = default;
    KeyValues(std::initializer_list<std::pair<std::string, std::string>> entries);
    // Replaces the value of an existing key in place, or appends the key.
    KeyValues &Set(const std::string &key, const std::string &value);
    KeyValues &Erase(const std::string &key);
    std::optional<std::string> Get(const std::string &key) const;
    std::string Text() const;
    const std::vector<std::pair<std::string, std::string>> &entries() const { return entries_; }

private:
    std::vector<std::pair<std::string, std::string>> entries_;
};

// A file written into the appliance (or into a file system of its disk). Missing parent
// directories are created.
struct FileSpec {
    std::string path;
    std::string content;
    mode_t mode = 0644;
};

// An installed system's "/etc.defaults": "VERSION" and "kestinfo.conf".
struct SystemFiles {
    KeyValues version;
    KeyValues kestinfo;
    // Build 7300 of version 5.2 with the identity of the default patch (sim/patch_fixture.h), whose
    // build is newer: the default patch fits the default appliance. No switch on.
    static SystemFiles Default();
};

// One primary partition of the disk's DOS partition table.
struct PartitionSpec {
    int number = 1;         // 1 to 4: becomes /dev/sdaN
    uint64_t start = 2048;  // first sector (512 bytes)
    uint64_t sectors = 0;   // size in sectors
    uint8_t type_id = 0x83;
    std::string fs;               // "ext4", "ext2", or empty for none
    std::vector<FileSpec> files;  // written into the new file system
};

// The disk /dev/sda. The default: sda1 2 GiB ext4 (the system partition, holding the installed
// system's /etc.defaults), sda2 1 GiB swap id, sda3 64 MiB, sda4 32 MiB ext2 (the eMMC boot
// partition). The image is sparse and lives in memory: only what is written takes room.
struct DiskSpec {
    uint64_t sectors = 0;  // 0: up to the end of the last partition
    std::vector<PartitionSpec> partitions = DefaultPartitions();
    static std::vector<PartitionSpec> DefaultPartitions();
    PartitionSpec *Find(int number);
};

// A data volume: a tmpfs of the given size, so that its free space is real.
struct VolumeSpec {
    std::string path = "/volume1";
    uint64_t size = 1 * GiB;
    bool read_only = false;
    std::vector<FileSpec> files;  // paths relative to the volume
};

// A directory or file of this machine made visible inside the appliance at `path`: bound (the
// appliance's writes reach the host) or copied (the host stays untouched).
struct BindSpec {
    std::string host_path;
    std::string path;
    bool read_only = false;
    bool copy = false;
};

// Makes every call of system call `nr` fail with `err` (installed just before the command), or,
// with `arg`, only the calls whose first argument is that value.
struct SyscallFault {
    long nr = -1;
    int err = 0;
    std::optional<uint64_t> arg = std::nullopt;
};

// What an extension (the flash devices "/dev/mtd0".."/dev/mtd5", say) gets to set up its part of
// the appliance. Hooks run in the appliance's mount, PID and IPC namespaces, already in its root,
// after the root is complete and before the command starts. Processes they start (a FUSE server,
// see SpawnServer) live in the appliance's PID namespace and are ended with it. Device files go to
// root + "/dev" (a private tmpfs): a regular file created there can be the mount point of a bind.
struct SetupContext {
    std::string root;   // the appliance's root: "/"
    std::string stage;  // a private scratch directory that the appliance does not see (a mount point for a server)
    std::string host;   // this machine's root directory: host + "/tmp/x" is this machine's /tmp/x
    const struct ApplianceSpec *setup = nullptr;
};
// Returns an empty string on success, else why the set-up failed.
using SetupHook = std::function<std::string(const SetupContext &)>;

// For set-up hooks: starts a program (a server) in the appliance with default signal handling and
// standard input from /dev/null; it runs until the appliance ends. Returns its process id once the
// program is executing, or -1 with errno set (from the exec when the program cannot start).
pid_t SpawnServer(const std::vector<std::string> &argv);

struct ApplianceSpec {
    SystemFiles system = SystemFiles::Default();  // the running system's /etc.defaults
    // What the system partition (sda1, or md0 on RAID models) holds; unset: the same as `system`.
    std::optional<SystemFiles> disk_system;
    bool empty_system_partition = false;  // the system partition holds no system at all

    bool network_install = false;       // true: no "/initrd"
    std::vector<std::string> packages;  // "/var/packages/NAME/enabled"

    DiskSpec disk;
    // /dev/md0 on models with the "supportraid" switch: a device of exactly this many bytes
    // holding the system (ext4); 0: no md0 at all.
    uint64_t md0_bytes = 1 * GiB;

    std::vector<VolumeSpec> volumes = {VolumeSpec{}};
    std::vector<BindSpec> binds;
    std::vector<FileSpec> files;  // written into the root last: they override the defaults
    std::vector<SyscallFault> faults;
    // System calls whose every call, by the command or anything it starts, is recorded with its
    // first argument (Result::syscalls, "OUT/syscalls.log") before it goes on, or fails as `faults` say.
    std::vector<long> record_syscalls;
    std::vector<SetupHook> setup_hooks;

    // Stand-ins bound over "/usr/bin/cksum" and "/sbin/sfdisk"; empty: the host's own programs.
    std::string cksum_tool = DefaultCksumTool();
    std::string sfdisk_tool = DefaultSfdiskTool();

    // After the command: the status files, "syslog" and the collected paths are copied here,
    // each under its appliance path ("OUT/tmp/update.progress"); devices under "OUT/dev/NAME/".
    std::string output_dir;
    std::vector<std::string> collect;  // further appliance paths (files or trees)
    // A collected path that does not exist at the end is an error of the run (Result::error, told
    // after everything else is copied), as the command line has it; off, it is skipped (a test that
    // collects a path which must not appear).
    bool require_collected = false;
    std::vector<std::string> collect_devices;  // "sda1", "sda4", "md0": their file trees
    // With an output directory: the disk images as they are at the end, sparse ("OUT/disk.img",
    // and "OUT/md0.img" on RAID models).
    bool keep_disk_images = false;

    // Records every write to "/tmp/update.progress" in Result::progress (and "OUT/progress.log").
    // The file is then served through FUSE from the start: it exists (empty) before the command
    // runs, takes flock() locks and partial overwrites like a regular file, but cannot be removed
    // or replaced. A test that plants something at that path leaves this off.
    bool record_progress = false;
    // With record_progress: a power cut at the first write of a progress line that starts with
    // this text ("C:100:"): the writer's process group gets SIGKILL, unless it is the appliance's
    // own (run the program with setsid), and the line never lands.
    std::string cut_at_progress;

    ApplianceSpec &EnableSwitch(const std::string &name);  // NAME="yes" in kestinfo.conf
    ApplianceSpec &SetVersion(const std::string &key, const std::string &value);
    ApplianceSpec &SetInfo(const std::string &key, const std::string &value);
    ApplianceSpec &AddFile(const std::string &path, const std::string &content, mode_t mode = 0644);
    VolumeSpec *FindVolume(const std::string &path);
    bool HasSwitch(const std::string &name) const;

    static std::string DefaultCksumTool();
    static std::string DefaultSfdiskTool();
};

// The status files that are copied out and returned after every run.
extern const char *const kStatusFiles[4];

struct Result {
    // Non-empty: the appliance could not be built, ended abnormally, or could not copy the
    // results out (the command's status is then still set when it ended).
    std::string error;
    int status = -1;  // the command's exit status (0..255), -1 when it did not exit
    int signal = 0;   // the signal that ended it, or 0
    std::string out;  // its standard output and error (when captured)
    std::string err;
    std::string syslog;                        // every message received at /dev/log, one a line
    std::string failures;                      // what ReportFailure() passed from inside
    std::map<std::string, std::string> files;  // the status files that existed at the end
    // With ApplianceSpec::record_progress: the bytes of every write to "/tmp/update.progress",
    // one entry per write, in order.
    std::vector<std::string> progress;
    // The CLOCK_MONOTONIC time of each of those writes, "SECONDS.NANOSECONDS", in the same order
    // (the flash simulator's "times" are on the same clock).
    std::vector<std::string> progress_times;
    // With ApplianceSpec::record_syscalls: "NR ARG" (decimal) per recorded call, in order.
    std::vector<std::string> syscalls;
    std::vector<std::string> loop_devices;  // e.g. "loop7": detached again when Run returns
    double seconds = 0;                     // wall time of the whole run

    bool Ok() const { return error.empty() && signal == 0 && status == 0 && failures.empty(); }
    // The command's status 0..255, or 128 + signal, or 125 when the command never ended (the
    // appliance could not be built): what a shell would report.
    int ExitCode() const;
    // One line for a test's failure message.
    std::string Describe() const;
};

struct RunOptions {
    bool capture_output = true;  // false: the command shares the caller's stdin/stdout/stderr
    // When set and it becomes non-zero while the appliance runs (a signal handler), the appliance
    // is torn down at once: every process of it is killed, the results are still copied out and
    // Result::error says that it was stopped.
    const volatile sig_atomic_t *stop = nullptr;
    // When set and it becomes non-zero (SIGINT or SIGQUIT, raised by a handler of a terminal's
    // signal that reached the caller): that signal is sent to the command's process group, as a
    // terminal sends it to its foreground, and the flag is cleared. The appliance's own processes
    // (its init and the device servers) are in a process group of their own and never get a
    // terminal's signals.
    volatile sig_atomic_t *interrupt = nullptr;
    // With ApplianceSpec::record_progress: called with each progress write while the command
    // still runs (within a few milliseconds of it), in order, from the calling thread.
    std::function<void(const std::string &)> on_progress;
};

// Builds a fresh appliance, runs argv[0] (an absolute path inside it) with its arguments as the
// appliance's command, and tears everything down.
Result Run(const ApplianceSpec &setup, const std::vector<std::string> &argv, const RunOptions &options = {});

// Runs `fn` in a forked child inside a fresh appliance; its return value is the exit status.
Result RunInside(const ApplianceSpec &setup, const std::function<int()> &fn, const RunOptions &options = {});

// Inside RunInside: passes a failure text to Result::failures (a newline is added).
void ReportFailure(const std::string &text);

// Empty when this machine can host the appliance, else one line saying what is missing.
std::string Unavailable();

// An option that a front end adds to the command line (the boot flash, say, whose library builds
// on this one). `apply` gets the value (empty for an option without one) and returns an error.
struct CommandLineOption {
    std::string name;  // "--flash-image"
    bool takes_value = true;
    std::function<std::string(const std::string &value)> apply;
};

// The command-line front end: parses "run [options] -- COMMAND..." (argv without the program's
// name); "--option=value" is "--option value". Declarations that cannot be meant (a system folder
// as a volume, the same volume twice, --md0-size without RAID, --file into /dev, a path that climbs
// out) are refused here. Returns an empty string on success, else the error in one line.
std::string ParseCommandLine(const std::vector<std::string> &args, ApplianceSpec &setup,
                             std::vector<std::string> &command, const std::vector<CommandLineOption> &extra = {});
// The options' help; `extra` (the front end's own options) is put before the results.
std::string Usage(const std::string &extra = "");

}  // namespace kest::sim
