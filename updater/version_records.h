// The two version records: of an installed system and of a patch.
#pragma once
#include <cstdint>

// Version record of an installed system (the running one, or the one on the disk's system partition).
struct UPDT_SYS_INFO {
    int major;
    int minor;
    int version;  // major * 100 + minor % 100
    int buildnumber;
    int buildphase;
    char productversion[33];
    char unique[129];
    char os_name[9];  // "NVX" unless the settings name another
};

// Version record of a patch, from the "VERSION" of its directory; the sizes are in KB.
struct UPDT_PATCH_VERSION {
    char unique[129];
    char productversion[33];
    int major;
    int minor;
    int buildphase;
    int buildnumber;
    int version;  // major * 100 + minor % 100
    int64_t extractsize;
    int64_t packageextractsize;
    int64_t indexdbextractsize;
    int64_t kesthdpackimgextractsize;
};
