// The vendor system call 405 that reserves and releases the MTD driver's buffer: its one argument,
// and zeros in the argument registers it does not use.
#include <gtest/gtest.h>
#include <seccomp.h>

#include <cerrno>
#include <string>

#include "child_process.h"
#include "flash_stage.h"
#include "test_support.h"

namespace {

using kest::test::RunInChild;

constexpr int kMtdDriverBufferSyscall = 405;

// From now on in this process, 405 fails with ENOSYS (a kernel without the call: the result is 0)
// when its first argument is `reserve` and the other five are zero, and with EPERM (the result is
// -1) otherwise. False when the filter cannot be installed.
bool AnswerOnlyZeroedCalls(int reserve)
{
    scmp_filter_ctx filter = seccomp_init(SCMP_ACT_ALLOW);
    if (filter == nullptr) return false;
    const auto value = static_cast<scmp_datum_t>(reserve);
    bool loaded =
        seccomp_rule_add(filter, SCMP_ACT_ERRNO(ENOSYS), kMtdDriverBufferSyscall, 6, SCMP_A0(SCMP_CMP_EQ, value),
                         SCMP_A1(SCMP_CMP_EQ, 0), SCMP_A2(SCMP_CMP_EQ, 0), SCMP_A3(SCMP_CMP_EQ, 0),
                         SCMP_A4(SCMP_CMP_EQ, 0), SCMP_A5(SCMP_CMP_EQ, 0)) == 0 &&
        seccomp_rule_add(filter, SCMP_ACT_ERRNO(EPERM), kMtdDriverBufferSyscall, 1, SCMP_A0(SCMP_CMP_NE, value)) == 0;
    for (unsigned arg = 1; arg < 6; ++arg) {
        loaded = loaded && seccomp_rule_add(filter, SCMP_ACT_ERRNO(EPERM), kMtdDriverBufferSyscall, 1,
                                            SCMP_CMP(arg, SCMP_CMP_NE, 0)) == 0;
    }
    loaded = loaded && seccomp_load(filter) == 0;
    seccomp_release(filter);
    return loaded;
}

// Returns with nonzero values still in the registers that carry a call's arguments, so that a
// system call made with fewer arguments than the kernel reads would pass them on.
[[gnu::noinline]] long FillArgumentRegisters(long a, long b, long c, long d, long e, long f)
{
    asm volatile("" : : : "memory");
    return a ^ b ^ c ^ d ^ e ^ f;
}

[[gnu::noinline]] int SetBufferAfterOtherCalls(int reserve)
{
    volatile long sink = FillArgumentRegisters(-1, -2, -3, -4, -5, -6);
    (void)sink;
    return UPDTSetMtdDriverBuffer(reserve);
}

TEST(MtdDriverBuffer, TheCallCarriesItsArgumentAndZerosInTheRest)
{
    for (const int reserve : {1, 0}) {
        SCOPED_TRACE(reserve);
        const std::string verdict = RunInChild([reserve] {
            if (!AnswerOnlyZeroedCalls(reserve)) return std::string("cannot install the filter");
            const int result = SetBufferAfterOtherCalls(reserve);
            return result == 0 ? std::string()
                               : "result " + std::to_string(result) + ", errno " + std::to_string(errno);
        });
        EXPECT_EQ(verdict, "");
    }
}

}  // namespace
