#include "kest/external.h"

#include <ctime>

#include "external_hw.h"
#include "kest/err.h"
#include "kest/raii.h"

namespace kest::external {

namespace {

// Weekday bits after a day shift d (0 one day back, 1 the same day, 2 one day on): bit i of the
// local day becomes kRotatedDay[d + i].
constexpr uint8_t kRotatedDay[9] = {64, 1, 2, 4, 8, 16, 32, 64, 1};

}  // namespace

long LocalOffsetToUtc()
{
    tzset();
    const time_t now = time(nullptr);
    tm local{};
    localtime_r(&now, &local);
    long dstShift = 0;
    if (local.tm_isdst == 1) {
        tm standard = local;
        standard.tm_isdst = 0;
        dstShift = static_cast<long>(mktime(&standard) - now);
    }
    return timezone - dstShift;
}

bool ScheduleToUtc(const AUTO_POWER_ON &local, long offsetSeconds, AUTO_POWER_ON *utc)
{
    const long hours = offsetSeconds / 3600;
    const long minutes = (offsetSeconds - 3600 * hours) / 60;
    AUTO_POWER_ON out{};
    out.count = local.count;
    out.enabled = local.enabled;
    for (int n = 0; n < local.count; ++n) {
        const AUTO_POWER_ON_ENTRY &in = local.entries[n];
        // A time out of range would carry the day shift past the rotation table.
        if (in.minute > 59 || in.hour > 23) return false;
        const long m = in.minute + minutes;
        const long carry = m < 0 ? -1 : (m > 59 ? 1 : 0);
        const long t = in.hour + carry + hours + 24;
        const long day = t / 24;
        if (day < 0 || day > 2) return false;
        uint8_t weekdays = 0;
        for (int bit = 0; bit < 7; ++bit) {
            if (in.weekdays & (1u << bit)) weekdays |= kRotatedDay[day + bit];
        }
        out.entries[n] = {static_cast<uint8_t>((m + 60) % 60), static_cast<uint8_t>(t % 24), weekdays};
    }
    *utc = out;
    return true;
}

}  // namespace kest::external

int KESTExternalAutoPowerOnHwSet(const AUTO_POWER_ON *schedule)
{
    // The record has room for AUTO_POWER_ON_MAX entries and the device reads as many as count says.
    if (schedule == nullptr || schedule->count > AUTO_POWER_ON_MAX) {
        ZEMRA_SET_ERR(ZEMRA_ERR_BAD_PARAMETER);
        return -1;
    }
    kest::UniqueFd bios(KESTBiosOpen());
    if (!bios) return -1;

    // A schedule that is off goes to the device as the caller gave it.
    AUTO_POWER_ON request = *schedule;
    if (schedule->enabled != 0 &&
        !kest::external::ScheduleToUtc(*schedule, kest::external::LocalOffsetToUtc(), &request)) {
        ZEMRA_SET_ERR(ZEMRA_ERR_BAD_PARAMETER);
        return -1;
    }
    if (kest::external::BiosSetAutoPowerOn(bios.get(), &request) != 0) return -1;
    // The schedule stands even when the announcement does not get through.
    KESTHardwareEventSend(schedule->enabled != 0 ? KEST_EVENT_AUTO_POWER_ON_ENABLED : KEST_EVENT_AUTO_POWER_ON_DISABLED,
                          0, nullptr);
    return 0;
}
