#include "kest/volume.h"
#include "kest/err.h"
#include "scan_int.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace {

// Longest second path component kept; a longer one is cut (the root is 127 characters anyway).
constexpr size_t kComponentMax = 4095;

// Matches path against a scanf-style pattern built of literal characters, "%d", "%[^/]" and a
// closing "%*s", and returns the number of conversions made before the first mismatch, as sscanf
// counts them. Unlike sscanf, a number that does not fit an int is a mismatch rather than undefined
// behaviour, and the component read by "%[^/]" is bounded.
int ScanPath(const char *path, const char *pattern, int *numbers, std::string *component)
{
    int count = 0;
    const char *in = path;
    for (const char *p = pattern; *p != '\0';) {
        if (strncmp(p, "%d", 2) == 0) {
            p += 2;
            if (kest::ScanInt(in, numbers) != kest::IntScan::Read) return count;
            ++numbers;
            ++count;
        } else if (strncmp(p, "%[^/]", 5) == 0) {
            p += 5;
            const size_t len = strcspn(in, "/");
            if (len == 0) return count;
            component->assign(in, len < kComponentMax ? len : kComponentMax);
            in += len;
            ++count;
        } else if (strncmp(p, "%*s", 3) == 0) {
            // Skipping the rest converts nothing: the count is settled.
            return count;
        } else {
            if (*in != *p) return count;
            ++in;
            ++p;
        }
    }
    return count;
}

bool StartsWith(const char *text, const char *prefix) { return strncmp(text, prefix, strlen(prefix)) == 0; }

template <typename... Args>
int SetRoot(VOLUME_ROOT_INFO *pInfo, int type, const char *fmt, Args... args)
{
    pInfo->type = type;
    // Cut to the field's size: the root of an over-long path is kept as far as it fits.
    snprintf(pInfo->root, sizeof(pInfo->root), fmt, args...);
    return 0;
}

}  // namespace

int ZEMRAVolumeRootPathParse(const char *szPath, VOLUME_ROOT_INFO *pInfo)
{
    if (szPath == nullptr || pInfo == nullptr) {
        ZEMRA_SET_ERR(ZEMRA_ERR_BAD_PARAMETER);
        return -1;
    }
    int n[3] = {};
    std::string share;

    if (ScanPath(szPath, "/volume%d.snap_%d/%*s", n, &share) == 2)
        return SetRoot(pInfo, VOLUME_TYPE_INTERNAL, "%s%d.snap_%d", "/volume", n[0], n[1]);
    if (ScanPath(szPath, "/volume%d/%*s", n, &share) == 1)
        return SetRoot(pInfo, VOLUME_TYPE_INTERNAL, "%s%d", "/volume", n[0]);
    if (ScanPath(szPath, "/volumeGluster%d/%*s", n, &share) == 1)
        return SetRoot(pInfo, VOLUME_TYPE_GLUSTER, "%s%d", "/volumeGluster", n[0]);
    if (ScanPath(szPath, "/volumeX%d/%*s", n, &share) == 1)
        return SetRoot(pInfo, VOLUME_TYPE_X, "%s%d", "/volumeX", n[0]);
    if (ScanPath(szPath, "/volumeUSB%d/usbshare%d-%d/%*s", n, &share) == 3)
        return SetRoot(pInfo, VOLUME_TYPE_USB, "%s%d/%s%d-%d", "/volumeUSB", n[0], "usbshare", n[1], n[2]);
    if (ScanPath(szPath, "/volumeUSB%d/%[^/]*/%*s", n, &share) == 2 && share.compare(0, 8, "usbshare") == 0)
        return SetRoot(pInfo, VOLUME_TYPE_USB, "%s%d/%s", "/volumeUSB", n[0], share.c_str());
    if (ScanPath(szPath, "/volumeSATA%d/satashare%d-%d/%*s", n, &share) == 3)
        return SetRoot(pInfo, VOLUME_TYPE_SATA, "%s%d/%s%d-%d", "/volumeSATA", n[0], "satashare", n[1], n[2]);
    if (ScanPath(szPath, "/volumeSATA%d/%[^/]*/%*s", n, &share) == 2 && share == "satashare")
        return SetRoot(pInfo, VOLUME_TYPE_SATA, "%s%d/%s", "/volumeSATA", n[0], "satashare");
    if (ScanPath(szPath, "/volumeSATA/satashare%d-%d/%*s", n, &share) == 2 &&
        StartsWith(szPath, "/volumeSATA/satashare"))
        return SetRoot(pInfo, VOLUME_TYPE_SATA, "%s/%s%d-%d", "/volumeSATA", "satashare", n[0], n[1]);
    if (StartsWith(szPath, "/volumeSATA/satashare"))
        return SetRoot(pInfo, VOLUME_TYPE_SATA, "%s/%s", "/volumeSATA", "satashare");
    return -1;
}
