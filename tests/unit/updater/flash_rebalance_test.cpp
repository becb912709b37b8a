// Rebalancing of the flash partitions, as tables of layouts in erase blocks.
#include "flash_table.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "kest/log.h"
#include "test_support.h"

using kest::test::LogCapture;

namespace {

// A row before rebalancing. Positions are in erase blocks from the flash's first byte; a null
// name ends the table (rows after it must be left alone).
struct Row {
    const char *name;
    const char *file;
    uint32_t start;
    uint32_t size;
    int balance;
    int fneedupdate;
};

// A row after rebalancing.
struct After {
    uint32_t start;
    uint32_t size;
    int balance;
    int resize;
    int fneedupdate;
};

struct Case {
    const char *what;
    std::vector<Row> rows;
    int result;
    std::vector<After> after;
    const char *logged;  // a message that must have been logged, or null
};

constexpr const char *kBoot = "RedBoot.msys";

// The default flash in 64 KiB blocks: 128 in all, the three movable partitions back to back in front
// of the three fixed ones.
std::vector<Row> Flash(int boot, int zimage, int rd, int vendor = 0, int zimageUpdate = 1)
{
    return {
        {"RedBoot", kBoot, 0, 4, boot, 1},
        {"zImage", "zImage", 4, 30, zimage, zimageUpdate},
        {"rd.gz", "rd.bin", 34, 88, rd, 1},
        {"vendor", "vendor", 122, 4, vendor, 1},
        {"RedBoot Config", "RedBoot Config", 126, 1, 0, 0},
        {"FIS Directory", "FIS Directory", 127, 1, 0, 0},
    };
}

// The three fixed rows of the default flash after a rebalancing that leaves them alone.
const After kVendor{122, 4, 0, 0, 1};
const After kConfig{126, 1, 0, 0, 0};
const After kFis{127, 1, 0, 0, 0};

// clang-format off
const Case kCases[] = {
    {"every image fits: nothing changes",
     Flash(0, 3, 10, 1),
     0,
     {{0, 4, 0, 0, 1}, {4, 30, 3, 0, 1}, {34, 88, 10, 0, 1}, {122, 4, 1, 0, 1}, kConfig, kFis},
     nullptr},
    {"a kernel two blocks too large takes them from the initrd, which moves up and shrinks",
     Flash(0, -2, 5),
     0,
     {{0, 4, 0, 0, 1}, {4, 32, 0, 2, 1}, {36, 86, 3, -2, 1}, kVendor, kConfig, kFis},
     nullptr},
    {"each block comes from the donor with most to spare at that moment, the first of equals",
     {{"RedBoot", kBoot, 0, 4, 0, 1},
      {"zImage", "zImage", 4, 30, -3, 1},
      {"rd.gz", "rd.bin", 34, 40, 2, 1},
      {"spare", "spare", 74, 48, 4, 0},
      {"vendor", "vendor", 122, 4, 0, 1}},
     0,
     {{0, 4, 0, 0, 1}, {4, 33, 0, 3, 1}, {37, 39, 1, -1, 1}, {76, 46, 2, -2, 1}, kVendor},
     nullptr},
    {"two donors with equal spare give in turn, the first in table order first",
     {{"RedBoot", kBoot, 0, 4, 0, 1},
      {"zImage", "zImage", 4, 30, -3, 1},
      {"rd.gz", "rd.bin", 34, 40, 2, 1},
      {"spare", "spare", 74, 48, 2, 0},
      {"vendor", "vendor", 122, 4, 0, 1}},
     0,
     {{0, 4, 0, 0, 1}, {4, 33, 0, 3, 1}, {37, 38, 0, -2, 1}, {75, 47, 1, -1, 1}, kVendor},
     nullptr},
    {"a fixed receiver gets its blocks on paper but neither grows nor moves; its donor shrinks",
     Flash(0, 2, 5, -1),
     0,
     {{0, 4, 0, 0, 1}, {4, 30, 2, 0, 1}, {34, 87, 4, -1, 1}, {122, 4, 0, 1, 1}, kConfig, kFis},
     nullptr},
    {"the bootloader may receive: it grows and every movable row after it moves, kept ones marked",
     Flash(-1, 1, 3, 0, 0),
     0,
     {{0, 5, 0, 1, 1}, {5, 30, 1, 0, 1}, {35, 87, 2, -1, 1}, kVendor, kConfig, kFis},
     nullptr},
    {"the bootloader never gives its spare blocks",
     Flash(6, -1, 0),
     -1,
     {{0, 4, 6, 0, 1}, {4, 30, -1, 0, 1}, {34, 88, 0, 0, 1}, kVendor, kConfig, kFis},
     "negative balance"},
    {"fixed partitions never give their spare blocks",
     Flash(0, -1, 0, 3),
     -1,
     {{0, 4, 0, 0, 1}, {4, 30, -1, 0, 1}, {34, 88, 0, 0, 1}, {122, 4, 3, 0, 1}, kConfig, kFis},
     "negative balance"},
    {"a shortfall larger than all spare blocks is refused; the blocks moved so far stay, nothing relocates",
     Flash(0, -3, 2),
     -1,
     {{0, 4, 0, 0, 1}, {4, 30, -1, 2, 1}, {34, 88, 0, -2, 1}, kVendor, kConfig, kFis},
     "negative balance"},
    {"images needing all 128 blocks fit exactly",
     Flash(0, -5, 5),
     0,
     {{0, 4, 0, 0, 1}, {4, 35, 0, 5, 1}, {39, 83, 0, -5, 1}, kVendor, kConfig, kFis},
     nullptr},
    {"images needing 129 blocks do not fit",
     Flash(0, -5, 4),
     -1,
     {{0, 4, 0, 0, 1}, {4, 30, -1, 4, 1}, {34, 88, 0, -4, 1}, kVendor, kConfig, kFis},
     "negative balance"},
    // Whatever lies in a gap is unknown here (free flash, or a partition the table does not name):
    // growing or moving into it could destroy it, so a move across a gap is refused.
    {"a kernel would grow into the gap in front of the initrd: refused before anything moves",
     {{"RedBoot", kBoot, 0, 4, 0, 1},
      {"zImage", "zImage", 4, 28, -2, 1},
      {"rd.gz", "rd.bin", 34, 88, 5, 1},
      {"vendor", "vendor", 122, 4, 0, 1}},
     -1,
     {{0, 4, 0, 0, 1}, {4, 28, 0, 2, 1}, {34, 88, 3, -2, 1}, kVendor},
     "partition [rd.gz] does not start where [zImage] ends"},
    {"an initrd would move down into the gap behind the kernel: refused",
     {{"RedBoot", kBoot, 0, 4, 0, 1},
      {"zImage", "zImage", 4, 26, 3, 1},
      {"rd.gz", "rd.bin", 34, 88, -1, 0},
      {"vendor", "vendor", 122, 4, 0, 1}},
     -1,
     {{0, 4, 0, 0, 1}, {4, 26, 2, -1, 1}, {34, 88, 0, 1, 0}, kVendor},
     "partition [rd.gz] does not start where [zImage] ends"},
    {"a gap in front of a partition whose start stays is harmless",
     {{"RedBoot", kBoot, 0, 4, 0, 1},
      {"zImage", "zImage", 6, 28, -2, 1},
      {"rd.gz", "rd.bin", 34, 88, 5, 1},
      {"vendor", "vendor", 122, 4, 0, 1}},
     0,
     {{0, 4, 0, 0, 1}, {6, 30, 0, 2, 1}, {36, 86, 3, -2, 1}, kVendor},
     nullptr},
    {"a kernel behind the initrd in flash would grow into vendor: refused before anything moves",
     {{"RedBoot", kBoot, 0, 4, 0, 1},
      {"zImage", "zImage", 92, 30, -2, 1},
      {"rd.gz", "rd.bin", 4, 88, 5, 0},
      {"vendor", "vendor", 122, 4, 0, 1}},
     -1,
     {{0, 4, 0, 0, 1}, {92, 30, 0, 2, 1}, {4, 88, 3, -2, 0}, kVendor},
     "would overlap [vendor]"},
    {"an initrd in front of the kernel would move into the bootloader: refused",
     {{"RedBoot", kBoot, 0, 4, 0, 1},
      {"zImage", "zImage", 92, 30, 5, 1},
      {"rd.gz", "rd.bin", 4, 88, -1, 1},
      {"vendor", "vendor", 122, 4, 0, 1}},
     -1,
     {{0, 4, 0, 0, 1}, {92, 30, 4, -1, 1}, {4, 88, 0, 1, 1}, kVendor},
     "would overlap"},
    {"a partition that would move below the flash's start is refused",
     {{"zImage", "zImage", 40, 82, 5, 1}, {"rd.gz", "rd.bin", 0, 40, -1, 1}, {"vendor", "vendor", 122, 6, 0, 1}},
     -1,
     {{40, 82, 4, -1, 1}, {0, 40, 0, 1, 1}, {122, 6, 0, 0, 1}},
     "outside the flash"},
    {"the walk ends at the first row without a name",
     {{"RedBoot", kBoot, 0, 4, 0, 1},
      {"rd.gz", "rd.bin", 4, 118, 5, 1},
      {"vendor", "vendor", 122, 6, -1, 1},
      {nullptr, nullptr, 0, 0, 0, 0},
      {"stray", "stray", 200, 4, 0, 0}},
     0,
     {{0, 4, 0, 0, 1}, {4, 117, 4, -1, 1}, {122, 6, 0, 1, 1}, {0, 0, 0, 0, 0}, {200, 4, 0, 0, 0}},
     nullptr},
};
// clang-format on

struct Geometry {
    uint32_t base;
    uint32_t eraseBlock;
};

// Flash at address 0 with 64 KiB blocks, and high in the address space with 128 KiB blocks, where
// the last partition ends at the very top.
const Geometry kGeometries[] = {{0, 0x10000}, {0xFF000000, 0x20000}};

std::string Describe(const UPDT_PATCH_INFO &row, const Geometry &g)
{
    char text[160];
    snprintf(text, sizeof text, "%s: start %lld size %lld balance %d resize %d fneedupdate %d",
             row.name ? row.name : "(none)", (static_cast<long long>(row.start) - g.base) / g.eraseBlock,
             static_cast<long long>(row.size) / g.eraseBlock, row.balance, row.resize, row.fneedupdate);
    return text;
}

std::string Describe(const After &row, const char *name)
{
    char text[160];
    snprintf(text, sizeof text, "%s: start %u size %u balance %d resize %d fneedupdate %d", name ? name : "(none)",
             row.start, row.size, row.balance, row.resize, row.fneedupdate);
    return text;
}

TEST(ErrUPDTAdjustPartitionSize, MovesBlocksAndRelaysThePartitions)
{
    for (const Geometry &g : kGeometries) {
        for (const Case &c : kCases) {
            SCOPED_TRACE(std::string(c.what) + " (erase block " + std::to_string(g.eraseBlock) + ")");
            ASSERT_EQ(c.rows.size(), c.after.size());
            std::vector<UPDT_PATCH_INFO> table;
            int count = -1;
            for (const Row &r : c.rows) {
                if (r.name == nullptr && count < 0) count = static_cast<int>(table.size());
                table.push_back({r.name, r.file, g.base + r.start * g.eraseBlock, 0, r.size * g.eraseBlock, r.balance,
                                 0, r.fneedupdate, 1});
            }
            if (count < 0) count = static_cast<int>(table.size());
            table.push_back({});
            gEraseBlockSize = g.eraseBlock;

            LogCapture log;
            EXPECT_EQ(c.result, ErrUPDTAdjustPartitionSize(table.data(), count)) << log.Dump();
            for (size_t i = 0; i < c.after.size(); ++i) {
                const After &want = c.after[i];
                const UPDT_PATCH_INFO expected{c.rows[i].name,
                                               c.rows[i].file,
                                               g.base + want.start * g.eraseBlock,
                                               0,
                                               want.size * g.eraseBlock,
                                               want.balance,
                                               want.resize,
                                               want.fneedupdate,
                                               1};
                EXPECT_EQ(Describe(expected, g), Describe(table[i], g));
                EXPECT_EQ(expected.start, table[i].start) << Describe(want, c.rows[i].name);
                EXPECT_EQ(expected.size, table[i].size) << Describe(want, c.rows[i].name);
            }
            if (c.logged != nullptr) {
                EXPECT_TRUE(log.Contains(c.logged, LOG_ERR)) << log.Dump();
            } else {
                EXPECT_TRUE(log.messages().empty()) << log.Dump();
            }
            // Blocks only change hands.
            int total = 0;
            for (const UPDT_PATCH_INFO &row : table) total += row.resize;
            EXPECT_EQ(0, total);
        }
    }
    gEraseBlockSize = 0;
}

// The layouts a successful rebalancing leaves behind when the movable partitions lay back to back:
// they still do, and the first fixed partition starts where the last movable one ends.
TEST(ErrUPDTAdjustPartitionSize, LeavesTheMovablePartitionsBackToBack)
{
    gEraseBlockSize = 0x10000;
    const int shortfalls[][3] = {{-1, 0, 9}, {0, -7, 20}, {-2, -3, 6}, {-4, 0, 4}, {0, -1, 1}};
    for (const auto &s : shortfalls) {
        SCOPED_TRACE(testing::Message() << s[0] << " " << s[1] << " " << s[2]);
        std::vector<UPDT_PATCH_INFO> table;
        for (const Row &r : Flash(s[0], s[1], s[2])) {
            table.push_back({r.name, r.file, r.start * 0x10000, 0, r.size * 0x10000, r.balance, 0, 0, 1});
        }
        table.push_back({});
        ASSERT_EQ(0, ErrUPDTAdjustPartitionSize(table.data(), 6));
        EXPECT_EQ(0u, table[0].start);
        for (int i = 1; i < 4; ++i) {
            EXPECT_EQ(table[i - 1].start + table[i - 1].size, table[i].start) << table[i].name;
        }
        EXPECT_EQ(122u * 0x10000, table[3].start);
        int movableResize = 0;
        for (int i = 0; i < 3; ++i) {
            EXPECT_GE(table[i].balance, 0) << table[i].name;
            movableResize += table[i].resize;
        }
        EXPECT_EQ(0, movableResize);
    }
    gEraseBlockSize = 0;
}

}  // namespace
