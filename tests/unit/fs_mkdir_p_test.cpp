#include "kest/err.h"
#include "kest/fs.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <syslog.h>

#include <cerrno>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

using kest::test::LogCapture;
using kest::test::TempDir;
using kest::test::WriteFile;

namespace {

bool IsDir(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

mode_t ModeOf(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

mode_t CurrentUmask()
{
    const mode_t m = umask(0);
    umask(m);
    return m;
}

// Restores the test process's umask whatever the test does.
struct UmaskScope {
    explicit UmaskScope(mode_t m) : saved(umask(m)) {}
    ~UmaskScope() { umask(saved); }
    mode_t saved;
};

TEST(MkdirP, CreatesEveryMissingComponent)
{
    TempDir dir;
    const std::string path = dir / "a/b/c";
    char *pos = nullptr;
    ASSERT_EQ(KESTFSMkdirP(path.c_str(), &pos, 0, -1, -1, -1), 0);
    EXPECT_TRUE(IsDir(dir / "a") && IsDir(dir / "a/b") && IsDir(path));
    EXPECT_EQ(pos, path.c_str() + path.size());
}

TEST(MkdirP, PathShapesNeedNoSpecialHandling)
{
    TempDir dir;
    struct Case {
        std::string path;
        std::string created;
        size_t positionFromEnd;  // where the position lands, counted back from the path's end
    };
    // clang-format off
    const Case cases[] = {
        {dir / "slash/", dir / "slash", 1},            // the component before a final "/" is the last
        {dir / "x//y", dir / "x/y", 0},                // doubled separators
        {dir / "p//", dir / "p", 1},
        {"/", "/", 0},
    };
    // clang-format on
    for (const Case &c : cases) {
        char *pos = nullptr;
        ASSERT_EQ(KESTFSMkdirP(c.path.c_str(), &pos, 0, -1, -1, -1), 0) << c.path;
        EXPECT_TRUE(IsDir(c.created)) << c.path;
        EXPECT_EQ(pos, c.path.c_str() + c.path.size() - c.positionFromEnd) << c.path;
    }
}

TEST(MkdirP, RelativePathsGrowBelowTheWorkingDirectory)
{
    TempDir dir;
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    const int result = KESTFSMkdirP("r1/r2", nullptr, 0, -1, -1, -1);
    ASSERT_EQ(chdir(cwd), 0);
    ASSERT_EQ(result, 0);
    EXPECT_TRUE(IsDir(dir / "r1/r2"));
}

TEST(MkdirP, GivenModeIgnoresTheUmaskAndRestoresIt)
{
    TempDir dir;
    UmaskScope scope(022);
    ASSERT_EQ(KESTFSMkdirP((dir / "m/n").c_str(), nullptr, 0, -1, -1, 0777), 0);
    EXPECT_EQ(ModeOf(dir / "m"), 0777u);
    EXPECT_EQ(ModeOf(dir / "m/n"), 0777u);
    EXPECT_EQ(CurrentUmask(), 022u);

    // Without a mode the umask applies and stays.
    ASSERT_EQ(KESTFSMkdirP((dir / "u").c_str(), nullptr, 0, -1, -1, -1), 0);
    EXPECT_EQ(ModeOf(dir / "u"), 0755u);
    EXPECT_EQ(CurrentUmask(), 022u);
}

TEST(MkdirP, UmaskIsRestoredWhenTheWalkFails)
{
    TempDir dir;
    UmaskScope scope(027);
    WriteFile(dir / "file", "x");
    EXPECT_EQ(KESTFSMkdirP((dir / "file/sub").c_str(), nullptr, 0, -1, -1, 0700), -1);
    EXPECT_EQ(CurrentUmask(), 027u);
}

TEST(MkdirP, ExistingDirectoriesKeepModeAndOwner)
{
    TempDir dir;
    ASSERT_EQ(mkdir((dir / "keep").c_str(), 0700), 0);
    ASSERT_EQ(chown((dir / "keep").c_str(), 1234, 1234), 0);
    ASSERT_EQ(KESTFSMkdirP((dir / "keep/new").c_str(), nullptr, 0, 0, 0, 0755), 0);
    struct stat st;
    ASSERT_EQ(stat((dir / "keep").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(st.st_uid, 1234u);
    ASSERT_EQ(stat((dir / "keep/new").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
}

TEST(MkdirP, OwnerAndGroupOfCreatedDirectories)
{
    TempDir dir;
    struct Case {
        int owner, group;
        uid_t uid;
        gid_t gid;
    };
    // clang-format off
    const Case cases[] = {
        {1001, 1002, 1001, 1002},
        {1001, -1, 1001, getegid()},   // the missing one is the process's own
        {-1, 1002, geteuid(), 1002},
    };
    // clang-format on
    int n = 0;
    for (const Case &c : cases) {
        const std::string path = dir / ("o" + std::to_string(n++));
        ASSERT_EQ(KESTFSMkdirP(path.c_str(), nullptr, 0, c.owner, c.group, 0750), 0);
        struct stat st;
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, c.uid) << path;
        EXPECT_EQ(st.st_gid, c.gid) << path;
    }
}

TEST(MkdirP, FollowsALinkToADirectoryInThePath)
{
    TempDir dir;
    ASSERT_EQ(mkdir((dir / "real").c_str(), 0755), 0);
    ASSERT_EQ(symlink((dir / "real").c_str(), (dir / "link").c_str()), 0);
    ASSERT_EQ(KESTFSMkdirP((dir / "link/inner").c_str(), nullptr, 0, -1, -1, -1), 0);
    EXPECT_TRUE(IsDir(dir / "real/inner"));
}

TEST(MkdirP, ObstaclesThatAreNotDirectories)
{
    TempDir dir;
    WriteFile(dir / "f", "data");
    struct Case {
        std::string path;
        int err;
        int code;
        std::string stopAt;  // the text of the path from the position on
    };
    // clang-format off
    const Case cases[] = {
        {dir / "f", EEXIST, ZEMRA_ERR_NOT_DIR, ""},
        {dir / "f/", EEXIST, ZEMRA_ERR_NOT_DIR, "/"},
        {dir / "f/g/h", ENOTDIR, ZEMRA_ERR_PATH_NOT_DIR, "/g/h"},
    };
    // clang-format on
    for (const Case &c : cases) {
        char *pos = nullptr;
        errno = 0;
        ZEMRAErrSet(0, nullptr, 0);
        ASSERT_EQ(KESTFSMkdirP(c.path.c_str(), &pos, 0, -1, -1, -1), -1) << c.path;
        EXPECT_EQ(errno, c.err) << c.path;
        EXPECT_EQ(ZEMRAErrGet(), c.code) << c.path;
        EXPECT_STREQ(ZEMRAErrFileGet(), "fs_mkdir_p.cpp");
        ASSERT_NE(pos, nullptr);
        // The position lies inside the caller's own text.
        ASSERT_GE(pos, c.path.c_str());
        ASSERT_LE(pos, c.path.c_str() + c.path.size());
        EXPECT_EQ(std::string(pos), c.stopAt) << c.path;
    }
    EXPECT_EQ(kest::test::ReadFile(dir / "f"), "data");
}

TEST(MkdirP, ReplaceTurnsAFileInTheWayIntoADirectory)
{
    TempDir dir;
    WriteFile(dir / "mid", "x");
    WriteFile(dir / "last", "y");
    ASSERT_EQ(KESTFSMkdirP((dir / "mid/sub").c_str(), nullptr, 1, -1, -1, -1), 0);
    EXPECT_TRUE(IsDir(dir / "mid/sub"));
    ASSERT_EQ(KESTFSMkdirP((dir / "last").c_str(), nullptr, 1, -1, -1, -1), 0);
    EXPECT_TRUE(IsDir(dir / "last"));
}

TEST(MkdirP, CreationFailureKeepsWhatWasMade)
{
    TempDir dir;
    // As root, permission bits stop nothing: a name too long for the file system makes mkdir fail.
    const std::string path = dir / ("made/" + std::string(300, 'n') + "/x");
    char *pos = nullptr;
    errno = 0;
    ASSERT_EQ(KESTFSMkdirP(path.c_str(), &pos, 0, -1, -1, -1), -1);
    EXPECT_EQ(ZEMRAErrGet(), ZEMRA_ERR_MKDIR);
    EXPECT_EQ(errno, ENAMETOOLONG);
    EXPECT_TRUE(IsDir(dir / "made"));
    EXPECT_EQ(std::string(pos), "/x");
}

TEST(MkdirP, RefusesAnEmptyPath)
{
    const struct {
        const char *path;
        const char *text;
    } cases[] = {{nullptr, "((void *)0) != szPath"}, {"", "0 != *szPath"}};
    for (const auto &c : cases) {
        LogCapture log;
        char *pos = reinterpret_cast<char *>(&log);
        ZEMRAErrSet(0, nullptr, 0);
        EXPECT_EQ(KESTFSMkdirP(c.path, &pos, 0, -1, -1, -1), -1);
        EXPECT_EQ(ZEMRAErrGet(), ZEMRA_ERR_BAD_PARAMETER);
        EXPECT_EQ(pos, reinterpret_cast<char *>(&log)) << "position not written on bad arguments";
        EXPECT_TRUE(log.Contains(std::string("Invaild Argument (") + c.text + ")=[0]\n", LOG_ERR)) << log.Dump();
    }
}

}  // namespace
