#include "storage/committed_file.h"

#include "platform/exceptions.h"

namespace vbm::storage {

void Overlaid::Apply(const TransactionChanges& changes) {
    if (changes.cutTo != NoCut) {
        overlay.Cut(changes.cutTo);
        baseValidEnd = std::min(baseValidEnd, changes.cutTo);
    }
    overlay.Merge(changes.writes);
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
    state_.baseValidEnd = NoCut;
    while (!state_.overlay.Empty()) {
        const auto& range = *state_.overlay.ranges().begin();
        const int64_t offset = range.first;
        const std::vector<uint8_t>& bytes = range.second;
        Twice([&] {
            stream_.SetPosition(offset);
            stream_.WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
        });
        streamSize_ = std::max(streamSize_, offset + static_cast<int64_t>(bytes.size()));
        state_.overlay.DropFirst();
    }
    if (streamSize_ != state_.size) {
        Twice([&] { stream_.SetSize(state_.size); });
        streamSize_ = state_.size;
    }
}

}  // namespace vbm::storage
