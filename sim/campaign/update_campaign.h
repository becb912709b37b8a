// The flash fault campaign of a whole update: the built `updater` runs in a fresh simulated appliance
// (boot flash served by kest-flashsim, the default patch at "/volume1/upd@te") once per scenario, each
// with a fault of the flash or of the staging, and what it leaves is judged: exit status, last
// progress line, the flash (old, new or mixed), the FIS directory against the driver's windows, and
// what "b@ckup" holds, and on the eMMC model the boot files and their backup "kestb@ckup".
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
#include "update_appliance.h"
#include "write_plan.h"

namespace kest::campaign {

struct CallTrace;

enum class FlashState { Old, New, Mixed };
const char *FlashStateName(FlashState state);

// A fault of one kind of device call, placed in the writing of one partition. `position` counts
// the calls of `op` on `device` within one attempt of the row on `row` (1: the first; -1: the last);
// `attempts` attempts in a row fail there, from the first; 0 counts the calls once per row instead
// (for calls made once per partition: setpart, and setfis on mtd5). `ends_attempt` says whether the
// failed call ends its attempt at once (a failed erase range does not: the attempt makes all its
// calls and the read-back decides). With `after_write` the position counts the calls of the rollback
// that follows the row on `row`, which fails every attempt (the calls before that row began, plus
// `position`).
struct Strike {
    std::string device;  // "mtd1"
    std::string op;      // open read write erase getinfo lock unlock setpart setfis, or ioctl (any request)
    std::string how;     // "EIO", "short=100", or "kill" (a power cut at that call)
    std::string row;     // device of the partition being written; empty: `device`
    int position = 1;
    int attempts = 1;
    bool ends_attempt = true;
    bool after_write = false;
};

// Where a bit that no longer programs is to be chosen (the flash model's StuckBit is the bit
// itself): in one partition, where only the new image (or only the old one) needs it cleared, so
// that the write of that image never reads back right.
struct StuckBitChoice {
    std::string partition;  // FIS name
    bool blocks_new = true;
};

// Expected::injected: at least one fault, however many.
inline constexpr int kAnyInjected = -2;

// What the partition at which the write stopped holds (at its new place, when it moves).
enum class Content {
    Old,        // untouched
    New,        // erased, then the patch's image at its start
    Erased,     // every byte 0xFF
    TornWrite,  // erased, then the first `bytes` of the patch's image: a cut inside the write
};
struct Left {
    Content content = Content::Old;
    bool new_record = false;  // its FIS record carries the new image's place and data length
    uint32_t bytes = 0;       // TornWrite: how much of the image the cut write programmed
};

// What the partition at which the rollback stopped holds (at its old place).
enum class Rolled {
    AsWritten,             // the rollback failed before it erased it: as the write left it
    Erased,                // erased, nothing written back; its record as the write left it
    RestoredButItsRecord,  // the old image back, its record as the write left it
    Restored,              // the old image and record back, though the rollback reported a failure
    RestoredButStuckBit,   // the same, but for the bit that no longer programs: still erased
};

// Expected::backup: every partition of the FIS directory saved whole.
inline constexpr const char *kAllWhole = "all whole";

struct Expected {
    int status = 0;  // 128 + 9 for a run ended by a power cut
    // Empty for a run ended by a power cut: the last line that the same run without the cut wrote
    // before the call that is cut (the run without a fault, or one with the scenario's other faults).
    std::string progress = "R:0";
    FlashState flash = FlashState::New;
    // A run that stops part-way (`stop` set): the flash must be byte for byte what it says, and the
    // driver's windows where the calls made left them. By the partitions' turns in the write (the
    // order of the run without a fault): those written before the one on `stop` are new, it holds
    // what `stopped` says, those after it are old. With a rollback (`rollback_stop` set), each
    // partition the rollback put back before it stopped (as the run's flash log shows them) is old,
    // and the one on `rollback_stop` is as `rolled` says; "first" names the rollback's first
    // partition, whichever it is. `flash` then follows from that image.
    std::string stop;
    Left stopped;
    std::string rollback_stop;
    Rolled rolled = Rolled::AsWritten;
    bool cut = false;  // the run ends by a power cut
    bool backup_kept = false;
    // What a kept "b@ckup" holds against the partitions before the run: kAllWhole, or per file of
    // the directory's partitions in order, "NAME whole" or "NAME cut" (absent files unnamed);
    // followed by ", marked" when it carries the mark of a backup kept after a failed rollback.
    std::string backup = kAllWhole;
    // On the eMMC model: the boot files on the boot partition and in "kestb@ckup" on the volume,
    // "installed" (those of the appliance before the run), "patch" (the patch's files) or "none".
    std::string boot;
    std::string boot_backup;
    std::vector<std::string> log;     // texts the system log must hold
    std::vector<std::string> absent;  // texts it must not hold
    int injected = -1;                // faults the simulator must have injected; -1: one per strike and attempt
    // A failed erase that the attempt stands past (a row's last erase, beyond its image): from this
    // flash offset on, the bytes the range held before the row's turn stay where the new flash
    // would hold erased bytes.
    uint64_t unerased_at = 0;
    std::vector<uint8_t> unerased;
};

struct Scenario {
    std::string name;
    // Devices of the partitions the update must write for the scenario to mean anything; it is left
    // out when the run without a fault leaves one alone. With `written_before`, the first of them is
    // written before the second (a rollback fault on a partition written before the one that fails);
    // an update that writes them the other way round gets the scenario with their roles swapped
    // (PlacedOn).
    std::vector<std::string> needs;
    bool written_before = false;
    std::vector<Strike> strikes;
    std::vector<StuckBitChoice> stuck;
    std::vector<std::string> control;                          // further simulator lines, as they are
    std::vector<std::string> options;                          // of the updater
    std::function<void(kest::sim::UpdateAppliance &)> adjust;  // changes to the patch or the appliance
    bool emmc = false;                                         // the eMMC model, boot files on /dev/sda4
    Expected expected;
    // Fits the expectation to the patch, once its run without a fault and its images are known.
    std::function<void(const CallTrace &, const kest::sim::UpdateAppliance &, Expected &)> fit;
};

// Every scenario of the campaign.
const std::vector<Scenario> &Scenarios();

struct Seen {
    std::string error;   // the run could not be made or judged; the rest is then unreliable
    std::string placed;  // how the scenario was placed on this patch, when not as named
    int status = -1;
    std::string progress;
    FlashState flash = FlashState::Mixed;
    std::string flash_detail;  // where a mixed flash differs from the old and the new images
    // The expectation as it applies to the patch: partitions by their turns in its write.
    Expected expected;
    // Where the flash differs from what the scenario says a stopped run leaves; empty when it does not.
    std::string left_difference;
    std::vector<std::string> windows_differ;  // driver's windows not where the calls left them
    std::vector<std::string> partitions;      // what each written partition holds: "zImage new, old record"
    std::vector<std::string> window_problems;
    bool cut = false;  // the simulator cut the power
    bool backup_kept = false;
    std::string backup;  // what "b@ckup" holds, as Expected::backup says it
    std::string boot;    // eMMC: as Expected::boot says it, or what differs
    std::string boot_backup;
    int injected = 0;
    std::vector<std::string> control;  // the simulator lines the run had
    std::string syslog;
    std::string flash_log;
};

// The device calls of a clean run, by device and kind, in order: what faults are placed by. Made
// once per process and model with this program.
struct CallTrace {
    std::vector<std::pair<std::string, std::string>> calls;  // ("mtd1", "write")
    std::string log;                                         // the simulator's log, whole
    kest::sim::WritePlan plan;                               // what the write wrote, in its order
    std::string error;
    std::string times;                        // when each line of the log came (UpdateAppliance::FlashLogTimes)
    std::vector<std::string> progress;        // the progress writes of the run
    std::vector<std::string> progress_times;  // and when each came
};
// Made once per process, model, program, patch and flash (the patch and flash of the user's own
// when in use).
const CallTrace &CleanTrace(const std::string &updater, bool emmc = false);

// Why the scenario is left out with the patch in use (it needs a partition written that the
// update leaves alone, or a stuck bit where the patch's image and the flash's differ nowhere the
// way it needs); empty when it applies. Makes the clean run.
std::string LeftOut(const Scenario &scenario, const std::string &updater);

// The scenario as it applies to the update whose write is `plan`. One whose fault lies in the
// rollback of a partition written before the one that fails (`written_before`) swaps the pair's
// roles when the update writes them the other way round (a growing kernel waits for the initrd to
// move): the one written second fails, and the fault meets the rollback of the one written first.
Scenario PlacedOn(const Scenario &scenario, const kest::sim::WritePlan &plan);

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
