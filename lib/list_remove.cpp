#include "kest/err.h"
#include "kest/list.h"
#include "list_block.h"

#include <cstring>

using namespace kest::list;

char *ZEMRAListRemove(STR_LIST *list, int index)
{
    if (list == nullptr || list->count <= 0 || index < 0 || index >= list->count) {
        ZEMRA_SET_ERR(ZEMRA_ERR_BAD_PARAMETER);
        return nullptr;
    }
    char *taken = list->items[index];
    list->count--;
    list->free_bytes += kSlotBytes;
    // The string's bytes stay where they are until the block is reset or moved.
    std::memmove(&list->items[index], &list->items[index + 1],
                 static_cast<size_t>(list->count - index) * sizeof(char *));
    return taken;
}

char *ZEMRAListRemoveFirst(STR_LIST *list)
{
    if (list == nullptr) {
        ZEMRA_SET_ERR(ZEMRA_ERR_BAD_PARAMETER);
        return nullptr;
    }
    return ZEMRAListRemove(list, 0);
}

char *ZEMRAListRemoveLast(STR_LIST *list)
{
    if (list == nullptr) {
        ZEMRA_SET_ERR(ZEMRA_ERR_BAD_PARAMETER);
        return nullptr;
    }
    return ZEMRAListRemove(list, list->count - 1);
}
