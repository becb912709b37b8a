// Pre-check report.
#include "precheck.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <libgen.h>
#include <unistd.h>

#include "internal/files.h"
#include "internal/text.h"
#include "kest/err.h"
#include "kest/file.h"
#include "kest/keyvalue.h"
#include "kest/list.h"
#include "kest/log.h"
#include "kest/raii.h"
#include "patch_analysis.h"
#include "result_codes.h"
#include "settings.h"
#include "version_check.h"
#include "version_info.h"

namespace {

constexpr size_t kTextSize = 4096;  // package text, volume text and reason

struct PrecheckPackage {
    const char *id;
    const char *name;
};
// clang-format off
constexpr PrecheckPackage kIncompatible[] = {
    {"Symform", "Symform"},
    {"IDrive", "iDrive"},
    {"xCloud", "xCloud"},
    {"WonderBox", "WonderBox"},
    {"elephantdrive", "ElephantDrive"},
    {"XunleiYuanCheng", "Xunlei"},
    {"Zarafa", "Zarafa"},
    {"bittorrentsync", "BitTorrentSync"},
    {"CloudFleet", "CloudFleet"},
    // The pre-check has always reported this package under this id and name.
    {"MinumServer", "MinumServer"},
};
// clang-format on
// clang-format off
constexpr PrecheckPackage kNeverSupported[] = {
    {"Asterisk", "Asterisk"},
    {"LoadBalancer", "LoadBalancer"},
};
// clang-format on

// A text of the patch's strings file, empty when it is missing.
std::string ReadText(const char *szTextsPath, const char *szKey)
{
    char buf[512] = {};
    if (ZEMRAFileGetKeyValue(szTextsPath, szKey, buf, sizeof(buf), 0) <= 0) {
        ZEMRA_LOG_ERR("Failed to find key " ZEMRA_ERR_FMT, ZEMRA_ERR_ARGS);
        return std::string();
    }
    return buf;
}

void SetReportKey(const char *szKey, const char *szValue)
{
    if (updt::SetOwnKeyValue(UPDT_PRECHECK_FILE, szKey, szValue, nullptr) < 0)
        ZEMRA_LOG_ERR("Failed to set key value " ZEMRA_ERR_FMT, ZEMRA_ERR_ARGS);
}

// The directory part of the start path ("." when it has none).
bool ExecDir(std::string *pDir)
{
    kest::UniqueMalloc<char> copy(strdup(gszExecPath));
    if (!copy) {
        ZEMRA_LOG_ERR("Failed to strdup, err=%m");
        return false;
    }
    *pDir = dirname(copy.get());
    return true;
}

template <size_t N>
void ProbePackages(const PrecheckPackage (&table)[N], kest::ListHolder &items)
{
    for (const PrecheckPackage &package : table) {
        if (!updt::PackageEnabled(package.id)) continue;
        std::string item = updt::PrecheckPackageItem(package.name);
        if (ZEMRAListAppend(items.addr(), item.c_str()) < 0) ZEMRA_LOG_ERR("Failed to append %s to list", item.c_str());
    }
}

std::string JoinItems(kest::ListHolder &items, const char *szFailure)
{
    char buf[2048] = {};
    if (ZEMRAListDump2Str(items.get(), "", buf, sizeof(buf)) < 0) ZEMRA_LOG_ERR("%s", szFailure);
    return buf;
}

}  // namespace

namespace updt {

std::string PrecheckVersionText(const char *szOsName, int version)
{
    char buf[128];
    snprintf(buf, sizeof(buf), "%s %s", szOsName ? szOsName : "", IntermediateVersion(version));
    return buf;
}

std::string PrecheckVersionReason(const char *szTemplate, const char *szVersionText)
{
    std::string out;
    if (!szTemplate) return out;
    bool valueUsed = false;
    for (const char *p = szTemplate; *p; ++p) {
        if (p[0] == '%' && p[1] == '%') {
            out += '%';
            ++p;
        } else if (p[0] == '%' && p[1] == 's' && !valueUsed) {
            out += szVersionText ? szVersionText : "";
            valueUsed = true;
            ++p;
        } else {
            out += *p;
        }
    }
    if (out.size() > kTextSize - 1) out.resize(kTextSize - 1);
    return out;
}

std::string PrecheckPackageItem(const char *szName)
{
    char buf[1024];
    snprintf(buf, sizeof(buf), "<li style=\"list-style-position: inside;\">%s</li>", szName);
    return buf;
}

std::string PrecheckPackageText(const char *szIncompatibleDesc, const char *szIncompatibleItems,
                                const char *szNeverSupportDesc, const char *szNeverSupportItems)
{
    bool incompatible = szIncompatibleItems[0] != '\0';
    bool neverSupport = szNeverSupportItems[0] != '\0';
    if (incompatible && neverSupport)
        return updt::FormatAtMost(kTextSize, "%s%s<br>%s%s<br>", szIncompatibleDesc, szIncompatibleItems,
                                  szNeverSupportDesc, szNeverSupportItems);
    if (neverSupport) return updt::FormatAtMost(kTextSize, "%s%s<br>", szNeverSupportDesc, szNeverSupportItems);
    if (incompatible) return updt::FormatAtMost(kTextSize, "%s%s<br>", szIncompatibleDesc, szIncompatibleItems);
    return std::string();
}

std::string PrecheckVolumeText(const char *szFullVolumeDesc)
{
    return updt::FormatAtMost(kTextSize, "%s<br>", szFullVolumeDesc);
}

std::string PrecheckReason(const char *szPackageText, const char *szVolumeText, const char *szConfirm)
{
    return updt::FormatAtMost(kTextSize, "%s%s<br>%s", szPackageText, szVolumeText, szConfirm);
}

}  // namespace updt

