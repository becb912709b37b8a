#include "kest/err.h"
#include "kest/keyvalue.h"
#include "kest/raii.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

int ZEMRAFileGetKeyValue(const char *path, const char *key, char *buf, int buflen, int flags)
{
    if (path == nullptr || key == nullptr || flags < 0 || (buf == nullptr && buflen != 0)) {
        ZEMRA_SET_ERR(ZEMRA_ERR_BAD_PARAMETER);
        return -1;
    }
    kest::UniqueFile file(fopen(path, "r"));
    if (!file) {
        ZEMRA_SET_ERR(ZEMRA_ERR_OPEN);
        return -1;
    }
    const bool lastMatch = (flags & ZEMRA_KV_LAST_MATCH) != 0;

    // The value is kept aside and copied once at the end, so that the caller's buffer always holds
    // the value of the line that decided, or is left as it was.
    int result = 0;
    std::string value;
    kest::LineBuffer line;
    while (line.Read(file.get()) != -1) {
        kest::UniqueMalloc<char> copy(strdup(line.data));
        if (!copy || !ZEMRAFileLineKeyMatch(copy.get(), key)) {
            continue;
        }
        char *cursor = line.data;
        ZEMRAStringSep(&cursor, "=");
        if (char *token = ZEMRAStringSep(&cursor, "\n")) {
            const int length = ZEMRAStringTrimSpace(token, nullptr);
            value.assign(token, static_cast<size_t>(length));
            result = length + 1;
        } else {
            // A deciding line that ends at its "=" leaves the key without a value, in the last-match
            // mode too: the result and the buffer then never describe two different lines.
            value.clear();
            result = 0;
        }
        if (!lastMatch) {
            break;
        }
    }

    if (buf != nullptr && result > buflen) {
        ZEMRA_SET_ERR(ZEMRA_ERR_BUFFER_TOO_SMALL);
        return -1;
    }
    if (result == 0) {
        ZEMRA_SET_ERR(ZEMRA_ERR_KEY_NOT_FOUND);
        return 0;
    }
    if (buf != nullptr) {
        memcpy(buf, value.c_str(), static_cast<size_t>(result));
    }
    return result;
}
