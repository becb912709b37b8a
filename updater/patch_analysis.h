// Whether the patch in the patch directory may be installed on this appliance (stage A of an update).
#pragma once
#include <cstdint>

#include "version_records.h"

// The result code of the update: 0 when the patch may be installed, else 5, 6, 7, 8, 9, 10, 12, 13,
// 16 or 20. Fills the patch record from gszPatchDir.
int UPDTAnalyzePatch(int isNetInstall, UPDT_PATCH_VERSION *pPatch);
// 1 when the system partition holds the extracted system archive (extractsize in KB) with its
// margin, 0 when not or when its size cannot be had.
int UPDTCheckSysPartitionSpace(int64_t extractSizeKB);
// 1 when partition 1 of this many sectors is one of the layouts that the system grows on install.
int UPDTIsSysPartitionResizable(uint64_t sectors);
// 0 when an internal data volume has room for twice the packages (or there is no internal volume),
// -1 otherwise; tells the user how much room is needed.
int CheckPackageSize(const UPDT_PATCH_VERSION *pPatch);

namespace updt {

inline constexpr int64_t kSysPartitionMarginKB = 10240;
// What a resizable system partition counts as once grown.
inline constexpr uint64_t kResizedSysPartitionKB = 361431;

// Room for the packages on the internal data volumes ("/volume<n>", read-write).
enum class VolumeRoom { Found, NoInternalVolume, NoRoom, Error };
// Searches the internal volumes for more than twice packageextractsize KB available; szName names the
// caller in the log lines. *pNeedKB receives the need.
VolumeRoom FindPackageRoom(int64_t packageExtractSizeKB, const char *szName, int64_t *pNeedKB);
// Twice the package size in KB; a doubling beyond the range saturates (no volume has that much room).
int64_t PackageNeedKB(int64_t packageExtractSizeKB);
// The MB the user is asked to free: the need's whole MB plus one.
double PackageNeedMB(int64_t needKB);

}  // namespace updt
