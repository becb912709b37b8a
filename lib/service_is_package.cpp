#include "kest/err.h"
#include "kest/log.h"
#include "kest/servicecfg.h"
#include "internal/servicecfg_json.h"

#include <cstring>

int ZEMRAServiceIsPackage(const char *szService)
{
    if (szService == nullptr) {
        SERVICECFG_LOG_BAD_ARG("((void *)0) != szService");
        ZEMRA_SET_ERR(ZEMRA_ERR_BAD_PARAMETER);
        return 0;
    }
    char value[32] = {};
    if (ZEMRAServiceCfgStringValueGet(szService, "is_package", value, sizeof(value)) != 1) return 0;
    return strcmp(value, "yes") == 0 ? 1 : 0;
}
