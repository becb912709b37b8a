// Files of fixed name that root opens in directories others may write to ("/tmp", a data volume):
// whoever can write the directory can plant a link, a FIFO, a directory or a hard link at the name
// before root gets there.
#pragma once
#include <sys/stat.h>
#include <sys/types.h>

#include <string_view>

#include "kest/raii.h"

namespace kest {

// Opens the file at szPath with `flags` (an access mode, with O_CREAT, O_EXCL, O_TRUNC or O_APPEND
// as wanted) only when it is a file of its own: a symbolic link at the name is not followed
// (ELOOP), a FIFO is never waited on, anything but a regular file is refused (EISDIR for a
// directory, else EINVAL or the open's ENXIO), and so is a file with more than one link (EMLINK),
// which another name shares. O_TRUNC empties the file only after these checks. The descriptor is
// blocking and closed on exec. Empty, with errno set, on failure.
UniqueFd OpenFixedName(const char *szPath, int flags, mode_t mode = 0666);

// Puts a new file of the caller's at szPath in place of whatever stands there, without opening
// what stands there: the file is created exclusively beside the name under a unique one
// (szPath followed by ".XXXXXX"), given `mode` less the umask and `content`, and renamed over the
// name. A symbolic link, a FIFO, a hard link or another user's file at the name is replaced: never
// followed, written or read. A directory there is refused (EISDIR), and so is a mount point
// (EBUSY); nothing is left beside the name then. The descriptor is open for reading and writing,
// at the end of the content, and closed on exec. Empty, with errno set, on failure.
UniqueFd CreateFixedName(const char *szPath, mode_t mode, std::string_view content = {});

// The rule OpenFixedName applies to what it opened, for a caller that must take the status itself:
// 0 when a file of this status is a regular file of one link, else EISDIR, EINVAL or EMLINK.
int FixedNameRefusal(const struct stat &status);

}  // namespace kest
