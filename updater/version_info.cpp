// System and patch version records.
#include "version_info.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

#include "internal/paths.h"
#include "kest/keyvalue.h"
#include "kest/log.h"
#include "result_codes.h"

namespace updt {

int64_t ParseVersionInt64(const char *szText)
{
    if (!szText) return 0;
    // strtoll reads like atoi (leading blanks, a sign, the digits that follow) but clamps on overflow.
    return strtoll(szText, nullptr, 10);
}

int ParseVersionInt(const char *szText)
{
    int64_t value = ParseVersionInt64(szText);
    if (value > INT_MAX) return INT_MAX;
    if (value < INT_MIN) return INT_MIN;
    return static_cast<int>(value);
}

int CombineVersion(int major, int minor)
{
    // The fields come from texts of at most four characters, so the product stays far within int.
    return major * 100 + minor % 100;
}

}  // namespace updt

namespace {

// Reads key into buf (first matching line); true when it was found and fits.
bool ReadKey(const char *szPath, const char *szKey, char *buf, int size)
{
    return ZEMRAFileGetKeyValue(szPath, szKey, buf, size, 0) > 0;
}

void CopyField(char *dst, size_t size, const char *src) { snprintf(dst, size, "%s", src); }

}  // namespace

int UPDTGetSysInfo(const char *szRoot, UPDT_SYS_INFO *pInfo, int *pErr)
{
    if (!szRoot || !pInfo || !pErr) {
        ZEMRA_LOG_ERR("bad parameters");
        return -1;
    }

    char szConfPath[128];
    snprintf(szConfPath, sizeof(szConfPath), "%s/%s", szRoot, updt::path::kModelSettings);
    char szUnique[129] = {};
    if (!ReadKey(szConfPath, "unique", szUnique, sizeof(szUnique))) {
        ZEMRA_LOG_ERR("fail to read company in %s", szConfPath);
        *pErr = UPDT_ERR_SYS_UNIQUE;
        return -1;
    }
    char szOsName[9] = {};
    if (!ReadKey(szConfPath, "os_name", szOsName, sizeof(szOsName))) CopyField(szOsName, sizeof(szOsName), "NVX");

    char szVersionPath[128];
    snprintf(szVersionPath, sizeof(szVersionPath), "%s/%s", szRoot, updt::path::kSysVersion);
    char szMajor[5] = {}, szMinor[5] = {}, szBuildPhase[17] = {}, szProduct[33] = {}, szBuild[9] = {};
    if (!ReadKey(szVersionPath, "majorversion", szMajor, sizeof(szMajor))) {
        ZEMRA_LOG_ERR("fail to read major version in %s", szVersionPath);
        *pErr = UPDT_ERR_SYS_VERSION;
        return -1;
    }
    if (!ReadKey(szVersionPath, "minorversion", szMinor, sizeof(szMinor))) {
        ZEMRA_LOG_ERR("fail to read minor version in %s", szVersionPath);
        *pErr = UPDT_ERR_SYS_VERSION;
        return -1;
    }
    if (!ReadKey(szVersionPath, "buildphase", szBuildPhase, sizeof(szBuildPhase))) {
        ZEMRA_LOG_ERR("fail to read buildphase in %s", szVersionPath);
        *pErr = UPDT_ERR_SYS_VERSION;
        return -1;
    }
    // The product version is optional: an absent key is silent, an unreadable one only logged.
    if (ZEMRAFileGetKeyValue(szVersionPath, "productversion", szProduct, sizeof(szProduct), 0) < 0) {
        ZEMRA_LOG_ERR("fail to read porduct version in %s", szVersionPath);
        szProduct[0] = '\0';
    }
    if (!ReadKey(szVersionPath, "buildnumber", szBuild, sizeof(szBuild))) {
        ZEMRA_LOG_ERR("fail to read buildnumber in %s", szVersionPath);
        *pErr = UPDT_ERR_SYS_VERSION;
        return -1;
    }

    pInfo->major = updt::ParseVersionInt(szMajor);
    pInfo->minor = updt::ParseVersionInt(szMinor);
    pInfo->buildnumber = updt::ParseVersionInt(szBuild);
    pInfo->buildphase = updt::ParseVersionInt(szBuildPhase);
    pInfo->version = updt::CombineVersion(pInfo->major, pInfo->minor);
    CopyField(pInfo->unique, sizeof(pInfo->unique), szUnique);
    CopyField(pInfo->os_name, sizeof(pInfo->os_name), szOsName);
    CopyField(pInfo->productversion, sizeof(pInfo->productversion), szProduct);

    if (pInfo->buildnumber == 0 || pInfo->version < 100) {
        ZEMRA_LOG_ERR("bad buildnumber or version of system in [%s]: %s, %s, %s", szRoot, szBuild, szMajor, szMinor);
        *pErr = UPDT_ERR_SYS_VERSION;
        return -1;
    }
    return 0;
}

