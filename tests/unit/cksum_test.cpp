#include "kest/cksum.h"
#include "kest/err.h"
#include "test_support.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <ostream>
#include <string>

using kest::test::TempDir;
using kest::test::WriteFile;

namespace {

struct Spot {
    int result;
    int position;
    int sum;
    int size;
};

// Outputs start at values that no success produces, so that "left untouched" can be seen.
Spot Check(const std::string &path, int position)
{
    Spot spot{-1, position, -12345, -12345};
    spot.result = ZEMRACksumSpotCheck(path.c_str(), &spot.position, &spot.sum, &spot.size);
    return spot;
}

int SumAt(const std::string &content, size_t offset)
{
    int sum = 0;
    for (size_t i = offset; i < content.size() && i < offset + 4; ++i) sum += static_cast<unsigned char>(content[i]);
    return sum;
}

// Bytes whose values differ from each other, so that summing the wrong window shows.
std::string DistinctBytes(size_t size)
{
    std::string content;
    for (size_t i = 0; i < size; ++i) content.push_back(static_cast<char>(1u << (i % 8)));
    return content;
}

void MakeSparse(const std::string &path, int64_t size)
{
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(0, ftruncate(fd, size));
    close(fd);
}

struct WindowCase {
    const char *name;
    std::string content;
    int offset;    // asked for: the list's position minus the size
    int expected;  // the offset actually summed
};

void PrintTo(const WindowCase &c, std::ostream *os) { *os << c.name; }

class SpotCheckWindow : public testing::TestWithParam<WindowCase> {};

TEST_P(SpotCheckWindow, SumsTheFourBytesAtTheAdjustedOffset)
{
    const WindowCase &c = GetParam();
    TempDir dir;
    WriteFile(dir / "f", c.content);
    const int size = static_cast<int>(c.content.size());
    const Spot spot = Check(dir / "f", size + c.offset);
    ASSERT_EQ(0, spot.result);
    EXPECT_EQ(size, spot.size);
    EXPECT_EQ(c.expected, spot.position);
    EXPECT_EQ(SumAt(c.content, static_cast<size_t>(c.expected)), spot.sum);

    // The offset it settled on is accepted again unchanged: that is what a list records.
    const Spot again = Check(dir / "f", size + spot.position);
    ASSERT_EQ(0, again.result);
    EXPECT_EQ(spot.position, again.position);
    EXPECT_EQ(spot.sum, again.sum);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Offsets, SpotCheckWindow,
    testing::Values(WindowCase{"OneByteAtZero", std::string(1, '\xC8'), 0, 0},
                    WindowCase{"FiveBytesAtFourMovesToZero", "\x01\x02\x03\x04\x05", 4, 0},
                    WindowCase{"TenBytesInsideStays", DistinctBytes(10), 3, 3},
                    WindowCase{"TenBytesLastFullWindowStays", DistinctBytes(10), 6, 6},
                    WindowCase{"TenBytesNearEndMovesBackFour", DistinctBytes(10), 7, 3},
                    WindowCase{"TenBytesAtLastByteMovesBackFour", DistinctBytes(10), 9, 5},
                    WindowCase{"ThreeBytesMovesToZero", "\x10\x20\x30", 2, 0},
                    WindowCase{"SixBytesSmallOffsetMovesToLastWindow", DistinctBytes(6), 3, 2},
                    WindowCase{"FourBytesAtOneMovesToZero", DistinctBytes(4), 1, 0},
                    WindowCase{"HighBytesAreUnsigned", std::string(8, '\xFF'), 0, 0}),
    [](const testing::TestParamInfo<WindowCase> &info) { return std::string(info.param.name); });
// clang-format on

// Kinds that are never read: fixed values, whatever position is asked for.
TEST(SpotCheck, DevicesFifosAndEmptyFilesGiveTheirFixedValues)
{
    TempDir dir;
    ASSERT_EQ(0, mkfifo((dir / "fifo").c_str(), 0644));
    ASSERT_EQ(0, mknod((dir / "blk").c_str(), S_IFBLK | 0600, makedev(7, 200))) << "needs root";
    ASSERT_EQ(0, mknod((dir / "chr").c_str(), S_IFCHR | 0600, makedev(1, 3))) << "needs root";
    WriteFile(dir / "empty", "");
    const struct {
        const char *name;
        Spot expected;
        // clang-format off
    } cases[] = {
        {"blk", {0, 117, 2552, 0}},
        {"chr", {0, 130, 1814, 0}},
        {"fifo", {0, 51, 1824, 0}},
        {"empty", {0, 0, 2767, 0}},
    };
    // clang-format on
    for (const auto &c : cases) {
        for (int position : {-1, 0, 500}) {
            SCOPED_TRACE(std::string(c.name) + " at " + std::to_string(position));
            const Spot spot = Check(dir / c.name, position);
            EXPECT_EQ(c.expected.result, spot.result);
            EXPECT_EQ(c.expected.position, spot.position);
            EXPECT_EQ(c.expected.sum, spot.sum);
            EXPECT_EQ(c.expected.size, spot.size);
        }
    }
}

TEST(SpotCheck, SymbolicLinkIsDescribedByItsOwnSizeAndNeverFollowed)
{
    TempDir dir;
    // A dangling link: reading its target would fail.
    const std::string target = "nowhere/0123456789";
    ASSERT_EQ(0, symlink(target.c_str(), (dir / "link").c_str()));
    const int size = static_cast<int>(target.size());
    const Spot spot = Check(dir / "link", size + 5);
    EXPECT_EQ(0, spot.result);
    EXPECT_EQ(size, spot.size);
    EXPECT_EQ(5, spot.position);
    EXPECT_EQ(5, spot.sum);
}

TEST(SpotCheck, FailuresReturnTheirCodeLeaveOutputsAndTheErrorRecordAlone)
{
    TempDir dir;
    WriteFile(dir / "ten", DistinctBytes(10));
    const struct {
        const char *what;
        std::string path;
        int position;
        int code;
        // clang-format off
    } cases[] = {
        {"missing file", dir / "missing", 12, ZEMRA_ERR_STAT},
        {"position below the size", dir / "ten", 9, ZEMRA_ERR_OUT_OF_RANGE},
        {"position far below the size", dir / "ten", 0, ZEMRA_ERR_OUT_OF_RANGE},
        {"offset far beyond the end", dir / "ten", 10 + 100, ZEMRA_ERR_SHORT_READ},
    };
    // clang-format on
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ZEMRAErrSet(0x4200, "sentinel", 7);
        const Spot spot = Check(c.path, c.position);
        EXPECT_EQ(c.code, spot.result);
        EXPECT_EQ(c.position, spot.position);
        EXPECT_EQ(-12345, spot.sum);
        EXPECT_EQ(-12345, spot.size);
        EXPECT_EQ(0x4200, ZEMRAErrGet());
    }
}

