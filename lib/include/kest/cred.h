// Switching the process to the user and groups of an account or of an executable's owner:
// supplementary groups, then the group id, then the user id. The Reset forms first regain root,
// which works only while the real or saved user id is still 0. Every operation returns 1 on
// success and 0 on failure; messages go to the system log at LOG_AUTH | LOG_ERR.
#pragma once
#include <pwd.h>
#include <sys/types.h>
#include <string>

int InitSupplementaryGroups(const char *name, gid_t gid);
// Sets the effective group id, then the effective user id, each only when it differs.
int SetEffectiveIds(uid_t uid, gid_t gid);
// A file whose group is 1 makes its owner's switch effective-only.
bool IsEffectiveOnlyGroup(uid_t uid, gid_t gid);

// effectiveOnly 0: real, effective and saved ids; otherwise the effective ids alone.
int SetCredentials(struct passwd account, int effectiveOnly);
int SetCredentialsByName(const char *name, int effectiveOnly);
int SetCredentialsByName(const std::string &name, int effectiveOnly);
// Switches to the owner of the file (of the link itself when followLinks is 0).
int SetCredentialsByExecutable(const char *path, int followLinks);
int SetCredentialsByExecutable(const std::string &path, int followLinks);

int ResetCredentials(struct passwd account, int effectiveOnly);
int ResetCredentialsByName(const char *name, int effectiveOnly);
int ResetCredentialsByName(const std::string &name, int effectiveOnly);
int ResetCredentialsByExecutable(const char *path, int followLinks);
int ResetCredentialsByExecutable(const std::string &path, int followLinks);
