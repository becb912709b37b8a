#include "kest/err.h"
#include "kest/list.h"
#include "kest/log.h"

#include <cstring>

int ZEMRAListDump2Str(STR_LIST *list, const char *sep, char *buf, int buflen)
{
    if (list == nullptr || sep == nullptr || buf == nullptr || buflen <= 0) {
        ZEMRA_SET_ERR(ZEMRA_ERR_BAD_PARAMETER);
        ZEMRA_LOG_ERR("Parameter error");
        return -1;
    }
    std::memset(buf, 0, static_cast<size_t>(buflen));
    const size_t sepLen = std::strlen(sep);
    size_t total = 0;
    for (int i = 0; i < list->count; i++) {
        const size_t itemLen = std::strlen(list->items[i]);
        const size_t at = total + (i > 0 ? sepLen : 0);
        total = at + itemLen;
        if (total >= static_cast<size_t>(buflen)) {
            ZEMRA_SET_ERR(ZEMRA_ERR_JOIN_TOO_LONG);
            return -1;
        }
        if (i > 0) std::memcpy(buf + at - sepLen, sep, sepLen);
        std::memcpy(buf + at, list->items[i], itemLen);
    }
    return static_cast<int>(total);
}
