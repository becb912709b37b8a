// The file-system kind of a mount, shared by the mount queries and their tests.
#pragma once

// The kind of a mount (FS_INFO::fsType) from its type name and its statfs magic; -1 when it is none
// we know.
int FSTypeFromMount(const char *szMntType, long long magic);
