#include "kest/cksum.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct LineCase {
    const char *what;
    const char *line;
    const char *name;
    int expected;
};

// Which line of a list belongs to which file: the updater copies exactly these lines into the
// lists it writes, so a wrong match puts another file's line in, and a missed one fails the update.
TEST(CksumLineNamesFile, MatchesOnlyTheThirdFieldExactly)
{
    const std::string longName(300, 'a');
    const std::string longLine = "1 2 " + longName + " 3 4\n";
    const std::string cutName(255, 'a');
    const LineCase cases[] = {
        {"data line", "123 456 zImage 400 17\n", "zImage", 1},
        {"without its newline", "123 456 zImage 400 17", "zImage", 1},
        {"tabs and runs of blanks", "\t123\t 456  zImage\t400 17\n", "zImage", 1},
        {"three fields are enough", "123 456 zImage\n", "zImage", 1},
        {"another file", "123 456 zImage.old 400 17\n", "zImage", 0},
        {"a name inside another", "123 456 rd.gz 400 17\n", "rd", 0},
        {"name in another field", "zImage 456 rd.gz 400 17\n", "zImage", 0},
        {"too few fields", "123 zImage\n", "zImage", 0},
        {"fields end at the newline", "123 456\nzImage 400 17\n", "zImage", 0},
        {"totals line", "# Kestcksum 1 2 3\n", "Kestcksum", 0},
        {"comment naming the file", "#1 2 zImage\n", "zImage", 0},
        {"empty line", "\n", "zImage", 0},
        {"empty name never matches", "123 456\n", "", 0},
        {"name cut at its limit", longLine.c_str(), cutName.c_str(), 0},
    };
    for (const LineCase &c : cases) {
        EXPECT_EQ(ZEMRACksumLineNamesFile(c.line, c.name), c.expected) << c.what;
    }
    EXPECT_EQ(ZEMRACksumLineNamesFile(nullptr, "zImage"), 0);
    EXPECT_EQ(ZEMRACksumLineNamesFile("1 2 zImage\n", nullptr), 0);
}

}  // namespace
