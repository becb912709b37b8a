// The scenarios of the flash fault campaign, where their faults land, and how a run is judged.
#include "update_campaign.h"

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <sstream>
#include <strings.h>

#include "flash_fixture.h"
#include "mtd_model.h"

namespace kest::campaign {

namespace fsim = kest::flashsim;
using kest::sim::DefaultWrites;
using kest::sim::UpdateAppliance;
using kest::sim::WrittenPartition;

namespace {

constexpr const char *kFisDevice = "mtd5";

// ---- the scenario table ----------------------------------------------------------------------

Expected Success() { return Expected{}; }

// A failed flash write: the partitions go back and "b@ckup" goes away with them.
Expected RolledBack(std::vector<std::string> log)
{
    Expected e;
    e.status = 20;
    e.progress = "P:-20";
    e.flash = FlashState::Old;
    e.log = std::move(log);
    return e;
}

// The rollback itself failed: the flash is left as the failure left it, and the saved images are
// the only good copy of what was there.
Expected RollbackFailed()
{
    Expected e = RolledBack({"UPDTRollBack() fail"});
    e.flash = FlashState::Mixed;
    e.backup_kept = true;
    e.directory_consistent = false;
    return e;
}

// Stopped before anything was written.
Expected Untouched(int status, bool backupKept)
{
    Expected e;
    e.status = status;
    e.progress = "P:-" + std::to_string(status);
    e.flash = FlashState::Old;
    e.backup_kept = backupKept;
    e.injected = kAnyInjected;
    return e;
}

// Staging failed after a good flash write: the flash goes back.
Expected StagingFailed()
{
    Expected e;
    e.status = 26;
    e.progress = "C:-26";
    e.flash = FlashState::Old;
    e.log = {"Fail to move/extract hda1 and packages!!"};
    return e;
}

std::string Dev(const WrittenPartition &w) { return "/dev/" + w.device; }

std::string Retried(const WrittenPartition &w, int attempt)
{
    return "Try to Verify MTD Partition(" + Dev(w) + "), [" + std::to_string(attempt) + "/3]";
}

std::string GivenUp(const WrittenPartition &w, int attempts)
{
    return "Try to Update [" + Dev(w) + "] " + std::to_string(attempts) + " counts failed";
}

// A fault kind of the write path: where in an attempt it strikes.
struct Kind {
    const char *name;
    const char *op;
    const char *how;
    int position;
    bool ends_attempt;
    bool gives_up;  // the row is given up at once, without another attempt
};

// Calls within one attempt on the partition's device: unlock (open, size query, unlock), device
// information (open, query), each erase range (open, size query, erase), the copy (open, writes)
// and the read-back (open, reads).
// clang-format off
constexpr Kind kKinds[] = {
    {"write-eio", "write", "EIO", 1, true, false},
    {"write-short", "write", "short=100", 1, true, false},
    {"readback-eio", "read", "EIO", 1, true, false},
    {"readback-short", "read", "short=100", 1, true, false},
    {"open-for-write-eio", "open", "EIO", -2, true, false},
    {"open-for-readback-eio", "open", "EIO", -1, true, false},
    {"erase-eio", "erase", "EIO", 1, false, false},
    {"unlock-eio", "unlock", "EIO", 1, true, false},
    {"unlock-getinfo-eio", "getinfo", "EIO", 1, true, false},
    {"getinfo-eio", "getinfo", "EIO", 2, true, true},
};
// clang-format on

// A scenario made by simulator lines alone.
Scenario Controlled(std::string name, std::vector<std::string> control, Expected expected)
{
    Scenario s;
    s.name = std::move(name);
    s.control = std::move(control);
    s.expected = std::move(expected);
    return s;
}

void AddWriteFaults(std::vector<Scenario> &list, const WrittenPartition &w)
{
    for (const Kind &k : kKinds) {
        // A row that is given up at once sees one fault whatever the number of attempts.
        const std::vector<int> attempts = k.gives_up ? std::vector<int>{1} : std::vector<int>{1, 2, 3};
        for (int n : attempts) {
            // Two failed attempts are tried for the plainest fault only; the third attempt is the same
            // code as the second.
            if (n == 2 && std::string(k.name) != "write-eio") continue;
            Scenario s;
            s.name = w.device + "-" + k.name + (n == 3 ? "-every-attempt" : n == 2 ? "-attempts-1-2" : "-attempt-1");
            s.strikes = {Strike{w.device, k.op, k.how, "", k.position, n, k.ends_attempt}};
            if (k.gives_up) {
                s.expected = RolledBack({GivenUp(w, 0)});
            } else if (n == 3) {
                s.expected = RolledBack({GivenUp(w, 3)});
            } else {
                s.expected = Success();
                s.expected.log = {Retried(w, n)};
            }
            list.push_back(std::move(s));
        }
    }

    Scenario stuck;
    stuck.name = w.device + "-stuck-bit";
    stuck.stuck = {StuckBitChoice{w.partition, true}};
    stuck.expected = RolledBack({GivenUp(w, 3)});
    list.push_back(std::move(stuck));

    Scenario setpart;
    setpart.name = w.device + "-setpart-eio";
    setpart.strikes = {Strike{w.device, "setpart", "EIO", "", 1, 0, true}};
    setpart.expected = RolledBack({"KESTMTDModifyPartitionSize() fail"});
    list.push_back(std::move(setpart));

    Scenario setfis;
    setfis.name = w.device + "-setfis-eio";
    setfis.strikes = {Strike{kFisDevice, "setfis", "EIO", w.device, 1, 0, true}};
    setfis.expected = RolledBack({"KESTMTDModifyFISEntry() fail"});
    list.push_back(std::move(setfis));

    // The backup reads every partition before anything is written.
    list.push_back(
        Controlled(w.device + "-backup-read-eio", {"fault " + w.device + " read 1+ EIO"}, Untouched(15, true)));
}

std::vector<Scenario> MakeScenarios()
{
    std::vector<Scenario> list;

    list.push_back(Controlled("no-fault", {}, Success()));

    // A cautious boot loader leaves every block locked; each partition is unlocked before its erase.
    list.push_back(Controlled("all-blocks-locked", {"lock-all"}, Success()));

    // Nothing locks the flash again after writing it, so a failing lock is never met.
    Scenario lock;
    lock.name = "lock-eio-never-called";
    for (const WrittenPartition &w : DefaultWrites()) lock.control.push_back("fault " + w.device + " lock 1+ EIO");
    lock.expected = Success();
    lock.expected.injected = 0;
    list.push_back(std::move(lock));

    for (const WrittenPartition &w : DefaultWrites()) AddWriteFaults(list, w);

    // Faults before the first partition is written: nothing to roll back.
    list.push_back(Controlled("mtd4-backup-read-eio", {"fault mtd4 read 1+ EIO"}, Untouched(15, true)));

    list.push_back(Controlled("mtd5-directory-read-eio", {"fault mtd5 read 1 EIO"}, Untouched(18, false)));

    list.push_back(Controlled("mtd5-directory-open-eio", {"fault mtd5 open 1 EIO"}, Untouched(18, false)));

    list.push_back(Controlled("mtd5-getinfo-eio", {"fault mtd5 getinfo 1 EIO"}, Untouched(19, false)));

    // The rollback meets a fault of its own.
    Scenario rollbackWrite;
    rollbackWrite.name = "mtd1-write-eio-always-rollback-fails";
    rollbackWrite.control = {"fault mtd1 write 1+ EIO"};
    rollbackWrite.expected = RollbackFailed();
    rollbackWrite.expected.injected = kAnyInjected;
    list.push_back(std::move(rollbackWrite));

    // rd.gz fails three times; the rollback's first directory entry (RedBoot's) cannot be written.
    Scenario rollbackFis;
    rollbackFis.name = "mtd2-write-eio-every-attempt-rollback-setfis-eio";
    rollbackFis.strikes = {Strike{"mtd2", "write", "EIO", "", 1, 3, true},
                           Strike{kFisDevice, "setfis", "EIO", "mtd2", 1, 0, true}};
    rollbackFis.expected = RollbackFailed();
    list.push_back(std::move(rollbackFis));

    // zImage was written fine, rd.gz fails three times, and zImage's old image no longer programs:
    // the rollback's copy succeeds but the partition does not hold what was saved.
    Scenario rollbackStuck;
    rollbackStuck.name = "mtd2-write-eio-every-attempt-rollback-stuck-bit";
    rollbackStuck.strikes = {Strike{"mtd2", "write", "EIO", "", 1, 3, true}};
    rollbackStuck.stuck = {StuckBitChoice{"zImage", false}};
    rollbackStuck.expected = RollbackFailed();
    list.push_back(std::move(rollbackStuck));

    // rd.gz fails three times, and the rollback of zImage, written fine before, meets a fault.
    struct RollbackFault {
        const char *name;
        const char *op;
        const char *log;
    };
    for (const RollbackFault &f : {RollbackFault{"setpart", "setpart", "KESTMTDModifyPartitionSize() fail"},
                                   RollbackFault{"unlock", "unlock", "unlock [/dev/mtd1] fail"},
                                   RollbackFault{"erase", "erase", "KESTMTDErasePartition() fail"}}) {
        Scenario s;
        s.name = std::string("mtd2-write-eio-every-attempt-rollback-mtd1-") + f.name + "-eio";
        s.strikes = {Strike{"mtd2", "write", "EIO", "", 1, 3, true}, Strike{"mtd1", f.op, "EIO", "", 1, 0, true, true}};
        s.expected = RollbackFailed();
        s.expected.log.push_back(f.log);
        list.push_back(std::move(s));
    }
    // The rollback cannot read back what it restored: even if the partition holds the old image,
    // nothing shows it, so the saved images stay.
    Scenario rollbackRead;
    rollbackRead.name = "mtd2-write-eio-every-attempt-rollback-mtd1-readback-eio";
    rollbackRead.strikes = {Strike{"mtd2", "write", "EIO", "", 1, 3, true},
                            Strike{"mtd1", "read", "EIO", "", 1, 0, true, true}};
    rollbackRead.expected = RollbackFailed();
    rollbackRead.expected.flash = FlashState::Old;
    rollbackRead.expected.directory_consistent = true;
    list.push_back(std::move(rollbackRead));

    // Staging fails after a good flash write.
    Scenario corrupt;
    corrupt.name = "staging-corrupt-archive-x";
    corrupt.options = {"-x"};
    corrupt.adjust = [](UpdateAppliance &a) { a.patch.hda1.stream = std::string(4096, 'x'); };
    corrupt.expected = StagingFailed();
    list.push_back(std::move(corrupt));

    // The volume holds the patch and the flash backup, but not the decompressed system archive. (A
    // move cannot run out of room: the patch lies on the volume, so the archive is only renamed.)
    Scenario small;
    small.name = "staging-volume-too-small-x";
    small.options = {"-x"};
    small.adjust = [](UpdateAppliance &a) {
        a.setup.volumes[0].size = 24 * kest::sim::MiB;
        a.patch.hda1 = kest::sim::GeneratedXz(32 * kest::sim::MiB);
    };
    small.expected = StagingFailed();
    list.push_back(std::move(small));

    return list;
}

// ---- placing faults --------------------------------------------------------------------------

CallTrace ParseTrace(const std::string &log)
{
    CallTrace trace;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        std::string dev, op;
        if (words >> dev >> op) trace.calls.emplace_back(dev, op);
    }
    return trace;
}

size_t Count(const CallTrace &trace, size_t from, size_t to, const std::string &dev, const std::string &op)
{
    size_t n = 0;
    for (size_t i = from; i < to && i < trace.calls.size(); ++i) {
        if (trace.calls[i].first == dev && trace.calls[i].second == op) ++n;
    }
    return n;
}

size_t Find(const CallTrace &trace, size_t from, const std::string &dev, const std::string &op)
{
    for (size_t i = from; i < trace.calls.size(); ++i) {
        if (trace.calls[i].first == dev && trace.calls[i].second == op) return i;
    }
    return trace.calls.size();
}

// ---- judging ---------------------------------------------------------------------------------

// The bit of the byte that `needs_clear` has cleared and the other image has set, looked for from
// a few KiB into the data so that the fault is not at its very start.
bool ChooseStuckBit(const UpdateAppliance &a, const StuckBitChoice &stuck, std::string *line, std::string *error)
{
    const auto part = std::find_if(a.layout.parts.begin(), a.layout.parts.end(), [&](const fsim::PartitionSpec &p) {
        return strcasecmp(p.name.c_str(), stuck.partition.c_str()) == 0;
    });
    const auto w = std::find_if(DefaultWrites().begin(), DefaultWrites().end(),
                                [&](const WrittenPartition &x) { return x.partition == stuck.partition; });
    if (part == a.layout.parts.end() || w == DefaultWrites().end()) {
        *error = "no partition " + stuck.partition + " to put a stuck bit in";
        return false;
    }
    const std::vector<uint8_t> &old = a.FlashBefore();
    std::vector<uint8_t> fresh = a.NewImage({*w});
    const size_t length = std::min<size_t>(part->datalen, part->size);
    for (size_t i = std::min<size_t>(0x1234, length / 2); i < length; ++i) {
        const size_t at = part->offset + i;
        const uint8_t oldByte = old[at], newByte = fresh[at];
        const uint8_t mask = stuck.blocks_new ? (oldByte & ~newByte) : (newByte & ~oldByte);
        if (mask != 0) {
            char text[64];
            snprintf(text, sizeof text, "stuck 0x%zx 0x%02x", at, mask & -mask);
            *line = text;
            return true;
        }
    }
    *error = "no bit in " + stuck.partition + " where the images differ that way";
    return false;
}

int StrikeCount(const std::vector<Strike> &strikes)
{
    int n = 0;
    for (const Strike &s : strikes) n += s.attempts == 0 ? 1 : s.attempts;
    return n;
}

int CountInjected(const std::string &log)
{
    int n = 0;
    for (size_t at = log.find(kest::sim::kInjected); at != std::string::npos;
         at = log.find(kest::sim::kInjected, at + 1))
        ++n;
    return n;
}

// Where an image that is neither the old nor the new one differs from each: the offset and the
// partition it lies in.
std::string Whereabouts(const UpdateAppliance &a, const std::vector<uint8_t> &flash, const std::vector<uint8_t> &other)
{
    const int64_t at = fsim::FirstDifference(flash, other);
    if (at < 0) return "identical";
    std::string where = "outside the partitions";
    for (const fsim::PartitionSpec &p : a.layout.parts) {
        if (static_cast<uint64_t>(at) >= p.offset && static_cast<uint64_t>(at) < uint64_t{p.offset} + p.size) {
            where = p.name;
        }
    }
    char text[96];
    snprintf(text, sizeof text, "0x%llx (%s)", static_cast<unsigned long long>(at), where.c_str());
    return text;
}

std::string Outcome(int status, const std::string &progress, FlashState flash, bool backupKept)
{
    return std::to_string(status) + " " + progress + " " + FlashStateName(flash) + " " + (backupKept ? "kept" : "gone");
}

std::string Pad(const std::string &text, size_t width)
{
    return text.size() >= width ? text + " " : text + std::string(width - text.size(), ' ');
}

}  // namespace

