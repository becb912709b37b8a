// The pieces of the pre-check's HTML fragment, built exactly as the report shows them.
#include <gtest/gtest.h>

#include "precheck.h"

namespace {

struct ReasonCase {
    const char *name;
    const char *text;  // the patch's "not_enough_version"
    const char *expected;
};

void PrintTo(const ReasonCase &c, std::ostream *os) { *os << c.name; }

class PrecheckVersionReason : public testing::TestWithParam<ReasonCase> {};

TEST_P(PrecheckVersionReason, PutsTheVersionIntoTheFirstPlaceholderOnly)
{
    const ReasonCase &c = GetParam();
    EXPECT_EQ(updt::PrecheckVersionReason(c.text, "NVX 5.2-5565"), c.expected);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Cases, PrecheckVersionReason,
    testing::Values(
        ReasonCase{"OnePlaceholder", "Please update to %s before this update.",
                   "Please update to NVX 5.2-5565 before this update."},
        ReasonCase{"NoPlaceholder", "Too old.", "Too old."},
        ReasonCase{"Empty", "", ""},
        ReasonCase{"PercentSignEscaped", "100%% sure: %s", "100% sure: NVX 5.2-5565"},
        // Texts that would read memory or write through a pointer as a printf format.
        ReasonCase{"ManyPlaceholders", "%s %s %s %s", "NVX 5.2-5565 %s %s %s"},
        ReasonCase{"WriteConversion", "%n%s%n", "%nNVX 5.2-5565%n"},
        ReasonCase{"OtherConversions", "%d %x %p %s %.99999f", "%d %x %p NVX 5.2-5565 %.99999f"},
        ReasonCase{"TrailingPercent", "at %s 50%", "at NVX 5.2-5565 50%"}),
    [](const testing::TestParamInfo<ReasonCase> &info) { return std::string(info.param.name); });
// clang-format on

TEST(PrecheckVersionReason, LongResultIsCutToTheReportBuffer)
{
    std::string text = std::string(4090, 'x') + "%s";
    EXPECT_EQ(updt::PrecheckVersionReason(text.c_str(), "NVX 5.2-5565"), std::string(4090, 'x') + "NVX 5");
}

TEST(PrecheckVersionText, JoinsSystemNameAndIntermediateVersion)
{
    struct Case {
        const char *osName;
        int version;
        const char *expected;
        // clang-format off
    } cases[] = {
        {"NVX", 200, "NVX 2.1"}, {"NVX", 201, "NVX 4.3"}, {"NVX", 499, "NVX 5.0"},
        {"NVX", 500, "NVX 5.2-5565"}, {"", 502, " 5.2-5565"}, {"OSNAME78", 300, "OSNAME78 4.3"},
    };
    // clang-format on
    for (const Case &c : cases) EXPECT_EQ(updt::PrecheckVersionText(c.osName, c.version), c.expected);
}

TEST(PrecheckPackageItem, IsAListItemInsideTheList)
{
    EXPECT_EQ(updt::PrecheckPackageItem("Zarafa"), "<li style=\"list-style-position: inside;\">Zarafa</li>");
}

struct PackageTextCase {
    const char *name;
    const char *incompatibleItems;
    const char *neverSupportItems;
    const char *expected;
};

void PrintTo(const PackageTextCase &c, std::ostream *os) { *os << c.name; }

class PrecheckPackageText : public testing::TestWithParam<PackageTextCase> {};

TEST_P(PrecheckPackageText, ShowsEachGroupBehindItsHeading)
{
    const PackageTextCase &c = GetParam();
    EXPECT_EQ(updt::PrecheckPackageText("INC:", c.incompatibleItems, "NEVER:", c.neverSupportItems), c.expected);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Cases, PrecheckPackageText,
    testing::Values(PackageTextCase{"Both", "<li>a</li><li>b</li>", "<li>c</li>",
                                    "INC:<li>a</li><li>b</li><br>NEVER:<li>c</li><br>"},
                    PackageTextCase{"OnlyIncompatible", "<li>a</li>", "", "INC:<li>a</li><br>"},
                    PackageTextCase{"OnlyNeverSupported", "", "<li>c</li>", "NEVER:<li>c</li><br>"},
                    PackageTextCase{"None", "", "", ""}),
    [](const testing::TestParamInfo<PackageTextCase> &info) { return std::string(info.param.name); });
// clang-format on

TEST(PrecheckReason, JoinsPackagesVolumeAndClosingSentence)
{
    struct Case {
        const char *packages;
        const char *volume;
        const char *expected;
        // clang-format off
    } cases[] = {
        {"", "Full.<br>", "Full.<br><br>Go on?"},
        {"P<br>", "", "P<br><br>Go on?"},
        {"P<br>", "Full.<br>", "P<br>Full.<br><br>Go on?"},
    };
    // clang-format on
    for (const Case &c : cases) EXPECT_EQ(updt::PrecheckReason(c.packages, c.volume, "Go on?"), c.expected);
    EXPECT_EQ(updt::PrecheckVolumeText("Full."), "Full.<br>");
    EXPECT_EQ(updt::PrecheckVolumeText(""), "<br>");
}

TEST(PrecheckReason, IsCutToTheReportBuffer)
{
    std::string packages(4000, 'p');
    std::string reason = updt::PrecheckReason(packages.c_str(), std::string(200, 'v').c_str(), "end");
    EXPECT_EQ(reason.size(), 4095u);
    EXPECT_EQ(reason, (packages + std::string(200, 'v')).substr(0, 4095));
}

}  // namespace
