// The result codes of an update run.
#pragma once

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
