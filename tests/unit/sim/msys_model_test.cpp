// The simulated msys driver on an image in memory: the three requests, the partitions as files of
// their data, the scripted faults, and the table and image checks used after a run.
#include "msys_model.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <functional>
#include <string>
#include <vector>

#include "msys_fixture.h"

namespace ms = kest::msyssim;

namespace {

struct MsysModel {
    explicit MsysModel(const ms::FlashSpec &declared = ms::DefaultFlashSpec())
        : image(ms::BuildImage(declared)), driver(image.data(), ms::BuildLayout(declared))
    {
    }
    int Format(uint32_t units) { return driver.Ioctl(0, ms::kServerFormat, &units); }
    int Partition(std::vector<uint32_t> blocks, int dev = 0)
    {
        blocks.resize(ms::kPartitions);
        return driver.Ioctl(dev, ms::kServerPartition, blocks.data());
    }
    std::vector<uint32_t> Query()
    {
        std::vector<uint32_t> pairs(2 * ms::kPartitions, 0xEEEEEEEE);
        EXPECT_EQ(0, driver.Ioctl(0, ms::kServerQuery, pairs.data()));
        return pairs;
    }
    std::string Read(int dev)
    {
        std::string data(1 << 23, '\0');
        const ssize_t n = driver.Read(dev, 0, reinterpret_cast<uint8_t *>(data.data()), data.size());
        EXPECT_GE(n, 0);
        data.resize(n < 0 ? 0 : static_cast<size_t>(n));
        return data;
    }
    ssize_t Write(int dev, uint64_t offset, const std::string &data)
    {
        return driver.Write(dev, offset, reinterpret_cast<const uint8_t *>(data.data()), data.size());
    }
    void Control(const std::string &lines)
    {
        std::string error;
        ASSERT_TRUE(driver.Control(lines, &error)) << error;
    }

