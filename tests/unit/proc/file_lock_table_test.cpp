#include "kest/err.h"
#include "kest/lock_table.h"
#include "kest/proc.h"
#include "test_support.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <thread>

using kest::test::TempDir;

namespace {

bool IsOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

// Runs fn in a thread of its own, which starts without a table.
template <typename Fn>
void InNewThread(Fn fn)
{
    std::thread t(fn);
    t.join();
}

TEST(FileLockTable, NewTableHoldsTheLockFilesInTableOrder)
{
    struct Row {
        const char *path;
        uint32_t bit;
    };
    // clang-format off
    const Row expected[FILE_LOCK_TABLE_ROWS] = {
        {"/run/kestsdk/lock/lock_kestinfo", 0x800},        {"/run/kestsdk/lock/lock_pw", 0x10},
        {"/run/kestsdk/lock/lock_gr", 0x20},               {"/run/kestsdk/lock/lock_rc", 0x80},
        {"/run/kestsdk/lock/lock_host", 0x100},            {"/run/kestsdk/lock/lock_smb", 0x40},
        {"/run/kestsdk/lock/lock_exports", 0x200},         {"/run/kestsdk/lock/lock_nw", 0x400},
        {"/run/kestsdk/lock/lock_apple", 0x1000},          {"/run/kestsdk/lock/lock_snmp", 0x2000},
        {"/run/kestsdk/lock/lock_win", 0x4000},            {"/run/kestsdk/lock/lock_tapebkp", 0x8000},
        {"/run/kestsdk/lock/lock_connect", 0x10000},       {"/run/kestsdk/lock/lock_usbidmap", 0x20000},
        {"/run/kestsdk/lock/lock_duseruid", 0x40000},      {"/run/kestsdk/lock/lock_dusergid", 0x80000},
        {"/run/kestsdk/lock/lock_fstab", 0x100000},        {"/run/kestsdk/lock/lock_hotswap", 0x200000},
        {"/run/kestsdk/lock/lock_space", 0x400000},        {"/run/kestsdk/lock/lock_ttys1", 0x800000},
        {"/run/kestsdk/lock/lock_srvmgr", 0x1000000},      {"/run/kestsdk/lock/lock_kestmount", 0x2000000},
        {"/run/kestsdk/lock/lock_lunbkptask", 0x4000000},  {"/run/kestsdk/lock/lock_lunbkp_env", 0x8000000},
        {"/run/kestsdk/lock/lock_pkg", 0x10000000},        {"/run/kestsdk/lock/lock_ftp_currlog", 0x20000000},
        {"/run/kestsdk/lock/lock_sshd_refernce", 0x40000000}, {"/run/kestsdk/lock/lock_sftp_currlog", 0x80000000},
    };
    // clang-format on
    InNewThread([&] {
        const FILE_LOCK_TABLE *table = ZEMRAFileLockTableGet();
        ASSERT_NE(table, nullptr);
        for (int i = 0; i < FILE_LOCK_TABLE_ROWS; ++i) {
            SCOPED_TRACE(i);
            EXPECT_STREQ(table[i].path, expected[i].path);
            EXPECT_EQ(table[i].bit, expected[i].bit);
            EXPECT_EQ(table[i].fp, nullptr);
            EXPECT_EQ(table[i].count_a, 0);
            EXPECT_EQ(table[i].count_b, 0);
        }
        EXPECT_STREQ(table[FILE_LOCK_TABLE_ROWS].path, "");
        EXPECT_EQ(table[FILE_LOCK_TABLE_ROWS].bit, 0u);
        EXPECT_EQ(table[FILE_LOCK_TABLE_ROWS].fp, nullptr);
    });
}

TEST(FileLockTable, EachThreadHasItsOwnTable)
{
    FILE_LOCK_TABLE *mine = ZEMRAFileLockTableGet();
    ASSERT_NE(mine, nullptr);
    EXPECT_EQ(ZEMRAFileLockTableGet(), mine);
    FILE_LOCK_TABLE *other = nullptr;
    InNewThread([&] {
        other = ZEMRAFileLockTableGet();
        EXPECT_EQ(ZEMRAFileLockTableGet(), other);
    });
    EXPECT_NE(other, nullptr);
    EXPECT_NE(other, mine);
}

TEST(FileLockTable, EndingThreadClosesItsFiles)
{
    TempDir dir;
    int fd = -1;
    InNewThread([&] {
        FILE_LOCK_TABLE *table = ZEMRAFileLockTableGet();
        ASSERT_NE(table, nullptr);
        table[7].fp = fopen((dir / "held").c_str(), "w");
        ASSERT_NE(table[7].fp, nullptr);
        fd = fileno(table[7].fp);
    });
    ASSERT_GE(fd, 0);
    EXPECT_FALSE(IsOpen(fd));
}

TEST(FileLockTable, CloseAllClosesTheFilesAndClearsTheFirstCounter)
{
    TempDir dir;
    InNewThread([&] {
        FILE_LOCK_TABLE *table = ZEMRAFileLockTableGet();
        ASSERT_NE(table, nullptr);
        table[2].count_a = 5;
        table[2].count_b = 7;
        EXPECT_EQ(ZEMRAFileLockTableCloseAll(), 0);
        EXPECT_EQ(table[2].count_a, 0);
        EXPECT_EQ(table[2].count_b, 7);

        table[0].fp = fopen((dir / "a").c_str(), "w");
        table[27].fp = fopen((dir / "b").c_str(), "w");
        ASSERT_TRUE(table[0].fp && table[27].fp);
        const int fdA = fileno(table[0].fp);
        const int fdB = fileno(table[27].fp);
        EXPECT_EQ(ZEMRAFileLockTableCloseAll(), 0);
        EXPECT_EQ(table[0].fp, nullptr);
        EXPECT_EQ(table[27].fp, nullptr);
        EXPECT_FALSE(IsOpen(fdA));
        EXPECT_FALSE(IsOpen(fdB));
    });
}

TEST(FileLockTable, FailedCloseIsReportedAndTheWalkGoesOn)
{
    TempDir dir;
    InNewThread([&] {
        FILE_LOCK_TABLE *table = ZEMRAFileLockTableGet();
        ASSERT_NE(table, nullptr);
        // Buffered data that cannot be flushed makes fclose fail.
        table[1].fp = fopen("/dev/full", "w");
        ASSERT_NE(table[1].fp, nullptr);
        fputs("pending", table[1].fp);
        table[20].fp = fopen((dir / "later").c_str(), "w");
        ASSERT_NE(table[20].fp, nullptr);
        const int later = fileno(table[20].fp);
        EXPECT_EQ(ZEMRAFileLockTableCloseAll(), -1);
        EXPECT_EQ(table[1].fp, nullptr);
        EXPECT_EQ(table[20].fp, nullptr);
        EXPECT_FALSE(IsOpen(later));
    });
}

TEST(FileLockTable, ChildOfAForkStartsWithTheForkingThreadsFilesClosed)
{
    TempDir dir;
    InNewThread([&] {
        FILE_LOCK_TABLE *table = ZEMRAFileLockTableGet();
        ASSERT_NE(table, nullptr);
        table[12].fp = fopen((dir / "held").c_str(), "w");
        ASSERT_NE(table[12].fp, nullptr);
        table[12].count_a = 3;
        table[12].count_b = 4;
        table[13].count_b = 9;
        const int fd = fileno(table[12].fp);

        const pid_t pid = fork();
        if (pid == 0) {
            const bool ok = ZEMRAFileLockTableGet() == table && table[12].fp == nullptr && !IsOpen(fd) &&
                            table[12].count_a == 0 && table[12].count_b == 0 && table[13].count_b == 0;
            _exit(ok ? 0 : 1);
        }
        ASSERT_GT(pid, 0);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        EXPECT_NE(table[12].fp, nullptr);
        EXPECT_TRUE(IsOpen(fd));
        EXPECT_EQ(table[12].count_a, 3);
        EXPECT_EQ(table[12].count_b, 4);
    });
}

}  // namespace
