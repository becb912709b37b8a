#include "kest/err.h"
#include "kest/volume.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <ostream>

#include <syslog.h>

#include <string>

using kest::test::LogCapture;

namespace {

struct PathCase {
    const char *path;
    int result;
    int number;
    int type;
};

void PrintTo(const PathCase &c, std::ostream *os) { *os << '"' << c.path << '"'; }

class VolumePathParseTest : public testing::TestWithParam<PathCase> {};

TEST_P(VolumePathParseTest, ClassifiesByPrefixAndNumber)
{
    const PathCase &c = GetParam();
    VOLUME_PATH_INFO info = {-7, -7};
    LogCapture log;
    ZEMRAErrSet(0, nullptr, 0);
    ASSERT_EQ(ZEMRAVolumePathParse(c.path, &info), c.result) << c.path;
    if (c.result == 1) {
        EXPECT_EQ(info.number, c.number) << c.path;
        EXPECT_EQ(info.type, c.type) << c.path;
    } else {
        // An unsupported path leaves the record alone and says so at debug level.
        EXPECT_EQ(info.number, -7) << c.path;
        EXPECT_EQ(info.type, -7) << c.path;
        EXPECT_TRUE(log.Contains(std::string("NOT supported volume path: ") + c.path, LOG_DEBUG)) << log.Dump();
        EXPECT_EQ(ZEMRAErrGet(), 0) << "an unsupported path is no error";
    }
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Table, VolumePathParseTest,
    testing::Values(PathCase{"/volume1", 1, 1, 1}, PathCase{"/volume12/share", 1, 12, 1},
                    PathCase{"/volume", 1, 0, 1}, PathCase{"/volume/x", 1, 0, 1},
                    PathCase{"/volume007", 1, 7, 1}, PathCase{"/volumeX3", 1, 3, 2},
                    PathCase{"/volumeX1", 1, 1, 2}, PathCase{"/volumeUSB1/usbshare1", 1, 1, 4},
                    PathCase{"/volumeUSBabc", 1, 0, 4}, PathCase{"/volumeUSBx", 1, 0, 4},
                    PathCase{"/volumeSATA2/satashare", 1, 2, 8}, PathCase{"/volumeGluster5", 1, 5, 64},
                    PathCase{"/volume2147483647", 1, 2147483647, 1},
                    // Not volume paths.
                    PathCase{"/volumes", 0, 0, 0}, PathCase{"/volumeX3a", 0, 0, 0},
                    PathCase{"/volume1a/share", 0, 0, 0}, PathCase{"/tmp", 0, 0, 0}, PathCase{"", 0, 0, 0},
                    PathCase{"volume1", 0, 0, 0},
                    // A number beyond an int is no volume we could have, not a wrapped one.
                    PathCase{"/volume2147483648", 0, 0, 0}, PathCase{"/volume99999999999999999999/a", 0, 0, 0},
                    PathCase{"/volumeUSB4294967297", 0, 0, 0}));
// clang-format on

TEST(VolumePathParse, RefusesMissingArguments)
{
    VOLUME_PATH_INFO info = {};
    ZEMRAErrSet(0, nullptr, 0);
    EXPECT_EQ(ZEMRAVolumePathParse(nullptr, &info), -1);
    EXPECT_EQ(ZEMRAErrGet(), ZEMRA_ERR_BAD_PARAMETER);
    ZEMRAErrSet(0, nullptr, 0);
    EXPECT_EQ(ZEMRAVolumePathParse("/volume1", nullptr), -1);
    EXPECT_EQ(ZEMRAErrGet(), ZEMRA_ERR_BAD_PARAMETER);
}

struct RootCase {
    const char *path;
    int result;
    const char *root;
    int type;
};

void PrintTo(const RootCase &c, std::ostream *os) { *os << '"' << c.path << '"'; }

class VolumeRootPathParseTest : public testing::TestWithParam<RootCase> {};

TEST_P(VolumeRootPathParseTest, FindsTheVolumeRoot)
{
    const RootCase &c = GetParam();
    VOLUME_ROOT_INFO info = {"untouched", -7};
    ZEMRAErrSet(0, nullptr, 0);
    ASSERT_EQ(ZEMRAVolumeRootPathParse(c.path, &info), c.result) << c.path;
    if (c.result == 0) {
        EXPECT_STREQ(info.root, c.root) << c.path;
        EXPECT_EQ(info.type, c.type) << c.path;
    } else {
        EXPECT_STREQ(info.root, "untouched") << c.path;
        EXPECT_EQ(ZEMRAErrGet(), 0) << "no pattern matching is no error";
    }
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Table, VolumeRootPathParseTest,
    testing::Values(RootCase{"/volume1.snap_2/dir/file", 0, "/volume1.snap_2", 1},
                    RootCase{"/volume1/share/file", 0, "/volume1", 1}, RootCase{"/volume3", 0, "/volume3", 1},
                    RootCase{"/volumeGluster2/x", 0, "/volumeGluster2", 64},
                    RootCase{"/volumeX4/x", 0, "/volumeX4", 2},
                    RootCase{"/volumeUSB1/usbshare1-2/a", 0, "/volumeUSB1/usbshare1-2", 4},
                    RootCase{"/volumeUSB1/usbshare3/a", 0, "/volumeUSB1/usbshare3", 4},
                    RootCase{"/volumeUSB1/usbshare", 0, "/volumeUSB1/usbshare", 4},
                    RootCase{"/volumeSATA1/satashare1-2/a", 0, "/volumeSATA1/satashare1-2", 8},
                    RootCase{"/volumeSATA2/satashare/a", 0, "/volumeSATA2/satashare", 8},
                    RootCase{"/volumeSATA/satashare1-3/a", 0, "/volumeSATA/satashare1-3", 8},
                    RootCase{"/volumeSATA/satashare", 0, "/volumeSATA/satashare", 8},
                    RootCase{"/volumeSATA/satashareX", 0, "/volumeSATA/satashare", 8},
                    // Shares of other names are no USB or SATA roots.
                    RootCase{"/volumeUSB1/other/a", -1, "", 0}, RootCase{"/volumeSATA2/satashares/a", -1, "", 0},
                    RootCase{"/tmp/x", -1, "", 0}, RootCase{"/volumeUSB/x", -1, "", 0},
                    // Numbers that do not fit an int match nothing instead of wrapping around.
                    RootCase{"/volume4294967297/x", -1, "", 0},
                    RootCase{"/volumeUSB1/usbshare1-99999999999/a", 0, "/volumeUSB1/usbshare1-99999999999", 4}));
// clang-format on

TEST(VolumeRootPathParse, BoundsAnOverlongShareName)
{
    // The share component is far longer than any buffer the parser keeps; the root is cut to fit.
    const std::string share = "usbshare" + std::string(20000, 'q');
    const std::string path = "/volumeUSB1/" + share + "/file";
    VOLUME_ROOT_INFO info = {};
    ASSERT_EQ(ZEMRAVolumeRootPathParse(path.c_str(), &info), 0);
    EXPECT_EQ(info.type, 4);
    EXPECT_EQ(std::string(info.root), ("/volumeUSB1/" + share).substr(0, 127));
}

TEST(VolumeRootPathParse, RefusesMissingArguments)
{
    VOLUME_ROOT_INFO info = {};
    ZEMRAErrSet(0, nullptr, 0);
    EXPECT_EQ(ZEMRAVolumeRootPathParse(nullptr, &info), -1);
    EXPECT_EQ(ZEMRAErrGet(), ZEMRA_ERR_BAD_PARAMETER);
    ZEMRAErrSet(0, nullptr, 0);
    EXPECT_EQ(ZEMRAVolumeRootPathParse("/volume1/a", nullptr), -1);
    EXPECT_EQ(ZEMRAErrGet(), ZEMRA_ERR_BAD_PARAMETER);
}

}  // namespace
