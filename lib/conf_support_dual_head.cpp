#include "kest/conf.h"

#include "conf_paths.h"
#include "kest/file.h"
#include "kest/keyvalue.h"
#include "kest/log.h"

#include <unistd.h>

namespace {
constexpr const char *kDualHeadMarker = "/tmp/.dualhead";
constexpr const char *kNotDualHeadMarker = "/tmp/.not.dualhead";

int gSupportDualHead = -1;  // -1: not determined yet
}  // namespace

int ZEMRAConfSupportDualHead()
{
    if (gSupportDualHead != -1) return gSupportDualHead;

    int value;
    if (access(kDualHeadMarker, F_OK) == 0) {
        value = 1;
    } else if (access(kNotDualHeadMarker, F_OK) == 0) {
        value = 0;
    } else {
        // The markers carry the answer to every later process, so the settings file is read only
        // until one of them exists.
        value = ZEMRAFileCheckKeyValue(kest::kModelSettingsPath, "support_dual_head", "yes", 0) == 1 ? 1 : 0;
        const char *marker = value ? kDualHeadMarker : kNotDualHeadMarker;
        if (ZEMRAFileTouch(marker) != 0) ZEMRA_LOG_ERR("Failed to touch '%s'", marker);
    }
    gSupportDualHead = value;
    return value;
}
