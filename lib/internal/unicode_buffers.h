// Work buffers shared by the Unicode sources. Helpers return the code the caller records, so that
// the last-error record names the operation that failed.
#pragma once
#include "kest/err.h"
#include "kest/raii.h"
#include "kest/unicode.h"

#include <cstdint>
#include <cstring>
#include <unicode/ustring.h>

namespace kest::unicode {

// Returned when ZEMRAUnicodeUtf16StrUpper has recorded its own code already.
inline constexpr int kRecorded = -1;

// perElement * n + 1 (the terminator), or -1 when that exceeds ICU's 32-bit capacities. Huge texts
// are refused here rather than wrapping into a small buffer.
inline int32_t Capacity(size_t n, size_t perElement)
{
    if (n > (static_cast<size_t>(INT32_MAX) - 1) / perElement) return -1;
    return static_cast<int32_t>(n * perElement + 1);
}

template <typename T>
inline UniqueMalloc<T> Allocate(int32_t capacity)
{
    return UniqueMalloc<T>(static_cast<T *>(std::malloc(static_cast<size_t>(capacity) * sizeof(T))));
}

// Converts NUL-terminated UTF-8 to UTF-16 and upper-cases it by the root locale into `upper`
// (a heap buffer, possibly grown), its length in units in `length`. 0 or the code to record.
inline int Utf8ToUpperUtf16(const char *src, UniqueMalloc<UChar> &upper, int32_t &length)
{
    const int32_t wideCapacity = Capacity(std::strlen(src), 2);
    if (wideCapacity < 0) return ZEMRA_ERR_OUT_OF_MEMORY;
    UniqueMalloc<UChar> wide = Allocate<UChar>(wideCapacity);
    if (!wide) return ZEMRA_ERR_OUT_OF_MEMORY;
    UErrorCode status = U_ZERO_ERROR;
    int32_t wideLength = 0;
    u_strFromUTF8(wide.get(), wideCapacity, &wideLength, src, -1, &status);
    if (U_FAILURE(status)) return ZEMRA_ERR_UNICODE;

    const int32_t upperCapacity = Capacity(static_cast<size_t>(wideLength), 2);
    if (upperCapacity < 0) return ZEMRA_ERR_OUT_OF_MEMORY;
    upper = Allocate<UChar>(upperCapacity);
    if (!upper) return ZEMRA_ERR_OUT_OF_MEMORY;
    UChar *buffer = upper.release();
    length = ZEMRAUnicodeUtf16StrUpper(wide.get(), &buffer, upperCapacity);
    upper.reset(buffer);
    return length < 0 ? kRecorded : 0;
}

}  // namespace kest::unicode
