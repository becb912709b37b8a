#include "internal/files.h"
#include "settings.h"
#include "test_support.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>

using kest::test::ReadFile;
using kest::test::TempDir;
using kest::test::WriteFile;

namespace {

// A link planted at the scratch name must be replaced, never followed: root writing through it
// would overwrite whatever file the link's owner chose.
TEST(ScratchFile, ReplacesALinkPlantedAtItsNameWithoutWritingThroughIt)
{
    TempDir dir;
    const std::string victim = dir / "victim";
    const std::string scratch = dir / "scratch.tmp";
    WriteFile(victim, "keep me");
    ASSERT_EQ(symlink(victim.c_str(), scratch.c_str()), 0);

    kest::UniqueFile file = updt::CreateScratchStream(scratch.c_str(), 0600);
    ASSERT_TRUE(file);
    ASSERT_EQ(fputs("new", file.get()), 1);
    file.reset();

    struct stat st {};
    ASSERT_EQ(lstat(scratch.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(ReadFile(scratch), "new");
    EXPECT_EQ(ReadFile(victim), "keep me");
}

TEST(ScratchFile, StartsEmptyAndFailsWhereNothingCanBeRemoved)
{
    TempDir dir;
    const std::string scratch = dir / "scratch.tmp";
    WriteFile(scratch, "left by an earlier run");
    EXPECT_TRUE(updt::CreateScratch(scratch.c_str(), 0644));
    EXPECT_EQ(ReadFile(scratch), "");

    // A directory at the name is not removed by unlink: the creation fails instead of writing elsewhere.
    const std::string blocked = dir / "blocked";
    ASSERT_EQ(mkdir(blocked.c_str(), 0755), 0);
    EXPECT_FALSE(updt::CreateScratch(blocked.c_str(), 0644));
    EXPECT_FALSE(updt::RemoveScratch(blocked.c_str()));
    EXPECT_TRUE(updt::RemoveScratch((dir / "absent").c_str()));
}

// The lists the updater writes take exactly the lines of the named file, each ending in a newline.
TEST(CopyChecksumLines, CopiesOnlyTheNamedFilesLines)
{
    TempDir dir;
    const std::string list = dir / "checksum.kest";
    WriteFile(list, "1 2 rd.gz 3 4\n5 6 rd.gz.old 7 8\n# Kestcksum 1 2 3\n9 10 rd.gz 11 12");
    const std::string out = dir / "out";
    {
        kest::UniqueFile file(fopen(out.c_str(), "w"));
        ASSERT_TRUE(file);
        EXPECT_EQ(updt::CopyChecksumLines(list.c_str(), "rd.gz", file.get()), 0);
        EXPECT_EQ(updt::CopyChecksumLines(list.c_str(), "zImage", file.get()), 1);
        EXPECT_EQ(updt::CopyChecksumLines((dir / "missing").c_str(), "rd.gz", file.get()), 2);
    }
    EXPECT_EQ(ReadFile(out), "1 2 rd.gz 3 4\n9 10 rd.gz 11 12\n");
}

// Where the staging puts a file and where the removal after a failure looks for it: one path.
TEST(StagedPath, TheVolumeFollowedByTheNameARelativeOneInThePatchDirectory)
{
    struct Case {
        const char *volume;
        const char *path;
        // clang-format off
    } cases[] = {
        {"/volume1", "/volume1/KestUpgrade.tar"},
        {"", "/KestUpgrade.tar"},
        {"/", "//KestUpgrade.tar"},
        {"volume2", "/patch/dir/volume2/KestUpgrade.tar"},
        {".", "/patch/dir/./KestUpgrade.tar"},
    };
    // clang-format on
    char savedVolume[sizeof gszVolumePath], savedPatch[sizeof gszPatchDir];
    memcpy(savedVolume, gszVolumePath, sizeof savedVolume);
    memcpy(savedPatch, gszPatchDir, sizeof savedPatch);
    snprintf(gszPatchDir, sizeof gszPatchDir, "%s", "/patch/dir");
    for (const Case &c : cases) {
        snprintf(gszVolumePath, sizeof gszVolumePath, "%s", c.volume);
        EXPECT_EQ(updt::StagedPath("KestUpgrade.tar"), c.path) << '"' << c.volume << '"';
    }
    memcpy(gszVolumePath, savedVolume, sizeof savedVolume);
    memcpy(gszPatchDir, savedPatch, sizeof savedPatch);
}

struct OwnKeyCase {
    const char *name;
    std::function<void(const std::string &path, const std::string &victim)> before;
    const char *after;  // the file at the name afterwards; null: the setting fails
};

void PrintTo(const OwnKeyCase &c, std::ostream *os) { *os << c.name; }

void OthersFile(const std::string &path, const std::string &)
{
    WriteFile(path, "reason=planted\nextramsg=\"planted\"\n");
    ASSERT_EQ(chown(path.c_str(), 1000, 1000), 0);
    ASSERT_EQ(chmod(path.c_str(), 0666), 0);
}

// clang-format off
const OwnKeyCase kOwnKeyCases[] = {
    {"NothingThere", [](const std::string &, const std::string &) {}, "extramsg=\"new\"\n"},
    // The run's own file keeps its other keys.
    {"RunsOwnFile", [](const std::string &p, const std::string &) {
         ASSERT_EQ(updt::SetOwnKeyValue(p.c_str(), "can_continue", "no", nullptr), 1);
         ASSERT_EQ(updt::SetOwnKeyValue(p.c_str(), "extramsg", "old", "%s=\"%s\"\n"), 1);
     }, "can_continue=no\nextramsg=\"new\"\n"},
    // Anything else goes whole, its keys included.
    {"EarlierFile", [](const std::string &p, const std::string &) { WriteFile(p, "reason=old\nextramsg=\"old\"\n"); },
     "extramsg=\"new\"\n"},
    {"OthersFile", OthersFile, "extramsg=\"new\"\n"},
    {"SymbolicLink", [](const std::string &p, const std::string &v) { ASSERT_EQ(symlink(v.c_str(), p.c_str()), 0); },
     "extramsg=\"new\"\n"},
    {"HardLink", [](const std::string &p, const std::string &v) { ASSERT_EQ(link(v.c_str(), p.c_str()), 0); },
     "extramsg=\"new\"\n"},
    {"Fifo", [](const std::string &p, const std::string &) { ASSERT_EQ(mkfifo(p.c_str(), 0666), 0); },
     "extramsg=\"new\"\n"},
    {"Directory", [](const std::string &p, const std::string &) { ASSERT_EQ(mkdir(p.c_str(), 0755), 0); }, nullptr},
};
// clang-format on

class OwnKeyValue : public testing::TestWithParam<OwnKeyCase> {};

// The program's own key=value files in "/tmp": a key is set only in a file this run made.
TEST_P(OwnKeyValue, SetsTheKeyOnlyInAFileOfTheRunsOwn)
{
    const OwnKeyCase &c = GetParam();
    TempDir dir;
    const std::string victim = dir / "victim";
    WriteFile(victim, "secret=1\n");
    ASSERT_EQ(chmod(victim.c_str(), 0600), 0);
    const std::string path = dir / "update.message";
    c.before(path, victim);
    struct stat planted {};
    const bool regular = lstat(path.c_str(), &planted) == 0 && S_ISREG(planted.st_mode);
    const std::string plantedText = regular ? ReadFile(path) : "";
    const int plantedFd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK);

    const int result = updt::SetOwnKeyValue(path.c_str(), "extramsg", "new", "%s=\"%s\"\n");
    struct stat st {};
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    if (c.after == nullptr) {
        EXPECT_EQ(result, -1);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
    } else {
        EXPECT_EQ(result, 1);
        ASSERT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_nlink, 1u);
        EXPECT_EQ(st.st_uid, geteuid());
        EXPECT_EQ(ReadFile(path), c.after);
    }
    EXPECT_EQ(ReadFile(victim), "secret=1\n");
    if (plantedFd >= 0 && regular) {
        char buf[128] = {};
        const ssize_t n = pread(plantedFd, buf, sizeof buf, 0);
        EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), plantedText) << "the planted file was written";
    }
    if (plantedFd >= 0) close(plantedFd);
    EXPECT_EQ(kest::test::ListDir(dir.path()).size(), 2u) << "a temporary file was left behind";
}

INSTANTIATE_TEST_SUITE_P(Cases, OwnKeyValue, testing::ValuesIn(kOwnKeyCases),
                         [](const testing::TestParamInfo<OwnKeyCase> &info) { return std::string(info.param.name); });

}  // namespace
