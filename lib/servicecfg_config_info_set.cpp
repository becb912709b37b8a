#include "kest/err.h"
#include "kest/list.h"
#include "kest/log.h"
#include "kest/servicecfg.h"
#include "internal/servicecfg_info.h"
#include "internal/servicecfg_json.h"

using kest::servicecfg::JsonPtr;

namespace {

// The list's items as a new JSON array of strings, in list order; null when memory runs out.
json_object *ArrayFromList(const STR_LIST *list)
{
    JsonPtr array(json_object_new_array());
    if (!array) return nullptr;
    for (int i = 0; i < list->count; ++i) {
        json_object *item = json_object_new_string(list->items[i]);
        if (item == nullptr) return nullptr;
        if (json_object_array_add(array.get(), item) != 0) {
            json_object_put(item);
            return nullptr;
        }
    }
    return array.release();
}

}  // namespace

int ZEMRAServiceCfgConfigInfoSet(const char *szServ, unsigned int keyBit, STR_LIST *pList)
{
    const SERVICECFG_INFO *row = kest::servicecfg::InfoRowFind(keyBit);
    if (szServ == nullptr || row == nullptr) {
        ZEMRA_SET_ERR(ZEMRA_ERR_BAD_PARAMETER);
        return -1;
    }
    // Only the row's own file is rewritten; what the definition or the other overlay holds stays.
    JsonPtr root(ZEMRAServiceCfgRootObjectGet(szServ, row->file_type));
    if (!root) {
        ZEMRA_LOG_ERR("Failed to get json object for set service config info");
        return -1;
    }
    if (!json_object_is_type(root.get(), json_type_object)) {
        ZEMRA_SET_ERR(ZEMRA_ERR_BAD_FORMAT);
        return -1;
    }
    json_object *container = kest::servicecfg::RowContainer(root.get(), *row);
    // Only a parent member can be missing or of another type: the root was found an object above.
    if (container == nullptr || !json_object_is_type(container, json_type_object)) {
        json_object_object_del(root.get(), row->parent);
        container = json_object_new_object();
        if (container == nullptr || json_object_object_add(root.get(), row->parent, container) != 0) {
            json_object_put(container);
            ZEMRA_SET_ERR(ZEMRA_ERR_OUT_OF_MEMORY);
            return -1;
        }
    }
    json_object_object_del(container, row->key);
    if (pList != nullptr && pList->count > 0) {
        json_object *array = ArrayFromList(pList);
        if (array == nullptr || json_object_object_add(container, row->key, array) != 0) {
            json_object_put(array);
            ZEMRA_SET_ERR(ZEMRA_ERR_OUT_OF_MEMORY);
            return -1;
        }
    }
    return ZEMRAServiceCfgRootObjectSet(szServ, root.get(), row->file_type) == 0 ? 0 : -1;
}
