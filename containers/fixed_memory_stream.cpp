#include "containers/fixed_memory_stream.h"

#include <algorithm>
#include <cstring>

#include "platform/exceptions.h"

TQzFixedMemoryStream::TQzFixedMemoryStream(void* data, int32_t size)
    : data_(static_cast<uint8_t*>(data)), size_(std::max<int32_t>(size, 0)) {}

int64_t TQzFixedMemoryStream::Fit(int64_t count) const {
    if (position_ < 0 || position_ >= size_ || count <= 0) return 0;
    return std::min<int64_t>(count, size_ - position_);
}

int64_t TQzFixedMemoryStream::Read(void* buffer, int64_t count) {
    const int64_t n = Fit(count);
    if (n > 0) {
        std::memcpy(buffer, data_ + position_, static_cast<size_t>(n));
        position_ += n;
    }
    return n;
}

int64_t TQzFixedMemoryStream::Write(const void* buffer, int64_t count) {
    const int64_t n = Fit(count);
    if (n > 0) {
        std::memcpy(data_ + position_, buffer, static_cast<size_t>(n));
        position_ += n;
    }
    return n;
}

int64_t TQzFixedMemoryStream::Seek(int64_t offset, int origin) {
    int64_t position = offset;
    // Only a position beyond the 64-bit range is refused; every other one is kept as it is.
    if (origin == soCurrent && __builtin_add_overflow(position_, offset, &position)) throw ERangeError();
    if (origin != soBeginning && origin != soCurrent && __builtin_sub_overflow(int64_t{size_}, offset, &position))
        throw ERangeError();
    position_ = position;
    return position_;
}
