// GoogleTest glue for tests that run inside the simulated appliance (sim/appliance.h).
//
//     TEST_F(ApplianceTest, SwitchIsRead) {
//         kest::sim::ApplianceSpec setup;
//         setup.EnableSwitch("supportraid");
//         Inside(setup, [] { EXPECT_EQ(1, ZEMRAConfSupportRaid()); });
//     }
//
// Assertions inside the function run in a forked child inside the appliance; Inside() reports
// them, a crash, or an appliance that could not be built as failures of the calling test.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "appliance.h"

namespace kest::test {

// True when running under CI (CI=true): a machine that cannot host the appliance is then a
// failure instead of a reason to skip.
bool InCi();

// Skips the test, or fails it under CI, with one line when this machine cannot host the appliance.
#define KEST_REQUIRE_APPLIANCE()                            \
    do {                                                    \
        std::string why_ = ::kest::sim::Unavailable();      \
        if (!why_.empty()) {                                \
            if (::kest::test::InCi()) GTEST_FAIL() << why_; \
            GTEST_SKIP() << why_;                           \
        }                                                   \
    } while (0)

// A fixture whose tests need the appliance.
class ApplianceTest : public ::testing::Test {
protected:
    void SetUp() override { KEST_REQUIRE_APPLIANCE(); }
};

// Runs `fn` inside a fresh appliance and reports everything that went wrong in there.
sim::Result Inside(const sim::ApplianceSpec &setup, const std::function<void()> &fn);

// Runs a command inside a fresh appliance; reports an appliance that could not be built (the
// command's own status and output are the caller's to check).
sim::Result Command(const sim::ApplianceSpec &setup, const std::vector<std::string> &argv);
// The same through "/bin/sh" "-c" SCRIPT.
sim::Result Shell(const sim::ApplianceSpec &setup, const std::string &script);

// True when the path exists (a link when what it leads to exists).
bool Exists(const std::string &path);
// The file's content; empty when there is no file.
std::string Contents(const char *path);
// The value of the boot partition lock's semaphore, or -1 when there is none.
int SemValue();

// Where the BIOS stand-in (devsim_appliance.h) writes down the requests that reach it.
inline constexpr const char *kBiosLog = "/run/kestbios.log";
// The patch directory that the tests of the updater's stages make inside the appliance.
inline constexpr const char *kPatchDir = "/tmp/patch";
// The boot files of the eMMC model's boot partition.
inline const std::vector<std::string> kBootFiles = {"zImage", "rd.bin", "vendor"};

}  // namespace kest::test
