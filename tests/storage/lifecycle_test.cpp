// The storage object's life: attaching, versions, recognition, read-only use, closing and tidying.

#include <filesystem>
#include <functional>

#include "platform/file_stream.h"
#include "platform/text.h"
#include "storage/header.h"
#include "test_support.h"

using namespace vbm::platform;
using namespace vbm::storage;

namespace {

// Builds a library in memory, lets fill populate it, then closes it so that the returned bytes are
// what a closed library looks like on disk, close-time tidying included.
std::vector<uint8_t> LibraryWith(const std::function<void(Storage&)>& fill) {
    MemoryLibrary lib;
    fill(*lib.storage);
    lib.storage->Close();
    return lib.Bytes();
}

// Joins by plain concatenation with no separator added, so the result names a file directly inside
// the test temporary directory.
std::string TempPath(const std::string& name) {
    return testing::TempDir() + name;
}

void WriteFile(const std::string& name, const std::vector<uint8_t>& bytes) {
    // Create mode is used so that each call replaces whatever an earlier test or loop pass left in
    // the file.
    FileStream f(name, OpenMode::Create);
    f.WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
}

std::vector<uint8_t> ReadFile(const std::string& name) {
    FileStream f(name, OpenMode::Read);
    // The buffer is sized from the stream's full length, so the whole file is read in one call.
    std::vector<uint8_t> bytes(static_cast<size_t>(f.Size()));
    f.ReadBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
    return bytes;
}

}  // namespace

// The word at offset 1020 holds the version; 0x01000200 is the lowest version accepted, and a
// writable open rewrites it to 0x02000000 at close.
TEST(Lifecycle, VersionsAcceptedRewrittenOrRefused) {
    auto bytes = LibraryWith([](Storage&) {});
    SetLE32At(bytes, 1020, 0x01000200);
    const std::string name = TempPath("old_version.vbm");
    for (OpenMode mode : {OpenMode::Read, OpenMode::ReadWrite, OpenMode::ReadWriteExclusive}) {
        // The file is rewritten on each pass because a writable pass has already upgraded the
        // version in it.
        WriteFile(name, bytes);
        auto s = CreateStorage();
        s->Initialize(name, mode);
        s->Close();
        // For example, Read leaves 0x01000200 in place, while ReadWrite and ReadWriteExclusive
        // both leave 0x02000000.
        EXPECT_EQ(LE32At(ReadFile(name), 1020), mode == OpenMode::Read ? 0x01000200u : 0x02000000u) << ModeWord(mode);
    }
    // One value just below the accepted range and one just above it; both must be refused by name,
    // and the stream must stay untouched.
    for (uint32_t version : {0x010001FFu, 0x02000001u}) {
        SetLE32At(bytes, 1020, version);
        MemoryStream stream(bytes);
        auto s = CreateStorage();
        EXPECT_RAISES(s->Initialize(stream), StorageError,
                      Format("Invalid version (%.8x, expected from 01000200 to 02000000).", version));
        s->Close();
        EXPECT_EQ(stream.Bytes(), bytes);
    }
}

// Three inputs: a copy whose byte 27 is changed, a stream of 700 bytes (shorter than one 1024-byte
// block), and a single byte.
TEST(Lifecycle, HeaderDamageAndShortStreamsAreRefusedUnchanged) {
    auto bytes = LibraryWith([](Storage&) {});
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {"signature",
         [&] {
             auto b = bytes;
             b[27] = 1;
             return b;
         }()},
        {"less than a block", Slice(bytes, 0, 700)},
        {"one byte", {0x51}},
    };
    for (const auto& c : cases) {
        MemoryStream stream(c.bytes);
        auto s = CreateStorage();
        EXPECT_RAISES(s->Initialize(stream), StorageError, "Failed to load header.");
        // A failed load still counts as initialized, so a second Initialize is refused and later
        // calls report the failed open rather than a missing one.
        EXPECT_TRUE(s->IsInitialized()) << "half open keeps its data stream";
        EXPECT_RAISES(s->Initialize(stream), StorageError, "Already initialized");
        EXPECT_RAISES(s->FileExists("/a"), StorageError, "The storage failed to open and cannot be used");
        s->Close();
        // Closing a storage that failed to load must not write anything back to the stream.
        EXPECT_EQ(stream.Bytes(), c.bytes) << c.what;
    }
    auto changedSpace = bytes;
    changedSpace[100] = 'z';
    MemoryLibrary ok(changedSpace);  // the spaces are never compared
}

