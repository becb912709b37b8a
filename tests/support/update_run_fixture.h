// A whole appliance for the built `updater`: a boot flash served by the flash simulator, a patch
// directory holding the program as "updater" at "/volume1/upd@te", and what the run left behind
// (status files, system log, the volume, the flash image) to look at afterwards.
#pragma once
#include <array>
#include <string>
#include <vector>

#include "appliance_test.h"
#include "boot_flash.h"
#include "flash_appliance.h"
#include "flash_fis.h"
#include "flash_fixture.h"
#include "patch_fixture.h"
#include "test_support.h"
#include "updater_appliance_fixture.h"

namespace kest::test {

inline constexpr uint32_t kFlashBase = 0xF8000000;
inline constexpr const char *kPatchPath = "/volume1/upd@te";
inline constexpr const char *kProgram = "/volume1/upd@te/updater";

// The boot flash (its layout, image, directory and windows) is the BootFlash this derives from.
class UpdateAppliance : public BootFlash {
public:
    UpdateAppliance() : BootFlash(kest::flashsim::DefaultFlashSpec(kFlashBase)) { patch = PatchForAppliance(); }

    // Adds a control line for the flash simulator, applied before the program starts.
    void FlashControl(const std::string &line) { control += line + "\n"; }
    // Makes the bits that the new image clears and the old one keeps unprogrammable, at the first
    // byte of the partition from this offset on where there are such bits: every write of the new image fails its read-back, while the old image can
    // still be written back.
    void StuckForNewImage(const std::string &partition, uint32_t offset) { stuck_.push_back({partition, offset}); }
    // An eMMC model: the switch on, and the boot partition holding installed boot files with their list.
    void EmmcModel();

    // Builds the flash and the patch, then runs the program with these options.
    kest::sim::Result Run(const std::vector<std::string> &options = {});
    // The same with a whole command line of the appliance's own ("/bin/sh", "-c", ...).
    kest::sim::Result RunCommand(const std::vector<std::string> &argv);

    std::vector<uint8_t> FlashBefore() const { return before_; }
    // The image after the run: Image() under the name the whole-run tests use.
    std::vector<uint8_t> Flash() const { return Image(); }
    // Empty when every partition the patch has an image for holds exactly that image and its FIS
    // entry the image's length; else what differs.
    std::vector<std::string> NewImageProblems() const;
    // A file the run left on the volume or elsewhere (collected), or "<missing>".
    std::string Collected(const std::string &path) const { return FileOrMissing((out() + path).c_str()); }
    bool CollectedExists(const std::string &path) const;
    std::string out() const { return dir / "out"; }

    kest::sim::PatchDecl patch;
    kest::sim::ApplianceSpec setup;
    std::string control;
    std::vector<std::string> collect = {"/volume1"};
    std::string patchPath = kPatchPath;  // where the patch directory lies in the appliance
    bool recordProgress = true;  // off: "/tmp/update.progress" is a plain path that a test can plant at

private:
    struct Stuck {
        std::string partition;
        uint32_t offset;
    };
    std::vector<Stuck> stuck_;
    std::vector<uint8_t> before_;
};

// The progress lines in the order written ("P:60"), a line that repeats the one before it left out.
std::vector<std::string> ProgressTrail(const kest::sim::Result &r);
// How many times the last line was written in a row at the end of the run.
int LastLineRepeats(const kest::sim::Result &r);

// The progress line that the file holds at the end ("R:0"): later lines are written over the start
// of the file without truncating it, so a shorter line leaves the tail of a longer one behind it.
std::string LastProgress(const kest::sim::Result &r);

}  // namespace kest::test
