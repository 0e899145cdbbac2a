#pragma once
// What the process allocates through new while a counter lives: tests say how much memory an
// operation copied its data through and held at once, in bytes, never by timing it. Linking this
// replaces the global operator new and delete of the test program (they count, then use malloc).

#include <cstdint>

namespace vbm::test_support {

class HeapCounter {
public:
    // Counting starts now: what is held at this moment is the base.
    HeapCounter();
    HeapCounter(const HeapCounter&) = delete;
    HeapCounter& operator=(const HeapCounter&) = delete;

    // False where the allocator cannot tell a block's size (counts then stay 0).
    static bool Available();
    // Bytes allocated since the start, whatever was freed since.
    int64_t Allocated() const;
    // The most held at once since the start, above the base.
    int64_t PeakHeld() const;

private:
    int64_t base_;
    int64_t allocatedAtStart_;
};

}  // namespace vbm::test_support
