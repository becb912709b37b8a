// The flash engine of the msys models: the driver's own partition table read into records, the
// patch table filled from it, re-partitioning when an image does not fit, the images copied with
// /bin/dd and the partitions restored from "b@ckup".
#include "flash_msys.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>

#include "command.h"
#include "flash_backup.h"
#include "flash_table.h"
#include "internal/files.h"
#include "internal/flash_rows.h"
#include "internal/text.h"
#include "kest/log.h"
#include "kest/mtd.h"
#include "kest/raii.h"
#include "settings.h"
#include "status_files.h"

using updt::BlocksAsInt;
using updt::BlocksFor;
using updt::Exists;
using updt::OrEmpty;

namespace {

constexpr const char *kDriverDevice = "/dev/mtd0";
// The driver takes the blocks of at most one update at a time: this many or fewer.
constexpr uint64_t kBlockLimit = UPDT_MSYS_FLASH_UNITS + 1;

int Rows() { return std::clamp(gFlashPatchCount, 0, UPDT_PATCH_TABLE_ROWS); }

// A row without an image name has no image: an empty path, which never exists.
std::string PatchFile(const char *szFile)
{
    if (szFile == nullptr || szFile[0] == '\0') return "";
    return std::string(gszPatchDir) + "/" + szFile;
}

std::string BackupFile(const FIS_DIR_ENTRY &record)
{
    return std::string(gszPatchDir) + "/" + UPDT_FLASH_BACKUP_DIR + "/mtd_" + std::string(kest::FisEntryName(record));
}

// Rows, records and partitions are paired by position: a table of another model (six rows), a row
// without a name, or fewer records than partitions would make the engine read or write the wrong
// partition, or a device node the driver does not have ("/dev/mtd8" would be created as a file).
bool TableFitsDriver(const char *szFunc)
{
    if (gFlashPatchCount != UPDT_MSYS_PARTITIONS) {
        ZEMRALog(LOG_ERR, "%s(%d): the flash patch table has %d rows, the driver %d partitions", szFunc, __LINE__,
                 gFlashPatchCount, UPDT_MSYS_PARTITIONS);
        return false;
    }
    for (int j = 0; j < UPDT_MSYS_PARTITIONS; ++j) {
        const char *szName = gFlashPatchTable[j].name;
        // A record's name field holds 15 characters and the NUL.
        if (szName == nullptr || szName[0] == '\0' || strlen(szName) >= sizeof(FIS_DIR_ENTRY::name)) {
            ZEMRALog(LOG_ERR, "%s(%d): row %d has no usable partition name [%s]", szFunc, __LINE__, j, OrEmpty(szName));
            return false;
        }
    }
    return true;
}

bool RecordsFitDriver(int count, const char *szFunc)
{
    if (count < std::max(UPDT_MSYS_PARTITIONS, Rows())) {
        ZEMRALog(LOG_ERR, "%s(%d): %d records for %d partitions", szFunc, __LINE__, count,
                 std::max(UPDT_MSYS_PARTITIONS, Rows()));
        return false;
    }
    return true;
}

// The block counts handed to the driver are in its own erase blocks: counted in any other unit
// they would lay out partitions of the wrong size.
bool EraseBlockIsDrivers(const char *szFunc)
{
    if (gEraseBlockSize != UPDT_MSYS_ERASE_BLOCK) {
        ZEMRALog(LOG_ERR, "%s(%d): gEraseBlockSize == %u", szFunc, __LINE__, gEraseBlockSize);
        return false;
    }
    return true;
}

// The driver's requests, one each. The format request carries the unit count as the argument
// itself, not a pointer to it.
int RequestFormat(int fd) { return ioctl(fd, UPDT_MSYS_REQ_FORMAT, static_cast<unsigned long>(UPDT_MSYS_FLASH_UNITS)); }

int RequestPartition(int fd, const uint32_t (&blocks)[UPDT_MSYS_PARTITIONS])
{
    return ioctl(fd, UPDT_MSYS_REQ_PARTITION, blocks);
}

int RequestQuery(int fd, uint32_t (&pairs)[2 * UPDT_MSYS_PARTITIONS]) { return ioctl(fd, UPDT_MSYS_REQ_QUERY, pairs); }

// The command line of one partition's copy, as the appliance has always logged it.
std::string DdCommandLine(const std::string &source, int partition)
{
    return "/bin/dd if=\"" + source + "\" of=\"/dev/mtd" + std::to_string(partition) + "\" bs=16384";
}

// One partition copied with /bin/dd. The command runs without a shell: the patch directory and the
// names come from outside the program, and quotes do not stop "$" or backquotes.
int CopyToPartition(const std::string &source, int partition)
{
    const std::string in = "if=" + source;
    const std::string out = "of=/dev/mtd" + std::to_string(partition);
    const char *argv[] = {"/bin/dd", in.c_str(), out.c_str(), "bs=16384", nullptr};
    return UPDTExecuteV(argv, nullptr);
}

// Block counts of partitions of these sizes, in the driver's erase blocks, rounded up.
template <typename SizeOf>
void CountBlocks(uint32_t (&blocks)[UPDT_MSYS_PARTITIONS], SizeOf sizeOf)
{
    for (int j = 0; j < UPDT_MSYS_PARTITIONS; ++j) {
        blocks[j] = static_cast<uint32_t>(BlocksFor(sizeOf(j), gEraseBlockSize));
    }
}

}  // namespace

