#include "kest/err.h"
#include "kest/fs.h"
#include "kest/log.h"
#include "kest/raii.h"
#include "kest/servicecfg.h"
#include "internal/servicecfg_json.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <libgen.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Flushes the new file's bytes to the disk, so that the rename never puts an empty or partial file
// in the old one's place after a power cut.
bool SyncFile(const char *path)
{
    kest::UniqueFd fd(open(path, O_RDONLY | O_CLOEXEC));
    return fd && fsync(fd.get()) == 0;
}

}  // namespace

int ZEMRAServiceCfgRootObjectWrite(const char *szPath, json_object *pObj)
{
    if (szPath == nullptr) {
        SERVICECFG_REJECT_ARG("((void *)0) != szPath");
        return -1;
    }
    if (pObj == nullptr) {
        SERVICECFG_REJECT_ARG("NULL != pObj");
        return -1;
    }
    kest::UniqueMalloc<char> copy(strdup(szPath));
    const char *dir = copy ? dirname(copy.get()) : nullptr;
    if (dir == nullptr) {
        ZEMRA_LOG_ERR("faild to get dir path [%s]", szPath);
        return -1;
    }
    if (KESTFSMkdirP(dir, nullptr, 1, 0, 0, 0755) != 0 && errno != EEXIST) {
        ZEMRA_LOG_ERR("KESTFSMkdirP(%s) failed. " ZEMRA_ERR_FMT " (%m)", dir, ZEMRA_ERR_ARGS);
        return -1;
    }
    char temp[4096];
    const int length = snprintf(temp, sizeof(temp), "%s.XXXXXX", szPath);
    if (length < 0 || static_cast<size_t>(length) >= sizeof(temp)) {
        ZEMRA_SET_ERR(ZEMRA_ERR_OPEN);
        return -1;
    }
    kest::UniqueFd fd(mkstemp(temp));
    if (!fd) {
        ZEMRA_SET_ERR(ZEMRA_ERR_OPEN);
        return -1;
    }
    fd.reset();
    if (json_object_to_file_ext(temp, pObj, JSON_C_TO_STRING_PRETTY) < 0 || !SyncFile(temp)) {
        ZEMRA_SET_ERR(ZEMRA_ERR_WRITE);
        return -1;
    }
    if (rename(temp, szPath) != 0) {
        ZEMRA_SET_ERR(ZEMRA_ERR_RENAME);
        return -1;
    }
    if (chmod(szPath, 0644) != 0) {
        ZEMRA_LOG_ERR("Fail to chmod [%s]. errno=%m", szPath);
        return -1;
    }
    return 0;
}

int ZEMRAServiceCfgRootObjectSet(const char *szServ, json_object *pObj, int type)
{
    if (szServ == nullptr || pObj == nullptr) {
        ZEMRA_SET_ERR(ZEMRA_ERR_BAD_PARAMETER);
        return -1;
    }
    char path[4096];
    if (ZEMRAServiceCfgConfigPathGet(type, szServ, path, sizeof(path)) != 0) return -1;
    return ZEMRAServiceCfgRootObjectWrite(path, pObj) == 0 ? 0 : -1;
}