const char *FlashStateName(FlashState state)
{
    switch (state) {
    case FlashState::Old: return "old";
    case FlashState::New: return "new";
    case FlashState::Mixed: break;
    }
    return "mixed";
}

const std::vector<Scenario> &Scenarios()
{
    static const std::vector<Scenario> list = MakeScenarios();
    return list;
}

const CallTrace &CleanTrace(const std::string &updater)
{
    static std::once_flag once;
    static CallTrace trace;
    std::call_once(once, [&] {
        UpdateAppliance a(updater);
        const kest::sim::Result r = a.Run({});
        if (!r.Ok()) {
            trace.error = "the clean run failed: " + r.Describe();
            return;
        }
        trace = ParseTrace(a.FlashLog());
        if (trace.calls.empty()) trace.error = "the clean run left no device calls";
    });
    return trace;
}

bool PlaceStrikes(const std::vector<Strike> &strikes, const CallTrace &trace, std::vector<std::string> *lines,
                  std::string *error)
{
    for (const Strike &s : strikes) {
        const std::string row = s.row.empty() ? s.device : s.row;
        // A row's writing starts when its partition is set to its new bounds.
        const size_t rowStart = Find(trace, 0, row, "setpart");
        if (rowStart == trace.calls.size()) {
            *error = "the clean run never wrote " + row;
            return false;
        }
        const size_t base = Count(trace, 0, rowStart, s.device, s.op);
        if (s.after_write) {
            const size_t written = Find(trace, rowStart + 1, kFisDevice, "setfis");
            const size_t calls = Count(trace, 0, written, s.device, s.op);
            lines->push_back("fault " + s.device + " " + s.op + " " + std::to_string(calls + s.position) + " " + s.how);
            continue;
        }
        if (s.attempts == 0) {
            if (s.position < 1) {
                *error = "a fault once per row needs a position from the start";
                return false;
            }
            lines->push_back("fault " + s.device + " " + s.op + " " + std::to_string(base + s.position) + " " + s.how);
            continue;
        }
        // The clean run's only attempt ends where the row's directory entry is written.
        const size_t attemptEnd = Find(trace, rowStart + 1, kFisDevice, "setfis");
        const int calls = static_cast<int>(Count(trace, rowStart + 1, attemptEnd, s.device, s.op));
        const int p = s.position > 0 ? s.position : calls + s.position + 1;
        if (p < 1 || p > calls) {
            *error = "an attempt on " + row + " makes " + std::to_string(calls) + " " + s.op + " calls on " + s.device +
                     ", none at " + std::to_string(s.position);
            return false;
        }
        // A failed attempt makes the calls up to the failing one, or all of them when the failure
        // does not end it.
        const int step = s.ends_attempt ? p : calls;
        for (int k = 0; k < s.attempts; ++k) {
            lines->push_back("fault " + s.device + " " + s.op + " " + std::to_string(base + k * step + p) + " " +
                             s.how);
        }
    }
    return true;
}

