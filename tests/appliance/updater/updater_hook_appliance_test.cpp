// The hook runs of "-k pre" and "-k post" on an appliance: the installed build from
// "/etc.defaults/VERSION", the one hard pre-hook run in a child, and nothing run after an update.
#include <cctype>
#include <cerrno>
#include <optional>
#include <sys/syscall.h>
#include <syslog.h>
#include <unistd.h>

#include "updater_appliance_fixture.h"
#include "updater_hook.h"

namespace {

using kest::sim::ApplianceSpec;
using kest::test::ApplianceTest;
using kest::test::Inside;
using kest::test::LogCapture;

// The messages logged, one a line, each without its "updater_hook.cpp:LINE " prefix; a message of
// another source or priority is kept whole behind a tag.
std::string HookMessages(const LogCapture &log)
{
    std::string out;
    for (const auto &[prio, text] : log.messages()) {
        const std::optional<std::string> rest = kest::test::AfterSourcePrefix(text, "updater_hook.cpp");
        if (prio == LOG_ERR && rest) {
            out += *rest + "\n";
        } else if (prio == LOG_ERR && text.rfind("proc_fork_close_io.cpp:", 0) == 0) {
            out += "<library fork error>\n";
        } else {
            out += "<" + std::to_string(prio) + "> " + text + "\n";
        }
    }
    return out;
}

enum class VersionFile { Default, LongBuild, NoDigits, NoKey, Missing };

struct RunAllCase {
    const char *name;
    int kind;
    VersionFile version;
    bool forksFail;
    int result;
    const char *log;
};

void PrintTo(const RunAllCase &c, std::ostream *os) { *os << c.name; }

// clang-format off
const RunAllCase kRunAllCases[] = {
    {"pre_runs_the_noop_quietly", UPDT_HOOK_KIND_PRE, VersionFile::Default, false, 0, ""},
    {"post_runs_nothing", UPDT_HOOK_KIND_POST, VersionFile::Default, false, 0, ""},
    {"pre_with_a_failed_fork_holds_the_update_back", UPDT_HOOK_KIND_PRE, VersionFile::Default, true, -1,
     "<library fork error>\n"
     "fork failed\n"
     "failed to execute action: 0\n"
     "upgrade flow is interruptted by hard type pre-hook, err=-1\n"},
    {"post_forks_nothing", UPDT_HOOK_KIND_POST, VersionFile::Default, true, 0, ""},
    {"pre_with_an_unreadable_build", UPDT_HOOK_KIND_PRE, VersionFile::LongBuild, false, 0,
     "Failed to get buildnum from /etc.defaults/VERSION\n"},
    {"post_with_an_unreadable_build", UPDT_HOOK_KIND_POST, VersionFile::LongBuild, false, 0,
     "Failed to get buildnum from /etc.defaults/VERSION\n"},
    {"pre_without_a_version_file", UPDT_HOOK_KIND_PRE, VersionFile::Missing, false, 0,
     "Failed to get buildnum from /etc.defaults/VERSION\n"},
    {"pre_with_a_build_of_no_digits", UPDT_HOOK_KIND_PRE, VersionFile::NoDigits, false, 0, ""},
    {"pre_without_a_build", UPDT_HOOK_KIND_PRE, VersionFile::NoKey, false, 0, ""},
};
// clang-format on

class HookRunAll : public ApplianceTest, public testing::WithParamInterface<RunAllCase> {};

TEST_P(HookRunAll, ResultAndMessagesOfTheRun)
{
    const RunAllCase &c = GetParam();
    ApplianceSpec setup;
    switch (c.version) {
    case VersionFile::Default:
    case VersionFile::Missing: break;
    case VersionFile::LongBuild: setup.SetVersion("buildnumber", "0000000000007300"); break;
    case VersionFile::NoDigits: setup.SetVersion("buildnumber", "beta"); break;
    case VersionFile::NoKey: setup.system.version.Erase("buildnumber"); break;
    }
    if (c.forksFail) {
        setup.faults = {{SYS_clone, EAGAIN}, {SYS_clone3, EAGAIN}, {SYS_fork, EAGAIN}, {SYS_vfork, EAGAIN}};
    }
    kest::sim::Result r = Inside(setup, [&c] {
        if (c.version == VersionFile::Missing) {
            ASSERT_EQ(unlink("/etc.defaults/VERSION"), 0);
        }
        LogCapture log;
        EXPECT_EQ(UPDTHookRunAll(c.kind), c.result);
        EXPECT_EQ(HookMessages(log), c.log);
    });
    EXPECT_TRUE(r.error.empty()) << r.Describe();
}

INSTANTIATE_TEST_SUITE_P(Cases, HookRunAll, testing::ValuesIn(kRunAllCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(ApplianceTest, HardPreHookFailureReachesTheSystemLog)
{
    ApplianceSpec setup;
    setup.faults = {{SYS_clone, EAGAIN}, {SYS_clone3, EAGAIN}, {SYS_fork, EAGAIN}, {SYS_vfork, EAGAIN}};
    kest::sim::Result r = Inside(setup, [] { EXPECT_EQ(UPDTHookRunAll(UPDT_HOOK_KIND_PRE), -1); });
    EXPECT_TRUE(r.error.empty()) << r.Describe();
    // LOG_ERR of the default facility.
    bool found = false;
    size_t start = 0;
    while (start < r.syslog.size()) {
        size_t end = r.syslog.find('\n', start);
        if (end == std::string::npos) end = r.syslog.size();
        const std::string line = r.syslog.substr(start, end - start);
        const size_t file = line.find("updater_hook.cpp:");
        found = found || (line.rfind("<11>", 0) == 0 && file != std::string::npos &&
                          kest::test::AfterSourcePrefix(line.substr(file), "updater_hook.cpp") ==
                              "upgrade flow is interruptted by hard type pre-hook, err=-1");
        start = end + 1;
    }
    EXPECT_TRUE(found) << r.syslog;
}

}  // namespace
