// Starting a program from a large caller without copying it: the child shares the caller's memory
// until it runs the program, which makes each start far cheaper than a fork of an updater that has
// its libraries and buffers mapped.
#pragma once
#include <spawn.h>
#include <sys/types.h>

namespace kest {

// Owns a set of spawn file actions.
class SpawnFileActions {
public:
    SpawnFileActions() { posix_spawn_file_actions_init(&actions_); }
    ~SpawnFileActions() { posix_spawn_file_actions_destroy(&actions_); }
    SpawnFileActions(const SpawnFileActions &) = delete;
    SpawnFileActions &operator=(const SpawnFileActions &) = delete;
    posix_spawn_file_actions_t *get() { return &actions_; }

private:
    posix_spawn_file_actions_t actions_;
};

// Starts the program at path with the null-terminated argv and envp (the caller's environment when
// null), after the file actions, with what a forked child gets on its own besides: the calling
// thread's lock files closed. 0 with the child's pid in *pid, or the error number; the error of a
// program that could not be run (ENOENT, EACCES, ...) comes back here, with no child left.
int Spawn(pid_t *pid, const char *path, SpawnFileActions &actions, char *const argv[], char *const envp[] = nullptr,
          const posix_spawnattr_t *attr = nullptr);

// True for an error of Spawn that says no child could be made at all (as a failed fork), not that
// the program could not be run.
bool SpawnMadeNoChild(int err);

}  // namespace kest
