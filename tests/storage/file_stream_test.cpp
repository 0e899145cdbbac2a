// File streams over block chains: positions, growth and shrinking, and the size reports.

#include <map>

#include "platform/text.h"
#include "storage/chain_stream.h"
#include "test_support.h"

using namespace vbm::platform;
using namespace vbm::storage;

namespace {

class FileStreamTest : public testing::Test {
protected:
    MemoryLibrary lib;
    std::unique_ptr<Stream> stream = lib.storage->OpenFile("/f", OpenMode::Create);
    ChainStream& file = static_cast<ChainStream&>(*stream);
    int sizeEvents = 0;

    void SetUp() override {
        auto forward = file.OnSizeChanged;
        file.OnSizeChanged = [this, forward](ChainStream& s) {
            ++sizeEvents;
            forward(s);
        };
    }
    void Write(size_t n, char c = 'x') {
        const std::string data(n, c);
        ASSERT_EQ(file.Write(data.data(), static_cast<int64_t>(n)), static_cast<int64_t>(n));
    }
    uint32_t ChainLength() {
        uint32_t n = 1;
        for (uint32_t b = file.FirstBlock(); (b = lib.Impl().Table().NextBlock(b)) != 0;) ++n;
        return n;
    }
};

}  // namespace

TEST_F(FileStreamTest, NewFileOwnsOneBlockAndAnEmptyWriteDoesNothing) {
    EXPECT_EQ(file.Size(), 0);
    EXPECT_EQ(ChainLength(), 1u);
    EXPECT_EQ(file.Write("", 0), 0);
    EXPECT_EQ(sizeEvents, 0);
}

TEST_F(FileStreamTest, APositionThatFillsABlockStaysInThatBlock) {
    Write(1024);
    EXPECT_EQ(ChainLength(), 1u);
    EXPECT_EQ(file.CurrentBlock(), file.FirstBlock());
    EXPECT_EQ(file.CurrentBlockOffset(), 1024u);
    Write(1, 'y');
    EXPECT_EQ(ChainLength(), 2u);
    EXPECT_EQ(file.CurrentBlockOffset(), 1u);
    EXPECT_EQ(file.Size(), 1025);
    EXPECT_EQ(lib.Get("/f"), std::string(1024, 'x') + "y");
}

TEST_F(FileStreamTest, OneLargeWriteReportsItsSizeOnce) {
    Write(3000);
    EXPECT_EQ(sizeEvents, 1);
    EXPECT_EQ(ChainLength(), 3u);
    EXPECT_EQ(file.FilePosition(), 3000);
    EXPECT_EQ(file.CurrentBlockOffset(), 952u);
    EXPECT_NE(file.CurrentBlock(), file.FirstBlock());
}

TEST_F(FileStreamTest, SeekLimitsAndMessages) {
    Write(2048);
    EXPECT_EQ(file.Seek(0, SeekOrigin::End), 2048);
    EXPECT_EQ(file.CurrentBlockOffset(), 1024u);
    EXPECT_RAISES(file.Seek(1, SeekOrigin::End), Exception,
                  "TQzStructuredStorage: Trying to seek past the end of file (2049; 2048) in file f.");
    EXPECT_RAISES(file.Seek(-1, SeekOrigin::Beginning), Exception,
                  "TQzStructuredStorage: Trying to seek before the first byte (-1) in file f.");
    EXPECT_EQ(file.Position(), 2048);  // a failed seek moves nothing
}

TEST_F(FileStreamTest, ReadsStopAtTheEnd) {
    Write(1024);
    char buffer[2048];
    file.Seek(1020, SeekOrigin::Beginning);
    EXPECT_EQ(file.Read(buffer, 10), 4);
    EXPECT_EQ(file.Read(buffer, 10), 0);
    file.Seek(0, SeekOrigin::Beginning);
    EXPECT_EQ(file.Read(buffer, 2048), 1024);
    EXPECT_EQ(file.CurrentBlockOffset(), 1024u);
    Write(1, 'z');  // continues in a new second block
    EXPECT_EQ(ChainLength(), 2u);
}

