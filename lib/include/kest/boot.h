// Exclusive, writable access to the separate boot device: a system-wide semaphore admits one holder
// at a time, and the holder has the device mounted read-write at "/tmp/bootmnt".
#pragma once

// 1 when the model has separate boot partitions (then the kernel's install flag is raised while the
// partition is held), else 0.
int KESTBootPartitionsExist();

// Creates the semaphore (value 1, free, root's alone) or attaches to the existing one, which root
// must own. 1 and the id stored, or 0.
int KESTBootSemGet(int *semId);
// Gives the semaphore back. 1, or 0.
int KESTBootSemPost();
// Lowers the install flag (when the model has one) and posts the semaphore. 1, or 0 when lowering
// the flag failed.
int KESTBootRelease();
// Mode 1 unlocks: waits for the semaphore and mounts the device (null: "/dev/kestboot2") read-write
// at "/tmp/bootmnt", which must be a directory of root's; 0 while held, -1 when the lock cannot be
// had (nothing mounted, nothing to release) or the device cannot be mounted (released again). Any
// other mode locks: unmounts and releases; always 0.
int KESTBootMountSet(const char *devPath, int mode);
int KESTBootUnlock();
int KESTBootLock();
