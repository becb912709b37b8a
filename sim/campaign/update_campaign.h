// The flash fault campaign of a whole update: the built `updater` runs in a fresh simulated appliance
// (boot flash served by kest-flashsim, the default patch at "/volume1/upd@te") once per scenario, each
// with a fault of the flash or of the staging, and what it leaves is judged: exit status, last
// progress line, the flash (old, new or mixed), the FIS directory against the driver's windows, and
// whether "b@ckup" is still there.
//
// Faults of the write path are placed by attempt: a clean run is recorded once, and the position
// of each call in it tells which call of the faulty run is the first, second or third attempt's.
//
//     for (const kest::campaign::Scenario &s : kest::campaign::Scenarios()) {
//         kest::campaign::Seen seen = kest::campaign::RunScenario(s, updater);
//         std::vector<std::string> problems = kest::campaign::Problems(s, seen);
//     }
//
// Used by the campaign's tests and by the kest-update-campaign report; no GoogleTest in here.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "appliance.h"
#include "flash_fixture.h"
#include "patch_fixture.h"

namespace kest::campaign {

// A scratch directory on this machine, removed with its content.
class ScratchDir {
public:
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir &) = delete;
    ScratchDir &operator=(const ScratchDir &) = delete;
    std::string operator/(const std::string &name) const { return path_ + "/" + name; }
    const std::string &path() const { return path_; }

private:
    std::string path_;
};

inline constexpr uint32_t kFlashBase = 0xF8000000;
inline constexpr const char *kPatchPath = "/volume1/upd@te";
inline constexpr const char *kProgram = "/volume1/upd@te/updater";

// A patch image and the partition it goes to.
struct WrittenPartition {
    std::string partition;  // FIS name: "zImage"
    std::string device;     // "mtd1"
    std::string file;       // in the patch: "zImage"
};
// The partitions the default patch writes, in the order the updater writes them.
const std::vector<WrittenPartition> &DefaultWrites();

// One appliance for one run of the updater: the flash, the patch with the program in it, and what
// the run left on this machine afterwards.
class UpdateAppliance {
public:
    explicit UpdateAppliance(std::string updater);

    // Writes the patch directory (once; throws std::runtime_error when it cannot).
    void WritePatchDir();
    // Writes the flash image and the patch directory; returns the appliance to start, or sets
    // *error. The flash devices record their calls and windows in dir().
    kest::sim::ApplianceSpec Prepare(std::string *error);
    // Prepare, then the program with these options as the appliance's command.
    kest::sim::Result Run(const std::vector<std::string> &options);

    const std::vector<uint8_t> &FlashBefore() const { return before_; }
    std::vector<uint8_t> Flash() const;
    // Differences between the FIS directory in the image and the driver's windows ("windows"
    // file unreadable: one line saying so).
    std::vector<std::string> WindowProblems() const;
    std::string FlashLog() const;  // one line per device call
    std::string PatchFile(const std::string &name) const { return dir_ / ("patch/" + name); }
    bool BackupKept() const;
    // The image the flash holds after the partitions in `written` received their patch images:
    // each partition erased, its image at its start, its directory record's data length updated.
    std::vector<uint8_t> NewImage(const std::vector<WrittenPartition> &written) const;
    const ScratchDir &dir() const { return dir_; }

    kest::flashsim::FlashSpec layout;
    kest::sim::PatchDecl patch;
    kest::sim::ApplianceSpec setup;
    std::vector<std::string> control;  // lines for the flash simulator, applied at its start

private:
    std::string updater_;
    ScratchDir dir_;
    std::vector<uint8_t> before_;
    bool patch_written_ = false;
};

// The last progress line, "R:0" ("<missing>" without the file).
std::string LastProgress(const kest::sim::Result &r);

enum class FlashState { Old, New, Mixed };
const char *FlashStateName(FlashState state);

// A fault of one kind of device call, placed in the writing of one partition. `position` counts
// the calls of `op` on `device` within one attempt of the row on `row` (1: the first; -1: the last);
// `attempts` attempts in a row fail there, from the first; 0 counts the calls once per row instead
// (for calls made once per partition: setpart, and setfis on mtd5). `ends_attempt` says whether the
// failed call ends its attempt at once (a failed erase range does not: the attempt makes all its
// calls and the read-back decides). With `after_write` the position counts the calls after the
// row's partition was written (those of the rollback, when a later row fails).
struct Strike {
    std::string device;  // "mtd1"
    std::string op;      // open read write erase getinfo lock unlock setpart setfis
    std::string how;     // "EIO", or "short=100"
    std::string row;     // device of the partition being written; empty: `device`
    int position = 1;
    int attempts = 1;
    bool ends_attempt = true;
    bool after_write = false;
};

// A bit that no longer programs in one partition, chosen where only the new image (or only the
// old one) needs it cleared: the write of that image never reads back right.
struct StuckBit {
    std::string partition;  // FIS name
    bool blocks_new = true;
};

// Expected::injected: at least one fault, however many.
inline constexpr int kAnyInjected = -2;

struct Expected {
    int status = 0;
    std::string progress = "R:0";
    FlashState flash = FlashState::New;
    bool backup_kept = false;
    // Whether the FIS directory must agree with the driver's windows (a failed rollback may leave
    // them apart).
    bool directory_consistent = true;
    std::vector<std::string> log;  // texts the system log must hold
    int injected = -1;  // faults the simulator must have injected; -1: one per strike and attempt
};

struct Scenario {
    std::string name;
    std::vector<Strike> strikes;
    std::vector<StuckBit> stuck;
    std::vector<std::string> control;  // further simulator lines, as they are
    std::vector<std::string> options;  // of the updater
    std::function<void(UpdateAppliance &)> adjust;  // changes to the patch or the appliance
    Expected expected;
};

// Every scenario of the campaign.
const std::vector<Scenario> &Scenarios();

struct Seen {
    std::string error;  // the run could not be made or judged; the rest is then unreliable
    int status = -1;
    std::string progress;
    FlashState flash = FlashState::Mixed;
    std::string flash_detail;  // where a mixed flash differs from the old and the new images
    std::vector<std::string> window_problems;
    bool backup_kept = false;
    int injected = 0;
    std::vector<std::string> control;  // the simulator lines the run had
    std::string syslog;
    std::string flash_log;
};

// The device calls of a clean run, by device and kind, in order: what faults are placed by. Made
// once per process with this program.
struct CallTrace {
    std::vector<std::pair<std::string, std::string>> calls;  // ("mtd1", "write")
    std::string error;
};
const CallTrace &CleanTrace(const std::string &updater);

// The simulator lines that make the strikes land where they say; false with *error when the clean
// trace has no such call.
bool PlaceStrikes(const std::vector<Strike> &strikes, const CallTrace &trace, std::vector<std::string> *lines,
                  std::string *error);

Seen RunScenario(const Scenario &scenario, const std::string &updater);
// Where the run differs from the scenario's expectation; empty when it does not.
std::vector<std::string> Problems(const Scenario &scenario, const Seen &seen);

// The campaign as a table, one row per scenario.
std::string TableHeader();
std::string TableRow(const Scenario &scenario, const Seen &seen, const std::vector<std::string> &problems);

}  // namespace kest::campaign
