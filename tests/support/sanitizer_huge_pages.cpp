// Linked into the appliance test program of the sanitizer build only. Each appliance test is a
// process of its own that builds and reads back several 8 MiB flash images; the normal build takes
// them in huge pages (glibc.malloc.hugetlb, set by CTest), but the sanitizer's allocator ignores that
// setting and maps every large block anew, so that each image costs two thousand page faults. This
// asks for huge pages on each large block the moment the allocator hands it out, before the test
// writes it. Only where the memory comes from changes: every check of the sanitizers stays.
#include <sys/mman.h>

#include <cstddef>
#include <cstdint>

// The sanitizer runtime's own interface (sanitizer/allocator_interface.h, which this compiler's
// packages do not ship).
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void *, size_t),
                                                         void (*free_hook)(const volatile void *));

namespace {

constexpr uintptr_t kHugePage = 2u << 20;

void AskHugePages(const volatile void *block, size_t size)
{
    if (size < kHugePage) return;
    const auto start = reinterpret_cast<uintptr_t>(block);
    const uintptr_t first = (start + kHugePage - 1) & ~(kHugePage - 1);
    const uintptr_t end = (start + size) & ~(kHugePage - 1);
    // Advice only: where the kernel has no huge page to give, the block is faulted in as before.
    if (end > first) madvise(reinterpret_cast<void *>(first), end - first, MADV_HUGEPAGE);
}

void NoteFree(const volatile void *) {}

const int kInstalled = __sanitizer_install_malloc_and_free_hooks(AskHugePages, NoteFree);

}  // namespace