Seen RunScenario(const Scenario &scenario, const std::string &updater)
{
    Seen seen;
    UpdateAppliance a(updater);
    a.setup.collect.push_back(std::string(kest::sim::kPatchPath) + "/b@ckup");  // judged by BackupKept()
    if (scenario.adjust) scenario.adjust(a);
    a.control = scenario.control;
    if (!scenario.strikes.empty()) {
        const CallTrace &trace = CleanTrace(updater);
        if (!trace.error.empty()) {
            seen.error = trace.error;
            return seen;
        }
        if (!PlaceStrikes(scenario.strikes, trace, &a.control, &seen.error)) return seen;
    }
    if (!scenario.stuck.empty()) {
        // The bit is chosen from the images, which exist once the patch and the flash are made.
        std::string error;
        a.Prepare(&error);
        for (const StuckBitChoice &stuck : scenario.stuck) {
            std::string line;
            if (error.empty() && ChooseStuckBit(a, stuck, &line, &error)) a.control.push_back(line);
        }
        if (!error.empty()) {
            seen.error = error;
            return seen;
        }
    }
    seen.control = a.control;

    const kest::sim::Result r = a.Run(scenario.options);
    seen.syslog = r.syslog;
    if (!r.error.empty() || r.signal != 0) {
        seen.error = "the run did not end normally: " + r.Describe();
        return seen;
    }
    seen.status = r.status;
    seen.progress = kest::sim::LastProgress(r);
    seen.backup_kept = a.BackupKept();
    seen.flash_log = a.FlashLog();
    seen.injected = CountInjected(seen.flash_log);
    seen.window_problems = a.WindowProblems();

    const std::vector<uint8_t> flash = a.Flash();
    const std::vector<uint8_t> fresh = a.NewImage(DefaultWrites());
    if (fsim::FirstDifference(flash, a.FlashBefore()) < 0) {
        seen.flash = FlashState::Old;
    } else if (fsim::FirstDifference(flash, fresh) < 0) {
        seen.flash = FlashState::New;
    } else {
        seen.flash = FlashState::Mixed;
        seen.flash_detail = "differs from the old image at " + Whereabouts(a, flash, a.FlashBefore()) +
                            ", from the new one at " + Whereabouts(a, flash, fresh);
    }
    return seen;
}

