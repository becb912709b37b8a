// Every diagnostic of the library and the updater goes through ZEMRALog, which calls syslog.
// A sink can be installed to see the same formatted messages (the tests read them there).
#pragma once
#include <syslog.h>

// Formats like printf (with glibc's %m) and hands the text to syslog(prio, "%s", text); errno is kept.
void ZEMRALog(int prio, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

using ZEMRA_LOG_SINK = void (*)(int prio, const char *message);
// Installs a sink that receives every message besides syslog; null removes it. Returns the previous one.
ZEMRA_LOG_SINK ZEMRALogSinkSet(ZEMRA_LOG_SINK sink);

// The usual prefixes: "%s:%d " (source file and line) and "%s:%d(%s) " (with the function's name).
#define ZEMRA_LOG(prio, fmt, ...) ZEMRALog((prio), "%s:%d " fmt, __FILE__, __LINE__, ##__VA_ARGS__)
#define ZEMRA_LOG_ERR(fmt, ...)   ZEMRA_LOG(LOG_ERR, fmt, ##__VA_ARGS__)
