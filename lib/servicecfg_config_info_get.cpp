#include "kest/err.h"
#include "kest/list.h"
#include "kest/servicecfg.h"
#include "internal/servicecfg_info.h"
#include "internal/servicecfg_json.h"

using kest::servicecfg::JsonPtr;

int ZEMRAServiceCfgConfigInfoGet(const char *szServ, unsigned int keyBit, STR_LIST **ppList)
{
    const SERVICECFG_INFO *row = kest::servicecfg::InfoRowFind(keyBit);
    if (szServ == nullptr || ppList == nullptr || *ppList == nullptr || row == nullptr) {
        ZEMRA_SET_ERR(ZEMRA_ERR_BAD_PARAMETER);
        return -1;
    }
    JsonPtr root(ZEMRAServiceCfgRootObjectGetMerged(szServ));
    if (!root) return -1;
    if (!json_object_is_type(root.get(), json_type_object)) {
        ZEMRA_SET_ERR(ZEMRA_ERR_BAD_FORMAT);
        return -1;
    }
    json_object *container = kest::servicecfg::RowContainer(root.get(), *row);
    if (container == nullptr) return 0;
    if (!json_object_is_type(container, json_type_object)) {
        ZEMRA_SET_ERR(ZEMRA_ERR_BAD_FORMAT);
        return -1;
    }
    return ZEMRAServiceCfgListGetFromArray(container, row->key, ppList) < 0 ? -1 : 0;
}
