/*
 * Lets a caller-owned block be read and written as a stream: Read and Write both ask Fit how many
 * bytes the position allows, copy them with memcpy and advance the position, while Seek only
 * computes a new position.
 */
#include "containers/fixed_memory_stream.h"

#include <algorithm>
#include <cstring>

#include "platform/exceptions.h"

namespace vbm::containers {

using platform::RangeError;
using platform::SeekOrigin;

FixedMemoryStream::FixedMemoryStream(void* data, int32_t size)
    : data_(static_cast<uint8_t*>(data)), size_(std::max<int32_t>(size, 0)) {}

int64_t FixedMemoryStream::Fit(int64_t count) const {
    // Example: size 10, position 8, count 5 gives 2; at position 10 or beyond it gives 0.
    if (position_ < 0 || position_ >= size_ || count <= 0) return 0;
    return std::min<int64_t>(count, size_ - position_);
}

int64_t FixedMemoryStream::Read(void* buffer, int64_t count) {
    const int64_t n = Fit(count);
    if (n > 0) {
        std::memcpy(buffer, data_ + position_, static_cast<size_t>(n));
        position_ += n;
    }
    return n;
}

int64_t FixedMemoryStream::Write(const void* buffer, int64_t count) {
    const int64_t n = Fit(count);
    if (n > 0) {
        std::memcpy(data_ + position_, buffer, static_cast<size_t>(n));
        position_ += n;
    }
    return n;
}

int64_t FixedMemoryStream::Seek(int64_t offset, SeekOrigin origin) {
    int64_t position = offset;
    // Only a position beyond the 64-bit range is refused; every other one is kept as it is.
    if (origin == SeekOrigin::Current && __builtin_add_overflow(position_, offset, &position)) throw RangeError();
    // End, or any other origin: size 10 with Seek(3, End) gives 7, and Seek(-5, End) gives 15,
    // where later transfers move nothing.
    if (origin != SeekOrigin::Beginning && origin != SeekOrigin::Current &&
        __builtin_sub_overflow(int64_t{size_}, offset, &position))
        throw RangeError();
    position_ = position;
    return position_;
}

}  // namespace vbm::containers