std::vector<std::string> Problems(const Scenario &scenario, const Seen &seen)
{
    if (!seen.error.empty()) return {seen.error};
    std::vector<std::string> problems;
    const Expected &e = scenario.expected;
    if (seen.status != e.status) {
        problems.push_back("exit status " + std::to_string(seen.status) + ", expected " + std::to_string(e.status));
    }
    if (seen.progress != e.progress) problems.push_back("last progress " + seen.progress + ", expected " + e.progress);
    if (seen.flash != e.flash) {
        problems.push_back(std::string("flash ") + FlashStateName(seen.flash) + ", expected " +
                           FlashStateName(e.flash) + (seen.flash_detail.empty() ? "" : ": " + seen.flash_detail));
    }
    if (e.directory_consistent && !seen.window_problems.empty()) {
        problems.push_back("FIS directory and windows disagree: " + seen.window_problems.front());
    }
    if (seen.backup_kept != e.backup_kept) {
        problems.push_back(std::string("b@ckup ") + (seen.backup_kept ? "kept" : "gone") + ", expected " +
                           (e.backup_kept ? "kept" : "gone"));
    }
    const int injected = e.injected == -1 ? StrikeCount(scenario.strikes) : e.injected;
    if (injected == kAnyInjected ? seen.injected == 0 : seen.injected != injected) {
        problems.push_back("faults injected " + std::to_string(seen.injected) + ", expected " +
                           (injected == kAnyInjected ? std::string("some") : std::to_string(injected)));
    }
    for (const std::string &text : e.log) {
        if (seen.syslog.find(text) == std::string::npos) problems.push_back("no \"" + text + "\" in the system log");
    }
    return problems;
}

std::string TableHeader()
{
    return Pad("scenario", 56) + Pad("expected", 22) + Pad("seen", 22) + Pad("flash", 30) + "result\n";
}

std::string TableRow(const Scenario &scenario, const Seen &seen, const std::vector<std::string> &problems)
{
    const Expected &e = scenario.expected;
    std::string row = Pad(scenario.name, 56) + Pad(Outcome(e.status, e.progress, e.flash, e.backup_kept), 22);
    if (!seen.error.empty()) {
        row += Pad("-", 22) + Pad("-", 30);
    } else {
        row += Pad(Outcome(seen.status, seen.progress, seen.flash, seen.backup_kept), 22);
        row += Pad(std::string(FlashStateName(seen.flash)) + ", directory " +
                       (seen.window_problems.empty() ? "consistent" : "INCONSISTENT"),
                   30);
    }
    row += problems.empty() ? "ok\n" : "MISMATCH\n";
    for (const std::string &p : problems) row += "    " + p + "\n";
    return row;
}

}  // namespace kest::campaign
