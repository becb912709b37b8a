#include "kest/err.h"
#include "kest/list.h"

char *ZEMRAListGet(STR_LIST *list, int index)
{
    if (list == nullptr || index < 0 || index >= list->count) {
        ZEMRA_SET_ERR(ZEMRA_ERR_BAD_PARAMETER);
        return nullptr;
    }
    return list->items[index];
}
