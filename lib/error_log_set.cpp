#include "kest/err.h"
#include "kest/fixed_name.h"
#include "kest/raii.h"
#include "stream_sync.h"

#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

int ZEMRAErrorLogSet(const char *path, const char *text)
{
    if (path == nullptr || text == nullptr) {
        ZEMRA_SET_ERR(ZEMRA_ERR_BAD_PARAMETER);
        return -1;
    }
    // Root appends here: a link planted at the name is not followed, a FIFO there neither blocks
    // the caller nor takes the line, and another file's hard link does not get it.
    kest::UniqueFd fd = kest::OpenFixedName(path, O_WRONLY | O_CREAT | O_APPEND);
    kest::UniqueFile file = kest::StreamOf(fd, "a");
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
