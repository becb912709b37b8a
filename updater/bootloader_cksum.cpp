// The bootloader comparison: the flash is read whole, so the image is compared in the device's length.
#include "bootloader_cksum.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "command.h"
#include "internal/child.h"
#include "internal/files.h"
#include "kest/log.h"
#include "kest/raii.h"

namespace {

// Scratch copy of the new bootloader image, padded to the length of the installed one.
constexpr const char *kImageBuffer = "/tmp/imgbuff.tmp";

// Removes the scratch file on every way out of the comparison.
struct ScratchFile {
    ~ScratchFile() { unlink(kImageBuffer); }
};

bool AppendErased(int fd, uint64_t count)
{
    char block[0x10000];
    memset(block, 0xFF, sizeof block);
    while (count > 0) {
        const size_t chunk = static_cast<size_t>(std::min<uint64_t>(count, sizeof block));
        const ssize_t written = write(fd, block, chunk);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return false;
        count -= static_cast<uint64_t>(written);
    }
    return true;
}

}  // namespace

bool UPDTBootloaderChanged(const char *szFile, uint64_t imageSize)
{
    char szDev[32];
    snprintf(szDev, sizeof szDev, "%s%d", "/dev/mtd", 0);
    // A comparison that could not read the flash proves nothing: a read error in the middle of the
    // device must never pass for "the checksums match", or the new bootloader is silently dropped.
    // The bootloader is then written, as when its copy fails.
    char szDevCksum[16] = "";
    char szDevLength[16] = "";
    if (UPDTGetCksum(szDev, szDevCksum, szDevLength) != 0) return true;
    if (szDevCksum[0] == '\0' || szDevLength[0] == '\0') return true;
    const long long devLength = strtoll(szDevLength, nullptr, 10);
    // An image longer than the device cannot be its content; copying gigabytes to /tmp to learn
    // that would only fill the memory the update needs.
    if (devLength < 0 || imageSize > static_cast<uint64_t>(devLength)) return true;

    // The scratch file is made anew, so cp writes into this file and never through a planted link.
    ScratchFile scratch;
    kest::UniqueFd fd = updt::CreateScratch(kImageBuffer, 0600);
    if (!fd) {
        // Without the copy nothing says the bootloader is unchanged: it is written, as after a
        // failed copy.
        ZEMRA_LOG_ERR("fail to open %s", kImageBuffer);
        return true;
    }
    char szCmd[256];
    const int length = snprintf(szCmd, sizeof szCmd, "/bin/cp %s %s", szFile, kImageBuffer);
    if (length < 0 || static_cast<size_t>(length) >= sizeof szCmd) {
        ZEMRA_LOG_ERR("fail to copy Image (%s) to a temp file. WEXITSTATUS()=%d", szFile, 255);
        return true;
    }
    // A cp ended by a signal shows 255 like one that never ran: its status is no exit status.
    const updt::ChildEnd copy(updt::RunShell(szCmd));
    if (!copy.Succeeded()) {
        ZEMRA_LOG_ERR("fail to copy Image (%s) to a temp file. WEXITSTATUS()=%d", szFile, copy.ExitStatusOr255());
        return true;
    }
    // cp wrote through the name into the file created above; the padding goes after its bytes.
    if (lseek(fd.get(), 0, SEEK_END) < 0 || !AppendErased(fd.get(), static_cast<uint64_t>(devLength) - imageSize) ||
        close(fd.release()) != 0) {
        ZEMRA_LOG_ERR("fail to pad %s, err=%m", kImageBuffer);
        return true;
    }

    char szImgCksum[16] = "";
    char szImgLength[16] = "";
    if (UPDTGetCksum(kImageBuffer, szImgCksum, szImgLength) != 0) return true;
    if (szImgCksum[0] == '\0') return true;
    return strcmp(szImgCksum, szDevCksum) != 0;
}
