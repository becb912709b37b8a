#include "kest/err.h"
#include "kest/raii.h"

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
    kest::UniqueFile file(fdopen(fd.get(), "a+"));
    if (!file) {
        ZEMRA_SET_ERR(ZEMRA_ERR_OPEN);
        return -1;
    }
    fd.release();
    if (fprintf(file.get(), "%s", text) < 0 || fputs("\n", file.get()) == EOF) {
        ZEMRA_SET_ERR(ZEMRA_ERR_WRITE);
        return -1;
    }
    // The line is only written once it reached the disk: a full disk shows up at the flush or the
    // sync, not at the buffered write.
    if (fflush(file.get()) != 0 || fsync(fileno(file.get())) != 0) {
        ZEMRA_SET_ERR(ZEMRA_ERR_WRITE);
        return -1;
    }
    if (fclose(file.release()) != 0) {
        ZEMRA_SET_ERR(ZEMRA_ERR_WRITE);
        return -1;
    }
    return 0;
}
