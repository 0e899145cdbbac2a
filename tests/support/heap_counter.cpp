/*
 * Replaces the global new and delete with versions that malloc and free while keeping three
 * process-wide totals: bytes held now, the most held at once, and bytes ever allocated. Sizes are
 * usable block sizes, not requested sizes. A HeapCounter snapshots the totals when built and
 * subtracts later; it also resets the shared peak, so building a second counter changes what an
 * earlier one reports.
 */
#include "tests/support/heap_counter.h"

#include <atomic>
#include <cstdlib>
#include <new>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace {

std::atomic<int64_t> held{0};
std::atomic<int64_t> peak{0};
std::atomic<int64_t> allocated{0};

int64_t BlockSize(void* p) {
#if defined(__GLIBC__)
    return static_cast<int64_t>(malloc_usable_size(p));
#else
    (void)p;
    return 0;
#endif
}

void* Allocate(std::size_t size) {
    // A request of 0 still gets a real block, so new returns a distinct non-null pointer.
    void* p = std::malloc(size == 0 ? 1 : size);
    if (p == nullptr) return nullptr;
    const int64_t n = BlockSize(p);
    allocated += n;
    const int64_t now = held += n;
    // Raises peak to now only while now is larger; a failed compare_exchange reloads was, so a
    // racing thread's higher peak is kept.
    for (int64_t was = peak.load(); now > was && !peak.compare_exchange_weak(was, now);) {
    }
    return p;
}

void Release(void* p) {
    if (p == nullptr) return;
    // The size is read before free, while the block is still live.
    held -= BlockSize(p);
    std::free(p);
}

}  // namespace

void* operator new(std::size_t size) {
    void* p = Allocate(size);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}
void* operator new[](std::size_t size) { return operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return Allocate(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return Allocate(size); }
void operator delete(void* p) noexcept { Release(p); }
void operator delete[](void* p) noexcept { Release(p); }
void operator delete(void* p, std::size_t) noexcept { Release(p); }
void operator delete[](void* p, std::size_t) noexcept { Release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { Release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { Release(p); }

namespace vbm::test_support {

HeapCounter::HeapCounter() : base_(held.load()), allocatedAtStart_(allocated.load()) { peak = base_; }

bool HeapCounter::Available() {
#if defined(__GLIBC__)
    return true;
#else
    return false;
#endif
}

int64_t HeapCounter::Allocated() const { return allocated.load() - allocatedAtStart_; }

int64_t HeapCounter::PeakHeld() const { return peak.load() - base_; }

}  // namespace vbm::test_support
