// The library's last-error record: one process-wide code with the source file and line that set it.
#pragma once

// Kinds of failure. The high byte names the kind; the low byte is always 0.
enum : int {
    ZEMRA_ERR_BUFFER_TOO_SMALL = 0x0100,  // the value found does not fit the caller's buffer
    ZEMRA_ERR_OUT_OF_MEMORY = 0x0200,
    ZEMRA_ERR_NOT_EXIST = 0x0700,   // the file does not exist
    ZEMRA_ERR_NOT_DIR = 0x0800,     // last component of a path to create is not a directory
    ZEMRA_ERR_OPEN = 0x0900,        // cannot open or create a file, directory, stream, collator
    ZEMRA_ERR_SHORT_READ = 0x0A00,  // fewer bytes read than asked for
    ZEMRA_ERR_WRITE = 0x0B00,       // write, flush, sync, close, chown or chmod failed
    ZEMRA_ERR_BAD_PARAMETER = 0x0D00,
    ZEMRA_ERR_KEY_NOT_FOUND = 0x2000,
    ZEMRA_ERR_SEEK = 0x2600,
    ZEMRA_ERR_STAT = 0x2700,
    ZEMRA_ERR_RENAME = 0x2800,
    ZEMRA_ERR_WAIT = 0x2A00,  // waiting for a child failed, or it did not end normally
    ZEMRA_ERR_NO_DIR_GIVEN = 0x3100,
    ZEMRA_ERR_OUT_OF_RANGE = 0x3200,  // spot-check position out of range
    ZEMRA_ERR_CHECKSUM = 0x3800,      // checksum mismatch or malformed checksum list
    ZEMRA_ERR_MKDIR = 0x3C00,
    ZEMRA_ERR_BAD_FORMAT = 0x4000,  // JSON content of the wrong format or type
    ZEMRA_ERR_UNICODE = 0x8000,
    ZEMRA_ERR_ACCESS = 0x8100,  // access check, pipe, checksum scratch file or pipe failed
    ZEMRA_ERR_FORK = 0x9700,
    ZEMRA_ERR_PATH_NOT_DIR = 0xA100,  // a middle component of a path to create is not a directory
    ZEMRA_ERR_JOIN_TOO_LONG = 0xBF00,
    ZEMRA_ERR_PCLOSE = 0xE300,
};

// The record's layout. There is one instance, private to the error module; read it with the getters.
struct ERR_INFO {
    int code;
    const char *file;  // stored as given, never copied: must live for the whole process
    int line;
};

void ZEMRAErrSet(int code, const char *file, int line);
int ZEMRAErrGet();
const char *ZEMRAErrFileGet();
int ZEMRAErrLineGet();

// Appends text and a newline to the file at path and syncs it. 0, or -1 with the record set.
int ZEMRAErrorLogSet(const char *path, const char *text);

// Records a failure at the statement that detected it.
#define ZEMRA_SET_ERR(code) ZEMRAErrSet((code), __FILE__, __LINE__)

// The record printed behind a caller's message: "[0x%04X %s:%d]".
#define ZEMRA_ERR_FMT  "[0x%04X %s:%d]"
#define ZEMRA_ERR_ARGS ZEMRAErrGet(), ZEMRAErrFileGet(), ZEMRAErrLineGet()
