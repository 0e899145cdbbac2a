/*
 * Checks MemoryStream and the whole-buffer helpers on the Stream base: ReadBuffer, WriteBuffer and
 * CopyFrom. Each call either moves every byte asked for or throws ReadError or WriteError.
 * ShortWriteStream stands in for a full disk by letting writes come back short. Bytes turns
 * literal text into the byte vectors that MemoryStream::Bytes is compared with.
 */
#include "platform/stream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "platform/exceptions.h"
#include "platform/memory_stream.h"

using namespace vbm::platform;

namespace {

// A memory stream that takes at most `room` bytes in all: the shape of a full disk.
class ShortWriteStream : public MemoryStream {
public:
    explicit ShortWriteStream(int64_t room) : room_(room) {}
    // Passes on at most the bytes still in room_ and returns MemoryStream's count for that shorter
    // write. For example, with room 3 a write of 4 stores "abc" and returns 3. Every later write
    // returns 0.
    int64_t Write(const void* buffer, int64_t count) override {
        const int64_t n = std::min(count, room_);
        room_ -= n;
        return MemoryStream::Write(buffer, n);
    }

private:
    int64_t room_;
};

std::vector<uint8_t> Bytes(const std::string& text) {
    return {text.begin(), text.end()};
}

}  // namespace

// The stream holds "hello" and its position is 5 at the end of it.
TEST(MemoryStream, ReadWriteSeekAndSize) {
    MemoryStream stream;
    stream.WriteBuffer("hello", 5);
    EXPECT_EQ(stream.Size(), 5);
    EXPECT_EQ(stream.Position(), 5);

    // Going back 3 from position 5 gives position 2, so the 8-byte read returns only the 3 bytes
    // that are left.
    stream.Seek(-3, SeekOrigin::Current);
    char out[8] = {};
    EXPECT_EQ(stream.Read(out, 8), 3);
    EXPECT_EQ(std::string(out, 3), "llo");
    EXPECT_EQ(stream.Read(out, 8), 0);

    EXPECT_EQ(stream.Seek(-1, SeekOrigin::End), 4);  // from the end the offset is added
    EXPECT_EQ(stream.Seek(7, SeekOrigin::Beginning), 7);
    stream.WriteBuffer("!", 1);  // writing past the end fills the gap with zeros
    EXPECT_EQ(stream.Bytes(), Bytes(std::string("hello\0\0!", 8)));
    // A seek to before the start throws and leaves the position where it was, at 8.
    EXPECT_THROW(stream.Seek(-1, SeekOrigin::Beginning), Exception);
    EXPECT_EQ(stream.Position(), 8);

    // Shrinking the size below the position pulls the position back to the new end.
    stream.SetSize(2);
    EXPECT_EQ(stream.Position(), 2);
    EXPECT_EQ(stream.Bytes(), Bytes("he"));
    EXPECT_THROW(stream.SetSize(-1), RangeError);
}

TEST(Stream, WholeBufferTransfersFailOnShortTransfers) {
    MemoryStream source(Bytes("abc"));
    char out[4];
    try {
        source.ReadBuffer(out, 4);
        FAIL() << "no exception";
    } catch (const ReadError& e) {
        EXPECT_STREQ(e.what(), "Stream read error");
    }
    // After the failed read the position is moved back to 0, so the next read of exactly 3 bytes
    // fits, and a read of 0 bytes never throws.
    source.SetPosition(0);
    EXPECT_NO_THROW(source.ReadBuffer(out, 3));
    EXPECT_NO_THROW(source.ReadBuffer(out, 0));

    // Only 3 bytes fit, so the 4-byte WriteBuffer sees a short count and throws.
    ShortWriteStream full(3);
    try {
        full.WriteBuffer("abcd", 4);
        FAIL() << "no exception";
    } catch (const WriteError& e) {
        EXPECT_STREQ(e.what(), "Stream write error");
    }
}

TEST(Stream, CopyFromCopiesFromThePositionOrWholeWithZero) {
    MemoryStream source(Bytes("0123456789"));
    MemoryStream target;
    // A positive count copies from the source's current position and moves it forward by that many
    // bytes.
    source.SetPosition(4);
    EXPECT_EQ(target.CopyFrom(source, 3), 3);
    EXPECT_EQ(target.Bytes(), Bytes("456"));
    EXPECT_EQ(source.Position(), 7);

    EXPECT_EQ(target.CopyFrom(source, 0), 10);  // whole source, from its start
    EXPECT_EQ(target.Bytes(), Bytes("4560123456789"));

    source.SetPosition(8);
    // From position 8 only 2 of the 3 bytes exist, so the short read throws.
    EXPECT_THROW(target.CopyFrom(source, 3), ReadError);
    ShortWriteStream full(2);
    source.SetPosition(0);
    // The target takes 2 of the 3 bytes, so CopyFrom reports a write error.
    EXPECT_THROW(full.CopyFrom(source, 3), WriteError);

    const std::vector<uint8_t> before = target.Bytes();
    // A negative count copies nothing, returns 0 and leaves the target unchanged.
    EXPECT_EQ(target.CopyFrom(source, -5), 0);
    EXPECT_EQ(target.Bytes(), before);
}

TEST(Stream, CopyFromMovesMoreThanOneChunk) {
    // The source is 2,621,457 bytes, half of 5 MiB plus 17.
    std::vector<uint8_t> big(5 * 1024 * 1024 / 2 + 17);
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 31 + 7);
    MemoryStream source(big);
    MemoryStream target;
    EXPECT_EQ(target.CopyFrom(source, 0), static_cast<int64_t>(big.size()));
    EXPECT_EQ(target.Bytes(), big);
}
