// The appliance's system-wide lock files, as seen by one thread: for each file whether this
// thread holds it open, with two counters. Each thread has its own table; a thread's files are
// closed when it ends, and in the child of every fork those of the thread that forked.
#pragma once
#include <cstdint>
#include <cstdio>

// One row of a thread's table. The table is an array of FILE_LOCK_TABLE_ROWS rows followed by a
// terminating row with the empty path and bit 0.
struct FILE_LOCK_TABLE {
    FILE *fp;  // the lock file as this thread holds it open, or null
    const char *path;
    uint32_t bit;  // identifies the lock file
    int count_a;
    int count_b;
};

constexpr int FILE_LOCK_TABLE_ROWS = 28;

// The calling thread's table, created on first use; null when it cannot be had.
FILE_LOCK_TABLE *ZEMRAFileLockTableGet();
// Closes every open file of the calling thread's table and zeroes count_a. 0, or -1 when the
// table cannot be had or a close failed (the walk goes on).
int ZEMRAFileLockTableCloseAll();
// Closes the table's files and frees it; the destructor of the table's thread key.
void ZEMRAFileLockTableFree(void *table);
// In the child of a fork: closes the forking thread's files and zeroes both counters.
void ZEMRAFileLockTableAtForkChild();
// Runs before main: creates the thread key and registers the fork handler.
extern "C" void ZEMRAFileLockTableInit();
