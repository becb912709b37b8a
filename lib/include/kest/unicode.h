// Case-insensitive handling of UTF-8 text through ICU (root locale).
#pragma once
#include <unicode/ucol.h>
#include <unicode/utypes.h>

// Upper-cases src; copies it to dst when it fits with its NUL (else dst gets ""). Returns the
// upper-cased length in bytes, or -1. dstlen 0 (dst may be null) asks for the length only.
int ZEMRAUnicodeUtf8StrUpper(const char *src, char *dst, int dstlen);
// Upper-cases src into the heap buffer *dst of capacity units, growing it (and updating *dst) when
// the result does not fit. Returns the length in units, or -1.
int ZEMRAUnicodeUtf16StrUpper(const UChar *src, UChar **dst, int capacity);
// -1, 0 or 1 by root-locale collation of the upper-cased texts; -2 on error.
int ZEMRAUnicodeUtf8StrCaseCmp(const char *a, const char *b);
// The process's collator, opened on first use and never closed; null when it cannot be opened.
UCollator *ZEMRAUnicodeOpenCollator();
