// The library's read and write wrappers retry a call that a signal interrupted, a few times only.
#pragma once
#include <cerrno>
#include <sys/types.h>

namespace kest {

constexpr int kEintrAttempts = 3;

// Runs op until it returns something other than -1 with EINTR, at most kEintrAttempts times.
template <typename Op>
ssize_t RetryOnEintr(Op op)
{
    ssize_t n = -1;
    for (int attempt = 0; attempt < kEintrAttempts; ++attempt) {
        errno = 0;
        n = op();
        if (n != -1 || errno != EINTR) break;
    }
    return n;
}

}  // namespace kest
