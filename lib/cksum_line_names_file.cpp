#include "kest/cksum.h"

#include "cksum_fields.h"

int ZEMRACksumLineNamesFile(const char *szLine, const char *szName)
{
    if (szLine == nullptr || szName == nullptr || szLine[0] == '#') return 0;
    kest::CksumDataLine fields;
    if (kest::CksumReadDataLine(szLine, fields) < 3) return 0;
    // A name cut at its limit belongs to no file of that shorter name.
    return !fields.nameCut && fields.name == szName ? 1 : 0;
}
