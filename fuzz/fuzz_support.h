// Helpers shared by the fuzz targets: a private scratch directory for inputs that the code under test
// can only read from a file, and a private mount table for code that runs fixed system programs or
// keeps fixed scratch files.
#pragma once
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace kest::fuzz {

[[noreturn]] inline void Fail(const std::string &what)
{
    fprintf(stderr, "fuzz setup: %s: %s\n", what.c_str(), strerror(errno));
    abort();
}

// A directory of its own for the whole run, under $TMPDIR (or /tmp); removed at exit with its content.
inline const std::string &ScratchDir()
{
    static const std::string dir = [] {
        const char *base = getenv("TMPDIR");
        std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/kest-fuzz.XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr) Fail("mkdtemp " + pattern);
        static std::string removeAtExit;
        removeAtExit = pattern;
        atexit([] {
            const std::string command = "rm -rf '" + removeAtExit + "'";
            if (system(command.c_str()) != 0) fprintf(stderr, "fuzz: could not remove %s\n", removeAtExit.c_str());
        });
        return pattern;
    }();
    return dir;
}

// Replaces the file's content with the bytes given; aborts when that fails, since every later call
// would then read something other than the input.
inline void WriteFile(const std::string &path, const void *data, size_t size)
{
    FILE *file = fopen(path.c_str(), "wb");
    if (file == nullptr) Fail("open " + path);
    if (size > 0 && fwrite(data, 1, size, file) != size) Fail("write " + path);
    if (fclose(file) != 0) Fail("close " + path);
}

inline void WriteFile(const std::string &path, const std::string &text) { WriteFile(path, text.data(), text.size()); }

// The input as a C string: everything up to its first NUL byte.
inline std::string AsText(const uint8_t *data, size_t size)
{
    const void *nul = memchr(data, 0, size);
    return std::string(reinterpret_cast<const char *>(data),
                       nul != nullptr ? static_cast<const uint8_t *>(nul) - data : size);
}

// Splits the input at its first NUL byte: the text before it and the bytes after it.
inline std::pair<std::string, std::string> SplitAtNul(const uint8_t *data, size_t size)
{
    const std::string first = AsText(data, size);
    const size_t rest = first.size() < size ? first.size() + 1 : size;
    return {first, std::string(reinterpret_cast<const char *>(data) + rest, size - rest)};
}

// Moves the process into a mount table of its own with an empty tmpfs on /tmp and each stand-in
// program bound over the system program it replaces, so that code which runs "/sbin/sfdisk" or keeps
// "/tmp/cksum.tmp" touches nothing of this machine. Needs root, or unprivileged user namespaces; when
// neither is there, aborts if `required`, else returns false and leaves the mount table as it was.
// Call before ScratchDir, so that the scratch directory lies in the private /tmp.
inline bool EnterPrivateMounts(const std::vector<std::pair<std::string, std::string>> &standIns, bool required = true)
{
    auto fail = [required](const std::string &what) {
        if (required) Fail(what);
        return false;
    };
    const uid_t uid = geteuid();
    const gid_t gid = getegid();
    if (uid != 0) {
        if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return fail("unshare (user and mount namespace)");
        WriteFile("/proc/self/setgroups", std::string("deny"));
        WriteFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1");
        WriteFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
    } else if (unshare(CLONE_NEWNS) != 0) {
        return fail("unshare (mount namespace)");
    }
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return fail("make / private");
    if (mount("kest-fuzz", "/tmp", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777,size=64m") != 0)
        return fail("tmpfs on /tmp");
    setenv("TMPDIR", "/tmp", 1);
    // The stand-ins are written to the private /tmp; the programs they replace must exist to be bound over.
    int index = 0;
    for (const auto &[target, script] : standIns) {
        const std::string path = "/tmp/standin-" + std::to_string(index++);
        WriteFile(path, script);
        if (chmod(path.c_str(), 0755) != 0) Fail("chmod " + path);
        if (mount(path.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) Fail("bind over " + target);
    }
    return true;
}

}  // namespace kest::fuzz
