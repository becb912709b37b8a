#include "kest/servicecfg.h"

constexpr SERVICECFG_INFO gServiceCfgInfoTable[] = {
    {SERVICECFG_KEY_VOLUME, "volume", "required_resource", SERVICECFG_TYPE_OVERRIDE},
    {SERVICECFG_KEY_SHARE, "share", "required_resource", SERVICECFG_TYPE_OVERRIDE},
    // The list that package services keep at run time, beside what the system configured.
    {SERVICECFG_KEY_CUSTOM, "custom", nullptr, SERVICECFG_TYPE_RUNTIME},
    {SERVICECFG_KEY_UPSTART, "upstart", "init_job_map", SERVICECFG_TYPE_OVERRIDE},
    {SERVICECFG_KEY_SYSV, "sysv", "init_job_map", SERVICECFG_TYPE_OVERRIDE},
    {SERVICECFG_KEY_REQUIRED_SERVICE, "required_kestservice", nullptr, SERVICECFG_TYPE_OVERRIDE},
    {SERVICECFG_KEY_CONFLICT_SERVICE, "conflict_kestservice", nullptr, SERVICECFG_TYPE_OVERRIDE},
    {SERVICECFG_KEY_FIREWALL_SECTION, "firewall_section_map", nullptr, SERVICECFG_TYPE_OVERRIDE},
    {SERVICECFG_KEY_REQUEST_SERVICE, "request_service", nullptr, SERVICECFG_TYPE_OVERRIDE},
    {0, nullptr, nullptr, 0},
};

const SERVICECFG_INFO *ZEMRAServiceCfgInfoTableGet() { return gServiceCfgInfoTable; }
