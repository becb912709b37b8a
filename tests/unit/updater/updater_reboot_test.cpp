// The reboot replacement's parts that need no appliance: the power-on time and the start names
// that are not "reboot".
#include <gtest/gtest.h>
#include <syslog.h>

#include "test_support.h"
#include "updater_reboot.h"

namespace {

struct TimeCase {
    int hour, minute, second, lead;
    int powerOnHour, powerOnMinute;
};

TEST(PowerOnTime, LeadAndHalfMinuteRoundUpAndWrap)
{
    // clang-format off
    const TimeCase cases[] = {
        {10, 58, 40, 2, 11, 1},   // system clock, over the hour
        {23, 58, 10, 2, 0, 0},    // system clock, over midnight
        {23, 59, 50, 1, 0, 1},    // BIOS clock, over midnight
        {10, 0, 29, 2, 10, 2},    // below half a minute: no round-up
        {10, 0, 30, 2, 10, 3},    // half a minute rounds up
        {10, 57, 29, 2, 10, 59},
        {10, 57, 30, 2, 11, 0},
        {22, 59, 0, 1, 23, 0},
        {0, 0, 0, 1, 0, 1},
    };
    // clang-format on
    for (const TimeCase &c : cases) {
        int hour = -1;
        int minute = -1;
        UPDTPowerOnTimeAfter(c.hour, c.minute, c.second, c.lead, &hour, &minute);
        EXPECT_EQ(c.powerOnHour, hour) << c.hour << ":" << c.minute << ":" << c.second << " +" << c.lead;
        EXPECT_EQ(c.powerOnMinute, minute) << c.hour << ":" << c.minute << ":" << c.second << " +" << c.lead;
    }
}

TEST(RebootEntry, NullNameIsRefused)
{
    kest::test::LogCapture log;
    EXPECT_EQ(-1, UPDTRebootEntry(nullptr));
    EXPECT_TRUE(log.Contains("updater_reboot.cpp:", LOG_ERR)) << log.Dump();
    EXPECT_TRUE(log.Contains(" Invalid parameter.", LOG_ERR)) << log.Dump();
}

TEST(RebootEntry, OtherNamesDoNothing)
{
    for (const char *name : {"updater", "/volume1/upd@te/updater", "reboot.sh", "/sbin/rebooter", "Reboot",
                             "/sbin/reboot/", "", "reboot/updater", "xreboot"}) {
        kest::test::LogCapture log;
        EXPECT_EQ(1, UPDTRebootEntry(name)) << name;
        EXPECT_TRUE(log.messages().empty()) << name << ": " << log.Dump();
    }
}

}  // namespace
