#include "storage/block_stream.h"

#include <algorithm>
#include <vector>

#include "platform/exceptions.h"
#include "platform/text.h"
#include "storage/structured_storage.h"

int64_t BlockOffset(uint32_t block) {
    const int64_t offset = static_cast<int64_t>(block) * BlockSize;
    if (offset > INT32_MAX)
        throw EQzStructuredStorage(Format("Storage limit reached: block %d lies beyond 2 GB", static_cast<int64_t>(block)));
    return offset;
}

uint32_t TQzStructuredStream::BlockAtPosition() { return static_cast<uint32_t>(data_.Position() / BlockSize); }

uint32_t TQzStructuredStream::BlockCount() { return static_cast<uint32_t>(data_.Size() / BlockSize); }

void TQzStructuredStream::SeekBlock(uint32_t block) { data_.SetPosition(BlockOffset(block)); }

void TQzStructuredStream::SeekInBlock(int32_t offset) {
    data_.SetPosition(static_cast<int64_t>(BlockAtPosition()) * BlockSize + offset);
}

void TQzStructuredStream::SetBlockCount(uint32_t blocks) {
    CheckWritable();
    data_.SetSize(BlockOffset(blocks));
}

void TQzStructuredStream::CheckWritable() const {
    if (readOnly_) throw EQzStructuredStorage("The storage is open read-only and cannot be changed");
}

int64_t TQzStructuredStream::Write(const void* buffer, int64_t count) {
    CheckWritable();
    const int64_t n = data_.Write(buffer, count);
    if (n > 0) bytesWritten_ += n;
    return n;
}

void TQzStructuredStream::ReadExact(void* buffer, int64_t count) {
    if (count > 0 && data_.Read(buffer, count) != count) throw EReadError();
}

void TQzStructuredStream::WriteExact(const void* buffer, int64_t count) {
    if (count > 0 && Write(buffer, count) != count) throw EWriteError();
}

int64_t TQzStructuredStream::CopyToStream(Stream& dest, int64_t count) {
    if (count <= 0) return 0;
    std::vector<char> chunk(static_cast<size_t>(std::min<int64_t>(count, 64 * 1024)));
    int64_t left = count;
    while (left > 0) {
        const int64_t n = std::min<int64_t>(left, static_cast<int64_t>(chunk.size()));
        ReadExact(chunk.data(), n);
        dest.WriteBuffer(chunk.data(), n);
        left -= n;
    }
    return count;
}

int64_t TQzStructuredStream::CopyFromStream(Stream& src, int64_t count) {
    if (count == 0) count = src.Size() - src.Position();
    if (count <= 0) return 0;
    std::vector<char> chunk(static_cast<size_t>(std::min<int64_t>(count, 64 * 1024)));
    int64_t left = count;
    while (left > 0) {
        const int64_t n = std::min<int64_t>(left, static_cast<int64_t>(chunk.size()));
        src.ReadBuffer(chunk.data(), n);
        WriteExact(chunk.data(), n);
        left -= n;
    }
    return count;
}