TEST_F(FileStreamTest, ShrinkingFreesTheTailBlocksLastFirst) {
    Write(3000);
    uint32_t blocks[3] = {file.FirstBlock(), 0, 0};
    blocks[1] = lib.Impl().Table().NextBlock(blocks[0]);
    blocks[2] = lib.Impl().Table().NextBlock(blocks[1]);
    sizeEvents = 0;
    file.SetSize(0);
    EXPECT_EQ(sizeEvents, 1);
    EXPECT_EQ(file.Position(), 0);
    EXPECT_EQ(ChainLength(), 1u);
    const auto freeList = FreeList(lib.Bytes(), 2);
    EXPECT_EQ(freeList, (std::vector<uint32_t>{blocks[2], blocks[1]}));
    file.SetSize(0);
    EXPECT_EQ(sizeEvents, 1);  // same size: no report
}

TEST(FileStreamCuts, ACutToTheStartOfTheBlockAtThePositionFreesThatBlock) {
    // A position's block was also taken for an offset at its very start, which belongs to the block
    // before: a file cut there kept one block more than its size needs (damage at the next open).
    struct Case {
        const char* name;
        int64_t written;
        int64_t seekTo;  // -1: the position stays at the end
        int64_t cut;
    };
    const Case cases[] = {
        {"position inside the block", 2500, -1, 2048},
        {"position filling the block", 3072, -1, 2048},
        {"sought to the block's start", 2500, 2048, 2048},
        {"sought to the start of the block it fills", 3072, 2048, 2048},
    };
    MemoryLibrary lib;
    for (const Case& c : cases) {
        const std::string path = std::string("/") + c.name;
        {
            auto stream = lib.storage->OpenFile(path, OpenMode::Create);
            auto& file = static_cast<ChainStream&>(*stream);
            const std::string data(static_cast<size_t>(c.written), 'x');
            file.WriteBuffer(data.data(), c.written);
            if (c.seekTo >= 0) {
                file.Seek(c.seekTo, SeekOrigin::Beginning);
                // Held as the end of the block it fills.
                EXPECT_EQ(file.CurrentBlockOffset(), 1024u) << c.name;
            }
            file.SetSize(c.cut);
            uint32_t blocks = 1;
            for (uint32_t b = file.FirstBlock(); (b = lib.Impl().Table().NextBlock(b)) != 0;) ++blocks;
            EXPECT_EQ(blocks, 2u) << c.name;
        }
        EXPECT_EQ(lib.Get(path), std::string(static_cast<size_t>(c.cut), 'x')) << c.name;
    }
    lib.Reopen();
    EXPECT_EQ(lib.storage->Damage(), "");
}

TEST_F(FileStreamTest, GrowingLinksBlocksWithoutWriting) {
    const auto before = lib.Bytes().size();
    file.SetSize(5000);
    EXPECT_EQ(ChainLength(), 5u);
    EXPECT_EQ(file.Size(), 5000);
    // Only the table and the folder entry changed; no data block was written.
    EXPECT_LE(lib.Bytes().size(), before);
    // The unwritten blocks lie beyond the end of the data stream and read as zeros.
    stream.reset();
    EXPECT_EQ(lib.Get("/f"), std::string(5000, '\0'));
    lib.storage->Compact();
    EXPECT_EQ(lib.Get("/f"), std::string(5000, '\0'));
}

TEST(FileStreamFaults, AShortReadInsideTheDataStreamIsAnError) {
    FaultStream data;
    auto s = CreateStorage();
    s->Initialize(data);
    {
        auto f = s->OpenFile("/f", OpenMode::Create);
        f->WriteBuffer(std::string(3000, 'x').data(), 3000);
    }
    auto f = s->OpenFile("/f", OpenMode::Read);
    data.Arm(FaultStream::Kind::Read, 1);
    char buffer[3000];
    EXPECT_RAISES(f->ReadBuffer(buffer, 3000), ReadError, "Stream read error");
}

