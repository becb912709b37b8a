// Reading a decimal int as atoi and scanf's "%d" read one, without their undefined overflow.
#pragma once
#include <cctype>
#include <climits>

namespace kest {

enum class IntScan { Read, NoDigits, OutOfRange };

// Reads at `in` blanks, an optional sign and the decimal digits after them, moving `in` past what
// was read; *out is set only when a number was read. A value that does not fit an int is refused
// rather than overflowed.
inline IntScan ScanInt(const char *&in, int *out)
{
    while (isspace(static_cast<unsigned char>(*in))) ++in;
    bool negative = false;
    if (*in == '+' || *in == '-') negative = *in++ == '-';
    if (!isdigit(static_cast<unsigned char>(*in))) return IntScan::NoDigits;
    long long value = 0;
    for (; isdigit(static_cast<unsigned char>(*in)); ++in) {
        value = value * 10 + (*in - '0');
        if (value > static_cast<long long>(INT_MAX) + 1) return IntScan::OutOfRange;
    }
    if (negative) value = -value;
    if (value > INT_MAX || value < INT_MIN) return IntScan::OutOfRange;
    *out = static_cast<int>(value);
    return IntScan::Read;
}

}  // namespace kest
