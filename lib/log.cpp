#include "kest/log.h"

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <string>

namespace {
std::atomic<ZEMRA_LOG_SINK> gSink{nullptr};
}

ZEMRA_LOG_SINK ZEMRALogSinkSet(ZEMRA_LOG_SINK sink) { return gSink.exchange(sink); }

void ZEMRALog(int prio, const char *fmt, ...)
{
    const int savedErrno = errno;
    char small[1024];
    std::string text;
    va_list ap;
    va_start(ap, fmt);
    const int n = vsnprintf(small, sizeof(small), fmt, ap);
    va_end(ap);
    if (n < 0) {
        text = fmt;
    } else if (static_cast<size_t>(n) < sizeof(small)) {
        text.assign(small, static_cast<size_t>(n));
    } else {
        // %m must expand to the caller's errno on the second pass too.
        text.resize(static_cast<size_t>(n) + 1);
        errno = savedErrno;
        va_start(ap, fmt);
        vsnprintf(text.data(), text.size(), fmt, ap);
        va_end(ap);
        text.resize(static_cast<size_t>(n));
    }
    syslog(prio, "%s", text.c_str());
    if (ZEMRA_LOG_SINK sink = gSink.load()) {
        sink(prio, text.c_str());
    }
    errno = savedErrno;
}
