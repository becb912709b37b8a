// The cache of a capability switch that is read once per process.
#pragma once

namespace kest {

// A done mark and the answer, in static storage and without a lock: the program is single-threaded.
struct RememberedSwitch {
    int done = 0;
    int value = 0;

    // The first answer of read(), kept for the life of the process, a 0 from an unreadable file
    // included. The mark is set before the read.
    template <typename Read>
    int Answer(Read read)
    {
        if (!done) {
            done = 1;
            value = read();
        }
        return value;
    }
};

}  // namespace kest
