#pragma once
// Seekable byte streams: the abstraction every reader and writer of the engine works on.

#include <cstdint>

namespace vbm::platform {

enum class SeekOrigin : int { Beginning = 0, Current = 1, End = 2 };

class Stream {
public:
    virtual ~Stream() = default;
    Stream() = default;
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;

    // Plain transfers: return the number of bytes moved; a short transfer is no error.
    virtual int64_t Read(void* buffer, int64_t count) = 0;
    virtual int64_t Write(const void* buffer, int64_t count) = 0;
    // Returns the new position.
    virtual int64_t Seek(int64_t offset, SeekOrigin origin) = 0;
    // Cuts off or extends the stream. Streams of a fixed size ignore it.
    virtual void SetSize(int64_t newSize);
    // Pushes buffered bytes to durable storage where the stream has any; nothing by default.
    virtual void Flush() {}
    // The writes that follow bring about count bytes in all, front to back (a content copied a piece
    // at a time): a stream that holds what is written makes room for all of it at once instead of
    // growing step by step. Nothing by default.
    virtual void ExpectWrites(int64_t) {}

    int64_t Position() { return Seek(0, SeekOrigin::Current); }
    void SetPosition(int64_t position) { Seek(position, SeekOrigin::Beginning); }
    // The size is found by seeking to the end and back, so streams that resolve positions on
    // every seek see the query as three seeks.
    int64_t Size();

    // Whole-buffer transfers: a short transfer raises "Stream read error" / "Stream write error".
    void ReadBuffer(void* buffer, int64_t count);
    void WriteBuffer(const void* buffer, int64_t count);

    // Copies count bytes from source at its position into this stream at its position; with
    // count 0 the source is first moved to 0 and copied whole; a negative count copies nothing.
    // Returns the bytes copied.
    int64_t CopyFrom(Stream& source, int64_t count);
};

}  // namespace vbm::platform
