// Checksum lists: a directory of update files carries "checksum.kest", one line per file with the
// output of "/usr/bin/cksum -o 3" and a spot check of a few bytes, optionally closed by a totals
// line. The operations return a code of kest/err.h (0 on success) and never record it.
#pragma once

// The list's name in the directory it describes.
inline constexpr const char *KEST_CKSUM_LIST_NAME = "checksum.kest";

// Verifies the directory against its list, accepting a list without its totals line.
// 0x3100 when the directory is null or empty.
int ZEMRACksumVerify(const char *szDir);

// Verifies the directory against "<dir>/checksum.kest". With bStrict the list must end with its
// totals line; otherwise a list whose data lines all pass verifies without it.
int ZEMRACksumVerifyDir(const char *szDir, int bStrict);

// Compares the first two words of the checksum output kept in "/tmp/cksum.tmp" with a list's
// checksum and size fields, as text. 0 on a match, 0x3800 on a mismatch, 0x0900 when the file
// cannot be opened.
int ZEMRACksumOutputCompare(const char *szCksum, const char *szSize);

// Classifies the file (without following a symbolic link) and sums up to four of its bytes.
// *pPosition on entry: negative for a random offset, else the file's size plus the offset; on
// success it holds the offset used, *pSum the sum and *pSize the size. On failure a code is
// returned and the outputs are left untouched.
int ZEMRACksumSpotCheck(const char *szPath, int *pPosition, int *pSum, int *pSize);

// 1 when the line (one line of a list, with or without its newline) is a data line whose file-name
// field, the third, is exactly szName; else 0, also for a comment or totals line ("#" first), a line
// of fewer fields, a name longer than a list may hold, and a null argument.
int ZEMRACksumLineNamesFile(const char *szLine, const char *szName);
