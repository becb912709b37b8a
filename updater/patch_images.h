// The patch's images checked against the patch's checksum list before the flash is touched.
#pragma once

// Checks every row of gFlashPatchTable that the write will put on the flash (fneedupdate 1)
// against its lines in the patch's "checksum.kest" with the library's verifier; an image that has
// no line in the list passes. Run in the patch directory, after UPDTInitPatchInfo. 0, or -1 after
// a log line that names the image that does not match, or says why it could not be checked.
int UPDTCheckPatchImages();
