#include "kest/err.h"
#include "kest/servicecfg.h"
#include "internal/servicecfg_json.h"

#include <cstdio>

using kest::servicecfg::JsonPtr;

int ZEMRAServiceCfgStringValueGet(const char *szServ, const char *szKey, char *szBuf, int cbBuf)
{
    if (szServ == nullptr || szKey == nullptr || szBuf == nullptr || cbBuf <= 0) {
        ZEMRA_SET_ERR(ZEMRA_ERR_BAD_PARAMETER);
        return -1;
    }
    JsonPtr root(ZEMRAServiceCfgRootObjectGetMerged(szServ));
    if (!root) return -1;
    json_object *value = kest::servicecfg::Member(root.get(), szKey);
    if (value == nullptr) return 0;
    if (!json_object_is_type(value, json_type_string)) {
        ZEMRA_SET_ERR(ZEMRA_ERR_BAD_FORMAT);
        return -1;
    }
    // A longer value is cut to the buffer: callers ask for short flags.
    if (snprintf(szBuf, static_cast<size_t>(cbBuf), "%s", json_object_get_string(value)) < 0) {
        ZEMRA_SET_ERR(ZEMRA_ERR_BAD_FORMAT);
        return -1;
    }
    return 1;
}
