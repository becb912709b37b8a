#include "kest/cksum.h"

#include "cksum_fields.h"
#include "cksum_scratch.h"
#include "kest/err.h"
#include "kest/raii.h"

#include <cstring>
#include <string>

int ZEMRACksumOutputCompare(const char *szCksum, const char *szSize)
{
    if (szCksum == nullptr || szSize == nullptr) return ZEMRA_ERR_BAD_PARAMETER;
    kest::UniqueFile scratch(kest::CksumScratchOpen(false));
    if (!scratch) return ZEMRA_ERR_OPEN;

    // Only the first line counts: the checksum program prints one line for the one file it is given.
    char line[512];
    if (fgets(line, sizeof line, scratch.get()) == nullptr || line[0] == '\0') return ZEMRA_ERR_CHECKSUM;

    const char *cursor = line;
    std::string cksum, size;
    if (!kest::CksumNextField(cursor, kest::kCksumFieldMax, cksum) || cksum != szCksum) return ZEMRA_ERR_CHECKSUM;
    if (!kest::CksumIsBlank(*cursor)) return ZEMRA_ERR_CHECKSUM;
    if (!kest::CksumNextField(cursor, kest::kCksumFieldMax, size) || size != szSize) return ZEMRA_ERR_CHECKSUM;
    return 0;
}