    std::vector<uint8_t> image;
    ms::Driver driver;
};

std::string Bytes(const std::vector<uint8_t> &data) { return {data.begin(), data.end()}; }

TEST(MsysDriver, TheQueryAnswersEachPartitionsSizeAndDataLength)
{
    MsysModel model;
    const std::vector<uint32_t> pairs = model.Query();
    const uint32_t blocks[] = {16, 160, 320, 64, 8, 4, 4, 16};
    const uint32_t datalen[] = {150000, 1500000, 3000001, 20000, 65536, 300, 16384, 100};
    for (int dev = 0; dev < ms::kPartitions; ++dev) {
        EXPECT_EQ(blocks[dev] * 16384, pairs[2 * dev]) << dev;
        EXPECT_EQ(datalen[dev], pairs[2 * dev + 1]) << dev;
    }
}

TEST(MsysDriver, FormatThenPartitionLaysThePartitionsBackToBackWithTheirNewSizes)
{
    MsysModel model;
    ASSERT_EQ(0, model.Format(967));
    // Between the two requests there is no partition at all.
    EXPECT_EQ(std::vector<uint32_t>(16, 0), model.Query());
    EXPECT_EQ(-ENOSPC, model.Write(1, 0, "x"));
    ASSERT_EQ(0, model.Partition({1, 2, 3, 4, 5, 6, 7, 939}));
    const std::vector<uint32_t> pairs = model.Query();
    for (int dev = 0; dev < ms::kPartitions; ++dev) {
        EXPECT_EQ((dev == 7 ? 939u : dev + 1u) * 16384, pairs[2 * dev]) << dev;
        EXPECT_EQ(0u, pairs[2 * dev + 1]) << dev;
    }
    EXPECT_EQ(3u * 16384, model.driver.layout().Start(2));
    // The new partition 2 lies over what used to be partition 0: a write lands there.
    ASSERT_EQ(0, model.driver.Truncate(2, 0));
    ASSERT_EQ(5, model.Write(2, 0, "hello"));
    EXPECT_EQ("hello", Bytes({model.image.begin() + 3 * 16384, model.image.begin() + 3 * 16384 + 5}));
    EXPECT_EQ("hello", model.Read(2));
}

struct RequestCase {
    const char *what;
    std::function<int(MsysModel &)> call;
    int result;
};

TEST(MsysDriver, RequestsTheDriverCannotServeAreRefusedAndChangeNothing)
{
    // clang-format off
    const RequestCase cases[] = {
        {"a format of more units than the flash has", [](MsysModel &m) { return m.Format(968); }, -EINVAL},
        {"a format of no units", [](MsysModel &m) { return m.Format(0); }, -EINVAL},
        {"a partition without a format before it", [](MsysModel &m) { return m.Partition({1, 1, 1, 1, 1, 1, 1, 1}); },
         -EPERM},
        {"partitions beyond the units formatted",
         [](MsysModel &m) {
             m.Format(100);
             return m.Partition({50, 50, 1});
         },
         -EINVAL},
        {"a request on another partition", [](MsysModel &m) { return m.Partition({1}, 3); }, -ENOTTY},
        {"an unknown request", [](MsysModel &m) { return m.driver.Ioctl(0, 0x40044D18, nullptr); }, -ENOTTY},
    };
    // clang-format on
    const std::vector<uint8_t> built = ms::BuildImage(ms::DefaultFlashSpec());
    for (const RequestCase &c : cases) {
        SCOPED_TRACE(c.what);
        MsysModel model;
        const ms::Layout before = model.driver.layout();
        EXPECT_EQ(c.result, c.call(model));
        if (std::string(c.what).rfind("partitions beyond", 0) == 0) {
            EXPECT_FALSE(model.driver.layout().partitioned);
        } else {
            EXPECT_TRUE(before == model.driver.layout()) << ms::LayoutText(model.driver.layout());
        }
        EXPECT_TRUE(model.image == built);
    }
}

// A partition reads as the data written to it; taking a new image starts it erased.
TEST(MsysDriver, APartitionIsAFileOfItsDataWithinItsBlocks)
{
    MsysModel model;
    const std::string old = model.Read(5);
    ASSERT_EQ(300u, old.size());
    EXPECT_EQ(0, model.driver.Open(5, O_WRONLY | O_CREAT | O_TRUNC));
    EXPECT_EQ("", model.Read(5));
    const uint64_t start = model.driver.layout().Start(5);
    EXPECT_EQ(std::string(4 * 16384, '\xFF'),
              Bytes({model.image.begin() + start, model.image.begin() + start + 4 * 16384}));
    EXPECT_EQ(4, model.Write(5, 0, "abcd"));
    EXPECT_EQ(2, model.Write(5, 4 * 16384 - 2, "xyz"));  // the rest lies beyond the partition
    EXPECT_EQ(-ENOSPC, model.Write(5, 4 * 16384, "z"));
    EXPECT_EQ(4u * 16384, model.driver.DataLength(5));
    EXPECT_EQ(-EFBIG, model.driver.Truncate(5, 4 * 16384 + 1));
    // The neighbours are untouched.
    EXPECT_EQ(Bytes(ms::DefaultFlashSpec().parts[4].data), model.Read(4));
    EXPECT_EQ(Bytes(ms::DefaultFlashSpec().parts[6].data), model.Read(6));
}

TEST(MsysDriver, ScriptedFaultsHitTheCountedCallOnTheirDevice)
{
    MsysModel model;
    model.Control(
        "fault mtd0 partition 1 EIO\nfault mtd3 write 2 short=3\nfault mtd3 write 3+ ENOSPC\n"
        "fault mtd0 query 2 EACCES\n");
    uint32_t pairs[16];
    EXPECT_EQ(0, model.driver.Ioctl(0, ms::kServerQuery, pairs));
    EXPECT_EQ(-EACCES, model.driver.Ioctl(0, ms::kServerQuery, pairs));
    EXPECT_EQ(0, model.Format(967));
    EXPECT_EQ(-EIO, model.Partition({1, 1, 1, 1, 1, 1, 1, 1}));
    EXPECT_EQ(0, model.Partition({1, 1, 1, 1, 1, 1, 1, 1}));
    EXPECT_EQ(5, model.Write(3, 0, "first"));
    EXPECT_EQ(3, model.Write(3, 5, "second"));
    EXPECT_EQ(-ENOSPC, model.Write(3, 8, "third"));
    EXPECT_EQ(-ENOSPC, model.Write(3, 8, "fourth"));
    EXPECT_EQ(4, model.Write(4, 0, "fine"));
    const std::string log = model.driver.LogText();
    EXPECT_NE(std::string::npos, log.find("mtd0 partition 1 1 1 1 1 1 1 1 -> EIO (injected)")) << log;
    EXPECT_NE(std::string::npos, log.find("mtd0 format 967 -> ok")) << log;
    std::string error;
    EXPECT_FALSE(model.driver.Control("fault mtd8 write 1 EIO", &error));
    EXPECT_FALSE(model.driver.Control("fault mtd1 erase 1 EIO", &error));
    EXPECT_FALSE(model.driver.Control("fault mtd1 query 1 short=2", &error));
}

TEST(MsysLayout, TheTableIsWrittenAndReadAsText)
{
    ms::Layout layout = ms::BuildLayout(ms::DefaultFlashSpec());
    const std::string text = ms::LayoutText(layout);
    EXPECT_EQ(0u, text.find("units 967 partitioned\nmtd0 0x00000000 0x00040000 0x000249F0\n"
                            "mtd1 0x00040000 0x00280000 0x0016E360\n"))
        << text;
    ms::Layout parsed;
    std::string error;
    ASSERT_TRUE(ms::ParseLayout(text, &parsed, &error)) << error;
    EXPECT_TRUE(parsed == layout);
    for (const char *bad : {"", "units 968 partitioned\n", "units 967 partitioned\nmtd0 0x0 0x4000 0x0\n",
                            "units 967 partitioned\nmtd0 0x0 0x4000 0x0\nmtd1 0x8000 0x4000 0x0\n"}) {
        EXPECT_FALSE(ms::ParseLayout(bad, &parsed, &error)) << bad;
    }
    layout.datalen[2] = layout.blocks[2] * 16384 + 1;
    layout.blocks[7] = 700;
    EXPECT_EQ(2u, ms::CheckLayout(layout).size());
}

TEST(MsysLayout, TheCheckerNamesWhereTheImageAndTheTableDiffer)
{
    const ms::FlashSpec declared = ms::DefaultFlashSpec();
    const std::vector<uint8_t> image = ms::BuildImage(declared);
    const ms::Layout layout = ms::BuildLayout(declared);
    EXPECT_TRUE(ms::Compare(image, layout, image, layout).empty());

    std::vector<uint8_t> changed = image;
    changed[layout.Start(2) + 0x10] ^= 1;
    ms::Layout relaid = layout;
    relaid.blocks[1] += 10;
    relaid.blocks[2] -= 10;
    const std::vector<std::string> problems = ms::Compare(changed, relaid, image, layout);
    ASSERT_EQ(3u, problems.size());
    EXPECT_EQ("the image differs at offset 0x2C0010 (in mtd2 at 0x10)", problems[0]);
    EXPECT_NE(std::string::npos, problems[1].find("mtd1 0x00040000 0x002A8000")) << problems[1];
    changed = image;
    changed.back() ^= 1;
    EXPECT_EQ(std::vector<std::string>{"the image differs at offset 0xF1BFFF (beyond the partitions)"},
              ms::Compare(changed, layout, image, layout));
}

}  // namespace
