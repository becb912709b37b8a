#include "kest/conf.h"
#include "appliance_test.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <ostream>

#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

using kest::sim::ApplianceSpec;
using kest::test::ApplianceTest;
using kest::test::Inside;

namespace {

using kest::test::Escaped;
using kest::test::Exists;

constexpr const char *kInfo = "/etc.defaults/kestinfo.conf";

// An appliance whose kestinfo.conf holds exactly these lines.
ApplianceSpec WithInfo(const std::string &lines)
{
    ApplianceSpec setup;
    setup.AddFile(kInfo, lines);
    return setup;
}

void Rewrite(const std::string &lines) { kest::test::WriteFile(kInfo, lines); }

struct SwitchCase {
    const char *lines;  // kestinfo.conf
    int (*reader)();
    int expected;
};

void PrintTo(const SwitchCase &c, std::ostream *os) { *os << '"' << Escaped(c.lines) << '"'; }

int KeyIsYesRaid() { return ZEMRAConfKeyIsYes("supportraid"); }

class SettingsSwitch : public ApplianceTest, public testing::WithParamInterface<SwitchCase> {};

// Each case in a fresh appliance: the switches are read once per process.
TEST_P(SettingsSwitch, ReadsTheModelsSettingsFile)
{
    const SwitchCase c = GetParam();
    Inside(WithInfo(c.lines), [&] { EXPECT_EQ(c.reader(), c.expected) << c.lines; });
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Table, SettingsSwitch,
    testing::Values(
        SwitchCase{"supportraid=yes\n", ZEMRAConfSupportRaid, 1},
        SwitchCase{"supportraid=YES\n", ZEMRAConfSupportRaid, 1},
        SwitchCase{"supportraid=yes \n", ZEMRAConfSupportRaid, 1},
        SwitchCase{"supportraid=\"Yes\"\n", ZEMRAConfSupportRaid, 1},
        SwitchCase{"supportraid=yess\n", ZEMRAConfSupportRaid, 0},
        SwitchCase{"supportraid=no\n", ZEMRAConfSupportRaid, 0},
        SwitchCase{"supportraid=\n", ZEMRAConfSupportRaid, 0},
        SwitchCase{"supportraid=yes-and-more\n", ZEMRAConfSupportRaid, 0},
        SwitchCase{"unique=x\n", ZEMRAConfSupportRaid, 0},
        SwitchCase{"supportraid=no\nsupportraid=yes\n", ZEMRAConfSupportRaid, 0},   // the first line decides
        SwitchCase{"tovira=yes\n", ZEMRAConfIsTovira, 1},
        SwitchCase{"tovira=yEs\n", ZEMRAConfIsTovira, 1},
        SwitchCase{"tovira=0\n", ZEMRAConfIsTovira, 0},
        SwitchCase{"supportuart2=yes\n", ZEMRAConfSupportUart2, 1},
        SwitchCase{"supportuart2=YES\n", ZEMRAConfSupportUart2, 0},   // only the exact lower case counts
        SwitchCase{"supportuart2=yess\n", ZEMRAConfSupportUart2, 0},
        SwitchCase{"supportuart2=\n", ZEMRAConfSupportUart2, 0},
        SwitchCase{"supportraid=YeS\n", KeyIsYesRaid, 1},
        SwitchCase{"support_dual_head=yes\n", ZEMRAConfSupportDualHead, 1},
        SwitchCase{"support_dual_head=YES\n", ZEMRAConfSupportDualHead, 1},
        SwitchCase{"support_dual_head=no\n", ZEMRAConfSupportDualHead, 0},
        SwitchCase{"unique=x\n", ZEMRAConfSupportDualHead, 0}));
// clang-format on

using SettingsSwitchCache = ApplianceTest;

TEST_F(SettingsSwitchCache, CachedSwitchesKeepTheirFirstAnswer)
{
    Inside(WithInfo("supportraid=yes\ntovira=yes\nsupportuart2=yes\n"), [] {
        EXPECT_EQ(ZEMRAConfSupportRaid(), 1);
        EXPECT_EQ(ZEMRAConfIsTovira(), 1);
        EXPECT_EQ(ZEMRAConfSupportUart2(), 1);
        Rewrite("supportraid=no\ntovira=no\nsupportuart2=no\n");
        EXPECT_EQ(ZEMRAConfSupportRaid(), 1);
        EXPECT_EQ(ZEMRAConfIsTovira(), 1);
        EXPECT_EQ(ZEMRAConfSupportUart2(), 1);
        // The plain test is not cached.
        EXPECT_EQ(ZEMRAConfKeyIsYes("supportraid"), 0);
    });
}

TEST_F(SettingsSwitchCache, AMissingFileGivesNoAndStaysCached)
{
    Inside(WithInfo("supportraid=yes\nsupport_dual_head=yes\n"), [] {
        ASSERT_EQ(unlink(kInfo), 0);
        EXPECT_EQ(ZEMRAConfSupportRaid(), 0);
        EXPECT_EQ(ZEMRAConfIsTovira(), 0);
        EXPECT_EQ(ZEMRAConfSupportUart2(), 0);
        EXPECT_EQ(ZEMRAConfKeyIsYes("supportraid"), 0);
        EXPECT_EQ(ZEMRAConfSupportDualHead(), 0);
        EXPECT_TRUE(Exists("/tmp/.not.dualhead"));
        Rewrite("supportraid=yes\n");
        EXPECT_EQ(ZEMRAConfSupportRaid(), 0) << "the first answer stays";
        EXPECT_EQ(ZEMRAConfKeyIsYes("supportraid"), 1);
    });
}

using DualHead = ApplianceTest;

TEST_F(DualHead, TheAnswerIsLeftBehindAsAMarker)
{
    struct Case {
        const char *lines;
        int expected;
        const char *created;
        const char *absent;
    };
    // clang-format off
    const Case cases[] = {
        {"support_dual_head=yes\n", 1, "/tmp/.dualhead", "/tmp/.not.dualhead"},
        {"support_dual_head=no\n", 0, "/tmp/.not.dualhead", "/tmp/.dualhead"},
        {"unique=x\n", 0, "/tmp/.not.dualhead", "/tmp/.dualhead"},
    };
    // clang-format on
    for (const Case &c : cases) {
        Inside(WithInfo(c.lines), [&] {
            EXPECT_EQ(ZEMRAConfSupportDualHead(), c.expected) << c.lines;
            struct stat st;
            EXPECT_TRUE(stat(c.created, &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0) << c.created;
            EXPECT_FALSE(Exists(c.absent)) << c.absent;
            // Cached: removing the marker changes nothing in this process.
            unlink(c.created);
            EXPECT_EQ(ZEMRAConfSupportDualHead(), c.expected) << c.lines;
        });
    }
}

TEST_F(DualHead, MarkersDecideBeforeTheSettingsFile)
{
    struct Case {
        bool dualMarker;
        bool notDualMarker;
        const char *lines;
        int expected;
    };
    // clang-format off
    const Case cases[] = {
        {false, true, "support_dual_head=yes\n", 0},
        {true, false, "support_dual_head=no\n", 1},
        {true, true, "support_dual_head=no\n", 1},   // the yes-marker wins
    };
    // clang-format on
    for (const Case &c : cases) {
        ApplianceSpec setup = WithInfo(c.lines);
        if (c.dualMarker) setup.AddFile("/tmp/.dualhead", "");
        if (c.notDualMarker) setup.AddFile("/tmp/.not.dualhead", "");
        Inside(setup, [&] { EXPECT_EQ(ZEMRAConfSupportDualHead(), c.expected) << c.lines; });
    }
}

TEST_F(DualHead, AnUnwritableTmpStillGivesTheSettingsAnswer)
{
    Inside(WithInfo("support_dual_head=yes\n"), [] {
        ASSERT_EQ(mount("ro-tmp", "/tmp", "tmpfs", MS_RDONLY, "size=64k"), 0);
        kest::test::LogCapture log;
        EXPECT_EQ(ZEMRAConfSupportDualHead(), 1);
        EXPECT_TRUE(log.Contains("Failed to touch '/tmp/.dualhead'", LOG_ERR)) << log.Dump();
    });
}

TEST_F(DualHead, APlantedLinkAtTheMarkerIsNotFollowed)
{
    // Anyone may write to /tmp; the updater runs as root and must not create the link's target.
    Inside(WithInfo("support_dual_head=yes\n"), [] {
        ASSERT_EQ(symlink("/etc.defaults/planted", "/tmp/.dualhead"), 0);
        kest::test::LogCapture log;
        EXPECT_EQ(ZEMRAConfSupportDualHead(), 1);
        EXPECT_FALSE(Exists("/etc.defaults/planted"));
        EXPECT_TRUE(log.Contains("Failed to touch '/tmp/.dualhead'", LOG_ERR)) << log.Dump();
    });
}

}  // namespace
