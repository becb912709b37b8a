// Volume paths: the input as a path for the volume-path and volume-root parsers.
#include "fuzz_support.h"
#include "kest/volume.h"

#include <cstdint>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string path = kest::fuzz::AsText(data, size);

    VOLUME_PATH_INFO info{-1, -1};
    const int parsed = ZEMRAVolumePathParse(path.c_str(), &info);
    if (parsed != 0 && parsed != 1) abort();
    if (parsed == 1 && info.type != VOLUME_TYPE_INTERNAL && info.type != VOLUME_TYPE_X &&
        info.type != VOLUME_TYPE_USB && info.type != VOLUME_TYPE_SATA && info.type != VOLUME_TYPE_GLUSTER)
        abort();

    VOLUME_ROOT_INFO root;
    memset(&root, 0x55, sizeof root);
    if (ZEMRAVolumeRootPathParse(path.c_str(), &root) == 0) {
        // The root is a terminated string within its field, and names a volume.
        if (memchr(root.root, 0, sizeof root.root) == nullptr || strncmp(root.root, "/volume", 7) != 0) abort();
    }
    return 0;
}
