// Small string helpers the engines share.
#pragma once
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string>

namespace updt {

// A table's text for a message: a row without one prints as empty.
inline const char *OrEmpty(const char *text) { return text != nullptr ? text : ""; }

// printf into a string of whatever length the text has; empty on a format error.
std::string Format(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// The same, cut to at most cap - 1 characters, as snprintf into a buffer of cap bytes cuts it: for
// texts whose readers keep them in such buffers.
std::string FormatAtMost(size_t cap, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
std::string FormatV(size_t cap, const char *fmt, va_list args);

// The command line an argument vector stands for, for the log ("a b c", then " > out" when its
// output goes to a file).
std::string CommandLine(const char *const argv[], const char *szOutPath = nullptr);

}  // namespace updt
