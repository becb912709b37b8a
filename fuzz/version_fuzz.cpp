// The "VERSION" records: a patch's "<dir>/VERSION", and an installed system's
// "<root>/etc.defaults/VERSION" with "<root>/etc.defaults/kestinfo.conf", all holding the input.
#include "fuzz_support.h"
#include "version_info.h"

#include <sys/stat.h>

#include <cstdint>
#include <string>

namespace {

std::string gRoot;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    gRoot = kest::fuzz::ScratchDir() + "/root";
    if (mkdir(gRoot.c_str(), 0755) != 0 || mkdir((gRoot + "/etc.defaults").c_str(), 0755) != 0)
        kest::fuzz::Fail("mkdir " + gRoot);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    kest::fuzz::WriteFile(gRoot + "/VERSION", data, size);
    kest::fuzz::WriteFile(gRoot + "/etc.defaults/VERSION", data, size);
    kest::fuzz::WriteFile(gRoot + "/etc.defaults/kestinfo.conf", data, size);

    UPDT_PATCH_VERSION patch{};
    int err = 0;
    if (UPDTGetPatchInfo(gRoot.c_str(), &patch, &err) == 0) {
        // Accepted records have a build number and at least version 1.00.
        if (patch.buildnumber == 0 || patch.version < 100) abort();
    }
    UPDT_SYS_INFO sys{};
    if (UPDTGetSysInfo(gRoot.c_str(), &sys, &err) == 0) {
        if (sys.buildnumber == 0 || sys.version < 100) abort();
    }

    const std::string text = kest::fuzz::AsText(data, size);
    updt::ParseVersionInt64(text.c_str());
    // Major and minor come from fields of at most four characters: that is what keeps the
    // combination within int.
    const std::string field = text.substr(0, 4);
    updt::CombineVersion(updt::ParseVersionInt(field.c_str()), updt::ParseVersionInt(field.c_str()));
    return 0;
}
