#include "test_support.h"

#include "kest/log.h"
#include "sim_support.h"

#include <dirent.h>
#include <sys/stat.h>
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>

namespace kest::test {

TempDir::TempDir() : path_(sim::MakeTempDir("kest-test.XXXXXX")) {}

TempDir::~TempDir()
{
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

std::string ReadFile(const std::string &path)
{
    // One read of the file's size, not a stream copied through a growing buffer: the tests read
    // whole patch directories and flash images before and after every run.
    std::string content;
    if (!kest::sim::ReadWholeFile(path, content)) throw std::runtime_error("cannot read " + path);
    return content;
}

void WriteFile(const std::string &path, const std::string &content)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("cannot write " + path);
    out << content;
}

std::string Escaped(const char *text)
{
    std::string out;
    for (const char *p = text; *p != '\0'; ++p) {
        if (*p == '\n') {
            out += "\\n";
        } else if (*p == '\t') {
            out += "\\t";
        } else {
            out += *p;
        }
    }
    return out;
}

std::vector<std::string> ListDir(const std::string &dir)
{
    std::vector<std::string> names;
    for (const auto &e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

std::map<std::string, std::string> FilesUnder(const std::string &dir, const std::string &prefix)
{
    std::map<std::string, std::string> files;
    for (const std::string &name : ListDir(dir)) {
        const std::string path = dir + "/" + name;
        struct stat st {};
        if (lstat(path.c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            for (auto &[below, bytes] : FilesUnder(path, prefix + name + "/")) files[below] = bytes;
        } else {
            files[prefix + name] = S_ISREG(st.st_mode) ? ReadFile(path) : "<not a regular file>";
        }
    }
    return files;
}

namespace {
std::mutex gMutex;
std::vector<std::pair<int, std::string>> gMessages;
void Sink(int prio, const char *message)
{
    std::lock_guard<std::mutex> lock(gMutex);
    gMessages.emplace_back(prio, message);
}
}  // namespace

LogCapture::LogCapture()
{
    std::lock_guard<std::mutex> lock(gMutex);
    gMessages.clear();
    ZEMRALogSinkSet(Sink);
}

LogCapture::~LogCapture() { ZEMRALogSinkSet(nullptr); }

const std::vector<std::pair<int, std::string>> &LogCapture::messages() const { return gMessages; }

bool LogCapture::Contains(const std::string &text, int prio) const
{
    std::lock_guard<std::mutex> lock(gMutex);
    return std::any_of(gMessages.begin(), gMessages.end(), [&](const auto &m) {
        return (prio < 0 || m.first == prio) && m.second.find(text) != std::string::npos;
    });
}

std::string LogCapture::Dump() const
{
    std::lock_guard<std::mutex> lock(gMutex);
    std::string out;
    for (const auto &m : gMessages) out += "<" + std::to_string(m.first) + "> " + m.second + "\n";
    return out;
}

std::optional<std::string> AfterSourcePrefix(const std::string &text, const std::string &file)
{
    const std::string prefix = file + ":";
    if (text.rfind(prefix, 0) != 0) return std::nullopt;
    size_t at = prefix.size();
    while (at < text.size() && isdigit(static_cast<unsigned char>(text[at]))) ++at;
    if (at == prefix.size() || at >= text.size() || text[at] != ' ') return std::nullopt;
    return text.substr(at + 1);
}

}  // namespace kest::test
