// Compaction: the library rewritten without its free space, and what a failure leaves behind.

#include <cstdlib>
#include <filesystem>

#include "platform/file_stream.h"
#include "platform/text.h"
#include "test_support.h"

using namespace vbm::platform;
using namespace vbm::storage;

namespace fs = std::filesystem;

namespace {

// Every test gets its own temporary directory, so the temporary files can be counted.
class CompactionTest : public testing::Test {
protected:
    // Per-test directory named after the test; TMPDIR points at it, so any temporary file the
    // compaction makes lands here and can be counted.
    fs::path dir;
    void SetUp() override {
        dir = fs::path(testing::TempDir()) /
              ("compact-" + std::string(testing::UnitTest::GetInstance()->current_test_info()->name()));
        // Removed first, so leftovers from an earlier run of the same test are not counted as
        // temporary files.
        fs::remove_all(dir);
        fs::create_directories(dir);
        // The last argument 1 overwrites any existing TMPDIR for the whole process.
        setenv("TMPDIR", dir.c_str(), 1);
    }
    // Lists the directory by file name; an empty list means the compaction left no temporary file
    // behind.
    std::vector<std::string> TempFiles() {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
        return out;
    }
};

// Everything a library holds, as text: folders, files with content and size, attributes.
std::string Describe(Storage& s, const std::string& path = "/") {
    // A recursive walk giving one line per folder, per file (path, size, first 16 content bytes)
    // and per attribute, so two libraries with the same contents give the same text however their
    // blocks lie.
    std::string out;
    auto attributes = [&](const std::string& p) {
        auto info = s.GetFileInfo(p);
        std::vector<std::string> names;
        // A path without an accessor adds no attribute lines.
        if (info) names = info->AttributeNames();
        for (const auto& n : names) out += "  @" + n + "=" + info->GetAttribute(n) + "\n";
    };
    attributes(path);
    const std::vector<std::string> folders = s.ListFolders(path);
    const std::vector<std::string> files = s.ListFiles(path);
    // Files come before folders at each level, and folder paths end in a slash, so child paths are
    // built by plain concatenation.
    for (const auto& f : files) {
        auto stream = s.OpenFile(path + f, OpenMode::Read);
        std::string content(static_cast<size_t>(stream->Size()), '\0');
        stream->ReadBuffer(content.data(), static_cast<int64_t>(content.size()));
        out += path + f + " [" + std::to_string(content.size()) + "] " + content.substr(0, 16) + "\n";
        attributes(path + f);
    }
    for (const auto& d : folders) {
        out += path + d + "/\n";
        out += Describe(s, path + d + "/");
    }
    return out;
}

// Gives the library nested folders, a file over one block, a 200 KB file to delete for free space,
// and attributes on the root, a folder and a file, so a compaction has each kind of entry to carry
// over.
void Fill(MemoryLibrary& lib) {
    lib.storage->CreateFolder("/b/inner");
    lib.Put("/a.txt", "alpha");
    lib.Put("/b/inner/deep", std::string(5000, 'd'));
    lib.Put("/big", std::string(200 * 1024, 'B'));
    lib.Put("/b/file", "bee");
    lib.storage->GetFileInfo("/")->SetAttribute("owner", "me");
    lib.storage->GetFileInfo("/b")->SetAttribute("colour", "red");
    lib.storage->GetFileInfo("/a.txt")->SetAttribute("lang", "pascal");
}

}  // namespace

TEST_F(CompactionTest, ANewLibraryCompactsToTheSame2050Bytes) {
    MemoryLibrary lib;
    const auto before = lib.Bytes();
    // A new library has no free space to drop, so its 2050 bytes come back unchanged.
    lib.storage->Compact();
    EXPECT_EQ(lib.Bytes(), before);
    EXPECT_TRUE(TempFiles().empty());
}

