#include "kest/conf.h"

namespace {
int gIsToviraDone = 0;
int gIsTovira = 0;
}  // namespace

int ZEMRAConfIsTovira()
{
    if (!gIsToviraDone) {
        gIsToviraDone = 1;
        gIsTovira = ZEMRAConfKeyIsYes("tovira");
    }
    return gIsTovira;
}
