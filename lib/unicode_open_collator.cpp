#include "kest/err.h"
#include "kest/unicode.h"

namespace {
// One collator for the process, opened on first use and never closed. A failed open is tried again
// by the next caller.
UCollator *gCollator = nullptr;
}  // namespace

UCollator *ZEMRAUnicodeOpenCollator()
{
    if (gCollator != nullptr) return gCollator;
    UErrorCode status = U_ZERO_ERROR;
    UCollator *collator = ucol_open("", &status);
    if (U_FAILURE(status) && collator != nullptr) {
        ucol_close(collator);
        collator = nullptr;
    }
    gCollator = collator;
    if (gCollator == nullptr) ZEMRA_SET_ERR(ZEMRA_ERR_OPEN);
    return gCollator;
}