int UPDTMSysGetPartitionInfo(FIS_DIR_ENTRY *pRecords)
{
    if (pRecords == nullptr) {
        ZEMRALog(LOG_ERR, "%s(%d): parameter error ", __func__, __LINE__);
        return -1;
    }
    if (!TableFitsDriver(__func__)) return -1;
    kest::UniqueFd fd(open(kDriverDevice, O_RDWR | O_CLOEXEC));
    if (!fd) {
        ZEMRALog(LOG_ERR, "%s(%d): fail to open /dev/mtd0, errno = %d", __func__, __LINE__, errno);
        return -1;
    }
    uint32_t pairs[2 * UPDT_MSYS_PARTITIONS] = {};
    if (RequestQuery(fd.get(), pairs) < 0) {
        ZEMRALog(LOG_ERR, "%s(%d): fail to get partition information, errno = %d", __func__, __LINE__, errno);
        return -1;
    }
    uint32_t start = 0;
    for (int j = 0; j < UPDT_MSYS_PARTITIONS; ++j) {
        FIS_DIR_ENTRY &record = pRecords[j];
        // The name with its NUL; the checked table holds no name longer than 15 characters.
        memcpy(record.name, gFlashPatchTable[j].name, strlen(gFlashPatchTable[j].name) + 1);
        record.start = start;
        record.size = pairs[2 * j];
        record.datalen = pairs[2 * j + 1];
        start += record.size;
    }
    return UPDT_MSYS_PARTITIONS;
}

int UPDTMSysInitPatchInfo(const FIS_DIR_ENTRY *pRecords, int count)
{
    if (pRecords == nullptr || count <= 0) {
        ZEMRALog(LOG_ERR, "%s(%d): parameter error ", __func__, __LINE__);
        return -1;
    }
    if (!RecordsFitDriver(count, __func__)) return -1;
    if (Rows() > 0 && !TableFitsDriver(__func__)) return -1;

    gEraseBlockSize = UPDT_MSYS_ERASE_BLOCK;
    ZEMRALog(LOG_ERR, "Available flash units = %d blocks, eraseblock = %d bytes", UPDT_MSYS_FLASH_UNITS,
             UPDT_MSYS_ERASE_BLOCK);

    // In 64 bits: an image of 4 GiB or more must not wrap to a handful of blocks and pass.
    uint64_t total = 0;
    for (int i = 0; i < Rows(); ++i) {
        UPDT_PATCH_INFO &row = gFlashPatchTable[i];
        const FIS_DIR_ENTRY &record = pRecords[i];
        struct stat st {};
        uint64_t blocks;
        if (stat(PatchFile(row.file).c_str(), &st) == 0) {
            row.datalen = static_cast<int32_t>(static_cast<uint32_t>(st.st_size));
            row.fneedupdate = 1;
            blocks = BlocksFor(static_cast<uint64_t>(st.st_size), UPDT_MSYS_ERASE_BLOCK);
        } else {
            ZEMRALog(LOG_ERR, "%s(%d): file [%s] not included in the patch package ", __func__, __LINE__,
                     OrEmpty(row.file));
            row.datalen = static_cast<int32_t>(record.datalen);
            row.fneedupdate = 0;
            blocks = BlocksFor(record.datalen, UPDT_MSYS_ERASE_BLOCK);
        }
        updt::PlaceRow(row, record, blocks, UPDT_MSYS_ERASE_BLOCK, "partition");
        total = std::min(total, UINT64_MAX - blocks) + blocks;
    }
    if (total < kBlockLimit) return 0;
    ZEMRALog(LOG_ERR, "%s(%d): the binary size exceeds flash size limit(total = %d blocks)", __func__, __LINE__,
             BlocksAsInt(total));
    return -1;
}

int UPDTMSysFormat(const uint32_t *pBlocks, int count)
{
    if (count != UPDT_MSYS_PARTITIONS || pBlocks == nullptr) {
        ZEMRALog(LOG_ERR, "%s(%d): parameter error", __func__, __LINE__);
        return -1;
    }
    kest::UniqueFd fd(open(kDriverDevice, O_RDWR | O_CLOEXEC));
    if (!fd) {
        ZEMRALog(LOG_ERR, "%s(%d): failed to open /dev/mtd0, errno = %d", __func__, __LINE__, errno);
        return -1;
    }
    if (RequestFormat(fd.get()) < 0) {
        ZEMRALog(LOG_ERR, "%s(%d): failed to format, errno = %d", __func__, __LINE__, errno);
        return -1;
    }
    uint32_t blocks[UPDT_MSYS_PARTITIONS];
    std::copy(pBlocks, pBlocks + UPDT_MSYS_PARTITIONS, blocks);
    if (RequestPartition(fd.get(), blocks) < 0) {
        ZEMRALog(LOG_ERR, "%s(%d): failed to partition, errno = %d", __func__, __LINE__, errno);
        return -1;
    }
    return 0;
}

