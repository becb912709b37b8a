#include "kest/volume.h"
#include "kest/err.h"
#include "kest/log.h"
#include "scan_int.h"

#include <cctype>
#include <cstring>

namespace {

struct VolumePrefix {
    const char *prefix;
    int type;
    bool digitsOnly;  // only digits may follow the prefix in its path component
};

// "/volumeX" must be tried before "/volume", which is a prefix of every other kind.
// clang-format off
constexpr VolumePrefix kVolumePrefixes[] = {
    {"/volumeX", VOLUME_TYPE_X, true},
    {"/volumeUSB", VOLUME_TYPE_USB, false},
    {"/volumeSATA", VOLUME_TYPE_SATA, false},
    {"/volumeGluster", VOLUME_TYPE_GLUSTER, false},
    {"/volume", VOLUME_TYPE_INTERNAL, true},
};
// clang-format on

// Reads a number the way atoi does (blanks, a sign, leading digits, 0 when there are none), but
// refuses one that does not fit an int instead of overflowing.
bool ReadNumber(const char *text, int *out)
{
    const kest::IntScan scan = kest::ScanInt(text, out);
    if (scan == kest::IntScan::NoDigits) *out = 0;
    return scan != kest::IntScan::OutOfRange;
}

}  // namespace

int ZEMRAVolumePathParse(const char *szPath, VOLUME_PATH_INFO *pInfo)
{
    if (szPath == nullptr || pInfo == nullptr) {
        ZEMRA_SET_ERR(ZEMRA_ERR_BAD_PARAMETER);
        return -1;
    }
    for (const VolumePrefix &kind : kVolumePrefixes) {
        const size_t prefixLen = strlen(kind.prefix);
        if (strncmp(szPath, kind.prefix, prefixLen) != 0) continue;
        const char *rest = szPath + prefixLen;
        if (kind.digitsOnly) {
            for (const char *p = rest; *p != '\0' && *p != '/'; ++p) {
                if (!isdigit(static_cast<unsigned char>(*p))) {
                    ZEMRA_LOG(LOG_DEBUG, "NOT supported volume path: %s", szPath);
                    return 0;
                }
            }
        }
        int number;
        if (!ReadNumber(rest, &number)) {
            ZEMRA_LOG(LOG_DEBUG, "NOT supported volume path: %s", szPath);
            return 0;
        }
        pInfo->number = number;
        pInfo->type = kind.type;
        return 1;
    }
    ZEMRA_LOG(LOG_DEBUG, "NOT supported volume path: %s", szPath);
    return 0;
}
