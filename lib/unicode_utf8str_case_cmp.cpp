#include "kest/err.h"
#include "kest/unicode.h"
#include "unicode_buffers.h"

using namespace kest::unicode;

int ZEMRAUnicodeUtf8StrCaseCmp(const char *a, const char *b)
{
    if (a == nullptr || b == nullptr) {
        ZEMRA_SET_ERR(ZEMRA_ERR_BAD_PARAMETER);
        return -2;
    }
    UCollator *collator = ZEMRAUnicodeOpenCollator();
    if (collator == nullptr) return -2;

    // Case is taken out by upper-casing both texts; the collator then orders what is left.
    kest::UniqueMalloc<UChar> upperA;
    kest::UniqueMalloc<UChar> upperB;
    int32_t lengthA = 0;
    int32_t lengthB = 0;
    int code = Utf8ToUpperUtf16(a, upperA, lengthA);
    if (code == 0) code = Utf8ToUpperUtf16(b, upperB, lengthB);
    if (code != 0) {
        if (code != kRecorded) ZEMRA_SET_ERR(code);
        return -2;
    }
    switch (ucol_strcoll(collator, upperA.get(), -1, upperB.get(), -1)) {
    case UCOL_LESS: return -1;
    case UCOL_GREATER: return 1;
    default: return 0;
    }
}
