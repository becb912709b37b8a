// Hardware events and the power-on schedule without a device: the serial commands, the event record,
// the conversion of a schedule from local time to UTC, the serial port's settings and the refusals.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <pty.h>
#include <string>
#include <termios.h>
#include <unistd.h>

#include "../../../lib/internal/external_hw.h"
#include "kest/err.h"
#include "kest/external.h"
#include "kest/raii.h"

namespace ext = kest::external;

namespace {

struct CommandCase {
    int code;
    std::string command;
    unsigned pauseUs;
};

TEST(Uart2Command, EachCodeHasItsCommand)
{
    // clang-format off
    const CommandCase cases[] = {
        {0x4002, "4", 0},       {0x4003, "5", 0},      {0x5100, "B", 0},
        {0x5101, "@", 0},       {0x5102, "A", 0},      {0x5200, "8", 0},
        {0x5201, ":", 0},       {0x5202, ";", 0},      {0x5203, "7", 0},
        {0x5204, "9", 0},       {0x5205, "LA1", 0},    {0x5206, "LA2", 0},
        {0x5207, "LA3", 0},     {0x5301, "3", 1200000}, {0x5302, "2", 600000},
        {0x5400, "1", 0},       {0x5500, "q", 0},      {0x5600, "p", 0},
        {0x5700, "s", 0},       {0x5701, "r", 0},      {0x5800, "u", 0},
        {0x5801, "t", 0},
        // Families known by their second byte only.
        {0x0812, "8", 0},       {0x0900, ";", 0},      {0x1001, "8", 0},
        {0x1105, ";", 0},       {0x7F08FF, "8", 0},
        // Anything else: one zero byte.
        {0x1234, std::string(1, '\0'), 0}, {0x5208, std::string(1, '\0'), 0}, {0, std::string(1, '\0'), 0},
        {0x5300, std::string(1, '\0'), 0},
    };
    // clang-format on
    for (const CommandCase &c : cases) {
        unsigned pause = 99;
        const std::string_view command = ext::Uart2Command(c.code, &pause);
        EXPECT_EQ(c.command, std::string(command)) << std::hex << c.code;
        EXPECT_EQ(c.pauseUs, pause) << std::hex << c.code;
    }
}

struct EventCase {
    const char *name;
    int len;
    std::string data;  // given as a buffer of these bytes plus a NUL
    std::string text;  // what the record carries
};

TEST(HwEvent, TextIsCopiedLikeAStringForAtMost127Bytes)
{
    const std::string longText(200, 'x');
    // clang-format off
    const EventCase cases[] = {
        {"short text", 5, "hello", "hello"},
        {"len shorter than text", 3, "hello", "hel"},
        {"len longer than text stops at its end", 50, "hi", "hi"},
        {"embedded NUL ends the copy", 6, std::string("ab\0cd", 5), "ab"},
        {"long text cut to 127", 200, longText, std::string(127, 'x')},
        {"exactly 127", 127, longText, std::string(127, 'x')},
        {"len 0 copies nothing", 0, "hello", ""},
    };
    // clang-format on
    for (const EventCase &c : cases) {
        std::string buffer = c.data + '\0';
        const HW_EVENT event = ext::MakeHwEvent(0x5400, c.len, buffer.data());
        EXPECT_EQ(0x5400, event.code) << c.name;
        EXPECT_EQ(c.len, event.len) << c.name;
        EXPECT_EQ(c.text, std::string(event.data)) << c.name;
        for (size_t i = c.text.size(); i < sizeof event.data; ++i) {
            ASSERT_EQ('\0', event.data[i]) << c.name << " byte " << i;
        }
    }
}

TEST(HwEvent, NoDataGivesAnEmptyText)
{
    const HW_EVENT event = ext::MakeHwEvent(0x5700, 0, nullptr);
    EXPECT_EQ(0x5700, event.code);
    EXPECT_EQ(0, event.len);
    for (char byte : event.data) ASSERT_EQ('\0', byte);
}

AUTO_POWER_ON_ENTRY PowerOnEntry(int hour, int minute, int weekdays)
{
    return {static_cast<uint8_t>(minute), static_cast<uint8_t>(hour), static_cast<uint8_t>(weekdays)};
}

struct ConvertCase {
    const char *name;
    long offset;  // seconds west of UTC
    AUTO_POWER_ON_ENTRY local;
    AUTO_POWER_ON_ENTRY utc;
};

TEST(ScheduleToUtc, EntriesMoveByTheOffsetAndCarryTheDay)
{
    const long eastTwo = -7200;
    const long eastFiveHalf = -(5 * 3600 + 1800);
    const long westThree = 10800;
    // clang-format off
    const ConvertCase cases[] = {
        {"east 2h, back over midnight", eastTwo, PowerOnEntry(1, 30, 0x01), PowerOnEntry(23, 30, 0x40)},
        {"east 2h, same day", eastTwo, PowerOnEntry(22, 30, 0x40), PowerOnEntry(20, 30, 0x40)},
        {"east 5:30, minute borrows an hour", eastFiveHalf, PowerOnEntry(8, 15, 0x01), PowerOnEntry(2, 45, 0x01)},
        {"east 5:30, previous day", eastFiveHalf, PowerOnEntry(5, 10, 0x02), PowerOnEntry(23, 40, 0x01)},
        {"west 3h, next day wraps bit 6 to bit 0", westThree, PowerOnEntry(22, 0, 0x60), PowerOnEntry(1, 0, 0x41)},
        {"west 3h, every day stays every day", westThree, PowerOnEntry(23, 59, 0x7F), PowerOnEntry(2, 59, 0x7F)},
        {"west 5:30, minute carries an hour", 5 * 3600 + 1800, PowerOnEntry(18, 45, 0x10), PowerOnEntry(0, 15, 0x20)},
        {"west 0:30, minute reaches exactly 60", 1800, PowerOnEntry(10, 30, 0x04), PowerOnEntry(11, 0, 0x04)},
        {"east 0:30, minute reaches exactly 0", -1800, PowerOnEntry(10, 30, 0x04), PowerOnEntry(10, 0, 0x04)},
        {"east 0:30, minute below 0 borrows", -1800, PowerOnEntry(0, 29, 0x01), PowerOnEntry(23, 59, 0x40)},
        {"UTC unchanged", 0, PowerOnEntry(7, 5, 0x15), PowerOnEntry(7, 5, 0x15)},
        {"no weekday", eastTwo, PowerOnEntry(0, 0, 0x00), PowerOnEntry(22, 0, 0x00)},
        {"bit 7 is no day", 0, PowerOnEntry(12, 0, 0x81), PowerOnEntry(12, 0, 0x01)},
    };
    // clang-format on
    for (const ConvertCase &c : cases) {
        AUTO_POWER_ON local{};
        local.count = 1;
        local.enabled = 1;
        local.entries[0] = c.local;
        AUTO_POWER_ON utc{};
        ASSERT_TRUE(ext::ScheduleToUtc(local, c.offset, &utc)) << c.name;
        EXPECT_EQ(c.utc.hour, utc.entries[0].hour) << c.name;
        EXPECT_EQ(c.utc.minute, utc.entries[0].minute) << c.name;
        EXPECT_EQ(c.utc.weekdays, utc.entries[0].weekdays) << c.name;
        EXPECT_EQ(1, utc.count) << c.name;
        EXPECT_EQ(1, utc.enabled) << c.name;
    }
}

TEST(ScheduleToUtc, OnlyEntriesInUseAreCopiedTheRestIsZero)
{
    AUTO_POWER_ON local{};
    local.count = 2;
    local.enabled = 7;
    for (auto &entry : local.entries) entry = PowerOnEntry(10, 10, 0x7F);
    AUTO_POWER_ON utc;
    memset(&utc, 0xAA, sizeof utc);
    ASSERT_TRUE(ext::ScheduleToUtc(local, -3600, &utc));
    EXPECT_EQ(7, utc.enabled);
    EXPECT_EQ(9, utc.entries[0].hour);
    EXPECT_EQ(9, utc.entries[1].hour);
    for (int n = 2; n < AUTO_POWER_ON_MAX; ++n) {
        ASSERT_EQ(0, utc.entries[n].hour | utc.entries[n].minute | utc.entries[n].weekdays) << n;
    }
}

TEST(ScheduleToUtc, TimesOutOfRangeAreRefused)
{
    const AUTO_POWER_ON_ENTRY bad[] = {PowerOnEntry(24, 0, 1), PowerOnEntry(255, 0, 0x7F), PowerOnEntry(0, 60, 1),
                                       PowerOnEntry(23, 255, 1)};
    for (const AUTO_POWER_ON_ENTRY &entry : bad) {
        AUTO_POWER_ON local{};
        local.count = 2;
        local.enabled = 1;
        local.entries[0] = PowerOnEntry(1, 1, 1);
        local.entries[1] = entry;
        AUTO_POWER_ON utc{};
        utc.count = 42;
        EXPECT_FALSE(ext::ScheduleToUtc(local, -7200, &utc)) << int(entry.hour) << ":" << int(entry.minute);
        EXPECT_EQ(42, utc.count);
    }
}

// Sets TZ for the life of the object and puts the old value back.
class ZoneScope {
public:
    explicit ZoneScope(const char *zone)
    {
        const char *old = getenv("TZ");
        had_ = old != nullptr;
        if (had_) old_ = old;
        setenv("TZ", zone, 1);
        tzset();
    }
    ~ZoneScope()
    {
        if (had_)
            setenv("TZ", old_.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

private:
    bool had_ = false;
    std::string old_;
};

TEST(LocalOffsetToUtc, FollowsTheZoneAndItsDaylightSaving)
{
    const struct {
        const char *zone;
        long offset;
        // clang-format off
    } cases[] = {
        {"UTC0", 0},
        {"XST-2", -7200},
        {"IST-5:30", -(5 * 3600 + 1800)},
        {"XST3", 10800},
        // Daylight saving all year round: an hour further east than the standard time.
        {"XST-1XDT,J1/0,J365/25", -7200},
        {"XST5XDT,J1/0,J365/25", 14400},
    };
    // clang-format on
    for (const auto &c : cases) {
        ZoneScope zone(c.zone);
        EXPECT_EQ(c.offset, ext::LocalOffsetToUtc()) << c.zone;
    }
}

TEST(Uart2Setup, PortRunsAt9600With8N1AndRawInput)
{
    int master = -1;
    int slave = -1;
    ASSERT_EQ(0, openpty(&master, &slave, nullptr, nullptr, nullptr));
    kest::UniqueFd m(master);
    kest::UniqueFd s(slave);
    termios before{};
    ASSERT_EQ(0, tcgetattr(slave, &before));
    before.c_cflag |= PARENB | CSTOPB | CRTSCTS;
    before.c_cflag = (before.c_cflag & ~CSIZE) | CS7;
    before.c_lflag |= ICANON | ECHO | ISIG;
    cfsetispeed(&before, B115200);
    cfsetospeed(&before, B115200);
    ASSERT_EQ(0, tcsetattr(slave, TCSANOW, &before));

    ASSERT_EQ(0, KESTUart2Setup(slave));
    termios after{};
    ASSERT_EQ(0, tcgetattr(slave, &after));
    EXPECT_EQ(B9600, cfgetispeed(&after));
    EXPECT_EQ(B9600, cfgetospeed(&after));
    EXPECT_EQ(static_cast<tcflag_t>(CS8), after.c_cflag & CSIZE);
    EXPECT_EQ(0u, after.c_cflag & (PARENB | CSTOPB | CRTSCTS));
    EXPECT_NE(0u, after.c_cflag & CREAD);
    EXPECT_NE(0u, after.c_cflag & CLOCAL);
    EXPECT_EQ(0u, after.c_lflag);
    // Input and output handling stay as they were.
    EXPECT_EQ(before.c_iflag, after.c_iflag);
    EXPECT_EQ(before.c_oflag, after.c_oflag);
}

TEST(Uart2Setup, NegativeDescriptorIsRefused) { EXPECT_EQ(-1, KESTUart2Setup(-1)); }

TEST(HardwareEventSend, LengthWithoutDataIsRefused)
{
    EXPECT_EQ(-1, KESTHardwareEventSend(0x5700, 5, nullptr));
    EXPECT_EQ(-1, KESTHardwareEventSend(0x5700, -1, nullptr));
}

TEST(AutoPowerOnHwSet, NullOrOverfullScheduleIsABadParameter)
{
    ZEMRAErrSet(0, "", 0);
    EXPECT_EQ(-1, KESTExternalAutoPowerOnHwSet(nullptr));
    EXPECT_EQ(ZEMRA_ERR_BAD_PARAMETER, ZEMRAErrGet());
    EXPECT_STREQ("external/external_auto_power_on_hw_set.cpp", ZEMRAErrFileGet());

    AUTO_POWER_ON schedule{};
    schedule.count = AUTO_POWER_ON_MAX + 1;
    ZEMRAErrSet(0, "", 0);
    EXPECT_EQ(-1, KESTExternalAutoPowerOnHwSet(&schedule));
    EXPECT_EQ(ZEMRA_ERR_BAD_PARAMETER, ZEMRAErrGet());
}

}  // namespace
