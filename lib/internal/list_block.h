// Layout helpers shared by the string-list sources.
#pragma once
#include "kest/list.h"

#include <cstddef>

namespace kest::list {

// Bytes before the item array, and bytes per item slot.
inline constexpr int kHeaderBytes = static_cast<int>(offsetof(STR_LIST, items));
inline constexpr int kSlotBytes = static_cast<int>(sizeof(char *));
inline constexpr int kMinBlockBytes = 512;

inline char *BlockEnd(STR_LIST *list) { return reinterpret_cast<char *>(list) + list->block_size; }

// Puts the block back into its empty state: no items, the whole area behind the header free.
inline void ClearBlock(STR_LIST *list)
{
    list->count = 0;
    list->free_bytes = list->block_size - kHeaderBytes;
    list->top = BlockEnd(list);
}

}  // namespace kest::list
