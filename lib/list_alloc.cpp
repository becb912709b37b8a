#include "kest/err.h"
#include "kest/list.h"
#include "list_block.h"

#include <cstdlib>

using namespace kest::list;

STR_LIST *ZEMRAListAlloc(int size)
{
    if (size < kMinBlockBytes) size = kMinBlockBytes;
    auto *list = static_cast<STR_LIST *>(std::malloc(static_cast<size_t>(size)));
    if (list == nullptr) {
        ZEMRA_SET_ERR(ZEMRA_ERR_OUT_OF_MEMORY);
        return nullptr;
    }
    list->block_size = size;
    list->sort_mode = STR_LIST_UNSORTED;
    ClearBlock(list);
    list->empty = BlockEnd(list) - 1;
    *list->empty = '\0';
    return list;
}

void ZEMRAListFree(STR_LIST *list) { std::free(list); }

void ZEMRAListReset(STR_LIST *list)
{
    if (list == nullptr) return;
    // The last byte keeps its 0: it is the shared empty string even when a stored string ended there.
    ClearBlock(list);
}
