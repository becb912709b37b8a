#include "kest/volume.h"
#include "kest/proc.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

bool IsSpaceOrTab(char c) { return c == ' ' || c == '\t'; }

// The words of a listing line after its device name. A line that begins with a blank has no device
// name. Each word must be followed by a blank; a trailing newline stays in the last word.
std::vector<std::string> WordsAfterDevice(const char *line)
{
    std::vector<std::string> words;
    const char *p = line;
    if (*p != '\0' && !IsSpaceOrTab(*p)) {
        while (*p != '\0' && !IsSpaceOrTab(*p)) ++p;
    }
    for (;;) {
        while (IsSpaceOrTab(*p)) ++p;
        const char *start = p;
        while (*p != '\0' && !IsSpaceOrTab(*p)) ++p;
        if (p == start || *p == '\0') break;  // no word, or one with no blank behind it
        words.emplace_back(start, p);
    }
    return words;
}

// The tool prints headers and error text on the same stream; only a word made wholly of digits in the
// given base counts, so that such a line is not taken for a partition of size 0.
bool ParseUnsigned(const std::string &word, int base, unsigned long long *out)
{
    if (word.empty() || word[0] == '-' || word[0] == '+' || isspace(static_cast<unsigned char>(word[0]))) return false;
    char *end = nullptr;
    errno = 0;
    const unsigned long long value = strtoull(word.c_str(), &end, base);
    if (errno != 0 || end == word.c_str() || *end != '\0') return false;
    *out = value;
    return true;
}

}  // namespace

int64_t RCPartitionConfigs(int partition, const char *szDisk, uint64_t *pStart, int32_t *pTypeId)
{
    if (partition < 1 || szDisk == nullptr || pStart == nullptr || pTypeId == nullptr) return -1;
    if (strncmp(szDisk, "/dev/", 5) == 0) szDisk += 5;

    char szPartArg[64];
    char szDevArg[64];
    // A cut device path would name another disk.
    const int n1 = snprintf(szPartArg, sizeof(szPartArg), "-N%d", partition);
    const int n2 = snprintf(szDevArg, sizeof(szDevArg), "/dev/%s", szDisk);
    if (n1 < 0 || n1 >= static_cast<int>(sizeof(szPartArg)) || n2 < 0 || n2 >= static_cast<int>(sizeof(szDevArg))) {
        return -1;
    }

    FILE *pipe = ZEMRAProcPopen("/sbin/sfdisk", "r", "-l", "-uS", szPartArg, szDevArg, static_cast<char *>(nullptr));
    if (pipe == nullptr) return -1;

    char line[256];
    int64_t result = -1;
    if (ZEMRAProcFgets(line, sizeof(line), pipe) != nullptr) {
        const std::vector<std::string> words = WordsAfterDevice(line);
        unsigned long long start = 0;
        unsigned long long size = 0;
        unsigned long long typeId = 0;
        if (words.size() >= 4 && ParseUnsigned(words[0], 10, &start) && ParseUnsigned(words[2], 10, &size) &&
            ParseUnsigned(words[3], 16, &typeId) && size <= static_cast<unsigned long long>(INT64_MAX) &&
            typeId <= 0xFFFFFFFFull) {
            *pStart = start;
            *pTypeId = static_cast<int32_t>(static_cast<uint32_t>(typeId));
            result = static_cast<int64_t>(size);
        }
    }
    ZEMRAProcPclose(pipe);
    return result;
}
