#include "kest/cksum.h"

#include "cksum_fields.h"
#include "cksum_scratch.h"
#include "kest/err.h"
#include "kest/proc.h"
#include "kest/raii.h"

#include <sys/stat.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

constexpr const char *kCksumProgram = "/usr/bin/cksum";
constexpr const char *kTotalsWord = "Kestcksum";
constexpr size_t kPathMax = 255;
constexpr int kLineSize = 512;

// What devices and FIFOs stand for in the scratch file: they are never read.
constexpr char kFixedOutput[] = "0 0\n";

// The three totals of the closing line. They wrap around as 32-bit values.
struct Totals {
    uint32_t sizes = 0;
    uint32_t positions = 0;
    uint32_t sums = 0;
};

// A numeric field: leading digits in base 10, saturated to the 32-bit range.
int32_t FieldNumber(const std::string &field)
{
    const long long value = strtoll(field.c_str(), nullptr, 10);
    if (value > INT32_MAX) return INT32_MAX;
    if (value < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(value);
}

int32_t AsSigned(uint32_t total) { return static_cast<int32_t>(total); }

// Runs the checksum program on the file and copies its whole output into the scratch file.
int CopyChecksumOutput(const std::string &path, FILE *scratch)
{
    // The program takes an argument that begins with "-" for an option.
    const std::string argument = path[0] == '-' ? "./" + path : path;
    FILE *pipe = ZEMRAProcPopen(kCksumProgram, "r", "-o", "3", argument.c_str(), static_cast<char *>(nullptr));
    if (pipe == nullptr) return ZEMRA_ERR_ACCESS;

    int result = 0;
    kest::LineBuffer line;
    ssize_t length;
    while ((length = line.Read(pipe)) > 0) {
        if (fwrite(line.data, 1, static_cast<size_t>(length), scratch) != static_cast<size_t>(length)) {
            result = ZEMRA_ERR_WRITE;
            break;
        }
    }
    const int status = ZEMRAProcPclose(pipe);
    if (result != 0) return result;
    return status == 0 ? 0 : ZEMRA_ERR_ACCESS;
}

// Fills the scratch file with what stands for the file in the list.
int WriteScratch(const std::string &path, const struct stat &st)
{
    kest::UniqueFile scratch(kest::CksumScratchOpen(true));
    if (!scratch) return ZEMRA_ERR_ACCESS;

    int result = 0;
    if (S_ISBLK(st.st_mode) || S_ISCHR(st.st_mode) || S_ISFIFO(st.st_mode)) {
        if (fputs(kFixedOutput, scratch.get()) == EOF || fflush(scratch.get()) != 0) result = ZEMRA_ERR_ACCESS;
    } else if (S_ISLNK(st.st_mode)) {
        if (fprintf(scratch.get(), "0 %lld\n", static_cast<long long>(st.st_size)) < 0 || fflush(scratch.get()) != 0)
            result = ZEMRA_ERR_ACCESS;
    } else {
        result = CopyChecksumOutput(path, scratch.get());
        if (result == 0 && fflush(scratch.get()) != 0) result = ZEMRA_ERR_WRITE;
    }
    if (fclose(scratch.release()) != 0 && result == 0) result = ZEMRA_ERR_WRITE;
    return result;
}

// One data line: CHECKSUM SIZE NAME SIZE+OFFSET SUM.
int VerifyDataLine(const std::string &dir, const char *line, Totals &totals)
{
    kest::CksumDataLine fields;
    if (kest::CksumReadDataLine(line, fields) < 5) return ZEMRA_ERR_CHECKSUM;
    const std::string &cksum = fields.cksum, &size = fields.size, &name = fields.name;
    const std::string &position = fields.position, &sum = fields.sum;

    // A path cut to its limit would name another file.
    const std::string path = dir + "/" + name;
    if (path.size() > kPathMax) return ZEMRA_ERR_CHECKSUM;

    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) return ZEMRA_ERR_STAT;
    if (int rc = WriteScratch(path, st); rc != 0) return rc;

    const int32_t listedPosition = FieldNumber(position);
    totals.positions += static_cast<uint32_t>(listedPosition);
    int spotPosition = listedPosition;
    int spotSum = 0;
    int spotSize = 0;
    if (int rc = ZEMRACksumSpotCheck(path.c_str(), &spotPosition, &spotSum, &spotSize); rc != 0) return rc;
    if (FieldNumber(sum) != spotSum || FieldNumber(size) != spotSize) return ZEMRA_ERR_CHECKSUM;

    totals.sums += static_cast<uint32_t>(spotSum);
    if (int rc = ZEMRACksumOutputCompare(cksum.c_str(), size.c_str()); rc != 0) return rc;
    totals.sizes += static_cast<uint32_t>(spotSize);
    return 0;
}

// The closing line: "#", blanks, "Kestcksum" and the three totals.
bool TotalsMatch(const char *line, const Totals &totals)
{
    const char *cursor = line + 1;
    std::string word, sizes, positions, sums;
    return kest::CksumNextField(cursor, kest::kCksumFieldMax, word) && word == kTotalsWord &&
           kest::CksumNextField(cursor, kest::kCksumFieldMax, sizes) && FieldNumber(sizes) == AsSigned(totals.sizes) &&
           kest::CksumNextField(cursor, kest::kCksumFieldMax, positions) &&
           FieldNumber(positions) == AsSigned(totals.positions) &&
           kest::CksumNextField(cursor, kest::kCksumFieldMax, sums) && FieldNumber(sums) == AsSigned(totals.sums);
}

}  // namespace

int ZEMRACksumVerifyDir(const char *szDir, int bStrict)
{
    if (szDir == nullptr) return ZEMRA_ERR_NO_DIR_GIVEN;
    const std::string dir = szDir;
    const std::string listPath = dir + "/" + KEST_CKSUM_LIST_NAME;
    // A list path cut to its limit would open some other file.
    if (listPath.size() > kPathMax) return ZEMRA_ERR_OPEN;
    kest::UniqueFile list(fopen(listPath.c_str(), "re"));
    if (!list) return ZEMRA_ERR_OPEN;

    Totals totals;
    bool passed = false;
    // A line longer than the buffer is read in pieces; each further piece counts as a line.
    char line[kLineSize];
    while (fgets(line, sizeof line, list.get()) != nullptr) {
        if (line[0] == '\0' || line[0] == '\n') return ZEMRA_ERR_CHECKSUM;
        if (line[0] == '#') return passed && TotalsMatch(line, totals) ? 0 : ZEMRA_ERR_CHECKSUM;

        if (int rc = VerifyDataLine(dir, line, totals); rc != 0) return rc;
        passed = true;
        // The last line had no newline: the list ends here without its totals line.
        if (feof(list.get()) || ferror(list.get())) return bStrict ? ZEMRA_ERR_CHECKSUM : 0;
    }
    return !bStrict && passed ? 0 : ZEMRA_ERR_CHECKSUM;
}

int ZEMRACksumVerify(const char *szDir)
{
    if (szDir == nullptr || szDir[0] == '\0') return ZEMRA_ERR_NO_DIR_GIVEN;
    return ZEMRACksumVerifyDir(szDir, 0);
}
