// The paths themselves, given by tests/CMakeLists.txt.
#include "build_paths.h"

namespace kest::test::build_paths {
const char kUpdater[] = BUILD_UPDATER;
const char kApplianceLauncher[] = BUILD_APPLIANCE_LAUNCHER;
const char kPatchTool[] = BUILD_PATCH_TOOL;
const char kCampaignTool[] = BUILD_CAMPAIGN_TOOL;
const char kBenchTool[] = BUILD_BENCH_TOOL;
const char kKillStepsTool[] = BUILD_KILL_STEPS_TOOL;
const char kSimTerminal[] = BUILD_SIM_TERMINAL;
const char kSimCksum[] = BUILD_SIM_CKSUM;
const char kSimSfdisk[] = BUILD_SIM_SFDISK;
const char kFlashsim[] = BUILD_FLASHSIM;
const char kMsyssim[] = BUILD_MSYSSIM;
const char kDevsim[] = BUILD_DEVSIM;
const char kFuzzScript[] = BUILD_FUZZ_SCRIPT;
const char kDemoScript[] = BUILD_DEMO_SCRIPT;
const char kTestCache[] = BUILD_TEST_CACHE;
}  // namespace kest::test::build_paths
