#include "kest/err.h"
#include "kest/keyvalue.h"
#include "kest/log.h"

#include <strings.h>

int ZEMRAFileCheckKeyValue(const char *path, const char *key, const char *expected, int dflt)
{
    if (path == nullptr || key == nullptr || expected == nullptr) {
        ZEMRA_SET_ERR(ZEMRA_ERR_BAD_PARAMETER);
        return 0;
    }
    char value[512] = {};
    const int result = ZEMRAFileGetKeyValue(path, key, value, sizeof(value), 0);
    if (result < 0) {
        // To the caller a failed read is just a "no"; the reason is kept for debugging only.
        ZEMRA_LOG(LOG_DEBUG, "ZEMRAFileGetKeyValue(%s) failed " ZEMRA_ERR_FMT, key, ZEMRA_ERR_ARGS);
        return 0;
    }
    if (result == 0) {
        return dflt;
    }
    return strcasecmp(value, expected) == 0 ? 1 : 0;
}
