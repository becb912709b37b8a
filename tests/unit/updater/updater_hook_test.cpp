// Update hooks: each action in a child of its own, its exit code or a signal as the hook's result,
// the version bound against the installed build, and hard and soft hooks in pre and post tables.
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <optional>
#include <seccomp.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <syslog.h>
#include <unistd.h>
#include <vector>

#include "child_process.h"
#include "test_support.h"
#include "updater_hook.h"

namespace {

using kest::test::LogCapture;
using kest::test::ReadFile;
using kest::test::RunInChild;
using kest::test::TempDir;
using kest::test::WriteFile;

// Actions run in children: what they did comes back through this file, one letter per action run.
std::string gMarks;

void Mark(char name)
{
    const int fd = open(gMarks.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd < 0) return;
    ssize_t written = write(fd, &name, 1);
    (void)written;
    close(fd);
}

std::string Marks()
{
    struct stat st {};
    return stat(gMarks.c_str(), &st) == 0 ? ReadFile(gMarks) : "";
}

template <char Name, int Result>
int Act()
{
    Mark(Name);
    return Result;
}

template <char Name, int Signal>
int Die()
{
    Mark(Name);
    raise(Signal);
    return 0;
}

// The messages logged, each without its "updater_hook.cpp:LINE " prefix; a message from another
// source or at another priority is kept whole behind a tag.
std::vector<std::string> HookMessages(const LogCapture &log)
{
    std::vector<std::string> out;
    for (const auto &[prio, text] : log.messages()) {
        const std::optional<std::string> rest = kest::test::AfterSourcePrefix(text, "updater_hook.cpp");
        if (prio == LOG_ERR && rest) {
            out.push_back(*rest);
        } else {
            out.push_back("<" + std::to_string(prio) + "> " + text);
        }
    }
    return out;
}

std::string Join(const std::vector<std::string> &lines)
{
    std::string out;
    for (const auto &line : lines) out += line + "\n";
    return out;
}

class Hooks : public testing::Test {
protected:
    void SetUp() override { gMarks = dir_ / "marks"; }
    TempDir dir_;
};

// ---- one action in a child ----------------------------------------------------------------------

struct ActionCase {
    const char *name;
    UPDT_HOOK_ACTION action;
    int result;
};

void PrintTo(const ActionCase &c, std::ostream *os) { *os << c.name; }

// clang-format off
const ActionCase kActionCases[] = {
    {"success", Act<'a', 0>, 0},
    {"failure_code", Act<'a', 3>, 3},
    {"highest_code", Act<'a', 255>, 255},
    {"minus_one_keeps_its_low_byte", Act<'a', -1>, 255},
    {"only_the_low_byte_survives", Act<'a', 259>, 3},
    {"failure_with_a_zero_low_byte_is_no_success", Act<'a', 256>, 1},
    {"negative_failure_with_a_zero_low_byte", Act<'a', -512>, 1},
    {"killed", Die<'a', SIGKILL>, -1},
    {"terminated", Die<'a', SIGTERM>, -1},
    {"user_signal", Die<'a', SIGUSR1>, -1},
};
// clang-format on

class HookAction : public Hooks, public testing::WithParamInterface<ActionCase> {};

TEST_P(HookAction, ReturnsTheChildsExitCodeOrMinusOneForASignal)
{
    const ActionCase &c = GetParam();
    LogCapture log;
    EXPECT_EQ(UPDTHookRunAction(c.action), c.result);
    // The parent has waited: the action has run, once.
    EXPECT_EQ(Marks(), "a");
    EXPECT_EQ(Join(HookMessages(log)), "");
}

INSTANTIATE_TEST_SUITE_P(Cases, HookAction, testing::ValuesIn(kActionCases),
                         [](const auto &info) { return std::string(info.param.name); });

pid_t gParentPid;
int gTouched;

// 0 when it runs in another process with every standard stream on "/dev/null", else which check failed.
int ProbeChild()
{
    gTouched = 1;
    if (getpid() == gParentPid) return 10;
    struct stat null {};
    if (stat("/dev/null", &null) != 0) return 11;
    for (int fd = 0; fd <= 2; ++fd) {
        struct stat st {};
        if (fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode) || st.st_rdev != null.st_rdev) return 20 + fd;
    }
    return 0;
}

TEST_F(Hooks, ActionRunsInAChildOnDevNullAndChangesNothingInTheUpdater)
{
    gParentPid = getpid();
    gTouched = 0;
    EXPECT_EQ(UPDTHookRunAction(ProbeChild), 0);
    EXPECT_EQ(gTouched, 0);
}

