// key=value settings files: reading a key (first and last match, buffers of every size), the yes/no
// check, rewriting a key in place, and the line helpers underneath, on arbitrary file content.
#include "fuzz_support.h"
#include "kest/keyvalue.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Keys as the appliance's files spell them, a one-letter key the fuzzer finds quickly, and one with
// inner blanks, which the matcher's trimming must keep.
const char *const kKeys[] = {"majorversion", "unique", "buildnumber", "a", "support_raid", "key with blank"};

void Check(bool condition, const char *what)
{
    if (!condition) {
        fprintf(stderr, "keyvalue_fuzz: %s\n", what);
        abort();
    }
}

void ReadEveryWay(const char *path, const char *key)
{
    for (int flags : {0, static_cast<int>(ZEMRA_KV_LAST_MATCH)}) {
        const int length = ZEMRAFileGetKeyValue(path, key, nullptr, 0, flags);
        if (length <= 0) continue;
        // The reported length includes the NUL: a buffer of that size takes the value, one byte less
        // does not, and neither write past the buffer.
        std::vector<char> exact(static_cast<size_t>(length));
        Check(ZEMRAFileGetKeyValue(path, key, exact.data(), length, flags) == length, "value does not fit its length");
        Check(exact[static_cast<size_t>(length) - 1] == '\0', "value not terminated");
        std::vector<char> shorter(static_cast<size_t>(length - 1) + 1);
        if (length > 1)
            Check(ZEMRAFileGetKeyValue(path, key, shorter.data(), length - 1, flags) == -1, "short buffer accepted");
    }
    ZEMRAFileCheckKeyValue(path, key, "yes", 7);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // Rewriting a key syncs the file to disk; on a tmpfs that costs nothing, which makes the fuzzing
    // many times faster. Without the rights for a private /tmp the run goes on in $TMPDIR.
    kest::fuzz::EnterPrivateMounts({}, false);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string path = kest::fuzz::ScratchDir() + "/settings";
    kest::fuzz::WriteFile(path, data, size);

    for (const char *key : kKeys) ReadEveryWay(path.c_str(), key);

    // The line helpers on the input as one line.
    std::string text = kest::fuzz::AsText(data, size);
    std::string line = text;
    ZEMRAFileLineKeyMatch(line.data(), "a");
    line = text;
    std::vector<char> trimmed(line.size() + 1);
    const int kept = ZEMRAStringTrimSpace(line.data(), trimmed.data());
    Check(kept >= 0 && static_cast<size_t>(kept) <= text.size() && strlen(trimmed.data()) == static_cast<size_t>(kept),
          "trim length");
    line = text;
    ZEMRAStringTrimSpace(line.data(), nullptr);
    line = text;
    char *cursor = line.data();
    while (ZEMRAStringSep(&cursor, "=\n") != nullptr) {
    }

    // Rewriting a key keeps the file readable: the key then reads back as the value just written,
    // whichever line decides, since later lines with the key are dropped. The value is the input's
    // last bytes; one with blanks, quotes or line breaks is read back changed by design.
    const char *key = kKeys[size % (sizeof kKeys / sizeof kKeys[0])];
    const std::string value = kest::fuzz::AsText(data + (size > 8 ? size - 8 : 0), size > 8 ? 8 : size);
    const bool plain = !value.empty() && value.find_first_of(" \t\r\n\"") == std::string::npos;
    if (ZEMRAFileSetKeyValue(path.c_str(), key, value.c_str(), nullptr) == 1 && plain) {
        for (int flags : {0, static_cast<int>(ZEMRA_KV_LAST_MATCH)}) {
            char back[16] = {};
            Check(ZEMRAFileGetKeyValue(path.c_str(), key, back, sizeof back, flags) ==
                          static_cast<int>(value.size()) + 1 &&
                      value == back,
                  "the key does not read back as written");
        }
    }
    return 0;
}
