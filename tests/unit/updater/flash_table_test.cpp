// Name lookups of the flash patch table, and the checks UPDTInitPatchInfo makes before it reads a
// device. Filling the table from a real flash is tested inside the simulated appliance.
#include "flash_table.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "kest/log.h"
#include "kest/mtd.h"
#include "flash_tables.h"
#include "test_support.h"

using kest::test::LogCapture;
using kest::test::TempDir;
using kest::test::WriteFile;

namespace {

// Records with the given names; a name of 16 characters fills its field without a terminator.
std::vector<FIS_DIR_ENTRY> Records(const std::vector<std::string> &names)
{
    std::vector<FIS_DIR_ENTRY> records(names.size());
    for (size_t i = 0; i < names.size(); ++i) {
        memset(&records[i], 0, sizeof records[i]);
        memcpy(records[i].name, names[i].data(), std::min(names[i].size(), sizeof records[i].name));
        // Bytes right behind a full name must not be taken for more of it.
        records[i].start = 0x41414141;
    }
    return records;
}

constexpr int kAll = INT_MIN;

struct IdxCase {
    std::vector<std::string> records;
    const char *name;
    int count;  // kAll: every record
    int index;
    const char *logged;
};

// clang-format off
const IdxCase kIdxCases[] = {
    {{"RedBoot", "zImage", "rd.gz"}, "rd.gz", kAll, 2, nullptr},
    {{"RedBoot", "redboot config", "fis directory"}, "RedBoot Config", kAll, 1, nullptr},
    {{"RedBoot", "FIS DIRECTORY"}, "fis Directory", kAll, 1, nullptr},
    {{"vendor", "zImage", "VENDOR"}, "Vendor", kAll, 0, nullptr},
    {{"RedBoot", "zImage"}, "rd.gz", kAll, -1, "unknown partition name [rd.gz]"},
    {{"RedBoot", "zImage", "rd.gz"}, "rd.gz", 2, -1, "unknown partition name [rd.gz]"},
    {{"RedBoot"}, "RedBoot", 0, -1, "unknown partition name [RedBoot]"},
    {{"RedBoot"}, "RedBoot", -1, -1, "unknown partition name [RedBoot]"},
    {{"zImage"}, "zImag", kAll, -1, "unknown partition name"},
    {{"zImag"}, "zImage", kAll, -1, "unknown partition name"},
    {{"ABCDEFGHIJKLMNOP"}, "abcdefghijklmnop", kAll, 0, nullptr},
    {{"ABCDEFGHIJKLMNOP"}, "ABCDEFGHIJKLMNOPAAAA", kAll, -1, "unknown partition name"},
    {{"ABCDEFGHIJKLMNOP"}, "ABCDEFGHIJKLMNOPA", kAll, -1, "unknown partition name"},
};
// clang-format on

TEST(GetIdxByName, FindsTheFirstRecordOfANameIgnoringCase)
{
    for (const IdxCase &c : kIdxCases) {
        SCOPED_TRACE(std::string(c.name) + " count " + std::to_string(c.count));
        std::vector<FIS_DIR_ENTRY> records = Records(c.records);
        const int count = c.count == kAll ? static_cast<int>(records.size()) : c.count;
        LogCapture log;
        EXPECT_EQ(c.index, GetIdxByName(c.name, records.data(), count));
        if (c.logged != nullptr) {
            EXPECT_TRUE(log.Contains(c.logged, LOG_ERR)) << log.Dump();
        } else {
            EXPECT_TRUE(log.messages().empty()) << log.Dump();
        }
    }
}

TEST(GetIdxByName, RefusesMissingArguments)
{
    std::vector<FIS_DIR_ENTRY> records = Records({"RedBoot"});
    LogCapture log;
    EXPECT_EQ(-1, GetIdxByName(nullptr, records.data(), 1));
    EXPECT_EQ(-1, GetIdxByName("RedBoot", nullptr, 1));
    EXPECT_EQ(2u, log.messages().size());
    EXPECT_TRUE(log.Contains("GetIdxByName(", LOG_ERR)) << log.Dump();
    EXPECT_TRUE(log.Contains("): parameter error", LOG_ERR)) << log.Dump();
}

class DeviceTable : public kest::test::FlashTablesTest {
protected:
    void SetUp() override { memcpy(gMtdDeviceTable, gMtdDeviceTemplate, sizeof gMtdDeviceTable); }
};

TEST_F(DeviceTable, NamesMapToTheirDeviceNodesIgnoringCase)
{
    const struct {
        const char *name;
        const char *dev;
        // clang-format off
    } cases[] = {
        {"RedBoot", "/dev/mtd0"},       {"zimage", "/dev/mtd1"},         {"RD.GZ", "/dev/mtd2"},
        {"vendor", "/dev/mtd3"},        {"redboot CONFIG", "/dev/mtd4"}, {"FIS Directory", "/dev/mtd5"},
        {"FIS Directory ", nullptr},    {"mtd0", nullptr},               {"", nullptr},
    };
    // clang-format on
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        const char *dev = SzUPDTGetDeviceByName(c.name);
        if (c.dev == nullptr) {
            EXPECT_EQ(nullptr, dev);
            EXPECT_TRUE(log.Contains(std::string("unknown partition name [") + c.name + "]", LOG_ERR)) << log.Dump();
        } else {
            ASSERT_NE(nullptr, dev);
            EXPECT_STREQ(c.dev, dev);
            EXPECT_TRUE(log.messages().empty()) << log.Dump();
        }
    }
}

