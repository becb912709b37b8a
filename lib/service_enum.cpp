#include "kest/err.h"
#include "kest/list.h"
#include "kest/servicecfg.h"

#include <cstring>
#include <string>

int ZEMRAServiceEnum(STR_LIST **ppList)
{
    if (ppList == nullptr) {
        ZEMRA_SET_ERR(ZEMRA_ERR_BAD_PARAMETER);
        return -1;
    }
    kest::ListHolder paths(ZEMRAListAlloc(512));
    if (!paths) return -1;
    if (ZEMRAServiceCfgEnum(paths.addr()) != 0) return -1;
    for (int i = 0; i < paths->count; ++i) {
        const char *slash = strrchr(paths->items[i], '/');
        std::string name = slash != nullptr ? slash + 1 : paths->items[i];
        // Every listed definition ends in ".cfg".
        name.resize(name.size() >= 4 ? name.size() - 4 : 0);
        ZEMRAListAppend(ppList, name.c_str());
    }
    return 0;
}
