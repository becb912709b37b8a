// The package-space need: its doubling without overflow and the MB the user is asked for.
#include <climits>
#include <gtest/gtest.h>

#include "patch_analysis.h"

namespace {

TEST(PackageNeed, DoublesThePackageSize)
{
    struct Case {
        int64_t packageKB;
        int64_t needKB;
    } cases[] = {
        {0, 0},
        {1024, 2048},
        {1000, 2000},
        {INT64_MAX / 2, INT64_MAX - 1},
        // Beyond the range the need saturates: no volume can have that much room.
        {INT64_MAX / 2 + 1, INT64_MAX},
        {INT64_MAX, INT64_MAX},
        {-5, -10},
        {INT64_MIN, INT64_MIN},
    };
    for (const Case &c : cases) EXPECT_EQ(updt::PackageNeedKB(c.packageKB), c.needKB) << c.packageKB;
}

TEST(PackageNeed, AsksForTheWholeMegabytesPlusOne)
{
    struct Case {
        int64_t needKB;
        const char *text;
    } cases[] = {{2048, "3.00"}, {2000, "2.00"}, {0, "1.00"}, {1023, "1.00"}, {1024, "2.00"}};
    for (const Case &c : cases) {
        char buf[32];
        snprintf(buf, sizeof(buf), "%.2f", updt::PackageNeedMB(c.needKB));
        EXPECT_STREQ(buf, c.text) << c.needKB;
    }
}

}  // namespace