TEST_F(DeviceTable, AnswersFromTheWorkingCopyOnly)
{
    LogCapture log;
    EXPECT_EQ(nullptr, SzUPDTGetDeviceByName(nullptr));
    EXPECT_TRUE(log.Contains("): parameter error", LOG_ERR)) << log.Dump();

    gMtdDeviceTable[1].dev = "/dev/other";
    EXPECT_STREQ("/dev/other", SzUPDTGetDeviceByName("zImage"));
    // The first row without a name ends the table.
    gMtdDeviceTable[2] = {nullptr, nullptr};
    EXPECT_EQ(nullptr, SzUPDTGetDeviceByName("vendor"));
    memset(gMtdDeviceTable, 0, sizeof gMtdDeviceTable);
    EXPECT_EQ(nullptr, SzUPDTGetDeviceByName("RedBoot"));
}

TEST(UPDTIsFixedPartition, OnlyVendorConfigAndDirectoryAreFixed)
{
    const struct {
        const char *name;
        int fixed;
        // clang-format off
    } cases[] = {
        {"vendor", 1},  {"VENDOR", 1},  {"RedBoot Config", 1}, {"redboot config", 1}, {"FIS Directory", 1},
        {"fis DIRECTORY", 1}, {"RedBoot", 0}, {"zImage", 0}, {"rd.gz", 0}, {"vendor2", 0}, {"vendo", 0},
        {"RedBoot Config ", 0}, {"", 0},
    };
    // clang-format on
    for (const auto &c : cases) {
        EXPECT_EQ(c.fixed, UPDTIsFixedPartition(c.name)) << c.name;
    }
}

class InitPatchInfoChecks : public DeviceTable {};

TEST_F(InitPatchInfoChecks, RefusesAnEmptyDirectory)
{
    std::vector<FIS_DIR_ENTRY> records = Records({"RedBoot", "FIS Directory"});
    for (int count : {0, -1}) {
        LogCapture log;
        EXPECT_EQ(-1, UPDTInitPatchInfo(records.data(), count));
        EXPECT_TRUE(log.Contains("UPDTInitPatchInfo(", LOG_ERR)) << log.Dump();
        EXPECT_TRUE(log.Contains("): parameter error ", LOG_ERR)) << log.Dump();
    }
    LogCapture log;
    EXPECT_EQ(-1, UPDTInitPatchInfo(nullptr, 2));
    EXPECT_TRUE(log.Contains("): parameter error ", LOG_ERR)) << log.Dump();
}

TEST_F(InitPatchInfoChecks, FailsWithoutTheDirectorysDeviceInformation)
{
    std::vector<FIS_DIR_ENTRY> records = Records({"RedBoot", "FIS Directory"});
    TempDir dir;
    const std::string notMtd = dir / "mtd5";
    WriteFile(notMtd, std::string(4096, '\xFF'));
    const std::string missing = dir / "none";
    gEraseBlockSize = 0;
    for (const char *dev : {notMtd.c_str(), missing.c_str(), static_cast<const char *>(nullptr)}) {
        SCOPED_TRACE(dev ? dev : "no device for the directory");
        memcpy(gMtdDeviceTable, gMtdDeviceTemplate, sizeof gMtdDeviceTable);
        if (dev) {
            gMtdDeviceTable[5].dev = dev;
        } else {
            gMtdDeviceTable[5] = {nullptr, nullptr};
        }
        LogCapture log;
        EXPECT_EQ(-1, UPDTInitPatchInfo(records.data(), 2));
        EXPECT_TRUE(log.Contains("): fail to get device info", LOG_ERR)) << log.Dump();
        EXPECT_EQ(0u, gEraseBlockSize);
    }
}

}  // namespace