// Without any Initialize, path operations raise, while StorageSize simply returns 0.
TEST(Lifecycle, UninitialisedStorageRefusesPathOperations) {
    auto s = CreateStorage();
    EXPECT_FALSE(s->IsInitialized());
    EXPECT_RAISES(s->ListFiles("/"), StorageError, "The storage is not initialized");
    EXPECT_RAISES(s->Compact(), StorageError, "The storage is not initialized");
    EXPECT_RAISES(s->GetFileInfo("/"), StorageError, "The storage is not initialized");
    EXPECT_EQ(s->StorageSize(), 0);
}

TEST(Lifecycle, AttachOnceModeOneAndDump) {
    MemoryLibrary lib;
    // A MemoryLibrary comes already initialized on its stream, so attaching again is refused.
    EXPECT_RAISES(lib.storage->Initialize(lib.stream), StorageError, "Already initialized");
    EXPECT_EQ(lib.Impl().Mode(), OpenMode::ReadWrite);
    // A storage attached to a stream rather than a file reports an empty file name.
    EXPECT_EQ(lib.storage->StorageFileName(), "");
    EXPECT_RAISES(QueryDumpInterface(lib.storage)->Dump(lib.stream), Exception,
                  "TQzStructuredStorage.Dump: Not supported");

    const std::string name = TempPath("mode_one.vbm");
    WriteFile(name, LibraryWith([](Storage&) {}));
    auto s = CreateStorage();
    // A raw mode value of 1 is accepted and treated as ReadWrite; the CreateFolder that follows
    // shows the storage really is writable.
    s->Initialize(name, static_cast<OpenMode>(1));
    EXPECT_EQ(static_cast<StorageImpl&>(*s).Mode(), OpenMode::ReadWrite);
    s->CreateFolder("/written");
    s->Close();
}

// Probing other files with IsStorageFile must not disturb the storage's own open content, which is
// read back at the end.
TEST(Lifecycle, IsStorageFileLeavesTheStorageAlone) {
    const std::string library = TempPath("recognised.vbm"), text = TempPath("text.txt"), empty = TempPath("empty.vbm");
    WriteFile(library, LibraryWith([](Storage& s) { s.CreateFolder("/kept"); }));
    WriteFile(text, {'h', 'i'});
    WriteFile(empty, {});
    MemoryLibrary lib;
    lib.Put("/f", "content");
    EXPECT_TRUE(lib.storage->IsStorageFile(library));
    EXPECT_FALSE(lib.storage->IsStorageFile(text));
    EXPECT_FALSE(lib.storage->IsStorageFile(empty));
    // A missing file is not answered with false: the open failure comes out as FileOpenError.
    EXPECT_THROW(lib.storage->IsStorageFile(TempPath("does-not-exist.vbm")), FileOpenError);
    EXPECT_EQ(lib.Get("/f"), "content");
    MemoryStream other(ReadFile(library));
    EXPECT_TRUE(lib.storage->IsStorageStream(other));
    // Probing a stream leaves its position just past the 1024-byte header block it read.
    EXPECT_EQ(other.Position(), 1024);
    auto fresh = CreateStorage();
    // An uninitialized storage can probe too, and it can then open the same file read-only.
    EXPECT_TRUE(fresh->IsStorageFile(library));
    fresh->Initialize(library, OpenMode::Read);
    EXPECT_TRUE(fresh->FolderExists("/kept"));
}

TEST(Lifecycle, ExclusiveOpenRefusesASecondOpener) {
    const std::string name = TempPath("locked.vbm");
    auto first = CreateStorage();
    first->Initialize(name, OpenMode::Create);
    first->Close();
    first = CreateStorage();
    first->Initialize(name, OpenMode::ReadWriteExclusive);
    auto second = CreateStorage();
    // While the first storage holds the file exclusively, a second opener is refused, a mere probe
    // is refused as well, and the refused storage stays uninitialized.
    EXPECT_THROW(second->Initialize(name, OpenMode::ReadWriteExclusive), FileOpenError);
    EXPECT_THROW(second->IsStorageFile(name), FileOpenError);
    EXPECT_FALSE(second->IsInitialized());
    auto third = CreateStorage();
    // Create on the locked file fails with FileCreateError, and the size check after closing shows
    // the file kept its contents.
    EXPECT_THROW(third->Initialize(name, OpenMode::Create), FileCreateError);
    first->Close();
    EXPECT_EQ(ReadFile(name).size(), 2050u) << "a refused create must not empty the file";
}

