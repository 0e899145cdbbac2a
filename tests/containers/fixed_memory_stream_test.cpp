/*
 * Tests a stream that reads and writes a caller-supplied block of fixed size. Transfers are cut to
 * the block, and positions may lie anywhere without moving bytes. Seeks compute positions from
 * three origins, whole-buffer calls throw on short transfers, and copying works in both directions
 * with a growable MemoryStream. GuardedBlock puts the block between guard bytes so that a write
 * past either end would change them.
 */
#include "containers/fixed_memory_stream.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>

#include "platform/exceptions.h"
#include "platform/memory_stream.h"

using namespace vbm::platform;
using namespace vbm::containers;

namespace {

// An 8-byte block inside guard bytes, so that a stray transfer shows up as changed guards.
struct GuardedBlock {
    std::array<uint8_t, 24> bytes{};
    GuardedBlock() { bytes.fill(0xEE); }
    // The block is bytes 8 to 15; bytes 0 to 7 and 16 to 23 stay as guards.
    uint8_t* Block() { return bytes.data() + 8; }
    bool GuardsIntact() const {
        for (int i = 0; i < 8; ++i)
            if (bytes[i] != 0xEE || bytes[16 + i] != 0xEE) return false;
        return true;
    }
};

}  // namespace

TEST(FixedMemoryStream, TransfersAreCutToTheBlock) {
    GuardedBlock memory;
    const uint8_t source[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    FixedMemoryStream stream(memory.Block(), 8);
    // Ten bytes are offered to an 8-byte block: Write stores and returns 8, and the position ends
    // at the block's end.
    EXPECT_EQ(stream.Write(source, 10), 8);
    EXPECT_EQ(stream.Position(), 8);
    EXPECT_EQ(std::memcmp(memory.Block(), source, 8), 0);

    uint8_t out[5] = {};
    stream.SetPosition(0);
    EXPECT_EQ(stream.Read(out, 5), 5);
    // From position 5 only 3 bytes remain, so the second read returns 3 and out[2] holds the
    // block's last byte, 8.
    EXPECT_EQ(stream.Read(out, 5), 3);
    EXPECT_EQ(out[2], 8);
    EXPECT_EQ(stream.Read(out, 5), 0);
    EXPECT_EQ(stream.Size(), 8);
    EXPECT_EQ(stream.Position(), 8);  // Size seeks to the end and back
    EXPECT_TRUE(memory.GuardsIntact());
}

TEST(FixedMemoryStream, SeekOrigins) {
    uint8_t block[8] = {};
    FixedMemoryStream stream(block, 8);
    struct Case {
        int64_t offset;
        SeekOrigin origin;
        int64_t position;
    } cases[] = {
        {3, SeekOrigin::Beginning, 3},   {2, SeekOrigin::Current, 5},     {-4, SeekOrigin::Current, 1},
        {0, SeekOrigin::End, 8},         {3, SeekOrigin::End, 5},         {-2, SeekOrigin::End, 10},
        {20, SeekOrigin::Beginning, 20}, {-1, SeekOrigin::Beginning, -1},
    };
    // The cases run in order against one stream, so Current offsets start from the previous
    // result: 3+2=5, then 5-4=1. End offsets are subtracted from the size: 8-3=5 and 8-(-2)=10.
    // Positions past the end or below zero are returned as computed.
    for (const auto& c : cases)
        EXPECT_EQ(stream.Seek(c.offset, c.origin), c.position) << c.offset << "/" << static_cast<int>(c.origin);
    stream.SetSize(100);  // the block's size is fixed
    // SetSize does not throw, and End still measures from 8.
    EXPECT_EQ(stream.Seek(0, SeekOrigin::End), 8);
}

TEST(FixedMemoryStream, PositionsOutsideTheBlockMoveNothing) {
    GuardedBlock memory;
    FixedMemoryStream stream(memory.Block(), 8);
    uint8_t bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    // For each position outside 0..7, down to INT64_MIN, reads and writes return 0 and the
    // position is kept.
    for (const int64_t position : {int64_t{20}, int64_t{8}, int64_t{-1}, int64_t{-3}, INT64_MIN}) {
        stream.SetPosition(position);
        EXPECT_EQ(stream.Write(bytes, 4), 0) << position;
        EXPECT_EQ(stream.Read(bytes, 4), 0) << position;
        EXPECT_EQ(stream.Position(), position);
    }
    stream.SetPosition(2);
    // A negative count reads nothing.
    EXPECT_EQ(stream.Read(bytes, -1), 0);
    // From position 2 only 6 bytes fit, so a count of INT64_MAX is cut to 6.
    EXPECT_EQ(stream.Write(bytes, INT64_MAX), 6);
    // The position is now 8, and 8 + INT64_MAX does not fit in int64, which Seek reports as
    // RangeError.
    EXPECT_THROW(stream.Seek(INT64_MAX, SeekOrigin::Current), RangeError);
    EXPECT_TRUE(memory.GuardsIntact());
}

TEST(FixedMemoryStream, WholeBufferTransfersReportShortBlocks) {
    uint8_t block[8] = {};
    FixedMemoryStream stream(block, 8);
    uint8_t bytes[9] = {};
    stream.SetPosition(4);
    // Only 4 bytes remain after position 4, so asking for 5 throws rather than returning a short
    // count.
    EXPECT_THROW(stream.ReadBuffer(bytes, 5), ReadError);
    stream.SetPosition(4);
    EXPECT_THROW(stream.WriteBuffer(bytes, 5), WriteError);
    stream.SetPosition(0);
    EXPECT_NO_THROW(stream.WriteBuffer(bytes, 8));
}

TEST(FixedMemoryStream, CopiesBetweenItAndAnotherStream) {
    MemoryStream data(std::vector<uint8_t>{10, 11, 12, 13, 14, 15});
    uint8_t block[4] = {};
    FixedMemoryStream buffer(block, 4);
    data.SetPosition(1);
    // Copies 4 bytes from the source's position 1, which are 11 to 14.
    EXPECT_EQ(buffer.CopyFrom(data, 4), 4);
    EXPECT_EQ(block[0], 11);
    EXPECT_EQ(block[3], 14);

    buffer.SetPosition(0);
    data.SetPosition(6);
    // Copying the other way at position 6 grows the MemoryStream by the 4 block bytes.
    EXPECT_EQ(data.CopyFrom(buffer, 4), 4);
    EXPECT_EQ(data.Bytes(), (std::vector<uint8_t>{10, 11, 12, 13, 14, 15, 11, 12, 13, 14}));
}
