// Helpers shared by the unit tests: a scratch directory, whole-file reads and writes, and a capture
// of what the library logs.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kest::test {

// The erase block of the simulated flash (its default geometry's), in bytes.
constexpr uint32_t kBlock = 0x10000;

// A fresh directory under $TMPDIR (or /tmp), removed with everything in it at destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const { return path_; }
    std::string operator/(const std::string &name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

std::string ReadFile(const std::string &path);
void WriteFile(const std::string &path, const std::string &content);
// The text with newlines and TABs written out as \n and \t, so that a case reads on one line.
std::string Escaped(const char *text);
// Names of the directory's entries, sorted, "." and ".." left out.
std::vector<std::string> ListDir(const std::string &dir);
// The files under a directory, by their path below it ("packages/a.spk"), with their bytes; what is
// neither a directory nor a regular file reads "<not a regular file>".
std::map<std::string, std::string> FilesUnder(const std::string &dir, const std::string &prefix = "");

// Collects every message that goes through ZEMRALog while it lives.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;
    const std::vector<std::pair<int, std::string>> &messages() const;
    // True when some message at this priority contains the text.
    bool Contains(const std::string &text, int prio = -1) const;
    std::string Dump() const;
};

// A logged message's text after its "FILE:LINE " prefix, where FILE is the source file named (as
// "updater_hook.cpp"); nothing when the message does not start with that prefix.
std::optional<std::string> AfterSourcePrefix(const std::string &text, const std::string &file);

}  // namespace kest::test
