// The container: header block, allocation table, and the bytes of a new library.

#include "platform/file_stream.h"
#include "platform/text.h"
#include "storage/allocation_table.h"
#include "storage/header.h"
#include "test_support.h"

using namespace vbm::platform;
using namespace vbm::storage;

namespace {

// Builds the bytes of a new library: the 28-byte signature padded with spaces up to offset 996,
// the header values from 996 to 1020, and the first table block, where each block from 4 to 256
// points to the next, so the free list runs from 4 to 257; the last two bytes are the root
// folder's empty record list at 2048.
std::vector<uint8_t> NewLibraryBytes() {
    std::vector<uint8_t> want(2050, 0);
    std::memcpy(want.data(), "QzStructuredStorage file\r\n\x1a", 28);
    std::memset(want.data() + 28, ' ', 968);
    SetLE32At(want, 996, 3);
    SetLE32At(want, 1004, 1);
    SetLE32At(want, 1008, 4);
    SetLE32At(want, 1012, 2);
    SetLE32At(want, 1016, 2);
    SetLE32At(want, 1020, 0x02000000);
    for (uint32_t k = 4; k <= 256; ++k) SetLE32At(want, 1024 + 4 * (k - 2), k + 1);
    return want;
}

}  // namespace

TEST(NewLibrary, IsExactly2050BytesAndClosingChangesNothing) {
    MemoryLibrary lib;
    EXPECT_EQ(lib.Bytes(), NewLibraryBytes());
    EXPECT_EQ(Slice(lib.Bytes(), 1020, 4), Hex("00 00 00 02"));
    // Closing a new library writes nothing that changes its bytes.
    lib.storage->Close();
    EXPECT_EQ(lib.Bytes(), NewLibraryBytes());
}

TEST(NewLibrary, OnDiskFileWithMode0xFF00EmptiesAndLaysOut) {
    const std::string name = testing::TempDir() + "new_library.vbm";
    {
        FileStream old(name, OpenMode::Create);
        old.WriteBuffer("old content", 11);
    }
    auto storage = CreateStorage();
    // Create empties the existing file before laying out the new library, so none of the old 11
    // bytes survive.
    storage->Initialize(name, OpenMode::Create);
    EXPECT_EQ(storage->StorageSize(), 2050);
    EXPECT_EQ(storage->StorageFileName(), name);
    storage->Close();
    FileStream file(name, OpenMode::Read);
    std::vector<uint8_t> bytes(static_cast<size_t>(file.Size()));
    file.ReadBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
    EXPECT_EQ(bytes, NewLibraryBytes());
}

TEST(Header, CheckStorageAcceptsOnlyASignatureAndAnAcceptedVersion) {
    const auto good = NewLibraryBytes();
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        bool accepted;
    };
    // Each helper returns a copy of the good bytes with one byte, or the version, replaced.
    auto patched = [&](size_t at, uint8_t value) {
        auto b = good;
        b.at(at) = value;
        return b;
    };
    auto version = [&](uint32_t v) {
        auto b = good;
        SetLE32At(b, 1020, v);
        return b;
    };
    // Only the signature and the version decide: a changed padding space still passes, while a
    // changed last signature byte or an unlisted version fails.
    const Case cases[] = {
        {"empty", {}, false},
        {"shorter than a block", Slice(good, 0, 1023), false},
        {"new library", good, true},
        {"one of the spaces changed", patched(500, 'x'), true},
        {"signature's final zero changed", patched(27, 1), false},
        {"version 010001FF", version(0x010001FF), false},
        {"version 02000001", version(0x02000001), false},
        {"version 01000200", version(0x01000200), true},
        {"version 02000000", version(0x02000000), true},
    };
    for (const auto& c : cases) {
        MemoryStream stream(c.bytes);
        EXPECT_EQ(CheckStorage(stream), c.accepted) << c.what;
        // The check must only read; the stream must still hold exactly its input.
        EXPECT_EQ(stream.Bytes(), c.bytes) << c.what << ": the check wrote";
    }
}

TEST(Header, SetValueWritesItsFourBytesEvenWhenUnchanged) {
    MemoryStream stream(NewLibraryBytes());
    StreamFile file(stream);
    BlockStream blocks(file);
    Header header(blocks);
    ASSERT_TRUE(header.LoadHeader());
    SetLE32At(stream.Bytes(), 1008, 0xDEADBEEF);      // the on-disk copy differs from memory
    header.SetValue(HeaderValue::FirstFreeBlock, 4);  // same value as in memory
    // SetValue writes its field even when memory already holds that value, so the disk copy is
    // corrected to 4 without the stream growing.
    EXPECT_EQ(LE32At(stream.Bytes(), 1008), 4u);
    EXPECT_EQ(stream.Bytes().size(), 2050u);
}

