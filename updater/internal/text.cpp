#include "internal/text.h"

#include <cstdio>

namespace updt {

std::string FormatV(size_t cap, const char *fmt, va_list args)
{
    va_list again;
    va_copy(again, args);
    const int length = vsnprintf(nullptr, 0, fmt, args);
    std::string text;
    if (length > 0 && cap > 0) {
        const size_t kept = static_cast<size_t>(length) < cap ? static_cast<size_t>(length) : cap - 1;
        text.resize(static_cast<size_t>(length) + 1);
        vsnprintf(text.data(), text.size(), fmt, again);
        text.resize(kept);
    }
    va_end(again);
    return text;
}

std::string Format(const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    std::string text = FormatV(SIZE_MAX, fmt, args);
    va_end(args);
    return text;
}

std::string FormatAtMost(size_t cap, const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    std::string text = FormatV(cap, fmt, args);
    va_end(args);
    return text;
}

std::string CommandLine(const char *const argv[], const char *szOutPath)
{
    std::string line;
    for (int i = 0; argv != nullptr && argv[i] != nullptr; ++i) {
        if (i > 0) line += ' ';
        line += argv[i];
    }
    if (szOutPath != nullptr) {
        line += " > ";
        line += szOutPath;
    }
    return line;
}

}  // namespace updt
