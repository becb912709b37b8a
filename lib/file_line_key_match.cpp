#include "kest/err.h"
#include "kest/keyvalue.h"
#include "kest/raii.h"

#include <cstdlib>
#include <cstring>

int ZEMRAFileLineKeyMatch(char *line, const char *key)
{
    if (line == nullptr || key == nullptr) {
        ZEMRA_SET_ERR(ZEMRA_ERR_BAD_PARAMETER);
        return 0;
    }
    kest::UniqueMalloc<char> trimmed(static_cast<char *>(malloc(strlen(line) + 1)));
    if (!trimmed) {
        return 0;
    }
    if (line[0] == '#' || line[0] == ';') {
        return 0;
    }
    char *cursor = line;
    char *token = ZEMRAStringSep(&cursor, "=");
    if (token == nullptr) {
        return 0;
    }
    ZEMRAStringTrimSpace(token, trimmed.get());
    return strcmp(trimmed.get(), key) == 0 ? 1 : 0;
}
