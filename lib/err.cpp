#include "kest/err.h"

namespace {
ERR_INFO gErrInfo = {0, nullptr, 0};
}

void ZEMRAErrSet(int code, const char *file, int line)
{
    gErrInfo.code = code;
    gErrInfo.file = file;
    gErrInfo.line = line;
}

int ZEMRAErrGet() { return gErrInfo.code; }
const char *ZEMRAErrFileGet() { return gErrInfo.file; }
int ZEMRAErrLineGet() { return gErrInfo.line; }
