// One run of the built `updater` as on the appliance: a fresh simulated appliance with the boot
// flash served by the flash simulator, the default patch with the program copied in as "updater"
// at "/volume1/upd@te", and the looks at what the run left on this machine afterwards (the flash
// image, the simulator's log and windows, the collected paths).
//
//     kest::sim::UpdateAppliance a("build/updater/updater");
//     a.patch.noflashupdate = true;
//     a.control.push_back("fault mtd2 read 1 EIO");
//     const kest::sim::Result r = a.Run({"-x"});
//     const std::string last = kest::sim::LastProgress(r);
//
// Used by the flash fault campaign, kest-kill-steps and the appliance tests; no GoogleTest in here.
#pragma once
#include <csignal>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "appliance.h"
#include "flash_fis.h"
#include "flash_fixture.h"
#include "patch_fixture.h"

namespace kest::sim {

inline constexpr uint32_t kFlashBase = 0xF8000000;  // where the boot flash is mapped on the appliance
inline constexpr const char *kPatchPath = "/volume1/upd@te";
inline constexpr const char *kProgram = "/volume1/upd@te/updater";

// A scratch directory on this machine: a fresh one under $TMPDIR, removed with its content unless
// kept, or the one given, made when missing and always kept.
class WorkDir {
public:
    explicit WorkDir(const std::string &given = "", bool keep = false);
    ~WorkDir();
    WorkDir(const WorkDir &) = delete;
    WorkDir &operator=(const WorkDir &) = delete;
    std::string operator/(const std::string &name) const { return path_ + "/" + name; }
    const std::string &path() const { return path_; }

private:
    std::string path_;
    bool keep_;
};

// A patch directory and a flash image of the user's own (the tools' --patch and --flash), used by
// every UpdateAppliance made from then on instead of the built-in ones. The patch is copied with
// the program under test put in as "updater" and its line of "checksum.kest" renewed (the rest of
// the list stays as the user wrote it); the flash's partitions, as its FIS directory has them, are
// the appliance's `layout`. Each returns why the file cannot be used (before anything runs), or an
// empty string; an empty argument goes back to the built-in one.
std::string UseOwnPatch(const std::string &dir);
std::string UseOwnFlash(const std::string &image);
bool OwnPatchInUse();
// The patch directory and flash image of the user's own in use, as one text ("" for the built-in ones).
std::string OwnFilesInUse();

// A tool's handling of a stop request: SIGINT, SIGQUIT, SIGTERM and SIGHUP (a terminal's Ctrl-C and
// Ctrl-\, a kill, a terminal that hung up) no longer end the tool; instead every run of an
// UpdateAppliance, and every run given StoppableRun(), ends at once, its results still copied out.
// The tool then sees StoppedBy(), lets its scratch directories go with their scopes and ends with
// StoppedStatus().
void StopRunsOnSignals();
// The signal of the stop request, or 0 while none came.
int StoppedBy();
// Says on standard error that `tool` was stopped and by which signal; returns 128 + the signal.
int StoppedStatus(const char *tool);
// The options of a run that a stop request ends (the defaults before StopRunsOnSignals).
RunOptions StoppableRun();

// The key of a clean run of the updater at `updater` (a kind of run: "mtd", "emmc") with the patch
// and flash in use, for the cache of sim_support.h: the program, the one that makes the run (and
// with it the built-in patch and flash) and the bytes of the user's own files.
std::string CleanRunKey(const std::string &updater, const std::string &kind);

// The partitions of a flash image as its FIS directory (in its last block) has them, with the flash
// address of its first byte taken from the directory's own record; why it is no flash of the size
// the appliance has (that of the default fixture), or an empty string.
std::string FlashLayout(const std::vector<uint8_t> &image, flashsim::FlashSpec *layout);

// A patch image and the partition it goes to.
struct WrittenPartition {
    std::string partition;  // FIS name: "zImage"
    std::string device;     // "mtd1"
    std::string file;       // in the patch: "zImage"
};
// The partitions the default patch writes, in the order the updater writes them.
const std::vector<WrittenPartition> &DefaultWrites();

// Patches that move partitions: a kernel that grows into the initrd's first blocks (the initrd
// moves up and shrinks), or a kernel that shrinks and gives its last blocks to an initrd that no
// longer fits (the initrd moves down and grows).
enum class MovingPatch { KernelGrows, KernelShrinks };
const char *MovingPatchName(MovingPatch which);  // "kernel grows", "kernel shrinks"
void UseMovingPatch(PatchDecl &patch, MovingPatch which);

// The appliance for one run of the updater. Its files on this machine, in dir: "patch" (the patch
// directory), "control" (the simulator's control lines), "out" (what the run left: status files,
// system log, the collected paths), and in flash_dir the image "flash.img" with the simulator's
// "windows" and "log".
class UpdateAppliance {
public:
    // `updater`: the program on this machine; `work_dir` and `keep` as WorkDir's.
    explicit UpdateAppliance(std::string updater, const std::string &work_dir = "", bool keep = false);
    virtual ~UpdateAppliance() = default;
    UpdateAppliance(const UpdateAppliance &) = delete;
    UpdateAppliance &operator=(const UpdateAppliance &) = delete;

