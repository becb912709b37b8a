// Where this build put the programs and scripts that the tests start. The paths are compiled into
// build_paths.cpp alone, so that a test's own source compiles to the same object in every build
// directory, and the compiler cache gives the sanitizer build the normal build's test objects.
#pragma once

namespace kest::test::build_paths {
extern const char kUpdater[];
extern const char kApplianceLauncher[];
extern const char kPatchTool[];
extern const char kCampaignTool[];
extern const char kBenchTool[];
extern const char kKillStepsTool[];
extern const char kSimTerminal[];
extern const char kSimCksum[];
extern const char kSimSfdisk[];
extern const char kFlashsim[];
extern const char kMsyssim[];
extern const char kDevsim[];
extern const char kFuzzScript[];
extern const char kDemoScript[];
extern const char kTestCache[];
}  // namespace kest::test::build_paths

#define KEST_UPDATER_PATH       ::kest::test::build_paths::kUpdater
#define KEST_APPLIANCE_LAUNCHER ::kest::test::build_paths::kApplianceLauncher
#define KEST_PATCH_TOOL         ::kest::test::build_paths::kPatchTool
#define KEST_CAMPAIGN_TOOL      ::kest::test::build_paths::kCampaignTool
#define KEST_BENCH_TOOL         ::kest::test::build_paths::kBenchTool
#define KEST_KILL_STEPS_TOOL    ::kest::test::build_paths::kKillStepsTool
#define KEST_SIM_TERMINAL       ::kest::test::build_paths::kSimTerminal
#define KEST_SIM_CKSUM          ::kest::test::build_paths::kSimCksum
#define KEST_SIM_SFDISK         ::kest::test::build_paths::kSimSfdisk
#define KEST_FLASHSIM_PATH      ::kest::test::build_paths::kFlashsim
#define KEST_MSYSSIM_PATH       ::kest::test::build_paths::kMsyssim
#define KEST_DEVSIM_PATH        ::kest::test::build_paths::kDevsim
#define KEST_FUZZ_SCRIPT        ::kest::test::build_paths::kFuzzScript
#define KEST_DEMO_SCRIPT        ::kest::test::build_paths::kDemoScript
#define KEST_TEST_CACHE         ::kest::test::build_paths::kTestCache
