// The files the run will write or stage, checked against the patch's checksum list before anything
// is erased or installed: a damaged image found only by the read-back after its write has already
// cost the old partition, a damaged image that reads back as written would stay on the flash, and a
// damaged archive would be staged with a list made from it, to be installed at the next boot.
#include "patch_images.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "flash_table.h"
#include "internal/paths.h"
#include "kest/cksum.h"
#include "kest/err.h"
#include "kest/log.h"
#include "kest/proc.h"
#include "kest/raii.h"
#include "settings.h"

namespace {

using updt::path::kChecksumList;

// What the staging moves out of the patch and installs at the next boot; "packages" is a directory
// and has no line of its own.
constexpr const char *kStagedArchives[] = {"hda1.tgz", "indexdb.txz", "kesthdpack_img.txz"};

// A line's fields as the library reads them: blank-separated runs, the two checksum words and the
// spot check's two numbers at most 15 characters each (a longer run goes on as the next field).
bool IsBlank(char c) { return c == ' ' || c == '\t'; }
std::string NextField(const char *&cursor, size_t max)
{
    while (IsBlank(*cursor)) ++cursor;
    const char *start = cursor;
    while (static_cast<size_t>(cursor - start) < max && *cursor != '\0' && *cursor != '\n' && !IsBlank(*cursor))
        ++cursor;
    return std::string(start, cursor);
}

struct ListedLine {
    std::string cksum, size, position, sum;
};

// One file to check: why it is checked (for the log), its lines, and what the program printed.
struct Checked {
    std::string file;
    const char *partition = nullptr;  // null for a staged archive
    std::vector<ListedLine> lines;
    std::string cksum, size;  // the program's two words for it
};

// The checksum and size found by the last check, per file that had lines.
struct Sum {
    std::string file;
    uint32_t crc;
    int64_t size;
};
std::vector<Sum> &Sums()
{
    static std::vector<Sum> sums;
    return sums;
}

// Every data line of the patch's list that names one of the files goes to that file. False when
// the list exists and cannot be read; a patch without a list has no lines.
bool ReadLines(std::vector<Checked> &files)
{
    kest::UniqueFile list(fopen(kChecksumList, "re"));
    if (!list) {
        if (errno == ENOENT) return true;
        ZEMRA_LOG_ERR("fail to open %s/%s [%m]", gszPatchDir, kChecksumList);
        return false;
    }
    kest::LineBuffer line;
    while (line.Read(list.get()) > 0) {
        for (Checked &f : files) {
            if (ZEMRACksumLineNamesFile(line.data, f.file.c_str()) != 1) continue;
            const char *cursor = line.data;
            ListedLine l;
            l.cksum = NextField(cursor, 15);
            l.size = NextField(cursor, 15);
            NextField(cursor, 255);
            l.position = NextField(cursor, 15);
            l.sum = NextField(cursor, 15);
            f.lines.push_back(l);
        }
    }
    if (ferror(list.get())) {
        ZEMRA_LOG_ERR("fail to read %s/%s [%m]", gszPatchDir, kChecksumList);
        return false;
    }
    return true;
}

// One run of the checksum program over every file that has a line; each gets the first two words
// of its output line. False when the program could not be run or did not sum every file.
bool SumFiles(std::vector<Checked *> &files)
{
    std::vector<std::string> operands;
    for (const Checked *f : files) operands.push_back(f->file[0] == '-' ? "./" + f->file : f->file);
    std::vector<char *> argv{const_cast<char *>(updt::path::kCksum), const_cast<char *>("-o"), const_cast<char *>("3")};
    for (std::string &o : operands) argv.push_back(o.data());
    argv.push_back(nullptr);
    FILE *pipe = ZEMRAProcPopenV(updt::path::kCksum, "r", argv.data());
    if (pipe == nullptr) {
        ZEMRA_LOG_ERR("fail to run %s [%m]", updt::path::kCksum);
        return false;
    }
    size_t next = 0;
    kest::LineBuffer line;
    while (line.Read(pipe) > 0) {
        if (next == files.size()) continue;  // read to the end, so the program is not cut off
        const char *cursor = line.data;
        Checked &f = *files[next];
        f.cksum = NextField(cursor, 15);
        // The two words must stand apart, as the list's comparison reads them.
        f.size = IsBlank(*cursor) ? NextField(cursor, 15) : std::string();
        if (NextField(cursor, 255) != operands[next]) break;
        ++next;
    }
    const int status = ZEMRAProcPclose(pipe);
    if (status != 0 || next != files.size()) {
        ZEMRA_LOG_ERR("fail to sum the patch's files with %s, status=%d", updt::path::kCksum, status);
        return false;
    }
    return true;
}

// A line holds for the file when the program's two words are the line's, and the spot check finds
// the line's size and bytes at its offset.
bool Matches(const Checked &f, const ListedLine &l)
{
    if (l.sum.empty() || f.cksum != l.cksum || f.size != l.size) return false;
    int position = static_cast<int>(strtol(l.position.c_str(), nullptr, 10));
    int sum = 0;
    int size = 0;
    if (ZEMRACksumSpotCheck(f.file.c_str(), &position, &sum, &size) != 0) return false;
    return sum == static_cast<int>(strtol(l.sum.c_str(), nullptr, 10)) &&
           size == static_cast<int>(strtol(l.size.c_str(), nullptr, 10));
}

void LogMismatch(const Checked &f)
{
    if (f.partition != nullptr) {
        ZEMRA_LOG_ERR("image [%s] for partition [%s] does not match its line in %s [0x%04X]", f.file.c_str(),
                      f.partition, kChecksumList, ZEMRA_ERR_CHECKSUM);
    } else {
        ZEMRA_LOG_ERR("file [%s] to be staged does not match its line in %s [0x%04X]", f.file.c_str(), kChecksumList,
                      ZEMRA_ERR_CHECKSUM);
    }
}

}  // namespace

