// The scenarios of the flash fault campaign, where their faults land, and how a run is judged.
#include "update_campaign.h"

#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <climits>
#include <map>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>

#include "emmc_model.h"
#include "flash_fixture.h"
#include "flash_log.h"
#include "mtd_model.h"
#include "sim_support.h"

namespace kest::campaign {

namespace fsim = kest::flashsim;
using kest::sim::DefaultWrites;
using kest::sim::ReadWholeFile;
using kest::sim::UpdateAppliance;
using kest::sim::WrittenPartition;

namespace {

constexpr const char *kFisDevice = "mtd5";

void FitLastErase(const std::string &device, const CallTrace &trace, const UpdateAppliance &a, Expected &e);
void FitFirstErase(const WrittenPartition &w, const CallTrace &trace, const UpdateAppliance &a, Expected &e);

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

// What a backup kept after a failed rollback holds: every saved image, and its mark.
const std::string kAllWholeMarked = std::string(kAllWhole) + ", marked";

constexpr Left kOld{Content::Old, false};
constexpr Left kErased{Content::Erased, false};

// The write stopped at the partition on `stop`, leaving it as `stopped` says, and the rollback
// stopped at the one on `rollbackStop` (or "first"), leaving it as `rolled` says: the saved images
// are the only good copy of what was there.
Expected RollbackFailed(std::string stop, Left stopped, std::string rollbackStop, Rolled rolled)
{
    Expected e = RolledBack({"UPDTRollBack() fail"});
    e.flash = FlashState::Mixed;
    e.stop = std::move(stop);
    e.stopped = stopped;
    e.rollback_stop = std::move(rollbackStop);
    e.rolled = rolled;
    e.backup_kept = true;
    e.backup = kAllWholeMarked;
    return e;
}

// The rollback reported a failure but every partition it reached went back, and those it did not
// reach were never touched.
Expected RollbackFailedFlashOld()
{
    Expected e = RolledBack({"UPDTRollBack() fail"});
    e.backup_kept = true;
    e.backup = kAllWholeMarked;
    return e;
}

// The power was cut in the write of the partition on `stop`: the run ends where it was, with the
// flash exactly as the partitions' turns say and the backup of every partition in "b@ckup". Its
// last progress line is the one the run without the cut wrote before that call.
Expected Cut(std::string stop, Left stopped)
{
    Expected e;
    e.status = 128 + 9;
    e.progress.clear();
    e.cut = true;
    e.flash = FlashState::Mixed;
    e.stop = std::move(stop);
    e.stopped = stopped;
    e.backup_kept = true;
    e.injected = 1;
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

// The backup failed at the partition on "/dev/mtdN": the saved images before it are whole, its own
// was cut short, and nothing after it was started (the directory lists the partitions in device
// order).
Expected BackupFailedAt(int device)
{
    Expected e = Untouched(15, true);
    e.backup.clear();
    for (int dev = 0; dev <= device; ++dev) {
        e.backup += (dev ? ", " : "") + std::string(fsim::kDeviceNames[dev]) + (dev == device ? " cut" : " whole");
    }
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
    bool gives_up;       // the row is given up at once, without another attempt
    bool first_attempt;  // tried in the first attempt only: giving the row up is the same code as for its kin
    const char *logged;  // what the failed transfer logs before the device's path, or null
};

// Calls within one attempt on the partition's device: unlock (open, size query, unlock), device
// information (open, query), each erase range (open, size query, erase), the copy (open, writes
// of 16 KiB) and the read-back (open, reads of 8 KiB). A short transfer of nothing, and one of a byte less than the read-back's chunk (less
// than the write's too, and than vendor's whole image), must each cost the attempt, and the
// transfer says which device fell short.
// clang-format off
constexpr Kind kKinds[] = {
    {"write-eio", "write", "EIO", 1, true, false, false, nullptr},
    {"write-short", "write", "short=100", 1, true, false, false, "write file ["},
    {"write-short-0", "write", "short=0", 1, true, false, true, "write file ["},
    {"write-short-8191", "write", "short=8191", 1, true, false, true, "write file ["},
    {"readback-eio", "read", "EIO", 1, true, false, false, nullptr},
    {"readback-short", "read", "short=100", 1, true, false, false, "read file ["},
    {"readback-short-0", "read", "short=0", 1, true, false, true, "read file ["},
    {"readback-short-8191", "read", "short=8191", 1, true, false, true, "read file ["},
    {"open-for-write-eio", "open", "EIO", -2, true, false, false, nullptr},
    {"open-for-readback-eio", "open", "EIO", -1, true, false, false, nullptr},
    {"erase-eio", "erase", "EIO", 1, false, false, false, nullptr},
    {"unlock-eio", "unlock", "EIO", 1, true, false, false, nullptr},
    {"unlock-getinfo-eio", "getinfo", "EIO", 1, true, false, false, nullptr},
    {"getinfo-eio", "getinfo", "EIO", 2, true, true, false, nullptr},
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
        const std::vector<int> attempts =
            k.gives_up || k.first_attempt ? std::vector<int>{1} : std::vector<int>{1, 2, 3};
        for (int n : attempts) {
            // Two failed attempts are tried for the plainest fault only; the third attempt is the same
            // code as the second.
            if (n == 2 && std::string(k.name) != "write-eio") continue;
            Scenario s;
            s.name = w.device + "-" + k.name + (n == 3 ? "-every-attempt" : n == 2 ? "-attempts-1-2" : "-attempt-1");
            s.needs = {w.device};
            s.strikes = {Strike{w.device, k.op, k.how, "", k.position, n, k.ends_attempt}};
            if (k.gives_up) {
                s.expected = RolledBack({GivenUp(w, 0)});
            } else if (n == 3) {
                s.expected = RolledBack({GivenUp(w, 3)});
            } else {
                s.expected = Success();
                s.expected.log = {Retried(w, n)};
            }
            if (k.logged) s.expected.log.push_back(k.logged + Dev(w) + "] error");
            if (std::string(k.op) == "erase") {
                s.fit = [w](const CallTrace &trace, const UpdateAppliance &a, Expected &e) {
                    FitFirstErase(w, trace, a, e);
                };
            }
            list.push_back(std::move(s));
        }
    }

    Scenario stuck;
    stuck.name = w.device + "-stuck-bit";
    stuck.needs = {w.device};
    stuck.stuck = {StuckBitChoice{w.partition, true}};
    stuck.expected = RolledBack({GivenUp(w, 3)});
    list.push_back(std::move(stuck));

    // The last request of an attempt is its last erase, past the end of the image: its failure is
    // logged, the write and the read-back find nothing amiss, and the attempt stands.
    Scenario lastRequest;
    lastRequest.name = w.device + "-last-request-eio";
    lastRequest.needs = {w.device};
    lastRequest.strikes = {Strike{w.device, "ioctl", "EIO", "", -1, 1, false}};
    lastRequest.expected = Success();
    lastRequest.expected.log = {"KESTMTDErasePartitionRange() "};
    lastRequest.expected.absent = {Retried(w, 1)};
    lastRequest.fit = [w](const CallTrace &trace, const UpdateAppliance &a, Expected &e) {
        FitLastErase(w.device, trace, a, e);
    };
    list.push_back(std::move(lastRequest));

    Scenario setpart;
    setpart.name = w.device + "-setpart-eio";
    setpart.needs = {w.device};
    setpart.strikes = {Strike{w.device, "setpart", "EIO", "", 1, 0, true}};
    setpart.expected = RolledBack({"KESTMTDModifyPartitionSize() fail"});
    list.push_back(std::move(setpart));

    Scenario setfis;
    setfis.name = w.device + "-setfis-eio";
    setfis.needs = {w.device};
    setfis.strikes = {Strike{kFisDevice, "setfis", "EIO", w.device, 1, 0, true}};
    setfis.expected = RolledBack({"KESTMTDModifyFISEntry() fail"});
    list.push_back(std::move(setfis));

    // The backup reads every partition before anything is written.
    list.push_back(Controlled(w.device + "-backup-read-eio", {"fault " + w.device + " read 1+ EIO"},
                              BackupFailedAt(std::stoi(w.device.substr(3)))));
}

// Patches that move partitions: each lands whole in the new layout, and a partition that fails
// every attempt after the other has moved sends both back to where they were.
void AddMovingPatches(std::vector<Scenario> &list)
{
    using kest::sim::MovingPatch;
    struct Moving {
        MovingPatch patch;
        const char *name;
        const char *last;  // device of the partition that moves second
    };
    const Moving patches[] = {{MovingPatch::KernelGrows, "moving-kernel-grows", "mtd1"},
                              {MovingPatch::KernelShrinks, "moving-kernel-shrinks", "mtd2"}};
    for (const Moving &m : patches) {
        const auto adjust = [patch = m.patch](UpdateAppliance &a) { kest::sim::UseMovingPatch(a.patch, patch); };
        Scenario clean = Controlled(m.name, {}, Success());
        clean.adjust = adjust;
        clean.expected.log = {"NEED RESIZE THE PARTITION"};
        list.push_back(std::move(clean));
        const std::string dev = m.last;
        Scenario failed = Controlled(
            std::string(m.name) + "-" + dev + "-write-eio-every-attempt",
            {"fault " + dev + " write 1 EIO", "fault " + dev + " write 2 EIO", "fault " + dev + " write 3 EIO"},
            RolledBack({"Try to Update [/dev/" + dev + "] 3 counts failed", "fail to patch new binaries!!"}));
        failed.adjust = adjust;
        failed.expected.injected = 3;
        list.push_back(std::move(failed));
    }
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
    list.push_back(Controlled("mtd4-backup-read-eio", {"fault mtd4 read 1+ EIO"}, BackupFailedAt(4)));

    list.push_back(Controlled("mtd5-directory-read-eio", {"fault mtd5 read 1 EIO"}, Untouched(18, false)));

    list.push_back(Controlled("mtd5-directory-open-eio", {"fault mtd5 open 1 EIO"}, Untouched(18, false)));

    list.push_back(Controlled("mtd5-getinfo-eio", {"fault mtd5 getinfo 1 EIO"}, Untouched(19, false)));

    // The bootloader comparison reads RedBoot first: a comparison that could not read it cannot
    // say the bootloader is unchanged, so it is written like the others.
    Scenario compare = Controlled("mtd0-bootloader-compare-read-eio", {"fault mtd0 read 1 EIO"}, Success());
    compare.expected.injected = 1;
    list.push_back(std::move(compare));

    // A partition that refuses every request: zImage cannot be given its bounds, and neither can
    // the rollback, which has put RedBoot back by then and leaves the rest as it was.
    Scenario refusing = Controlled("mtd1-ioctl-eio-always", {"fault mtd1 ioctl 1+ EIO"},
                                   RollbackFailed("mtd1", kOld, "mtd1", Rolled::AsWritten));
    refusing.needs = {"mtd1"};
    refusing.expected.log.push_back("KESTMTDModifyPartitionSize() fail");
    refusing.expected.injected = 2;
    list.push_back(std::move(refusing));

    // dd copes with a short read: the backup of zImage stays whole, and the rollback puts it back.
    Scenario shortBackup;
    shortBackup.name = "mtd1-backup-read-short-then-write-eio-every-attempt";
    shortBackup.needs = {"mtd1"};
    shortBackup.control = {"fault mtd1 read 2 short=100"};
    shortBackup.strikes = {Strike{"mtd1", "write", "EIO", "", 1, 3, true}};
    shortBackup.expected = RolledBack({GivenUp(DefaultWrites()[1], 3)});
    shortBackup.expected.injected = 4;
    list.push_back(std::move(shortBackup));

    // A boot loader that leaves every block locked: the rollback unlocks each partition it puts
    // back, vendor too, which the write never reached.
    Scenario lockedRollback;
    lockedRollback.name = "all-blocks-locked-mtd2-write-eio-every-attempt";
    lockedRollback.needs = {"mtd2"};
    lockedRollback.control = {"lock-all"};
    lockedRollback.strikes = {Strike{"mtd2", "write", "EIO", "", 1, 3, true}};
    lockedRollback.expected = RolledBack({GivenUp(DefaultWrites()[2], 3)});
    list.push_back(std::move(lockedRollback));

    Scenario lockedRetry;
    lockedRetry.name = "all-blocks-locked-mtd1-unlock-eio-attempt-1";
    lockedRetry.needs = {"mtd1"};
    lockedRetry.control = {"lock-all"};
    lockedRetry.strikes = {Strike{"mtd1", "unlock", "EIO", "", 1, 1, true}};
    lockedRetry.expected = Success();
    lockedRetry.expected.log = {"unlock [/dev/mtd1] fail", Retried(DefaultWrites()[1], 1)};
    list.push_back(std::move(lockedRetry));

    // vendor, still locked as the boot loader left it, would refuse to be unlocked; the write never
    // reached it, so the rollback leaves it alone and never meets the fault.
    Scenario lockedVendor;
    lockedVendor.name = "all-blocks-locked-mtd2-write-eio-every-attempt-rollback-mtd3-unlock-eio";
    lockedVendor.control = {"lock-all", "fault mtd3 unlock 1 EIO"};
    lockedVendor.strikes = {Strike{"mtd2", "write", "EIO", "", 1, 3, true}};
    lockedVendor.needs = {"mtd2"};
    lockedVendor.expected = RolledBack({GivenUp(DefaultWrites()[2], 3)});
    lockedVendor.expected.absent = {"unlock [/dev/mtd3] fail"};
    lockedVendor.expected.injected = 3;
    list.push_back(std::move(lockedVendor));

    // The rollback meets a fault of its own.
    Scenario rollbackWrite;
    rollbackWrite.name = "mtd1-write-eio-always-rollback-fails";
    rollbackWrite.control = {"fault mtd1 write 1+ EIO"};
    rollbackWrite.needs = {"mtd1"};
    rollbackWrite.expected = RollbackFailed("mtd1", kErased, "mtd1", Rolled::Erased);
    rollbackWrite.expected.log.push_back("failed to execute cmd=[/bin/dd");
    rollbackWrite.expected.injected = 4;
    list.push_back(std::move(rollbackWrite));

    // rd.gz fails three times; the rollback's first directory entry (rd.gz's, whose record the
    // write never changed) cannot be written. zImage and RedBoot go back after it.
    Scenario rollbackFis;
    rollbackFis.name = "mtd2-write-eio-every-attempt-rollback-setfis-eio";
    rollbackFis.needs = {"mtd2"};
    rollbackFis.strikes = {Strike{"mtd2", "write", "EIO", "", 1, 3, true},
                           Strike{kFisDevice, "setfis", "EIO", "mtd2", 1, 0, true}};
    rollbackFis.expected = RollbackFailedFlashOld();
    list.push_back(std::move(rollbackFis));

    // zImage was written fine, rd.gz fails three times, and zImage's old image no longer programs:
    // the rollback's copy succeeds but the partition does not hold what was saved. The rollback
    // goes on with the partitions after it.
    Scenario rollbackStuck;
    rollbackStuck.name = "mtd2-write-eio-every-attempt-rollback-stuck-bit";
    rollbackStuck.strikes = {Strike{"mtd2", "write", "EIO", "", 1, 3, true}};
    rollbackStuck.stuck = {StuckBitChoice{"zImage", false}};
    rollbackStuck.needs = {"mtd1", "mtd2"};
    rollbackStuck.written_before = true;
    rollbackStuck.expected = RollbackFailed("mtd2", kErased, "mtd1", Rolled::RestoredButStuckBit);
    list.push_back(std::move(rollbackStuck));

    // rd.gz fails three times, and the rollback of zImage, written fine before, meets a fault; rd.gz
    // went back before it, RedBoot goes back after it.
    struct RollbackFault {
        const char *name;
        const char *op;
        const char *how;
        const char *log;
        Rolled zImage;
    };
    // clang-format off
    for (const RollbackFault &f : {
             RollbackFault{"setpart-eio", "setpart", "EIO", "KESTMTDModifyPartitionSize() fail", Rolled::AsWritten},
             RollbackFault{"unlock-eio", "unlock", "EIO", "unlock [/dev/mtd1] fail", Rolled::AsWritten},
             RollbackFault{"erase-eio", "erase", "EIO", "KESTMTDErasePartition() fail", Rolled::AsWritten},
             // dd takes a write that moves nothing for a full device.
             RollbackFault{"write-short-0", "write", "short=0", "failed to execute cmd=[/bin/dd", Rolled::Erased},
         }) {
        // clang-format on
        Scenario s;
        s.name = std::string("mtd2-write-eio-every-attempt-rollback-mtd1-") + f.name;
        s.strikes = {Strike{"mtd2", "write", "EIO", "", 1, 3, true},
                     Strike{"mtd1", f.op, f.how, "mtd2", 1, 0, true, true}};
        s.needs = {"mtd1", "mtd2"};
        s.written_before = true;
        s.expected = RollbackFailed("mtd2", kErased, "mtd1", f.zImage);
        s.expected.log.push_back(f.log);
        list.push_back(std::move(s));
    }
    // The rollback cannot read back what it restored: even if the partition holds the old image,
    // nothing shows it, so the saved images stay.
    Scenario rollbackRead;
    rollbackRead.name = "mtd2-write-eio-every-attempt-rollback-mtd1-readback-eio";
    rollbackRead.strikes = {Strike{"mtd2", "write", "EIO", "", 1, 3, true},
                            Strike{"mtd1", "read", "EIO", "mtd2", 1, 0, true, true}};
    rollbackRead.needs = {"mtd1", "mtd2"};
    rollbackRead.written_before = true;
    rollbackRead.expected = RollbackFailed("mtd2", kErased, "mtd1", Rolled::Restored);
    list.push_back(std::move(rollbackRead));

    // dd writes the rest of a short write itself: the rollback's copy still puts zImage back whole.
    Scenario rollbackShort;
    rollbackShort.name = "mtd2-write-eio-every-attempt-rollback-mtd1-write-short";
    rollbackShort.strikes = {Strike{"mtd2", "write", "EIO", "", 1, 3, true},
                             Strike{"mtd1", "write", "short=100", "mtd2", 1, 0, true, true}};
    rollbackShort.needs = {"mtd1", "mtd2"};
    rollbackShort.written_before = true;
    rollbackShort.expected = RolledBack({GivenUp(DefaultWrites()[2], 3)});
    list.push_back(std::move(rollbackShort));

    // Power cuts: in the write, before zImage's first chunk (RedBoot is written and entered, zImage
    // erased), and in the rollback, at the first chunk of zImage's old image (rd.gz is back, zImage
    // erased with its new entry still in place, RedBoot still new: it goes back last).
    Scenario cutWrite = Controlled("mtd1-power-cut-at-first-write", {"kill mtd1 write 1"}, Cut("mtd1", kErased));
    cutWrite.needs = {"mtd1"};
    list.push_back(std::move(cutWrite));
    // The same cut inside the write: its first bytes are in the flash, the rest erased.
    Scenario cutTorn = Controlled("mtd1-power-cut-torn-in-first-write", {"kill mtd1 write 1 torn=100"},
                                  Cut("mtd1", {Content::TornWrite, false, 100}));
    cutTorn.needs = {"mtd1"};
    list.push_back(std::move(cutTorn));
    Scenario cutRollback;
    cutRollback.name = "mtd2-write-eio-every-attempt-power-cut-in-rollback-mtd1-write";
    cutRollback.strikes = {Strike{"mtd2", "write", "EIO", "", 1, 3, true},
                           Strike{"mtd1", "write", "kill", "mtd2", 1, 0, true, true}};
    cutRollback.needs = {"mtd1", "mtd2"};
    cutRollback.written_before = true;
    cutRollback.expected = Cut("mtd2", kErased);
    cutRollback.expected.rollback_stop = "mtd1";
    cutRollback.expected.rolled = Rolled::Erased;
    cutRollback.expected.injected = 4;
    list.push_back(std::move(cutRollback));

    // The eMMC model: the boot files on /dev/sda4 are installed before the flash is written and
    // go back with it; their backup on the volume keeps the installed ones.
    Scenario emmc = Controlled("emmc-no-fault", {}, Success());
    emmc.emmc = true;
    emmc.expected.boot = "patch";
    emmc.expected.boot_backup = "installed";
    list.push_back(std::move(emmc));

    Scenario emmcWrite;
    emmcWrite.name = "emmc-mtd2-write-eio-every-attempt";
    emmcWrite.needs = {"mtd2"};
    emmcWrite.emmc = true;
    emmcWrite.strikes = {Strike{"mtd2", "write", "EIO", "", 1, 3, true}};
    emmcWrite.expected = RolledBack({GivenUp(DefaultWrites()[2], 3)});
    emmcWrite.expected.boot = emmcWrite.expected.boot_backup = "installed";
    list.push_back(std::move(emmcWrite));

    Scenario emmcRollback;
    emmcRollback.name = "emmc-mtd2-write-eio-every-attempt-rollback-setfis-eio";
    emmcRollback.emmc = true;
    emmcRollback.strikes = {Strike{"mtd2", "write", "EIO", "", 1, 3, true},
                            Strike{kFisDevice, "setfis", "EIO", "mtd2", 1, 0, true}};
    emmcRollback.needs = {"mtd2"};
    emmcRollback.expected = RollbackFailedFlashOld();
    emmcRollback.expected.boot = emmcRollback.expected.boot_backup = "installed";
    list.push_back(std::move(emmcRollback));

    // A boot partition too full for the new RAM disk: its copy fails half-way, and the files
    // installed so far go back before the flash is touched.
    Scenario emmcFull;
    emmcFull.name = "emmc-boot-partition-full";
    emmcFull.emmc = true;
    emmcFull.adjust = [](UpdateAppliance &a) {
        a.setup.disk.Find(4)->sectors = 2 * kest::sim::MiB / 512;
        a.patch.images.rd_bin = kest::sim::GeneratedFile(4 * kest::sim::MiB);
    };
    emmcFull.expected = Untouched(16, false);
    emmcFull.expected.injected = 0;
    emmcFull.expected.log = {"failed to install images"};
    emmcFull.expected.boot = emmcFull.expected.boot_backup = "installed";
    list.push_back(std::move(emmcFull));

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

    AddMovingPatches(list);
    return list;
}

// ---- placing faults --------------------------------------------------------------------------

CallTrace ParseTrace(const std::string &log)
{
    CallTrace trace;
    for (const fsim::LoggedCall &c : fsim::ReadFlashLog(log))
        if (c.dev >= 0) trace.calls.emplace_back("mtd" + std::to_string(c.dev), c.op);
    return trace;
}

// Whether a call of the trace is one that the simulator counts for `op`: "ioctl" counts every
// driver request.
bool Counts(const std::string &op, const std::string &call)
{
    if (op != "ioctl") return call == op;
    for (const char *request : {"erase", "getinfo", "lock", "unlock", "setpart", "setfis", "regioncount", "regioninfo",
                                "badblock", "markbad", "eccstats"}) {
        if (call == request) return true;
    }
    return false;
}

size_t Count(const CallTrace &trace, size_t from, size_t to, const std::string &dev, const std::string &op)
{
    size_t n = 0;
    for (size_t i = from; i < to && i < trace.calls.size(); ++i) {
        if (trace.calls[i].first == dev && Counts(op, trace.calls[i].second)) ++n;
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

std::string ReadFile(const std::string &path, bool *found = nullptr)
{
    std::string content;
    const bool read = ReadWholeFile(path, content);
    if (found) *found = read;
    return content;
}

// A time of the flash log or of the progress record, "SECONDS.NANOSECONDS", in nanoseconds; -1
// when unreadable.
long long Nanoseconds(const std::string &text)
{
    long long seconds = 0, nanoseconds = 0;
    if (sscanf(text.c_str(), "%lld.%lld", &seconds, &nanoseconds) != 2) return -1;
    return seconds * 1000000000LL + nanoseconds;
}

// The last progress line ("P:73") that a run wrote before its call that a control line "kill mtdN
// OP COUNT ..." cuts, by the times of its flash log and of its progress writes; *error says why not.
std::string ProgressBeforeCut(const CallTrace &run, const std::string &kill, std::string *error)
{
    std::istringstream words(kill);
    std::string word, device, op;
    int count = 0;
    if (!(words >> word >> device >> op >> count) || word != "kill" || count < 1) {
        *error = "no power cut in \"" + kill + "\"";
        return "";
    }
    std::vector<std::string> times;
    std::istringstream in(run.times);
    for (std::string line; std::getline(in, line);) times.push_back(line);
    const std::vector<fsim::LoggedCall> calls = fsim::ReadFlashLog(run.log);
    if (times.size() != calls.size() || run.progress.size() != run.progress_times.size()) {
        *error = "the run without the cut has no times for its flash calls and progress lines";
        return "";
    }
    long long cut = -1;
    for (size_t i = 0, n = 0; i < calls.size() && cut < 0; ++i) {
        if (calls[i].dev >= 0 && "mtd" + std::to_string(calls[i].dev) == device && Counts(op, calls[i].op) &&
            static_cast<int>(++n) == count)
            cut = Nanoseconds(times[i]);
    }
    if (cut < 0) {
        *error = "the run without the cut makes no call " + kill.substr(5);
        return "";
    }
    std::string last;
    for (size_t i = 0; i < run.progress.size(); ++i) {
        const long long at = Nanoseconds(run.progress_times[i]);
        char letter = 0;
        int value = 0;
        if (at >= 0 && at < cut && sscanf(run.progress[i].c_str(), "%c:%d:", &letter, &value) == 2)
            last = std::string(1, letter) + ":" + std::to_string(value);
    }
    if (last.empty()) *error = "the run without the cut wrote no progress line before its call " + kill.substr(5);
    return last;
}

// ---- judging ---------------------------------------------------------------------------------

using kest::sim::PlannedRow;
using kest::sim::WritePlan;

// Whether two images hold the same bytes in [offset, offset + length), compared where they lie.
bool SameBytes(const std::vector<uint8_t> &a, const std::vector<uint8_t> &b, uint64_t offset, uint64_t length)
{
    if (offset + length > a.size() || offset + length > b.size()) return false;
    return std::equal(a.begin() + static_cast<long>(offset), a.begin() + static_cast<long>(offset + length),
                      b.begin() + static_cast<long>(offset));
}

// The flash being built as the calls of a run leave it: the image and the driver's windows.
struct Built {
    std::vector<uint8_t> image;
    std::array<fsim::Window, fsim::kDeviceCount> windows{};
};

class FlashBuilder {
public:
    explicit FlashBuilder(const UpdateAppliance &a) : a_(a)
    {
        built_.image = a.FlashBefore();
        for (size_t i = 0; i < a.layout.parts.size() && i < fsim::kDeviceCount; ++i) {
            const std::string dev = DeviceOfPartition(a.layout.parts[i].name);
            if (!dev.empty())
                built_.windows[std::stoi(dev.substr(3))] = Span(a.layout.parts[i].offset, a.layout.parts[i].size);
        }
    }

    // The row's image written at its new place, with its record: a whole write.
    void Write(const PlannedRow &row) { WriteFirst(row, UINT32_MAX, true); }
    // Its new place erased and the first `bytes` of its image programmed.
    void WriteFirst(const PlannedRow &row, uint32_t bytes, bool record)
    {
        SetWindow(row, row.new_offset, row.new_size);
        Fill(row.new_offset, row.new_size, 0xFF);
        const std::string data = ReadFile(a_.PatchFile(row.file));
        const size_t length = std::min<size_t>({data.size(), bytes, row.new_size});
        std::copy(data.begin(), data.begin() + static_cast<long>(length),
                  built_.image.begin() + static_cast<long>(row.new_offset));
        if (record) Record(row.record, row.new_offset, row.new_size, row.datalen);
    }
    // Set to its new place, nothing else.
    void Place(const PlannedRow &row) { SetWindow(row, row.new_offset, row.new_size); }
    // Back at its old place: erased, the saved image written over it, and its old record.
    void Restore(const PlannedRow &row, bool record)
    {
        SetWindow(row, row.old_offset, row.old_size);
        const std::vector<uint8_t> &before = a_.FlashBefore();
        std::copy(before.begin() + row.old_offset, before.begin() + row.old_offset + row.old_size,
                  built_.image.begin() + row.old_offset);
        if (record) {
            const size_t at = RecordAt(row.record);
            std::copy(before.begin() + static_cast<long>(at),
                      before.begin() + static_cast<long>(at + fsim::kFisRecordSize),
                      built_.image.begin() + static_cast<long>(at));
        }
    }
    void EraseOld(const PlannedRow &row)
    {
        SetWindow(row, row.old_offset, row.old_size);
        Fill(row.old_offset, row.old_size, 0xFF);
    }
    void SetWindow(const PlannedRow &row, uint32_t offset, uint32_t size)
    {
        built_.windows[std::stoi(row.device.substr(3))] = Span(offset, size);
    }
    void Entry(const kest::sim::PlannedEntry &entry)
    {
        for (size_t i = 0; i < a_.layout.parts.size(); ++i) {
            if (strcasecmp(a_.layout.parts[i].name.c_str(), entry.partition.c_str()) == 0)
                Record(i, entry.start - a_.layout.geometry.base, entry.size, entry.datalen);
        }
    }
    Built &built() { return built_; }

private:
    static std::string DeviceOfPartition(const std::string &name)
    {
        static const char *const names[] = {"RedBoot", "zImage", "rd.gz", "vendor", "RedBoot Config", "FIS Directory"};
        for (int dev = 0; dev < 6; ++dev)
            if (strcasecmp(names[dev], name.c_str()) == 0) return "mtd" + std::to_string(dev);
        return "";
    }
    fsim::Window Span(uint32_t offset, uint32_t size) const { return {a_.layout.geometry.base + offset, size}; }
    size_t RecordAt(size_t index) const { return a_.layout.geometry.fis_offset + index * fsim::kFisRecordSize; }
    void Fill(uint64_t offset, uint64_t length, uint8_t value)
    {
        std::fill(built_.image.begin() + static_cast<long>(offset),
                  built_.image.begin() + static_cast<long>(offset + length), value);
    }
    void Record(size_t index, uint32_t offset, uint32_t size, uint32_t datalen)
    {
        uint8_t *record = built_.image.data() + RecordAt(index);
        fsim::FisRecord r = fsim::DecodeFisRecord(record);
        r.start = a_.layout.geometry.base + offset;
        r.size = size;
        r.datalen = datalen;
        fsim::EncodeFisRecord(record, r);
    }

    const UpdateAppliance &a_;
    Built built_;
};

// The flash a whole update leaves: every partition of the plan written at its new place, the kept
// rows' records corrected.
std::vector<uint8_t> NewFlash(const UpdateAppliance &a, const WritePlan &plan)
{
    FlashBuilder b(a);
    for (const PlannedRow &row : plan.rows) b.Write(row);
    for (const kest::sim::PlannedEntry &entry : plan.kept_entries) b.Entry(entry);
    return std::move(b.built().image);
}

// The flash before the row's turn: every partition written before it new.
std::vector<uint8_t> FlashBeforeTurn(const UpdateAppliance &a, const WritePlan &plan, int turn)
{
    FlashBuilder b(a);
    for (int i = 0; i < turn && i < static_cast<int>(plan.rows.size()); ++i) b.Write(plan.rows[i]);
    return std::move(b.built().image);
}

// The partitions the rollback reached, in the order its first calls on them come in the run's
// log, and whether it set each one back to its old bounds. The rollback begins with the first
// setpart after the one that began the failed row's writing.
struct RollbackSeen {
    std::vector<std::string> devices;
    std::map<std::string, bool> set_back;
};

RollbackSeen RollbackIn(const std::string &log, const std::string &failedDevice)
{
    RollbackSeen seen;
    bool failedBegun = false, inRollback = false;
    for (const fsim::LoggedCall &c : fsim::ReadFlashLog(log)) {
        if (c.dev < 0 || c.op != "setpart") continue;
        const std::string dev = "mtd" + std::to_string(c.dev);
        if (!inRollback) {
            if (failedBegun) {
                inRollback = true;
            } else {
                failedBegun = dev == failedDevice;
                continue;
            }
        }
        if (std::find(seen.devices.begin(), seen.devices.end(), dev) == seen.devices.end()) seen.devices.push_back(dev);
        seen.set_back[dev] = c.ok;
    }
    return seen;
}

// What a run that stopped part-way leaves (Expected::stop), built from the partitions' turns in the
// write and the rollback's calls in the run's log.
Built StoppedFlash(const UpdateAppliance &a, const WritePlan &plan, const Expected &e, const std::string &log,
                   const std::vector<std::pair<uint64_t, uint8_t>> &stuck)
{
    FlashBuilder b(a);
    const int stop = plan.Turn(e.stop);
    for (int i = 0; i < stop; ++i) b.Write(plan.rows[i]);
    const PlannedRow &row = plan.rows[stop];
    switch (e.stopped.content) {
    case Content::Old: break;
    case Content::New: b.WriteFirst(row, UINT32_MAX, e.stopped.new_record); break;
    case Content::Erased: b.WriteFirst(row, 0, e.stopped.new_record); break;
    case Content::TornWrite: b.WriteFirst(row, e.stopped.bytes, e.stopped.new_record); break;
    }
    if (e.stopped.content != Content::Old) b.Place(row);
    if (e.rollback_stop.empty()) return b.built();

    const RollbackSeen rollback = RollbackIn(log, e.stop);
    const std::string victim =
        e.rollback_stop == "first" ? (rollback.devices.empty() ? "" : rollback.devices.front()) : e.rollback_stop;
    for (const std::string &dev : rollback.devices) {
        const PlannedRow *restored = plan.Row(dev);
        if (restored == nullptr) continue;
        if (dev != victim) {
            b.Restore(*restored, true);
            continue;
        }
        switch (e.rolled) {
        case Rolled::AsWritten:
            if (rollback.set_back.at(dev)) b.SetWindow(*restored, restored->old_offset, restored->old_size);
            break;
        case Rolled::Erased: b.EraseOld(*restored); break;
        case Rolled::RestoredButItsRecord: b.Restore(*restored, false); break;
        case Rolled::Restored: b.Restore(*restored, true); break;
        case Rolled::RestoredButStuckBit:
            b.Restore(*restored, true);
            for (const auto &[offset, mask] : stuck) {
                if (offset >= restored->old_offset && offset < uint64_t{restored->old_offset} + restored->old_size)
                    b.built().image[offset] |= mask;
            }
            break;
        }
    }
    return b.built();
}

// The bit of the byte that the blocking image has cleared and the other has set, looked for from a
// few KiB into the data so that the fault is not at its very start: in the partition's new place
// when the new image is to fail (what the flash held there before the run stays to be restored),
// in its old place when the old one is (what the whole update writes there must program).
bool ChooseStuckBit(const UpdateAppliance &a, const WritePlan &plan, const StuckBitChoice &stuck, std::string *line,
                    std::string *error)
{
    const auto row = std::find_if(plan.rows.begin(), plan.rows.end(), [&](const PlannedRow &r) {
        return strcasecmp(r.partition.c_str(), stuck.partition.c_str()) == 0;
    });
    if (row == plan.rows.end()) {
        *error = "the update does not write " + stuck.partition + " to put a stuck bit in";
        return false;
    }
    const std::vector<uint8_t> &old = a.FlashBefore();
    const std::vector<uint8_t> fresh = NewFlash(a, plan);
    const fsim::FisRecord oldRecord =
        fsim::DecodeFisRecord(old.data() + a.layout.geometry.fis_offset + row->record * fsim::kFisRecordSize);
    const uint32_t offset = stuck.blocks_new ? row->new_offset : row->old_offset;
    const size_t length =
        stuck.blocks_new ? std::min(row->datalen, row->new_size) : std::min(oldRecord.datalen, row->old_size);
    for (size_t i = std::min<size_t>(0x1234, length / 2); i < length; ++i) {
        const size_t at = offset + i;
        const uint8_t oldByte = old[at], newByte = fresh[at];
        const uint8_t mask = stuck.blocks_new ? (oldByte & ~newByte) : (newByte & ~oldByte);
        if (mask != 0) {
            char text[64];
            snprintf(text, sizeof text, "stuck 0x%zx 0x%02x", at, mask & -mask);
            *line = text;
            return true;
        }
    }
    *error =
        stuck.blocks_new
            ? "no bit for a stuck bit in " + stuck.partition + ": its new image clears none that the flash holds set"
            : "no bit for a stuck bit in " + stuck.partition + ": its old image clears none that the new one sets";
    return false;
}

// The first or the last erase of the row's attempt, from the run without a fault ("mtd1 erase
// 0x00200000 0x00080000 -> ok"): its offset and length in the partition, or false.
bool AttemptErase(const CallTrace &trace, const std::string &device, bool last, uint64_t *offset, uint64_t *length)
{
    bool found = false, begun = false;
    for (const fsim::LoggedCall &c : fsim::ReadFlashLog(trace.log)) {
        if (c.dev < 0) continue;
        const bool here = device == "mtd" + std::to_string(c.dev);
        if (c.op == "setpart" && here) begun = true;
        if (begun && c.op == "setfis") break;
        if (begun && here && c.op == "erase" && c.length > 0) {
            *offset = c.offset, *length = c.length;
            found = true;
            if (!last) break;
        }
    }
    return found;
}

// Whether a failed erase of that range goes unnoticed: the image does not reach into it, or
// programs over what the range held when the row's turn came (a write only clears bits), as an
// image the same as the flash's does. Empty when the run without a fault made no such erase.
std::optional<bool> FailedEraseUnnoticed(const std::string &device, bool last, const CallTrace &trace,
                                         const UpdateAppliance &a)
{
    const PlannedRow *row = trace.plan.Row(device);
    uint64_t offset = 0, length = 0;
    if (row == nullptr || !AttemptErase(trace, device, last, &offset, &length)) return std::nullopt;
    if (row->datalen <= offset) return true;
    const std::vector<uint8_t> there = FlashBeforeTurn(a, trace.plan, trace.plan.Turn(device));
    const std::string data = ReadFile(a.PatchFile(row->file));
    for (uint64_t i = offset; i < std::min<uint64_t>(data.size(), offset + length); ++i) {
        const uint8_t want = static_cast<uint8_t>(data[i]);
        if ((there[row->new_offset + i] & want) != want) return false;
    }
    return true;
}

// A failed erase that the attempt stands past: beyond the image, its range keeps the bytes it held
// before the row's turn, where the new flash would hold erased ones.
void KeepUnerased(const std::string &device, bool last, const CallTrace &trace, const UpdateAppliance &a, Expected &e)
{
    const PlannedRow &row = *trace.plan.Row(device);
    uint64_t offset = 0, length = 0;
    AttemptErase(trace, device, last, &offset, &length);
    const uint64_t from = std::max<uint64_t>(offset, row.datalen);
    const uint64_t to = std::min<uint64_t>(offset + length, row.new_size);
    if (from >= to) return;
    const std::vector<uint8_t> there = FlashBeforeTurn(a, trace.plan, trace.plan.Turn(device));
    e.unerased_at = row.new_offset + from;
    e.unerased.assign(there.begin() + static_cast<std::ptrdiff_t>(e.unerased_at),
                      there.begin() + static_cast<std::ptrdiff_t>(row.new_offset + to));
}

// An image that reaches into the last erase range: the failed erase leaves what that range held,
// and unless the image programs over it, the read-back finds it and the attempt is tried again.
void FitLastErase(const std::string &device, const CallTrace &trace, const UpdateAppliance &a, Expected &e)
{
    const std::optional<bool> unnoticed = FailedEraseUnnoticed(device, true, trace, a);
    if (!unnoticed) return;
    if (*unnoticed) {
        // The attempt stands, and beyond the image the range keeps what it held: with a kernel that
        // shrinks, the end of the old one.
        KeepUnerased(device, true, trace, a, e);
        return;
    }
    const auto w = std::find_if(DefaultWrites().begin(), DefaultWrites().end(),
                                [&](const WrittenPartition &x) { return x.device == device; });
    e.absent.clear();
    e.log.push_back(Retried(*w, 1));
}

// The first erase of an attempt failing leaves what its range held; an image that programs over it
// (one the same as the flash's, as in a patch that changes vendor alone) reads back right, and the
// first attempt stands however many erases were to fail.
void FitFirstErase(const WrittenPartition &w, const CallTrace &trace, const UpdateAppliance &a, Expected &e)
{
    if (!FailedEraseUnnoticed(w.device, false, trace, a).value_or(false)) return;
    e = Success();
    e.absent = {Retried(w, 1)};
    e.injected = 1;
    KeepUnerased(w.device, false, trace, a, e);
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

// "stuck OFFSET MASK" lines of the run.
std::vector<std::pair<uint64_t, uint8_t>> StuckBits(const std::vector<std::string> &control)
{
    std::vector<std::pair<uint64_t, uint8_t>> bits;
    for (const std::string &line : control) {
        unsigned long long offset = 0;
        unsigned mask = 0;
        if (sscanf(line.c_str(), "stuck %llx %x", &offset, &mask) == 2) bits.emplace_back(offset, mask);
    }
    return bits;
}

// What a written partition holds in `flash`: "zImage new, old record" (new: its image at its new
// place).
std::string PartitionIn(const UpdateAppliance &a, const std::vector<uint8_t> &flash, const std::vector<uint8_t> &fresh,
                        const PlannedRow &row)
{
    if (flash.size() != a.FlashBefore().size()) return row.partition + " unknown";
    std::string text = row.partition + " ";
    if (SameBytes(flash, a.FlashBefore(), row.old_offset, row.old_size)) {
        text += "old";
    } else if (SameBytes(flash, fresh, row.new_offset, row.new_size)) {
        text += "new";
    } else if (uint64_t{row.new_offset} + row.new_size <= flash.size() &&
               std::all_of(flash.begin() + row.new_offset, flash.begin() + row.new_offset + row.new_size,
                           [](uint8_t b) { return b == 0xFF; })) {
        text += "erased";
    } else {
        text += "changed";
    }
    const size_t record = a.layout.geometry.fis_offset + row.record * fsim::kFisRecordSize;
    const fsim::FisRecord now = fsim::DecodeFisRecord(flash.data() + record);
    const fsim::FisRecord old = fsim::DecodeFisRecord(a.FlashBefore().data() + record);
    text += now.start == old.start && now.size == old.size && now.datalen == old.datalen         ? ", old record"
            : now.start == a.layout.geometry.base + row.new_offset && now.datalen == row.datalen ? ", new record"
                                                                                                 : ", other record";
    return text;
}

bool Exists(const std::string &path)
{
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

// What "b@ckup" holds against the partitions as they were before the run (Expected::backup).
std::string BackupHolds(const UpdateAppliance &a)
{
    const std::string dir = a.out() + a.patch_path + "/b@ckup";
    if (!Exists(dir)) return "none";
    const std::vector<uint8_t> &before = a.FlashBefore();
    std::vector<std::string> files;
    bool allWhole = true;
    std::set<std::string> known;
    for (const fsim::PartitionSpec &p : a.layout.parts) {
        const std::string name = "mtd_" + p.name;
        known.insert(name);
        bool found = false;
        const std::string saved = ReadFile(dir + "/" + name, &found);
        const bool whole = found && saved.size() == p.size &&
                           std::equal(saved.begin(), saved.end(), before.begin() + p.offset,
                                      [](char c, uint8_t b) { return static_cast<uint8_t>(c) == b; });
        allWhole = allWhole && whole;
        if (found) files.push_back(p.name + (whole ? " whole" : " cut"));
    }
    // The updater's mark of a backup kept after a failed rollback.
    const std::string mark = "rollback-failed";
    std::error_code ec;
    for (const auto &entry : std::filesystem::directory_iterator(dir, ec)) {
        const std::string name = entry.path().filename().string();
        if (known.count(name) == 0 && name != mark) {
            files.push_back("stray " + name);
            allWhole = false;
        }
    }
    const std::string marked = Exists(dir + "/" + mark) ? ", marked" : "";
    if (allWhole) return kAllWhole + marked;
    std::string text;
    for (const std::string &f : files) text += (text.empty() ? "" : ", ") + f;
    return (text.empty() ? "empty" : text) + marked;
}

// The boot files in `dir` (Expected::boot): "installed", "patch", "none", or per file what differs.
std::string BootFilesIn(const UpdateAppliance &a, const std::string &dir)
{
    if (!Exists(dir)) return "none";
    const std::vector<kest::sim::FileSpec> installed = kest::sim::InstalledBootFiles();
    bool isInstalled = true, isPatch = true;
    std::string differ;
    for (const kest::sim::FileSpec &f : installed) {
        const std::string name = f.path.substr(1);
        bool found = false;
        const std::string there = ReadFile(dir + "/" + name, &found);
        const bool old = found && there == f.content;
        // The patch's list is not the boot partition's: the install collects its lines anew.
        const bool fresh = name == "checksum.kest" ? found && !old : found && there == ReadFile(a.PatchFile(name));
        isInstalled = isInstalled && old;
        isPatch = isPatch && fresh;
        differ += (differ.empty() ? "" : ", ") + name +
                  (!found  ? " missing"
                   : old   ? " installed"
                   : fresh ? " patch"
                           : " other");
    }
    return isInstalled ? "installed" : isPatch ? "patch" : differ;
}

std::string Outcome(int status, const std::string &progress, FlashState flash, bool backupKept)
{
    return std::to_string(status) + " " + progress + " " + FlashStateName(flash) + " " + (backupKept ? "kept" : "gone");
}

// Every name of one partition of the pair in `text` made the other's, and the other's the one's.
std::string SwapNames(const std::string &text, const std::string &one, const std::string &other)
{
    std::string out;
    for (size_t at = 0; at < text.size();) {
        if (text.compare(at, one.size(), one) == 0) {
            out += other;
            at += one.size();
        } else if (text.compare(at, other.size(), other) == 0) {
            out += one;
            at += other.size();
        } else {
            out += text[at++];
        }
    }
    return out;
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

namespace {

// A clean run's log, its times and its progress lines as one entry of the cache: each text after
// its length on a line of its own, as the lines may hold anything.
std::string ForCache(const std::string &log, const CallTrace &trace)
{
    std::string entry;
    const auto put = [&](const std::string &text) { entry += std::to_string(text.size()) + "\n" + text; };
    put(log);
    put(trace.times);
    entry += std::to_string(trace.progress.size()) + "\n";
    for (const std::string &line : trace.progress) put(line);
    for (const std::string &time : trace.progress_times) put(time);
    return entry;
}

bool FromCached(const std::string &entry, std::string *log, CallTrace *trace)
{
    size_t at = 0;
    const auto number = [&](size_t *n) {
        const size_t end = entry.find('\n', at);
        if (end == std::string::npos) return false;
        char *rest = nullptr;
        *n = strtoul(entry.c_str() + at, &rest, 10);
        if (rest != entry.c_str() + end) return false;
        at = end + 1;
        return true;
    };
    const auto get = [&](std::string *text) {
        size_t n = 0;
        if (!number(&n) || at + n > entry.size()) return false;
        *text = entry.substr(at, n);
        at += n;
        return true;
    };
    size_t lines = 0;
    if (!get(log) || !get(&trace->times) || !number(&lines)) return false;
    trace->progress.assign(lines, "");
    trace->progress_times.assign(lines, "");
    for (std::string &line : trace->progress)
        if (!get(&line)) return false;
    for (std::string &time : trace->progress_times)
        if (!get(&time)) return false;
    return at == entry.size();
}

}  // namespace

const CallTrace &CleanTrace(const std::string &updater, bool emmc)
{
    static std::mutex mutex;
    static std::map<std::string, CallTrace> traces;
    const std::string key = updater + "\n" + (emmc ? "emmc" : "mtd") + "\n" + kest::sim::OwnFilesInUse();
    std::lock_guard<std::mutex> lock(mutex);
    const auto found = traces.find(key);
    if (found != traces.end()) return found->second;
    CallTrace &trace = traces[key];
    UpdateAppliance a(updater);
    if (emmc) kest::sim::SetEmmcModel(a.setup);
    a.setup.record_progress = true;  // what a cut run's last line is expected to be
    // Every row of a table of scenarios starts from this same run: it is made once for them all.
    const std::string cacheKey = kest::sim::CleanRunKey(updater, emmc ? "emmc" : "mtd");
    std::string log;
    std::string kept;
    if (!kest::sim::CacheRead("clean-run", cacheKey, kept) || !FromCached(kept, &log, &trace)) {
        const kest::sim::Result r = a.Run({});
        if (!r.Ok()) {
            trace.error = "the clean run failed: " + r.Describe();
            return trace;
        }
        log = a.FlashLog();
        trace.times = a.FlashLogTimes();
        trace.progress = r.progress;
        trace.progress_times = r.progress_times;
        kest::sim::CacheWrite("clean-run", cacheKey, ForCache(log, trace));
    }
    CallTrace parsed = ParseTrace(log);
    parsed.log = log;
    parsed.times = std::move(trace.times);
    parsed.progress = std::move(trace.progress);
    parsed.progress_times = std::move(trace.progress_times);
    trace = std::move(parsed);
    trace.plan = kest::sim::PlanFromLog(log, a.layout);
    if (trace.calls.empty()) trace.error = "the clean run left no device calls";
    return trace;
}

Scenario PlacedOn(const Scenario &scenario, const WritePlan &plan)
{
    if (!scenario.written_before || scenario.needs.size() != 2 || plan.Turn(scenario.needs[0]) < 0 ||
        plan.Turn(scenario.needs[0]) < plan.Turn(scenario.needs[1]))
        return scenario;
    // The update writes the pair the other way round (a growing kernel waits for the initrd to move
    // out of its blocks): the partition written second fails, and the fault meets the rollback of
    // the one written first, the moved one.
    const std::string one = scenario.needs[0], other = scenario.needs[1];
    const auto writes = [](const std::string &dev) {
        return *std::find_if(DefaultWrites().begin(), DefaultWrites().end(),
                             [&](const WrittenPartition &w) { return w.device == dev; });
    };
    const std::string onePart = writes(one).partition, otherPart = writes(other).partition;
    const auto swap = [&](const std::string &text) { return SwapNames(text, one, other); };
    Scenario s = scenario;
    s.needs = {other, one};
    for (Strike &strike : s.strikes) {
        strike.device = swap(strike.device);
        strike.row = swap(strike.row);
    }
    for (StuckBitChoice &stuck : s.stuck)
        stuck.partition = stuck.partition == onePart     ? otherPart
                          : stuck.partition == otherPart ? onePart
                                                         : stuck.partition;
    Expected &e = s.expected;
    e.stop = swap(e.stop);
    e.rollback_stop = swap(e.rollback_stop);
    for (std::string &text : e.log) text = swap(text);
    for (std::string &text : e.absent) text = swap(text);
    for (std::string &line : s.control) line = swap(line);
    return s;
}

std::string LeftOut(const Scenario &scenario, const std::string &updater)
{
    if (scenario.needs.empty()) return "";
    const CallTrace &trace = CleanTrace(updater, scenario.emmc);
    if (!trace.error.empty()) return "";  // the run then says why
    for (const std::string &dev : scenario.needs) {
        if (trace.plan.Row(dev) == nullptr) return "the update does not write " + dev;
    }
    if (!scenario.stuck.empty() && !scenario.adjust) {
        // A bit that no longer programs blocks a write only where the image written clears a bit
        // that the flash holds set: an image the same as the flash's (a patch that changes vendor
        // alone) has none, and the scenario cannot be placed on this patch.
        UpdateAppliance a(updater);
        if (scenario.emmc) kest::sim::SetEmmcModel(a.setup);
        std::string error;
        a.Prepare(&error);
        if (!error.empty()) return "";  // the run then says why
        for (const StuckBitChoice &stuck : PlacedOn(scenario, trace.plan).stuck) {
            std::string line;
            if (!ChooseStuckBit(a, trace.plan, stuck, &line, &error)) return error;
        }
    }
    return "";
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
        const auto line = [&](size_t count) {
            const std::string target = s.device + " " + s.op + " " + std::to_string(count);
            return s.how == "kill" ? "kill " + target : "fault " + target + " " + s.how;
        };
        if (s.after_write) {
            // The row fails every attempt: after it began, the device is called again by the rollback.
            if (s.device == row) {
                *error = "a fault in the rollback needs another partition than the one that fails";
                return false;
            }
            lines->push_back(line(Count(trace, 0, rowStart, s.device, s.op) + s.position));
            continue;
        }
        if (s.attempts == 0) {
            if (s.position < 1) {
                *error = "a fault once per row needs a position from the start";
                return false;
            }
            lines->push_back(line(Count(trace, 0, rowStart, s.device, s.op) + s.position));
            continue;
        }
        // The row's own bounds are set before its attempts; "ioctl" counts that request too.
        const size_t base = Count(trace, 0, rowStart + 1, s.device, s.op);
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
        for (int k = 0; k < s.attempts; ++k) lines->push_back(line(base + k * step + p));
    }
    return true;
}

Seen RunScenario(const Scenario &given, const std::string &updater)
{
    Seen seen;
    // Placed where this patch's update writes: a pair it writes the other way round swaps roles.
    const Scenario scenario = given.adjust ? given : PlacedOn(given, CleanTrace(updater, given.emmc).plan);
    if (scenario.needs != given.needs)
        seen.placed = "placed the other way round: " + scenario.needs[1] + " fails, the fault is in " +
                      scenario.needs[0] + "'s rollback";
    seen.expected = scenario.expected;
    UpdateAppliance a(updater);
    a.setup.collect.push_back(std::string(kest::sim::kPatchPath) + "/b@ckup");  // judged by BackupKept()
    if (scenario.emmc) {
        kest::sim::SetEmmcModel(a.setup);
        a.setup.collect_devices.push_back("sda4");
        a.setup.collect.push_back("/volume1/kestb@ckup");
    }
    if (scenario.adjust) scenario.adjust(a);
    a.control = scenario.control;
    // Faults are placed, and a run judged, by what the update writes and in which order: a run
    // without a fault of the same patch and flash shows it. A scenario that changes the patch is
    // judged by its own run.
    const CallTrace *trace = nullptr;
    if (!scenario.adjust) {
        trace = &CleanTrace(updater, scenario.emmc);
        if (!trace->error.empty()) {
            seen.error = trace->error;
            return seen;
        }
    }
    if (!scenario.strikes.empty() &&
        (trace == nullptr || !PlaceStrikes(scenario.strikes, *trace, &a.control, &seen.error))) {
        if (seen.error.empty()) seen.error = "faults are placed only in the patch of the run without a fault";
        return seen;
    }
    if (!scenario.stuck.empty() || scenario.fit) {
        // The bit is chosen from the images, which exist once the patch and the flash are made.
        std::string error;
        a.Prepare(&error);
        for (const StuckBitChoice &stuck : scenario.stuck) {
            std::string line;
            if (error.empty() && trace != nullptr && ChooseStuckBit(a, trace->plan, stuck, &line, &error))
                a.control.push_back(line);
        }
        if (error.empty() && trace != nullptr && scenario.fit) scenario.fit(*trace, a, seen.expected);
        if (!error.empty()) {
            seen.error = error;
            return seen;
        }
    }
    seen.control = a.control;
    if (seen.expected.cut && seen.expected.progress.empty()) {
        // The last progress line is the one the same run without the cut wrote before the call cut:
        // the run without a fault, or, with other faults, a run of those alone.
        const auto kill = std::find_if(a.control.begin(), a.control.end(),
                                       [](const std::string &line) { return line.rfind("kill ", 0) == 0; });
        std::vector<std::string> others = a.control;
        if (kill != a.control.end()) others.erase(others.begin() + (kill - a.control.begin()));
        CallTrace uncut;
        if (!others.empty() || trace == nullptr) {
            UpdateAppliance b(updater);
            if (scenario.emmc) kest::sim::SetEmmcModel(b.setup);
            if (scenario.adjust) scenario.adjust(b);
            b.control = others;
            b.setup.record_progress = true;
            const kest::sim::Result r = b.Run(scenario.options);
            uncut.log = b.FlashLog();
            uncut.times = b.FlashLogTimes();
            uncut.progress = r.progress;
            uncut.progress_times = r.progress_times;
        }
        const CallTrace &run = others.empty() && trace != nullptr ? *trace : uncut;
        if (kill != a.control.end())
            seen.expected.progress = ProgressBeforeCut(run, *kill, &seen.error);
        else
            seen.error = "a power cut is expected but none is placed";
        if (!seen.error.empty()) return seen;
    }

    // A power cut kills the process group of the program that calls the flash: the appliance gives
    // its command a group of its own, so that the appliance outlives the cut and tells of it.
    std::vector<std::string> argv = {a.patch_path + "/updater"};
    argv.insert(argv.end(), scenario.options.begin(), scenario.options.end());
    const kest::sim::Result r = a.RunCommand(argv);
    seen.syslog = r.syslog;
    seen.flash_log = a.FlashLog();
    seen.cut = seen.flash_log.find("-> killed process group") != std::string::npos;
    if (!r.error.empty() || (r.signal != 0 && !seen.cut)) {
        seen.error = "the run did not end normally: " + r.Describe();
        return seen;
    }
    seen.status = r.ExitCode();
    seen.progress = kest::sim::LastProgress(r);
    seen.backup_kept = a.BackupKept();
    seen.backup = BackupHolds(a);
    seen.injected = CountInjected(seen.flash_log);
    const std::vector<uint8_t> flash = a.Flash();
    seen.window_problems = a.WindowProblemsIn(flash);
    if (scenario.emmc) {
        seen.boot = BootFilesIn(a, a.out() + "/dev/sda4");
        seen.boot_backup = BootFilesIn(a, a.out() + "/volume1/kestb@ckup");
    }

    // A run of a changed patch that went through shows where it wrote; one that failed is judged
    // against the flash before it alone.
    const WritePlan plan = trace != nullptr   ? trace->plan
                           : seen.status == 0 ? kest::sim::PlanFromLog(seen.flash_log, a.layout)
                                              : WritePlan{};
    if (const std::string why = PlanProblem(plan); !why.empty()) {
        seen.error = "the run without a fault left no sound layout: " + why;
        return seen;
    }
    std::vector<uint8_t> fresh = NewFlash(a, plan);
    const std::vector<uint8_t> &unerased = seen.expected.unerased;
    if (!unerased.empty() && seen.expected.unerased_at + unerased.size() <= fresh.size())
        std::copy(unerased.begin(), unerased.end(),
                  fresh.begin() + static_cast<std::ptrdiff_t>(seen.expected.unerased_at));
    if (fsim::FirstDifference(flash, a.FlashBefore()) < 0) {
        seen.flash = FlashState::Old;
    } else if (fsim::FirstDifference(flash, fresh) < 0) {
        seen.flash = FlashState::New;
    } else {
        seen.flash = FlashState::Mixed;
        seen.flash_detail = "differs from the old image at " + Whereabouts(a, flash, a.FlashBefore()) +
                            ", from the new one at " + Whereabouts(a, flash, fresh);
    }
    for (const PlannedRow &row : plan.rows) seen.partitions.push_back(PartitionIn(a, flash, fresh, row));
    Expected &e = seen.expected;
    if (!e.stop.empty()) {
        if (plan.Turn(e.stop) < 0) {
            seen.error = "the update does not write " + e.stop;
            return seen;
        }
        const Built left = StoppedFlash(a, plan, e, seen.flash_log, StuckBits(seen.control));
        e.flash = fsim::FirstDifference(left.image, a.FlashBefore()) < 0 ? FlashState::Old
                  : fsim::FirstDifference(left.image, fresh) < 0         ? FlashState::New
                                                                         : FlashState::Mixed;
        if (fsim::FirstDifference(flash, left.image) >= 0) seen.left_difference = Whereabouts(a, flash, left.image);
        // The driver's windows where the calls left them, which a stopped run need not have entered.
        std::array<fsim::Window, fsim::kDeviceCount> windows{};
        std::string text;
        kest::sim::ReadWholeFile(a.flash_dir + "/windows", text);
        if (!fsim::ParseWindows(text, &windows)) {
            seen.windows_differ.push_back("the driver's windows are unreadable");
        } else {
            for (size_t dev = 0; dev < fsim::kDeviceCount; ++dev) {
                if (windows[dev] == left.windows[dev]) continue;
                char line[128];
                snprintf(line, sizeof line, "mtd%zu at 0x%08X/0x%08X, expected 0x%08X/0x%08X", dev, windows[dev].start,
                         windows[dev].size, left.windows[dev].start, left.windows[dev].size);
                seen.windows_differ.push_back(line);
            }
        }
    }
    return seen;
}

std::vector<std::string> Problems(const Scenario &scenario, const Seen &seen)
{
    if (!seen.error.empty()) return {seen.error};
    std::vector<std::string> problems;
    const Expected &e = seen.expected;
    if (seen.status != e.status) {
        problems.push_back("exit status " + std::to_string(seen.status) + ", expected " + std::to_string(e.status));
    }
    if (seen.progress != e.progress) problems.push_back("last progress " + seen.progress + ", expected " + e.progress);
    if (seen.flash != e.flash) {
        problems.push_back(std::string("flash ") + FlashStateName(seen.flash) + ", expected " +
                           FlashStateName(e.flash) + (seen.flash_detail.empty() ? "" : ": " + seen.flash_detail));
    }
    if (!e.stop.empty()) {
        if (!seen.left_difference.empty()) {
            std::string parts;
            for (const std::string &p : seen.partitions) parts += (parts.empty() ? "" : "; ") + p;
            problems.push_back("flash not as the scenario leaves it, first at " + seen.left_difference + " (" + parts +
                               ")");
        }
        for (const std::string &w : seen.windows_differ) problems.push_back("driver's window of " + w);
    } else if (!seen.window_problems.empty()) {
        problems.push_back("FIS directory and windows disagree: " + seen.window_problems.front());
    }
    if (seen.cut != e.cut) problems.push_back(seen.cut ? "the power was cut" : "the power was not cut");
    if (seen.backup_kept != e.backup_kept) {
        problems.push_back(std::string("b@ckup ") + (seen.backup_kept ? "kept" : "gone") + ", expected " +
                           (e.backup_kept ? "kept" : "gone"));
    } else if (e.backup_kept && seen.backup != e.backup) {
        problems.push_back("b@ckup holds " + seen.backup + ", expected " + e.backup);
    }
    if (seen.boot != e.boot) problems.push_back("boot files " + seen.boot + ", expected " + e.boot);
    if (seen.boot_backup != e.boot_backup) {
        problems.push_back("kestb@ckup " + seen.boot_backup + ", expected " + e.boot_backup);
    }
    const int injected = e.injected == -1 ? StrikeCount(scenario.strikes) : e.injected;
    if (injected == kAnyInjected ? seen.injected == 0 : seen.injected != injected) {
        problems.push_back("faults injected " + std::to_string(seen.injected) + ", expected " +
                           (injected == kAnyInjected ? std::string("some") : std::to_string(injected)));
    }
    for (const std::string &text : e.log) {
        if (seen.syslog.find(text) == std::string::npos) problems.push_back("no \"" + text + "\" in the system log");
    }
    for (const std::string &text : e.absent) {
        if (seen.syslog.find(text) != std::string::npos) problems.push_back("\"" + text + "\" in the system log");
    }
    return problems;
}

std::string TableHeader()
{
    return Pad("scenario", 56) + Pad("expected", 22) + Pad("seen", 22) + Pad("flash", 30) + "result\n";
}

std::string TableRow(const Scenario &scenario, const Seen &seen, const std::vector<std::string> &problems)
{
    const Expected &e = seen.expected;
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
    if (!seen.placed.empty()) row += "    " + seen.placed + "\n";
    for (const std::string &p : problems) row += "    " + p + "\n";
    return row;
}

}  // namespace kest::campaign
