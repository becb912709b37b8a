#include "kest/err.h"
#include "kest/log.h"
#include "kest/servicecfg.h"
#include "internal/servicecfg_json.h"

#include <cstring>

int ZEMRAServiceIsPackage(const char *szService)
{
    if (szService == nullptr) {
        SERVICECFG_REJECT_ARG("((void *)0) != szService");
        return 0;
    }
    char value[32] = {};
    if (ZEMRAServiceCfgStringValueGet(szService, "is_package", value, sizeof(value)) != 1) return 0;
    return strcmp(value, "yes") == 0 ? 1 : 0;
}
