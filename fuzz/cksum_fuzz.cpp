// Checksum lists: the list "checksum.kest" and the checksum program's output are both taken from the
// input (list text, a NUL byte, output text). The directory holds a few files of each kind the
// verifier tells apart. The verifier keeps "/tmp/cksum.tmp" and runs "/usr/bin/cksum": both live in a
// private mount table here, the program replaced by a script that prints the output part.
#include "fuzz_support.h"
#include "kest/cksum.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>

namespace {

std::string gDir;
std::string gOutput;

void MakeFixture()
{
    gDir = kest::fuzz::ScratchDir() + "/patch";
    if (mkdir(gDir.c_str(), 0755) != 0) kest::fuzz::Fail("mkdir " + gDir);
    kest::fuzz::WriteFile(gDir + "/f", std::string("abcdefgh"));
    kest::fuzz::WriteFile(gDir + "/e", std::string());
    kest::fuzz::WriteFile(gDir + "/s", std::string("xy"));
    if (symlink("missing-target", (gDir + "/l").c_str()) != 0) kest::fuzz::Fail("symlink");
    if (mkfifo((gDir + "/p").c_str(), 0644) != 0) kest::fuzz::Fail("mkfifo");
    if (mkdir((gDir + "/d").c_str(), 0755) != 0) kest::fuzz::Fail("mkdir d");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    gOutput = "/tmp/cksum-output";
    kest::fuzz::EnterPrivateMounts({{"/usr/bin/cksum", "#!/bin/sh\nexec /bin/cat " + gOutput + "\n"}});
    MakeFixture();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const auto [list, output] = kest::fuzz::SplitAtNul(data, size);
    // Names are joined to the directory as they stand: keep them inside it, so that no file of this
    // machine is read.
    if (list.find("..") != std::string::npos) return 0;
    kest::fuzz::WriteFile(gDir + "/checksum.kest", list);
    kest::fuzz::WriteFile(gOutput, output);

    const int lax = ZEMRACksumVerifyDir(gDir.c_str(), 0);
    const int strict = ZEMRACksumVerifyDir(gDir.c_str(), 1);
    // The strict mode asks for more than the lax one: whatever passes it passes both.
    if (strict == 0 && lax != 0) abort();

    // The spot check with positions near the file's ends, from the input's first bytes.
    int position = 0;
    memcpy(&position, data, size < sizeof position ? size : sizeof position);
    for (const char *name : {"/f", "/s", "/e", "/l", "/p"}) {
        int spotPosition = position, sum = 0, fileSize = 0;
        ZEMRACksumSpotCheck((gDir + name).c_str(), &spotPosition, &sum, &fileSize);
        spotPosition = static_cast<int>(static_cast<unsigned>(position) % 16);
        ZEMRACksumSpotCheck((gDir + name).c_str(), &spotPosition, &sum, &fileSize);
    }
    return 0;
}
