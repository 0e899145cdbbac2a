#include "storage/chain_stream.h"

#include <algorithm>
#include <cstring>

#include "platform/exceptions.h"
#include "platform/text.h"
#include "storage/folder.h"
#include "storage/storage_impl.h"

namespace vbm::storage {

using platform::Exception;
using platform::Format;
using platform::RangeError;
using platform::ReadError;
using platform::SeekOrigin;

namespace {

// Walks count bytes of a chain from offset inside of block, one run of blocks that follow one
// another on disk at a time: move(first block, offset in it, bytes before the run, bytes of the run).
// A position that fills a block is held at its end; the bytes go on in the next block. block and
// inside follow each run once move has returned, so a run that fails leaves them where it began.
template <class Move>
void ForEachRun(const AllocationTable& table, uint32_t& block, uint32_t& inside, int64_t count, Move&& move) {
    int64_t done = 0;
    while (count > 0) {
        if (inside == static_cast<uint32_t>(BlockSize)) {
            block = table.NextChainBlock(block);
            inside = 0;
        }
        int64_t run = std::min<int64_t>(BlockSize - static_cast<int64_t>(inside), count);
        uint32_t last = block;
        while (run < count) {
            const uint32_t next = table.NextBlock(last);
            if (next != last + 1 || !table.IsDataBlock(next)) break;
            run += std::min<int64_t>(BlockSize, count - run);
            last = next;
        }
        move(block, inside, done, run);
        done += run;
        count -= run;
        inside = static_cast<uint32_t>(inside + run - static_cast<int64_t>(last - block) * BlockSize);
        block = last;
    }
}

}  // namespace

ChainStream::ChainStream(StorageImpl* owner, Folder* folder, std::string fileName, uint32_t firstBlock, uint32_t size,
                         EntryKind kind)
    : owner_(owner),
      kind_(kind),
      size_(static_cast<int32_t>(size)),
      firstBlock_(firstBlock),
      fileName_(std::move(fileName)) {
    // A size beyond 2^31 - 1 or beyond what the table can hold cannot be real.
    if (size > static_cast<uint32_t>(INT32_MAX) ||
        (owner_ != nullptr && BlocksFor(size) > owner_->Table().DataBlockCount()))
        throw StorageError(StorageErrorKind::Damaged, Format("Damaged storage: %s has the impossible size %d",
                                                             Describe(), static_cast<int64_t>(size)));
    if (owner_ != nullptr && !owner_->Table().IsDataBlock(firstBlock))
        throw StorageError(StorageErrorKind::Damaged,
                           Format("Damaged storage: %s starts at block %d, which is not a data block", Describe(),
                                  static_cast<int64_t>(firstBlock)));
    if (owner_ != nullptr) owner_->CheckChain(firstBlock, size, Describe(), kind == EntryKind::Folder);
    ResolvePosition();
    if (owner_ != nullptr) {
        parent_ = owner_->ShareFolder(folder);
        if (kind_ == EntryKind::File && parent_) ++parent_->openFiles_;
    }
}

std::string ChainStream::Describe() const {
    if (!fileName_.empty()) return "entry " + fileName_;
    return kind_ == EntryKind::Folder ? std::string("the root folder") : std::string("the root's attributes");
}

ChainStream::~ChainStream() {
    if (owner_ != nullptr && registered_) owner_->UnregisterStream(this);
    if (kind_ == EntryKind::File && parent_) --parent_->openFiles_;
}

void ChainStream::DetachStorage() {
    if (kind_ == EntryKind::File && parent_) --parent_->openFiles_;
    parent_.Reset();
    owner_ = nullptr;
    OnSizeChanged = nullptr;
}

void ChainStream::CheckAttached() const {
    if (owner_ == nullptr) throw StorageError(StorageErrorKind::NotOpen, "Structured storage is already destroyed");
}

void ChainStream::AttachToFolder(Folder* folder) {
    OnSizeChanged = [folder](ChainStream& stream) { folder->EntrySizeChanged(stream); };
}

void ChainStream::ResolvePosition() {
    if (owner_ == nullptr) return;
    owner_->Table().ResolveOffset(firstBlock_, static_cast<uint32_t>(position_), currentBlock_, blockOffset_);
}

void ChainStream::Resolve(uint32_t offset, uint32_t& block, uint32_t& inside) const {
    // Walking on from the block that holds the current position gives the same block as walking
    // from the first one (that block starts at a multiple of 1024), in fewer steps: also for an
    // offset a little before the position (a folder rewriting its last record, over its terminator).
    // Not for the block's very start: that offset is held as the end of the block before, which a
    // cut there keeps as the chain's last.
    const uint32_t start = static_cast<uint32_t>(position_) - blockOffset_;
    if (offset > start && position_ > 0) {
        try {
            owner_->Table().ResolveOffset(currentBlock_, offset - start, block, inside);
            return;
        } catch (const StorageError&) {
            throw;
        } catch (const Exception&) {
            // A chain too short for the offset: the walk from the first block reports it as such.
        }
    }
    owner_->Table().ResolveOffset(firstBlock_, offset, block, inside);
}

int64_t ChainStream::Seek(int64_t offset, SeekOrigin origin) {
    CheckAttached();
    if (offset < INT32_MIN || offset > INT32_MAX) throw RangeError();
    int64_t p = offset;
    if (origin == SeekOrigin::Current)
        p = position_ + offset;
    else if (origin == SeekOrigin::End)
        p = size_ + offset;
    if (p < 0)
        throw Exception(
            Format("TQzStructuredStorage: Trying to seek before the first byte (%d) in file %s.", p, fileName_));
    if (p > size_)
        throw Exception(Format("TQzStructuredStorage: Trying to seek past the end of file (%d; %d) in file %s.", p,
                               static_cast<int64_t>(size_), fileName_));
    uint32_t block, inside;
    Resolve(static_cast<uint32_t>(p), block, inside);
    position_ = static_cast<int32_t>(p);
    currentBlock_ = block;
    blockOffset_ = inside;
    return p;
}

void ChainStream::SetSize(int64_t newSize) {
    CheckAttached();
    // Sizes are 32-bit signed: a negative size or one past 2^31 - 1 cannot be stored.
    if (newSize < 0 || newSize > INT32_MAX) throw RangeError();
    owner_->InTransaction([&] { SetSize32(static_cast<int32_t>(newSize)); });
}

void ChainStream::SetSize32(int32_t newSize) {
    if (newSize == size_) return;
    // Refused before the table changes: a storage that may not write keeps the chain it has.
    owner_->Blocks().CheckWritable();
    AllocationTable& table = owner_->Table();
    const uint32_t have = BlocksFor(size_);
    const uint32_t want = BlocksFor(newSize);
    if (want < have) {
        uint32_t block, inside;
        Resolve(static_cast<uint32_t>(newSize), block, inside);
        table.TruncateChain(block);
    } else if (want > have) {
        uint32_t block, inside;
        Resolve(static_cast<uint32_t>(size_), block, inside);
        const uint32_t last = block;
        try {
            for (uint32_t i = have; i < want; ++i) block = table.AppendBlock(block);
        } catch (const StorageError&) {
            // The storage cannot grow that far (2 GB): the blocks already linked go back, so the
            // chain keeps the length its size needs.
            table.TruncateChain(last);
            throw;
        }
    }
    FollowSize(newSize);
    // Other streams open on the same file go on from the size its chain now has.
    if (kind_ == EntryKind::File) owner_->FileSizeChanged(*this);
    if (OnSizeChanged) OnSizeChanged(*this);
}

void ChainStream::FollowSize(int32_t newSize) {
    size_ = newSize;
    if (position_ > size_) {
        position_ = size_;
        ResolvePosition();
    }
}

void ChainStream::ReadChunk(BlockStream& blocks, uint8_t* out, int64_t n) {
    const int64_t got = blocks.Read(out, n);
    if (got == n) return;
    // Growing a file links blocks without writing them, so its last blocks may lie beyond the end of
    // the data stream: those bytes read as zeros. A short read anywhere else is a read error.
    if (got < 0 || blocks.Position() < blocks.Size()) throw ReadError();
    std::memset(out + got, 0, static_cast<size_t>(n - got));
}

void ChainStream::PlanRead(uint8_t* out, std::vector<platform::ReadRequest>& requests) const {
    CheckAttached();
    uint32_t block = firstBlock_;
    uint32_t inside = 0;
    ForEachRun(owner_->Table(), block, inside, size_, [&](uint32_t first, uint32_t from, int64_t done, int64_t run) {
        requests.push_back({out + done, run, BlockOffset(first) + from, 0});
    });
}

void ChainStream::FinishPlannedRead(BlockStream& blocks, const platform::ReadRequest& request) {
    if (request.got == request.count) return;
    // As ReadChunk: only the blocks beyond the end of the data stream may come back short, as zeros.
    if (request.got < 0 || request.offset + request.got < blocks.Size()) throw ReadError();
    std::memset(request.buffer + request.got, 0, static_cast<size_t>(request.count - request.got));
}

int64_t ChainStream::Read(void* buffer, int64_t count) {
    CheckAttached();
    if (count <= 0 || position_ >= size_) return 0;
    return Transfer(static_cast<uint8_t*>(buffer), std::min<int64_t>(count, static_cast<int64_t>(size_) - position_),
                    false);
}

int64_t ChainStream::Write(const void* buffer, int64_t count) {
    CheckAttached();
    if (count <= 0) return 0;
    if (position_ + count > INT32_MAX) throw RangeError();
    return owner_->InTransaction([&] {
        if (position_ + count > size_) SetSize32(static_cast<int32_t>(position_ + count));
        return Transfer(const_cast<uint8_t*>(static_cast<const uint8_t*>(buffer)), count, true);
    });
}

int64_t ChainStream::Transfer(uint8_t* data, int64_t count, bool write) {
    BlockStream& blocks = owner_->Blocks();
    // A write of many runs (or the first of many writes) has the block stream make room for all
    // of it at its first run.
    const int64_t expected = std::max(count, expected_);
    if (write) expected_ = std::max<int64_t>(0, expected_ - count);
    ForEachRun(owner_->Table(), currentBlock_, blockOffset_, count,
               [&](uint32_t first, uint32_t from, int64_t done, int64_t run) {
                   blocks.SeekBlock(first);
                   blocks.SeekInBlock(static_cast<int32_t>(from));
                   if (write && run < expected && done == 0) blocks.ExpectWrites(expected);
                   if (write)
                       blocks.WriteExact(data + done, run);
                   else
                       ReadChunk(blocks, data + done, run);
                   position_ += static_cast<int32_t>(run);
               });
    return count;
}

}  // namespace vbm::storage
