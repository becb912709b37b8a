// What the models of the simulated MTD drivers share: the words of their logs and control
// commands, the scripted faults, the log, and the state files that outlive a killed server.
#pragma once
#include <cstdarg>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "kest/raii.h"

namespace kest::sim {

// A result as the log shows it: the count, or the errno's name ("EIO") for a negative errno.
std::string ResultText(int64_t rc);
// An errno from its name ("EIO") or its number; 0 when the word is neither.
int ParseErrno(const std::string &word);
// A signal from its name with or without "SIG" ("TERM", "SIGTERM") or its number; 0 when the word
// is none of these.
int ParseSignal(const std::string &word);
// A whole number in C notation (decimal, 0x hex, 0 octal); false when the word is not one.
bool ParseNumber(const std::string &word, uint64_t *value);

// One line written to a driver's "control" file, split into its words.
struct ControlCommand {
    std::string line;
    std::string command;             // the first word
    std::vector<std::string> words;  // the words after it
};
// Runs each line of commands through run, passing over empty lines and "#" comments. Returns false
// with run's reason at the first line it refuses.
bool RunControlLines(const std::string &commands, const std::function<bool(const ControlCommand &, std::string *)> &run,
                     std::string *error);

// The mark after the result of every call that a scripted fault made ("-> EIO (injected)"): whoever
// counts the injected faults in the log (the fault campaign) looks for it.
constexpr const char kInjected[] = "(injected)";
constexpr const char kInjectedSuffix[] = " (injected)";  // at a log line's end

// A driver's log, one line per operation, kept in memory and, once asked, in a file as well.
class OperationLog {
public:
    // Also writes every line to path (created or emptied now), relative to dir_fd (AT_FDCWD: to
    // this process's directory). Returns false with errno set.
    bool KeepIn(int dir_fd, const std::string &path);
    // Also writes, for every line, the CLOCK_MONOTONIC time at which it was added to path, one
    // "SECONDS.NANOSECONDS" a line: a run's other records on that clock (the appliance's progress
    // writes) can then be put in order with the calls. Returns false with errno set.
    bool KeepTimesIn(int dir_fd, const std::string &path);
    void Add(const char *fmt, ...) __attribute__((format(printf, 2, 3)));
    // Empties the log and its file.
    void Clear();
    const std::string &text() const { return text_; }

private:
    std::string text_;
    UniqueFd file_;
    UniqueFd times_;
};

// A text file of a driver's state, rewritten whole after every change: a reader that comes after
// a kill finds one version or the next, never a mix.
class StateFile {
public:
    // Keeps name in the directory dir, which is held open from now on: its path may be out of
    // reach later (the appliance that served it gone). Returns false with errno set.
    bool Open(const std::string &dir, const std::string &name);
    // Does nothing before Open.
    void Save(const std::string &text) const;
    int dir_fd() const { return dir_.get(); }

private:
    UniqueFd dir_;
    std::string name_;
};

// How a scripted fault's operation is counted.
enum class OpKind {
    Other,
    Transfer,    // a read or a write: may also be cut short
    Request,     // a driver request: also counted by the word for any request
    AnyRequest,  // the word for any request ("ioctl")
};

template <typename Op>
struct FaultOp {
    const char *word;
    Op op;
    OpKind kind;
};

// The faults scripted with "fault mtdN OP COUNT[+] ERRNO|short=BYTES": the COUNTth call of OP on
// mtdN after the line (and every later one with "+") fails with ERRNO, or a read or write moves
// only BYTES.
template <typename Op>
class FaultScript {
public:
    struct Fault {
        int dev = 0;
        Op op{};
        uint64_t nth = 0;
        bool and_later = false;
        int error = 0;             // errno to fail with, or 0 with a short transfer
        int64_t short_bytes = -1;  // bytes a short read or write moves, -1 when none
        bool kill = false;         // a power cut (a model that has them)
        int64_t torn_bytes = -1;   // a power cut inside the call: the bytes of it that took effect; -1 before it
        int signal = 0;            // sent to the caller, whose call then goes on (a model that has them)
        bool to_group = false;     // the signal goes to the caller's whole process group
        uint64_t seen = 0;
    };

    FaultScript(std::span<const FaultOp<Op>> ops, int devices) : ops_(ops), devices_(devices) {}

    // "mtdN OP COUNT[+]", the first three of words, into *fault. False with a reason.
    bool ParseTarget(const std::vector<std::string> &words, Fault *fault, std::string *error) const
    {
        const std::string &dev = words[0];
        if (dev.size() != 4 || dev.compare(0, 3, "mtd") != 0 || dev[3] < '0' || dev[3] >= '0' + devices_) {
            *error = "unknown device " + dev;
            return false;
        }
        fault->dev = dev[3] - '0';
        const FaultOp<Op> *op = Find(words[1]);
        if (op == nullptr) {
            *error = "unknown operation " + words[1];
            return false;
        }
        fault->op = op->op;
        std::string count = words[2];
        fault->and_later = !count.empty() && count.back() == '+';
        if (fault->and_later) count.pop_back();
        if (!ParseNumber(count, &fault->nth) || fault->nth == 0) {
            *error = "bad call count " + words[2];
            return false;
        }
        return true;
    }

    // The four words after "fault"; adds the fault. False with a reason.
    bool Parse(const std::vector<std::string> &words, std::string *error)
    {
        Fault fault;
        if (!ParseTarget(words, &fault, error)) return false;
        uint64_t bytes = 0;
        if (words[3].rfind("short=", 0) == 0 && Kind(fault.op) == OpKind::Transfer &&
            ParseNumber(words[3].substr(6), &bytes)) {
            fault.short_bytes = static_cast<int64_t>(bytes);
        } else if ((fault.error = ParseErrno(words[3])) == 0) {
            *error = "bad fault " + words[3];
            return false;
        }
        faults_.push_back(fault);
        return true;
    }

    void Add(const Fault &fault) { faults_.push_back(fault); }
    void Clear() { faults_.clear(); }

    // Counts a call of op on dev; the fault due at it, or null.
    const Fault *Due(int dev, Op op)
    {
        const Fault *due = nullptr;
        for (Fault &f : faults_) {
            if (f.dev != dev || !(f.op == op || (Kind(f.op) == OpKind::AnyRequest && Kind(op) == OpKind::Request))) {
                continue;
            }
            ++f.seen;
            if (!due && (f.seen == f.nth || (f.and_later && f.seen >= f.nth))) due = &f;
        }
        return due;
    }

private:
    const FaultOp<Op> *Find(const std::string &word) const
    {
        for (const FaultOp<Op> &o : ops_) {
            if (word == o.word) return &o;
        }
        return nullptr;
    }
    OpKind Kind(Op op) const
    {
        for (const FaultOp<Op> &o : ops_) {
            if (o.op == op) return o.kind;
        }
        return OpKind::Other;
    }

    std::span<const FaultOp<Op>> ops_;
    int devices_;
    std::vector<Fault> faults_;
};

}  // namespace kest::sim