    // Writes the patch directory (once; throws std::runtime_error when it cannot).
    void WritePatchDir();
    // Writes the patch directory and the flash image afresh from `layout`; returns the appliance to
    // start, or sets *error.
    ApplianceSpec Prepare(std::string *error);
    // Prepare, then this command line as the appliance's command.
    virtual Result RunCommand(const std::vector<std::string> &argv);
    // RunCommand with the program in the patch directory and these options.
    Result Run(const std::vector<std::string> &options = {});

    // The image as Prepare wrote it, and as it is now.
    const std::vector<uint8_t> &FlashBefore() const { return *before_; }
    std::vector<uint8_t> Flash() const;
    std::vector<flashsim::FisRecord> Directory() const;
    // The FIS directory in an image of this appliance's flash (one already read).
    std::vector<flashsim::FisRecord> DirectoryIn(const std::vector<uint8_t> &image) const;
    // Differences between the FIS directory in the image and the driver's windows ("windows"
    // file unreadable: one line saying so).
    std::vector<std::string> WindowProblems() const;
    // The same for an image of the flash already read.
    std::vector<std::string> WindowProblemsIn(const std::vector<uint8_t> &image) const;
    std::string FlashLog() const;  // one line per device call
    // When each line of FlashLog() was logged, one "SECONDS.NANOSECONDS" a line (CLOCK_MONOTONIC,
    // the clock of Result::progress_times).
    std::string FlashLogTimes() const;
    std::string PatchFile(const std::string &name) const { return dir / ("patch/" + name); }
    std::string out() const { return dir / "out"; }
    // Whether the run left this appliance path behind; only collected paths (setup.collect) are seen.
    bool CollectedExists(const std::string &path) const;
    bool BackupKept() const { return CollectedExists(patch_path + "/b@ckup"); }
    // The image the flash holds after the partitions in `written` received their patch images:
    // each partition erased, its image at its start, its directory record's data length updated.
    // Partitions that the run moved are taken where the directory now has them, as long as together
    // they cover exactly the flash they covered before and do not overlap.
    std::vector<uint8_t> NewImage(const std::vector<WrittenPartition> &written) const;

    WorkDir dir;  // first: everything below lives in it
    flashsim::FlashSpec layout;
    PatchDecl patch;                      // the program is added to it as "updater"
    ApplianceSpec setup;                  // the appliance the flash, the patch and "out" are added to
    std::vector<std::string> control;     // lines for the flash simulator, applied at its start
    std::string patch_path = kPatchPath;  // where the patch directory lies in the appliance
    std::string flash_dir;                // on this machine; default: dir

private:
    std::string updater_;
    std::shared_ptr<const std::vector<uint8_t>> before_ = std::make_shared<const std::vector<uint8_t>>();
    bool patch_written_ = false;
};

// The last progress line, "R:0" ("<missing>" without the file): later lines are written over the
// start of the file without truncating it, so a shorter line leaves the tail of a longer one.
std::string LastProgress(const Result &r);

}  // namespace kest::sim
