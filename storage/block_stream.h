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

#include <cstdint>

#include "platform/stream.h"

constexpr int32_t BlockSize = 1024;
constexpr uint32_t BlocksPerGroup = 257;  // one table block + 256 data blocks

// TQzStructuredStream: every read and write of the engine goes through it. It keeps no buffer and no
// position of its own: every operation acts at, and moves, the data stream's position.
class TQzStructuredStream {
public:
    explicit TQzStructuredStream(Stream& data) : data_(data) {}

    Stream& Data() { return data_; }

    uint32_t BlockAtPosition();
    // Whole blocks only: a partial last block is not counted.
    uint32_t BlockCount();
    void SeekBlock(uint32_t block);
    void SeekInBlock(int32_t offset);
    // Cuts off or extends the data stream to exactly `blocks` blocks.
    void SetBlockCount(uint32_t blocks);

    int64_t Read(void* buffer, int64_t count) { return data_.Read(buffer, count); }
    int64_t Write(const void* buffer, int64_t count);
    // Whole-buffer forms: a short transfer raises "Stream read error" / "Stream write error".
    void ReadExact(void* buffer, int64_t count);
    void WriteExact(const void* buffer, int64_t count);
    // Copies count bytes from the data stream into dest (count <= 0: nothing, result 0).
    int64_t CopyToStream(Stream& dest, int64_t count);
    // Copies count bytes from src into the data stream; count 0 copies from src's position to its end.
    int64_t CopyFromStream(Stream& src, int64_t count);

    // A storage opened read-only never writes: every write and size change is refused.
    void SetReadOnly(bool readOnly) { readOnly_ = readOnly; }
    bool ReadOnly() const { return readOnly_; }
    void CheckWritable() const;

    // Bytes handed to the data stream by writes so far (for measuring write amplification).
    int64_t BytesWritten() const { return bytesWritten_; }

private:
    Stream& data_;
    bool readOnly_ = false;
    int64_t bytesWritten_ = 0;
};

// Byte offset of a block; refuses blocks past the 2^31-byte limit.
int64_t BlockOffset(uint32_t block);
