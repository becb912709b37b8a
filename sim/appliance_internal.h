// Pieces shared by the appliance's launcher, its init process and its disk builder.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "appliance.h"
#include "sim_support.h"

namespace kest::sim::detail {

// A set-up step that failed; its text says which step and why.
struct SetupError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Throws a SetupError with the text, ": " and the message of the current errno.
[[noreturn]] void ThrowErrno(const std::string &what);

// Creates the directory and its missing parents.
void MkdirP(const std::string &path, mode_t mode = 0755);
void WriteFile(const std::string &path, const std::string &content, mode_t mode = 0644);
// Reads the whole file; false when it cannot be read.
bool ReadFile(const std::string &path, std::string &content);
// Reads the file only when it is a regular file and no symbolic link, without blocking on anything
// else (a FIFO, a device) that a command left at the path; false otherwise.
bool ReadRegularFile(const std::string &path, std::string &content);
std::string ReadFd(int fd);  // the whole content of a memfd, from its start

void Mount(const std::string &source, const std::string &target, const char *type, unsigned long flags,
           const std::string &data = "");
// Binds source over target (recursively for directories), read-only on request.
void BindMount(const std::string &source, const std::string &target, bool read_only);
void RemountReadOnly(const std::string &target);

// Runs a program of the appliance (or of this machine, before the switch of root) and waits for
// it; a failure throws with the program's standard error.
void RunTool(const std::vector<std::string> &argv);

// Rejects paths that are not absolute or that climb with "..".
void CheckAppliancePath(const std::string &path);

// Records passed from the appliance's init process to the launcher through a memory file.
// kProgressTime: the CLOCK_MONOTONIC time of the progress write whose record follows, as
// "SECONDS.NANOSECONDS".
enum class RecordType : char {
    kError = 'E',
    kLoop = 'L',
    kFile = 'F',
    kStatus = 'S',
    kProgress = 'P',
    kProgressTime = 'T',
    kSyscall = 'C'
};
struct Record {
    RecordType type;
    std::string data;
};
void WriteRecord(int fd, RecordType type, const std::string &data);
std::vector<Record> ReadRecords(int fd);

// The memory files shared by the launcher and the processes of the appliance.
struct Channels {
    int report = -1;    // records
    int syslog = -1;    // the collected system log
    int failures = -1;  // ReportFailure() texts
    int out = -1;       // captured standard output and error, -1 when not captured
    int err = -1;
    int progress = -1;  // the progress record: one kProgress record per write
    int stop = -1;      // the launcher's requests: 's' to end at once, or a signal for the command's group
    // The launcher's controlling terminal, when it has one and is in its foreground: the command
    // gets it as its own foreground, so that an interactive shell can take it over.
    int terminal = -1;
};

// What the appliance runs: a program, or a function of the calling process.
struct Command {
    const std::vector<std::string> *argv = nullptr;
    const std::function<int()> *fn = nullptr;
};

// A file system as mke2fs made it in an empty image: the runs of its bytes that are not all zeros,
// by their offset from its start.
struct MadeFileSystem {
    std::vector<std::pair<uint64_t, std::string>> runs;
};
// File systems made ahead by the launcher, by everything that makes them (type, size, files).
using MadeFileSystems = std::map<std::string, std::shared_ptr<const MadeFileSystem>>;
// Makes in this process, before the appliance's init is started, the file systems that its disks
// ask for, and keeps them for the appliances after it: mke2fs then runs once for each kind rather
// than for each appliance. Only the volume's identity (its UUID, its times) is then shared. What
// cannot be made here is left out, for the init to make and to report.
MadeFileSystems MakeFileSystemsAhead(const ApplianceSpec &setup);

// The appliance's init process (PID 1 of its namespace): builds the appliance, runs the command,
// collects its results and ends everything. `token` names this appliance's disk images; `made`
// holds the file systems made ahead.
[[noreturn]] void ApplianceInit(const ApplianceSpec &setup, const Command &command, const Channels &channels,
                                const std::string &token, const MadeFileSystems &made);

// Where the disk images and their loop devices are made (the init process's private stage).
struct Disks {
    std::vector<int> loop_fds;  // held open while the appliance lives: the loops detach on close
    // The images themselves ("sda", "md0"), kept open when they are to be copied out.
    std::vector<std::pair<std::string, int>> images;
};
// Writes the disk image with its partition table, attaches the loop devices as /dev/sda, /dev/sdaN
// and (RAID models) /dev/md0 under `dev_dir`, and makes the file systems: those in `made` are
// written into the images, the others made on their devices. `stage` is a private directory for
// the images, `sys` this machine's /sys.
void BuildDisks(const ApplianceSpec &setup, const std::string &stage, const std::string &dev_dir,
                const std::string &sys, const std::string &token, int report_fd, const MadeFileSystems &made,
                Disks &disks);

// The 512-byte DOS master boot record for these partitions.
std::vector<uint8_t> MasterBootRecord(const std::vector<PartitionSpec> &partitions);
// Checks numbers, overlaps and 32-bit limits; returns the disk's size in sectors.
uint64_t CheckPartitions(const DiskSpec &disk);

// The progress record ("/tmp/update.progress" served through FUSE, sim/appliance_progress.cpp).
struct ProgressState;
struct ProgressRecord {
    pid_t server = -1;
    int content = -1;  // the file's bytes (a memory file)
    ProgressState *state = nullptr;
};
// Serves `path` from a file system mounted below `stage`; each write to it is appended to
// `record_fd` as a kProgress record. A regular file already at `path` gives the first content.
// `cut_at` as ApplianceSpec::cut_at_progress.
void StartProgressRecord(const std::string &stage, const std::string &path, int record_fd, const std::string &cut_at,
                         ProgressRecord &progress);
// The file's final bytes; false when the command never created it.
bool ProgressContent(const ProgressRecord &progress, std::string &content);
mode_t ProgressMode(const ProgressRecord &progress);

// Installs the system-call faults and the recording of `recorded` (seccomp); throws on failure.
// Returns the descriptor on which the recorded calls wait for their answer (AnswerSyscall), or -1
// when nothing is recorded.
int InstallSyscallFaults(const std::vector<SyscallFault> &faults, const std::vector<long> &recorded);
// Answers one recorded call waiting on `listener`: "NR ARG" goes to `record`, then the call fails as
// the first matching fault says, or goes on to the kernel. False when nothing was waiting.
bool AnswerSyscall(int listener, const std::vector<SyscallFault> &faults, std::string &record);

// Parses a size with an optional K, M, G or T suffix (powers of 1024); false when malformed.
bool ParseSize(const std::string &text, uint64_t &bytes);

}  // namespace kest::sim::detail