// ExpectWrites only says how much room to make: a wrong count changes neither what is written nor
// whether it can be, also one beyond anything a library holds.
TEST(FileStreamHints, AWrongCountOfExpectedWritesChangesNothing) {
    const int64_t hints[] = {-1, 0, 1, 2999, 3001, int64_t{1} << 62, INT64_MAX};
    MemoryLibrary lib;
    const std::string content = std::string(1500, 'a') + std::string(1500, 'b');
    for (const int64_t hint : hints) {
        const std::string path = "/hint " + std::to_string(hint);
        {
            auto f = lib.storage->OpenFile(path, OpenMode::Create);
            f->ExpectWrites(hint);
            f->WriteBuffer(content.data(), 1500);
            f->WriteBuffer(content.data() + 1500, 1500);
        }
        EXPECT_EQ(lib.Get(path), content) << hint;
    }
    lib.Reopen();
    EXPECT_EQ(lib.storage->Damage(), "");
    for (const int64_t hint : hints) EXPECT_EQ(lib.Get("/hint " + std::to_string(hint)), content) << hint;
}

TEST_F(FileStreamTest, OutOfRangeSizesAreRefused) {
    EXPECT_RAISES(file.SetSize(-1), RangeError, "Range check error");
    EXPECT_RAISES(file.SetSize(int64_t{1} << 31), RangeError, "Range check error");
    file.Seek(0, SeekOrigin::Beginning);
    EXPECT_RAISES(file.Seek(int64_t{1} << 32, SeekOrigin::Beginning), RangeError, "Range check error");
    EXPECT_EQ(file.Size(), 0);
}

TEST_F(FileStreamTest, WritesInsideTheFileLeaveTheFolderAlone) {
    Write(100);
    const auto folderBefore = Slice(lib.Bytes(), 2048, 30);
    sizeEvents = 0;
    file.Seek(10, SeekOrigin::Beginning);
    Write(20, 'q');
    EXPECT_EQ(sizeEvents, 0);
    EXPECT_EQ(Slice(lib.Bytes(), 2048, 30), folderBefore);
    EXPECT_EQ(lib.Get("/f"), std::string(10, 'x') + std::string(20, 'q') + std::string(70, 'x'));
}

// Two streams open on one file: what one does to the size, the other sees, so neither reports a
// size the chain does not have nor reads or writes blocks the file gave up.
TEST(FileStreamSharing, StreamsOnOneFileFollowEachOthersSize) {
    struct Case {
        const char* what;
        std::function<void(Stream& changer, Stream& other)> act;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"the other grows the file, then this one writes at the end",
         [](Stream& changer, Stream& other) {
             changer.Seek(0, SeekOrigin::End);
             changer.WriteBuffer(std::string(2000, 'z').data(), 2000);
             EXPECT_EQ(other.Seek(0, SeekOrigin::End), 5000);
             other.WriteBuffer("y", 1);
         },
         std::string(3000, 'x') + std::string(2000, 'z') + "y"},
        {"the other cuts the file below this one's position, then this one writes",
         [](Stream& changer, Stream& other) {
             other.Seek(2500, SeekOrigin::Beginning);
             changer.SetSize(100);
             EXPECT_EQ(other.Size(), 100);
             EXPECT_EQ(other.Position(), 100);
             other.WriteBuffer("yy", 2);
         },
         std::string(100, 'x') + "yy"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MemoryLibrary lib;
        lib.Put("/f", std::string(3000, 'x'));
        {
            auto changer = lib.storage->OpenFile("/f", OpenMode::ReadWrite);
            auto other = lib.storage->OpenFile("/f", OpenMode::ReadWrite);
            c.act(*changer, *other);
        }
        lib.Put("/g", std::string(4000, 'g'));  // takes whatever blocks /f gave up
        EXPECT_TRUE(lib.Get("/f") == c.expected) << "/f reads differently";
        lib.Reopen();
        EXPECT_EQ(lib.storage->Damage(), "");
        if (!lib.storage->Damage().empty()) continue;
        EXPECT_TRUE(lib.Get("/f") == c.expected) << "/f reads differently after reopening";
        EXPECT_TRUE(lib.Get("/g") == std::string(4000, 'g')) << "/g reads differently";
    }
}