TEST_F(CompactionTest, KeepsEverythingAndDropsTheFreeSpace) {
    MemoryLibrary lib;
    Fill(lib);
    // Deleting the 200 KB file leaves free blocks, which the compaction must drop for the size
    // check below to pass.
    lib.storage->Delete("/big");
    const std::string before = Describe(*lib.storage);
    // Taken before compaction to show that compaction detaches old accessors, while a fresh one
    // afterwards still sees the attribute.
    auto accessor = lib.storage->GetFileInfo("/b");
    const auto sizeBefore = lib.Bytes().size();
    lib.storage->Compact();
    EXPECT_LT(lib.Bytes().size(), sizeBefore);
    EXPECT_EQ(Describe(*lib.storage), before);
    EXPECT_RAISES(accessor->GetAttribute("colour"), StorageError, "Structured storage is already destroyed");
    EXPECT_EQ(lib.storage->GetFileInfo("/b")->GetAttribute("colour"), "red");
    EXPECT_TRUE(TempFiles().empty());
    // Sub-folders, then files each followed by its attribute entry, then the sub-folders' attribute entries.
    std::vector<uint8_t> root = Slice(lib.Bytes(), 2048, HeaderValueAt(lib.Bytes(), HeaderValue::RootFolderSize));
    const auto names = [&] {
        std::vector<std::pair<std::string, uint32_t>> out;
        // Each record is a length byte with its top bit masked off, one more byte, the name in
        // UTF-16 of which only the low bytes are kept, then twelve bytes starting with the flags;
        // a zero length byte ends the list.
        for (size_t at = 0; at + 2 < root.size() && root[at] != 0;) {
            const size_t n = root[at] & 0x7F;
            std::string name;
            for (size_t k = 0; k < n; ++k) name += static_cast<char>(root[at + 2 + 2 * k]);
            out.emplace_back(name, LE32At(root, at + 2 + 2 * n));
            at += 2 + 2 * n + 12;
        }
        return out;
    }();
    // Flags 1 mark a folder, 0 a file and 2 an attribute entry named after its owner; the root's
    // own attributes do not appear here.
    EXPECT_EQ(names, (std::vector<std::pair<std::string, uint32_t>>{{"b", 1}, {"a.txt", 0}, {"a.txt", 2}, {"b", 2}}));
}

TEST_F(CompactionTest, WritesTheCurrentVersionAndKeepsNameAndMode) {
    MemoryLibrary seed;
    seed.Put("/x", "1");
    seed.storage->Close();
    auto bytes = seed.Bytes();
    // Stamps the library with version 01000200, which the header check accepts, so compaction must
    // rewrite it as 02000000.
    SetLE32At(bytes, 1020, 0x01000200);
    const std::string name = (dir / "old.vbm").string();
    {
        FileStream f(name, OpenMode::Create);
        f.WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
    }
    auto s = CreateStorage();
    s->Initialize(name, OpenMode::ReadWriteExclusive);
    s->Compact();
    EXPECT_EQ(s->StorageFileName(), name);
    EXPECT_TRUE(s->IsInitialized());
    EXPECT_TRUE(s->FileExists("/x"));
    auto other = CreateStorage();
    // Compaction leaves the file held in the same exclusive mode, so a second exclusive open still
    // fails.
    EXPECT_THROW(other->Initialize(name, OpenMode::ReadWriteExclusive), FileOpenError) << "still held without sharing";
    s->Close();
    FileStream f(name, OpenMode::Read);
    f.SetPosition(1020);
    uint8_t version[4];
    f.ReadBuffer(version, 4);
    EXPECT_EQ(std::vector<uint8_t>(version, version + 4), Hex("00 00 00 02"));
    // The library itself is the only entry in the directory, so no temporary image remains.
    EXPECT_EQ(TempFiles(), std::vector<std::string>{"old.vbm"});
}

TEST_F(CompactionTest, RefusedWhileAFileIsOpen) {
    MemoryLibrary lib;
    lib.Put("/f", "x");
    auto open = lib.storage->OpenFile("/f", OpenMode::Read);
    // open holds a read stream until the test ends, so the call is refused.
    EXPECT_RAISES(lib.storage->Compact(), StorageError, "Cannot compact the storage while files in it are open");
}

TEST_F(CompactionTest, AFailureWhileFillingLeavesTheOldStorageOpenAndUnchanged) {
    FaultStream stream;
    {
        auto s = CreateStorage();
        s->Initialize(stream);
        s->CreateFolder("/d");
        auto f = s->OpenFile("/d/f", OpenMode::Create);
        f->WriteBuffer(std::string(4000, 'q').data(), 4000);
        f.reset();
        s->GetFileInfo("/d")->SetAttribute("k", "v");
        // Bytes and an accessor captured before the failed compaction, to show afterwards that
        // nothing changed and accessors still work.
        const auto before = stream.Bytes();
        auto accessor = s->GetFileInfo("/d");
        // The file's 4000 bytes are read in one run while they are copied: fail that read.
        stream.failReadIf = [](int64_t, int64_t count) { return count == 4000; };
        EXPECT_THROW(s->Compact(), ReadError);
        // Disarmed before checking, since the checks below read through the same stream.
        stream.Disarm();
        EXPECT_EQ(stream.Bytes(), before);
        EXPECT_EQ(accessor->GetAttribute("k"), "v") << "accessors stay attached";
        EXPECT_TRUE(s->FileExists("/d/f"));
        EXPECT_TRUE(TempFiles().empty());
        s->Close();
    }
}

