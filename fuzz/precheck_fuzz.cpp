// The pre-check's texts: a patch's strings file (the input) read the way the pre-check reads it, and
// the report pieces built from its texts; the "not_enough_version" template also straight from the
// input, since it is never used as a printf format.
#include "fuzz_support.h"
#include "kest/keyvalue.h"
#include "precheck.h"
#include "version_info.h"

#include <cstdint>
#include <string>

namespace {

std::string Text(const std::string &path, const char *key)
{
    char buf[512] = {};
    return ZEMRAFileGetKeyValue(path.c_str(), key, buf, sizeof buf, 0) > 0 ? std::string(buf) : std::string();
}

void Check(bool condition, const char *what)
{
    if (!condition) {
        fprintf(stderr, "precheck_fuzz: %s\n", what);
        abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string path = kest::fuzz::ScratchDir() + "/strings";
    kest::fuzz::WriteFile(path, data, size);

    const std::string osName = Text(path, "os_name");
    const int version = updt::ParseVersionInt(Text(path, "version").c_str());
    const std::string versionText = updt::PrecheckVersionText(osName.c_str(), version);
    const std::string reason =
        updt::PrecheckVersionReason(Text(path, "not_enough_version").c_str(), versionText.c_str());
    Check(reason.size() < 4096, "version reason too long");

    const std::string whole = kest::fuzz::AsText(data, size);
    Check(updt::PrecheckVersionReason(whole.c_str(), versionText.c_str()).size() < 4096, "version reason too long");
    Check(updt::PrecheckVersionReason(whole.c_str(), whole.c_str()).size() < 4096, "version reason too long");

    const std::string item = updt::PrecheckPackageItem(Text(path, "item").c_str());
    const std::string packages = updt::PrecheckPackageText(Text(path, "incompatible_desc").c_str(), item.c_str(),
                                                           Text(path, "never_support_desc").c_str(), whole.c_str());
    const std::string volume = updt::PrecheckVolumeText(Text(path, "full_volume_desc").c_str());
    const std::string all =
        updt::PrecheckReason(packages.c_str(), volume.c_str(), Text(path, "confirm_continue").c_str());
    Check(packages.size() < 4096 && volume.size() < 4096 && all.size() < 4096, "report piece too long");
    return 0;
}
