// Work the engine does on deep, wide and hostile libraries stays linear in what the file holds:
// counted in bytes read and calls made on the data stream, never timed.

#include <cstdio>
#include <functional>

#include "platform/memory_stream.h"
#include "platform/text.h"
#include "storage/folder.h"
#include "test_support.h"

using namespace vbm::platform;
using namespace vbm::storage;

namespace {

// A memory stream that counts what is read from it.
class CountingStream : public MemoryStream {
public:
    using MemoryStream::MemoryStream;
    int64_t bytesRead = 0;
    int64_t Read(void* buffer, int64_t count) override {
        const int64_t n = MemoryStream::Read(buffer, count);
        bytesRead += n;
        return n;
    }
};

std::string DeepPath(int depth) {
    std::string path;
    for (int i = 0; i < depth; ++i) path += "/d" + std::to_string(i % 10);
    return path;
}

}  // namespace

TEST(BoundedWork, ADeepValidLibraryIsOpenedWalkedCompactedAndDeletedWithoutRecursion) {
    // Deep enough that any recursion per level would overflow the stack of a sanitized build.
    constexpr int Depth = 100000;
    std::vector<uint8_t> bytes;
    {
        MemoryLibrary lib;
        lib.storage->CreateFolder(DeepPath(Depth));
        lib.Put(DeepPath(Depth) + "/leaf", "bottom");
        lib.storage->Close();
        bytes = lib.Bytes();
    }
    CountingStream stream(bytes);
    auto s = CreateStorage();
    s->Initialize(stream);
    EXPECT_EQ(s->Damage(), "");
    // The open reads the table and every folder once: a small multiple of the file, not depth².
    EXPECT_LE(stream.bytesRead, 3 * static_cast<int64_t>(bytes.size()));
    stream.bytesRead = 0;
    auto f = s->OpenFile(DeepPath(Depth) + "/leaf", OpenMode::Read);
    f.reset();
    EXPECT_LE(stream.bytesRead, 3 * static_cast<int64_t>(bytes.size()));
    s->Compact();
    {
        auto leaf = s->OpenFile(DeepPath(Depth) + "/leaf", OpenMode::Read);
        EXPECT_EQ(leaf->Size(), 6);
    }
    s->Delete("/d0");
    EXPECT_TRUE(s->ListFolders("/").empty());
    s->Close();
    MemoryStream after(stream.Bytes());
    auto reopened = CreateStorage();
    reopened->Initialize(after);
    EXPECT_EQ(reopened->Damage(), "");
    EXPECT_LT(after.Bytes().size(), 10000u) << "everything was freed and cut at the close";
}

TEST(BoundedWork, OneFolderWhoseRecordsAllNameOneChainIsDamageFoundInLinearWork) {
    // 10,000 records naming the same chain: a walk over them would visit it 10,000 times.
    MemoryLibrary lib;
    lib.Put("/one", std::string(5000, 'o'));
    lib.storage->Close();
    auto bytes = lib.Bytes();
    const auto record = Slice(bytes, 2048, LE32At(bytes, 1016) - 2);  // the one record of /one
    std::vector<uint8_t> root;
    for (int i = 0; i < 10000; ++i) {
        auto r = record;
        r[2] = static_cast<uint8_t>('a' + i % 26);  // distinct names are not needed: kinds collide first
        root.insert(root.end(), r.begin(), r.end());
    }
    root.push_back(0);
    root.push_back(0);
    // The root's chain must hold the records: lay it over fresh blocks at the end of the table.
    const uint32_t blocks = static_cast<uint32_t>((root.size() + 1023) / 1024);
    const uint32_t first = 30;
    ASSERT_LT(first + blocks, 257u);
    bytes.resize(static_cast<size_t>(first + blocks) * 1024, 0);
    std::copy(root.begin(), root.end(), bytes.begin() + first * 1024);
    for (uint32_t b = first; b < first + blocks; ++b) SetLE32At(bytes, 1024 + 4 * (b - 2), b + 1 < first + blocks ? b + 1 : 0);
    SetLE32At(bytes, 1012, first);
    SetLE32At(bytes, 1016, static_cast<uint32_t>(root.size()));
    // The free list must not run through the root's new blocks.
    uint32_t last = LE32At(bytes, 1008), previous = 0;
    while (last != 0 && last < first) {
        previous = last;
        last = TableEntry(bytes, last);
    }
    if (previous != 0) SetLE32At(bytes, 1024 + 4 * (previous - 2), 0);
    CountingStream stream(bytes);
    auto s = CreateStorage();
    s->Initialize(stream);
    EXPECT_NE(s->Damage(), "");
    EXPECT_LE(stream.bytesRead, 3 * static_cast<int64_t>(bytes.size()));
    EXPECT_THROW(s->Compact(), StorageError);
    s->Close();
    EXPECT_EQ(stream.Bytes(), bytes);
}

