#include "kest/err.h"
#include "kest/list.h"
#include "kest/unicode.h"

#include <cstring>

int ZEMRAListBSearch(STR_LIST *list, int hi, int lo, const char *s, int nocase)
{
    if (list == nullptr || s == nullptr) return ~0;
    while (lo <= hi) {
        const int mid = lo + (hi - lo) / 2;
        int c;
        if (nocase) {
            c = ZEMRAUnicodeUtf8StrCaseCmp(s, list->items[mid]);
            // Texts that cannot be compared end the search where it stands.
            if (c == -2) return ~lo;
        } else {
            c = std::strcmp(s, list->items[mid]);
        }
        if (c < 0) {
            hi = mid - 1;
        } else if (c > 0) {
            lo = mid + 1;
        } else {
            return mid;
        }
    }
    return ~lo;
}

int ZEMRAListFind(STR_LIST *list, const char *s)
{
    // A list ordered ignoring case cannot be searched for an exact text.
    if (list == nullptr || s == nullptr || list->sort_mode == STR_LIST_SORTED_NOCASE) {
        ZEMRA_SET_ERR(ZEMRA_ERR_BAD_PARAMETER);
        return -1;
    }
    if (list->sort_mode == STR_LIST_SORTED) {
        const int r = ZEMRAListBSearch(list, list->count - 1, 0, s, 0);
        return r >= 0 ? r : -1;
    }
    for (int i = 0; i < list->count; i++) {
        // Gap items are no stored strings.
        if (list->items[i] == list->empty) continue;
        if (std::strcmp(list->items[i], s) == 0) return i;
    }
    return -1;
}
