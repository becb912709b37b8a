// Stage C of an update: the system-migration copy of the patch's files on the system partition,
// and the staging of the system archive and the package set on the data volume.
#pragma once
#include <cstdint>

#include "version_records.h"

// Copies the patch's files (all but the archives, the checksum list and the bootloader image) with
// their checksum lines to "/.kest/patch" on the system partition, mounted at "/tmpRoot" for the
// time of the call. The previous copy stays in place until the new one is complete. 0, or -1.
int UPDTBackupSystemPatch();

// Moves "hda1.tgz" of the patch to the data volume as "KestUpgrade.tar.gz", or decompresses it
// there as "KestUpgrade.tar" (bDecompress, or room enough), writes "checksum.kest" beside it, then
// moves the package set and the two further archives there. 0, or -1 when the system archive was
// not staged.
int UPDTStageUpgradeFiles(const UPDT_PATCH_VERSION *pVersion, int bDecompress);

// Gives back to the patch directory what UPDTStageUpgradeFiles of this run moved out of it: each
// part moved back from its staged name to its own, the last moved first; across file systems it
// lands whole or not at all. The removal of the staged files calls it first. A part that cannot be
// given back whole is kept whole on the volume as "<own name>.kept", where no boot installs it, and
// the update log and the message file say where; it is never removed.
void UPDTGiveBackPatchFiles();
// A run of a patch that lacks a part an earlier run kept on the volume (UPDTGiveBackPatchFiles)
// must not go on as if the patch were whole: -1, after the system log, the update log and the
// message file have said where the part is and where it belongs. 0 otherwise.
int UPDTRefusePartsKeptOnVolume();
// Gives back to the patch directory what this run's staging moved out of it (UPDTGiveBackPatchFiles),
// then removes what the post-action stages on the data volume; failures are logged only.
void UPDTRemoveUpgradeFiles();

// 1 when the data volume's free space exceeds the four extract sizes by at least 10240 KB, else 0.
int UPDTHasDecompressSpace(const UPDT_PATCH_VERSION *pVersion);

// Decompresses szSource into szTarget in a child process while writing progress C (0 to 70) from
// the target's growth towards extractsize KB once a second. 0 when the child succeeded, else -1.
int UPDTDecompressSystemArchive(const char *szSource, const char *szTarget, int64_t extractsize);

// Writes "checksum.kest" with the archive's one checksum line into the archive's directory. 0, or -1.
int UPDTWriteChecksumFile(const char *szArchive);
