// Files the engines test for, make in the shared "/tmp", and fill from checksum lists.
#pragma once
#include <sys/types.h>

#include <cstdio>
#include <string>

#include "kest/raii.h"

namespace updt {

// Whether anything is at the path (a link counts when what it names is there).
bool Exists(const std::string &path);

// The path of a file staged on the data volume, gszVolumePath followed by "/" and the name: the one
// path by which the staging makes it and the removal of staged files finds it. A relative volume
// is taken from the patch directory, the staging's current one, and an empty volume is "/".
std::string StagedPath(const char *szName);

// Removes what is at a scratch file's name. True when nothing is there any more.
bool RemoveScratch(const char *szPath);
// A scratch file of fixed name in "/tmp", which everyone may write to: whatever is at the name is
// replaced by a new file of root's (kest::CreateFixedName), so that nothing planted there ever
// receives what root writes. Null with errno set on failure.
kest::UniqueFd CreateScratch(const char *szPath, mode_t mode);
// The same as a stream for writing.
kest::UniqueFile CreateScratchStream(const char *szPath, mode_t mode);

// A file of fixed name in a directory others may write to, which the run writes more than once
// (the progress file). The run writes only into a file it created itself: the first open, and any
// open after the name stopped holding that file, puts a new file of root's in place of whatever
// stands at the name (kest::CreateFixedName, with `mode` less the umask); every other open opens
// that same file again, with the access mode of `flags`. A mount point at the name is not
// anyone's plant (only root makes one) and is opened in place when it holds a file of root's.
// Null with errno set on failure.
kest::UniqueFd OpenOwnFile(const char *szPath, int flags, mode_t mode);

// Sets a key in a key=value file of fixed name in a directory others may write to, with the line
// format `fmt` ("/tmp/update.message", "/tmp/customized_reason"). While the name holds the file
// this run wrote there, its other lines are kept as the library writer keeps them; whatever else
// stands there (an earlier run's file, anyone's file, a link, a FIFO) is replaced by a new file of
// root's holding the one line. 1 when set, -1 with the last-error record set on failure.
int SetOwnKeyValue(const char *szPath, const char *szKey, const char *szValue, const char *szFormat);

// Appends to `out` every line of the checksum list at szList that names exactly szName (a name is
// no pattern, and another file's line that merely contains it is not its line), each with its
// newline. 0 when a line was found, 1 when none, 2 when the list cannot be read or `out` not
// written (as grep reports).
int CopyChecksumLines(const char *szList, const char *szName, FILE *out);

}  // namespace updt
