// The appliance tests' binary is linked with --wrap=sleep (tests/CMakeLists.txt): every sleep() of
// the code under test comes here. While a test has put a stand-in in place, each call goes to it
// instead of waiting, so that the test can record the waits or arrange what happens during one;
// with none in place, sleep() waits as always.
#pragma once

#include <functional>

namespace kest::test {

// Puts `standIn` in place of sleep() for as long as it lives; its result is sleep()'s.
class SleepStandIn {
public:
    explicit SleepStandIn(std::function<unsigned(unsigned seconds)> standIn);
    ~SleepStandIn();
    SleepStandIn(const SleepStandIn &) = delete;
    SleepStandIn &operator=(const SleepStandIn &) = delete;

private:
    std::function<unsigned(unsigned)> previous_;
};

}  // namespace kest::test
