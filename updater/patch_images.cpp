// The images the flash write will use, checked against the patch's checksum list before anything
// is erased: a damaged image found only by the read-back after its write has already cost the old
// partition, and a damaged image that reads back as written would stay on the flash.
#include "patch_images.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "flash_table.h"
#include "internal/paths.h"
#include "kest/cksum.h"
#include "kest/log.h"
#include "kest/raii.h"
#include "settings.h"

namespace {

using updt::path::kChecksumList;

// The list's lines name files relative to the list's directory. The lines of one image are
// verified from a private directory of root's in "/tmp" whose only entries are a link to the patch
// directory and a list of those lines with the link's name put before the file's, so that the
// library's verifier checks the patch's own file by the patch's own line.
constexpr const char *kScratchTemplate = "/tmp/updater-images.XXXXXX";
constexpr const char *kPatchLink = "patch";

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Where the third field (the file's name) of a data line begins, found as the library reads its
// fields: the first two are at most 15 characters each, a longer run going on as the next field.
const char *NameField(const char *line)
{
    constexpr size_t kFieldMax = 15;
    const char *cursor = line;
    for (int field = 0; field < 2; ++field) {
        while (IsBlank(*cursor)) ++cursor;
        const char *start = cursor;
        while (static_cast<size_t>(cursor - start) < kFieldMax && *cursor != '\0' && *cursor != '\n' &&
               !IsBlank(*cursor))
            ++cursor;
    }
    while (IsBlank(*cursor)) ++cursor;
    return cursor;
}

// The lines of the patch's list that name the file, each with the link's name put before the
// file's name. False when the list exists but cannot be read.
bool ImageLines(const char *szFile, std::string *lines)
{
    kest::UniqueFile list(fopen(kChecksumList, "re"));
    if (!list) {
        if (errno == ENOENT) return true;
        ZEMRA_LOG_ERR("fail to open %s/%s [%m]", gszPatchDir, kChecksumList);
        return false;
    }
    kest::LineBuffer line;
    ssize_t length;
    while ((length = line.Read(list.get())) > 0) {
        std::string text(line.data, static_cast<size_t>(length));
        if (ZEMRACksumLineNamesFile(text.c_str(), szFile) != 1) continue;
        const size_t at = static_cast<size_t>(NameField(text.c_str()) - text.c_str());
        text.insert(at, std::string(kPatchLink) + "/");
        if (text.back() != '\n') text += '\n';
        *lines += text;
    }
    if (ferror(list.get())) {
        ZEMRA_LOG_ERR("fail to read %s/%s [%m]", gszPatchDir, kChecksumList);
        return false;
    }
    return true;
}

// The private directory, removed with its two entries when it goes.
class Scratch {
public:
    Scratch()
    {
        std::vector<char> name(kScratchTemplate, kScratchTemplate + strlen(kScratchTemplate) + 1);
        if (mkdtemp(name.data()) == nullptr) return;
        dir_ = name.data();
        if (symlink(gszPatchDir, Path(kPatchLink).c_str()) != 0) return;
        linked_ = true;
    }
    ~Scratch()
    {
        if (dir_.empty()) return;
        unlink(Path(kChecksumList).c_str());
        if (linked_) unlink(Path(kPatchLink).c_str());
        rmdir(dir_.c_str());
    }
    Scratch(const Scratch &) = delete;
    Scratch &operator=(const Scratch &) = delete;

    bool Ready() const { return linked_; }
    const std::string &Dir() const { return dir_; }
    std::string Path(const char *szName) const { return dir_ + "/" + szName; }

    // Puts these lines in the directory's list, in place of the previous image's.
    bool WriteList(const std::string &lines) const
    {
        const std::string path = Path(kChecksumList);
        unlink(path.c_str());
        kest::UniqueFd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
        if (!fd) return false;
        return write(fd.get(), lines.data(), lines.size()) == static_cast<ssize_t>(lines.size()) &&
               close(fd.release()) == 0;
    }

private:
    std::string dir_;
    bool linked_ = false;
};

}  // namespace

int UPDTCheckPatchImages()
{
    const int rows = gFlashPatchCount < UPDT_PATCH_TABLE_ROWS ? gFlashPatchCount : UPDT_PATCH_TABLE_ROWS;
    Scratch scratch;
    for (int j = 0; j < rows; ++j) {
        const UPDT_PATCH_INFO &row = gFlashPatchTable[j];
        if (row.fneedupdate != 1 || row.file == nullptr) continue;
        std::string lines;
        if (!ImageLines(row.file, &lines)) return -1;
        // A patch may list fewer files than it holds.
        if (lines.empty()) {
            ZEMRA_LOG_ERR("image [%s] has no line in %s, not checked", row.file, kChecksumList);
            continue;
        }
        if (!scratch.Ready() || !scratch.WriteList(lines)) {
            ZEMRA_LOG_ERR("fail to prepare the check of image [%s] in %s [%m]", row.file,
                          scratch.Dir().empty() ? "/tmp" : scratch.Dir().c_str());
            return -1;
        }
        if (const int rc = ZEMRACksumVerify(scratch.Dir().c_str()); rc != 0) {
            ZEMRA_LOG_ERR("image [%s] for partition [%s] does not match its line in %s [0x%04X]", row.file, row.name,
                          kChecksumList, rc);
            return -1;
        }
    }
    return 0;
}
