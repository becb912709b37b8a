#include "kest/err.h"
#include "kest/list.h"
#include "kest/servicecfg.h"
#include "internal/servicecfg_json.h"

int ZEMRAServiceCfgListGetFromArray(json_object *pObj, const char *szKey, STR_LIST **ppList)
{
    if (pObj == nullptr || szKey == nullptr || ppList == nullptr || *ppList == nullptr) {
        ZEMRA_SET_ERR(ZEMRA_ERR_BAD_PARAMETER);
        return -1;
    }
    json_object *array = kest::servicecfg::Member(pObj, szKey);
    if (array == nullptr || !json_object_is_type(array, json_type_array)) return 0;
    const size_t length = json_object_array_length(array);
    for (size_t i = 0; i < length; ++i) {
        json_object *element = json_object_array_get_idx(array, i);
        if (!json_object_is_type(element, json_type_string)) continue;
        const char *value = json_object_get_string(element);
        if (ZEMRAListFind(*ppList, value) >= 0) continue;
        ZEMRAListAppend(ppList, value);
    }
    return (*ppList)->count;
}
