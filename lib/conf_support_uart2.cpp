#include "kest/conf.h"

#include "conf_paths.h"
#include "kest/keyvalue.h"

#include <cstring>

namespace {
int gSupportUart2Done = 0;
int gSupportUart2 = 0;
}  // namespace

int ZEMRAConfSupportUart2()
{
    if (!gSupportUart2Done) {
        gSupportUart2Done = 1;
        char value[512] = {};
        if (ZEMRAFileGetKeyValue(kest::kModelSettingsPath, "supportuart2", value, sizeof(value), 0) > 0 &&
            strcmp(value, "yes") == 0) {
            gSupportUart2 = 1;
        }
    }
    return gSupportUart2;
}
