// Version check of an installed system against a patch.
#include "version_check.h"

#include <cstdio>
#include <cstring>
#include <strings.h>

#include "internal/files.h"
#include "kest/err.h"
#include "kest/file.h"
#include "kest/keyvalue.h"
#include "kest/list.h"
#include "kest/log.h"
#include "result_codes.h"
#include "status_files.h"
#include "version_info.h"

namespace {

struct IntermediateBand {
    int upToVersion;  // highest combined version of the band
    const char *version;
    const char *message;
};
// clang-format off
constexpr IntermediateBand kBands[] = {
    {200, "2.1", "Please upgrade to NVX 2.1 first."},
    {402, "4.3", "Please upgrade to NVX 4.3 first."},
    {499, "5.0", "Please upgrade to NVX 5.0 first."},
};
// clang-format on
constexpr IntermediateBand kLastBand = {0, "5.2-5565", "Please upgrade to NVX 5.2-5565 first."};

const IntermediateBand &BandOf(int version)
{
    for (const IntermediateBand &band : kBands) {
        if (version <= band.upToVersion) return band;
    }
    return kLastBand;
}

// Packages that the new system does not support, in the order they are probed.
struct UnsupportedPackage {
    const char *id;
    const char *name;  // what the user sees
};
// clang-format off
constexpr UnsupportedPackage kUnsupported[] = {
    {"Symform", "Symform"},
    {"IDrive", "iDrive"},
    {"xCloud", "xCloud"},
    {"WonderBox", "WonderBox"},
    {"elephantdrive", "ElephantDrive"},
    {"XunleiYuanCheng", "Xunlei"},
    {"Zarafa", "Zarafa"},
    {"bittorrentsync", "BitTorrentSync"},
    {"CloudFleet", "CloudFleet"},
    {"MinimServer", "MinimServer"},
    {"LoadBalancer", "LoadBalancer"},
    {"Asterisk", "Asterisk"},
};
// clang-format on

constexpr const char kUnsupportedHeader[] =
    "<span style=\"color:red\">The following installed packages are not supported in NVX 6.0. You must "
    "uninstall/disable the packages below before upgrading to NVX 6.0.</span><br><br>";

void WriteVersionMessage(const char *szText)
{
    if (updt::SetOwnKeyValue(UPDT_MESSAGE_FILE, UPDT_MESSAGE_KEY, szText, UPDT_MESSAGE_FORMAT) < 0)
        ZEMRA_LOG_ERR("Failed to ZEMRAFileSetKeyValue" ZEMRA_ERR_FMT, ZEMRA_ERR_ARGS);
}

// Gathers the unsupported packages that are enabled; true when at least one was found (and the
// message for the user has been written).
bool ReportUnsupportedPackages(kest::ListHolder &names)
{
    for (const UnsupportedPackage &package : kUnsupported) {
        if (!updt::PackageEnabled(package.id)) continue;
        if (ZEMRAListAppend(names.addr(), package.name) < 0) ZEMRA_LOG_ERR("Failed to append %s to list", package.name);
    }
    if (names->count == 0) return false;

    char szMessage[1024] = {};
    constexpr size_t kHeaderLength = sizeof(kUnsupportedHeader) - 1;
    static_assert(kHeaderLength < sizeof(szMessage));
    memcpy(szMessage, kUnsupportedHeader, kHeaderLength);
    if (ZEMRAListDump2Str(names.get(), "<br>", szMessage + kHeaderLength,
                          static_cast<int>(sizeof(szMessage) - kHeaderLength)) < 0)
        ZEMRA_LOG_ERR("Failed to dump list to string");
    updt::SetOwnKeyValue(UPDT_MESSAGE_FILE, UPDT_MESSAGE_KEY, szMessage, UPDT_MESSAGE_FORMAT);
    return true;
}

}  // namespace

namespace updt {

const char *IntermediateVersion(int version) { return BandOf(version).version; }

const char *UpgradeFirstMessage(int version) { return BandOf(version).message; }

bool PackageEnabled(const char *szId)
{
    char szPath[1024];
    int n = snprintf(szPath, sizeof(szPath), "/var/packages/%s/enabled", szId);
    return n > 0 && static_cast<size_t>(n) < sizeof(szPath) && ZEMRAFileIsReg(szPath) == 1;
}

std::string UpgradeLogLine(const UPDT_SYS_INFO &sys, const UPDT_PATCH_VERSION &patch)
{
    char szLine[1024];
    if (sys.productversion[0] != '\0') {
        snprintf(szLine, sizeof(szLine), "Upgrade from version %s.%d to version %s.%d", sys.productversion,
                 sys.buildnumber, patch.productversion, patch.buildnumber);
    } else {
        snprintf(szLine, sizeof(szLine), "Upgrade from version %d.%d.%d.%d to version %s.%d", sys.major, sys.minor,
                 sys.buildphase, sys.buildnumber, patch.productversion, patch.buildnumber);
    }
    return szLine;
}

}  // namespace updt

