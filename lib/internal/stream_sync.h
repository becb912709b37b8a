// Closing a written stream only once its bytes are on the disk.
#pragma once
#include <cstdio>
#include <unistd.h>

#include "kest/raii.h"

namespace kest {

// Flushes, syncs and closes the stream: a full disk shows up at the flush or the sync, not at the
// buffered write. False when any step fails; the stream is closed in every case.
inline bool FlushSyncClose(UniqueFile &file)
{
    const bool synced = fflush(file.get()) == 0 && fsync(fileno(file.get())) == 0;
    return fclose(file.release()) == 0 && synced;
}

}  // namespace kest
