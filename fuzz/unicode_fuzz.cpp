// Unicode upper-casing and case-insensitive comparison of arbitrary bytes (valid UTF-8 or not), the
// UTF-16 upper-casing with buffers too small from the start, and the case-insensitive line matcher
// built on them. The input is split at its first NUL byte into two texts.
#include "fuzz_support.h"
#include "kest/file.h"
#include "kest/unicode.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

void Check(bool condition, const char *what)
{
    if (!condition) {
        fprintf(stderr, "unicode_fuzz: %s\n", what);
        abort();
    }
}

void Upper(const std::string &text)
{
    const int length = ZEMRAUnicodeUtf8StrUpper(text.c_str(), nullptr, 0);
    if (length < 0) return;
    std::vector<char> fits(static_cast<size_t>(length) + 1, 'x');
    Check(ZEMRAUnicodeUtf8StrUpper(text.c_str(), fits.data(), length + 1) == length, "length differs with a buffer");
    Check(strlen(fits.data()) == static_cast<size_t>(length), "upper-cased text not of its length");
    std::vector<char> tooSmall(static_cast<size_t>(length) + 1, 'x');
    // One byte short: the length is still reported, the buffer gets "".
    if (length > 0) {
        Check(ZEMRAUnicodeUtf8StrUpper(text.c_str(), tooSmall.data(), length) == length && tooSmall[0] == '\0',
              "short buffer");
    }
}

void Upper16(const std::string &bytes)
{
    std::vector<UChar> src(bytes.size() / 2 + 1, 0);
    memcpy(src.data(), bytes.data(), bytes.size() / 2 * 2);
    for (UChar &unit : src) {
        if (&unit != &src.back() && unit == 0) unit = 0x20;
    }
    for (int capacity : {1, 2, static_cast<int>(src.size())}) {
        auto *dst = static_cast<UChar *>(malloc(static_cast<size_t>(capacity) * sizeof(UChar)));
        Check(dst != nullptr, "malloc");
        const int length = ZEMRAUnicodeUtf16StrUpper(src.data(), &dst, capacity);
        if (length >= 0) Check(dst[length] == 0, "UTF-16 result not terminated");
        free(dst);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const auto [a, b] = kest::fuzz::SplitAtNul(data, size);
    Upper(a);
    Upper(b);
    Upper16(std::string(reinterpret_cast<const char *>(data), size));

    const int ab = ZEMRAUnicodeUtf8StrCaseCmp(a.c_str(), b.c_str());
    const int ba = ZEMRAUnicodeUtf8StrCaseCmp(b.c_str(), a.c_str());
    Check(ab >= -2 && ab <= 1 && ba >= -2 && ba <= 1, "comparison result");
    if (ab != -2 && ba != -2) Check(ab == -ba, "comparison not antisymmetric");
    if (ab != -2) Check(ZEMRAUnicodeUtf8StrCaseCmp(a.c_str(), a.c_str()) == 0, "text differs from itself");

    for (int flags : {0, static_cast<int>(ZEMRA_MATCH_PREFIX), static_cast<int>(ZEMRA_MATCH_SUFFIX)}) {
        ZEMRAFileLineMatch(a.c_str(), b.c_str(), flags);
        ZEMRAFileLineMatch(a.c_str(), b.c_str(), flags | ZEMRA_MATCH_NOCASE);
    }
    return 0;
}
