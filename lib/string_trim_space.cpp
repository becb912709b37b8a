#include "kest/err.h"
#include "kest/keyvalue.h"

#include <cstdint>
#include <cstring>

namespace {
// Vertical tab and form feed are kept: the settings files never used them as blanks.
bool IsBlank(char c) { return c == '\t' || c == '\n' || c == '\r' || c == ' '; }
}  // namespace

int ZEMRAStringTrimSpace(char *src, char *dst)
{
    if (src == nullptr) {
        ZEMRA_SET_ERR(ZEMRA_ERR_BAD_PARAMETER);
        return -1;
    }
    const size_t length = strlen(src);
    if (dst == src) {
        dst = nullptr;
    }
    // A destination inside the text behind its first character would overwrite what is still to be
    // read; one in front of it (the caller's own buffer, shifted left) is fine.
    const auto srcAddress = reinterpret_cast<uintptr_t>(src);
    const auto dstAddress = reinterpret_cast<uintptr_t>(dst);
    if (dst != nullptr && dstAddress > srcAddress && dstAddress <= srcAddress + length) {
        ZEMRA_SET_ERR(ZEMRA_ERR_BAD_PARAMETER);
        return -1;
    }
    char *out = dst != nullptr ? dst : src;

    const char *first = src;
    while (*first != '\0' && IsBlank(*first)) {
        ++first;
    }
    if (*first == '\0') {
        *out = '\0';
        return 0;
    }
    const char *last = src + length - 1;
    while (IsBlank(*last)) {
        --last;
    }
    if (first != last && *first == '"' && *last == '"') {
        ++first;
        --last;
    }
    const size_t kept = static_cast<size_t>(last + 1 - first);
    memmove(out, first, kept);
    out[kept] = '\0';
    return static_cast<int>(kept);
}