int UPDTGetPatchInfo(const char *szPatchDir, UPDT_PATCH_VERSION *pInfo, int *pErr)
{
    if (!szPatchDir || !pInfo || !pErr) {
        ZEMRA_LOG_ERR("bad parameters");
        return -1;
    }

    char szPath[512];
    snprintf(szPath, sizeof(szPath), "%s/%s", szPatchDir, "VERSION");
    // A regular file with the owner's read bit and some content.
    struct stat st {};
    if (stat(szPath, &st) != 0 || (st.st_mode & 0xF100) != 0x8100 || st.st_size == 0) {
        ZEMRA_LOG_ERR("the file [%s]", szPath);
        *pErr = UPDT_ERR_PATCH_VERSION;
        return -1;
    }

    char szUnique[129] = {};
    if (!ReadKey(szPath, "unique", szUnique, sizeof(szUnique))) {
        *pErr = UPDT_ERR_PATCH_UNIQUE;
        return -1;
    }

    struct Required {
        const char *key;
        char *buf;
        int size;
        const char *failure;
    };
    char szMajor[5] = {}, szMinor[5] = {}, szBuildPhase[17] = {}, szProduct[33] = {}, szBuild[9] = {};
    char szExtract[128] = {}, szPackage[128] = {}, szIndexdb[128] = {}, szHdpack[128] = {};
    // clang-format off
    const Required before[] = {
        {"majorversion", szMajor, sizeof(szMajor), "Fail to read new major version"},
        {"minorversion", szMinor, sizeof(szMinor), "Fail to read new minor version"},
        {"buildphase", szBuildPhase, sizeof(szBuildPhase), "Fail to read new build phase"},
    };
    // clang-format on
    // clang-format off
    const Required after[] = {
        {"buildnumber", szBuild, sizeof(szBuild), "Fail to read new build number"},
        {"extractsize", szExtract, sizeof(szExtract), "Fail to get patch size"},
        {"packageextractsize", szPackage, sizeof(szPackage), "Fail to get package size"},
        {"indexdbextractsize", szIndexdb, sizeof(szIndexdb), "Fail to get indexdb size"},
        {"kesthdpackimgextractsize", szHdpack, sizeof(szHdpack), "Fail to get kesthdpack size"},
    };
    // clang-format on
    auto readAll = [&](const auto &keys) {
        for (const Required &r : keys) {
            if (!ReadKey(szPath, r.key, r.buf, r.size)) {
                ZEMRA_LOG_ERR("%s", r.failure);
                return false;
            }
        }
        return true;
    };
    if (!readAll(before)) {
        *pErr = UPDT_ERR_PATCH_VERSION;
        return -1;
    }
    if (ZEMRAFileGetKeyValue(szPath, "productversion", szProduct, sizeof(szProduct), 0) < 0) {
        ZEMRA_LOG_ERR("Fail to read new product version");
        szProduct[0] = '\0';
    }
    if (!readAll(after)) {
        *pErr = UPDT_ERR_PATCH_VERSION;
        return -1;
    }

    CopyField(pInfo->unique, sizeof(pInfo->unique), szUnique);
    CopyField(pInfo->productversion, sizeof(pInfo->productversion), szProduct);
    pInfo->major = updt::ParseVersionInt(szMajor);
    pInfo->minor = updt::ParseVersionInt(szMinor);
    pInfo->buildphase = updt::ParseVersionInt(szBuildPhase);
    pInfo->buildnumber = updt::ParseVersionInt(szBuild);
    pInfo->version = updt::CombineVersion(pInfo->major, pInfo->minor);
    pInfo->extractsize = updt::ParseVersionInt64(szExtract);
    pInfo->packageextractsize = updt::ParseVersionInt64(szPackage);
    pInfo->indexdbextractsize = updt::ParseVersionInt64(szIndexdb);
    pInfo->kesthdpackimgextractsize = updt::ParseVersionInt64(szHdpack);

    if (pInfo->buildnumber == 0 || pInfo->version < 100) {
        ZEMRA_LOG_ERR("bad buildnumber or version of patch in [%s]: %s, %s, %s", szPath, szBuild, szMajor, szMinor);
        *pErr = UPDT_ERR_PATCH_VERSION;
        return -1;
    }
    return 0;
}
