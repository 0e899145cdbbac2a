#include "storage/block_stream.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>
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

BlockStream::BlockStream(CommittedFile& committed) : committed_(committed) {
    size_ = committed_.Size();
}

void BlockStream::SeekBlock(uint32_t block) {
    position_ = BlockOffset(block);
}

void BlockStream::SeekInBlock(int32_t offset) {
    position_ = static_cast<int64_t>(BlockAtPosition()) * BlockSize + offset;
}

void BlockStream::SetBlockCount(uint32_t blocks) {
    CheckWritable();
    const int64_t size = BlockOffset(blocks);
    if (size < size_) {
        pending_.Cut(size);
        cutTo_ = std::min(cutTo_, size);
    }
    size_ = size;
    if (depth_ == 0) Commit();
}

void BlockStream::CheckWritable() const {
    if (!readOnly_) return;
    if (!readOnlyReason_.empty()) throw StorageError(StorageErrorKind::Damaged, readOnlyReason_);
    throw StorageError(StorageErrorKind::ReadOnly, "The storage is open read-only and cannot be changed");
}

int64_t BlockStream::Read(void* buffer, int64_t count) {
    // The committed bytes below the lowest cut of this transaction, zeros after them, and the
    // gathered writes over both.
    const OverlayRead plan(count, position_, size_, std::min(committed_.Size(), cutTo_), pending_);
    auto* out = static_cast<uint8_t*>(buffer);
    const int64_t got = plan.fromBase > 0 ? committed_.ReadAt(out, plan.fromBase, position_) : 0;
    const int64_t read = plan.Finish(out, position_, got, pending_);
    position_ += read;
    return read;
}

void BlockStream::ReadMany(std::span<ReadRequest> requests) {
    OverlayRead::Many(requests, size_, std::min(committed_.Size(), cutTo_), pending_,
                      [&](std::span<ReadRequest> base) { committed_.ReadMany(base); });
}

int64_t BlockStream::Write(const void* buffer, int64_t count) {
    CheckWritable();
    if (count <= 0) return 0;
    pending_.Write(position_, static_cast<const uint8_t*>(buffer), count);
    bytesWritten_ += count;
    if (known_) {
        if (!changed_.empty() && changed_.back().second == position_)
            changed_.back().second += count;
        else
            changed_.emplace_back(position_, position_ + count);
        // A transaction that writes the same bytes again and again (a folder written back once for
        // each entry it loses) keeps them once: the list is merged each time it has doubled.
        if (changed_.size() >= 2 * std::max<size_t>(mergedChanges_, 32)) MergeChanged();
    }
    position_ += count;
    size_ = std::max(size_, position_);
    if (depth_ == 0) Commit();
    return count;
}

void BlockStream::ExpectWrites(int64_t count) {
    // A count is a caller's word, not a promise: no more is made room for than can lie below 2 GB.
    count = std::min<int64_t>(count, INT32_MAX - position_);
    if (count <= 0) return;
    // Whole groups and the first and last in part: a table block at most for every 256 data blocks
    // and one more on either side.
    const int64_t tableBlocks = count / ((BlocksPerGroup - 1) * int64_t{BlockSize}) + 2;
    pending_.Expect(position_, count + tableBlocks * BlockSize);
}

void BlockStream::MergeChanged() {
    std::sort(changed_.begin(), changed_.end());
    size_t kept = 0;
    for (const auto& range : changed_) {
        if (kept > 0 && range.first <= changed_[kept - 1].second)
            changed_[kept - 1].second = std::max(changed_[kept - 1].second, range.second);
        else
            changed_[kept++] = range;
    }
    changed_.resize(kept);
    mergedChanges_ = kept;
}

void BlockStream::DropUnchanged() {
    // Small writes of what the file already holds (a header value set to the value it has, the
    // close-time tidying of a tidy library) change nothing: they are not handed over, and a
    // transaction of nothing else costs nothing.
    const int64_t end = std::min(committed_.Size(), cutTo_);
    std::sort(changed_.begin(), changed_.end());
    // Whether [from, to) takes in a write known to change bytes.
    const auto changes = [&](int64_t from, int64_t to) {
        auto it = std::lower_bound(changed_.begin(), changed_.end(), std::pair<int64_t, int64_t>(to, INT64_MIN));
        // Gathered ranges are merged where they meet, so a known write lies inside one of them:
        // the one starting last before `to` is inside this range if any is.
        return it != changed_.begin() && std::prev(it)->second > from;
    };
    std::vector<int64_t> same;
    std::vector<uint8_t> stored;
    for (const auto& [offset, bytes] : pending_.ranges()) {
        const auto size = static_cast<int64_t>(bytes.size());
        if (size > 4096 || offset + size > end || changes(offset, offset + size)) continue;
        stored.resize(bytes.size());
        if (committed_.ReadAt(stored.data(), size, offset) == size && stored == bytes) same.push_back(offset);
    }
    for (const int64_t offset : same) pending_.Erase(offset);
}

void BlockStream::Commit() {
    if (!pending_.Empty()) DropUnchanged();
    changed_.clear();
    mergedChanges_ = 0;
    if (pending_.Empty() && cutTo_ == NoCut && size_ == committed_.Size()) return;
    try {
        committed_.Commit({pending_, cutTo_, size_});
    } catch (...) {
        if (!committed_.KeepsFailedCommits()) {
            lost_ = true;
            size_ = committed_.Size();
        }
        pending_.Clear();
        cutTo_ = NoCut;
        throw;
    }
    pending_.Clear();
    cutTo_ = NoCut;
}

void BlockStream::End() {
    if (--depth_ == 0) Commit();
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
