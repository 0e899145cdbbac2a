#include "platform/heap.h"

#include <cstdint>
#include <cstdlib>  // defines __GLIBC__ where it is glibc

#if defined(__linux__) && defined(__GLIBC__)
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace vbm::platform {

void PrepareHeapForShortRun() {
#if defined(__linux__) && defined(__GLIBC__)
    constexpr size_t kStep = 32 << 20;
    constexpr uintptr_t kHugePage = 2 << 20;
    // Large blocks stay on the heap too (a block served by its own mapping is faulted in page by
    // page), and freed memory is not handed back while a run lasts.
    mallopt(M_MMAP_THRESHOLD, 256 << 20);
    mallopt(M_TRIM_THRESHOLD, 256 << 20);
    mallopt(M_TOP_PAD, kStep);
    // Grow the heap now by a step, then ask for huge pages over it.
    void* probe = std::malloc(1 << 20);
    if (!probe) return;
    const auto top = reinterpret_cast<uintptr_t>(sbrk(0));
    const uintptr_t begin = (reinterpret_cast<uintptr_t>(probe) + kHugePage - 1) & ~(kHugePage - 1);
    if (top > begin && top - begin >= kHugePage)
        madvise(reinterpret_cast<void*>(begin), (top - begin) & ~(kHugePage - 1), MADV_HUGEPAGE);
    std::free(probe);
#endif
}

}  // namespace vbm::platform
