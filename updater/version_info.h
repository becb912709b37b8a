// Reading the version record of an installed system and of a patch.
#pragma once
#include <cstdint>

#include "version_records.h"

// Fills the record from "<root>/etc.defaults/kestinfo.conf" and "<root>/etc.defaults/VERSION".
// 0, or -1 with *pErr set to 6 (version) or 8 (identity); -1 without a code for missing arguments.
int UPDTGetSysInfo(const char *szRoot, UPDT_SYS_INFO *pInfo, int *pErr);
// Fills the record from "<dir>/VERSION". 0, or -1 with *pErr set to 7 (version) or 9 (identity).
int UPDTGetPatchInfo(const char *szPatchDir, UPDT_PATCH_VERSION *pInfo, int *pErr);

namespace updt {
// The leading signed decimal number of a version file's text, 0 when it has none; values beyond the
// type's range are clamped instead of overflowing.
int ParseVersionInt(const char *szText);
int64_t ParseVersionInt64(const char *szText);
// major * 100 + minor % 100.
int CombineVersion(int major, int minor);
}  // namespace updt
