// The flash patch table: its templates, the working tables, the name lookups and the filling of
// the table from the FIS directory and the patch's image files.
#include "flash_table.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string_view>
#include <strings.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "command.h"
#include "kest/log.h"
#include "kest/mtd.h"
#include "kest/raii.h"

namespace {

// Scratch copy of the new bootloader image, padded to the length of the installed one.
constexpr const char *kImageBuffer = "/tmp/imgbuff.tmp";

bool FisNameEquals(const FIS_DIR_ENTRY &record, const char *szName)
{
    const std::string_view name = kest::FisEntryName(record);
    return strlen(szName) == name.size() && strncasecmp(name.data(), szName, name.size()) == 0;
}

const char *OrEmpty(const char *text)
{
    return text != nullptr ? text : "";
}

// Erase blocks holding `bytes`, rounded up, in 64 bits: a data length near 4 GiB must not wrap to
// a handful of blocks.
uint64_t BlocksFor(uint64_t bytes, uint32_t eraseBlock)
{
    return bytes / eraseBlock + (bytes % eraseBlock != 0 ? 1 : 0);
}

// Block counts are kept and printed as int; a count beyond that range only ever means "far too large".
int32_t BlocksAsInt(uint64_t blocks)
{
    return blocks > INT32_MAX ? INT32_MAX : static_cast<int32_t>(blocks);
}

// Spare blocks: those the partition has minus those its data needs.
int32_t Balance(uint64_t have, uint64_t needed)
{
    if (needed >= have) return needed - have > INT32_MAX ? INT32_MIN : -static_cast<int32_t>(needed - have);
    return BlocksAsInt(have - needed);
}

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

// Whether the new bootloader image differs from what "/dev/mtd0" holds. The device is read whole,
// so the image is compared after padding it with erased bytes to the device's length. Without a
// checksum of the device, or without a scratch file, the installed bootloader is kept; an image
// that cannot be copied is written.
bool BootloaderChanged(const char *szFile, uint64_t imageSize)
{
    char szDev[32];
    snprintf(szDev, sizeof szDev, "%s%d", "/dev/mtd", 0);
    char szDevCksum[16] = "";
    char szDevLength[16] = "";
    if (UPDTGetCksum(szDev, szDevCksum, szDevLength) != 0) return false;
    if (szDevCksum[0] == '\0' || szDevLength[0] == '\0') return false;
    const long long devLength = strtoll(szDevLength, nullptr, 10);
    // An image longer than the device cannot be its content; copying gigabytes to /tmp to learn
    // that would only fill the memory the update needs.
    if (devLength < 0 || imageSize > static_cast<uint64_t>(devLength)) return true;

    // The scratch name is fixed and /tmp is shared: a link planted there must not redirect what
    // root copies and appends, so the name is removed and created anew, without following links.
    ScratchFile scratch;
    unlink(kImageBuffer);
    kest::UniqueFd fd(open(kImageBuffer, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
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
    const int ret = system(szCmd);
    if (ret == -1 || !WIFEXITED(ret) || WEXITSTATUS(ret) != 0) {
        ZEMRA_LOG_ERR("fail to copy Image (%s) to a temp file. WEXITSTATUS()=%d", szFile, (ret >> 8) & 0xFF);
        return true;
    }
    // cp wrote through the name into the file created above; the padding goes after its bytes.
    if (lseek(fd.get(), 0, SEEK_END) < 0 ||
        !AppendErased(fd.get(), static_cast<uint64_t>(devLength) - imageSize) || close(fd.release()) != 0) {
        ZEMRA_LOG_ERR("fail to pad %s, err=%m", kImageBuffer);
        return true;
    }

    char szImgCksum[16] = "";
    char szImgLength[16] = "";
    if (UPDTGetCksum(kImageBuffer, szImgCksum, szImgLength) != 0) return false;
    if (szImgCksum[0] == '\0') return false;
    return strcmp(szImgCksum, szDevCksum) != 0;
}

}  // namespace

const UPDT_PATCH_INFO gBootImagePatchTemplate[UPDT_BOOT_IMAGE_ROWS] = {
    {"zImage", "zImage", 0, 0, 0, 0, 0, 0, 1},
    {"rd.gz", "rd.bin", 0, 0, 0, 0, 0, 0, 1},
    {"vendor", "vendor", 0, 0, 0, 0, 0, 0, 0},
};

const UPDT_PATCH_INFO gMtdPatchTemplate[UPDT_MTD_PATCH_ROWS] = {
    {"RedBoot", UPDT_BOOTLOADER_FILE, 0, 0, 0, 0, 0, 0, 1},
    {"zImage", "zImage", 0, 0, 0, 0, 0, 0, 1},
    {"rd.gz", "rd.bin", 0, 0, 0, 0, 0, 0, 1},
    {"vendor", "vendor", 0, 0, 0, 0, 0, 0, 1},
    {"RedBoot Config", "RedBoot Config", 0, 0, 0, 0, 0, 0, 1},
    {"FIS Directory", "FIS Directory", 0, 0, 0, 0, 0, 0, 1},
};

const UPDT_MTD_DEVICE gMtdDeviceTemplate[UPDT_MTD_DEVICE_ROWS] = {
    {"RedBoot", "/dev/mtd0"},
    {"zImage", "/dev/mtd1"},
    {"rd.gz", "/dev/mtd2"},
    {"vendor", "/dev/mtd3"},
    {"RedBoot Config", "/dev/mtd4"},
    {"FIS Directory", "/dev/mtd5"},
    {nullptr, nullptr},
};

UPDT_PATCH_INFO gFlashPatchTable[UPDT_PATCH_TABLE_ROWS];
int gFlashPatchCount;
UPDT_PATCH_INFO gEmmcPatchTable[UPDT_PATCH_TABLE_ROWS];
int gEmmcPatchCount;
UPDT_MTD_DEVICE gMtdDeviceTable[UPDT_MTD_DEVICE_ROWS];
char gszDevMtdPartition[64];
uint32_t gEraseBlockSize;

const char *SzUPDTGetDeviceByName(const char *szName)
{
    if (szName == nullptr) {
        ZEMRALog(LOG_ERR, "%s(%d): parameter error", __func__, __LINE__);
        return nullptr;
    }
    for (const UPDT_MTD_DEVICE &row : gMtdDeviceTable) {
        if (row.name == nullptr) break;
        if (strcasecmp(row.name, szName) == 0) return row.dev;
    }
    ZEMRALog(LOG_ERR, "%s(%d): unknown partition name [%s]", __func__, __LINE__, szName);
    return nullptr;
}

int UPDTIsFixedPartition(const char *szName)
{
    static constexpr const char *kFixed[] = {"vendor", "RedBoot Config", "FIS Directory"};
    if (szName == nullptr) return 0;
    for (const char *fixed : kFixed) {
        if (strcasecmp(szName, fixed) == 0) return 1;
    }
    return 0;
}

int GetIdxByName(const char *szName, const FIS_DIR_ENTRY *pRecords, int count)
{
    if (pRecords == nullptr || szName == nullptr) {
        ZEMRALog(LOG_ERR, "%s(%d): parameter error", __func__, __LINE__);
        return -1;
    }
    for (int i = 0; i < count; ++i) {
        if (FisNameEquals(pRecords[i], szName)) return i;
    }
    ZEMRALog(LOG_ERR, "%s(%d): unknown partition name [%s]", __func__, __LINE__, szName);
    return -1;
}

int UPDTInitPatchInfo(const FIS_DIR_ENTRY *pRecords, int count)
{
    if (pRecords == nullptr || count <= 0) {
        ZEMRALog(LOG_ERR, "%s(%d): parameter error ", __func__, __LINE__);
        return -1;
    }
    const char *szFisDev = SzUPDTGetDeviceByName("FIS Directory");
    struct mtd_info_user info {};
    if (szFisDev == nullptr || KESTMTDGetDeviceInfo(szFisDev, &info, sizeof info) != 0) {
        ZEMRALog(LOG_ERR, "%s(%d): fail to get device info", __func__, __LINE__);
        return -1;
    }
    gEraseBlockSize = info.erasesize;
    if (gEraseBlockSize == 0) {
        ZEMRALog(LOG_ERR, "%s(%d): gEraseBlockSize == 0", __func__, __LINE__);
        return -1;
    }
    const uint32_t eraseBlock = gEraseBlockSize;

    uint32_t fisStart = 0;
    uint32_t fisSize = 0;
    uint32_t bootStart = 0;
    for (int i = 0; i < count; ++i) {
        if (FisNameEquals(pRecords[i], "FIS Directory")) {
            fisStart = pRecords[i].start;
            fisSize = pRecords[i].size;
        } else if (FisNameEquals(pRecords[i], "RedBoot")) {
            bootStart = pRecords[i].start;
        }
    }
    if (fisSize == 0 || fisStart <= bootStart) {
        ZEMRALog(LOG_ERR, "%s(%d): ulAddrMtd7 = %lx, ulAddrMtd0 = %lx, ulSizeMtd7 = %lx", __func__, __LINE__,
                 static_cast<unsigned long>(fisStart), static_cast<unsigned long>(bootStart),
                 static_cast<unsigned long>(fisSize));
        ZEMRALog(LOG_ERR, "%s(%d): flashsize == 0", __func__, __LINE__);
        return -1;
    }
    // From the bootloader's first byte to the end of the FIS directory's partition.
    const uint32_t flashSize = fisStart - bootStart + fisSize;
    if (flashSize == 0) {
        ZEMRALog(LOG_ERR, "%s(%d): flashsize == 0", __func__, __LINE__);
        return -1;
    }
    ZEMRALog(LOG_ERR, "flashsize = 0x%08X, eraseblock = 0x%08X", flashSize, eraseBlock);

    const int rows = std::min(gFlashPatchCount, UPDT_PATCH_TABLE_ROWS);
    uint64_t totalBlocks = 0;
    for (int j = 0; j < rows; ++j) {
        UPDT_PATCH_INFO &row = gFlashPatchTable[j];
        const int idx = GetIdxByName(row.name, pRecords, count);
        if (idx < 0) {
            ZEMRALog(LOG_ERR, "%s(%d): get idx of partition %d [%s] fail", __func__, __LINE__, j, OrEmpty(row.name));
            return -1;
        }
        const FIS_DIR_ENTRY &record = pRecords[idx];

        struct stat st {};
        bool write = false;
        if (row.file == nullptr || stat(row.file, &st) != 0) {
            ZEMRALog(LOG_ERR, "%s(%d): file [%s] not included in the patch package ", __func__, __LINE__,
                     OrEmpty(row.file));
        } else {
            row.datalen = static_cast<int32_t>(static_cast<uint32_t>(st.st_size));
            if (strcmp(row.file, UPDT_BOOTLOADER_FILE) == 0 &&
                !BootloaderChanged(row.file, static_cast<uint64_t>(st.st_size))) {
                ZEMRALog(LOG_ERR, "Skipping %s due to the checksum matches", row.file);
            } else {
                write = true;
            }
        }

        uint64_t blocks;
        if (write) {
            blocks = BlocksFor(static_cast<uint64_t>(st.st_size), eraseBlock);
        } else {
            row.datalen = static_cast<int32_t>(record.datalen);
            blocks = BlocksFor(record.datalen, eraseBlock);
        }
        row.start = record.start;
        row.size = record.size;
        row.balance = Balance(record.size / eraseBlock, blocks);
        row.resize = 0;
        row.fneedupdate = write ? 1 : 0;
        ZEMRALog(LOG_ERR,
                 "PATCHINFO: part[%s] file[%s] start = [0x%08X] size[0x%d] datalen=[0x%08lX] nblock[%d] "
                 "balance[%d] fneedupdate[%d]",
                 row.name, OrEmpty(row.file), row.start, static_cast<int>(row.size),
                 static_cast<unsigned long>(static_cast<uint32_t>(row.datalen)), BlocksAsInt(blocks), row.balance,
                 row.fneedupdate);
        totalBlocks = std::min(totalBlocks, UINT64_MAX - blocks) + blocks;
    }
    if (totalBlocks > flashSize / eraseBlock) {
        ZEMRALog(LOG_ERR, "%s(%d): the binary size exceeds flash size limit(total = %d)", __func__, __LINE__,
                 BlocksAsInt(totalBlocks));
        return -1;
    }
    return 0;
}
