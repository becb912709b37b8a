#include "internal/files.h"
#include "test_support.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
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

}  // namespace
