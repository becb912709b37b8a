// Serving a small FUSE file system, as the simulated appliance's device stand-ins and its progress
// record do: one mount, one single-threaded loop, no kernel caching.
#pragma once
#define FUSE_USE_VERSION 35
#include <fuse3/fuse.h>
#include <string>

namespace kest::sim {

struct FuseMount {
    const char *program = "";  // the server's name, as its argv[0]
    std::string options;       // the "-o" options: allow_other, fsname, subtype, ...
    // True: SIGTERM, SIGINT and SIGHUP end the loop and the server unmounts. False: the server is
    // meant to be killed with its appliance and keeps the default signal handling.
    bool stop_on_signals = true;
};

// Mounts ops at mountpoint and serves them until unmounted (or signalled, see FuseMount). Once
// mounted, writes one byte to ready_fd (when >= 0) and closes it. private_data is what
// fuse_get_context() hands the operations. Returns 0 after a clean end, 1 when it could not serve.
int ServeFuse(const FuseMount &mount, const fuse_operations &ops, void *private_data, const std::string &mountpoint,
              int ready_fd);

// The init operation of a file system whose every read and write must reach the server and whose
// sizes must be seen the moment they change: direct I/O, no attribute, entry or page cache, no
// read-ahead.
void *UncachedInit(fuse_conn_info *conn, fuse_config *cfg);

// Fills *st for the root directory and returns true when path is "/"; otherwise clears *st and
// returns false.
bool StatRoot(const char *path, struct stat *st);

}  // namespace kest::sim
