/*
 * StreamFile keeps each committed transaction in an Overlaid state over a caller's stream, then
 * writes that state straight into the stream. Reads take the stream's bytes below the cut point,
 * zeros up to the size, and unwritten overlay ranges on top. WriteOut truncates first, then writes
 * the overlay's lowest range and drops it, repeating until none are left. Only a range whose write
 * succeeded leaves the overlay, so after a failure the rest stays readable and is retried by the
 * next Commit or Flush.
 */
#include "storage/committed_file.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <memory>
#include <utility>

#include "platform/exceptions.h"

namespace vbm::storage {

void Overlaid::Apply(const TransactionChanges& changes) {
    if (changes.cutTo != NoCut) {
        overlay.Cut(changes.cutTo);
        // Later reads take base bytes only below this point, so bytes cut off read as zeros if the
        // file grows again.
        baseValidEnd = std::min(baseValidEnd, changes.cutTo);
    }
    overlay.Merge(std::move(changes.writes));
    // When the size shrinks, this drops overlay bytes from earlier commits that now lie past the
    // end.
    overlay.Cut(changes.newSize);
    size = changes.newSize;
}

StreamFile::StreamFile(platform::Stream& stream) : stream_(stream) {
    streamSize_ = stream_.Size();
    state_.Reset(streamSize_);
}

int64_t StreamFile::ReadAt(void* buffer, int64_t count, int64_t offset) {
    return state_.Read(buffer, count, offset, streamSize_, [&](uint8_t* out, int64_t n, int64_t at) {
        stream_.SetPosition(at);
        const int64_t got = stream_.Read(out, n);
        // A failed read counts as zero bytes, which Finish then reports as a short read.
        return got < 0 ? 0 : got;
    });
}

void StreamFile::Commit(const TransactionChanges& changes) {
    state_.Apply(changes);
    WriteOut();
}

void StreamFile::Flush() { WriteOut(); }

namespace {
// Once more, whole, when the stream refuses: a passing fault then costs nothing.
template <class F>
void Twice(F&& f) {
    try {
        f();
    } catch (const platform::Exception&) {
        f();
    }
}
}  // namespace

void StreamFile::WriteOut() {
    if (state_.baseValidEnd < streamSize_) {
        Twice([&] { stream_.SetSize(state_.baseValidEnd); });
        streamSize_ = state_.baseValidEnd;
    }
    // This is reached only after a truncation succeeds, so a refused truncation is tried again
    // next time.
    state_.baseValidEnd = NoCut;
    std::unique_ptr<uint8_t[]> joined;  // filled range by range, zeros only in the gaps
    int64_t joinedCapacity = 0;
    while (!state_.overlay.Empty()) {
        const auto& ranges = state_.overlay.ranges();
        const int64_t offset = ranges.begin()->first;
        const uint8_t* bytes = ranges.begin()->second.data();
        int64_t length = static_cast<int64_t>(ranges.begin()->second.size());
        size_t count = 1;
        // Past the stream's end the gaps between ranges read as zeros: ranges there go out joined,
        // zeros between them, in writes of up to a few megabytes (a fresh image is built so).
        if (offset >= streamSize_) {
            auto it = std::next(ranges.begin());
            int64_t end = offset + length;
            // Example: a 10 KB range at the stream's end and the next one 20 KB later are joined,
            // because the gap is within 64 KB; joining stops once the span would pass 4 MB.
            while (it != ranges.end() && it->first - end <= JoinGap &&
                   it->first + static_cast<int64_t>(it->second.size()) - offset <= JoinLimit) {
                end = it->first + static_cast<int64_t>(it->second.size());
                ++it;
                ++count;
            }
            if (count > 1) {
                if (joinedCapacity < end - offset) {
                    // A joined span never exceeds JoinLimit, so one buffer of that size serves
                    // every later join.
                    joinedCapacity = JoinLimit;
                    joined.reset(new uint8_t[static_cast<size_t>(joinedCapacity)]);
                }
                int64_t at = offset;
                for (auto r = ranges.begin(); r != it; ++r) {
                    std::memset(joined.get() + (at - offset), 0, static_cast<size_t>(r->first - at));
                    std::memcpy(joined.get() + (r->first - offset), r->second.data(), r->second.size());
                    at = r->first + static_cast<int64_t>(r->second.size());
                }
                bytes = joined.get();
                length = end - offset;
            }
        }
        Twice([&] {
            stream_.SetPosition(offset);
            stream_.WriteBuffer(bytes, length);
        });
        streamSize_ = std::max(streamSize_, offset + length);
        for (size_t k = 0; k < count; ++k) state_.overlay.DropFirst();
    }
    // Writing beyond the end can leave the stream longer or shorter than the committed size, and
    // this evens it out.
    if (streamSize_ != state_.size) {
        Twice([&] { stream_.SetSize(state_.size); });
        streamSize_ = state_.size;
    }
}

}  // namespace vbm::storage
