#include "kest/err.h"
#include "kest/file.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <ostream>

#include <string>

namespace {

using kest::test::Escaped;

struct MatchCase {
    const char *line;
    const char *pattern;
    int flags;
    int expected;
};

void PrintTo(const MatchCase &c, std::ostream *os)
{
    *os << "line \"" << Escaped(c.line) << "\" pattern \"" << c.pattern << "\" flags 0x" << std::hex << c.flags;
}

class FileLineMatchTest : public testing::TestWithParam<MatchCase> {};

TEST_P(FileLineMatchTest, Matches)
{
    const MatchCase &c = GetParam();
    EXPECT_EQ(ZEMRAFileLineMatch(c.line, c.pattern, c.flags), c.expected)
        << "line '" << c.line << "' pattern '" << c.pattern << "' flags 0x" << std::hex << c.flags;
}

// "\u0149" (two bytes) upper-cases to "\u02BCN" (three bytes): longer than the text it comes from.
// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Table, FileLineMatchTest,
    testing::Values(
        // Substring (no position flag).
        MatchCase{"service.cfg", "ice", 0, 1}, MatchCase{"service.cfg", "xyz", 0, 0},
        MatchCase{"anything", "", 0, 1}, MatchCase{"", "", 0, 1}, MatchCase{"abc", "ABC", 0, 0},
        // Prefix.
        MatchCase{"abcdef", "ab", 0x02, 1}, MatchCase{"xabcdef", "ab", 0x02, 0},
        MatchCase{"ab", "abc", 0x02, 0}, MatchCase{"abc", "", 0x02, 1},
        // Prefix wins over suffix.
        MatchCase{"abc.cfg", "abc", 0x06, 1}, MatchCase{"abc.cfg", ".cfg", 0x06, 0},
        // Suffix, before the last newline.
        MatchCase{"pkg.cfg", ".cfg", 0x04, 1}, MatchCase{"pkg.cfg\n", ".cfg", 0x04, 1},
        MatchCase{"pkg.cfg.bak", ".cfg", 0x04, 0}, MatchCase{"cfg", ".cfg", 0x04, 0},
        MatchCase{"a.cfg\nb", ".cfg", 0x04, 1}, MatchCase{"x", "", 0x04, 1},
        // Comments never match, whatever the pattern.
        MatchCase{"#abc", "", 0, 0}, MatchCase{";abc", "abc", 0x04, 0}, MatchCase{" #abc", "abc", 0x04, 1},
        // Case-insensitive.
        MatchCase{"abcdef", "AB", 0x402, 1}, MatchCase{"AbCdEf", "cDe", 0x400, 1},
        MatchCase{"straße", "STRASSE", 0x400, 1}, MatchCase{"file.CFG", ".cfg", 0x404, 1},
        MatchCase{"abcdef", "AB", 0x02, 0},
        // Upper-case forms longer than their text must still be compared whole.
        MatchCase{"\u0149abc", "\u0149x", 0x402, 0}, MatchCase{"\u0149abc", "\u0149A", 0x402, 1},
        MatchCase{"a\u0149", "A\u02BCN", 0x404, 1}, MatchCase{"xyz", "\u0149", 0x400, 0},
        MatchCase{"\u0149\u0149\u0149", "\u02BCn\u02BCN", 0x400, 1},
        // Invalid UTF-8 cannot be upper-cased.
        MatchCase{"ab\xff", "AB", 0x402, 0}));
// clang-format on

TEST(FileLineMatch, RefusesBadArguments)
{
    const MatchCase cases[] = {{nullptr, "a", 0, 0}, {"a", nullptr, 0, 0}, {"a", "a", -1, 0}};
    for (const MatchCase &c : cases) {
        ZEMRAErrSet(0, nullptr, 0);
        EXPECT_EQ(ZEMRAFileLineMatch(c.line, c.pattern, c.flags), 0);
        EXPECT_EQ(ZEMRAErrGet(), ZEMRA_ERR_BAD_PARAMETER);
    }
}

TEST(FileLineMatch, AFailedUpperCasingKeepsItsCode)
{
    ZEMRAErrSet(0, nullptr, 0);
    EXPECT_EQ(ZEMRAFileLineMatch("abc", "\xc3", 0x400), 0);
    EXPECT_EQ(ZEMRAErrGet(), ZEMRA_ERR_UNICODE);
}

}  // namespace