int UPDTMSysDoPatch(const FIS_DIR_ENTRY *pRecords, int count, int *pRepartitioned)
{
    if (pRecords == nullptr || count <= 0 || pRepartitioned == nullptr) {
        ZEMRALog(LOG_ERR, "%s(%d): parameter error ", __func__, __LINE__);
        return -1;
    }
    if (!RecordsFitDriver(count, __func__)) return -1;
    const int rows = Rows();
    if (rows == 0) return 0;
    if (!TableFitsDriver(__func__)) return -1;

    const bool needRepartition = std::any_of(gFlashPatchTable, gFlashPatchTable + rows,
                                             [](const UPDT_PATCH_INFO &row) { return row.balance < 0; });
    if (needRepartition) {
        ZEMRALog(LOG_ERR, "%s(%d): NEED RE-PARTITION!!", __func__, __LINE__);
        if (!EraseBlockIsDrivers(__func__)) return -1;
        // Without backups a group update can only re-partition when every partition has its image.
        if (gIsGroupUpdate == 1) {
            for (int j = 0; j < rows; ++j) {
                if (!Exists(PatchFile(gFlashPatchTable[j].file))) {
                    ZEMRALog(LOG_ERR, "%s(%d): failed to update. [%s] does not exist", __func__, __LINE__,
                             OrEmpty(gFlashPatchTable[j].file));
                    return -1;
                }
            }
        }
        if (ErrUPDTAdjustPartitionSize(gFlashPatchTable, rows) != 0) {
            ZEMRALog(LOG_ERR, "%s(%d): fail to resize", __func__, __LINE__);
            return -1;
        }
        uint32_t blocks[UPDT_MSYS_PARTITIONS];
        CountBlocks(blocks, [](int j) { return gFlashPatchTable[j].size; });
        // Once the format request may have reached the driver, the old layout may be gone even when
        // the partition request then fails: the restore must lay it out again.
        *pRepartitioned = 1;
        if (UPDTMSysFormat(blocks, UPDT_MSYS_PARTITIONS) != 0) {
            ZEMRALog(LOG_ERR, "%s(%d): fail to resize", __func__, __LINE__);
            return -1;
        }
    }

    int progress = 65;
    for (int j = 0; j < rows; ++j, progress += 5) {
        const UPDT_PATCH_INFO &row = gFlashPatchTable[j];
        if (*pRepartitioned == 0 && row.fneedupdate == 0) {
            ZEMRALog(LOG_ERR, "%s: skip updating [%s]", __func__, row.name);
            continue;
        }
        // A re-laid partition has lost its old place: without a new image its backup goes back in.
        std::string source = PatchFile(row.file);
        if (!Exists(source)) source = BackupFile(pRecords[j]);
        ZEMRALog(LOG_ERR, "szCmd=[%s]", DdCommandLine(source, j).c_str());
        if (CopyToPartition(source, j) < 0) return -1;
        UPDTSetProgress('P', progress);
        ZEMRALog(LOG_ERR, "%s: Finish updating [%s]", __func__, row.name);
    }
    return 0;
}

int UPDTMSysRollBack(const FIS_DIR_ENTRY *pRecords, int count, int repartitioned)
{
    if (pRecords == nullptr || count <= 0) {
        ZEMRALog(LOG_ERR, "%s(%d): parameter error ", __func__, __LINE__);
        return -1;
    }
    if (!RecordsFitDriver(count, __func__)) return -1;
    const int rows = Rows();
    if ((rows > 0 || repartitioned == 1) && !TableFitsDriver(__func__)) return -1;

    if (repartitioned == 1) {
        if (!EraseBlockIsDrivers(__func__)) return -1;
        // The records are the table as read before the update.
        uint32_t blocks[UPDT_MSYS_PARTITIONS];
        CountBlocks(blocks, [pRecords](int j) { return pRecords[j].size; });
        if (UPDTMSysFormat(blocks, UPDT_MSYS_PARTITIONS) != 0) {
            ZEMRALog(LOG_ERR, "%s(%d): fail to resize", __func__, __LINE__);
            return -1;
        }
    }
    for (int j = 0; j < rows; ++j) {
        const std::string source = BackupFile(pRecords[j]);
        ZEMRALog(LOG_ERR, "%s(%d): command=[%s]", __func__, __LINE__, DdCommandLine(source, j).c_str());
        if (CopyToPartition(source, j) < 0) return -1;
        UPDTSetProgress('P', 65 + 5 * j);
        ZEMRALog(LOG_ERR, "%s: Finish updating [%s]", __func__, gFlashPatchTable[j].name);
    }
    return 0;
}
