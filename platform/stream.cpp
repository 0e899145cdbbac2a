/*
 * Default members of Stream, built only on the virtual Read, Write and Seek. Size finds the end by
 * seeking and then restores the position. The whole-buffer transfers turn a short transfer into an
 * exception. CopyFrom moves bytes through those transfers in bounded chunks.
 */
#include "platform/stream.h"

#include <algorithm>
#include <vector>

#include "platform/exceptions.h"

namespace vbm::platform {

void Stream::SetSize(int64_t) {}

int64_t Stream::Size() {
    const int64_t position = Seek(0, SeekOrigin::Current);
    const int64_t size = Seek(0, SeekOrigin::End);
    // Puts the stream back where the caller left it, so asking for the size moves nothing.
    Seek(position, SeekOrigin::Beginning);
    return size;
}

void Stream::ReadBuffer(void* buffer, int64_t count) {
    // A zero or negative count never calls Read and never throws.
    if (count > 0 && Read(buffer, count) != count) throw ReadError();
}

void Stream::WriteBuffer(const void* buffer, int64_t count) {
    if (count > 0 && Write(buffer, count) != count) throw WriteError();
}

int64_t Stream::CopyFrom(Stream& source, int64_t count) {
    // A negative count copies nothing (it would otherwise size the chunk buffer from a negative number).
    if (count < 0) return 0;
    if (count == 0) {
        source.SetPosition(0);
        count = source.Size();
    }
    const int64_t total = count;
    // The chunk holds at most 1 MiB (1 << 20): a 300-byte copy allocates 300 bytes, while a 5 MiB
    // copy reuses one 1 MiB buffer five times.
    std::vector<char> chunk(static_cast<size_t>(std::min<int64_t>(count, 1 << 20)));
    while (count > 0) {
        const int64_t n = std::min<int64_t>(count, static_cast<int64_t>(chunk.size()));
        // A source that ends early raises ReadError here, after the earlier chunks have already
        // been written.
        source.ReadBuffer(chunk.data(), n);
        WriteBuffer(chunk.data(), n);
        count -= n;
    }
    return total;
}

}  // namespace vbm::platform
