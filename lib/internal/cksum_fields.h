// Fields of the checksum list and of the checksum output: runs of characters other than blank,
// newline and NUL, separated by blanks (space or TAB), each with a maximum length.
#pragma once
#include <cstddef>
#include <string>

namespace kest {

inline constexpr size_t kCksumFieldMax = 15;

inline bool CksumIsBlank(char c) { return c == ' ' || c == '\t'; }

// Skips blanks, then takes at most `max` characters of the run that starts there; a longer run is
// cut, and its rest is where the next field starts. False when no field is left on the line.
inline bool CksumNextField(const char *&cursor, size_t max, std::string &field)
{
    while (CksumIsBlank(*cursor)) ++cursor;
    const char *start = cursor;
    while (static_cast<size_t>(cursor - start) < max && *cursor != '\0' && *cursor != '\n' && !CksumIsBlank(*cursor))
        ++cursor;
    field.assign(start, cursor);
    return !field.empty();
}

}  // namespace kest
