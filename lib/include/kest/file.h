// Small file helpers: filtered directory listings, line matching, touching a file, regular-file test.
#pragma once
#include "kest/list.h"

// One flags word serves the listing and the matcher; the listing hands its flags on to the matcher,
// so the bits never overlap.
enum {
    ZEMRA_MATCH_PREFIX = 0x02,   // the pattern must start the line
    ZEMRA_MATCH_SUFFIX = 0x04,   // the pattern must end the line (before its last newline)
    ZEMRA_ENUM_DIR = 0x40,       // list directories
    ZEMRA_ENUM_REG = 0x80,       // list regular files
    ZEMRA_MATCH_NOCASE = 0x400,  // compare the Unicode upper-case forms
};

// Appends the names of dir's entries of the chosen kinds (both when neither bit is set) that match
// pattern (null: every name) to *list. Returns the list's count afterwards, or -1 (the list is then
// as it was before the call).
int ZEMRAFileEnumDir(const char *dir, const char *pattern, STR_LIST **list, int flags);
// 1 when line matches pattern as prefix, suffix or substring; 0 when not or on error.
// Lines starting with "#" or ";" never match.
int ZEMRAFileLineMatch(const char *line, const char *pattern, int flags);
// 0 when a regular file is at path or an empty one was created there, else -1.
int ZEMRAFileTouch(const char *path);
// 1 when path names a regular file (symbolic links followed), else 0.
int ZEMRAFileIsReg(const char *path);
