// Update hooks: each action runs in a forked child, so that nothing it does in memory reaches the
// updater and a crash in it is only a failed hook.
#include "updater_hook.h"

#include <cerrno>
#include <cstdlib>
#include <sys/wait.h>
#include <unistd.h>

#include "internal/child.h"
#include "internal/paths.h"
#include "kest/keyvalue.h"
#include "kest/log.h"
#include "kest/proc.h"

namespace {

constexpr const char *kSysVersionPath = updt::path::kSysVersion;

// An exit code keeps only the low byte of the action's result; a failure whose low byte is 0
// (256, -256, ...) must not reach the parent as success.
int ExitCodeOf(int result)
{
    if (result == 0) return 0;
    const int code = result & 0xFF;
    return code != 0 ? code : 1;
}

}  // namespace

// clang-format off
const UPDT_HOOK gPreHookTable[] = {
    {0, UPDTHookNoop, UPDT_HOOK_TYPE_HARD},
    {0, nullptr, 0},
};
// clang-format on

// clang-format off
const UPDT_HOOK gPostHookTable[] = {
    {0, nullptr, 0},
};
// clang-format on

int UPDTHookNoop() { return 0; }

int UPDTHookRunAction(UPDT_HOOK_ACTION action)
{
    if (action == nullptr) {
        ZEMRA_LOG_ERR("bad parameter");
        return -1;
    }
    const int pid = ZEMRAProcForkCloseIO();
    if (pid == 0) {
        // No exit handlers and no stream flushing: the child owns nothing of the updater's.
        _exit(ExitCodeOf(action()));
    }
    if (pid < 0) {
        ZEMRA_LOG_ERR("fork failed");
        return -1;
    }

    const int status = updt::WaitForChild(pid);
    if (status == -1) {
        // The outcome is unknown (SIGCHLD ignored, say): never report it as success.
        ZEMRA_LOG_ERR("failed to wait for hook action, pid=%d, errno=%m", pid);
        return -1;
    }
    const updt::ChildEnd end(status);
    return end.Exited() ? end.ExitStatus() : -1;
}

int UPDTHookExecute(const UPDT_HOOK *pHook, uint32_t build)
{
    if (pHook == nullptr) {
        ZEMRA_LOG_ERR("bad parameter");
        return -1;
    }
    if (pHook->version != 0) {
        if (pHook->version < build) return 0;
        ZEMRA_LOG_ERR("execute hook action for version: %d", static_cast<int>(pHook->version));
    }
    const int result = UPDTHookRunAction(pHook->action);
    if (result == 0) return 0;
    ZEMRA_LOG_ERR("failed to execute action: %d", static_cast<int>(pHook->version));
    return result;
}

namespace updt {

uint32_t HookBuildNumber(const char *szVersionPath)
{
    char szBuild[16] = {};
    if (ZEMRAFileGetKeyValue(szVersionPath, "buildnumber", szBuild, sizeof(szBuild), 0) < 0) {
        ZEMRA_LOG_ERR("Failed to get buildnum from %s", szVersionPath);
        szBuild[0] = '\0';
    }
    return static_cast<uint32_t>(strtol(szBuild, nullptr, 10));
}

int HookRunTable(const UPDT_HOOK *pTable, int kind, uint32_t build)
{
    for (const UPDT_HOOK *pHook = pTable; pHook->action != nullptr; ++pHook) {
        const int result = UPDTHookExecute(pHook, build);
        if (result == 0) continue;
        if (kind == UPDT_HOOK_KIND_PRE) {
            if (pHook->type == UPDT_HOOK_TYPE_HARD) {
                ZEMRA_LOG_ERR("upgrade flow is interruptted by hard type pre-hook, err=%d", result);
                return result;
            }
        } else {
            ZEMRA_LOG_ERR("post-hook of version %d failed, err=%d", static_cast<int>(pHook->version), result);
        }
    }
    return 0;
}

}  // namespace updt

int UPDTHookRunAll(int kind)
{
    const uint32_t build = updt::HookBuildNumber(kSysVersionPath);
    return updt::HookRunTable(kind == UPDT_HOOK_KIND_PRE ? gPreHookTable : gPostHookTable, kind, build);
}
