#include "kest/cred.h"

#include "cred_exec.h"
#include "kest/log.h"
#include "kest/raii.h"

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

constexpr int kLogPrio = LOG_AUTH | LOG_ERR;
constexpr size_t kErrorTextSize = 8192;

struct ErrorText {
    char buffer[kErrorTextSize];
    const char *operator()(int err) { return strerror_r(err, buffer, sizeof(buffer)); }
};

// Regains effective root, the first step of every reset; a refusal is logged in the caller's name.
// The user goes first: only an effective root may set the group freely, and a process whose saved
// user id alone is still 0 could not regain the group before it.
bool RegainRoot(const char *szCaller)
{
    if ((geteuid() != 0 && setresuid(static_cast<uid_t>(-1), 0, static_cast<uid_t>(-1)) != 0) ||
        (getegid() != 0 && setresgid(static_cast<gid_t>(-1), 0, static_cast<gid_t>(-1)) != 0)) {
        ZEMRALog(kLogPrio, "ERROR: You shall not pass by %s!", szCaller);
        return false;
    }
    return true;
}

// The buffer a password-database lookup keeps the record's strings in, with its size; null (logged)
// when it cannot be had.
kest::UniqueMalloc<char> LookupBuffer(size_t *pSize)
{
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    if (size == -1) size = 0x4000;
    kest::UniqueMalloc<char> buffer(static_cast<char *>(malloc(static_cast<size_t>(size))));
    if (!buffer) {
        ErrorText text;
        ZEMRALog(kLogPrio, "ERROR: malloc(%ld) [%s]", size, text(errno));
    }
    *pSize = static_cast<size_t>(size);
    return buffer;
}

}  // namespace

int InitSupplementaryGroups(const char *name, gid_t gid)
{
    if (initgroups(name, gid) != 0) {
        ErrorText text;
        ZEMRALog(kLogPrio, "ERROR: initgroups(%s, %d) [%s]", name, static_cast<int>(gid), text(errno));
        return 0;
    }
    return 1;
}

int SetEffectiveIds(uid_t uid, gid_t gid)
{
    if (getegid() != gid && setresgid(static_cast<gid_t>(-1), gid, static_cast<gid_t>(-1)) != 0) return 0;
    if (geteuid() != uid && setresuid(static_cast<uid_t>(-1), uid, static_cast<uid_t>(-1)) != 0) return 0;
    return 1;
}

bool IsEffectiveOnlyGroup(uid_t /*uid*/, gid_t gid) { return gid == 1; }

int SetCredentials(struct passwd account, int effectiveOnly)
{
    if (!InitSupplementaryGroups(account.pw_name, account.pw_gid)) return 0;
    if (effectiveOnly) return SetEffectiveIds(account.pw_uid, account.pw_gid);
    if (setresgid(account.pw_gid, account.pw_gid, account.pw_gid) != 0) return 0;
    return setresuid(account.pw_uid, account.pw_uid, account.pw_uid) == 0 ? 1 : 0;
}

int SetCredentialsByName(const char *name, int effectiveOnly)
{
    size_t size = 0;
    const kest::UniqueMalloc<char> buffer = LookupBuffer(&size);
    if (!buffer) return 0;
    struct passwd record {};
    struct passwd *found = nullptr;
    const int rc = getpwnam_r(name, &record, buffer.get(), size, &found);
    if (found == nullptr) {
        ErrorText text;
        ZEMRALog(kLogPrio, "ERROR: getpwnam(%s) [%s]", name, rc == 0 ? "Name not found" : text(rc));
        return 0;
    }
    return SetCredentials(record, effectiveOnly);
}

int SetCredentialsByName(const std::string &name, int effectiveOnly)
{
    return SetCredentialsByName(name.c_str(), effectiveOnly);
}

int SetCredentialsByExecutable(const char *path, int followLinks)
{
    if (path == nullptr) {
        ZEMRALog(kLogPrio, "ERROR: path shall NOT be NULL");
        return 0;
    }
    struct stat st {};
    if ((followLinks ? stat(path, &st) : lstat(path, &st)) != 0) {
        ErrorText text;
        ZEMRALog(kLogPrio, "ERROR: stat(%s) [%s]", path, text(errno));
        return 0;
    }
    size_t size = 0;
    const kest::UniqueMalloc<char> buffer = LookupBuffer(&size);
    if (!buffer) return 0;
    struct passwd record {};
    struct passwd *found = nullptr;
    const int rc = getpwuid_r(st.st_uid, &record, buffer.get(), size, &found);
    if (found == nullptr) {
        ErrorText text;
        ZEMRALog(kLogPrio, "ERROR: getpwuid(%d) [%s]", static_cast<int>(st.st_uid),
                 rc == 0 ? "UID not found" : text(rc));
        return 0;
    }
    return SetCredentials(record, IsEffectiveOnlyGroup(st.st_uid, st.st_gid) ? 1 : 0);
}

int SetCredentialsByExecutable(const std::string &path, int followLinks)
{
    return SetCredentialsByExecutable(path.c_str(), followLinks);
}

int ResetCredentials(struct passwd account, int effectiveOnly)
{
    if (!RegainRoot("ResetCredentials")) return 0;
    return SetCredentials(account, effectiveOnly);
}

int ResetCredentialsByName(const char *name, int effectiveOnly)
{
    if (!RegainRoot("ResetCredentialsByName")) return 0;
    return SetCredentialsByName(name, effectiveOnly);
}

int ResetCredentialsByName(const std::string &name, int effectiveOnly)
{
    return ResetCredentialsByName(name.c_str(), effectiveOnly);
}

int ResetCredentialsByExecutable(const char *path, int followLinks)
{
    if (!RegainRoot("ResetCredentialsByExecutable")) return 0;
    return SetCredentialsByExecutable(path, followLinks);
}

int ResetCredentialsByExecutable(const std::string &path, int followLinks)
{
    return ResetCredentialsByExecutable(path.c_str(), followLinks);
}

int SetCredentialsForExec(const char *path)
{
    if (!SetCredentialsByExecutable(path, 1)) return 0;
    // An effective-only switch leaves root in the real and saved ids, from which the program
    // could take root back; a program started as its owner gets the owner's ids in all three.
    const gid_t gid = getegid();
    const uid_t uid = geteuid();
    if (setresgid(gid, gid, gid) != 0) {
        ErrorText text;
        ZEMRALog(kLogPrio, "ERROR: setresgid(%d) [%s]", static_cast<int>(gid), text(errno));
        return 0;
    }
    if (setresuid(uid, uid, uid) != 0) {
        ErrorText text;
        ZEMRALog(kLogPrio, "ERROR: setresuid(%d) [%s]", static_cast<int>(uid), text(errno));
        return 0;
    }
    return 1;
}
