// The BIOS stand-in reads the records as the vendor driver lays them out, byte by byte: records
// built here from offsets alone, without the program's declarations, give the lines expected.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "appliance_test.h"
#include "devsim_appliance.h"
#include "test_support.h"

namespace {

using kest::sim::ApplianceSpec;
using kest::test::ApplianceTest;
using kest::test::Inside;

void PutInt32(std::vector<uint8_t> &record, size_t at, int32_t value) { memcpy(record.data() + at, &value, 4); }

// Issues the request with the record on "/dev/kestbios"; the log line it left.
std::string Request(unsigned long request, std::vector<uint8_t> record)
{
    const int fd = open("/dev/kestbios", O_RDWR | O_CLOEXEC);
    if (fd < 0) return "open failed";
    const int rc = ioctl(fd, request, record.data());
    close(fd);
    if (rc != 0) return "request failed";
    std::string log = kest::test::ReadFile("/run/kestbios.log");
    if (unlink("/run/kestbios.log") != 0) return "no log";
    return log;
}

}  // namespace

TEST_F(ApplianceTest, TheBiosStandInDecodesRecordsFromTheirBytes)
{
    ApplianceSpec setup;
    setup.setup_hooks.push_back(kest::devsim::BiosDevice({}));
    Inside(setup, [] {
        std::vector<uint8_t> event(136, 0);
        PutInt32(event, 0, 0x5700);
        PutInt32(event, 4, 200);
        memcpy(event.data() + 8, "power on", 8);
        EXPECT_EQ("event 0x5700 200 \"power on\"\n", Request(0xC0884B01, event));
        event[135] = 'x';  // the field's last byte must stay 0
        EXPECT_EQ("event 0x5700 200 \"power on\" dirty\n", Request(0xC0884B01, event));

        std::vector<uint8_t> schedule(308, 0);
        PutInt32(schedule, 0, 3);
        PutInt32(schedule, 4, 1);
        const uint8_t entries[] = {15, 8, 0x7F, 0, 23, 0x41, 59, 0, 0x01};  // minute, hour, weekdays
        memcpy(schedule.data() + 8, entries, sizeof entries);
        schedule[8 + 3 * 99] = 30;  // the last entry: not in use
        EXPECT_EQ("schedule 3 1 08:15/0x7F 23:00/0x41 00:59/0x01\n", Request(0xC1344B13, schedule));
        PutInt32(schedule, 0, 100);
        const std::string all = Request(0xC1344B13, schedule);
        EXPECT_NE(std::string::npos, all.find(" 00:30/0x00\n")) << all;
    });
}
