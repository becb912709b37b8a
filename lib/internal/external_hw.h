// The pieces of the hardware-event and power-on requests that depend on no device.
#pragma once
#include <string_view>

#include "kest/external.h"

namespace kest::external {

// The serial command for an event code, and the pause in microseconds to keep before opening the
// port (0 for none). Codes without a command give one zero byte.
std::string_view Uart2Command(int code, unsigned *pauseUs);

// The event record for the BIOS device: the text copied like a string for at most min(len, 127)
// bytes, the rest zero.
HW_EVENT MakeHwEvent(int code, int len, const char *data);

// Seconds to add to local time to get UTC (positive west of Greenwich) at this moment, taking
// daylight saving into account.
long LocalOffsetToUtc();

// Converts the first `count` entries of a schedule by the offset, carrying whole days into the
// weekday bits. Every entry in use must hold a valid time; false (nothing converted) otherwise.
bool ScheduleToUtc(const AUTO_POWER_ON &local, long offsetSeconds, AUTO_POWER_ON *utc);

// The device requests, one each: what ioctl returns.
int BiosSendEvent(int fd, HW_EVENT *event);
int BiosSetAutoPowerOn(int fd, AUTO_POWER_ON *schedule);

}  // namespace kest::external
