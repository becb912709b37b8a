#include "kest/err.h"
#include "kest/unicode.h"
#include "../../lib/internal/unicode_buffers.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unicode/ustring.h>
#include <vector>

namespace {

void ClearRecordedError() { ZEMRAErrSet(0, nullptr, 0); }

std::u16string Utf16(const char *utf8)
{
    std::u16string out(std::strlen(utf8) + 1, u'\0');
    UErrorCode status = U_ZERO_ERROR;
    int32_t length = 0;
    u_strFromUTF8(out.data(), static_cast<int32_t>(out.size()), &length, utf8, -1, &status);
    EXPECT_FALSE(U_FAILURE(status)) << utf8;
    out.resize(static_cast<size_t>(length));
    return out;
}

TEST(UnicodeUtf8StrUpper, UpperCasesIntoTheBufferWhenItFits)
{
    struct Case {
        const char *src;
        int dstlen;
        int result;
        const char *dst;
        // clang-format off
    } cases[] = {
        {"abc", 4, 3, "ABC"},
        {"abc", 3, 3, ""},  // no room for the NUL: length only
        {"abc", 1, 3, ""},
        {"MiXeD 123!", 64, 10, "MIXED 123!"},
        {"", 5, 0, ""},
        {"\xC3\x9F", 8, 2, "SS"},                                // ß: one unit becomes two
        {"stra\xC3\x9F" "e", 8, 7, "STRASSE"},
        {"stra\xC3\x9F" "e", 7, 7, ""},
        {"Gr\xC3\xBC\xC3\x9F" "e", 16, 7, "GR\xC3\x9CSSE"},      // Grüße
        {"\xC5\x89", 4, 3, "\xCA\xBCN"},                        // ŉ (2 bytes) becomes ʼN (3 bytes)
        {"\xC5\x89", 3, 3, ""},                                 // input length plus one is too small
        {"\xEF\xAC\x83", 4, 3, "FFI"},                          // the ligature ﬃ: one unit becomes three
        {"x\xEF\xAC\x83y", 8, 5, "XFFIY"},
        {"\xCE\x90", 8, 6, "\xCE\x99\xCC\x88\xCC\x81"},         // ΐ becomes three code points
        {"\xD0\xB4\xD0\xB0", 8, 4, "\xD0\x94\xD0\x90"},          // да
    };
    // clang-format on
    for (const Case &c : cases) {
        char dst[64];
        std::memset(dst, 'x', sizeof(dst));
        ClearRecordedError();
        EXPECT_EQ(ZEMRAUnicodeUtf8StrUpper(c.src, dst, c.dstlen), c.result) << c.src << " / " << c.dstlen;
        EXPECT_STREQ(dst, c.dst) << c.src << " / " << c.dstlen;
        EXPECT_EQ(ZEMRAErrGet(), 0) << "a small buffer records nothing: " << c.src;
        // Only the result and its NUL are written.
        EXPECT_EQ(dst[std::strlen(c.dst) + 1], 'x') << c.src;
    }
}

TEST(UnicodeUtf8StrUpper, ZeroLengthAsksForTheLengthOnly)
{
    struct Case {
        const char *src;
        int result;
    } cases[] = {{"abc", 3}, {"", 0}, {"\xC5\x89", 3}, {"\xEF\xAC\x83\xEF\xAC\x83", 6}};
    for (const Case &c : cases) {
        EXPECT_EQ(ZEMRAUnicodeUtf8StrUpper(c.src, nullptr, 0), c.result) << c.src;
        char untouched = 'x';
        EXPECT_EQ(ZEMRAUnicodeUtf8StrUpper(c.src, &untouched, 0), c.result) << c.src;
        EXPECT_EQ(untouched, 'x');
    }
}

TEST(UnicodeUtf8StrUpper, LongTextIsUpperCasedWhole)
{
    std::string text;
    std::string upper;
    for (int i = 0; i < 5000; i++) {
        text += "a\xC3\x9F\xEF\xAC\x83";
        upper += "ASSFFI";
    }
    std::vector<char> dst(upper.size() + 1);
    EXPECT_EQ(ZEMRAUnicodeUtf8StrUpper(text.c_str(), dst.data(), static_cast<int>(dst.size())),
              static_cast<int>(upper.size()));
    EXPECT_EQ(std::string(dst.data()), upper);
}

TEST(UnicodeUtf8StrUpper, RefusesBadArgumentsAndInvalidText)
{
    char dst[8];
    struct Case {
        const char *what;
        const char *src;
        char *dst;
        int dstlen;
        int code;
        // clang-format off
    } cases[] = {
        {"null source", nullptr, dst, 8, ZEMRA_ERR_BAD_PARAMETER},
        {"negative size", "abc", dst, -1, ZEMRA_ERR_BAD_PARAMETER},
        {"size without a buffer", "abc", nullptr, 8, ZEMRA_ERR_BAD_PARAMETER},
        {"stray byte", "\xFF", dst, 8, ZEMRA_ERR_UNICODE},
        {"truncated sequence", "abc\xC3", dst, 8, ZEMRA_ERR_UNICODE},
        {"overlong slash", "\xC0\xAF", dst, 8, ZEMRA_ERR_UNICODE},
        {"encoded surrogate", "\xED\xA0\x80", dst, 8, ZEMRA_ERR_UNICODE},
        {"invalid, length only", "a\x80z", nullptr, 0, ZEMRA_ERR_UNICODE},
    };
    // clang-format on
    for (const Case &c : cases) {
        ClearRecordedError();
        EXPECT_EQ(ZEMRAUnicodeUtf8StrUpper(c.src, c.dst, c.dstlen), -1) << c.what;
        EXPECT_EQ(ZEMRAErrGet(), c.code) << c.what;
        EXPECT_STREQ(ZEMRAErrFileGet(), "unicode_utf8str_upper.cpp") << c.what;
    }
}

// Runs the UTF-16 upper-casing on a heap buffer of the given capacity and gives the text, length
// and whether the buffer was replaced.
struct Utf16Result {
    int length;
    std::u16string text;
    bool terminated;
};

Utf16Result UpperUtf16(const char *utf8, int capacity)
{
    const std::u16string src = Utf16(utf8);
    auto *buffer = static_cast<UChar *>(std::malloc(static_cast<size_t>(capacity) * sizeof(UChar)));
    Utf16Result r{};
    r.length = ZEMRAUnicodeUtf16StrUpper(src.c_str(), &buffer, capacity);
    if (r.length >= 0) {
        // Read through the terminator: a buffer that was not grown fails here under the sanitizer.
        r.terminated = buffer[r.length] == 0;
        r.text.assign(buffer, static_cast<size_t>(r.length));
    }
    std::free(buffer);
    return r;
}

TEST(UnicodeUtf16StrUpper, GrowsTheBufferWhenTheResultAndItsTerminatorDoNotFit)
{
    struct Case {
        const char *src;
        int capacity;
        const char16_t *upper;
        // clang-format off
    } cases[] = {
        {"\xEF\xAC\x83", 3, u"FFI"},   // fills the buffer exactly: grown by one for the terminator
        {"\xEF\xAC\x83", 2, u"FFI"},   // too small
        {"\xEF\xAC\x83", 4, u"FFI"},
        {"abc", 1, u"ABC"},
        {"abc", 3, u"ABC"},
        {"\xC3\x9F\xC3\x9F", 3, u"SSSS"},
        {"\xC5\x89", 3, u"\u02BCN"},
        {"", 1, u""},
    };
    // clang-format on
    for (const Case &c : cases) {
        const Utf16Result r = UpperUtf16(c.src, c.capacity);
        EXPECT_EQ(r.length, static_cast<int>(std::char_traits<char16_t>::length(c.upper)))
            << c.src << " / " << c.capacity;
        EXPECT_EQ(r.text, c.upper) << c.src << " / " << c.capacity;
        EXPECT_TRUE(r.terminated) << c.src << " / " << c.capacity;
    }
}

TEST(UnicodeUtf16StrUpper, KeepsABufferThatIsLargeEnough)
{
    const std::u16string src = Utf16("abc");
    auto *buffer = static_cast<UChar *>(std::malloc(8 * sizeof(UChar)));
    UChar *const given = buffer;
    EXPECT_EQ(ZEMRAUnicodeUtf16StrUpper(src.c_str(), &buffer, 8), 3);
    EXPECT_EQ(buffer, given);
    std::free(buffer);
}

TEST(UnicodeUtf16StrUpper, RefusesBadArguments)
{
    const std::u16string src = Utf16("abc");
    UChar *buffer = static_cast<UChar *>(std::malloc(4 * sizeof(UChar)));
    struct Case {
        const char *what;
        const UChar *src;
        UChar **dst;
        int capacity;
        // clang-format off
    } cases[] = {
        {"null source", nullptr, &buffer, 4},
        {"null destination", src.c_str(), nullptr, 4},
        {"zero capacity", src.c_str(), &buffer, 0},
        {"negative capacity", src.c_str(), &buffer, -3},
    };
    // clang-format on
    for (const Case &c : cases) {
        ClearRecordedError();
        EXPECT_EQ(ZEMRAUnicodeUtf16StrUpper(c.src, c.dst, c.capacity), -1) << c.what;
        EXPECT_EQ(ZEMRAErrGet(), ZEMRA_ERR_BAD_PARAMETER) << c.what;
    }
    std::free(buffer);
}

// Texts so large that a buffer size computed in 32 bits would wrap are refused, not under-allocated.
TEST(UnicodeBuffers, CapacitiesBeyondThirtyTwoBitsAreRefused)
{
    using kest::unicode::Capacity;
    struct Case {
        size_t n;
        size_t perElement;
        int32_t capacity;
        // clang-format off
    } cases[] = {
        {0, 2, 1},
        {3, 2, 7},
        {3, 6, 19},
        {(INT32_MAX - 1) / 2, 2, INT32_MAX},
        {(INT32_MAX - 1) / 2 + 1, 2, -1},
        {(INT32_MAX - 1) / 6 + 1, 6, -1},
        {static_cast<size_t>(INT32_MAX), 2, -1},          // 2n + 1 would wrap in int
        {SIZE_MAX / 2 + 1, 2, -1},                        // 2n would wrap in size_t
    };
    // clang-format on
    for (const Case &c : cases) EXPECT_EQ(Capacity(c.n, c.perElement), c.capacity) << c.n << " x " << c.perElement;
}

TEST(UnicodeUtf8StrCaseCmp, ComparesIgnoringCase)
{
    struct Case {
        const char *a;
        const char *b;
        int result;
        // clang-format off
    } cases[] = {
        {"abc", "ABC", 0},
        {"abc", "aBc", 0},
        {"ABC", "abc", 0},
        {"", "", 0},
        {"stra\xC3\x9F" "e", "STRASSE", 0},
        {"\xC5\x89", "\xCA\xBCn", 0},
        {"\xEF\xAC\x83", "ffi", 0},
        {"a", "b", -1},
        {"B", "a", 1},
        {"apple", "Banana", -1},  // by bytes 'B' would come first
        {"Zeta", "alpha", 1},
        {"", "a", -1},
        {"ab", "a", 1},
        {"abc", "ABD", -1},
    };
    // clang-format on
    for (const Case &c : cases) {
        ClearRecordedError();
        EXPECT_EQ(ZEMRAUnicodeUtf8StrCaseCmp(c.a, c.b), c.result) << c.a << " vs " << c.b;
        EXPECT_EQ(ZEMRAErrGet(), 0) << c.a << " vs " << c.b;
    }
    // The same text on both sides.
    const char *same = "Same";
    EXPECT_EQ(ZEMRAUnicodeUtf8StrCaseCmp(same, same), 0);
}

TEST(UnicodeUtf8StrCaseCmp, FailuresGiveMinusTwo)
{
    struct Case {
        const char *a;
        const char *b;
        int code;
        // clang-format off
    } cases[] = {
        {nullptr, "a", ZEMRA_ERR_BAD_PARAMETER},
        {"a", nullptr, ZEMRA_ERR_BAD_PARAMETER},
        {nullptr, nullptr, ZEMRA_ERR_BAD_PARAMETER},
        {"\xFF", "a", ZEMRA_ERR_UNICODE},
        {"a", "abc\xC3", ZEMRA_ERR_UNICODE},
    };
    // clang-format on
    for (const Case &c : cases) {
        ClearRecordedError();
        EXPECT_EQ(ZEMRAUnicodeUtf8StrCaseCmp(c.a, c.b), -2);
        EXPECT_EQ(ZEMRAErrGet(), c.code);
        EXPECT_STREQ(ZEMRAErrFileGet(), "unicode_utf8str_case_cmp.cpp");
    }
}

TEST(UnicodeOpenCollator, OpensOneCollatorForTheProcess)
{
    UCollator *first = ZEMRAUnicodeOpenCollator();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(ZEMRAUnicodeOpenCollator(), first);
}

}  // namespace
