#include "internal/child.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "kest/err.h"
#include "kest/fixed_name.h"
#include "kest/raii.h"
#include "kest/spawn.h"

namespace updt {

namespace {

// The raw wait status of a child that exited with `code`.
constexpr int ExitedWith(int code) { return code << 8; }

// The output of a child. It lies on a volume anyone may write to and the child runs as root: it
// goes into a new file of root's that replaces whatever stands at the name, never into a file,
// link, FIFO or device someone else made there.
kest::UniqueFd OpenOutput(const char *szOutPath) { return kest::CreateFixedName(szOutPath, 0666); }

}  // namespace

Start StartProgram(const char *const argv[], const char *szOutPath, bool bQuiet)
{
    if (argv == nullptr || argv[0] == nullptr) return {};
    kest::UniqueFd out;
    if (szOutPath != nullptr) {
        out = OpenOutput(szOutPath);
        if (!out) return {.pid = -1, .status = ExitedWith(1)};
    }
    kest::SpawnFileActions actions;
    if (bQuiet) {
        posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(actions.get(), STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        if (!out) posix_spawn_file_actions_addopen(actions.get(), STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    }
    if (out) posix_spawn_file_actions_adddup2(actions.get(), out.get(), STDOUT_FILENO);

    // A child started while the flash is written (the backup's and the rollback's dd) inherits the
    // stop signals held off for it: a Ctrl-C or a shutdown reaches the whole process group, and a dd
    // killed half-way through a rollback would leave a partition neither old nor new.
    // Output still buffered here would otherwise come after the child's.
    fflush(nullptr);
    pid_t pid = -1;
    const int err = kest::Spawn(&pid, argv[0], actions, const_cast<char *const *>(argv));
    if (err == 0) return {.pid = pid, .status = -1};
    if (kest::SpawnMadeNoChild(err)) {
        ZEMRA_SET_ERR(ZEMRA_ERR_FORK);
        errno = err;
        return {};
    }
    // The child was made but could not run the program: as under the shell.
    return {.pid = -1, .status = ExitedWith(127)};
}

int RunProgram(const char *const argv[], const char *szOutPath)
{
    const Start start = StartProgram(argv, szOutPath, false);
    return start.pid > 0 ? WaitForChild(start.pid) : start.status;
}

int RunShell(const char *szLine)
{
    if (szLine == nullptr) return -1;
    return system(szLine);
}

int WaitForChild(pid_t pid)
{
    int status = 0;
    pid_t waited;
    do {
        waited = waitpid(pid, &status, 0);
    } while (waited < 0 && errno == EINTR);
    return waited < 0 ? -1 : status;
}

}  // namespace updt
