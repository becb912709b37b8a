// What every part of the simulated appliance writes the same way: whole-file reads and writes of
// images, reproducible bytes named after what they stand for, complete writes to a descriptor,
// scratch directories of this machine, and a program run to its end.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace kest::sim {

// Writes all `size` bytes, going on after signals and short writes. False on an error, with errno
// telling which.
bool WriteAll(int fd, const void *data, size_t size);

// The whole file; empty when it cannot be read (a missing image compares unlike any real one).
std::vector<uint8_t> ReadImageFile(const std::string &path);
// Replaces the file's content; false when it cannot be written whole.
bool WriteImageFile(const std::string &path, const std::vector<uint8_t> &bytes);
// The whole file as text; false when it cannot be opened.
bool ReadWholeFile(const std::string &path, std::string &content);

// `size` bytes that depend on `name` alone: the same on every run and every machine, unlike for
// two names, and hardly ever 0xFF for long (so that they never pass for erased flash). Fixtures and
// the images kept by tests compare them byte for byte: the sequence must never change.
std::vector<uint8_t> SeededBytes(const std::string &name, size_t size);

// Whether the directory holds anything but "." and "..": 1 when it does, 0 when it does not, -1
// with errno set when it cannot be read.
int HoldsAnything(const std::string &dir);

// Creates a fresh directory under $TMPDIR (or /tmp) from `pattern`, which ends in "XXXXXX", and
// returns its path; throws std::runtime_error when it cannot.
std::string MakeTempDir(const std::string &pattern);

// A fresh directory from MakeTempDir, removed with everything in it when the object goes.
class TempDir {
public:
    explicit TempDir(const std::string &pattern) : path_(MakeTempDir(pattern)) {}
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const { return path_; }

private:
    std::string path_;
};

// Results that cost a program run to make and that depend on their inputs alone (an xz stream of
// given bytes, the flash log of a clean update of given files), kept between processes in the
// directory that $KEST_SIM_CACHE names: the test runs set it, so that each table row does not
// make again what the row before it made; without it nothing is kept. Entries are named by a hash
// of everything that makes them, written whole under a scratch name and renamed into place, and
// only read back: a row that finds one gets the very bytes it would have made.
std::string CacheKey(const std::string &material);
// The entry `kind`/`key`, or false when there is none (or no cache).
bool CacheRead(const std::string &kind, const std::string &key, std::string &content);
// Keeps the entry; a failure only means that it is made again next time.
void CacheWrite(const std::string &kind, const std::string &key, const std::string &content);
// What names a file for a key: its path, size, modification time and inode ("" when it is missing),
// so that a rebuilt program makes its results anew.
std::string FileIdentity(const std::string &path);

// How RunProgram wires the program: each descriptor is dup'ed onto its standard input, output or
// error; -1 leaves this process's own.
struct ProgramIo {
    int in = -1;
    int out = -1;
    int err = -1;
    const char *const *env = nullptr;  // nullptr: this process's environment
    bool unblock_signals = false;      // start it with no signal blocked, whatever this process blocks
    // Signals it starts with their default action, whatever this process does with them.
    std::vector<int> default_signals;
    // Called once the program has ended and before it is reaped, while its /proc entry still
    // holds its own figures (its processor time apart from that of the programs it started).
    std::function<void(pid_t)> on_end;
};
// Starts the program at the path argv[0] and returns its process id once it runs; -1 with errno
// set (from the exec when the program cannot start). `io.on_end` is not used.
pid_t StartProgram(const std::vector<std::string> &argv, const ProgramIo &io = {});
// Runs the program at the path argv[0] to its end and returns its wait status; -1 with errno set
// when it could not be started or waited for.
int RunProgram(const std::vector<std::string> &argv, const ProgramIo &io = {});

}  // namespace kest::sim