namespace {

// A stream that keeps only the pages written: a storage of 2 GB without 2 GB of memory.
class SparseStream : public Stream {
public:
    int64_t Read(void* buffer, int64_t count) override {
        const int64_t n = std::max<int64_t>(0, std::min(count, size_ - position_));
        auto* out = static_cast<uint8_t*>(buffer);
        for (int64_t i = 0; i < n; ++i, ++position_) {
            auto page = pages_.find(position_ / PageSize);
            out[i] = page == pages_.end() ? 0 : page->second[static_cast<size_t>(position_ % PageSize)];
        }
        return n;
    }
    int64_t Write(const void* buffer, int64_t count) override {
        const auto* in = static_cast<const uint8_t*>(buffer);
        for (int64_t i = 0; i < count; ++i, ++position_) {
            auto& page = pages_[position_ / PageSize];
            page.resize(PageSize);
            page[static_cast<size_t>(position_ % PageSize)] = in[i];
        }
        size_ = std::max(size_, position_);
        return count;
    }
    int64_t Seek(int64_t offset, SeekOrigin origin) override {
        position_ = offset + (origin == SeekOrigin::Current ? position_ : origin == SeekOrigin::End ? size_ : 0);
        return position_;
    }
    void SetSize(int64_t newSize) override {
        pages_.erase(pages_.lower_bound((newSize + PageSize - 1) / PageSize), pages_.end());
        if (newSize < size_ && newSize % PageSize != 0 && pages_.count(newSize / PageSize))
            std::fill(pages_[newSize / PageSize].begin() + newSize % PageSize, pages_[newSize / PageSize].end(), 0);
        size_ = newSize;
    }

private:
    static constexpr int64_t PageSize = 4096;
    std::map<int64_t, std::vector<uint8_t>> pages_;
    int64_t size_ = 0, position_ = 0;
};

}  // namespace

// A file that cannot grow as far as asked (the storage would pass 2 GB) keeps its size and a chain
// of the length that size needs.
TEST(FileStreamLimits, GrowingPastTwoGigabytesLeavesTheFileAsItWas) {
    SparseStream data;
    {
        auto s = CreateStorage();
        s->Initialize(data);
        auto f = s->OpenFile("/f", OpenMode::Create);
        f->WriteBuffer(std::string(3000, 'x').data(), 3000);
        try {
            f->SetSize(INT32_MAX);
            ADD_FAILURE() << "grew past 2 GB";
        } catch (const StorageError& e) {
            EXPECT_EQ(e.Kind(), StorageErrorKind::Limit) << e.what();
        }
        EXPECT_EQ(f->Size(), 3000);
        f->Seek(0, SeekOrigin::End);
        f->WriteBuffer("y", 1);
        f.reset();
        s->Close();
    }
    auto s = CreateStorage();
    s->Initialize(data);
    EXPECT_EQ(s->Damage(), "");
    auto f = s->OpenFile("/f", OpenMode::Read);
    std::string content(3001, '\0');
    f->ReadBuffer(content.data(), 3001);
    EXPECT_TRUE(content == std::string(3000, 'x') + "y");
}

