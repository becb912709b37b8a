// key=value settings files ("/etc.defaults/VERSION", "/etc.defaults/kestinfo.conf", status files).
#pragma once

// Flags of ZEMRAFileGetKeyValue: the last line that carries the key decides instead of the first.
enum { ZEMRA_KV_LAST_MATCH = 0x1 };

// Value of key: its length plus one (copied into buf when that fits buflen), 0 when absent, -1 on error.
int ZEMRAFileGetKeyValue(const char *path, const char *key, char *buf, int buflen, int flags);
// Sets key to value, rewriting an existing file through a temporary file; 1, or -1 on error.
// fmt takes key and value as two "%s" (null means "%s=%s\n").
int ZEMRAFileSetKeyValue(const char *path, const char *key, const char *value, const char *fmt);
// 1 when the key's value equals expected ignoring case, 0 when not or on error, dflt when absent.
int ZEMRAFileCheckKeyValue(const char *path, const char *key, const char *expected, int dflt);
// 1 when the line carries the key (the line is changed in place), else 0.
int ZEMRAFileLineKeyMatch(char *line, const char *key);
// Next non-empty token of *cursor split at any of delimiters, or null.
char *ZEMRAStringSep(char **cursor, const char *delimiters);
// Trims blanks and one pair of enclosing double quotes from src into dst (or in place when dst is
// null or src). Returns the trimmed length, or -1.
int ZEMRAStringTrimSpace(char *src, char *dst);
