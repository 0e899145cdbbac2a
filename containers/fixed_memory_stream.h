#pragma once
// FixedMemoryStream: a seekable stream over a memory block that somebody else owns. The block's
// size is fixed at creation; the stream never allocates, grows or frees memory, and SetSize does
// nothing. A transfer that does not fit is cut to the bytes that fit.
//
// Seek accepts any position (from the end it moves back: size - offset). A transfer from a
// position outside 0..size moves nothing and returns 0, so no position, negative ones included,
// reaches memory outside the block. Positions are kept as 64-bit values: position + count never
// wraps around.

#include <cstdint>

#include "platform/stream.h"

namespace vbm::containers {

class FixedMemoryStream : public platform::Stream {
public:
    // A negative size is taken as an empty block.
    FixedMemoryStream(void* data, int32_t size);

    int64_t Read(void* buffer, int64_t count) override;
    int64_t Write(const void* buffer, int64_t count) override;
    // Beginning: offset; Current: position + offset; End (or any other value): size - offset.
    // Returns the new position.
    int64_t Seek(int64_t offset, platform::SeekOrigin origin) override;

private:
    // The number of bytes a transfer of count may move from the current position.
    int64_t Fit(int64_t count) const;

    uint8_t* data_;
    int64_t position_ = 0;
    const int32_t size_;
};

}  // namespace vbm::containers
