// Files the engines test for, make in the shared "/tmp", and fill from checksum lists.
#pragma once
#include <sys/types.h>

#include <cstdio>
#include <string>

#include "kest/raii.h"

namespace updt {

// Whether anything is at the path (a link counts when what it names is there).
bool Exists(const std::string &path);

// Removes what is at a scratch file's name. True when nothing is there any more.
bool RemoveScratch(const char *szPath);
// A scratch file of fixed name in "/tmp", which everyone may write to: whatever is at the name is
// removed and the file created anew, exclusively and without following a link, so that a link
// planted there never redirects what root writes. Null with errno set by the creation on failure.
kest::UniqueFd CreateScratch(const char *szPath, mode_t mode);
// The same as a stream for writing.
kest::UniqueFile CreateScratchStream(const char *szPath, mode_t mode);

// Appends to `out` every line of the checksum list at szList that names exactly szName (a name is
// no pattern, and another file's line that merely contains it is not its line), each with its
// newline. 0 when a line was found, 1 when none, 2 when the list cannot be read or `out` not
// written (as grep reports).
int CopyChecksumLines(const char *szList, const char *szName, FILE *out);

}  // namespace updt
