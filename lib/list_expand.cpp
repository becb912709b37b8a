#include "kest/err.h"
#include "kest/list.h"
#include "list_block.h"

#include <climits>
#include <cstdlib>
#include <cstring>

using namespace kest::list;

// Moves the list into a block of twice the size, packing the live strings downward from the new
// block's end in item order; bytes of removed strings are left behind. The old block is freed.
STR_LIST *ZEMRAListExpand(STR_LIST *list)
{
    if (list == nullptr) {
        ZEMRA_SET_ERR(ZEMRA_ERR_BAD_PARAMETER);
        return nullptr;
    }
    // Sizes are 32-bit in the header: a block that cannot double within that range cannot grow.
    if (list->block_size > INT_MAX / 2) {
        ZEMRA_SET_ERR(ZEMRA_ERR_OUT_OF_MEMORY);
        return nullptr;
    }
    const int size = list->block_size * 2;
    auto *grown = static_cast<STR_LIST *>(std::malloc(static_cast<size_t>(size)));
    if (grown == nullptr) {
        ZEMRA_SET_ERR(ZEMRA_ERR_OUT_OF_MEMORY);
        return nullptr;
    }
    grown->block_size = size;
    grown->count = list->count;
    grown->sort_mode = list->sort_mode;
    grown->free_bytes = size - kHeaderBytes;
    grown->top = BlockEnd(grown);
    grown->empty = BlockEnd(grown) - 1;
    *grown->empty = '\0';

    for (int i = 0; i < list->count; i++) {
        const char *item = list->items[i];
        grown->free_bytes -= kSlotBytes;
        if (item == list->empty) {
            grown->items[i] = grown->empty;
            continue;
        }
        const size_t bytes = std::strlen(item) + 1;
        grown->top -= bytes;
        std::memcpy(grown->top, item, bytes);
        grown->items[i] = grown->top;
        grown->free_bytes -= static_cast<int>(bytes);
    }
    std::free(list);
    return grown;
}