int UPDTCheckPatchFiles(int bStaged)
{
    Sums().clear();
    std::vector<Checked> files;
    const int rows = gFlashPatchCount < UPDT_PATCH_TABLE_ROWS ? gFlashPatchCount : UPDT_PATCH_TABLE_ROWS;
    for (int j = 0; j < rows; ++j) {
        const UPDT_PATCH_INFO &row = gFlashPatchTable[j];
        if (row.fneedupdate != 1 || row.file == nullptr) continue;
        files.push_back({row.file, row.name != nullptr ? row.name : "", {}, {}, {}});
    }
    for (const char *archive : kStagedArchives) {
        struct stat st {};
        if (bStaged && lstat(archive, &st) == 0) files.push_back({archive, nullptr, {}, {}, {}});
    }
    if (!ReadLines(files)) return -1;

    std::vector<Checked *> listed;
    for (Checked &f : files) {
        // A patch may list fewer files than it holds.
        if (f.lines.empty()) {
            ZEMRA_LOG_ERR("%s [%s] has no line in %s, not checked", f.partition ? "image" : "file", f.file.c_str(),
                          kChecksumList);
            continue;
        }
        // Only a plain file is summed by what it holds; the list describes anything else by other
        // numbers than those of the bytes that would be written or staged.
        struct stat st {};
        if (lstat(f.file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
            LogMismatch(f);
            return -1;
        }
        listed.push_back(&f);
    }
    if (listed.empty()) return 0;
    if (!SumFiles(listed)) return -1;
    for (const Checked *f : listed) {
        for (const ListedLine &l : f->lines) {
            if (!Matches(*f, l)) {
                LogMismatch(*f);
                Sums().clear();
                return -1;
            }
        }
        Sums().push_back({f->file, static_cast<uint32_t>(strtoul(f->cksum.c_str(), nullptr, 10)),
                          static_cast<int64_t>(strtoll(f->size.c_str(), nullptr, 10))});
    }
    return 0;
}

bool UPDTCheckedSum(const char *szFile, uint32_t *pCrc, int64_t *pSize)
{
    if (szFile == nullptr) return false;
    for (const Sum &s : Sums()) {
        if (s.file != szFile) continue;
        if (pCrc != nullptr) *pCrc = s.crc;
        if (pSize != nullptr) *pSize = s.size;
        return true;
    }
    return false;
}
