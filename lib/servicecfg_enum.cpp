#include "kest/err.h"
#include "kest/file.h"
#include "kest/list.h"
#include "kest/log.h"
#include "kest/servicecfg.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/stat.h>

namespace {

constexpr const char *kDefinitionDir = "/usr/kest/etc/kestservice.d";
constexpr const char *kErrorDir = "/usr/kest/etc/kestservice.d/error";

bool EndsWithCfg(const char *name)
{
    const size_t length = strlen(name);
    return length >= 4 && strcmp(name + length - 4, ".cfg") == 0;
}

// Moves an invalid definition out of the way, so that the service has no configuration from now on.
// Failures are logged only: the file is then tried again at the next listing.
void MoveAside(const std::string &path, const char *name)
{
    const std::string target = std::string(kErrorDir) + "/" + name;
    if (mkdir(kErrorDir, 0755) != 0) {
        ZEMRA_LOG_ERR("Failed to mkdir [%s] errno=%d/%m", kErrorDir, errno);
    }
    if (rename(path.c_str(), target.c_str()) != 0) {
        ZEMRA_LOG_ERR("Failed to move file [%s] to [%s] errno=%d/%m", path.c_str(), target.c_str(), errno);
    }
}

}  // namespace

int ZEMRAServiceCfgEnum(STR_LIST **ppList)
{
    if (ppList == nullptr) {
        ZEMRA_SET_ERR(ZEMRA_ERR_BAD_PARAMETER);
        return -1;
    }
    kest::ListHolder names(ZEMRAListAlloc(1024));
    if (!names) return -1;
    if (ZEMRAFileEnumDir(kDefinitionDir, nullptr, names.addr(), ZEMRA_ENUM_REG) < 0) return -1;
    for (int i = 0; i < names->count; ++i) {
        const char *name = names->items[i];
        if (!EndsWithCfg(name)) continue;
        // Built whole: a path cut to a fixed buffer could name another file of the directory.
        const std::string path = std::string(kDefinitionDir) + "/" + name;
        if (ZEMRAServiceCfgValidate(path.c_str()) == 0) {
            ZEMRAListAppend(ppList, path.c_str());
        } else {
            MoveAside(path, name);
        }
    }
    return 0;
}