TEST_F(CompactionTest, AFailedWriteBackKeepsTheImageAndNamesIt) {
    FaultStream stream;
    std::string expected;
    auto s = CreateStorage();
    s->Initialize(stream);
    s->CreateFolder("/keep");
    {
        auto f = s->OpenFile("/keep/me", OpenMode::Create);
        f->WriteBuffer("precious", 8);
    }
    expected = Describe(*s);
    // The image is copied back from position 0 in one large write: fail it and everything after it.
    stream.failWriteIf = [](int64_t position, int64_t count) { return position == 0 && count >= 2048; };
    try {
        s->Compact();
        ADD_FAILURE() << "compaction should have failed";
    } catch (const StorageError& e) {
        const std::string message = e.what();
        const auto files = TempFiles();
        ASSERT_EQ(files.size(), 1u) << message;
        EXPECT_NE(message.find((dir / files[0]).string()), std::string::npos) << message;
        stream.Disarm();
        FileStream image((dir / files[0]).string(), OpenMode::Read);
        std::vector<uint8_t> bytes(static_cast<size_t>(image.Size()));
        image.ReadBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
        MemoryLibrary recovered(bytes);
        EXPECT_EQ(Describe(*recovered.storage), expected);
    }
    // Disarmed again in case compaction did not throw, so that the close can write.
    stream.Disarm();
    s->Close();
}

// Contents are read a batch of files at a time: batches of several megabytes, a file over a
// megabyte copied alone between small ones, a file grown without writing (its last blocks lie beyond
// the end of the library and read as zeros), an empty file. The image is what creating the same
// files in the same order in a new library gives, byte for byte.
TEST_F(CompactionTest, ContentsCopiedInBatchesKeepEveryByteAndTheOrder) {
    std::vector<std::pair<std::string, std::string>> files;
    for (int i = 0; i < 60; ++i) {
        // Sixty files just over 100 KB each, with sizes 37 bytes apart and shifted letter
        // patterns, so a misplaced or reordered batch changes the bytes.
        std::string content(100 * 1024 + static_cast<size_t>(i) * 37, '\0');
        for (size_t k = 0; k < content.size(); ++k) content[k] = static_cast<char>('a' + (k * 7 + i) % 26);
        files.emplace_back("file " + std::to_string(i), content);
        // The large and the empty file follow file 20 and file 21, so each sits between small
        // ones.
        if (i == 20) files.emplace_back("large", std::string(1536 * 1024 + 5, 'L'));
        if (i == 21) files.emplace_back("empty", "");
    }
    MemoryLibrary lib;
    lib.Put("/dropped", std::string(300 * 1024, 'x'));  // free space for the compaction to drop
    for (const auto& [name, content] : files) lib.Put("/" + name, content);
    const size_t before = lib.Bytes().size();
    // SetSize grows the file without writing to it, so its blocks lie beyond the library's end, as
    // the assertion checks.
    lib.storage->OpenFile("/grown", OpenMode::Create)->SetSize(5000);
    files.emplace_back("grown", std::string(5000, '\0'));
    ASSERT_LT(lib.Bytes().size(), before + 5 * 1024) << "the grown blocks lie beyond the end";
    lib.storage->Delete("/dropped");

    lib.storage->Compact();

    // Putting the same files in the same order into a new library gives the target, byte for byte.
    MemoryLibrary expected;
    for (const auto& [name, content] : files) expected.Put("/" + name, content);
    // EXPECT_TRUE on == is used instead of EXPECT_EQ, so a failure does not print multi-megabyte
    // vectors.
    EXPECT_TRUE(lib.Bytes() == expected.Bytes());
    for (const auto& [name, content] : files) EXPECT_TRUE(lib.Get("/" + name) == content) << name;
}
