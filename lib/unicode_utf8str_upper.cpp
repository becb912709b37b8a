#include "kest/err.h"
#include "kest/unicode.h"
#include "unicode_buffers.h"

#include <cstring>
#include <unicode/ustring.h>

using namespace kest::unicode;

int ZEMRAUnicodeUtf8StrUpper(const char *src, char *dst, int dstlen)
{
    if (src == nullptr || dstlen < 0 || (dstlen > 0 && dst == nullptr)) {
        ZEMRA_SET_ERR(ZEMRA_ERR_BAD_PARAMETER);
        return -1;
    }
    if (*src == '\0') {
        if (dstlen > 0) *dst = '\0';
        return 0;
    }

    kest::UniqueMalloc<UChar> upper;
    int32_t upperLength = 0;
    if (const int code = Utf8ToUpperUtf16(src, upper, upperLength); code != 0) {
        if (code != kRecorded) ZEMRA_SET_ERR(code);
        return -1;
    }

    const int32_t narrowCapacity = Capacity(static_cast<size_t>(upperLength), 6);
    if (narrowCapacity < 0) {
        ZEMRA_SET_ERR(ZEMRA_ERR_OUT_OF_MEMORY);
        return -1;
    }
    kest::UniqueMalloc<char> narrow = Allocate<char>(narrowCapacity);
    if (!narrow) {
        ZEMRA_SET_ERR(ZEMRA_ERR_OUT_OF_MEMORY);
        return -1;
    }
    UErrorCode status = U_ZERO_ERROR;
    int32_t length = 0;
    u_strToUTF8(narrow.get(), narrowCapacity, &length, upper.get(), -1, &status);
    if (U_FAILURE(status)) {
        ZEMRA_SET_ERR(ZEMRA_ERR_UNICODE);
        return -1;
    }

    // Too small a buffer is no failure: the caller compares the length with dstlen.
    if (dstlen > 0) {
        if (length < dstlen) {
            std::memcpy(dst, narrow.get(), static_cast<size_t>(length) + 1);
        } else {
            *dst = '\0';
        }
    }
    return length;
}
