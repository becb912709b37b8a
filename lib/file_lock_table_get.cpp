#include "kest/lock_table.h"

#include "kest/err.h"
#include "kest/log.h"

#include <pthread.h>
#include <cerrno>
#include <cstdlib>

namespace {

struct LockFile {
    const char *path;
    uint32_t bit;
};

// Row order is part of the table's layout: it is not the bit order.
constexpr LockFile kLockFiles[FILE_LOCK_TABLE_ROWS] = {
    {"/run/kestsdk/lock/lock_kestinfo", 0x800},
    {"/run/kestsdk/lock/lock_pw", 0x10},
    {"/run/kestsdk/lock/lock_gr", 0x20},
    {"/run/kestsdk/lock/lock_rc", 0x80},
    {"/run/kestsdk/lock/lock_host", 0x100},
    {"/run/kestsdk/lock/lock_smb", 0x40},
    {"/run/kestsdk/lock/lock_exports", 0x200},
    {"/run/kestsdk/lock/lock_nw", 0x400},
    {"/run/kestsdk/lock/lock_apple", 0x1000},
    {"/run/kestsdk/lock/lock_snmp", 0x2000},
    {"/run/kestsdk/lock/lock_win", 0x4000},
    {"/run/kestsdk/lock/lock_tapebkp", 0x8000},
    {"/run/kestsdk/lock/lock_connect", 0x10000},
    {"/run/kestsdk/lock/lock_usbidmap", 0x20000},
    {"/run/kestsdk/lock/lock_duseruid", 0x40000},
    {"/run/kestsdk/lock/lock_dusergid", 0x80000},
    {"/run/kestsdk/lock/lock_fstab", 0x100000},
    {"/run/kestsdk/lock/lock_hotswap", 0x200000},
    {"/run/kestsdk/lock/lock_space", 0x400000},
    {"/run/kestsdk/lock/lock_ttys1", 0x800000},
    {"/run/kestsdk/lock/lock_srvmgr", 0x1000000},
    {"/run/kestsdk/lock/lock_kestmount", 0x2000000},
    {"/run/kestsdk/lock/lock_lunbkptask", 0x4000000},
    {"/run/kestsdk/lock/lock_lunbkp_env", 0x8000000},
    {"/run/kestsdk/lock/lock_pkg", 0x10000000},
    {"/run/kestsdk/lock/lock_ftp_currlog", 0x20000000},
    {"/run/kestsdk/lock/lock_sshd_refernce", 0x40000000},
    {"/run/kestsdk/lock/lock_sftp_currlog", 0x80000000},
};

pthread_key_t gTableKey;
bool gTableKeyCreated = false;

FILE_LOCK_TABLE *ThreadTable()
{
    return gTableKeyCreated ? static_cast<FILE_LOCK_TABLE *>(pthread_getspecific(gTableKey)) : nullptr;
}

}  // namespace

extern "C" __attribute__((constructor)) void ZEMRAFileLockTableInit()
{
    errno = pthread_key_create(&gTableKey, ZEMRAFileLockTableFree);
    if (errno != 0) {
        ZEMRA_LOG_ERR("Failed to create key (%m)");
    } else {
        gTableKeyCreated = true;
    }
    errno = pthread_atfork(nullptr, nullptr, ZEMRAFileLockTableAtForkChild);
    if (errno != 0) ZEMRA_LOG_ERR("Failed to register fork handler (%m)");
}

FILE_LOCK_TABLE *ZEMRAFileLockTableGet()
{
    if (FILE_LOCK_TABLE *table = ThreadTable()) return table;

    auto *table = static_cast<FILE_LOCK_TABLE *>(calloc(FILE_LOCK_TABLE_ROWS + 1, sizeof(FILE_LOCK_TABLE)));
    if (table == nullptr) {
        ZEMRA_LOG_ERR("Failed to create lock table (%m)");
        ZEMRA_SET_ERR(ZEMRA_ERR_OUT_OF_MEMORY);
        return nullptr;
    }
    for (int i = 0; i < FILE_LOCK_TABLE_ROWS; ++i) {
        table[i].path = kLockFiles[i].path;
        table[i].bit = kLockFiles[i].bit;
    }
    table[FILE_LOCK_TABLE_ROWS].path = "";
    table[FILE_LOCK_TABLE_ROWS].bit = 0;

    errno = gTableKeyCreated ? pthread_setspecific(gTableKey, table) : EINVAL;
    if (errno != 0) {
        ZEMRA_LOG_ERR("Failed to set thread specific data (%m)");
        ZEMRA_SET_ERR(errno == ENOMEM ? ZEMRA_ERR_OUT_OF_MEMORY : ZEMRA_ERR_WAIT);
        ZEMRAFileLockTableFree(table);
        return nullptr;
    }
    return table;
}

int ZEMRAFileLockTableCloseAll()
{
    FILE_LOCK_TABLE *table = ZEMRAFileLockTableGet();
    if (table == nullptr) return -1;
    int result = 0;
    for (FILE_LOCK_TABLE *row = table; row->bit != 0; ++row) {
        row->count_a = 0;
        if (row->fp != nullptr) {
            if (fclose(row->fp) != 0) result = -1;
            row->fp = nullptr;
        }
    }
    return result;
}

void ZEMRAFileLockTableFree(void *table)
{
    if (table == nullptr) return;
    auto *rows = static_cast<FILE_LOCK_TABLE *>(table);
    for (int i = 0; i < FILE_LOCK_TABLE_ROWS; ++i) {
        if (rows[i].fp != nullptr) fclose(rows[i].fp);
    }
    free(table);
}

void ZEMRAFileLockTableAtForkChild()
{
    FILE_LOCK_TABLE *table = ThreadTable();
    if (table == nullptr) return;
    for (int i = 0; i < FILE_LOCK_TABLE_ROWS; ++i) {
        if (table[i].fp != nullptr) {
            fclose(table[i].fp);
            table[i].fp = nullptr;
        }
        table[i].count_a = 0;
        table[i].count_b = 0;
    }
}
