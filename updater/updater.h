// The updater's globals, its two version records and the result codes of an update run.
#pragma once
#include <cstdint>

// Result codes of an update: written negated to the progress file and returned as the exit status.
enum : int {
    UPDT_ERR_OPEN_CWD = 1,
    UPDT_ERR_RETURN_CWD = 2,
    UPDT_ERR_ENTER_PATCH_DIR = 3,
    UPDT_ERR_MOUNT_ROOT = 5,
    UPDT_ERR_SYS_VERSION = 6,
    UPDT_ERR_PATCH_VERSION = 7,
    UPDT_ERR_SYS_UNIQUE = 8,
    UPDT_ERR_PATCH_UNIQUE = 9,
    UPDT_ERR_BUILD_ORDER = 10,
    UPDT_ERR_UNIQUE_DIFFERS = 12,
    UPDT_ERR_MAJOR_OR_LIST = 13,
    UPDT_ERR_BACKUP = 15,
    UPDT_ERR_NO_SPACE = 16,
    UPDT_ERR_FIS_READ = 18,
    UPDT_ERR_PATCH_TABLE = 19,
    UPDT_ERR_VERSION_PATH = 20,
    UPDT_ERR_BOOT_VERIFY = 21,
    UPDT_ERR_DRIVER_BUFFER = 23,
    UPDT_ERR_STAGING = 26,
    UPDT_ERR_MIGRATION_COPY = 61,
    UPDT_ERR_PRECHECK = 62,
};

// Settings of the command line (defaults as the program starts).
extern char gszVolumePath[32];   // data volume, "/volume1"
extern char gszLanguage[8];      // language of the pre-check's texts, "enu"
extern char gszExecPath[1024];   // the start path, kept for the pre-check
extern char gszPatchDir[256];    // the patch directory, absolute once entered
extern int gIsGroupUpdate;
extern int gIsEmmcBoot;
extern int gIsNetInstall;        // no "/initrd": running in the installer environment

// Version record of an installed system (the running one, or the one on the disk's system partition).
struct UPDT_SYS_INFO {
    int major;
    int minor;
    int version;        // major * 100 + minor % 100
    int buildnumber;
    int buildphase;
    char productversion[33];
    char unique[129];
    char os_name[9];    // "NVX" unless the settings name another
};

// Version record of a patch, from the "VERSION" of its directory; the sizes are in KB.
struct UPDT_PATCH_VERSION {
    char unique[129];
    char productversion[33];
    int major;
    int minor;
    int buildphase;
    int buildnumber;
    int version;        // major * 100 + minor % 100
    int64_t extractsize;
    int64_t packageextractsize;
    int64_t indexdbextractsize;
    int64_t kesthdpackimgextractsize;
};
