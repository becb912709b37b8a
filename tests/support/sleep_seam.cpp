#include "sleep_seam.h"

#include <utility>

namespace {

std::function<unsigned(unsigned)> gStandIn;

}  // namespace

extern "C" {
unsigned __real_sleep(unsigned seconds);

unsigned __wrap_sleep(unsigned seconds)
{
    if (!gStandIn) return __real_sleep(seconds);
    return gStandIn(seconds);
}
}  // extern "C"

namespace kest::test {

SleepStandIn::SleepStandIn(std::function<unsigned(unsigned seconds)> standIn)
    : previous_(std::exchange(gStandIn, std::move(standIn)))
{
}

SleepStandIn::~SleepStandIn() { gStandIn = std::move(previous_); }

}  // namespace kest::test
