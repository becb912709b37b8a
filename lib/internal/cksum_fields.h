// Fields of the checksum list and of the checksum output: runs of characters other than blank,
// newline and NUL, separated by blanks (space or TAB), each with a maximum length.
#pragma once
#include <cstddef>
#include <string>

namespace kest {

inline constexpr size_t kCksumFieldMax = 15;
// A file name is a path relative to the list's directory, limited like the path it makes there.
inline constexpr size_t kCksumNameMax = 255;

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

// A data line's fields in their order: the checksum program's two words (checksum and size), the
// file's name, then the spot check's two numbers (size plus offset, and the sum).
struct CksumDataLine {
    std::string cksum;
    std::string size;
    std::string name;
    std::string position;
    std::string sum;
    bool nameCut = false;  // the name field ran on past kCksumNameMax
};

// Reads a data line's fields up to the end of the line (newline or NUL). The number of fields read,
// 0 to 5: a complete data line has all five.
inline int CksumReadDataLine(const char *line, CksumDataLine &out)
{
    const char *cursor = line;
    if (!CksumNextField(cursor, kCksumFieldMax, out.cksum)) return 0;
    if (!CksumNextField(cursor, kCksumFieldMax, out.size)) return 1;
    if (!CksumNextField(cursor, kCksumNameMax, out.name)) return 2;
    out.nameCut = *cursor != '\0' && *cursor != '\n' && !CksumIsBlank(*cursor);
    if (!CksumNextField(cursor, kCksumFieldMax, out.position)) return 3;
    if (!CksumNextField(cursor, kCksumFieldMax, out.sum)) return 4;
    return 5;
}

}  // namespace kest
