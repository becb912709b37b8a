#include "kest/err.h"
#include "kest/unicode.h"

#include <climits>
#include <cstdlib>
#include <unicode/ustring.h>

int ZEMRAUnicodeUtf16StrUpper(const UChar *src, UChar **dst, int capacity)
{
    if (src == nullptr || dst == nullptr || capacity <= 0) {
        ZEMRA_SET_ERR(ZEMRA_ERR_BAD_PARAMETER);
        return -1;
    }
    UErrorCode status = U_ZERO_ERROR;
    int32_t length = u_strToUpper(*dst, capacity, src, -1, "", &status);
    if (U_SUCCESS(status) && length < capacity) return length;
    if (U_FAILURE(status) && length < capacity) {
        // Not a lack of room: the mapping itself failed.
        ZEMRA_SET_ERR(ZEMRA_ERR_UNICODE);
        return -1;
    }
    // Too small, or filled exactly and left without its terminator: grow to fit the terminator too.
    if (length >= INT32_MAX) {
        ZEMRA_SET_ERR(ZEMRA_ERR_OUT_OF_MEMORY);
        return -1;
    }
    const int32_t grownCapacity = length + 1;
    auto *grown = static_cast<UChar *>(std::realloc(*dst, static_cast<size_t>(grownCapacity) * sizeof(UChar)));
    if (grown == nullptr) {
        ZEMRA_SET_ERR(ZEMRA_ERR_OUT_OF_MEMORY);
        return -1;
    }
    *dst = grown;
    status = U_ZERO_ERROR;
    length = u_strToUpper(*dst, grownCapacity, src, -1, "", &status);
    if (U_FAILURE(status)) {
        ZEMRA_SET_ERR(ZEMRA_ERR_UNICODE);
        return -1;
    }
    return length;
}
