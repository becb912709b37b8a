// The patch directory's files that belong in the system-migration copy.
#pragma once

// Bytes of one name slot: a file name of at most 63 characters and its terminating NUL.
enum { KEST_PATCH_FILE_SLOT_SIZE = 64 };

// Lists the regular files of szDir (in the order the directory delivers them) except the system
// archive, the index database, the disk-pack image, the checksum list and the bootloader image.
// cbPathInfo is the size of rgszPathInfo in bytes. Returns 0 with *pCount names stored; -1 for a
// missing argument or a capacity of 0; -5 when the directory cannot be opened; -7 when the slots
// ran out (the names stored so far and *pCount stay valid). A name too long for a slot is left out
// and logged. Failures are logged; the last-error record is left alone.
int KESTSystemPatchFileGet(const char *szDir, char rgszPathInfo[][KEST_PATCH_FILE_SLOT_SIZE], int cbPathInfo,
                           int *pCount);