int UPDTCheckVersion(const UPDT_SYS_INFO *pSys, const UPDT_PATCH_VERSION *pPatch, int isNetInstall, int isDiskCheck,
                     int *pErr)
{
    if (!pSys || !pPatch || !pErr) {
        ZEMRA_LOG_ERR("bad parameters");
        return -1;
    }

    kest::ListHolder names(ZEMRAListAlloc(512));
    if (!names) {
        ZEMRA_LOG_ERR("Failed to allocate list");
        *pErr = UPDT_ERR_MAJOR_OR_LIST;
        return -1;
    }

    if (pSys->major < 2 || pPatch->major < 2) {
        ZEMRA_LOG_ERR("orgMajorVersion=%d, patch version: %d", pSys->major, pPatch->major);
        *pErr = UPDT_ERR_MAJOR_OR_LIST;
        return -1;
    }

    // The installer environment lays a new system down whole: no version path to follow there.
    if (!isNetInstall) {
        if (pSys->buildnumber < updt::kBuildNeedsIntermediate) {
            ZEMRA_LOG_ERR("orgNVXVersion=%d", pSys->version);
            WriteVersionMessage(updt::UpgradeFirstMessage(pSys->version));
            *pErr = UPDT_ERR_VERSION_PATH;
            return -1;
        }
        if (pSys->buildnumber <= updt::kLastBuildWithPackageProbe && ReportUnsupportedPackages(names)) {
            *pErr = UPDT_ERR_VERSION_PATH;
            return -1;
        }
    }

    ZEMRA_LOG_ERR("orgBuildNumber = %d, newBuildNumber=%d", pSys->buildnumber, pPatch->buildnumber);
    bool newer = pPatch->buildnumber > pSys->buildnumber;
    bool sameAllowed = isNetInstall || isDiskCheck;
    if (!newer && !(sameAllowed && pPatch->buildnumber == pSys->buildnumber)) {
        *pErr = UPDT_ERR_BUILD_ORDER;
        return -1;
    }

    UPDTLogUpdate(updt::UpgradeLogLine(*pSys, *pPatch).c_str());
    return 0;
}

int UPDTCompareVersionString(const char *a, const char *b)
{
    if (!a || !b) return 0;
    if (a[0] == '\0' || b[0] == '\0') {
        if (a[0] == '\0' && b[0] != '\0') return -1;
        if (a[0] != '\0' && b[0] == '\0') return 1;
        return 0;
    }

    // At most 31 characters of each text take part.
    char bufA[32], bufB[32];
    snprintf(bufA, sizeof(bufA), "%s", a);
    snprintf(bufB, sizeof(bufB), "%s", b);

    struct Cursor {
        char *rest;
        bool endedAtDot = false;
        // Takes the text up to the next "." (consuming it); returns the component's weight.
        int Next()
        {
            char *start = rest;
            char *dot = strchr(start, '.');
            endedAtDot = dot != nullptr;
            if (dot) {
                *dot = '\0';
                rest = dot + 1;
            } else {
                rest = start + strlen(start);
            }
            int value = updt::ParseVersionInt(start);
            if (value != 0) return value;
            if (strcasecmp(start, "alpha") == 0) return -30;
            if (strcasecmp(start, "beta") == 0) return -20;
            if (strcasecmp(start, "rc") == 0) return -10;
            return 0;
        }
        bool MoreFollows() const { return endedAtDot && rest[0] != '\0'; }
    };
    Cursor ca{bufA}, cb{bufB};

    for (;;) {
        int wa = ca.Next();
        int wb = cb.Next();
        if (wa != wb) return wa > wb ? 1 : -1;
        if (ca.MoreFollows()) {
            if (cb.endedAtDot) continue;
            return 1;
        }
        if (!cb.MoreFollows()) return 0;
        // b goes on: a trailing dot of a gives it one more empty component, else b is the longer.
        if (!ca.endedAtDot) return -1;
    }
}
