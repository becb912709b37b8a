// Whether the installed system may take the patch: major versions, the version path, unsupported
// add-on packages and the build order.
#pragma once
#include <string>

#include "version_records.h"

// 0 when the update path is open (a line naming both versions goes to the update log); -1 when it is
// blocked, with 10, 13 or 20 in *pErr (and the reason for the user in the message file for 20).
int UPDTCheckVersion(const UPDT_SYS_INFO *pSys, const UPDT_PATCH_VERSION *pPatch, int isNetInstall, int isDiskCheck,
                     int *pErr);
// 1 when a names the later dotted version, -1 when b does, 0 when equal or either is missing.
int UPDTCompareVersionString(const char *a, const char *b);

namespace updt {

// Build floors of the installed system.
inline constexpr int kBuildNeedsIntermediate = 5565;  // below: an intermediate version first
inline constexpr int kLastBuildWithPackageProbe = 7277;

// The intermediate version ("2.1", "4.3", "5.0", "5.2-5565") that a system of this combined version
// must reach first, and the message that asks the user for it.
const char *IntermediateVersion(int version);
const char *UpgradeFirstMessage(int version);

// True when the add-on package with this id is installed and enabled ("/var/packages/<id>/enabled"
// is a regular file).
bool PackageEnabled(const char *szId);

// The update-log line of an open update path.
std::string UpgradeLogLine(const UPDT_SYS_INFO &sys, const UPDT_PATCH_VERSION &patch);

}  // namespace updt
