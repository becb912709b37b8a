// The caller's end of a program's output: a pipe whose reader ends, or a terminal that hangs up,
// when a stop signal reaches the process group; the program's writes fail from then on, and the
// tool exits with the program's status.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "build_paths.h"
#include "child_process.h"
#include "test_support.h"

namespace {

using kest::test::Ran;
using kest::test::RunProgram;
using kest::test::TempDir;

struct TerminalEndCase {
    const char *name;
    const char *kind;    // "pipe" or "pty"
    const char *signal;  // sent to the process group by the program
    bool gone;           // the program's writes fail afterwards
};

void PrintTo(const TerminalEndCase &c, std::ostream *os) { *os << c.name; }

class TerminalTool : public testing::TestWithParam<TerminalEndCase> {};

TEST_P(TerminalTool, TheEndGoesAwayOnTheSignalsThatEndIt)
{
    const TerminalEndCase &c = GetParam();
    TempDir dir;
    const std::string seen = dir.path() + "/seen";
    // The program outlives the signal and writes until a write fails (at most 40 writes).
    const std::string script = std::string("trap '' INT QUIT TERM HUP PIPE; echo before; kill -") + c.signal +
                               " 0; i=0; while [ $i -lt 40 ]; do /bin/echo probe 2>/dev/null || { echo gone > " + seen +
                               "; exit 3; }; i=$((i+1)); sleep 0.02; done; echo there > " + seen;
    // A session of its own, so that "kill 0" reaches the tool and the program alone.
    const Ran ran = RunProgram({"/usr/bin/setsid", "-w", KEST_SIM_TERMINAL, c.kind, "/bin/sh", "-c", script});
    EXPECT_EQ(std::string(c.gone ? "gone\n" : "there\n"), kest::test::ReadFile(seen.c_str()));
    EXPECT_EQ(c.gone ? 3 : 0, ran.exit_code) << ran.err;
    EXPECT_EQ(0u, ran.out.find("before")) << "what came before the signal is shown: " << ran.out;
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Cases, TerminalTool,
    testing::Values(TerminalEndCase{"PipeReaderEndsOnInt", "pipe", "INT", true},
                    TerminalEndCase{"PipeReaderEndsOnTerm", "pipe", "TERM", true},
                    TerminalEndCase{"PipeReaderEndsOnHup", "pipe", "HUP", true},
                    TerminalEndCase{"PipeReaderEndsOnQuit", "pipe", "QUIT", true},
                    TerminalEndCase{"TerminalStaysOnQuit", "pty", "QUIT", false},
                    TerminalEndCase{"TerminalHangsUpOnHup", "pty", "HUP", true},
                    TerminalEndCase{"TerminalStaysOnInt", "pty", "INT", false},
                    TerminalEndCase{"TerminalStaysOnTerm", "pty", "TERM", false}),
    [](const testing::TestParamInfo<TerminalEndCase> &info) { return std::string(info.param.name); });
// clang-format on

TEST(TerminalToolCommandLine, TheProgramsStatusIsTheToolsAndAWrongKindIsRefused)
{
    EXPECT_EQ(7, RunProgram({KEST_SIM_TERMINAL, "pipe", "/bin/sh", "-c", "exit 7"}).exit_code);
    EXPECT_EQ(128 + 9, RunProgram({KEST_SIM_TERMINAL, "pty", "/bin/sh", "-c", "kill -KILL $$"}).exit_code);
    EXPECT_EQ(127, RunProgram({KEST_SIM_TERMINAL, "pipe", "/no/such/program"}).exit_code);
    const Ran refused = RunProgram({KEST_SIM_TERMINAL, "socket", "/bin/true"});
    EXPECT_EQ(2, refused.exit_code);
    EXPECT_NE(std::string::npos, refused.err.find("usage: sim-terminal")) << refused.err;
}

}  // namespace