void IgnoreAlarm(int) {}

TEST_F(Hooks, WaitInterruptedBySignalsStillGetsTheExitCode)
{
    const std::string verdict = RunInChild([] {
        struct sigaction sa {};
        sa.sa_handler = IgnoreAlarm;  // no SA_RESTART: the wait is interrupted
        sigaction(SIGALRM, &sa, nullptr);
        const struct itimerval every20ms = {{0, 20000}, {0, 20000}};
        setitimer(ITIMER_REAL, &every20ms, nullptr);
        const int result = UPDTHookRunAction([] {
            usleep(200000);
            return 6;
        });
        const struct itimerval off {
        };
        setitimer(ITIMER_REAL, &off, nullptr);
        return result == 6 ? std::string() : "result " + std::to_string(result);
    });
    EXPECT_EQ(verdict, "");
}

TEST_F(Hooks, ChildThatCannotBeWaitedForIsAFailure)
{
    const std::string verdict = RunInChild([] {
        // Ignored SIGCHLD: the kernel reaps the child and waitpid fails with ECHILD.
        signal(SIGCHLD, SIG_IGN);
        LogCapture log;
        const int result = UPDTHookRunAction(Act<'a', 5>);
        kest::test::Verdict v;
        v.Check(result == -1, "result " + std::to_string(result));
        v.Check(Marks() == "a", "marks " + Marks());
        v.Check(log.Contains("failed to wait for hook action", LOG_ERR), "log " + log.Dump());
        return v.str();
    });
    EXPECT_EQ(verdict, "");
}

// Makes every fork of this process fail with EAGAIN.
bool FailForks()
{
    scmp_filter_ctx filter = seccomp_init(SCMP_ACT_ALLOW);
    if (filter == nullptr) return false;
    bool loaded = seccomp_rule_add(filter, SCMP_ACT_ERRNO(EAGAIN), SCMP_SYS(clone), 0) == 0 &&
                  seccomp_rule_add(filter, SCMP_ACT_ERRNO(EAGAIN), SCMP_SYS(clone3), 0) == 0 &&
                  seccomp_rule_add(filter, SCMP_ACT_ERRNO(EAGAIN), SCMP_SYS(fork), 0) == 0 &&
                  seccomp_rule_add(filter, SCMP_ACT_ERRNO(EAGAIN), SCMP_SYS(vfork), 0) == 0 &&
                  seccomp_load(filter) == 0;
    seccomp_release(filter);
    return loaded;
}

TEST_F(Hooks, FailedForkFailsTheHookWithoutRunningIt)
{
    const std::string verdict = RunInChild([] {
        if (!FailForks()) return std::string("cannot install the filter");
        LogCapture log;
        const UPDT_HOOK hook = {0, Act<'a', 0>, UPDT_HOOK_TYPE_HARD};
        const int result = UPDTHookExecute(&hook, 7300);
        kest::test::Verdict v;
        v.Check(result == -1, "result " + std::to_string(result));
        v.Check(Marks().empty(), "marks " + Marks());
        const std::vector<std::string> messages = HookMessages(log);
        v.Check(messages.size() == 3 && messages[1] == "fork failed" && messages[2] == "failed to execute action: 0",
                "log " + log.Dump());
        return v.str();
    });
    EXPECT_EQ(verdict, "");
}

TEST_F(Hooks, NoopSucceedsInAChild)
{
    EXPECT_EQ(UPDTHookNoop(), 0);
    EXPECT_EQ(UPDTHookRunAction(UPDTHookNoop), 0);
}

// ---- one hook against the installed build -------------------------------------------------------

struct HookExecuteCase {
    const char *name;
    uint32_t version;
    uint32_t build;
    UPDT_HOOK_ACTION action;
    int result;
    const char *marks;
    std::vector<std::string> log;
};

void PrintTo(const HookExecuteCase &c, std::ostream *os) { *os << c.name; }