namespace {

// Free blocks the table holds (the free list walked in memory).
uint32_t FreeBlocks(Storage& storage) {
    auto& impl = static_cast<StorageImpl&>(storage);
    uint32_t n = 0;
    for (uint32_t b = impl.HeaderBlock().GetValue(HeaderValue::FirstFreeBlock); b != 0; b = impl.Table().NextBlock(b))
        ++n;
    return n;
}

// Grows the file at path until the storage, at its 2 GB limit, has `spare` free blocks left.
void FillToTheLimit(Storage& storage, const std::string& path, uint32_t spare) {
    auto f = storage.OpenFile(path, OpenMode::ReadWrite);
    const int64_t size = f->Size();
    try {
        f->SetSize(INT32_MAX);  // adds every group the limit allows, then gives the blocks back
    } catch (const StorageError&) {
    }
    ASSERT_EQ(f->Size(), size);
    const uint32_t free = FreeBlocks(storage);
    ASSERT_GE(free, spare);
    f->SetSize(int64_t{(BlocksFor(size) + free - spare)} * BlockSize);
    ASSERT_EQ(FreeBlocks(storage), spare);
}

}  // namespace

// At the 2 GB limit, an operation that would need more blocks than the storage can give is refused
// with the Limit error before it changes anything: nothing stored is lost or changed, no block is
// lost to every list, and the library reopens sound.
TEST(StorageLimits, AnOperationTheLimitRefusesChangesNothing) {
    // Names that fill the root and /d to exactly two blocks each: any record more needs a third.
    const std::string longName(1000, 'n'), inDName(1016, 'm');
    struct Case {
        const char* what;
        uint32_t spare;
        std::function<void(Storage&)> operation;
    };
    const std::vector<Case> cases = {
        {"a new file whose record needs a third block of its folder", 1,
         [](Storage& s) { s.OpenFile("/new", OpenMode::Create); }},
        {"a new folder whose record needs a third block of its folder", 1,
         [](Storage& s) { s.CreateFolder("/new"); }},
        {"a first attribute, whose entry's record needs a third block of its folder", 1,
         [](Storage& s) { s.GetFileInfo("/x")->SetAttribute("k", "v"); }},
        {"a file moved into a folder that needs a third block for it", 0,
         [&](Storage& s) { s.Move("/x", "/d/x"); }},
        {"a rename that needs a third block of its folder", 0,
         [&](Storage& s) { s.Move("/x", "/xxxxxxxxxx"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SparseStream data;
        {
            auto s = CreateStorage();
            s->Initialize(data);
            s->CreateFolder("/d");
            {
                auto big = s->OpenFile("/" + longName, OpenMode::Create);
                auto inside = s->OpenFile("/d/" + inDName, OpenMode::Create);
                auto x = s->OpenFile("/x", OpenMode::Create);
                x->WriteBuffer("content", 7);
            }
            FillToTheLimit(*s, "/" + longName, c.spare);
            const auto files = s->ListFiles("/"), folders = s->ListFolders("/"), inD = s->ListFiles("/d");
            try {
                c.operation(*s);
                ADD_FAILURE() << "passed the limit";
            } catch (const StorageError& e) {
                EXPECT_EQ(e.Kind(), StorageErrorKind::Limit) << e.what();
            }
            EXPECT_EQ(s->ListFiles("/"), files);
            EXPECT_EQ(s->ListFolders("/"), folders);
            EXPECT_EQ(s->ListFiles("/d"), inD);
            EXPECT_EQ(FreeBlocks(*s), c.spare);
            s->Close();
        }
        auto s = CreateStorage();
        s->Initialize(data);
        EXPECT_EQ(s->Damage(), "");
        EXPECT_EQ(s->ListFiles("/"), (std::vector<std::string>{longName, "x"}));
        EXPECT_EQ(s->ListFiles("/d"), (std::vector<std::string>{inDName}));
        EXPECT_EQ(FreeBlocks(*s), c.spare);
        if (s->FileExists("/x")) {
            auto x = s->OpenFile("/x", OpenMode::Read);
            std::string content(7, '\0');
            x->ReadBuffer(content.data(), 7);
            EXPECT_EQ(content, "content");
        }
    }
}
