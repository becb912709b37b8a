// Hardware events and the power-on schedule against stand-ins of the BIOS device and the second
// serial port: what reaches the device or the port, on which channel, and what fails.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <string>
#include <syslog.h>
#include <thread>
#include <unistd.h>

#include "appliance_test.h"
#include "devsim_appliance.h"
#include "kest/external.h"
#include "test_support.h"

using kest::sim::ApplianceSpec;
using kest::test::ApplianceTest;
using kest::test::Contents;
using kest::test::Inside;
using kest::test::kBiosLog;

namespace {

constexpr const char *kUartLog = "/run/ttyS1.log";

// The port's bytes arrive through the stand-in a moment after the write.
std::string UartBytesWhenAtLeast(size_t count)
{
    std::string bytes;
    for (int i = 0; i < 200; ++i) {
        bytes = Contents(kUartLog);
        if (bytes.size() >= count) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return bytes;
}

ApplianceSpec BiosModel(kest::devsim::Bios bios = {})
{
    ApplianceSpec setup;
    setup.setup_hooks.push_back(kest::devsim::BiosDevice(bios));
    return setup;
}

ApplianceSpec Uart2Model()
{
    ApplianceSpec setup;
    setup.EnableSwitch("supportuart2");
    setup.setup_hooks.push_back(kest::devsim::BiosDevice({}));
    setup.setup_hooks.push_back(kest::devsim::Uart2Device(kUartLog));
    return setup;
}

void UseZone(const char *zone)
{
    setenv("TZ", zone, 1);
    tzset();
}

TEST_F(ApplianceTest, BiosEventCarriesCodeLengthAndTextCutTo127Bytes)
{
    Inside(BiosModel(), [] {
        const std::string text(200, 'z');
        EXPECT_EQ(0, KESTHardwareEventSend(0x5400, 200, text.c_str()));
        EXPECT_EQ(0, KESTHardwareEventSend(0x5100, 3, "abcdef"));
        EXPECT_EQ(0, KESTHardwareEventSend(0x5701, 0, nullptr));
        EXPECT_EQ("event 0x5400 200 \"" + std::string(127, 'z') +
                      "\"\n"
                      "event 0x5100 3 \"abc\"\n"
                      "event 0x5701 0 \"\"\n",
                  Contents(kBiosLog));
        EXPECT_EQ("", Contents(kUartLog));
    });
}

TEST_F(ApplianceTest, NegativeLengthSendsNothingOnEitherChannel)
{
    for (const ApplianceSpec &setup : {BiosModel(), Uart2Model()}) {
        Inside(setup, [] {
            EXPECT_EQ(0, KESTHardwareEventSend(0x5400, -1, "data"));
            EXPECT_EQ(-1, KESTHardwareEventSend(0x5400, -1, nullptr));
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            EXPECT_EQ("", Contents(kBiosLog));
            EXPECT_EQ("", Contents(kUartLog));
        });
    }
}

TEST_F(ApplianceTest, BiosEventFailsWithoutTheDeviceOrWhenTheRequestFails)
{
    Inside(ApplianceSpec{}, [] { EXPECT_EQ(-1, KESTHardwareEventSend(0x5400, 0, nullptr)); });
    kest::devsim::Bios bios;
    bios.failures = {"C0884B01:5"};
    Inside(BiosModel(bios), [] {
        kest::test::LogCapture log;
        EXPECT_EQ(-1, KESTHardwareEventSend(0x5400, 0, nullptr));
        EXPECT_TRUE(log.messages().empty()) << log.Dump();
    });
}

TEST_F(ApplianceTest, SerialModelWritesTheCommandOfEachCode)
{
    Inside(Uart2Model(), [] {
        const struct {
            int code;
            std::string bytes;
            // clang-format off
        } cases[] = {
            {0x5205, "LA1"}, {0x0812, "8"}, {0x1105, ";"}, {0x1234, std::string(1, '\0')}, {0x5700, "s"}, {0x5800, "u"},
        };
        // clang-format on
        std::string expected;
        for (const auto &c : cases) {
            // The port's own length and text are never sent on this channel.
            EXPECT_EQ(0, KESTHardwareEventSend(c.code, 4, "text")) << std::hex << c.code;
            expected += c.bytes;
            EXPECT_EQ(expected, UartBytesWhenAtLeast(expected.size())) << std::hex << c.code;
        }
        EXPECT_EQ("", Contents(kBiosLog));
    });
}

TEST_F(ApplianceTest, SerialPowerButtonCommandsWaitBeforeTheyAreWritten)
{
    Inside(Uart2Model(), [] {
        const struct {
            int code;
            const char *bytes;
            double pause;
        } cases[] = {{0x5301, "3", 1.2}, {0x5302, "2", 0.6}};
        for (const auto &c : cases) {
            const std::string before = Contents(kUartLog);
            const auto start = std::chrono::steady_clock::now();
            EXPECT_EQ(0, KESTHardwareEventSend(c.code, 0, nullptr));
            const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
            EXPECT_GE(took.count(), c.pause) << std::hex << c.code;
            EXPECT_LT(took.count(), c.pause + 1.0) << std::hex << c.code;
            EXPECT_EQ(before + c.bytes, UartBytesWhenAtLeast(before.size() + 1)) << std::hex << c.code;
        }
    });
}

TEST_F(ApplianceTest, SerialModelWithoutThePortFailsWithItsMessage)
{
    ApplianceSpec setup;
    setup.EnableSwitch("supportuart2");
    Inside(setup, [] {
        kest::test::LogCapture log;
        EXPECT_EQ(-1, KESTHardwareEventSend(0x5400, 0, nullptr));
        EXPECT_TRUE(log.Contains("open uart2 error, error=(2)No such file or directory", LOG_ERR)) << log.Dump();
    });
}

AUTO_POWER_ON Schedule(int enabled, std::initializer_list<AUTO_POWER_ON_ENTRY> entries)
{
    AUTO_POWER_ON schedule{};
    schedule.enabled = enabled;
    for (const AUTO_POWER_ON_ENTRY &entry : entries) schedule.entries[schedule.count++] = entry;
    return schedule;
}

struct ScheduleCase {
    const char *name;
    const char *zone;
    AUTO_POWER_ON schedule;
    const char *device;  // what the BIOS stand-in logs
};

TEST_F(ApplianceTest, ScheduleReachesTheDeviceInUtcAndIsAnnounced)
{
    // clang-format off
    const ScheduleCase cases[] = {
        {"two hours east", "XST-2", Schedule(1, {{30, 1, 0x01}, {30, 22, 0x40}}),
         "schedule 2 1 23:30/0x40 20:30/0x40\nevent 0x5700 0 \"\"\n"},
        {"five and a half east", "IST-5:30", Schedule(1, {{15, 8, 0x01}, {10, 5, 0x02}}),
         "schedule 2 1 02:45/0x01 23:40/0x01\nevent 0x5700 0 \"\"\n"},
        {"three hours west", "XST3", Schedule(1, {{0, 22, 0x60}}), "schedule 1 1 01:00/0x41\nevent 0x5700 0 \"\"\n"},
        {"daylight saving all year", "XST-1XDT,J1/0,J365/25", Schedule(1, {{0, 12, 0x7F}}),
         "schedule 1 1 10:00/0x7F\nevent 0x5700 0 \"\"\n"},
        {"disabled goes unconverted", "XST-2", Schedule(0, {{30, 1, 0x01}}),
         "schedule 1 0 01:30/0x01\nevent 0x5701 0 \"\"\n"},
        {"empty but enabled", "XST-2", Schedule(1, {}), "schedule 0 1\nevent 0x5700 0 \"\"\n"},
    };
    // clang-format on
    for (const ScheduleCase &c : cases) {
        Inside(BiosModel(), [&c] {
            UseZone(c.zone);
            EXPECT_EQ(0, KESTExternalAutoPowerOnHwSet(&c.schedule)) << c.name;
            EXPECT_EQ(c.device, Contents(kBiosLog)) << c.name;
        });
    }
}

// The record holds at most 100 entries: a full one is sent whole, one more is refused.
TEST_F(ApplianceTest, ScheduleOfAHundredEntriesIsSentWhole)
{
    Inside(BiosModel(), [] {
        UseZone("UTC0");
        AUTO_POWER_ON full{};
        full.enabled = 1;
        full.count = AUTO_POWER_ON_MAX;
        std::string device = "schedule 100 1";
        for (int n = 0; n < AUTO_POWER_ON_MAX; ++n) {
            full.entries[n] = {static_cast<uint8_t>(n % 60), static_cast<uint8_t>(n / 60), 0x7F};
            char entry[32];
            snprintf(entry, sizeof entry, " %02d:%02d/0x7F", n / 60, n % 60);
            device += entry;
        }
        device += "\nevent 0x5700 0 \"\"\n";
        EXPECT_EQ(0, KESTExternalAutoPowerOnHwSet(&full));
        EXPECT_EQ(device, Contents(kBiosLog));
    });
}

TEST_F(ApplianceTest, ScheduleOnSerialModelIsAnnouncedOnThePort)
{
    Inside(Uart2Model(), [] {
        UseZone("UTC0");
        const AUTO_POWER_ON on = Schedule(1, {{5, 6, 0x7F}});
        EXPECT_EQ(0, KESTExternalAutoPowerOnHwSet(&on));
        EXPECT_EQ("s", UartBytesWhenAtLeast(1));
        const AUTO_POWER_ON off = Schedule(0, {});
        EXPECT_EQ(0, KESTExternalAutoPowerOnHwSet(&off));
        EXPECT_EQ("sr", UartBytesWhenAtLeast(2));
        EXPECT_EQ("schedule 1 1 06:05/0x7F\nschedule 0 0\n", Contents(kBiosLog));
    });
}

TEST_F(ApplianceTest, RefusedScheduleIsNotAnnounced)
{
    kest::devsim::Bios bios;
    bios.failures = {"C1344B13:5"};
    Inside(BiosModel(bios), [] {
        const AUTO_POWER_ON on = Schedule(1, {{5, 6, 0x7F}});
        EXPECT_EQ(-1, KESTExternalAutoPowerOnHwSet(&on));
        EXPECT_EQ("", Contents(kBiosLog));
    });
    Inside(ApplianceSpec{}, [] {
        const AUTO_POWER_ON on = Schedule(1, {{5, 6, 0x7F}});
        EXPECT_EQ(-1, KESTExternalAutoPowerOnHwSet(&on));
    });
}

TEST_F(ApplianceTest, ScheduleWithATimeOutOfRangeIsNotSent)
{
    Inside(BiosModel(), [] {
        const AUTO_POWER_ON bad = Schedule(1, {{5, 6, 0x7F}, {0, 24, 0x01}});
        EXPECT_EQ(-1, KESTExternalAutoPowerOnHwSet(&bad));
        EXPECT_EQ("", Contents(kBiosLog));
    });
}

}  // namespace
