// Names from outside in a whole update run: a patch directory or a volume whose name holds blanks,
// quotes, command substitutions, separators or a newline is used as a name and nothing else; nothing
// runs that the name spells.
#include <string>
#include <vector>

#include "update_run_fixture.h"

namespace {

using kest::test::ApplianceTest;
using kest::test::UpdateAppliance;

struct NameCase {
    const char *name;
    std::string directory;  // below /volume1
};

void PrintTo(const NameCase &c, std::ostream *os) { *os << c.name; }

// Each name would create "/tmp/pwned" if any part of it reached a shell.
const std::vector<NameCase> kNames = {
    {"Blanks", "patch dir with blanks"},
    {"Quotes", "it's \"quoted\""},
    {"CommandSubstitution", "$(touch /tmp/pwned)"},
    {"Backquotes", "`touch /tmp/pwned`"},
    {"Separator", "x; touch /tmp/pwned; y"},
    {"Newline", "line\ntouch /tmp/pwned"},
    {"LeadingDash", "-rf"},
    {"Glob", "*"},
};

class HostileName : public ApplianceTest, public testing::WithParamInterface<NameCase> {};

TEST_P(HostileName, PatchDirectoryIsOnlyAName)
{
    const NameCase &c = GetParam();
    UpdateAppliance a;
    a.patch_path = "/volume1/" + c.directory;
    a.setup.collect = {"/volume1", "/tmp/pwned"};
    kest::sim::Result r = a.Run();
    ASSERT_TRUE(r.error.empty()) << r.Describe();
    EXPECT_EQ(0, r.status) << r.syslog;
    EXPECT_EQ("R:0", kest::sim::LastProgress(r));
    EXPECT_EQ(std::vector<std::string>{}, a.NewImageProblems());
    EXPECT_FALSE(a.CollectedExists("/tmp/pwned"));
    EXPECT_FALSE(a.CollectedExists("/volume1/" + c.directory + "/b@ckup"));
    EXPECT_TRUE(a.CollectedExists("/volume1/KestUpgrade.tar")) << kest::test::Escaped(r.syslog.c_str());
}

// The flash fails to take the new kernel: the rollback's paths carry the same name.
TEST_P(HostileName, RollbackUsesTheSameName)
{
    const NameCase &c = GetParam();
    UpdateAppliance a;
    a.patch_path = "/volume1/" + c.directory;
    a.setup.collect = {"/volume1", "/tmp/pwned"};
    a.StuckForNewImage("zImage", 0x100);
    kest::sim::Result r = a.Run();
    ASSERT_TRUE(r.error.empty()) << r.Describe();
    EXPECT_EQ(20, r.status) << r.syslog;
    EXPECT_EQ(-1, kest::flashsim::FirstDifference(a.FlashBefore(), a.Flash()));
    EXPECT_FALSE(a.CollectedExists("/tmp/pwned"));
}

TEST_P(HostileName, VolumeIsOnlyAName)
{
    const NameCase &c = GetParam();
    UpdateAppliance a;
    const std::string volume = "/volume1/" + c.directory;
    a.setup.volumes[0].files.push_back({c.directory + "/.keep", "", 0644});
    a.setup.collect = {"/volume1", "/tmp/pwned"};
    kest::sim::Result r = a.Run({"-v", volume});
    ASSERT_TRUE(r.error.empty()) << r.Describe();
    if (volume.size() > 31) GTEST_SKIP() << "longer than the volume setting";
    EXPECT_EQ(0, r.status) << r.syslog;
    EXPECT_TRUE(a.CollectedExists(volume + "/KestUpgrade.tar"));
    EXPECT_FALSE(a.CollectedExists("/tmp/pwned"));
}

INSTANTIATE_TEST_SUITE_P(Names, HostileName, testing::ValuesIn(kNames),
                         [](const testing::TestParamInfo<NameCase> &info) { return std::string(info.param.name); });

}  // namespace
