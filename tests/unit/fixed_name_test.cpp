// The one open of a fixed name in a directory that others may write to: only a regular file of one
// link is opened; what is planted at the name is refused before anything is truncated or written,
// and a FIFO never makes the open wait.
#include "kest/fixed_name.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <string>
#include <vector>

using kest::test::ListDir;
using kest::test::ReadFile;
using kest::test::TempDir;
using kest::test::WriteFile;

namespace {

constexpr const char *kVictimText = "root's own\n";

struct FixedNamePlantCase {
    const char *name;
    std::function<void(const TempDir &)> plant;  // puts something at dir/"name"; dir/"victim" exists
    int flags;
    int error;          // 0: opened
    const char *after;  // the file at the name afterwards, when it is one; null: not looked at
};

void PrintTo(const FixedNamePlantCase &c, std::ostream *os) { *os << c.name; }

const auto kNothing = [](const TempDir &) {};
const auto kOwnFile = [](const TempDir &d) { WriteFile(d / "name", "old text"); };
const auto kSymlink = [](const TempDir &d) { ASSERT_EQ(symlink((d / "victim").c_str(), (d / "name").c_str()), 0); };
const auto kDangling = [](const TempDir &d) { ASSERT_EQ(symlink((d / "created").c_str(), (d / "name").c_str()), 0); };
const auto kHardLink = [](const TempDir &d) { ASSERT_EQ(link((d / "victim").c_str(), (d / "name").c_str()), 0); };
const auto kFifo = [](const TempDir &d) { ASSERT_EQ(mkfifo((d / "name").c_str(), 0666), 0); };
const auto kDirectory = [](const TempDir &d) { ASSERT_EQ(mkdir((d / "name").c_str(), 0755), 0); };

// clang-format off
const FixedNamePlantCase kPlantCases[] = {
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

class OpenFixedName : public testing::TestWithParam<FixedNamePlantCase> {};

TEST_P(OpenFixedName, OpensOnlyARegularFileOfOneLink)
{
    const FixedNamePlantCase &c = GetParam();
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

INSTANTIATE_TEST_SUITE_P(Cases, OpenFixedName, testing::ValuesIn(kPlantCases),
                         [](const testing::TestParamInfo<FixedNamePlantCase> &info) {
                             return std::string(info.param.name);
                         });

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

// Someone else's file: another user's, which that user may write at any time.
const auto kOthersFile = [](const TempDir &d) {
    WriteFile(d / "name", "planted text");
    ASSERT_EQ(chown((d / "name").c_str(), 1000, 1000), 0);
    ASSERT_EQ(chmod((d / "name").c_str(), 0666), 0);
};

struct CreateCase {
    const char *name;
    std::function<void(const TempDir &)> plant;
    int error;  // 0: created
};

void PrintTo(const CreateCase &c, std::ostream *os) { *os << c.name; }

// clang-format off
const CreateCase kCreateCases[] = {
    {"NothingAtTheName",          kNothing,    0},
    {"AnEarlierFileIsReplaced",   kOwnFile,    0},
    {"OthersFileIsReplaced",      kOthersFile, 0},
    {"SymlinkIsReplaced",         kSymlink,    0},
    {"DanglingSymlinkIsReplaced", kDangling,   0},
    {"HardLinkIsReplaced",        kHardLink,   0},
    {"FifoIsReplaced",            kFifo,       0},
    {"DirectoryIsRefused",        kDirectory,  EISDIR},
};
// clang-format on

class CreateFixedName : public testing::TestWithParam<CreateCase> {};

// Whatever stands at the name is replaced by a new file of the caller's, holding the content and
// nothing of what stood there; what stood there is never opened, so it neither receives a byte nor
// makes the call wait; no other name is left in the directory.
TEST_P(CreateFixedName, PutsANewFileOfItsOwnAtTheName)
{
    const CreateCase &c = GetParam();
    TempDir dir;
    WriteFile(dir / "victim", kVictimText);
    ASSERT_EQ(chmod((dir / "victim").c_str(), 0600), 0);
    c.plant(dir);
    struct stat before {};
    const bool planted = lstat((dir / "name").c_str(), &before) == 0;
    // What was planted, held open to see afterwards whether it received anything.
    kest::UniqueFd plantedFd(open((dir / "name").c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK));
    const std::string plantedText = planted && S_ISREG(before.st_mode) ? ReadFile(dir / "name") : "";
    const std::vector<std::string> entries = ListDir(dir.path());

    const mode_t mask = umask(022);
    errno = 0;
    kest::UniqueFd fd = kest::CreateFixedName((dir / "name").c_str(), 0666, "new text\n");
    umask(mask);
    struct stat st {};
    if (c.error != 0) {
        EXPECT_FALSE(fd);
        EXPECT_EQ(errno, c.error) << strerror(errno);
        EXPECT_EQ(ListDir(dir.path()), entries) << "something was left beside the name";
        ASSERT_EQ(lstat((dir / "name").c_str(), &st), 0);
        EXPECT_EQ(st.st_ino, before.st_ino);
    } else {
        ASSERT_TRUE(fd) << strerror(errno);
        EXPECT_NE(fcntl(fd.get(), F_GETFD) & FD_CLOEXEC, 0);
        EXPECT_EQ(write(fd.get(), "more\n", 5), 5) << "the descriptor writes after the content";
        fd.reset();
        ASSERT_EQ(lstat((dir / "name").c_str(), &st), 0);
        ASSERT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_nlink, 1u);
        EXPECT_EQ(st.st_uid, geteuid());
        EXPECT_EQ(st.st_mode & 07777, 0644u);
        if (planted) {
            EXPECT_NE(st.st_ino, before.st_ino);
        }
        EXPECT_EQ(ReadFile(dir / "name"), "new text\nmore\n");
        // The name itself, and no temporary one beside it.
        const std::vector<std::string> after = ListDir(dir.path());
        EXPECT_EQ(after.size(), entries.size() + (planted ? 0 : 1));
        for (const std::string &entry : after) EXPECT_NE(entry.rfind("name.", 0), 0u) << entry;
    }
    EXPECT_EQ(ReadFile(dir / "victim"), kVictimText);
    EXPECT_NE(lstat((dir / "created").c_str(), &st), 0) << "a dangling link was followed";
    if (plantedFd && S_ISREG(before.st_mode)) {
        char buf[64] = {};
        const ssize_t n = pread(plantedFd.get(), buf, sizeof buf, 0);
        EXPECT_EQ(std::string(buf, static_cast<size_t>(std::max<ssize_t>(n, 0))), plantedText)
            << "the planted file was written";
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, CreateFixedName, testing::ValuesIn(kCreateCases),
                         [](const testing::TestParamInfo<CreateCase> &info) { return std::string(info.param.name); });

}  // namespace