TEST(Lifecycle, ReadOnlyNeverWrites) {
    auto bytes = LibraryWith([](Storage& s) {
        s.CreateFolder("/d");
        auto f = s.OpenFile("/d/f", OpenMode::Create);
        f->WriteBuffer("abc", 3);
        auto g = s.OpenFile("/big", OpenMode::Create);
        g->SetSize(5000);
    });
    bytes.resize(bytes.size() + 300);  // trailing bytes that closing would otherwise cut
    const std::string name = TempPath("read_only.vbm");
    WriteFile(name, bytes);
    auto s = CreateStorage();
    s->Initialize(name, OpenMode::Read);
    EXPECT_EQ(s->ListFiles("/d"), std::vector<std::string>{"f"});
    // Reading an attribute that was never set returns an empty value, and reading is allowed in
    // read-only mode.
    EXPECT_TRUE(s->GetFileInfo("/d/f")->GetAttribute("x").empty());
    const std::string refused = "The storage is open read-only and cannot be changed";
    EXPECT_RAISES(s->CreateFolder("/new"), StorageError, refused);
    EXPECT_RAISES(s->Delete("/d"), StorageError, refused);
    EXPECT_RAISES(s->Move("/d", "/e"), StorageError, refused);
    EXPECT_RAISES(s->GetFileInfo("/d")->SetAttribute("a", "b"), StorageError, refused);
    EXPECT_RAISES(s->Compact(), StorageError, refused);
    {
        // Opening a file ReadWrite inside a read-only storage succeeds; only the write itself is
        // refused.
        auto f = s->OpenFile("/d/f", OpenMode::ReadWrite);
        EXPECT_RAISES(f->WriteBuffer("x", 1), StorageError, refused);
    }
    s->Close();
    // Byte-for-byte equality includes the 300 extra trailing bytes, so close did not truncate them
    // either.
    EXPECT_EQ(ReadFile(name), bytes);
}

TEST(Lifecycle, ARefusedSizeChangeLeavesTheFileAsItWas) {
    const auto bytes = LibraryWith([](Storage& s) {
        auto f = s.OpenFile("/big", OpenMode::Create);
        f->WriteBuffer(std::string(5000, 'b').data(), 5000);
    });
    const std::string name = TempPath("read_only_sizes.vbm");
    WriteFile(name, bytes);
    auto s = CreateStorage();
    s->Initialize(name, OpenMode::Read);
    const std::string refused = "The storage is open read-only and cannot be changed";
    // Shrinking, growing and appending past the end are each refused, and after each refusal the
    // file must still hold its 5000 'b' bytes.
    const std::function<void(Stream&)> changes[] = {
        [](Stream& f) { f.SetSize(100); },
        [](Stream& f) { f.SetSize(9000); },
        [](Stream& f) {
            f.Seek(0, SeekOrigin::End);
            f.WriteBuffer(std::string(3000, 'x').data(), 3000);
        },
    };
    for (const auto& change : changes) {
        auto f = s->OpenFile("/big", OpenMode::ReadWrite);
        EXPECT_RAISES(change(*f), StorageError, refused);
        EXPECT_EQ(f->Size(), 5000);
        std::string content(5000, '\0');
        // The refused change may have moved the position, so the content is read back from the
        // start.
        f->Seek(0, SeekOrigin::Beginning);
        f->ReadBuffer(content.data(), 5000);
        EXPECT_TRUE(content == std::string(5000, 'b'));
    }
    s->Close();
    EXPECT_EQ(ReadFile(name), bytes);
}

