#include "kest/err.h"
#include "kest/system.h"
#include "test_support.h"

#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

using kest::test::LogCapture;
using kest::test::TempDir;
using kest::test::WriteFile;

namespace {

constexpr int kSlots = 32;

struct Listing {
    int result = 0;
    int count = -1;
    std::vector<std::string> names;  // sorted: the directory's order is not the caller's to rely on
};

Listing List(const std::string &dir, int capacity = kSlots * KEST_PATCH_FILE_SLOT_SIZE)
{
    char slots[kSlots][KEST_PATCH_FILE_SLOT_SIZE] = {};
    Listing listing;
    listing.result = KESTSystemPatchFileGet(dir.c_str(), slots, capacity, &listing.count);
    for (int i = 0; i < listing.count && i < kSlots; ++i) listing.names.emplace_back(slots[i]);
    std::sort(listing.names.begin(), listing.names.end());
    return listing;
}

const char *const kExcluded[] = {"hda1.tgz", "indexdb.txz", "kesthdpack_img.txz", "checksum.kest", "RedBoot.msys"};

struct DirCase {
    const char *name;
    std::vector<std::string> files;
    std::vector<std::string> expected;
};

void PrintTo(const DirCase &c, std::ostream *os) { *os << c.name; }

class PatchFileListing : public testing::TestWithParam<DirCase> {};

TEST_P(PatchFileListing, ListsPlainFilesButTheExcludedOnes)
{
    const DirCase &c = GetParam();
    TempDir dir;
    for (const std::string &name : c.files) WriteFile(dir / name, "x");
    // Never listed: subdirectories, links (even to a listed file) and FIFOs.
    ASSERT_EQ(0, mkdir((dir / "packages").c_str(), 0755));
    ASSERT_EQ(0, symlink("zImage", (dir / "link").c_str()));
    ASSERT_EQ(0, mkfifo((dir / "fifo").c_str(), 0644));

    const Listing listing = List(dir.path());
    EXPECT_EQ(0, listing.result);
    EXPECT_EQ(static_cast<int>(c.expected.size()), listing.count);
    EXPECT_EQ(c.expected, listing.names);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Directories, PatchFileListing,
    testing::Values(
        DirCase{"Empty", {}, {}},
        DirCase{"OnlyExcluded", {kExcluded, kExcluded + 5}, {}},
        DirCase{"PatchFiles",
                {"VERSION", "zImage", "rd.bin", "hda1.tgz", "checksum.kest", "RedBoot.msys", "vendor"},
                {"VERSION", "rd.bin", "vendor", "zImage"}},
        DirCase{"CaseDiffersFromExcluded",
                {"Hda1.tgz", "Checksum.kest", "redboot.msys", "indexdb.txz"},
                {"Checksum.kest", "Hda1.tgz", "redboot.msys"}},
        DirCase{"NamesNearExcludedOnes",
                {"hda1.tgz.bak", "checksum.kest.recover", "-rf", "a b"},
                {"-rf", "a b", "checksum.kest.recover", "hda1.tgz.bak"}},
        DirCase{"LongestNameThatFits", {std::string(63, 'n'), "zImage"}, {std::string(63, 'n'), "zImage"}}),
    [](const testing::TestParamInfo<DirCase> &info) { return std::string(info.param.name); });
// clang-format on

TEST(PatchFileListingSlots, RunningOutOfSlotsKeepsWhatWasStored)
{
    TempDir dir;
    const std::vector<std::string> eligible = {"a", "b", "c"};
    for (const std::string &name : eligible) WriteFile(dir / name, "x");
    LogCapture log;

    const Listing two = List(dir.path(), 2 * KEST_PATCH_FILE_SLOT_SIZE);
    EXPECT_EQ(-7, two.result);
    ASSERT_EQ(2, two.count);
    for (const std::string &name : two.names)
        EXPECT_NE(eligible.end(), std::find(eligible.begin(), eligible.end(), name)) << name;
    EXPECT_NE(two.names[0], two.names[1]);
    EXPECT_TRUE(log.Contains("system/system_patch_file_get.cpp:")) << log.Dump();
    EXPECT_TRUE(log.Contains(" not enough space for rgszPathInfo[][]", LOG_ERR)) << log.Dump();

    // A capacity that is not a whole number of slots counts the part slot as missing.
    EXPECT_EQ(-7, List(dir.path(), 2 * KEST_PATCH_FILE_SLOT_SIZE + 63).result);
    const Listing three = List(dir.path(), 3 * KEST_PATCH_FILE_SLOT_SIZE);
    EXPECT_EQ(0, three.result);
    EXPECT_EQ(eligible, three.names);
}

TEST(PatchFileListingSlots, NameTooLongForASlotIsLeftOutAndLogged)
{
    TempDir dir;
    const std::string longName(64, 'n');
    WriteFile(dir / longName, "x");
    WriteFile(dir / "zImage", "x");
    LogCapture log;
    const Listing listing = List(dir.path());
    EXPECT_EQ(0, listing.result);
    EXPECT_EQ(std::vector<std::string>{"zImage"}, listing.names);
    EXPECT_TRUE(log.Contains(longName, LOG_ERR)) << log.Dump();
}

TEST(PatchFileListingArguments, BadArgumentsAndMissingDirectoryAreLoggedNotRecorded)
{
    TempDir dir;
    char slots[2][KEST_PATCH_FILE_SLOT_SIZE];
    int count = 99;
    const struct {
        const char *what;
        const char *dir;
        char (*slots)[KEST_PATCH_FILE_SLOT_SIZE];
        int capacity;
        int *count;
        int result;
        std::string message;
        // clang-format off
    } cases[] = {
        {"no directory", nullptr, slots, sizeof slots, &count, -1, "parameter cannot be NULL"},
        {"no slots", ".", nullptr, sizeof slots, &count, -1, "parameter cannot be NULL"},
        {"no capacity", ".", slots, 0, &count, -1, "parameter cannot be NULL"},
        {"no count", ".", slots, sizeof slots, nullptr, -1, "parameter cannot be NULL"},
        {"missing directory", "/nonexistent/patch", slots, sizeof slots, &count, -5,
         "failed to open /nonexistent/patch directory"},
        {"a file, not a directory", "/dev/null", slots, sizeof slots, &count, -5,
         "failed to open /dev/null directory"},
    };
    // clang-format on
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture log;
        ZEMRAErrSet(0x4200, "sentinel", 7);
        count = 99;
        EXPECT_EQ(c.result, KESTSystemPatchFileGet(c.dir, c.slots, c.capacity, c.count));
        EXPECT_EQ(99, count);
        EXPECT_TRUE(log.Contains("system/system_patch_file_get.cpp:")) << log.Dump();
        EXPECT_TRUE(log.Contains(c.message, LOG_ERR)) << log.Dump();
        EXPECT_EQ(0x4200, ZEMRAErrGet());
    }
}

}  // namespace
