#pragma once
// Bytes written at offsets of a file, kept in memory as ranges that never overlap: a write over
// bytes written before replaces them, and ranges that meet or overlap are merged into one. Used for
// the writes a transaction gathers and for the committed writes of the log that the library file
// does not hold yet.

#include <cstdint>
#include <functional>
#include <map>
#include <vector>

namespace vbm::storage {

class RangeMap {
public:
    // Stores count bytes at offset, over whatever the map held there.
    void Write(int64_t offset, const uint8_t* bytes, int64_t count);
    // The next write, at offset, begins writes that go on over about span bytes from there (a large
    // content written run by run): the range it lands in makes room for all of them at once instead
    // of growing step by step, which held the old bytes and the new at each step. Forgotten at the
    // next write, wherever it lands.
    void Expect(int64_t offset, int64_t span) {
        expectAt_ = offset;
        expectSpan_ = span;
    }
    // Every byte at or beyond size is forgotten.
    void Cut(int64_t size);
    // Copies the bytes the map holds inside [offset, offset + count) over out (out[0] is offset).
    void Overlay(uint8_t* out, int64_t offset, int64_t count) const;
    // True when the map holds every byte of [offset, offset + count).
    bool CoversWhole(int64_t offset, int64_t count) const;
    // Takes every range of other over this map's bytes.
    void Merge(const RangeMap& other);
    // The same, taking other's ranges where they touch none of this map's (other is left empty).
    void Merge(RangeMap&& other);

    bool Empty() const { return ranges_.empty(); }
    size_t RangeCount() const { return ranges_.size(); }
    // Bytes held, summed over the ranges.
    int64_t Bytes() const { return bytes_; }
    // The end of the highest range (0 when empty).
    int64_t End() const;
    // Forgets the lowest range.
    void DropFirst();
    // Forgets the range that starts at offset.
    void Erase(int64_t offset);
    void Clear() {
        ranges_.clear();
        bytes_ = 0;
        expectSpan_ = 0;
    }

    // Ranges in address order.
    using Ranges = std::map<int64_t, std::vector<uint8_t>>;
    const Ranges& ranges() const { return ranges_; }

private:
    Ranges ranges_;
    int64_t bytes_ = 0;
    int64_t expectAt_ = 0, expectSpan_ = 0;
};

}  // namespace vbm::storage
