#include "kest/keyvalue.h"

#include <cstring>

char *ZEMRAStringSep(char **cursor, const char *delimiters)
{
    if (cursor == nullptr || *cursor == nullptr || delimiters == nullptr) {
        return nullptr;
    }
    // Adjacent or leading delimiters give empty tokens from strsep: skip them.
    while (char *token = strsep(cursor, delimiters)) {
        if (*token != '\0') {
            return token;
        }
    }
    return nullptr;
}
