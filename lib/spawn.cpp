#include "kest/spawn.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "kest/lock_table.h"

namespace kest {

int Spawn(pid_t *pid, const char *path, SpawnFileActions &actions, char *const argv[], char *const envp[],
          const posix_spawnattr_t *attr)
{
    // A forked child closes them in its fork handler, which a spawned child never runs.
    if (FILE_LOCK_TABLE *table = ZEMRAFileLockTableGet(); table != nullptr) {
        for (int i = 0; i < FILE_LOCK_TABLE_ROWS; ++i) {
            if (table[i].fp == nullptr) continue;
            const int fd = fileno(table[i].fp);
            if (fd > STDERR_FILENO) posix_spawn_file_actions_addclose(actions.get(), fd);
        }
    }
    return posix_spawn(pid, path, actions.get(), attr, argv, envp != nullptr ? envp : environ);
}

bool SpawnMadeNoChild(int err) { return err == EAGAIN || err == ENOMEM || err == ENOSYS; }

}  // namespace kest