// clang-format off
const HookExecuteCase kExecuteCases[] = {
    {"every_build_hook_on_build_0", 0, 0, Act<'a', 0>, 0, "a", {}},
    {"every_build_hook_on_the_highest_build", 0, 0xFFFFFFFFu, Act<'a', 0>, 0, "a", {}},
    {"every_build_hook_failing", 0, 7300, Act<'a', 3>, 3, "a", {"failed to execute action: 0"}},
    {"every_build_hook_killed", 0, 7300, Die<'a', SIGKILL>, -1, "a", {"failed to execute action: 0"}},
    {"version_equal_to_the_build", 10, 10, Act<'a', 0>, 0, "a", {"execute hook action for version: 10"}},
    {"version_above_the_build", 10, 9, Act<'a', 0>, 0, "a", {"execute hook action for version: 10"}},
    {"version_above_build_0", 10, 0, Act<'a', 0>, 0, "a", {"execute hook action for version: 10"}},
    {"version_below_the_build_is_skipped", 10, 11, Act<'a', 3>, 0, "", {}},
    {"negative_build_skips_versioned_hooks", 10, static_cast<uint32_t>(-5), Act<'a', 3>, 0, "", {}},
    {"versions_compare_unsigned", 0x80000000u, 7300, Act<'a', 0>, 0, "a",
     {"execute hook action for version: -2147483648"}},
    {"versioned_hook_failing", 5, 1, Act<'a', 7>, 7, "a",
     {"execute hook action for version: 5", "failed to execute action: 5"}},
    {"versioned_hook_killed", 5, 5, Die<'a', SIGTERM>, -1, "a",
     {"execute hook action for version: 5", "failed to execute action: 5"}},
    {"failure_with_a_zero_low_byte", 0, 7300, Act<'a', 256>, 1, "a", {"failed to execute action: 0"}},
};
// clang-format on

class HookExecute : public Hooks, public testing::WithParamInterface<HookExecuteCase> {};

TEST_P(HookExecute, RunsWhenTheVersionAdmitsTheBuild)
{
    const HookExecuteCase &c = GetParam();
    const UPDT_HOOK hook = {c.version, c.action, UPDT_HOOK_TYPE_HARD};
    LogCapture log;
    EXPECT_EQ(UPDTHookExecute(&hook, c.build), c.result);
    EXPECT_EQ(Marks(), c.marks);
    EXPECT_EQ(Join(HookMessages(log)), Join(c.log));
}