int CheckPackageSizeFullVolume(const UPDT_PATCH_VERSION *pPatch)
{
    int ret = -1;
    int64_t needKB = 0;
    if (pPatch) {
        updt::VolumeRoom room =
            updt::FindPackageRoom(pPatch->packageextractsize, "CheckPackageSizeFullVolume", &needKB);
        if (room == updt::VolumeRoom::Found || room == updt::VolumeRoom::NoInternalVolume) ret = 0;
    }
    ZEMRA_LOG_ERR("%s, err=%d", "CheckPackageSizeFullVolume", ret);
    return ret;
}

int UPDTSoftCheck()
{
    std::string execDir;
    if (!ExecDir(&execDir)) return UPDT_ERR_PRECHECK;

    char szTextsPath[1024];
    snprintf(szTextsPath, sizeof(szTextsPath), "%s/texts/%s/strings", execDir.c_str(), gszLanguage);
    unlink(UPDT_PRECHECK_FILE);

    if (ZEMRAFileIsReg(szTextsPath) != 1) {
        ZEMRA_LOG_ERR("Failed to get strings! %s" ZEMRA_ERR_FMT, szTextsPath, ZEMRA_ERR_ARGS);
        return UPDT_ERR_PRECHECK;
    }

    UPDT_SYS_INFO sys{};
    int err = 0;
    if (UPDTGetSysInfo("/", &sys, &err) < 0) {
        ZEMRA_LOG_ERR("Failed to get system info, errorNum = %d", err);
        ZEMRA_LOG_ERR("Failed to parse version to update");
        return UPDT_ERR_PRECHECK;
    }
    if (sys.buildnumber < updt::kBuildNeedsIntermediate) {
        ZEMRA_LOG_ERR("orgNVXVersion=%d", sys.version);
        std::string format = ReadText(szTextsPath, "not_enough_version");
        std::string versionText = updt::PrecheckVersionText(sys.os_name, sys.version);
        std::string reason = updt::PrecheckVersionReason(format.c_str(), versionText.c_str());
        updt::SetOwnKeyValue(UPDT_PRECHECK_FILE, "can_continue", "no", nullptr);
        if (updt::SetOwnKeyValue(UPDT_PRECHECK_FILE, "reason", reason.c_str(), nullptr) < 0)
            ZEMRA_LOG_ERR("Failed to set key value " ZEMRA_ERR_FMT, ZEMRA_ERR_ARGS);
        // Without a text to show, the check goes on as if the version were new enough.
        if (!reason.empty()) {
            ZEMRA_LOG_ERR("Version not enough");
            return UPDT_ERR_PRECHECK;
        }
    }

    kest::ListHolder incompatible(ZEMRAListAlloc(512));
    kest::ListHolder neverSupport(incompatible ? ZEMRAListAlloc(512) : nullptr);
    if (!incompatible || !neverSupport) {
        ZEMRA_LOG_ERR("Failed to allocate list");
        ZEMRA_LOG_ERR("soft check failed");
        return UPDT_ERR_PRECHECK;
    }
    ProbePackages(kIncompatible, incompatible);
    ProbePackages(kNeverSupported, neverSupport);

    std::string packageText;
    if (incompatible->count > 0 || neverSupport->count > 0) {
        std::string incompatibleDesc = ReadText(szTextsPath, "incompatible_desc");
        std::string neverSupportDesc = ReadText(szTextsPath, "never_support_desc");
        std::string incompatibleItems = JoinItems(incompatible, "Failed to dump incompatible list to string");
        std::string neverSupportItems = JoinItems(neverSupport, "Failed to dump never_support list to string");
        packageText = updt::PrecheckPackageText(incompatibleDesc.c_str(), incompatibleItems.c_str(),
                                                neverSupportDesc.c_str(), neverSupportItems.c_str());
    }

    std::string patchDir;
    if (!ExecDir(&patchDir)) {
        ZEMRA_LOG_ERR("soft check failed");
        return UPDT_ERR_PRECHECK;
    }
    UPDT_PATCH_VERSION patch{};
    if (UPDTGetPatchInfo(patchDir.c_str(), &patch, &err) < 0) {
        ZEMRA_LOG_ERR("Failed to get patch info, errorNum = %d", err);
        ZEMRA_LOG_ERR("soft check failed");
        return UPDT_ERR_PRECHECK;
    }

    std::string volumeText;
    if (CheckPackageSizeFullVolume(&patch) == -1)
        volumeText = updt::PrecheckVolumeText(ReadText(szTextsPath, "full_volume_desc").c_str());

    std::string reason;
    if (!packageText.empty() || !volumeText.empty())
        reason = updt::PrecheckReason(packageText.c_str(), volumeText.c_str(),
                                      ReadText(szTextsPath, "confirm_continue").c_str());

    SetReportKey("can_continue", "yes");
    SetReportKey("reason", reason.c_str());

    if (!reason.empty()) {
        ZEMRA_LOG_ERR("Inform user or block update flow");
        return UPDT_ERR_PRECHECK;
    }
    return 0;
}
