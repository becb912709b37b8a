// Running a listing out of memory part-way: a caller's list filled to an exact number of free bytes,
// and an address-space limit that leaves no room for the list's next, doubled block.
#pragma once
#include "kest/list.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

namespace kest::test {

// Whether the program runs with AddressSanitizer's runtime, which reserves its shadow memory up front
// and cannot run under an address-space limit. Asked of the program, not of this source: the tests'
// own sources are built without the sanitizers in the sanitizer build too.
extern "C" int __asan_address_is_poisoned(void const volatile *addr) __attribute__((weak));
inline bool Sanitized() { return __asan_address_is_poisoned != nullptr; }

// Bytes one appended string of this length takes from the list: its text, its NUL and its slot.
inline int ListBytesFor(size_t length) { return static_cast<int>(length + 1 + sizeof(char *)); }

// Grows *list to a block of at least minBlock bytes and fills it with strings of `fill` so that exactly
// `room` bytes stay free. False when that cannot be arranged.
inline bool FillListLeaving(STR_LIST **list, int minBlock, int room, char fill)
{
    const std::string chunk(4000, fill);
    while ((*list)->block_size < minBlock) {
        if (ZEMRAListAppend(list, chunk.c_str()) < 0) return false;
    }
    while ((*list)->free_bytes >= room + 2 * ListBytesFor(chunk.size())) {
        if (ZEMRAListAppend(list, chunk.c_str()) < 0) return false;
    }
    const int rest = (*list)->free_bytes - room - ListBytesFor(0);
    if (rest < 0 || ZEMRAListAppend(list, std::string(static_cast<size_t>(rest), fill).c_str()) < 0) return false;
    return (*list)->free_bytes == room && (*list)->block_size >= minBlock;
}

inline std::vector<std::string> ListItems(const STR_LIST *list)
{
    std::vector<std::string> items;
    for (int i = 0; i < list->count; ++i) items.emplace_back(list->items[i]);
    return items;
}

// Lowers the soft address-space limit to what the process uses now plus headroom, for its lifetime.
class AddressSpaceLimit {
public:
    explicit AddressSpaceLimit(size_t headroom)
    {
        getrlimit(RLIMIT_AS, &saved_);
        const rlimit tight = {InUse() + headroom, saved_.rlim_max};
        active_ = setrlimit(RLIMIT_AS, &tight) == 0;
    }
    ~AddressSpaceLimit()
    {
        if (active_) setrlimit(RLIMIT_AS, &saved_);
    }
    AddressSpaceLimit(const AddressSpaceLimit &) = delete;
    AddressSpaceLimit &operator=(const AddressSpaceLimit &) = delete;
    bool active() const { return active_; }

private:
    static size_t InUse()
    {
        unsigned long pages = 0;
        if (FILE *f = fopen("/proc/self/statm", "r")) {
            if (fscanf(f, "%lu", &pages) != 1) pages = 0;
            fclose(f);
        }
        return pages * static_cast<size_t>(sysconf(_SC_PAGESIZE));
    }

    rlimit saved_{};
    bool active_ = false;
};

// Runs body in a fresh copy of the test program and expects it to return 0. A plain fork would inherit
// the heap of every test that ran before, and free blocks there could take the list's growth without
// touching the address-space limit. body prints what went wrong to stderr.
template <typename Body>
void InFreshProcess(Body body)
{
    const std::string style = GTEST_FLAG_GET(death_test_style);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(_exit(body()), testing::ExitedWithCode(0), "");
    GTEST_FLAG_SET(death_test_style, style);
}

}  // namespace kest::test
