#include "kest/conf.h"

#include "conf_paths.h"
#include "kest/keyvalue.h"

#include <strings.h>

int ZEMRAConfKeyIsYes(const char *key)
{
    if (key == nullptr) return 0;
    // Room for "yes" in any case and one more character: a longer value fails the read, which is a no.
    char value[5] = {};
    if (ZEMRAFileGetKeyValue(kest::kModelSettingsPath, key, value, sizeof(value), 0) < 0) return 0;
    return strcasecmp(value, "yes") == 0 ? 1 : 0;
}
