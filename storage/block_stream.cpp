#include "storage/block_stream.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/exceptions.h"
#include "platform/text.h"
#include "storage/storage.h"

namespace vbm::storage {

using platform::Exception;
using platform::Format;
using platform::ReadError;
using platform::Stream;
using platform::WriteError;

int64_t BlockOffset(uint32_t block) {
    const int64_t offset = static_cast<int64_t>(block) * BlockSize;
    if (offset > INT32_MAX)
        throw StorageError(StorageErrorKind::Limit,
                           Format("Storage limit reached: block %d lies beyond 2 GB", static_cast<int64_t>(block)));
    return offset;
}

BlockStream::BlockStream(Stream& data) : data_(data) {
    position_ = data_.Position();
    storedSize_ = data_.Size();
}

void BlockStream::SeekBlock(uint32_t block) {
    position_ = BlockOffset(block);
}

void BlockStream::SeekInBlock(int32_t offset) {
    position_ = static_cast<int64_t>(BlockAtPosition()) * BlockSize + offset;
}

void BlockStream::SetBlockCount(uint32_t blocks) {
    CheckWritable();
    Commit();
    const int64_t size = BlockOffset(blocks);
    data_.SetSize(size);
    storedSize_ = size;
}

void BlockStream::CheckWritable() const {
    if (readOnly_)
        throw StorageError(StorageErrorKind::ReadOnly, "The storage is open read-only and cannot be changed");
}

int64_t BlockStream::Read(void* buffer, int64_t count) {
    const int64_t size = Size();
    if (count <= 0 || position_ >= size) return 0;
    count = std::min(count, size - position_);
    auto* out = static_cast<uint8_t*>(buffer);
    // Bytes the data stream holds, then zeros up to the end of what was gathered, then the
    // gathered writes over both.
    const int64_t stored = std::clamp<int64_t>(storedSize_ - position_, 0, count);
    int64_t got = 0;
    if (stored > 0) {
        data_.SetPosition(position_);
        got = data_.Read(out, stored);
        if (got < 0) got = 0;
    }
    if (got == stored && stored < count) std::memset(out + stored, 0, static_cast<size_t>(count - stored));
    const int64_t valid = got == stored ? count : got;
    const int64_t from = position_, to = position_ + valid;
    auto it = pending_.upper_bound(from);
    if (it != pending_.begin()) --it;
    for (; it != pending_.end() && it->first < to; ++it) {
        const int64_t a = std::max(from, it->first);
        const int64_t b = std::min(to, it->first + static_cast<int64_t>(it->second.size()));
        if (a < b) std::memcpy(out + (a - from), it->second.data() + (a - it->first), static_cast<size_t>(b - a));
    }
    position_ += valid;
    return valid;
}

int64_t BlockStream::Write(const void* buffer, int64_t count) {
    CheckWritable();
    if (count <= 0) return 0;
    const auto* in = static_cast<const uint8_t*>(buffer);
    const int64_t a = position_, b = position_ + count;
    // The gathered write that starts at or before a and reaches it, if any.
    auto first = pending_.upper_bound(a);
    if (first != pending_.begin()) {
        auto previous = std::prev(first);
        if (previous->first + static_cast<int64_t>(previous->second.size()) >= a) first = previous;
    }
    auto last = first;
    int64_t start = a, end = b;
    while (last != pending_.end() && last->first <= b) {
        start = std::min(start, last->first);
        end = std::max(end, last->first + static_cast<int64_t>(last->second.size()));
        ++last;
    }
    if (first != pending_.end() && first->first == start && std::next(first) == last) {
        // One range to extend in place (the usual case: appending to what was just written).
        auto& bytes = first->second;
        if (static_cast<int64_t>(bytes.size()) < end - start) bytes.resize(static_cast<size_t>(end - start));
        std::memcpy(bytes.data() + (a - start), in, static_cast<size_t>(count));
    } else {
        std::vector<uint8_t> merged(static_cast<size_t>(end - start));
        for (auto it = first; it != last; ++it)
            std::memcpy(merged.data() + (it->first - start), it->second.data(), it->second.size());
        std::memcpy(merged.data() + (a - start), in, static_cast<size_t>(count));
        pending_.erase(first, last);
        pending_.emplace(start, std::move(merged));
    }
    pendingEnd_ = std::max(pendingEnd_, b);
    position_ = b;
    if (depth_ == 0) Commit();
    return count;
}

void BlockStream::Commit() {
    while (!pending_.empty()) {
        auto it = pending_.begin();
        const auto size = static_cast<int64_t>(it->second.size());
        try {
            data_.SetPosition(it->first);
            data_.WriteBuffer(it->second.data(), size);
        } catch (const Exception&) {
            // Once more, whole: a passing fault then costs nothing. A second refusal is raised and the
            // write stays gathered for the next batch or the close.
            data_.SetPosition(it->first);
            data_.WriteBuffer(it->second.data(), size);
        }
        bytesWritten_ += size;
        storedSize_ = std::max(storedSize_, it->first + size);
        pending_.erase(it);
    }
    pendingEnd_ = 0;
}

void BlockStream::End() {
    if (--depth_ == 0) Commit();
}

void BlockStream::Abort() noexcept {
    if (--depth_ == 0) {
        try {
            Commit();
        } catch (...) {
        }
    }
}

void BlockStream::ReadExact(void* buffer, int64_t count) {
    if (count > 0 && Read(buffer, count) != count) throw ReadError();
}

void BlockStream::WriteExact(const void* buffer, int64_t count) {
    if (count > 0 && Write(buffer, count) != count) throw WriteError();
}

int64_t BlockStream::CopyToStream(Stream& dest, int64_t count) {
    if (count <= 0) return 0;
    std::vector<char> chunk(static_cast<size_t>(std::min<int64_t>(count, 64 * 1024)));
    int64_t left = count;
    while (left > 0) {
        const int64_t n = std::min<int64_t>(left, static_cast<int64_t>(chunk.size()));
        ReadExact(chunk.data(), n);
        dest.WriteBuffer(chunk.data(), n);
        left -= n;
    }
    return count;
}

int64_t BlockStream::CopyFromStream(Stream& src, int64_t count) {
    if (count == 0) count = src.Size() - src.Position();
    if (count <= 0) return 0;
    std::vector<char> chunk(static_cast<size_t>(std::min<int64_t>(count, 64 * 1024)));
    int64_t left = count;
    while (left > 0) {
        const int64_t n = std::min<int64_t>(left, static_cast<int64_t>(chunk.size()));
        src.ReadBuffer(chunk.data(), n);
        WriteExact(chunk.data(), n);
        left -= n;
    }
    return count;
}

}  // namespace vbm::storage
