// Linked into every fuzz target.
#include <syslog.h>

namespace {

// The code under test logs its failures to syslog, and fuzzing makes it fail on purpose thousands of
// times a second: a mask without any priority in it keeps all of that out of this machine's log.
struct QuietSyslog {
    QuietSyslog() { setlogmask(1 << 8); }
} gQuietSyslog;

}  // namespace
