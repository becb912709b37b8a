#include "internal/child.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct EndCase {
    const char *name;
    const char *script;  // run by "/bin/sh -c"; null: a status of -1, a child that never ran
    bool succeeded;
    int shellStatus;
    int exitStatusOr255;
};

// The two numberings of a failure differ only for a child that a signal ended: a mount reports
// 128 plus the signal as a shell would, the reboot replacement and the bootloader copy report 255.
// Neither may turn a failure into 0.
TEST(ChildEnd, ReadsEachWayAChildEnds)
{
    const EndCase cases[] = {
        {"exit 0", "exit 0", true, 0, 0},
        {"exit 3", "exit 3", false, 3, 3},
        {"exit 255", "exit 255", false, 255, 255},
        {"killed by SIGKILL", "kill -9 $$", false, 137, 255},
        {"killed by SIGTERM", "kill -15 $$", false, 143, 255},
        {"never ran", nullptr, false, 255, 255},
    };
    for (const EndCase &c : cases) {
        int status = -1;
        if (c.script != nullptr) {
            const char *argv[] = {"/bin/sh", "-c", c.script, nullptr};
            status = updt::RunProgram(argv);
        }
        const updt::ChildEnd end(status);
        EXPECT_EQ(end.Succeeded(), c.succeeded) << c.name;
        EXPECT_EQ(end.ShellStatus(), c.shellStatus) << c.name;
        EXPECT_EQ(end.ExitStatusOr255(), c.exitStatusOr255) << c.name;
    }
}

TEST(RunProgram, AProgramThatCannotStartExitsWith127)
{
    const char *argv[] = {"/nonexistent/program", nullptr};
    const updt::ChildEnd end(updt::RunProgram(argv));
    ASSERT_TRUE(end.Exited());
    EXPECT_EQ(end.ExitStatus(), 127);
    EXPECT_EQ(updt::RunProgram(nullptr), -1);
}

}  // namespace
