#include "kest/err.h"
#include "kest/log.h"
#include "kest/servicecfg.h"
#include "internal/servicecfg_json.h"

#include <cerrno>
#include <unistd.h>

using kest::servicecfg::JsonPtr;

constexpr SERVICECFG_RULE gServiceCfgRuleTable[] = {
    {"service_name", nullptr, json_type_string, 1},
    {"ip_sensitive", nullptr, json_type_string, 1},
    {"mtu_sensitive", nullptr, json_type_string, 1},
    {"link_sensitive", nullptr, json_type_string, 1},
    {"hostname_sensitive", nullptr, json_type_string, 1},
    {"user_controllable", nullptr, json_type_string, 1},
    {"support_one_click_enable", nullptr, json_type_string, 1},
    {"auto_start", nullptr, json_type_string, 0},
    {"volume", "required_resource", json_type_array, 1},
    {"share", "required_resource", json_type_array, 1},
    {"custom", "required_resource", json_type_array, 1},
    {"init_job_map", nullptr, json_type_object, 0},
    {"upstart", "init_job_map", json_type_array, 0},
    {"sysv", "init_job_map", json_type_array, 1},
    {"required_kestservice", nullptr, json_type_array, 1},
    {"conflict_kestservice", nullptr, json_type_array, 1},
    {"firewall_section_map", nullptr, json_type_array, 1},
    {"status_hook", nullptr, json_type_string, 1},
    {"start_hook", nullptr, json_type_string, 1},
    {"stop_hook", nullptr, json_type_string, 1},
    {"restart_hook", nullptr, json_type_string, 1},
    {"reload_hook", nullptr, json_type_string, 1},
    {"display_name", nullptr, json_type_string, 1},
    {"skip_bootup_check", nullptr, json_type_string, 1},
    {"request_service", nullptr, json_type_array, 1},
    {"set_start_on_bootup", nullptr, json_type_string, 1},
    {"set_stop_on_bootup", nullptr, json_type_string, 1},
    {nullptr, nullptr, 0, 0},
};

namespace {

// True when the definition satisfies the row; logs why not.
bool CheckRule(json_object *root, const SERVICECFG_RULE &rule, const char *path)
{
    json_object *container = root;
    if (rule.parent != nullptr) {
        if (!json_object_object_get_ex(root, rule.parent, &container) || container == nullptr) {
            if (rule.optional) return true;
            ZEMRA_LOG_ERR("required object [%s] is not exist", rule.parent);
            return false;
        }
    }
    if (!json_object_is_type(container, json_type_object)) {
        // A top-level row finds a root that is not an object: the file itself is named.
        ZEMRA_LOG_ERR("[%s] is not a json type object", rule.parent != nullptr ? rule.parent : path);
        return false;
    }
    json_object *member = nullptr;
    if (!json_object_object_get_ex(container, rule.key, &member) || member == nullptr) {
        if (rule.optional) return true;
        ZEMRA_LOG_ERR("required key [%s] not exist", rule.key);
        return false;
    }
    if (!json_object_is_type(member, static_cast<json_type>(rule.json_type))) {
        ZEMRA_LOG_ERR("[%s] json type is not correct", rule.key);
        return false;
    }
    if (rule.json_type == json_type_array && json_object_array_length(member) == 0) {
        ZEMRA_LOG_ERR("[%s] json array is empty", rule.key);
        return false;
    }
    return true;
}

}  // namespace

int ZEMRAServiceCfgValidate(const char *szPath)
{
    if (szPath == nullptr) {
        ZEMRA_LOG_ERR("Bad Parameters.");
        ZEMRA_SET_ERR(ZEMRA_ERR_BAD_PARAMETER);
        return -1;
    }
    if (access(szPath, R_OK) != 0) {
        ZEMRA_SET_ERR(errno == ENOENT ? ZEMRA_ERR_NOT_EXIST : ZEMRA_ERR_ACCESS);
        return -1;
    }
    JsonPtr root(json_object_from_file(szPath));
    if (!root) {
        ZEMRA_LOG_ERR("[%s] is not a json format file.", szPath);
        ZEMRA_SET_ERR(ZEMRA_ERR_BAD_FORMAT);
        return -1;
    }
    for (const SERVICECFG_RULE *rule = gServiceCfgRuleTable; rule->key != nullptr; ++rule) {
        if (!CheckRule(root.get(), *rule, szPath)) {
            ZEMRA_LOG_ERR("[%s] CheckFromat failed", szPath);
            ZEMRA_SET_ERR(ZEMRA_ERR_BAD_FORMAT);
            return -1;
        }
    }
    return 0;
}
