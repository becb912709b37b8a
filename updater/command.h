// Running external commands and judging their results; mounting the system partition.
#pragma once

#include "internal/paths.h"

// Runs a fixed command line through the shell. 0 when it exited with status 0, else -1 (logged).
int UPDTExecute(const char *szCmd);

// Runs the program argv[0] with the argument vector argv (null-terminated) directly, without a shell,
// with its standard output sent to szOutPath (created or truncated) when that is not null; judged
// and logged as UPDTExecute does: 0 when the program exited with status 0. Every command line that
// carries a path or a name from outside the program is run this way.
int UPDTExecuteV(const char *const argv[], const char *szOutPath);

namespace updt {
// UPDTExecute's judgement of a command that ended with the raw wait status: 0 for an exit with
// status 0; anything else is logged with the status a shell would show, and gives -1.
int JudgeCommand(const char *szCmd, int status);
}  // namespace updt

// Unmounts a path ("-R" normally, "-f" in the installer environment); the exit status of umount.
int UPDTUmount(const char *szPath);
// Mounts the device at "/tmpRoot" unless it is mounted there already; 0, or the failed command's
// exit status.
int UPDTMountRootPartition(const char *szDevPath);
// Reads the checksum and size that "/usr/bin/cksum" prints for a file into two 16-byte buffers.
// 0 when the command could be started, else -1.
int UPDTGetCksum(const char *szFile, char *szCksum, char *szSize);

inline constexpr const char *UPDT_ROOT_MOUNT = updt::path::kRootMount;
