#pragma once
// A stream that passes everything to another stream and counts what is written through it, so the
// benchmark sees exactly the bytes the engine puts into its data stream (write amplification).

#include <cstdint>

#include "platform/stream.h"

class CountingStream : public vbm::platform::Stream {
public:
    explicit CountingStream(vbm::platform::Stream& inner) : inner_(inner) {}

    int64_t Read(void* buffer, int64_t count) override { return inner_.Read(buffer, count); }
    int64_t Write(const void* buffer, int64_t count) override {
        const int64_t written = inner_.Write(buffer, count);
        bytesWritten_ += written > 0 ? written : 0;
        ++writeCalls_;
        return written;
    }
    int64_t Seek(int64_t offset, vbm::platform::SeekOrigin origin) override { return inner_.Seek(offset, origin); }
    void SetSize(int64_t newSize) override { inner_.SetSize(newSize); }
    void Flush() override {
        ++flushes_;
        inner_.Flush();
    }

    int64_t BytesWritten() const { return bytesWritten_; }
    int64_t WriteCalls() const { return writeCalls_; }
    int64_t Flushes() const { return flushes_; }

private:
    vbm::platform::Stream& inner_;
    int64_t bytesWritten_ = 0;
    int64_t writeCalls_ = 0;
    int64_t flushes_ = 0;
};
