// A whole appliance for the built `updater` (the set-up the whole-update tools use too), with what
// a test adds to it: flash control lines and stuck bits, the eMMC model, the run reported as a
// failure when the appliance could not be built, and the looks at what the run left behind.
#pragma once
#include <map>
#include <string>
#include <vector>

#include "appliance_test.h"
#include "test_support.h"
#include "update_appliance.h"
#include "updater_appliance_fixture.h"

namespace kest::test {

// Records progress and collects "/volume1" unless a test says otherwise (setup.record_progress
// off: "/tmp/update.progress" is a plain path that a test can plant at).
class UpdateAppliance : public sim::UpdateAppliance {
public:
    UpdateAppliance();

    // Adds a control line for the flash simulator, applied before the program starts.
    void FlashControl(const std::string &line) { control.push_back(line); }
    // Makes the bits that the new image clears and the old one keeps unprogrammable, at the first
    // byte of the partition from this offset on where there are such bits: every write of the new
    // image fails its read-back, while the old image can still be written back.
    void StuckForNewImage(const std::string &partition, uint32_t offset) { stuck_.push_back({partition, offset}); }
    // An eMMC model: the switch on, and the boot partition holding installed boot files with their
    // list; the same files lie in dir / "installed-boot" to compare with.
    void EmmcModel();

    // Builds the flash and the patch with the stuck bits asked for, then runs this command line
    // ("/bin/sh", "-c", ...; Run() gives the program with its options).
    sim::Result RunCommand(const std::vector<std::string> &argv) override;

    // Empty when every partition the patch has an image for holds exactly that image and its FIS
    // entry the image's length, and no two records of the directory overlap; else what differs.
    std::vector<std::string> NewImageProblems() const;
    // A file the run left on the volume or elsewhere (collected), or "<missing>".
    std::string Collected(const std::string &path) const { return FileOrMissing((out() + path).c_str()); }

private:
    struct Stuck {
        std::string partition;
        uint32_t offset;
    };
    std::vector<Stuck> stuck_;
};

// What the flash holds after a run: the images it held before, or the patch's.
enum class FlashAfter { Old, New };

// The system log's line when the run could not stage the system archive and the packages.
inline const std::string kStagingFailed = "Fail to move/extract hda1 and packages!!";
// What a run tells (message and update log) when the flash could not be rolled back.
inline const std::string kRollbackFailed =
    std::string("The flash could not be rolled back. Its backup is kept in ") + sim::kPatchPath + "/b@ckup.";

// The files of a directory by name, "lost+found" aside.
std::map<std::string, std::string> FilesIn(const std::string &dir);
// An xz archive of 3 MiB of bytes that do not compress: the archive is as large as its content.
sim::XzDecl LargeStream();

// Every progress line in the order written ("P:60"), repeats included.
std::vector<std::string> ProgressLines(const sim::Result &r);
// The progress lines in the order written ("P:60"), a line that repeats the one before it left out.
std::vector<std::string> ProgressTrail(const sim::Result &r);
// How many times the last line was written in a row at the end of the run.
int LastLineRepeats(const sim::Result &r);

// The line of the update log that tells how a run with this exit status ended: the congratulation
// after a success, the failure with its result code otherwise (after the date and a tab).
std::string OutcomeLine(int status);
// Whether the run's update log ends with the line of that outcome; the log when it does not.
testing::AssertionResult UpdateLogEndsWithOutcome(const sim::Result &r, int status);

}  // namespace kest::test
