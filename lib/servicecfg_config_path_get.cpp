#include "kest/err.h"
#include "kest/log.h"
#include "kest/servicecfg.h"
#include "internal/servicecfg_json.h"

#include <cstdio>

int ZEMRAServiceCfgConfigPathGet(int type, const char *szServ, char *szPath, int cbPath)
{
    if (szServ == nullptr) {
        SERVICECFG_REJECT_ARG("((void *)0) != szServ");
        return -1;
    }
    if (szPath == nullptr) {
        SERVICECFG_REJECT_ARG("((void *)0) != szPath");
        return -1;
    }
    if (cbPath <= 0) {
        SERVICECFG_REJECT_ARG("0 < cbPath");
        return -1;
    }
    const char *format = nullptr;
    switch (type) {
    case SERVICECFG_TYPE_DEFINITION: format = "/usr/kest/etc/kestservice.d/%s.cfg"; break;
    case SERVICECFG_TYPE_OVERRIDE: format = "/usr/kest/etc/kestservice.override/%s.cfg"; break;
    case SERVICECFG_TYPE_RUNTIME: format = "/run/kestservice/service/%s.cfg"; break;
    default: ZEMRA_SET_ERR(ZEMRA_ERR_BAD_PARAMETER); return -1;
    }
    // A path longer than the buffer is cut: callers size their buffers for any path the system holds.
    if (snprintf(szPath, static_cast<size_t>(cbPath), format, szServ) < 0) {
        ZEMRA_SET_ERR(ZEMRA_ERR_BAD_PARAMETER);
        return -1;
    }
    return 0;
}
