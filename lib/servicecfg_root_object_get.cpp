#include "kest/err.h"
#include "kest/file.h"
#include "kest/log.h"
#include "kest/servicecfg.h"
#include "internal/servicecfg_json.h"

#include <unistd.h>

using kest::servicecfg::JsonPtr;

json_object *ZEMRAServiceCfgRootObjectGet(const char *szServ, int type)
{
    if (szServ == nullptr) {
        SERVICECFG_REJECT_ARG("((void *)0) != szServ");
        return nullptr;
    }
    char path[4096];
    if (ZEMRAServiceCfgConfigPathGet(type, szServ, path, sizeof(path)) != 0) {
        ZEMRA_LOG_ERR("Fail to get config for service [%s]", szServ);
        return nullptr;
    }
    const bool regular = ZEMRAFileIsReg(path) != 0;
    if (type == SERVICECFG_TYPE_DEFINITION && !regular) {
        ZEMRA_LOG_ERR("service config for service [%s] is not exist", szServ);
        return nullptr;
    }
    // A missing overlay, or a file whose text does not parse, reads as an empty object.
    JsonPtr root(regular ? json_object_from_file(path) : nullptr);
    if (!root) {
        root.reset(json_object_new_object());
        if (!root) {
            ZEMRA_LOG_ERR("Failed to create json object for service [%s]", szServ);
            return nullptr;
        }
    }
    const bool object = json_object_is_type(root.get(), json_type_object);
    if (type != SERVICECFG_TYPE_DEFINITION) {
        if (!object) {
            // Nothing could ever be merged from it; dropping it lets the next set start afresh.
            ZEMRA_LOG_ERR("Incorrect object format on service [%s] type [%d] config, remove file [%s]", szServ, type,
                          path);
            unlink(path);
            return nullptr;
        }
        return root.release();
    }
    if (!object) {
        ZEMRA_LOG_ERR("Incorrect object format on service [%s]", szServ);
        return nullptr;
    }
    if (ZEMRAServiceCfgValidate(path) != 0) {
        ZEMRA_LOG_ERR("Failed to validate service file [%s]", path);
        return nullptr;
    }
    return root.release();
}

void ZEMRAServiceCfgRootObjectMerge(json_object *overlay, json_object *base)
{
    // Merging an object into itself would change nothing, and would delete members of the object
    // being walked.
    if (overlay == nullptr || base == nullptr || overlay == base) return;
    if (!json_object_is_type(overlay, json_type_object) || !json_object_is_type(base, json_type_object)) return;
    for (lh_entry *entry = lh_table_head(json_object_get_object(overlay)); entry != nullptr;
         entry = lh_entry_next(entry)) {
        const auto *key = static_cast<const char *>(lh_entry_k(entry));
        auto *value = static_cast<json_object *>(lh_entry_v(entry));
        json_object_object_del(base, key);
        json_object_object_add(base, key, json_object_get(value));
    }
}

json_object *ZEMRAServiceCfgRootObjectGetMerged(const char *szServ)
{
    if (szServ == nullptr) {
        SERVICECFG_REJECT_ARG("((void *)0) != szServ");
        return nullptr;
    }
    json_object *merged = ZEMRAServiceCfgRootObjectGet(szServ, SERVICECFG_TYPE_DEFINITION);
    if (merged == nullptr) return nullptr;
    // The runtime file goes last, so that it wins over the override.
    for (int type : {SERVICECFG_TYPE_OVERRIDE, SERVICECFG_TYPE_RUNTIME}) {
        JsonPtr overlay(ZEMRAServiceCfgRootObjectGet(szServ, type));
        ZEMRAServiceCfgRootObjectMerge(overlay.get(), merged);
    }
    return merged;
}
