// Version check: the comparison of dotted version texts, the intermediate version bands, the update
// log line, and the refusals that need no file of the appliance.
#include <gtest/gtest.h>

#include "test_support.h"
#include "version_check.h"

namespace {

using kest::test::LogCapture;

struct CompareCase {
    const char *a;
    const char *b;
    int expected;
};

void PrintTo(const CompareCase &c, std::ostream *os)
{
    *os << (c.a ? c.a : "(null)") << " vs " << (c.b ? c.b : "(null)");
}

class CompareVersionString : public testing::TestWithParam<CompareCase> {};

TEST_P(CompareVersionString, OrdersDottedTexts)
{
    const CompareCase &c = GetParam();
    EXPECT_EQ(UPDTCompareVersionString(c.a, c.b), c.expected);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Cases, CompareVersionString,
    testing::Values(CompareCase{nullptr, "1.0", 0}, CompareCase{"1.0", nullptr, 0}, CompareCase{"", "1", -1},
                    CompareCase{"1", "", 1}, CompareCase{"", "", 0}, CompareCase{"1.2", "1.10", -1},
                    CompareCase{"1.10", "1.2", 1}, CompareCase{"2.0", "2.0.1", -1}, CompareCase{"2.0.1", "2.0", 1},
                    CompareCase{"1.0.", "1.0", 0}, CompareCase{"1.0", "1.0.", 0}, CompareCase{"1.", "1.5", -1},
                    CompareCase{"1.0.rc", "1.0.alpha", 1}, CompareCase{"1.0.beta", "1.0.rc", -1},
                    CompareCase{"1.0.RC", "1.0.1", -1}, CompareCase{"1.0.rc", "1.0", 1},
                    CompareCase{"1.0.ALPHA", "1.0.alpha", 0}, CompareCase{"1.0rc", "1.0", 0},
                    CompareCase{"6.0.2", "6.0.2", 0}, CompareCase{"5.2-5565", "5.2", 0},
                    // Only the first 31 characters take part.
                    CompareCase{"1.1.1.1.1.1.1.1.1.1.1.1.1.1.1.1.9", "1.1.1.1.1.1.1.1.1.1.1.1.1.1.1.1.1", 0}));
// clang-format on

struct BandCase {
    int version;
    const char *intermediate;
    const char *message;
};

void PrintTo(const BandCase &c, std::ostream *os) { *os << c.version; }

class IntermediateVersionBand : public testing::TestWithParam<BandCase> {};

TEST_P(IntermediateVersionBand, NamesTheVersionToReachFirst)
{
    const BandCase &c = GetParam();
    EXPECT_STREQ(updt::IntermediateVersion(c.version), c.intermediate);
    EXPECT_STREQ(updt::UpgradeFirstMessage(c.version), c.message);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Cases, IntermediateVersionBand,
                         testing::Values(BandCase{100, "2.1", "Please upgrade to NVX 2.1 first."},
                                         BandCase{200, "2.1", "Please upgrade to NVX 2.1 first."},
                                         BandCase{201, "4.3", "Please upgrade to NVX 4.3 first."},
                                         BandCase{402, "4.3", "Please upgrade to NVX 4.3 first."},
                                         BandCase{403, "5.0", "Please upgrade to NVX 5.0 first."},
                                         BandCase{499, "5.0", "Please upgrade to NVX 5.0 first."},
                                         BandCase{500, "5.2-5565", "Please upgrade to NVX 5.2-5565 first."},
                                         BandCase{9999, "5.2-5565", "Please upgrade to NVX 5.2-5565 first."}));
// clang-format on

UPDT_SYS_INFO System(int major, int minor, int phase, int build, const char *product)
{
    UPDT_SYS_INFO sys{};
    sys.major = major;
    sys.minor = minor;
    sys.version = major * 100 + minor % 100;
    sys.buildphase = phase;
    sys.buildnumber = build;
    snprintf(sys.productversion, sizeof(sys.productversion), "%s", product);
    snprintf(sys.unique, sizeof(sys.unique), "kest_nv2arm");
    snprintf(sys.os_name, sizeof(sys.os_name), "NVX");
    return sys;
}

UPDT_PATCH_VERSION Patch(int major, int build, const char *product)
{
    UPDT_PATCH_VERSION patch{};
    patch.major = major;
    patch.buildnumber = build;
    patch.version = major * 100;
    snprintf(patch.productversion, sizeof(patch.productversion), "%s", product);
    return patch;
}

TEST(UpgradeLogLine, NamesBothVersions)
{
    struct Case {
        UPDT_SYS_INFO sys;
        UPDT_PATCH_VERSION patch;
        const char *line;
        // clang-format off
    } cases[] = {
        {System(5, 2, 3, 5644, "5.2"), Patch(6, 7321, "6.0"), "Upgrade from version 5.2.5644 to version 6.0.7321"},
        {System(5, 2, 3, 5644, ""), Patch(6, 7321, "6.0"), "Upgrade from version 5.2.3.5644 to version 6.0.7321"},
        {System(5, 2, 3, 5644, "5.2"), Patch(6, 7321, ""), "Upgrade from version 5.2.5644 to version .7321"},
    };
    // clang-format on
    for (const Case &c : cases) EXPECT_EQ(updt::UpgradeLogLine(c.sys, c.patch), c.line);
}

// Refusals that come before any file of the appliance is read or written.
struct RefusalCase {
    const char *name;
    UPDT_SYS_INFO sys;
    UPDT_PATCH_VERSION patch;
    int netInstall;
    int diskCheck;
    int err;
    const char *log;
};

void PrintTo(const RefusalCase &c, std::ostream *os) { *os << c.name; }

class CheckVersionRefusal : public testing::TestWithParam<RefusalCase> {};

TEST_P(CheckVersionRefusal, GivesItsCode)
{
    const RefusalCase &c = GetParam();
    LogCapture log;
    int err = 0;
    EXPECT_EQ(UPDTCheckVersion(&c.sys, &c.patch, c.netInstall, c.diskCheck, &err), -1);
    EXPECT_EQ(err, c.err);
    EXPECT_TRUE(log.Contains(c.log)) << log.Dump();
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Cases, CheckVersionRefusal,
    testing::Values(
        RefusalCase{"SystemMajorOne", System(1, 0, 0, 1000, ""), Patch(6, 7321, "6.0"), 0, 0, 13,
                    "orgMajorVersion=1, patch version: 6"},
        RefusalCase{"PatchMajorOneInNetInstall", System(6, 0, 0, 1000, ""), Patch(1, 7321, "6.0"), 1, 0, 13,
                    "orgMajorVersion=6, patch version: 1"},
        RefusalCase{"EqualBuildsInNormalMode", System(6, 0, 0, 7300, "6.0"), Patch(6, 7300, "6.0"), 0, 0, 10,
                    "orgBuildNumber = 7300, newBuildNumber=7300"},
        RefusalCase{"OlderPatchInNormalMode", System(6, 0, 0, 7300, "6.0"), Patch(6, 7299, "6.0"), 0, 0, 10,
                    "orgBuildNumber = 7300, newBuildNumber=7299"},
        RefusalCase{"OlderPatchInNetInstall", System(6, 0, 0, 1000, "6.0"), Patch(6, 999, "6.0"), 1, 0, 10,
                    "orgBuildNumber = 1000, newBuildNumber=999"},
        RefusalCase{"OlderPatchInDiskCheck", System(6, 0, 0, 7300, "6.0"), Patch(6, 7299, "6.0"), 1, 1, 10,
                    "orgBuildNumber = 7300, newBuildNumber=7299"}),
    [](const testing::TestParamInfo<RefusalCase> &info) { return std::string(info.param.name); });
// clang-format on

TEST(CheckVersion, MissingArgumentsLeaveTheCodeAlone)
{
    LogCapture log;
    UPDT_SYS_INFO sys = System(6, 0, 0, 7300, "");
    UPDT_PATCH_VERSION patch = Patch(6, 7400, "");
    int err = 99;
    EXPECT_EQ(UPDTCheckVersion(nullptr, &patch, 0, 0, &err), -1);
    EXPECT_EQ(UPDTCheckVersion(&sys, nullptr, 0, 0, &err), -1);
    EXPECT_EQ(UPDTCheckVersion(&sys, &patch, 0, 0, nullptr), -1);
    EXPECT_EQ(err, 99);
    EXPECT_TRUE(log.Contains("bad parameters"));
}

}  // namespace
