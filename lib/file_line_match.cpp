#include "kest/file.h"
#include "kest/err.h"
#include "kest/unicode.h"

#include <cstring>
#include <new>
#include <string>

namespace {

// The upper-case form may need more bytes than the text (U+0149 grows from two bytes to three), so
// its length is asked first and the copy sized to it.
bool UpperCopy(const char *text, std::string &out)
{
    const int len = ZEMRAUnicodeUtf8StrUpper(text, nullptr, 0);
    if (len < 0) return false;
    try {
        out.assign(static_cast<size_t>(len) + 1, '\0');
    } catch (const std::bad_alloc &) {
        ZEMRA_SET_ERR(ZEMRA_ERR_OUT_OF_MEMORY);
        return false;
    }
    if (ZEMRAUnicodeUtf8StrUpper(text, out.data(), len + 1) != len) return false;
    out.resize(static_cast<size_t>(len));
    return true;
}

bool PlainCopy(const char *text, std::string &out)
{
    try {
        out.assign(text);
    } catch (const std::bad_alloc &) {
        ZEMRA_SET_ERR(ZEMRA_ERR_OUT_OF_MEMORY);
        return false;
    }
    return true;
}

}  // namespace

int ZEMRAFileLineMatch(const char *line, const char *pattern, int flags)
{
    if (line == nullptr || pattern == nullptr || flags < 0) {
        ZEMRA_SET_ERR(ZEMRA_ERR_BAD_PARAMETER);
        return 0;
    }
    if (line[0] == '#' || line[0] == ';') return 0;

    std::string text;
    std::string pat;
    if (flags & ZEMRA_MATCH_NOCASE) {
        if (!UpperCopy(line, text) || !UpperCopy(pattern, pat)) return 0;
    } else if (!PlainCopy(line, text) || !PlainCopy(pattern, pat)) {
        return 0;
    }

    if (flags & ZEMRA_MATCH_PREFIX) return text.compare(0, pat.size(), pat) == 0 ? 1 : 0;
    if (flags & ZEMRA_MATCH_SUFFIX) {
        const size_t newline = text.rfind('\n');
        const size_t end = newline == std::string::npos ? text.size() : newline;
        if (end < pat.size()) return 0;
        return text.compare(end - pat.size(), pat.size(), pat) == 0 ? 1 : 0;
    }
    return strstr(text.c_str(), pat.c_str()) != nullptr ? 1 : 0;
}
