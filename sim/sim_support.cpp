#include "sim_support.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <stdexcept>

namespace kest::sim {

bool WriteAll(int fd, const void *data, size_t size)
{
    const char *p = static_cast<const char *>(data);
    while (size > 0) {
        const ssize_t n = write(fd, p, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = EIO;
            return false;
        }
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

namespace {

// Reads the whole file in large reads, sized by fstat first: images of several MiB are read many
// times a test, and a stream read byte by byte costs more than the update under test. False only
// when the file cannot be opened; a read error keeps what came before it.
template <typename Bytes>
bool ReadAllInto(const std::string &path, Bytes &out)
{
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;  // what `out` held stays
    struct stat st {};
    const size_t expected = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? static_cast<size_t>(st.st_size) : 0;
    out.resize(std::max<size_t>(expected + 1, 1 << 16));  // one byte more: the read that returns 0 ends it
    size_t have = 0;
    for (;;) {
        if (have == out.size()) out.resize(out.size() * 2);
        const ssize_t n = read(fd, out.data() + have, out.size() - have);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        have += static_cast<size_t>(n);
    }
    out.resize(have);
    close(fd);
    return true;
}

}  // namespace

std::vector<uint8_t> ReadImageFile(const std::string &path)
{
    std::vector<uint8_t> bytes;
    ReadAllInto(path, bytes);
    return bytes;
}

bool WriteImageFile(const std::string &path, const std::vector<uint8_t> &bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out.flush());
}

bool ReadWholeFile(const std::string &path, std::string &content) { return ReadAllInto(path, content); }

std::vector<uint8_t> SeededBytes(const std::string &name, size_t size)
{
    // Every appliance asks for the same few names (a flash image's partitions, the eMMC's boot
    // files): each name's bytes are made once in a process and copied out after, a longer request
    // going on from where the sequence stopped.
    struct Made {
        uint32_t state;  // xorshift's, after the last byte made
        std::vector<uint8_t> bytes;
    };
    auto fresh = [&name] {
        // xorshift seeded with the name's FNV-1a hash: cheap and reproducible.
        Made m{2166136261u, {}};
        for (unsigned char c : name) m.state = (m.state ^ c) * 16777619u;
        return m;
    };
    auto extend = [size](Made &m) {
        const size_t at = m.bytes.size();
        if (at >= size) return;
        m.bytes.resize(size);
        uint32_t x = m.state;
        for (uint8_t *b = m.bytes.data() + at, *end = m.bytes.data() + size; b != end; ++b) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            *b = static_cast<uint8_t>(x);
        }
        m.state = x;
    };
    static std::mutex mutex;
    static std::map<std::string, Made> made;
    constexpr size_t kNamesKept = 64;  // past that many names, the bytes are made for each call
    const std::lock_guard<std::mutex> lock(mutex);
    auto it = made.find(name);
    if (it == made.end()) {
        if (made.size() >= kNamesKept) {
            Made once = fresh();
            extend(once);
            return std::move(once.bytes);
        }
        it = made.emplace(name, fresh()).first;
    }
    extend(it->second);
    return std::vector<uint8_t>(it->second.bytes.begin(), it->second.bytes.begin() + static_cast<std::ptrdiff_t>(size));
}

int HoldsAnything(const std::string &dir)
{
    DIR *d = opendir(dir.c_str());
    if (d == nullptr) return -1;
    int holds = 0;
    while (const dirent *e = readdir(d))
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) holds = 1;
    closedir(d);
    return holds;
}

std::string MakeTempDir(const std::string &pattern)
{
    const char *base = getenv("TMPDIR");
    const std::string templ = std::string(base && *base ? base : "/tmp") + "/" + pattern;
    std::string path = templ;  // mkdtemp fills in the Xs even when it fails
    if (mkdtemp(path.data()) == nullptr) throw std::runtime_error("cannot create " + templ + ": " + strerror(errno));
    return path;
}

TempDir::~TempDir()
{
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

std::string CacheKey(const std::string &material)
{
    // Two independent 64-bit hashes and the length: a collision would take both at once.
    uint64_t fnv = 14695981039346656037ull;
    for (unsigned char c : material) fnv = (fnv ^ c) * 1099511628211ull;
    char key[64];
    snprintf(key, sizeof key, "%016llx%016zx-%zu", static_cast<unsigned long long>(fnv),
             std::hash<std::string>{}(material), material.size());
    return key;
}

namespace {

// The cache's directory for `kind`, made when missing; "" without a cache.
std::string CacheDir(const std::string &kind)
{
    const char *root = getenv("KEST_SIM_CACHE");
    if (root == nullptr || *root != '/') return "";
    const std::string dir = std::string(root) + "/" + kind;
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    return ec ? "" : dir;
}

}  // namespace

bool CacheRead(const std::string &kind, const std::string &key, std::string &content)
{
    const std::string dir = CacheDir(kind);
    return !dir.empty() && ReadWholeFile(dir + "/" + key, content);
}

void CacheWrite(const std::string &kind, const std::string &key, const std::string &content)
{
    const std::string dir = CacheDir(kind);
    if (dir.empty()) return;
    std::string scratch = dir + "/." + key + ".XXXXXX";
    const int fd = mkstemp(scratch.data());
    if (fd < 0) return;
    const bool written = WriteAll(fd, content.data(), content.size());
    if (close(fd) != 0 || !written || rename(scratch.c_str(), (dir + "/" + key).c_str()) != 0) unlink(scratch.c_str());
}

std::string FileIdentity(const std::string &path)
{
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return "";
    return path + " " + std::to_string(st.st_size) + " " + std::to_string(st.st_mtim.tv_sec) + "." +
           std::to_string(st.st_mtim.tv_nsec) + " " + std::to_string(st.st_ino);
}

pid_t StartProgram(const std::vector<std::string> &argv, const ProgramIo &io)
{
    if (argv.empty()) {
        errno = EINVAL;
        return -1;
    }
    std::vector<char *> args;
    for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (io.in >= 0) posix_spawn_file_actions_adddup2(&actions, io.in, STDIN_FILENO);
    if (io.out >= 0) posix_spawn_file_actions_adddup2(&actions, io.out, STDOUT_FILENO);
    if (io.err >= 0) posix_spawn_file_actions_adddup2(&actions, io.err, STDERR_FILENO);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    short flags = 0;
    if (io.unblock_signals) {
        sigset_t none;
        sigemptyset(&none);
        posix_spawnattr_setsigmask(&attr, &none);
        flags |= POSIX_SPAWN_SETSIGMASK;
    }
    if (!io.default_signals.empty()) {
        sigset_t defaults;
        sigemptyset(&defaults);
        for (int sig : io.default_signals) sigaddset(&defaults, sig);
        posix_spawnattr_setsigdefault(&attr, &defaults);
        flags |= POSIX_SPAWN_SETSIGDEF;
    }
    posix_spawnattr_setflags(&attr, flags);
    pid_t pid = -1;
    const int err =
        posix_spawn(&pid, args[0], &actions, &attr, args.data(), io.env ? const_cast<char *const *>(io.env) : environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    if (err != 0) {
        errno = err;
        return -1;
    }
    return pid;
}

int RunProgram(const std::vector<std::string> &argv, const ProgramIo &io)
{
    const pid_t pid = StartProgram(argv, io);
    if (pid < 0) return -1;
    if (io.on_end) {
        siginfo_t ended{};
        while (waitid(P_PID, static_cast<id_t>(pid), &ended, WEXITED | WNOWAIT) < 0) {
            if (errno != EINTR) return -1;
        }
        io.on_end(pid);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return status;
}

}  // namespace kest::sim