// The allocation table of a new library, driven directly.
class TableTest : public testing::Test {
protected:
    MemoryLibrary lib;
    AllocationTable& table = lib.Impl().Table();
    // The head of the free list lives in the header, and each next block comes from the table.
    uint32_t FirstFree() { return lib.Impl().HeaderBlock().GetValue(HeaderValue::FirstFreeBlock); }
    // Follows the free list for at most n blocks, so a long list is sampled rather than walked
    // whole.
    std::vector<uint32_t> MemoryFreeList(size_t n = 20) {
        std::vector<uint32_t> out;
        for (uint32_t b = FirstFree(); b != 0 && out.size() < n; b = table.NextBlock(b)) out.push_back(b);
        return out;
    }
};

TEST_F(TableTest, FirstTableBlockEntries) {
    const auto& bytes = lib.Bytes();
    // Blocks 2 and 3 end their chains at once, and 257 ends the free list.
    EXPECT_EQ(TableEntry(bytes, 2), 0u);
    EXPECT_EQ(TableEntry(bytes, 3), 0u);
    for (uint32_t k = 4; k <= 256; ++k) ASSERT_EQ(TableEntry(bytes, k), k + 1) << k;
    EXPECT_EQ(TableEntry(bytes, 257), 0u);
}

TEST_F(TableTest, GrowthAddsGroupOneAtBlock258) {
    // Allocation takes blocks from the free list in order, 4 through 257, which uses up the first
    // group.
    for (uint32_t expected = 4; expected <= 257; ++expected) ASSERT_EQ(table.AllocateBlock(), expected);
    // The next allocation adds a group, whose table block is 258, so the first new data block
    // handed out is 259; the file then reaches the end of block 258, and the new group's free list
    // starts at 260.
    EXPECT_EQ(table.AllocateBlock(), 259u);
    const auto& bytes = lib.Bytes();
    EXPECT_EQ(bytes.size(), 259u * 1024);
    for (uint32_t b = 260; b <= 513; ++b) ASSERT_EQ(TableEntry(bytes, b), b + 1) << b;
    EXPECT_EQ(TableEntry(bytes, 259), 0u);
    EXPECT_EQ(TableEntry(bytes, 514), 0u);
    EXPECT_EQ(HeaderValueAt(bytes, HeaderValue::FirstFreeBlock), 260u);
}

TEST_F(TableTest, ResolveOffset) {
    const uint32_t first = table.AllocateBlock();
    const uint32_t second = table.AppendBlock(first);
    struct Case {
        uint32_t offset, block, inside;
    } cases[] = {{0, first, 0}, {1024, first, 1024}, {1025, second, 1}, {2048, second, 1024}};
    for (const auto& c : cases) {
        uint32_t block, inside;
        table.ResolveOffset(first, c.offset, block, inside);
        EXPECT_EQ(block, c.block) << c.offset;
        EXPECT_EQ(inside, c.inside) << c.offset;
    }
    const uint32_t single = table.AllocateBlock();
    uint32_t block, inside;
    // 3073 lies past the 1024 bytes of a one-block chain and raises, naming the chain's first
    // block.
    EXPECT_RAISES(table.ResolveOffset(single, 3073, block, inside), Exception,
                  Format("TQzStructuredStorage: Failed to resolve offset 3073 inside chain %d.", single));
}

TEST_F(TableTest, TruncateAndReleasePushFreedBlocksInChainOrder) {
    // Blocks 4..9 are taken; build the chain 10 -> 11 -> 12 with 13, 14, ... free.
    for (int i = 0; i < 6; ++i) table.AllocateBlock();
    const uint32_t a = table.AllocateBlock();
    ASSERT_EQ(a, 10u);
    table.AppendBlock(table.AppendBlock(a));
    ASSERT_EQ(MemoryFreeList().front(), 13u);
    // Truncating keeps block 10 and frees 11 and then 12, each pushed onto the front of the free
    // list, so 12, pushed last, comes first.
    table.TruncateChain(10);
    EXPECT_EQ(table.NextBlock(10), 0u);
    EXPECT_EQ(MemoryFreeList(4), (std::vector<uint32_t>{12, 11, 13, 14}));
    // Releasing then frees 10 itself, pushed in front of 12.
    table.ReleaseChain(10);
    EXPECT_EQ(MemoryFreeList(4), (std::vector<uint32_t>{10, 12, 11, 13}));
}

TEST_F(TableTest, AppendOnABlockThatIsNotLastFails) {
    const uint32_t first = table.AllocateBlock();
    // first now has a successor, so appending to it again must raise.
    table.AppendBlock(first);
    EXPECT_RAISES(table.AppendBlock(first), Exception,
                  Format("TQzStructuredStorage: Block %d is not last in a FAT chain.", first));
}

TEST_F(TableTest, BlocksOutsideTheTableAreReportedAsDamage) {
    // 0 and 1 lie below the first chain block, 258 lies just past the single group of a new
    // library, and 100000 is far beyond it; each raises a damage error instead of returning an
    // entry.
    for (uint32_t bad : {0u, 1u, 258u, 100000u}) {
        try {
            table.NextBlock(bad);
            ADD_FAILURE() << bad;
        } catch (const StorageError& e) {
            EXPECT_NE(std::string(e.what()).find("Damaged storage: block"), std::string::npos) << e.what();
        }
    }
}
