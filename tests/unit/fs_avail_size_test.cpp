#include "kest/err.h"
#include "kest/fs.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <syslog.h>

#include <sys/vfs.h>

using kest::test::LogCapture;
using kest::test::TempDir;

namespace {

TEST(FsAvailSize, IsTheUnprivilegedFreeSpaceOfThePathsFileSystem)
{
    TempDir dir;
    struct statfs st;
    ASSERT_EQ(statfs(dir.path().c_str(), &st), 0);
    const unsigned long long expected = static_cast<unsigned long long>(st.f_bavail) * st.f_bsize;
    const unsigned long long got = KESTFSGetFsAvailSize(dir.path().c_str());
    // Other processes write meanwhile; allow a little drift but not another measure such as f_bfree.
    const unsigned long long drift = 64ull << 20;
    EXPECT_LE(got, expected + drift);
    EXPECT_GE(got + drift, expected);
    EXPECT_EQ(got % st.f_bsize, 0u);
}

TEST(FsAvailSize, FailuresGiveZero)
{
    TempDir dir;
    ZEMRAErrSet(0, nullptr, 0);
    EXPECT_EQ(KESTFSGetFsAvailSize((dir / "missing").c_str()), 0u);
    LogCapture log;
    EXPECT_EQ(KESTFSGetFsAvailSize(nullptr), 0u);
    EXPECT_TRUE(log.Contains("fs_get_fs_avail_size.cpp(", LOG_ERR) && log.Contains(")bad parameter", LOG_ERR))
        << log.Dump();
    EXPECT_EQ(ZEMRAErrGet(), 0) << "the space query records no failure";
}

}  // namespace
