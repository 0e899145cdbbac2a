#pragma once
// The bytes a library holds as of its last committed transaction, and where a transaction's writes
// go when it commits. The block stream reads through it and hands it each transaction whole.
//
// A transaction is applied as: cut the file to cutTo (when it was cut during the transaction, bytes
// beyond that point are gone and read as zeros if the file grows again), write every range, then
// set the size to newSize. Every range lies below newSize.
//
// Two kinds exist: a library file with its write-ahead log (storage/write_ahead_log.h), where a
// transaction is atomic under a killed process and a power cut, and a caller's stream, which has no
// log: its transactions are written straight into it, and a crash in the middle of one leaves what
// was written so far.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <span>
#include <vector>

#include "platform/read_batch.h"
#include "platform/stream.h"
#include "storage/range_map.h"

namespace vbm::storage {

constexpr int64_t NoCut = std::numeric_limits<int64_t>::max();

struct TransactionChanges {
    RangeMap& writes;  // a committed file may take its ranges (the caller clears it after the commit)
    int64_t cutTo = NoCut;
    int64_t newSize = 0;
};

using platform::ReadRequest;

class CommittedFile {
public:
    virtual ~CommittedFile() = default;

    virtual int64_t Size() const = 0;
    // Up to count bytes at offset; fewer only at Size. Bytes never written inside the size read as 0.
    virtual int64_t ReadAt(void* buffer, int64_t count, int64_t offset) = 0;
    // Every request as ReadAt reads it (got: the bytes read); a kind may serve them together.
    virtual void ReadMany(std::span<ReadRequest> requests) {
        for (ReadRequest& r : requests) r.got = ReadAt(r.buffer, r.count, r.offset);
    }
    // Makes the changes part of the committed state, or raises. Whether a failed commit still counts
    // is KeepsFailedCommits: when it does not, the committed state is what it was before the call.
    virtual void Commit(const TransactionChanges& changes) = 0;
    virtual bool KeepsFailedCommits() const = 0;
    // Hands everything committed to durable storage where the kind has any (the close).
    virtual void Flush() = 0;
};

// Bytes over a base with an overlay (the committed file's writes over the file, a transaction's over
// the committed file): what lies below the base's end comes from the base, zeros up to the size, and
// the overlay's ranges over both. A read is planned (how much the base must give), the base read,
// and the read finished; a batch plans every read, reads the base's parts together and finishes each.
struct OverlayRead {
    int64_t deliver = 0;   // bytes the read gives when the base gives all it is asked for
    int64_t fromBase = 0;  // bytes to read from the base first

    OverlayRead(int64_t count, int64_t offset, int64_t size, int64_t baseEnd, const RangeMap& overlay) {
        if (count <= 0 || offset >= size) return;
        deliver = std::min(count, size - offset);
        fromBase = std::clamp<int64_t>(baseEnd - offset, 0, deliver);
        if (fromBase > 0 && overlay.CoversWhole(offset, fromBase)) fromBase = 0;
    }
    // The result, given what the base gave.
    int64_t Finish(uint8_t* out, int64_t offset, int64_t gotFromBase, const RangeMap& overlay) const {
        if (gotFromBase < fromBase) {
            // The base holds less than it did when it was last looked at: a short read, reported as such.
            overlay.Overlay(out, offset, gotFromBase);
            return gotFromBase;
        }
        if (fromBase < deliver) std::memset(out + fromBase, 0, static_cast<size_t>(deliver - fromBase));
        overlay.Overlay(out, offset, deliver);
        return deliver;
    }
    // Reads the requests, the base's parts through readBase(span<ReadRequest>) at once.
    template <class ReadBaseMany>
    static void Many(std::span<ReadRequest> requests, int64_t size, int64_t baseEnd, const RangeMap& overlay,
                     ReadBaseMany&& readBase) {
        std::vector<OverlayRead> plans;
        std::vector<ReadRequest> base;
        plans.reserve(requests.size());
        for (const ReadRequest& r : requests) {
            plans.emplace_back(r.count, r.offset, size, baseEnd, overlay);
            if (plans.back().fromBase > 0) base.push_back({r.buffer, plans.back().fromBase, r.offset, 0});
        }
        if (!base.empty()) readBase(std::span<ReadRequest>(base));
        size_t next = 0;
        for (size_t i = 0; i < requests.size(); ++i) {
            const int64_t got = plans[i].fromBase > 0 ? base[next++].got : 0;
            requests[i].got = plans[i].Finish(requests[i].buffer, requests[i].offset, got, overlay);
        }
    }
};

// Committed writes the file below does not hold yet, over it.
struct Overlaid {
    RangeMap overlay;
    int64_t baseValidEnd = NoCut;  // the base's bytes at and beyond this were cut off
    int64_t size = 0;

    void Apply(const TransactionChanges& changes);
    void Reset(int64_t baseSize) {
        overlay.Clear();
        baseValidEnd = NoCut;
        size = baseSize;
    }
    template <class ReadBase>
    int64_t Read(void* buffer, int64_t count, int64_t offset, int64_t baseSize, ReadBase&& readBase) const;
    template <class ReadBaseMany>
    void ReadMany(std::span<ReadRequest> requests, int64_t baseSize, ReadBaseMany&& readBase) const {
        OverlayRead::Many(requests, size, std::min(baseSize, baseValidEnd), overlay, readBase);
    }
};

// A caller's stream without a log. A commit writes straight into the stream; a write the stream
// refuses is tried once more at once, and what still fails stays in memory (reads see it) and is
// tried again with the next commit and at the close.
class StreamFile final : public CommittedFile {
public:
    explicit StreamFile(platform::Stream& stream);

    int64_t Size() const override { return state_.size; }
    int64_t ReadAt(void* buffer, int64_t count, int64_t offset) override;
    void Commit(const TransactionChanges& changes) override;
    bool KeepsFailedCommits() const override { return true; }
    void Flush() override;

private:
    static constexpr int64_t JoinGap = 64 * 1024;
    static constexpr int64_t JoinLimit = 4 << 20;

    void WriteOut();

    platform::Stream& stream_;
    int64_t streamSize_ = 0;
    Overlaid state_;
};

template <class ReadBase>
int64_t Overlaid::Read(void* buffer, int64_t count, int64_t offset, int64_t baseSize, ReadBase&& readBase) const {
    const OverlayRead plan(count, offset, size, std::min(baseSize, baseValidEnd), overlay);
    auto* out = static_cast<uint8_t*>(buffer);
    const int64_t got = plan.fromBase > 0 ? readBase(out, plan.fromBase, offset) : 0;
    return plan.Finish(out, offset, got, overlay);
}

}  // namespace vbm::storage
