#pragma once
// ChainStream: a seekable stream over one chain of blocks. Every file, folder and attribute file of
// a storage is read and written through one. It owns no buffer: reads and writes go to the block
// stream (which gathers the writes of one operation), and every change of the size is reported at
// once through OnSizeChanged to whoever keeps that size (the containing folder's entry, or a header
// value).
//
// Invariants, outside a running read or write:
//   * the chain from FirstBlock has blocks(size) blocks: 1 for size 0, ceil(size/1024) otherwise;
//   * (CurrentBlock, BlockOffset) is what ResolveOffset(FirstBlock, position) yields, so a position
//     that is a positive multiple of 1024 is held as offset 1024 of the block it completes;
//   * 0 <= position <= size <= 2^31 - 1.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/read_batch.h"
#include "platform/stream.h"
#include "storage/folder_ref.h"
#include "storage/storage.h"

namespace vbm::storage {

class StorageImpl;
class Folder;

class ChainStream : public platform::Stream {
public:
    // Takes a reference on `folder` (when given) for as long as the stream lives.
    ChainStream(StorageImpl* owner, Folder* folder, std::string fileName, uint32_t firstBlock, uint32_t size,
                EntryKind kind);
    ~ChainStream() override;

    int64_t Read(void* buffer, int64_t count) override;
    int64_t Write(const void* buffer, int64_t count) override;
    int64_t Seek(int64_t offset, platform::SeekOrigin origin) override;
    void SetSize(int64_t newSize) override;

    // The stream's size changes are reported to folder from now on (its holder moves the reference).
    void AttachToFolder(Folder* folder);
    // The transaction makes room for the announced writes at the first one.
    void ExpectWrites(int64_t count) override { expected_ = count; }

    // The reads that bring the whole file, from its start, into out (FileSize() bytes): one request
    // per run of blocks that follow one another on disk, the runs Read makes. Nothing is read and the
    // position stays. FinishPlannedRead checks what came back of them (BlockStream::ReadMany).
    void PlanRead(uint8_t* out, std::vector<platform::ReadRequest>& requests) const;
    static void FinishPlannedRead(class BlockStream& blocks, const platform::ReadRequest& request);

    EntryKind FileKind() const { return kind_; }
    uint32_t FirstBlock() const { return firstBlock_; }
    uint32_t CurrentBlock() const { return currentBlock_; }
    uint32_t CurrentBlockOffset() const { return blockOffset_; }
    int32_t FileSize() const { return size_; }
    int32_t FilePosition() const { return position_; }
    const std::string& FileName() const { return fileName_; }
    void SetFileName(const std::string& name) { fileName_ = name; }
    Folder* ParentFolder() const { return parent_.get(); }
    StorageImpl* Owner() const { return owner_; }

    std::function<void(ChainStream&)> OnSizeChanged;

    // The storage closes (or reloads) while this stream is still open: its folder is given back now,
    // every later call fails and destroying the stream touches nothing.
    void DetachStorage();
    // Another stream on the same file changed its size: this one takes the new size, and a position
    // beyond it moves to the end.
    void FollowSize(int32_t newSize);

protected:
    void CheckAttached() const;
    // "entry NAME", or what the nameless root streams are, for messages.
    std::string Describe() const;

    StorageImpl* owner_;
    FolderRef parent_;

private:
    void ResolvePosition();
    // ResolveOffset for this file's chain, starting from the current block when that is shorter.
    void Resolve(uint32_t offset, uint32_t& block, uint32_t& inside) const;
    void ReadChunk(class BlockStream& blocks, uint8_t* out, int64_t n);
    int64_t Transfer(uint8_t* data, int64_t count, bool write);
    void SetSize32(int32_t newSize);

    friend class StorageImpl;
    bool registered_ = false;  // handed to a caller: the storage tracks it until it is destroyed
    EntryKind kind_;
    uint32_t currentBlock_ = 0;
    uint32_t blockOffset_ = 0;
    int32_t position_ = 0;
    int32_t size_;
    uint32_t firstBlock_;
    int64_t expected_ = 0;  // bytes ExpectWrites announced that have not been written yet
    std::string fileName_;
};

// Number of blocks a chain of `size` bytes has.
inline uint32_t BlocksFor(int64_t size) {
    return size <= 0 ? 1 : static_cast<uint32_t>((size - 1) / 1024 + 1);
}

}  // namespace vbm::storage
