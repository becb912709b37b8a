#include "kest/proc.h"

#include "kest/err.h"
#include "retry_io.h"

#include <cerrno>

char *ZEMRAProcFgets(char *buffer, int size, FILE *stream)
{
    const int savedErrno = errno;
    if (buffer == nullptr || size <= 0 || stream == nullptr) {
        ZEMRA_SET_ERR(ZEMRA_ERR_BAD_PARAMETER);
        errno = savedErrno;
        return nullptr;
    }

    // Read character by character rather than retry fgets itself: an fgets interrupted in the
    // middle of a line has already taken the line's first part from the stream and reports
    // nothing of it, so a retry would hand back the rest as if it were a whole line.
    flockfile(stream);
    int length = 0;
    int attempts = 1;
    bool failed = false;
    while (length < size - 1) {
        errno = 0;
        const int c = getc_unlocked(stream);
        if (c == EOF) {
            if (errno == EINTR && attempts < kest::kEintrAttempts) {
                ++attempts;
                clearerr_unlocked(stream);
                continue;
            }
            failed = errno != 0;
            break;
        }
        buffer[length++] = static_cast<char>(c);
        if (c == '\n') break;
    }
    funlockfile(stream);
    errno = savedErrno;

    if (failed || (length == 0 && size > 1)) return nullptr;
    buffer[length] = '\0';
    return buffer;
}