TEST(SpotCheck, RandomOffsetStaysInsideTheFileAndComesBackThroughThePosition)
{
    TempDir dir;
    const std::string content = DistinctBytes(10);
    WriteFile(dir / "ten", content);
    bool seen[7] = {};
    for (int i = 0; i < 400; ++i) {
        const Spot spot = Check(dir / "ten", -1);
        ASSERT_EQ(0, spot.result);
        ASSERT_GE(spot.position, 0);
        ASSERT_LE(spot.position, 6);
        EXPECT_EQ(SumAt(content, static_cast<size_t>(spot.position)), spot.sum);
        seen[spot.position] = true;
    }
    // Not one fixed offset: every window of the file gets drawn.
    for (int offset = 0; offset <= 6; ++offset) EXPECT_TRUE(seen[offset]) << offset;
}

// Sizes and positions are 32-bit numbers in the lists: a file of 2 GiB or more has no valid entry,
// and the random offset of a file above 1 GiB must keep size + offset within that range.
TEST(SpotCheck, LargeFilesStayWithinThirtyTwoBitFields)
{
    TempDir dir;
    MakeSparse(dir / "2g", int64_t{1} << 31);
    MakeSparse(dir / "3g", int64_t{3} << 30);
    for (const char *name : {"2g", "3g"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(ZEMRA_ERR_OUT_OF_RANGE, Check(dir / name, -1).result);
        EXPECT_EQ(ZEMRA_ERR_OUT_OF_RANGE, Check(dir / name, INT32_MAX).result);
    }

    const int64_t size = (int64_t{3} << 29) + 7;  // 1.5 GiB
    MakeSparse(dir / "big", size);
    for (int i = 0; i < 200; ++i) {
        const Spot spot = Check(dir / "big", -1);
        ASSERT_EQ(0, spot.result);
        ASSERT_EQ(size, spot.size);
        ASSERT_GE(spot.position, 0);
        ASSERT_LE(size + spot.position, int64_t{INT32_MAX});
        EXPECT_EQ(0, spot.sum);  // sparse: zeros
    }

    MakeSparse(dir / "max", INT32_MAX);
    const Spot spot = Check(dir / "max", -1);
    ASSERT_EQ(0, spot.result);
    EXPECT_EQ(INT32_MAX, spot.size);
    EXPECT_EQ(0, spot.position);
    const Spot listed = Check(dir / "max", INT32_MAX);
    EXPECT_EQ(0, listed.result);
    EXPECT_EQ(0, listed.position);
}

TEST(SpotCheck, MissingArgumentsAreRefused)
{
    int position = 0, sum = 0, size = 0;
    EXPECT_EQ(ZEMRA_ERR_BAD_PARAMETER, ZEMRACksumSpotCheck(nullptr, &position, &sum, &size));
    EXPECT_EQ(ZEMRA_ERR_BAD_PARAMETER, ZEMRACksumSpotCheck("/", nullptr, &sum, &size));
    EXPECT_EQ(ZEMRA_ERR_BAD_PARAMETER, ZEMRACksumSpotCheck("/", &position, nullptr, &size));
    EXPECT_EQ(ZEMRA_ERR_BAD_PARAMETER, ZEMRACksumSpotCheck("/", &position, &sum, nullptr));
}

TEST(ChecksumVerify, NeedsADirectory)
{
    EXPECT_EQ(ZEMRA_ERR_NO_DIR_GIVEN, ZEMRACksumVerify(nullptr));
    EXPECT_EQ(ZEMRA_ERR_NO_DIR_GIVEN, ZEMRACksumVerify(""));
}

}  // namespace
