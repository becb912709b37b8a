#include "mtd_model.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sstream>
#include <unistd.h>

namespace kest::sim {

std::string ResultText(int64_t rc)
{
    if (rc >= 0) return std::to_string(rc);
    const char *name = strerrorname_np(static_cast<int>(-rc));
    return name ? name : std::to_string(rc);
}

int ParseErrno(const std::string &word)
{
    for (int e = 1; e < 134; ++e) {
        const char *name = strerrorname_np(e);
        if (name && word == name) return e;
    }
    char *end = nullptr;
    long value = strtol(word.c_str(), &end, 0);
    return (*end == '\0' && value > 0 && value < 4096) ? static_cast<int>(value) : 0;
}

int ParseSignal(const std::string &word)
{
    const std::string name = word.rfind("SIG", 0) == 0 ? word.substr(3) : word;
    for (int sig = 1; sig < NSIG; ++sig) {
        const char *abbrev = sigabbrev_np(sig);
        if (abbrev && name == abbrev) return sig;
    }
    char *end = nullptr;
    long value = strtol(word.c_str(), &end, 0);
    return (!word.empty() && *end == '\0' && value > 0 && value < NSIG) ? static_cast<int>(value) : 0;
}

bool ParseNumber(const std::string &word, uint64_t *value)
{
    if (word.empty()) return false;
    char *end = nullptr;
    errno = 0;
    *value = strtoull(word.c_str(), &end, 0);
    return errno == 0 && *end == '\0';
}

bool RunControlLines(const std::string &commands, const std::function<bool(const ControlCommand &, std::string *)> &run,
                     std::string *error)
{
    std::istringstream lines(commands);
    for (std::string line; std::getline(lines, line);) {
        ControlCommand command;
        std::istringstream in(line);
        if (!(in >> command.command) || command.command[0] == '#') continue;
        for (std::string w; in >> w;) command.words.push_back(w);
        command.line = line;
        if (!run(command, error)) return false;
    }
    return true;
}

bool OperationLog::KeepIn(int dir_fd, const std::string &path)
{
    file_.reset(openat(dir_fd, path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644));
    return static_cast<bool>(file_);
}

bool OperationLog::KeepTimesIn(int dir_fd, const std::string &path)
{
    times_.reset(openat(dir_fd, path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644));
    return static_cast<bool>(times_);
}

void OperationLog::Add(const char *fmt, ...)
{
    if (times_) {
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        char when[40];
        const int n = snprintf(when, sizeof when, "%lld.%09ld\n", static_cast<long long>(now.tv_sec), now.tv_nsec);
        if (n > 0) (void)!write(times_.get(), when, static_cast<size_t>(n));
    }
    char line[512];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    if (n < 0) return;
    const size_t from = text_.size();
    text_.append(line, std::min<size_t>(n, sizeof line - 1));
    text_ += '\n';
    if (file_) (void)!write(file_.get(), text_.data() + from, text_.size() - from);
}

void OperationLog::Clear()
{
    text_.clear();
    if (file_) (void)!ftruncate(file_.get(), 0);
    if (times_) (void)!ftruncate(times_.get(), 0);
}

bool StateFile::Open(const std::string &dir, const std::string &name)
{
    dir_.reset(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    name_ = name;
    return static_cast<bool>(dir_);
}

void StateFile::Save(const std::string &text) const
{
    if (!dir_) return;
    const std::string temporary = name_ + ".new";
    UniqueFd fd(openat(dir_.get(), temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!fd) return;
    const bool written = write(fd.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size());
    fd.reset();
    if (written) renameat(dir_.get(), temporary.c_str(), dir_.get(), name_.c_str());
}

}  // namespace kest::sim