INSTANTIATE_TEST_SUITE_P(Cases, HookExecute, testing::ValuesIn(kExecuteCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(Hooks, NullHookIsABadParameter)
{
    LogCapture log;
    EXPECT_EQ(UPDTHookExecute(nullptr, 0), -1);
    EXPECT_EQ(Join(HookMessages(log)), "bad parameter\n");
}

// ---- whole tables -------------------------------------------------------------------------------

constexpr int32_t kHard = UPDT_HOOK_TYPE_HARD;

struct TableCase {
    const char *name;
    std::vector<UPDT_HOOK> rows;  // the end row is added
    int kind;
    uint32_t build;
    int result;
    const char *marks;
    std::vector<std::string> log;
};

void PrintTo(const TableCase &c, std::ostream *os) { *os << c.name; }

// clang-format off
const TableCase kTableCases[] = {
    {"pre_empty_table", {}, UPDT_HOOK_KIND_PRE, 7300, 0, "", {}},
    {"post_empty_table", {}, UPDT_HOOK_KIND_POST, 7300, 0, "", {}},
    {"pre_all_succeed_in_order",
     {{0, Act<'a', 0>, kHard}, {0, Act<'b', 0>, 1}, {0, Act<'c', 0>, kHard}},
     UPDT_HOOK_KIND_PRE, 7300, 0, "abc", {}},
    {"pre_hard_failure_stops_the_run",
     {{0, Act<'a', 0>, 1}, {0, Act<'b', 3>, kHard}, {0, Act<'c', 0>, kHard}},
     UPDT_HOOK_KIND_PRE, 7300, 3, "ab",
     {"failed to execute action: 0", "upgrade flow is interruptted by hard type pre-hook, err=3"}},
    {"pre_hard_hook_killed_stops_the_run",
     {{0, Die<'a', SIGKILL>, kHard}, {0, Act<'b', 0>, kHard}},
     UPDT_HOOK_KIND_PRE, 7300, -1, "a",
     {"failed to execute action: 0", "upgrade flow is interruptted by hard type pre-hook, err=-1"}},
    {"pre_hard_failure_with_the_highest_code",
     {{7400, Act<'a', 255>, kHard}},
     UPDT_HOOK_KIND_PRE, 7300, 255, "a",
     {"execute hook action for version: 7400", "failed to execute action: 7400",
      "upgrade flow is interruptted by hard type pre-hook, err=255"}},
    {"pre_soft_failures_go_on",
     {{0, Act<'a', 4>, 1}, {0, Die<'b', SIGTERM>, 0}, {3, Act<'c', 9>, 3}, {0, Act<'d', 0>, kHard}},
     UPDT_HOOK_KIND_PRE, 2, 0, "abcd",
     {"failed to execute action: 0", "failed to execute action: 0", "execute hook action for version: 3",
      "failed to execute action: 3"}},
    {"pre_skipped_hard_hook_does_not_stop_the_run",
     {{10, Act<'a', 3>, kHard}, {0, Act<'b', 0>, kHard}},
     UPDT_HOOK_KIND_PRE, 11, 0, "b", {}},
    {"post_failures_of_any_type_go_on",
     {{5, Act<'a', 4>, kHard}, {0, Die<'b', SIGKILL>, 1}, {0, Act<'c', 0>, kHard}},
     UPDT_HOOK_KIND_POST, 5, 0, "abc",
     {"execute hook action for version: 5", "failed to execute action: 5", "post-hook of version 5 failed, err=4",
      "failed to execute action: 0", "post-hook of version 0 failed, err=-1"}},
    {"any_other_kind_runs_as_post",
     {{0, Act<'a', 3>, kHard}, {0, Act<'b', 0>, kHard}},
     7, 7300, 0, "ab",
     {"failed to execute action: 0", "post-hook of version 0 failed, err=3"}},
    {"post_skips_by_version",
     {{9, Act<'a', 3>, kHard}, {10, Act<'b', 0>, kHard}},
     UPDT_HOOK_KIND_POST, 10, 0, "b", {"execute hook action for version: 10"}},
};
// clang-format on

class HookTable : public Hooks, public testing::WithParamInterface<TableCase> {};

TEST_P(HookTable, RunsEveryRowUntilAHardPreHookFails)
{
    const TableCase &c = GetParam();
    std::vector<UPDT_HOOK> table = c.rows;
    table.push_back({0, nullptr, 0});
    LogCapture log;
    EXPECT_EQ(updt::HookRunTable(table.data(), c.kind, c.build), c.result);
    EXPECT_EQ(Marks(), c.marks);
    EXPECT_EQ(Join(HookMessages(log)), Join(c.log));
}

INSTANTIATE_TEST_SUITE_P(Cases, HookTable, testing::ValuesIn(kTableCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(HookTables, PreRunsOneHardEveryBuildNoopAndPostIsEmpty)
{
    EXPECT_EQ(gPreHookTable[0].version, 0u);
    EXPECT_EQ(gPreHookTable[0].action, &UPDTHookNoop);
    EXPECT_EQ(gPreHookTable[0].type, UPDT_HOOK_TYPE_HARD);
    EXPECT_EQ(gPreHookTable[1].action, nullptr);
    EXPECT_EQ(gPostHookTable[0].action, nullptr);
}

// ---- the installed build ------------------------------------------------------------------------

struct BuildCase {
    const char *name;
    const char *content;  // null: no file
    uint32_t build;
    bool logged;
};

void PrintTo(const BuildCase &c, std::ostream *os) { *os << c.name; }

// clang-format off
const BuildCase kBuildCases[] = {
    {"plain", "majorversion=\"5\"\nbuildnumber=\"7300\"\n", 7300, false},
    {"unquoted", "buildnumber=42\n", 42, false},
    {"first_line_decides", "buildnumber=10\nbuildnumber=20\n", 10, false},
    {"leading_digits", "buildnumber=\"12ab\"\n", 12, false},
    {"no_digits", "buildnumber=\"beta\"\n", 0, false},
    {"negative", "buildnumber=-5\n", 4294967291u, false},
    {"fifteen_characters_fit", "buildnumber=000000000007300\n", 7300, false},
    {"sixteen_characters_do_not_fit", "buildnumber=0000000000007300\n", 0, true},
    {"no_key", "majorversion=\"5\"\n", 0, false},
    {"empty_value", "buildnumber=\n", 0, false},
    {"no_file", nullptr, 0, true},
};
// clang-format on

class HookBuild : public Hooks, public testing::WithParamInterface<BuildCase> {};

TEST_P(HookBuild, ReadsTheBuildNumberOrZero)
{
    const BuildCase &c = GetParam();
    const std::string path = dir_ / "VERSION";
    if (c.content) WriteFile(path, c.content);
    LogCapture log;
    EXPECT_EQ(updt::HookBuildNumber(path.c_str()), c.build);
    EXPECT_EQ(Join(HookMessages(log)), c.logged ? "Failed to get buildnum from " + path + "\n" : "");
}

INSTANTIATE_TEST_SUITE_P(Cases, HookBuild, testing::ValuesIn(kBuildCases),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