TEST(BoundedWork, AClaimedSizeOverAShortChainCostsWhatTheChainHolds) {
    // A sparse file: the table says 2 GB worth of groups, the root claims a huge folder over one block.
    MemoryLibrary lib;
    lib.Put("/f", "x");
    lib.storage->Close();
    auto bytes = lib.Bytes();
    SetLE32At(bytes, 1016, 200000000);  // the root folder's size
    CountingStream stream(bytes);
    auto s = CreateStorage();
    try {
        s->Initialize(stream);
        EXPECT_NE(s->Damage(), "");
    } catch (const StorageError& e) {
        EXPECT_EQ(e.Kind(), StorageErrorKind::Damaged) << e.what();
    }
    EXPECT_LE(stream.bytesRead, 3 * static_cast<int64_t>(bytes.size()));
}

TEST(BoundedWork, NamesThatDifferOnlyInTheirLastCharactersSpreadOverTheNameTables) {
    // Where a name's length is a multiple of eight, its last characters mix only into the high bits
    // of its hash: a table that took a slot from the low bits put all thousand names in one slot,
    // and every lookup in such a folder walked past all of them.
    for (const char* pattern : {"Unit %03d", "Pascal Units %03d"}) {
        std::vector<bool> taken(2048);
        size_t slots = 0;
        for (int i = 0; i < 1000; ++i) {
            char name[32];
            std::snprintf(name, sizeof name, pattern, i);
            const size_t slot = NameSlot(vbm::platform::FoldedHash(name), 11);
            ASSERT_LT(slot, taken.size());
            slots += !taken[slot];
            taken[slot] = true;
        }
        EXPECT_GT(slots, 500u) << pattern;
    }
}

TEST(BoundedWork, AWideFolderDeletedInOneTransactionKeepsEachWrittenRangeOnce) {
    // Deleting a folder writes its records back once for every entry it loses, each time over the
    // same blocks: what the transaction keeps for those writes is bounded by the blocks written,
    // not by how often they were written (a folder of 60,000 snippets kept gigabytes).
    MemoryLibrary lib;
    for (int i = 1; i <= 2000; ++i) lib.Put("/Wide/Snippet " + std::to_string(i), "x");
    const auto blocks = static_cast<size_t>(lib.Bytes().size() / 1024);
    BlockStream& stream = lib.Impl().Blocks();
    lib.storage->BeginTransaction();
    lib.storage->Delete("/Wide");
    EXPECT_LE(stream.KnownChangeRanges(), 2 * blocks + 64);
    lib.storage->CommitTransaction();
    EXPECT_TRUE(lib.storage->ListFolders("/").empty());
    EXPECT_EQ(lib.storage->Damage(), "");
}

TEST(BoundedWork, AWideFolderIsDeletedWritingItsRecordsOnce) {
    // Emptying a folder removes its first entry again and again. Written back whole after each, a
    // folder of n records cost n^2/2 record bytes (one of 60,000 snippets took 50 s to delete); what
    // the delete writes is bounded by the folder's records and a few bytes of the table, the header
    // and the parent's record per entry.
    MemoryLibrary lib;
    constexpr int Entries = 3000;
    int64_t records = 2;
    for (int i = 1; i <= Entries; ++i) {
        const std::string name = "Snippet " + std::to_string(i);
        lib.Put("/Wide/" + name, "x");
        records += FolderEntry::RecordSizeFor(static_cast<uint32_t>(name.size()));
    }
    const BlockStream& stream = lib.Impl().Blocks();
    const int64_t before = stream.BytesWritten();
    lib.storage->Delete("/Wide");
    EXPECT_LE(stream.BytesWritten() - before, 2 * records + 64 * Entries);
    EXPECT_TRUE(lib.storage->ListFolders("/").empty());
    EXPECT_EQ(lib.storage->Damage(), "");
}

TEST(BoundedWork, AFolderOfManySubFoldersIsDeletedWritingItsRecordsOnce) {
    // A sub-folder, emptied first, leaves its parent's list like a plain file: written back whole
    // after each, a folder of n sub-folders cost n^2/2 record bytes (60,000 empty ones took tens of
    // seconds). What the delete writes is bounded by the records of every folder it empties and a few
    // bytes of the table, the header and the parent's record per entry.
    struct Case {
        const char* name;
        int folders;
        int files;  // in each sub-folder
    };
    const Case cases[] = {{"empty sub-folders", 3000, 0}, {"sub-folders of snippets", 600, 5}};
    for (const Case& c : cases) {
        MemoryLibrary lib;
        int64_t records = 2, entries = 0;
        for (int i = 1; i <= c.folders; ++i) {
            const std::string folder = "Folder " + std::to_string(i);
            lib.storage->CreateFolder("/Wide/" + folder);
            records += FolderEntry::RecordSizeFor(static_cast<uint32_t>(folder.size())) + 2;
            for (int k = 1; k <= c.files; ++k) {
                const std::string name = "Snippet " + std::to_string(k);
                lib.Put("/Wide/" + folder + "/" + name, "x");
                records += FolderEntry::RecordSizeFor(static_cast<uint32_t>(name.size()));
            }
            entries += 1 + c.files;
        }
        const BlockStream& stream = lib.Impl().Blocks();
        const int64_t before = stream.BytesWritten();
        lib.storage->Delete("/Wide");
        EXPECT_LE(stream.BytesWritten() - before, 2 * records + 64 * entries) << c.name;
        EXPECT_TRUE(lib.storage->ListFolders("/").empty()) << c.name;
        EXPECT_EQ(lib.storage->Damage(), "") << c.name;
    }
}
