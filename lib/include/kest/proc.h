// Child processes: a fork set up by a word of flags, running a program and waiting for its exit
// status, pipes to and from a program started without a shell, and read/write helpers that retry
// a call interrupted by a signal.
#pragma once
#include <sys/types.h>
#include <cstdio>

// How a child forked by ZEMRAProcFork or ZEMRAProcExecl is set up; the bits combine freely.
enum PROC_FORK_FLAGS : int {
    PROC_FORK_NULL_STDIO = 0x01,          // "/dev/null" on standard input, output and error
    PROC_FORK_CLOSE_LOCK_FILES = 0x02,    // close the calling thread's lock files
    PROC_FORK_CLOSE_ALL_FDS = 0x04,       // the lock files too, then every descriptor from 3 up
    PROC_FORK_PATH_ONLY_ENV = 0x08,       // environment reduced to PATH
    PROC_FORK_CHDIR_ROOT = 0x10,          // working directory "/"
    PROC_FORK_NEW_SESSION = 0x20,         // setsid
    PROC_FORK_DAEMON = 0x40,              // detach by a second fork
    PROC_FORK_PRIORITY_ZERO = 0x80,       // nice value 0
    PROC_FORK_OWNER_CREDENTIALS = 0x100,  // ZEMRAProcExecl only: run as the executable's owner
};

// Forks and sets the child up by the flags. Parent: the child's pid, or with PROC_FORK_DAEMON 1
// when the intermediate child exited with 0 and -1 otherwise; child (or grandchild): 0; -1 when
// the fork fails (0x9700).
int ZEMRAProcFork(int flags);

// Runs the executable at path (no PATH search) with the arguments that follow, up to a null, in a
// child set up by the flags; argv[0] is the path. Returns the exit status 0 to 255 (255 also when
// the program cannot be started), or -1 with 0x2A00 when the child could not be forked or waited
// for or was ended by a signal. PROC_FORK_DAEMON is refused with -1 and 0x0D00: a detached program
// leaves no exit status to return.
int ZEMRAProcExecl(const char *path, int flags, ...);

// ZEMRAProcExecl with up to four arguments (the list ends at the first null), in a quiet child:
// standard streams on "/dev/null", lock files closed, environment reduced to PATH, working directory
// "/", a new session, priority 0.
int ZEMRAProcExecQuiet(const char *path, const char *a1, const char *a2, const char *a3, const char *a4);

// Forks without flushing; the child gets "/dev/null" on its standard streams. The pid in the
// parent, 0 in the child, -1 when the fork fails (0x9700).
int ZEMRAProcForkCloseIO();

// 1 when a process with this pid exists (even one owned by someone else), else 0. Only positive
// pids name a single process: 0 and below give 0.
int ZEMRAProcAlive(pid_t pid);

// The decimal number at the start of the file; 0 when it holds none or one too large to be a
// pid; -1 for a null path or a file that cannot be opened.
int ZEMRAProcPidFileRead(const char *path);

// fgets, read and write retried up to three times while a signal interrupts them. The caller's
// errno is kept; a bad parameter gives null or -1 with 0x0D00. A short transfer is returned as is.
char *ZEMRAProcFgets(char *buffer, int size, FILE *stream);
ssize_t ZEMRAProcRead(int fd, void *buffer, size_t count);
ssize_t ZEMRAProcWrite(int fd, const void *buffer, size_t count);

// One open stream of the pipe facility.
struct POPEN_ENTRY {
    FILE *fp;   // the parent's end of the pipe
    pid_t pid;  // the child
    POPEN_ENTRY *next;
};

// Starts the executable at path with the null-terminated vector, without a shell, and returns a
// stream on the parent's end of a pipe to it, or null. Mode letters, in any order:
//   r  read the child's standard output      w  write the child's standard input (one of r, w)
//   B  with r: standard error into the pipe too
//   E  with r: standard error into the pipe, standard output to "/dev/null"
//   e  the stream's descriptor stays close-on-exec
//   p  the child runs as the executable's owner
// Close the stream with ZEMRAProcPclose, never with fclose.
FILE *ZEMRAProcPopenV(const char *path, const char *mode, char *const argv[]);
// The same with the arguments after the mode, up to a null; argv[0] is the path.
FILE *ZEMRAProcPopen(const char *path, const char *mode, ...);
// Closes a stream of ZEMRAProcPopen(V), waits for its child and returns the raw wait status, or -1.
int ZEMRAProcPclose(FILE *stream);

// The spin lock over the list of open streams; a child of any fork starts with it released.
void ZEMRAProcPopenListLock();
void ZEMRAProcPopenListUnlock();
// Runs before main: registers the unlock as the fork handler of the child.
extern "C" void ZEMRAProcPopenInit();
