// Progress, message and update-log files.
#include "status_files.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <unistd.h>

#include "internal/files.h"
#include "kest/err.h"
#include "kest/log.h"
#include "kest/raii.h"

namespace {

// An outside reader holds the lock only for a moment; the flash loops report progress from inside
// their copy loops, so the writer polls briefly instead of blocking.
constexpr int kLockRetries = 20;
constexpr useconds_t kLockRetrySleepUs = 337;

bool WriteAll(int fd, const char *data, size_t size)
{
    while (size > 0) {
        ssize_t n = write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

int UPDTWriteStatusFile(const char *szPath, const char *szText, int wait)
{
    if (!szPath || !szText) return -1;

    // These files live in "/tmp" and the updater runs as root: a status line goes only into the
    // file this run created at the name. Whatever else stands there (a link, a FIFO, a hard link,
    // another user's file, an earlier run's file) is replaced first, so that a line neither lands
    // elsewhere, nor waits, nor can be rewritten by whoever made the file.
    kest::UniqueFd fd = updt::OpenOwnFile(szPath, O_RDWR, 0666);
    if (!fd) return -1;

    bool locked = flock(fd.get(), LOCK_EX | LOCK_NB) == 0;
    if (!locked && !wait) return -2;
    for (int i = 0; !locked && i < kLockRetries; ++i) {
        locked = flock(fd.get(), LOCK_EX | LOCK_NB) == 0;
        if (!locked) usleep(kLockRetrySleepUs);
    }
    if (!locked) return -2;

    // Written straight to the descriptor, so that the line is in the file before the lock goes.
    bool written = WriteAll(fd.get(), szText, strlen(szText));
    flock(fd.get(), LOCK_UN);
    return written ? 0 : -3;
}

int UPDTSetProgress(char stage, int value)
{
    if (value > 100) value = 100;
    char line[32];
    snprintf(line, sizeof(line), "%c:%d:      ", stage, value);
    const int result = UPDTWriteStatusFile(UPDT_PROGRESS_FILE, line, 1);
    // The update goes on without its progress; once in the log says why nobody saw it move.
    static bool refusalLogged = false;
    if (result == -1 && !refusalLogged) {
        refusalLogged = true;
        ZEMRA_LOG_ERR("progress not written: %s cannot be opened [%m]", UPDT_PROGRESS_FILE);
    }
    return result;
}

int UPDTSetMessage(const char *szKey, const char *szValue)
{
    if (!szKey || !szValue) return -1;
    char line[1024];
    snprintf(line, sizeof(line), "%s=\"%s\"", szKey, szValue);  // a longer text is cut
    return UPDTWriteStatusFile(UPDT_MESSAGE_FILE, line, 1);
}

void UPDTAddMessage(const char *szSentence)
{
    static std::string told;
    if (!szSentence) return;
    if (!told.empty()) told += ' ';
    told += szSentence;
    updt::SetOwnKeyValue(UPDT_MESSAGE_FILE, UPDT_MESSAGE_KEY, told.c_str(), UPDT_MESSAGE_FORMAT);
}

// The update log's dates go past 2038 on 32-bit targets too (built with _TIME_BITS=64).
static_assert(sizeof(time_t) == 8, "time_t must be 64-bit");

void UPDTLogUpdate(const char *szMessage)
{
    if (!szMessage) return;

    char date[64] = {};
    time_t now = time(nullptr);
    struct tm local {};
    if (localtime_r(&now, &local)) strftime(date, sizeof(date), "%Y/%m/%d %H:%M:%S", &local);

    try {
        std::string line = std::string(date) + "\t" + szMessage;
        ZEMRAErrorLogSet(UPDT_UPDATE_LOG, line.c_str());
    } catch (const std::bad_alloc &) {
        // Without memory the line is lost; the update goes on.
    }
}
