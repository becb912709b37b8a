#include "kest/conf.h"

#include "conf_paths.h"
#include "conf_switch.h"
#include "kest/keyvalue.h"

#include <cstring>

namespace {
kest::RememberedSwitch gSupportUart2;
}  // namespace

int ZEMRAConfSupportUart2()
{
    return gSupportUart2.Answer([] {
        char value[512] = {};
        if (ZEMRAFileGetKeyValue(kest::kModelSettingsPath, "supportuart2", value, sizeof(value), 0) <= 0) return 0;
        return strcmp(value, "yes") == 0 ? 1 : 0;
    });
}
