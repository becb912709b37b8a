// The MTD utilities of this machine's distribution against the simulated flash, as against a
// kernel MTD device: information, erase, write and verify.
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "appliance_test.h"
#include "flash_appliance.h"
#include "flash_fixture.h"
#include "sim_support.h"
#include "test_support.h"

namespace {

using kest::sim::ApplianceSpec;
using kest::sim::Result;
using kest::test::ApplianceTest;
using kest::test::TempDir;
namespace flash = kest::flashsim;

class MtdClientsTest : public ApplianceTest {
protected:
    void SetUp() override
    {
        ApplianceTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        for (const char *tool : {"/usr/sbin/mtd_debug", "/usr/sbin/flashcp"}) {
            if (access(tool, X_OK) == 0) continue;
            if (kest::test::InCi()) GTEST_FAIL() << tool << " missing: scripts/install-deps installs mtd-utils";
            GTEST_SKIP() << tool << " missing (package mtd-utils)";
        }
        ASSERT_TRUE(flash::WriteImage(dir_ / "flash.img", flash::BuildImage(flash::DefaultFlashSpec(0))));
    }

    Result Shell(const std::string &script, const std::string &control = "",
                 const std::vector<kest::sim::FileSpec> &files = {})
    {
        flash::ApplianceFlash served;
        served.image = dir_ / "flash.img";
        served.state_dir = dir_ / "state";
        if (!control.empty()) {
            served.script = dir_ / "control";
            kest::test::WriteFile(served.script, control);
        }
        ApplianceSpec setup;
        setup.files = files;
        setup.setup_hooks.push_back(flash::FlashDevices(served));
        return kest::sim::Run(setup, {"/bin/sh", "-c", script});
    }

    TempDir dir_;
};

TEST_F(MtdClientsTest, MtdDebugTellsTheGeometryOfEachPartition)
{
    Result r = Shell("mtd_debug info /dev/mtd1 && mtd_debug info /dev/mtd4");
    ASSERT_EQ(0, r.status) << r.Describe() << r.err;
    const std::string zimage =
        "mtd.type = MTD_NORFLASH\nmtd.flags = MTD_CAP_NORFLASH\nmtd.size = 1966080 (1M)\n"
        "mtd.erasesize = 65536 (64K)\nmtd.writesize = 1 \nmtd.oobsize = 0 \nregions = 0\n\n";
    EXPECT_EQ(0u, r.out.find(zimage)) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("mtd.size = 65536 (64K)\n")) << r.out;
}

// flashcp erases, writes and verifies; the bytes land in the partition's place of the image and
// the blocks behind the written length stay erased. The bytes are made here, so that the image can
// be compared with them (random bytes beginning with 0xFF would look unwritten).
TEST_F(MtdClientsTest, FlashcpWritesAndVerifies)
{
    const std::vector<uint8_t> data = kest::sim::SeededBytes("flashcp", 100000);
    Result r = Shell(
        "flashcp /run/new /dev/mtd3 && mtd_debug read /dev/mtd3 0 100000 /run/back >/dev/null && "
        "cmp /run/new /run/back",
        "", {{"/run/new", std::string(data.begin(), data.end())}});
    ASSERT_EQ(0, r.status) << r.Describe() << r.err;
    const std::vector<uint8_t> image = flash::ReadImage(dir_ / "flash.img");
    const uint32_t vendor = 0x7A0000;
    EXPECT_TRUE(std::equal(data.begin(), data.end(), image.begin() + vendor));
    const std::vector<uint8_t> tail(image.begin() + vendor + 131072, image.begin() + vendor + 0x40000);
    EXPECT_EQ(std::vector<uint8_t>(tail.size(), 0xFF), tail);
}

// A driver that fails its information request is reported by the client, not guessed around
// (mtd_debug itself still exits 0).
TEST_F(MtdClientsTest, AFailingRequestIsReportedByTheClient)
{
    Result r = Shell("mtd_debug info /dev/mtd1", "fault mtd1 ioctl 2 EIO\n");
    EXPECT_EQ("MEMGETREGIONCOUNT: Input/output error\n", r.err) << r.out;
    EXPECT_EQ(std::string::npos, r.out.find("regions = ")) << r.out;
    std::string log = kest::test::ReadFile(dir_ / "state/log");
    EXPECT_NE(std::string::npos, log.find("mtd1 regioncount -> EIO")) << log;
}

}  // namespace
