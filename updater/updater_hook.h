// Hooks: actions built into the updater that run before an update ("-k pre") or after it
// ("-k post"), each in a child process of its own.
#pragma once
#include <cstdint>

// A hook's work. Its result becomes the child's exit code: 0 means success.
using UPDT_HOOK_ACTION = int (*)();

struct UPDT_HOOK {
    uint32_t version;         // the highest installed build the hook runs on; 0: every build
    UPDT_HOOK_ACTION action;  // null ends a table
    int32_t type;             // UPDT_HOOK_TYPE_HARD, or any other value for a soft hook
};

// A failing hard pre-hook holds the update back; every other failure is only logged.
inline constexpr int32_t UPDT_HOOK_TYPE_HARD = 2;

// The kinds of UPDTHookRunAll: 1 runs the pre-hooks, any other value the post-hooks.
inline constexpr int UPDT_HOOK_KIND_PRE = 1;
inline constexpr int UPDT_HOOK_KIND_POST = 0;

// The hook tables, each ending with a row whose action is null.
extern const UPDT_HOOK gPreHookTable[];
extern const UPDT_HOOK gPostHookTable[];

// Runs the pre-hook table (kind 1) or the post-hook table (any other kind) against the installed
// build of "/etc.defaults/VERSION". 0, or the result of the hard pre-hook that failed (-1 when its
// child could not be made, could not be waited for or was ended by a signal). This is the "-k"
// mode's exit status.
int UPDTHookRunAll(int kind);
// Runs one hook when its version admits the installed build. 0 when skipped or successful, else
// the action's result (-1 as above; -1 for a null hook).
int UPDTHookExecute(const UPDT_HOOK *pHook, uint32_t build);
// Runs the action in a child whose standard streams are on "/dev/null" and returns the child's exit
// code, or -1 when there was no child, it could not be waited for, or a signal ended it.
int UPDTHookRunAction(UPDT_HOOK_ACTION action);
// The action of the pre-hook that every build runs: nothing, successfully.
int UPDTHookNoop();

namespace updt {

// The installed build as the hooks see it: the "buildnumber" of the file converted by strtol and
// taken as unsigned 32 bits (a negative build is thus above every version). An unreadable file or
// value is logged and gives 0, as does a missing key (not logged).
uint32_t HookBuildNumber(const char *szVersionPath);
// Runs one table as UPDTHookRunAll does, against the given build.
int HookRunTable(const UPDT_HOOK *pTable, int kind, uint32_t build);

}  // namespace updt
