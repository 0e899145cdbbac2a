#pragma once
// The container every storage lives in: a grid of 1024-byte blocks over one data stream.
//
//   block 0            header (signature, spaces, seven anchor values)
//   block 257g+1       allocation-table block of group g (1, 258, 515, ...)
//   blocks 257g+2 ..   the 256 data blocks of group g
//     257g+257
//
// Block b starts at byte b*1024. The file need not end on a block boundary: it ends where the last
// write ended, and allocated blocks that were never written may lie beyond its end. Storages
// are limited to 2^31 bytes. All integers on disk are 32-bit little-endian.

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "platform/stream.h"
#include "storage/committed_file.h"

namespace vbm::storage {

constexpr int32_t BlockSize = 1024;
constexpr uint32_t BlocksPerGroup = 257;  // one table block + 256 data blocks

// BlockStream: every read and write of the engine goes through it. It keeps the position the engine
// works at. Writes of one transaction (Begin .. End, nested; the outermost End commits) are gathered
// in memory, merged where they meet, and handed to the committed file whole when the transaction
// ends: with a write-ahead log that is one append, and the transaction is atomic. Reads see the
// gathered writes over the committed bytes. A write outside any transaction is a transaction of
// its own.
//
// A commit the committed file refuses either still stands (a caller's stream keeps it in memory and
// tries again later) or is lost (a log that could not be written): then Lost() is true, the stream
// holds the committed state again, and everything the engine built on the lost writes must be
// rebuilt from it.
class BlockStream {
public:
    explicit BlockStream(CommittedFile& committed);

    // The position and size the engine sees (gathered writes included).
    int64_t Position() const { return position_; }
    int64_t Size() const { return size_; }

    uint32_t BlockAtPosition() const { return static_cast<uint32_t>(position_ / BlockSize); }
    // Whole blocks only: a partial last block is not counted.
    uint32_t BlockCount() const { return static_cast<uint32_t>(Size() / BlockSize); }
    void SeekBlock(uint32_t block);
    void SeekInBlock(int32_t offset);
    // Cuts off or extends the stream to exactly `blocks` blocks; bytes cut off read as zeros if the
    // stream grows over them again.
    void SetBlockCount(uint32_t blocks);

    int64_t Read(void* buffer, int64_t count);
    // Reads every request (offset, count) as Read would from there, the file's parts together; the
    // position is left as it was.
    void ReadMany(std::span<ReadRequest> requests);
    int64_t Write(const void* buffer, int64_t count);
    // The writes that follow bring count bytes from the position on, through the blocks of a chain
    // (the table blocks between them kept as they are): the transaction makes room for them at once.
    void ExpectWrites(int64_t count);
    // Whole-buffer forms: a short transfer raises "Stream read error" / "Stream write error".
    void ReadExact(void* buffer, int64_t count);
    void WriteExact(const void* buffer, int64_t count);
    // Copies count bytes from the stream into dest (count <= 0: nothing, result 0).
    int64_t CopyToStream(platform::Stream& dest, int64_t count);
    // Copies count bytes from src into the stream; count 0 copies from src's position to its end.
    int64_t CopyFromStream(platform::Stream& src, int64_t count);

    void Begin() { ++depth_; }
    // Ends one level; the outermost commits and raises what the commit raises.
    void End();
    int Depth() const { return depth_; }
    // The bytes written in the open transaction and not yet handed to the committed file.
    int64_t PendingBytes() const { return pending_.Bytes(); }
    // Bytes handed to Write since the stream was made, however often the same bytes were written:
    // the work of writing, where PendingBytes is what it left.
    int64_t BytesWritten() const { return bytesWritten_; }
    // Ranges kept in the open transaction for the writes made while a KnownChanges lived: merged
    // where they meet or overlap, so bytes written again and again are kept once.
    size_t KnownChangeRanges() const { return changed_.size(); }
    bool Lost() const { return lost_; }
    void ClearLost() { lost_ = false; }

    // A storage opened read-only never writes: every write and size change is refused, with the
    // reason given (a damaged library says what is damaged).
    void SetReadOnly(bool readOnly, std::string reason = {}) {
        readOnly_ = readOnly;
        readOnlyReason_ = std::move(reason);
    }
    bool ReadOnly() const { return readOnly_; }
    void CheckWritable() const;

    // At a commit, gathered writes of a few bytes that the file already holds are left out (a
    // header value set to the value it has), which costs a read of the file per write. Writes made
    // while a KnownChanges lives are known to change bytes (a folder's records from the first one
    // that changed): a gathered range that takes one in is handed over without that read.
    class KnownChanges {
    public:
        explicit KnownChanges(BlockStream& blocks) : blocks_(blocks), was_(blocks.known_) { blocks.known_ = true; }
        ~KnownChanges() { blocks_.known_ = was_; }
        KnownChanges(const KnownChanges&) = delete;
        KnownChanges& operator=(const KnownChanges&) = delete;

    private:
        BlockStream& blocks_;
        bool was_;
    };

private:
    void Commit();
    void DropUnchanged();
    void MergeChanged();

    CommittedFile& committed_;
    int64_t position_ = 0;
    int64_t size_ = 0;
    RangeMap pending_;
    int64_t cutTo_ = NoCut;  // the lowest size the stream was cut to in this transaction
    int depth_ = 0;
    bool readOnly_ = false;
    std::string readOnlyReason_;
    bool lost_ = false;
    int64_t bytesWritten_ = 0;
    bool known_ = false;                              // inside a KnownChanges
    std::vector<std::pair<int64_t, int64_t>> changed_;  // [from, to) written inside one, this transaction
    size_t mergedChanges_ = 0;                          // ranges in changed_ after it was last merged
};

// Byte offset of a block; refuses blocks past the 2^31-byte limit.
int64_t BlockOffset(uint32_t block);

}  // namespace vbm::storage