TEST(Lifecycle, ClosingDetachesStreamsLeftOpen) {
    auto stream = std::make_unique<MemoryStream>();
    std::unique_ptr<Stream> open;
    {
        auto s = CreateStorage();
        // The storage lives only inside this block, while the stream it writes to outlives it.
        s->Initialize(*stream);
        open = s->OpenFile("/d/f", OpenMode::Create);
        open->WriteBuffer("abc", 3);
    }
    // Once the storage is destroyed, the stream left open is detached: writes raise instead of
    // reaching freed state.
    EXPECT_RAISES(open->WriteBuffer("x", 1), StorageError, "Structured storage is already destroyed");
    open.reset();
    // The 3 bytes written before destruction were still saved into the memory stream.
    MemoryLibrary again(stream->Bytes());
    EXPECT_EQ(again.Get("/d/f"), "abc");
}

// ---- tidying at close ---------------------------------------------------------------------------

TEST(Tidying, FreeListIsSortedAtClose) {
    MemoryLibrary lib;
    auto& table = lib.Impl().Table();
    // A new library hands out blocks 4 to 9 in order.
    for (uint32_t want = 4; want <= 9; ++want) ASSERT_EQ(table.AllocateBlock(), want);
    // Give the blocks something on disk so that none of them lies at the end of the stream.
    lib.Impl().Blocks().SeekBlock(12);
    lib.Impl().Blocks().WriteExact("x", 1);
    // Released blocks are pushed on the front of the free list, so releasing 9, 5 and 7 gives 7,
    // 5, 9 ahead of 10, the earlier head; after close and reopen the list reads 5, 7, 9, 10.
    for (uint32_t b : {9u, 5u, 7u}) table.ReleaseChain(b);
    table.FlushTable();
    auto head = FreeList(lib.Bytes(), 4);
    EXPECT_EQ(head, (std::vector<uint32_t>{7, 5, 9, 10}));
    lib.Reopen();
    EXPECT_EQ(FreeList(lib.Bytes(), 4), (std::vector<uint32_t>{5, 7, 9, 10}));
}

TEST(Tidying, WhollyFreeLastGroupIsDroppedAndTrailingFreeBlocksCut) {
    MemoryLibrary lib;
    lib.Put("/big", std::string(300 * 1024, 'b'));  // reaches into group 1
    // This confirms the file really reached past group 0 before it is deleted.
    ASSERT_GT(lib.Bytes().size(), 258u * 1024);
    lib.storage->Delete("/big");
    lib.Reopen();
    // Group 1 is dropped and the free blocks 4..257 cut; block 3 (the root's attributes) stays whole.
    EXPECT_EQ(lib.Bytes().size(), 4u * 1024);
    EXPECT_EQ(FreeList(lib.Bytes()).size(), 254u);
    // Only one table block remains once the group with no data in it has been dropped.
    EXPECT_EQ(lib.Impl().Table().TableBlockCount(), 1u);
}

TEST(Tidying, AGroupStaysWhileALaterGroupHoldsData) {
    MemoryLibrary lib;
    // Deleting the middle file empties all of group 1, but group 2 still holds /third, so all
    // three table blocks must stay.
    lib.Put("/first", std::string(254 * 1024, 'a'));   // fills group 0
    lib.Put("/second", std::string(256 * 1024, 'b'));  // all of group 1
    lib.Put("/third", "c");                            // group 2
    lib.storage->Delete("/second");
    lib.Reopen();
    EXPECT_EQ(lib.Impl().Table().TableBlockCount(), 3u);
    EXPECT_EQ(lib.Get("/third"), "c");
}

TEST(Tidying, AStreamEndingInsideAUsedBlockIsNotCut) {
    // The folder that holds the last bytes of the stream ends mid-block while the block before it is
    // free: the rounded-down block count must not cut it.
    MemoryLibrary lib;
    lib.Put("/a/b", "hello");
    lib.storage->GetFileInfo("/a")->SetAttribute("k", "v");
    lib.storage->Move("/a/", "/c/d");
    lib.storage->Delete("/c/d/");
    const auto size = lib.Bytes().size();
    // This confirms the stream really ends part-way through a block, which is the case the test is
    // about.
    ASSERT_NE(size % 1024, 0u);
    lib.Reopen();
    // The size is unchanged after reopening, so the partly used last block was not cut.
    EXPECT_EQ(lib.Bytes().size(), size);
    EXPECT_TRUE(lib.Folders("/c").empty());
}
