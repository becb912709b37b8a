// The one open of a fixed name in a directory that others may write to: only a regular file of one
// link is opened; what is planted at the name is refused before anything is truncated or written,
// and a FIFO never makes the open wait.
#include "kest/fixed_name.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>

using kest::test::ReadFile;
using kest::test::TempDir;
using kest::test::WriteFile;

namespace {

constexpr const char *kVictimText = "root's own\n";

struct PlantCase {
    const char *name;
    std::function<void(const TempDir &)> plant;  // puts something at dir/"name"; dir/"victim" exists
    int flags;
    int error;          // 0: opened
    const char *after;  // the file at the name afterwards, when it is one; null: not looked at
};

void PrintTo(const PlantCase &c, std::ostream *os) { *os << c.name; }

const auto kNothing = [](const TempDir &) {};
const auto kOwnFile = [](const TempDir &d) { WriteFile(d / "name", "old text"); };
const auto kSymlink = [](const TempDir &d) { ASSERT_EQ(symlink((d / "victim").c_str(), (d / "name").c_str()), 0); };
const auto kDangling = [](const TempDir &d) { ASSERT_EQ(symlink((d / "created").c_str(), (d / "name").c_str()), 0); };
const auto kHardLink = [](const TempDir &d) { ASSERT_EQ(link((d / "victim").c_str(), (d / "name").c_str()), 0); };
const auto kFifo = [](const TempDir &d) { ASSERT_EQ(mkfifo((d / "name").c_str(), 0666), 0); };
const auto kDirectory = [](const TempDir &d) { ASSERT_EQ(mkdir((d / "name").c_str(), 0755), 0); };

// clang-format off
const PlantCase kCases[] = {
    {"MissingFileIsCreated",          kNothing,   O_WRONLY | O_CREAT,           0,      ""},
    {"MissingFileWithoutCreate",      kNothing,   O_RDONLY,                     ENOENT, nullptr},
    {"OwnFileIsOpenedAsItIs",         kOwnFile,   O_RDWR | O_CREAT,             0,      "old text"},
    {"OwnFileIsTruncatedOnRequest",   kOwnFile,   O_WRONLY | O_CREAT | O_TRUNC, 0,      ""},
    {"ExclusiveCreateOverOwnFile",    kOwnFile,   O_WRONLY | O_CREAT | O_EXCL,  EEXIST, "old text"},
    {"SymlinkForReading",             kSymlink,   O_RDONLY,                     ELOOP,  nullptr},
    {"SymlinkForTruncation",          kSymlink,   O_WRONLY | O_CREAT | O_TRUNC, ELOOP,  nullptr},
    {"DanglingSymlinkCreatesNothing", kDangling,  O_WRONLY | O_CREAT,           ELOOP,  nullptr},
    {"HardLinkForReading",            kHardLink,  O_RDONLY,                     EMLINK, kVictimText},
    {"HardLinkForWriting",            kHardLink,  O_RDWR | O_CREAT,             EMLINK, kVictimText},
    {"HardLinkIsNotTruncated",        kHardLink,  O_WRONLY | O_CREAT | O_TRUNC, EMLINK, kVictimText},
    {"HardLinkForAppending",          kHardLink,  O_WRONLY | O_APPEND,          EMLINK, kVictimText},
    {"FifoForReading",                kFifo,      O_RDONLY,                     EINVAL, nullptr},
    {"FifoForReadingAndWriting",      kFifo,      O_RDWR | O_CREAT,             EINVAL, nullptr},
    // Without a reader the open itself refuses instead of waiting for one.
    {"FifoForWritingWithoutReader",   kFifo,      O_WRONLY | O_CREAT | O_TRUNC, ENXIO,  nullptr},
    {"DirectoryForReading",           kDirectory, O_RDONLY,                     EISDIR, nullptr},
    {"DirectoryForWriting",           kDirectory, O_RDWR | O_CREAT,             EISDIR, nullptr},
};
// clang-format on

class OpenFixedName : public testing::TestWithParam<PlantCase> {};

TEST_P(OpenFixedName, OpensOnlyARegularFileOfOneLink)
{
    const PlantCase &c = GetParam();
    TempDir dir;
    WriteFile(dir / "victim", kVictimText);
    ASSERT_EQ(chmod((dir / "victim").c_str(), 0600), 0);
    c.plant(dir);

    errno = 0;
    kest::UniqueFd fd = kest::OpenFixedName((dir / "name").c_str(), c.flags, 0640);
    if (c.error == 0) {
        ASSERT_TRUE(fd) << strerror(errno);
        const int status = fcntl(fd.get(), F_GETFL);
        EXPECT_EQ(status & O_NONBLOCK, 0) << "the descriptor is blocking again";
        EXPECT_NE(fcntl(fd.get(), F_GETFD) & FD_CLOEXEC, 0);
    } else {
        EXPECT_FALSE(fd);
        EXPECT_EQ(errno, c.error) << strerror(errno);
    }
    fd.reset();
    if (c.after != nullptr) {
        EXPECT_EQ(ReadFile(dir / "name"), c.after);
    }
    EXPECT_EQ(ReadFile(dir / "victim"), kVictimText);
    struct stat st {};
    EXPECT_NE(lstat((dir / "created").c_str(), &st), 0) << "a dangling link was followed";
}

INSTANTIATE_TEST_SUITE_P(Cases, OpenFixedName, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<PlantCase> &info) { return std::string(info.param.name); });

TEST(OpenFixedNameCreation, NewFileHasTheModeAskedForLessTheMask)
{
    TempDir dir;
    const mode_t mask = umask(022);
    EXPECT_TRUE(kest::OpenFixedName((dir / "new").c_str(), O_WRONLY | O_CREAT, 0666));
    umask(mask);
    struct stat st {};
    ASSERT_EQ(lstat((dir / "new").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_FALSE(kest::OpenFixedName(nullptr, O_RDONLY));
    EXPECT_EQ(errno, EINVAL);
}

}  // namespace
