// Hardware events and the automatic power-on schedule: requests to the BIOS device "/dev/kestbios",
// or commands on the second serial port "/dev/ttyS1" on models with the "supportuart2" switch.
#pragma once
#include <cstdint>

// An event passed to the BIOS device (136 bytes, host byte order).
struct HW_EVENT {
    int32_t code;
    int32_t len;     // the caller's data length, passed unchanged
    char data[128];  // at most 127 bytes of text; byte 127 is always 0
};
static_assert(sizeof(HW_EVENT) == 136);

// One power-on time. Weekday bits 0 to 6 follow the week's cyclic order; 0x7F is every day.
struct AUTO_POWER_ON_ENTRY {
    uint8_t minute;  // 0 to 59
    uint8_t hour;    // 0 to 23
    uint8_t weekdays;
};

constexpr int AUTO_POWER_ON_MAX = 100;

// The power-on schedule (308 bytes, host byte order): the first `count` entries are in use.
struct AUTO_POWER_ON {
    int32_t count;    // 0 to AUTO_POWER_ON_MAX
    int32_t enabled;  // 0: off
    AUTO_POWER_ON_ENTRY entries[AUTO_POWER_ON_MAX];
};
static_assert(sizeof(AUTO_POWER_ON) == 308);

// Requests of the BIOS device.
constexpr unsigned long KEST_BIOS_HW_EVENT = 0xC0884B01;       // HW_EVENT
constexpr unsigned long KEST_BIOS_AUTO_POWER_ON = 0xC1344B13;  // AUTO_POWER_ON
constexpr unsigned long KEST_BIOS_GET_CLOCK = 0xC0074B05;      // 7 bytes: seconds, minutes, hours, ...

constexpr int KEST_EVENT_AUTO_POWER_ON_ENABLED = 0x5700;
constexpr int KEST_EVENT_AUTO_POWER_ON_DISABLED = 0x5701;

// Opens "/dev/kestbios" read-write: the descriptor (the caller closes it), or -1 with errno.
int KESTBiosOpen();
// 9600 baud, 8 data bits, no parity, one stop bit, no flow control, raw input. 0, or -1 for a
// negative descriptor.
int KESTUart2Setup(int fd);
// Sends one event over the model's channel. 0 when sent, and when len is negative (nothing sent);
// -1 on failure, or for a non-zero len without data.
int KESTHardwareEventSend(int code, int len, const char *data);
// Programs the schedule, given in local time, into the BIOS device in UTC, then announces it with
// the enabled or disabled event. 0, or -1.
int KESTExternalAutoPowerOnHwSet(const AUTO_POWER_ON *schedule);
