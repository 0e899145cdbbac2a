#include "storage/range_map.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace vbm::storage {

namespace {

// Makes range size bytes long, with room for `room` bytes when it has to move (and at least twice
// the room it had, so that a range growing step by step moves a bounded number of times).
void Grow(std::vector<uint8_t>& range, int64_t size, int64_t room) {
    if (static_cast<int64_t>(range.size()) >= size) return;
    if (static_cast<size_t>(size) > range.capacity())
        range.reserve(std::max<size_t>({static_cast<size_t>(size), static_cast<size_t>(room), 2 * range.capacity()}));
    range.resize(static_cast<size_t>(size));
}

}  // namespace

void RangeMap::Write(int64_t offset, const uint8_t* bytes, int64_t count) {
    if (count <= 0) return;
    const int64_t span = offset == expectAt_ ? expectSpan_ : 0;
    expectSpan_ = 0;
    const int64_t a = offset, b = offset + count;
    // The first range that starts at or before a and reaches it, else the first one after a.
    auto first = ranges_.upper_bound(a);
    if (first != ranges_.begin()) {
        auto previous = std::prev(first);
        if (previous->first + static_cast<int64_t>(previous->second.size()) >= a) first = previous;
    }
    auto last = first;
    int64_t start = a, end = b;
    while (last != ranges_.end() && last->first <= b) {
        start = std::min(start, last->first);
        end = std::max(end, last->first + static_cast<int64_t>(last->second.size()));
        ++last;
    }
    if (first != ranges_.end() && first->first == start) {
        // The range the span starts with takes in the new bytes and the ranges they join where it
        // lies: a content written a run of blocks at a time grows one range that meets the table
        // block after each run, and copying that range whole at every run made a large content cost
        // its size squared.
        auto& range = first->second;
        bytes_ -= static_cast<int64_t>(range.size());
        Grow(range, end - start, a - start + span);
        for (auto it = std::next(first); it != last; ++it) {
            std::memcpy(range.data() + (it->first - start), it->second.data(), it->second.size());
            bytes_ -= static_cast<int64_t>(it->second.size());
        }
        std::memcpy(range.data() + (a - start), bytes, static_cast<size_t>(count));
        bytes_ += static_cast<int64_t>(range.size());
        ranges_.erase(std::next(first), last);
        return;
    }
    std::vector<uint8_t> merged;
    Grow(merged, end - start, a - start + span);
    for (auto it = first; it != last; ++it) {
        std::memcpy(merged.data() + (it->first - start), it->second.data(), it->second.size());
        bytes_ -= static_cast<int64_t>(it->second.size());
    }
    std::memcpy(merged.data() + (a - start), bytes, static_cast<size_t>(count));
    ranges_.erase(first, last);
    bytes_ += end - start;
    ranges_.emplace(start, std::move(merged));
}

void RangeMap::Cut(int64_t size) {
    auto it = ranges_.lower_bound(size);
    if (it != ranges_.begin()) {
        auto previous = std::prev(it);
        const int64_t end = previous->first + static_cast<int64_t>(previous->second.size());
        if (end > size) {
            bytes_ -= end - size;
            previous->second.resize(static_cast<size_t>(size - previous->first));
        }
    }
    for (auto drop = it; drop != ranges_.end(); ++drop) bytes_ -= static_cast<int64_t>(drop->second.size());
    ranges_.erase(it, ranges_.end());
}

void RangeMap::Overlay(uint8_t* out, int64_t offset, int64_t count) const {
    if (count <= 0 || ranges_.empty()) return;
    const int64_t to = offset + count;
    auto it = ranges_.upper_bound(offset);
    if (it != ranges_.begin()) --it;
    for (; it != ranges_.end() && it->first < to; ++it) {
        const int64_t a = std::max(offset, it->first);
        const int64_t b = std::min(to, it->first + static_cast<int64_t>(it->second.size()));
        if (a < b) std::memcpy(out + (a - offset), it->second.data() + (a - it->first), static_cast<size_t>(b - a));
    }
}

bool RangeMap::CoversWhole(int64_t offset, int64_t count) const {
    auto it = ranges_.upper_bound(offset);
    if (it == ranges_.begin()) return false;
    --it;
    return it->first + static_cast<int64_t>(it->second.size()) >= offset + count;
}

void RangeMap::Merge(const RangeMap& other) {
    for (const auto& [offset, bytes] : other.ranges_)
        Write(offset, bytes.data(), static_cast<int64_t>(bytes.size()));
}

void RangeMap::Merge(RangeMap&& other) {
    if (ranges_.empty()) {
        ranges_.swap(other.ranges_);
        std::swap(bytes_, other.bytes_);
        other.Clear();
        return;
    }
    for (auto& [offset, bytes] : other.ranges_) {
        const int64_t end = offset + static_cast<int64_t>(bytes.size());
        // Ranges that touch are kept joined: only a range with a gap on both sides moves in as it is.
        auto next = ranges_.lower_bound(offset);
        const bool touchesNext = next != ranges_.end() && next->first <= end;
        bool touchesPrevious = false;
        if (next != ranges_.begin()) {
            const auto previous = std::prev(next);
            touchesPrevious = previous->first + static_cast<int64_t>(previous->second.size()) >= offset;
        }
        if (!bytes.empty() && !touchesNext && !touchesPrevious) {
            bytes_ += static_cast<int64_t>(bytes.size());
            ranges_.emplace_hint(next, offset, std::move(bytes));
        } else {
            Write(offset, bytes.data(), static_cast<int64_t>(bytes.size()));
        }
    }
    other.Clear();
}

void RangeMap::DropFirst() {
    if (ranges_.empty()) return;
    bytes_ -= static_cast<int64_t>(ranges_.begin()->second.size());
    ranges_.erase(ranges_.begin());
}

void RangeMap::Erase(int64_t offset) {
    auto it = ranges_.find(offset);
    if (it == ranges_.end()) return;
    bytes_ -= static_cast<int64_t>(it->second.size());
    ranges_.erase(it);
}

int64_t RangeMap::End() const {
    if (ranges_.empty()) return 0;
    const auto& last = *ranges_.rbegin();
    return last.first + static_cast<int64_t>(last.second.size());
}

}  // namespace vbm::storage
