#include "kest/err.h"
#include "kest/volume.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <ostream>

#include <cstdint>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

using kest::test::ReadFile;
using kest::test::TempDir;
using kest::test::WriteFile;

namespace {

using kest::test::Escaped;

// Stands a script in for "/sbin/sfdisk" in a private mount table: it records its arguments and prints
// the given output, so that the parsing can be checked line by line.
class PartitionQuery : public testing::Test {
protected:
    void SetUp() override
    {
        if (geteuid() != 0) GTEST_SKIP() << "mount namespaces need root";
        struct stat st;
        if (stat("/sbin/sfdisk", &st) != 0) GTEST_SKIP() << "no /sbin/sfdisk to stand in for";
    }

    // Runs body in a child where "/sbin/sfdisk" prints output; failures inside fail the test here.
    template <typename Body>
    void WithTool(const std::string &output, Body body)
    {
        WriteFile(dir / "out", output);
        WriteFile(dir / "sfdisk", "#!/bin/sh\necho \"$@\" > '" + (dir / "args") + "'\ncat '" + (dir / "out") + "'\n");
        chmod((dir / "sfdisk").c_str(), 0755);
        EXPECT_EXIT(
            {
                if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                    mount((dir / "sfdisk").c_str(), "/sbin/sfdisk", nullptr, MS_BIND, nullptr) != 0) {
                    perror("stand-in for /sbin/sfdisk");
                    _exit(2);
                }
                body();
                _exit(testing::Test::HasFailure() ? 1 : 0);
            },
            testing::ExitedWithCode(0), "");
    }

    std::string Args() { return ReadFile(dir / "args"); }

    TempDir dir;
};

struct PartitionLineCase {
    const char *output;
    int64_t size;
    uint64_t start;
    int32_t id;
};

void PrintTo(const PartitionLineCase &c, std::ostream *os) { *os << '"' << Escaped(c.output) << '"'; }

class PartitionQueryLines : public PartitionQuery, public testing::WithParamInterface<PartitionLineCase> {};

TEST_P(PartitionQueryLines, ReadsFirstSectorSizeAndId)
{
    const PartitionLineCase c = GetParam();
    WithTool(c.output, [&] {
        uint64_t start = 777;
        int32_t id = 777;
        ZEMRAErrSet(0, nullptr, 0);
        EXPECT_EQ(RCPartitionConfigs(1, "sda", &start, &id), c.size) << c.output;
        EXPECT_EQ(ZEMRAErrGet(), 0) << "the query reports only by its result";
        // A failure leaves the outs alone.
        EXPECT_EQ(start, c.size < 0 ? 777u : c.start) << c.output;
        EXPECT_EQ(id, c.size < 0 ? 777 : c.id) << c.output;
    });
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Table, PartitionQueryLines,
    testing::Values(
        PartitionLineCase{"/dev/sda1 63 500 438 fd Linux raid autodetect\n", 438, 63, 0xFD},
        PartitionLineCase{"/dev/sda1\t2048\t4982527\t4980480\t83\tLinux\n", 4980480, 2048, 0x83},
        PartitionLineCase{"/dev/sda3   9437184  1953520064  1944082881  fd  Linux\n", 1944082881, 9437184, 0xFD},
        // A line without the device name starts with its first sector.
        PartitionLineCase{"   63 500 438 fd Linux\n", 438, 63, 0xFD},
        // Only the first line counts.
        PartitionLineCase{"/dev/sda1 1 2 3 f x\n/dev/sda2 9 9 9 9 y\n", 3, 1, 0xF},
        // The id must be followed by the system name.
        PartitionLineCase{"/dev/sda1 63 500 438 fd\n", -1, 0, 0}, PartitionLineCase{"/dev/sda1 63 500 438 fd", -1, 0, 0},
        PartitionLineCase{"/dev/sda1 63 500\n", -1, 0, 0}, PartitionLineCase{"", -1, 0, 0},
        // Headers and error text are no partition of size 0.
        PartitionLineCase{"Disk /dev/sda: 2 GiB, 2147483648 bytes, 4194304 sectors\n", -1, 0, 0},
        PartitionLineCase{"sfdisk: /dev/sda: partition 1 does not exist yet\n", -1, 0, 0},
        PartitionLineCase{"Device Boot Start End Sectors Size Id Type\n", -1, 0, 0},
        PartitionLineCase{"/dev/sda1 * 63 500 438 fd Linux\n", -1, 0, 0},
        PartitionLineCase{"/dev/sda1 63x 500 438 fd Linux\n", -1, 0, 0},
        PartitionLineCase{"/dev/sda1 63 500 -438 fd Linux\n", -1, 0, 0},
        PartitionLineCase{"/dev/sda1 63 500 438 fg Linux\n", -1, 0, 0},
        PartitionLineCase{"/dev/sda1 99999999999999999999 500 438 fd Linux\n", -1, 0, 0},
        PartitionLineCase{"/dev/sda1 63 500 438 1fffffffff Linux\n", -1, 0, 0}));
// clang-format on

TEST_F(PartitionQuery, AskedWithTheListingArguments)
{
    WithTool("/dev/sda3 1 2 3 83 Linux\n", [&] {
        uint64_t start = 0;
        int32_t id = 0;
        ASSERT_EQ(RCPartitionConfigs(3, "/dev/sda", &start, &id), 3);
        EXPECT_EQ(Args(), "-l -uS -N3 /dev/sda\n");
        ASSERT_EQ(RCPartitionConfigs(12, "sdb", &start, &id), 3);
        EXPECT_EQ(Args(), "-l -uS -N12 /dev/sdb\n");
    });
}

TEST_F(PartitionQuery, RefusedBeforeTheToolRuns)
{
    WithTool("/dev/sda1 1 2 3 83 Linux\n", [&] {
        uint64_t start = 0;
        int32_t id = 0;
        const std::string longName(80, 'x');  // "/dev/" and this would be cut to another name
        EXPECT_EQ(RCPartitionConfigs(0, "sda", &start, &id), -1);
        EXPECT_EQ(RCPartitionConfigs(-1, "sda", &start, &id), -1);
        EXPECT_EQ(RCPartitionConfigs(1, nullptr, &start, &id), -1);
        EXPECT_EQ(RCPartitionConfigs(1, longName.c_str(), &start, &id), -1);
        EXPECT_NE(access((dir / "args").c_str(), F_OK), 0) << "the tool ran";
    });
}

}  // namespace
