#include "kest/err.h"
#include "kest/list.h"
#include "kest/raii.h"
#include "list_block.h"

#include <climits>
#include <cstdint>
#include <cstring>

using namespace kest::list;

namespace {

// The block size the list must reach by doubling so that `needed` more bytes fit, or -1 when that
// size does not fit in the header's 32-bit fields. Growing packs the live strings, so the bytes of
// removed strings do not count.
long long GrownBlockSize(const STR_LIST *list, long long needed)
{
    long long live = 0;
    for (int i = 0; i < list->count; i++) {
        if (list->items[i] != list->empty) live += static_cast<long long>(std::strlen(list->items[i])) + 1;
    }
    const long long used = kHeaderBytes + static_cast<long long>(list->count) * kSlotBytes + live;
    long long size = list->block_size;
    do {
        size *= 2;
        if (size > INT_MAX) return -1;
    } while (size - used < needed);
    return size;
}

bool LiesInBlock(const STR_LIST *list, const char *s)
{
    const auto begin = reinterpret_cast<std::uintptr_t>(list);
    const auto at = reinterpret_cast<std::uintptr_t>(s);
    return at >= begin && at - begin < static_cast<std::uintptr_t>(list->block_size);
}

}  // namespace

int ZEMRAListInsert(STR_LIST **plist, int index, const char *s)
{
    if (plist == nullptr || *plist == nullptr || s == nullptr || index < 0) {
        ZEMRA_SET_ERR(ZEMRA_ERR_BAD_PARAMETER);
        return -1;
    }
    STR_LIST *list = *plist;
    const size_t len = std::strlen(s);

    if (list->sort_mode == STR_LIST_SORTED || list->sort_mode == STR_LIST_SORTED_NOCASE) {
        const int nocase = list->sort_mode == STR_LIST_SORTED_NOCASE ? 1 : 0;
        const int r = ZEMRAListBSearch(list, list->count - 1, 0, s, nocase);
        index = r >= 0 ? r : ~r;
    }

    // The new string with its NUL, its slot and, beyond the end, the slots of the gap before it.
    const long long slots = index < list->count ? 1 : static_cast<long long>(index) - list->count + 1;
    const long long needed = static_cast<long long>(len) + 1 + slots * kSlotBytes;
    if (needed > INT_MAX - kHeaderBytes) {
        ZEMRA_SET_ERR(ZEMRA_ERR_BAD_PARAMETER);
        return -1;
    }

    // A string taken from this very list would go away with the old block: keep a copy while growing.
    kest::UniqueMalloc<char> ownCopy;
    if (list->free_bytes < needed) {
        if (GrownBlockSize(list, needed) < 0) {
            ZEMRA_SET_ERR(ZEMRA_ERR_OUT_OF_MEMORY);
            return -1;
        }
        if (LiesInBlock(list, s)) {
            ownCopy.reset(strdup(s));
            if (!ownCopy) {
                ZEMRA_SET_ERR(ZEMRA_ERR_OUT_OF_MEMORY);
                return -1;
            }
            s = ownCopy.get();
        }
    }
    while (list->free_bytes < needed) {
        STR_LIST *grown = ZEMRAListExpand(list);
        if (grown == nullptr) {
            ZEMRA_SET_ERR(ZEMRA_ERR_OUT_OF_MEMORY);
            return -1;
        }
        *plist = list = grown;
    }

    list->top -= len + 1;
    std::memcpy(list->top, s, len + 1);
    if (index < list->count) {
        std::memmove(&list->items[index + 1], &list->items[index],
                     static_cast<size_t>(list->count - index) * sizeof(char *));
        list->count++;
    } else {
        for (int i = list->count; i < index; i++) list->items[i] = list->empty;
        list->count = index + 1;
    }
    list->items[index] = list->top;
    list->free_bytes -= static_cast<int>(needed);
    return index;
}

int ZEMRAListAppend(STR_LIST **plist, const char *s)
{
    if (plist == nullptr || *plist == nullptr || s == nullptr) {
        ZEMRA_SET_ERR(ZEMRA_ERR_BAD_PARAMETER);
        return -1;
    }
    return ZEMRAListInsert(plist, (*plist)->count, s);
}

int ZEMRAListPrepend(STR_LIST **plist, const char *s)
{
    if (plist == nullptr || *plist == nullptr || s == nullptr) {
        ZEMRA_SET_ERR(ZEMRA_ERR_BAD_PARAMETER);
        return -1;
    }
    return ZEMRAListInsert(plist, 0, s);
}
