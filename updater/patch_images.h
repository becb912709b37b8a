// The patch's files checked against the patch's checksum list before anything is changed.
#pragma once
#include <cstdint>

// Checks, against their lines in the patch's "checksum.kest", every row of gFlashPatchTable that
// the write will put on the flash (fneedupdate 1) and, with bStaged, the archives the staging will
// move out of the patch ("hda1.tgz", "indexdb.txz", "kesthdpack_img.txz", those that are there).
// All of them are summed by one run of the checksum program. A file that has no line in the list
// passes. Run in the patch directory, after UPDTInitPatchInfo. 0, or -1 after a log line that names
// the file that does not match, or says why the files could not be checked.
int UPDTCheckPatchFiles(int bStaged);

// The checksum and size that the last check found for the file, when it had a line in the list:
// the only bytes the list vouches for. False for a file that was not checked.
bool UPDTCheckedSum(const char *szFile, uint32_t *pCrc, int64_t *pSize);
