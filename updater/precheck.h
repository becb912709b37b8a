// The pre-check (-p): whether there is anything to show the user before an update, and whether the
// update may go on at all, reported in "/tmp/customized_reason".
#pragma once
#include <string>

#include "version_records.h"

inline constexpr const char *UPDT_PRECHECK_FILE = "/tmp/customized_reason";

// 0 when there is nothing to report; 62 when there is, or when the pre-check itself failed.
int UPDTSoftCheck();
// 0 when an internal data volume has room for twice the packages (or there is none), else -1.
int CheckPackageSizeFullVolume(const UPDT_PATCH_VERSION *pPatch);

// The pieces of the report's HTML fragment. Each is cut to 4095 characters, as the report's buffers.
namespace updt {

// The intermediate version named to the user: os_name and the band's version ("NVX 5.2-5565").
std::string PrecheckVersionText(const char *szOsName, int version);
// The patch's "not_enough_version" text with its "%s" replaced by the version text. The text comes
// from the patch, so it is never used as a printf format: the first "%s" takes the version text,
// "%%" stands for "%", and every other conversion is kept as it is written.
std::string PrecheckVersionReason(const char *szTemplate, const char *szVersionText);
// One list item of a package's display name.
std::string PrecheckPackageItem(const char *szName);
// The package part: each non-empty group of items behind its heading, followed by "<br>".
std::string PrecheckPackageText(const char *szIncompatibleDesc, const char *szIncompatibleItems,
                                const char *szNeverSupportDesc, const char *szNeverSupportItems);
// The volume part, once the volume test has failed: the sentence followed by "<br>".
std::string PrecheckVolumeText(const char *szFullVolumeDesc);
// The whole reason: package part, volume part, "<br>" and the closing sentence.
std::string PrecheckReason(const char *szPackageText, const char *szVolumeText, const char *szConfirm);

}  // namespace updt
