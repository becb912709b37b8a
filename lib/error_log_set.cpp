#include "kest/err.h"
#include "kest/raii.h"
#include "stream_sync.h"

#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

int ZEMRAErrorLogSet(const char *path, const char *text)
{
    if (path == nullptr || text == nullptr) {
        ZEMRA_SET_ERR(ZEMRA_ERR_BAD_PARAMETER);
        return -1;
    }
    // Root appends here: a link planted at the name is not followed, and a FIFO there neither
    // blocks the caller nor takes the line.
    kest::UniqueFd fd(open(path, O_RDWR | O_CREAT | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666));
    struct stat st {};
    if (!fd || fstat(fd.get(), &st) != 0 || S_ISFIFO(st.st_mode)) {
        ZEMRA_SET_ERR(ZEMRA_ERR_OPEN);
        return -1;
    }
    kest::UniqueFile file = kest::StreamOf(fd, "a+");
    if (!file) {
        ZEMRA_SET_ERR(ZEMRA_ERR_OPEN);
        return -1;
    }
    // The line is only written once it reached the disk.
    if (fprintf(file.get(), "%s", text) < 0 || fputs("\n", file.get()) == EOF || !kest::FlushSyncClose(file)) {
        ZEMRA_SET_ERR(ZEMRA_ERR_WRITE);
        return -1;
    }
    return 0;
}
