/*
 * A stream over a byte vector it owns, with a position that may pass the end: reads there return 0
 * and writes there grow the vector.
 */
#include "platform/memory_stream.h"

#include <algorithm>
#include <cstring>

#include "platform/exceptions.h"

namespace vbm::platform {

int64_t MemoryStream::Read(void* buffer, int64_t count) {
    const int64_t size = static_cast<int64_t>(data_.size());
    if (count <= 0 || position_ >= size) return 0;
    const int64_t n = std::min(count, size - position_);
    std::memcpy(buffer, data_.data() + position_, static_cast<size_t>(n));
    position_ += n;
    return n;
}

int64_t MemoryStream::Write(const void* buffer, int64_t count) {
    if (count <= 0) return 0;
    const int64_t end = position_ + count;
    // resize fills the bytes between the old end and the position with zeros. Example: size 4,
    // position 10 and count 2 give size 12, with bytes 4 to 9 zero.
    if (end > static_cast<int64_t>(data_.size())) data_.resize(static_cast<size_t>(end));
    std::memcpy(data_.data() + position_, buffer, static_cast<size_t>(count));
    position_ = end;
    return count;
}

int64_t MemoryStream::Seek(int64_t offset, SeekOrigin origin) {
    int64_t p = offset;
    if (origin == SeekOrigin::Current)
        p = position_ + offset;
    else if (origin == SeekOrigin::End)
        p = static_cast<int64_t>(data_.size()) + offset;
    if (p < 0) throw Exception("Seek before the start of a memory stream");
    position_ = p;
    return p;
}

void MemoryStream::SetSize(int64_t newSize) {
    if (newSize < 0) throw RangeError();
    data_.resize(static_cast<size_t>(newSize));
    // The position is clamped so it never stays past a cut-off end.
    position_ = std::min<int64_t>(position_, newSize);
}

}  // namespace vbm::platform
