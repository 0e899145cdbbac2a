#pragma once
// The container every storage lives in: a grid of 1024-byte blocks over one data stream.
//
//   block 0            header (signature, spaces, seven anchor values)
//   block 257g+1       allocation-table block of group g (1, 258, 515, ...)
//   blocks 257g+2 ..   the 256 data blocks of group g
//     257g+257
//
// Block b starts at byte b*1024. The data stream need not end on a block boundary: it ends where the
// last write ended, and allocated blocks that were never written may lie beyond its end. Storages
// are limited to 2^31 bytes. All integers on disk are 32-bit little-endian.

#include <algorithm>
#include <cstdint>
#include <map>
#include <type_traits>
#include <vector>

#include "platform/stream.h"

namespace vbm::storage {

constexpr int32_t BlockSize = 1024;
constexpr uint32_t BlocksPerGroup = 257;  // one table block + 256 data blocks

// BlockStream: every read and write of the engine goes through it. It keeps the position the engine
// works at. Inside a batch (Begin .. End, one public operation) writes are gathered in memory,
// merged where they meet, and handed to the data stream when the batch ends, in address order: the
// data stream then holds exactly the bytes (and the length) that writing each piece at once would
// have left, with far fewer calls. Reads see the gathered writes. Outside a batch every write goes
// to the data stream at once. A write the data stream refuses stays gathered, and is tried again
// with the next batch or when the storage closes.
class BlockStream {
public:
    explicit BlockStream(platform::Stream& data);

    platform::Stream& Data() { return data_; }

    // The position and size the engine sees (gathered writes included).
    int64_t Position() const { return position_; }
    int64_t Size() const { return std::max(storedSize_, pendingEnd_); }

    uint32_t BlockAtPosition() const { return static_cast<uint32_t>(position_ / BlockSize); }
    // Whole blocks only: a partial last block is not counted.
    uint32_t BlockCount() const { return static_cast<uint32_t>(Size() / BlockSize); }
    void SeekBlock(uint32_t block);
    void SeekInBlock(int32_t offset);
    // Cuts off or extends the data stream to exactly `blocks` blocks (gathered writes go first).
    void SetBlockCount(uint32_t blocks);

    int64_t Read(void* buffer, int64_t count);
    int64_t Write(const void* buffer, int64_t count);
    // Whole-buffer forms: a short transfer raises "Stream read error" / "Stream write error".
    void ReadExact(void* buffer, int64_t count);
    void WriteExact(const void* buffer, int64_t count);
    // Copies count bytes from the data stream into dest (count <= 0: nothing, result 0).
    int64_t CopyToStream(platform::Stream& dest, int64_t count);
    // Copies count bytes from src into the data stream; count 0 copies from src's position to its end.
    int64_t CopyFromStream(platform::Stream& src, int64_t count);

    void Begin() { ++depth_; }
    void End();
    // Ends a batch that an error interrupts: what was gathered is still written, an error doing so
    // is not raised over the first one.
    void Abort() noexcept;
    // Hands every gathered write to the data stream.
    void Commit();

    // A storage opened read-only never writes: every write and size change is refused.
    void SetReadOnly(bool readOnly) { readOnly_ = readOnly; }
    bool ReadOnly() const { return readOnly_; }
    void CheckWritable() const;

    // Bytes handed to the data stream so far (for measuring write amplification).
    int64_t BytesWritten() const { return bytesWritten_; }

private:
    platform::Stream& data_;
    int64_t position_ = 0;
    int64_t storedSize_ = 0;  // the data stream's own size
    int64_t pendingEnd_ = 0;  // end of the highest gathered write
    std::map<int64_t, std::vector<uint8_t>> pending_;
    int depth_ = 0;
    bool readOnly_ = false;
    int64_t bytesWritten_ = 0;
};

// Runs one public operation as a batch of writes on `blocks` (none: just runs it).
template <class F>
auto Batched(BlockStream* blocks, F&& f) -> decltype(f()) {
    if (blocks == nullptr) return f();
    blocks->Begin();
    if constexpr (std::is_void_v<decltype(f())>) {
        try {
            f();
        } catch (...) {
            blocks->Abort();
            throw;
        }
        blocks->End();  // a refused write raises here, with the batch already ended
    } else {
        auto result = [&] {
            try {
                return f();
            } catch (...) {
                blocks->Abort();
                throw;
            }
        }();
        blocks->End();
        return result;
    }
}

// Byte offset of a block; refuses blocks past the 2^31-byte limit.
int64_t BlockOffset(uint32_t block);

}  // namespace vbm::storage
