#include "kest/err.h"
#include "kest/keyvalue.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

struct TrimCase {
    const char *src;
    const char *trimmed;
    int length;
};

// clang-format off
const TrimCase kTrimCases[] = {
    {"", "", 0},
    {"\t \r\n", "", 0},
    {"\"\"", "", 0},
    {"  \"\"  ", "", 0},
    {"\"", "\"", 1},
    {" \"a\" ", "a", 1},
    {"\"a", "\"a", 2},
    {"a\"", "a\"", 2},
    {"\"\"\"", "\"", 1},
    // Only the outer pair goes, and what it enclosed is not trimmed again.
    {" \" a b \" ", " a b ", 5},
    {"\"\"a\"\"", "\"a\"", 3},
    {"'a'", "'a'", 3},
    // Vertical tab and form feed are not blanks.
    {" \va\f ", "\va\f", 3},
    {"value\r\n", "value", 5},
    {"a b", "a b", 3},
};
// clang-format on

TEST(StringTrimSpace, TrimsBlanksAndOnePairOfQuotesInEveryDestinationMode)
{
    for (const auto &c : kTrimCases) {
        SCOPED_TRACE(testing::Message() << "src \"" << c.src << "\"");

        std::string src = c.src;
        char dst[64];
        memset(dst, 'Z', sizeof(dst));
        EXPECT_EQ(ZEMRAStringTrimSpace(src.data(), dst), c.length);
        EXPECT_STREQ(dst, c.trimmed);
        EXPECT_EQ(src, c.src) << "a separate destination leaves the source alone";

        std::string inPlace = c.src;
        EXPECT_EQ(ZEMRAStringTrimSpace(inPlace.data(), nullptr), c.length);
        EXPECT_STREQ(inPlace.c_str(), c.trimmed);

        std::string same = c.src;
        EXPECT_EQ(ZEMRAStringTrimSpace(same.data(), same.data()), c.length);
        EXPECT_STREQ(same.c_str(), c.trimmed);
    }
}

// A caller may trim a text to the front of its own buffer: the destination lies before the source
// and the two overlap.
TEST(StringTrimSpace, CopiesToAnOverlappingDestinationInFrontOfTheSource)
{
    for (size_t gap : {1u, 2u, 4u}) {
        char buffer[] = "xxxx  \"quoted value\"  ";
        char *src = buffer + 4;
        char *dst = src - gap;
        EXPECT_EQ(ZEMRAStringTrimSpace(src, dst), 12) << gap;
        EXPECT_STREQ(dst, "quoted value") << gap;
    }
}

TEST(StringTrimSpace, RefusesANullSourceAndADestinationInsideTheSource)
{
    char text[32] = " abc ";
    const size_t length = strlen(text);
    struct Case {
        char *src;
        char *dst;
        // clang-format off
    } refused[] = {
        {nullptr, text},
        {nullptr, nullptr},
        {text, text + 1},
        {text, text + length - 1},
        {text, text + length},
    };
    // clang-format on
    for (const auto &c : refused) {
        ZEMRAErrSet(0, nullptr, 0);
        EXPECT_EQ(ZEMRAStringTrimSpace(c.src, c.dst), -1);
        EXPECT_EQ(ZEMRAErrGet(), 0x0D00);
        EXPECT_STREQ(ZEMRAErrFileGet(), "string_trim_space.cpp");
        EXPECT_STREQ(text, " abc ") << "a refused call changes nothing";
    }

    // Right behind the text's end is outside it.
    EXPECT_EQ(ZEMRAStringTrimSpace(text, text + length + 1), 3);
    EXPECT_STREQ(text + length + 1, "abc");
}

TEST(StringSep, YieldsOnlyNonEmptyTokens)
{
    struct Case {
        const char *text;
        const char *delimiters;
        std::vector<std::string> tokens;
        // clang-format off
    } cases[] = {
        {"a,b", ",", {"a", "b"}},
        {",,a,,b,,", ",", {"a", "b"}},
        {",,,", ",", {}},
        {"", ",", {}},
        {"abc", ",", {"abc"}},
        {"a=b;c", "=;", {"a", "b", "c"}},
        {"key==v\n", "=", {"key", "v\n"}},
        {"a b", "", {"a b"}},
    };
    // clang-format on
    for (const auto &c : cases) {
        std::string text = c.text;
        char *cursor = text.data();
        std::vector<std::string> tokens;
        while (char *token = ZEMRAStringSep(&cursor, c.delimiters)) tokens.emplace_back(token);
        EXPECT_EQ(tokens, c.tokens) << c.text;
        EXPECT_EQ(cursor, nullptr) << c.text << ": the cursor ends past the text";
        EXPECT_EQ(ZEMRAStringSep(&cursor, c.delimiters), nullptr) << c.text;
    }
}

TEST(StringSep, StopsAtTheFirstDelimiterAndLeavesTheRestForTheNextCall)
{
    char text[] = "==key = v=w\n";
    char *cursor = text;
    EXPECT_STREQ(ZEMRAStringSep(&cursor, "="), "key ");
    EXPECT_STREQ(cursor, " v=w\n");
    EXPECT_STREQ(ZEMRAStringSep(&cursor, "\n"), " v=w");
}

TEST(StringSep, GivesNullForMissingArguments)
{
    char text[] = "a,b";
    char *cursor = text;
    char *nothing = nullptr;
    EXPECT_EQ(ZEMRAStringSep(nullptr, ","), nullptr);
    EXPECT_EQ(ZEMRAStringSep(&nothing, ","), nullptr);
    EXPECT_EQ(ZEMRAStringSep(&cursor, nullptr), nullptr);
    EXPECT_EQ(cursor, text) << "a refused call does not move the cursor";
    EXPECT_STREQ(text, "a,b");
}

}  // namespace
