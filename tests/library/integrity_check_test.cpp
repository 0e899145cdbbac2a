// The integrity check on small damaged libraries: each starts as a healthy library made by the
// engine and has a few bytes patched. The checker is also fed mangled buffers: it must never crash,
// hang or read outside its buffer (run under the sanitizers too). How `vbm check` prints a report
// and which exit status it gives is tested with the vbm commands.

#include "library/integrity_check.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "library/little_endian.h"
#include "library/shown_name.h"
#include "library/walk.h"
#include "platform/file_stream.h"
#include "platform/memory_stream.h"
#include "storage/storage.h"
#include "tests/support/library_image.h"
#include "tests/support/temp_dir.h"

using namespace vbm::library;
using vbm::platform::MemoryStream;
using vbm::platform::OpenMode;
using vbm::storage::CreateStorage;
using vbm::storage::Storage;
using vbm::test_support::LibraryImage;

namespace {

// Raw access to a library image: header values, table entries, root folder records.
struct Image {
    std::string bytes;

    uint32_t Get(size_t at) const { return Le32(reinterpret_cast<const uint8_t*>(bytes.data() + at)); }
    void Set(size_t at, uint32_t v) { PutLe32(reinterpret_cast<uint8_t*>(bytes.data() + at), v); }
    static size_t EntryAt(uint32_t block) {
        const uint32_t group = (block - 1) / 257, entry = (block - 1) % 257;
        return (size_t(group) * 257 + 1) * 1024 + 4 * (entry - 1);
    }
    uint32_t Next(uint32_t block) const { return Get(EntryAt(block)); }
    void SetNext(uint32_t block, uint32_t v) { Set(EntryAt(block), v); }
    uint32_t FreeHead() const { return Get(1008); }
    std::vector<uint32_t> Chain(uint32_t first) const {
        std::vector<uint32_t> chain{first};
        while (Next(chain.back()) != 0 && chain.size() < 600) chain.push_back(Next(chain.back()));
        return chain;
    }

    struct Record {
        size_t at;  // offset of the length word in the file
        std::string name;
        uint32_t flags, first, size;
    };
    // Records of the root folder, whose content the small fixtures keep within its first block.
    std::vector<Record> RootRecords() const {
        std::vector<Record> records;
        size_t at = size_t(Get(1012)) * 1024;
        for (;;) {
            const uint16_t word = Le16(reinterpret_cast<const uint8_t*>(bytes.data() + at));
            if (word == 0) return records;
            const size_t units = word & 0x7FFF;
            Record r{at, "", 0, 0, 0};
            for (size_t i = 0; i < units; ++i) r.name += bytes[at + 2 + 2 * i];
            const size_t fields = at + 2 + 2 * units;
            r.flags = Get(fields), r.first = Get(fields + 4), r.size = Get(fields + 8);
            records.push_back(r);
            at = fields + 12;
        }
    }
    Record Find(const std::string& name, uint32_t flags) const {
        for (const Record& r : RootRecords())
            if (r.name == name && r.flags == flags) return r;
        throw std::runtime_error("no record " + name);
    }
    // Renames a one-letter entry in place (its UTF-16 unit).
    void RenameOneLetter(const Record& r, char letter) { bytes.at(r.at + 2) = letter; }
};

LibraryCheckReport Check(const std::string& bytes) {
    return CheckLibrary(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

// Runs steps on a new library in memory and returns its bytes once closed.
std::string MakeLibrary(const std::function<void(Storage&)>& steps) {
    MemoryStream data;
    {
        std::shared_ptr<Storage> storage = CreateStorage();
        storage->Initialize(data);
        steps(*storage);
        storage->Close();
    }
    return std::string(data.Bytes().begin(), data.Bytes().end());
}

void Put(Storage& storage, const std::string& path, const std::string& content) {
    auto s = storage.OpenFile(path, OpenMode::Create);
    s->WriteBuffer(content.data(), static_cast<int64_t>(content.size()));
    s->SetSize(static_cast<int64_t>(content.size()));
}

// A healthy library: /a (3000 bytes, attribute k=v), /b (1500 bytes), folder /c with a file.
class DamagedLibrary : public testing::Test {
protected:
    void SetUp() override {
        base.bytes = MakeLibrary([](Storage& s) {
            Put(s, "/a", std::string(3000, 'a'));
            Put(s, "/b", std::string(1500, 'b'));
            s.CreateFolder("/c");
            Put(s, "/c/x", std::string(1500, 'b'));
            s.GetFileInfo("/a")->SetAttribute("k", "v");
        });
    }
    LibraryCheckReport CheckPatched(const std::function<void(Image&)>& patch) {
        Image image = base;
        patch(image);
        return Check(image.bytes);
    }
    static bool Reports(const LibraryCheckReport& report, const std::string& text) {
        for (const std::string& line : report.problems)
            if (line.find(text) != std::string::npos) return true;
        return false;
    }
    static std::string Lines(const LibraryCheckReport& report) {
        std::string all;
        for (const std::string& line : report.problems) all += line + "\n";
        return all + report.summary;
    }

    Image base;
};

TEST_F(DamagedLibrary, TheUndamagedFixtureIsClean) {
    const LibraryCheckReport report = Check(base.bytes);
    EXPECT_EQ(report.verdict, LibraryCheckReport::Verdict::Clean) << Lines(report);
    EXPECT_EQ(report.summary, "no problems found (2 folders, 3 files, 2 attribute files; 11 blocks used, 245 free)");
}

TEST_F(DamagedLibrary, EachKindOfDamageIsReported) {
    struct Case {
        const char* what;
        std::function<void(Image&)> patch;
        const char* expected;
    };
    const Case cases[] = {
        {"bad version", [](Image& i) { i.Set(1020, 0x010001FF); }, "bad version 010001FF"},
        {"chain loops",
         [](Image& i) {
             const auto chain = i.Chain(i.Find("a", 0).first);
             i.SetNext(chain.back(), chain.front());
         },
         "file /a: chain loops back to block"},
        {"chain leaves the table", [](Image& i) { i.SetNext(i.Chain(i.Find("a", 0).first).back(), 5000); },
         "file /a: chain runs from block"},
        {"chain runs into a table block", [](Image& i) { i.SetNext(i.Chain(i.Find("a", 0).first).back(), 1); },
         "to table block 1"},
        {"chain shorter than its size", [](Image& i) { i.SetNext(i.Chain(i.Find("a", 0).first)[1], 0); },
         "file /a: chain has 2 blocks, its size 3000 needs 3"},
        {"chain longer than its size",
         [](Image& i) {
             const uint32_t head = i.FreeHead();
             i.Set(1008, i.Next(head));
             i.SetNext(i.Chain(i.Find("a", 0).first).back(), head);
             i.SetNext(head, 0);
         },
         "file /a: chain has 4 blocks, its size 3000 needs 3"},
        {"block in two chains", [](Image& i) { i.SetNext(i.Find("b", 0).first, i.Chain(i.Find("a", 0).first)[1]); },
         "is in two chains"},
        {"block used and free", [](Image& i) { i.Set(1008, i.Chain(i.Find("a", 0).first)[2]); },
         "is both free and in the chain of file /a"},
        {"lost blocks", [](Image& i) { i.Set(1008, i.Next(i.FreeHead())); }, "is neither used nor free"},
        {"free list loops",
         [](Image& i) {
             const uint32_t h = i.FreeHead();
             i.SetNext(i.Next(i.Next(h)), h);
         },
         "free list loops back to block"},
        {"folder record cut short",
         [](Image& i) {
             const auto r = i.Find("b", 0);
             i.bytes.at(r.at) = char(0xFF), i.bytes.at(r.at + 1) = char(0xFF);
         },
         "folder /: record at offset"},
        {"folder without terminator", [](Image& i) { i.Set(1016, i.Get(1016) - 2); },
         "folder /: records end without the 00 00 terminator"},
        {"two files of one name", [](Image& i) { i.RenameOneLetter(i.Find("b", 0), 'A'); },
         "/A: two plain files of one name"},
        {"file and folder of one name", [](Image& i) { i.RenameOneLetter(i.Find("c", 1), 'B'); },
         "a plain file and a folder of one name"},
        {"attribute entry without its file", [](Image& i) { i.RenameOneLetter(i.Find("a", 2), 'z'); },
         "/z: attribute entry without its file or folder"},
        {"attribute file cut short", [](Image& i) { i.Set(size_t(i.Find("a", 2).first) * 1024, 0x80000000u | 1000); },
         "attributes of /a: attribute name at offset 0 is cut short"},
        {"root folder outside the table", [](Image& i) { i.Set(1012, 0); }, "root folder: first block is block 0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const LibraryCheckReport report = CheckPatched(c.patch);
        EXPECT_EQ(report.verdict, LibraryCheckReport::Verdict::Damaged) << Lines(report);
        EXPECT_TRUE(Reports(report, c.expected)) << Lines(report);
        EXPECT_NE(report.summary.find("found ("), std::string::npos) << "summary line missing:\n" << Lines(report);
    }
}

TEST_F(DamagedLibrary, BadSignatureIsNoLibrary) {
    for (const auto& patch :
         std::vector<std::function<void(Image&)>>{[](Image& i) { i.bytes[27] = 1; },       // the signature's final 0x00
                                                  [](Image& i) { i.bytes.resize(1000); },  // shorter than a header
                                                  [](Image& i) { i.bytes = "plain text, not a library\n"; }}) {
        const LibraryCheckReport report = CheckPatched(patch);
        EXPECT_EQ(report.verdict, LibraryCheckReport::Verdict::NotALibrary) << Lines(report);
        EXPECT_EQ(report.problems.size(), 1u);
        EXPECT_EQ(report.summary, "not a library");
    }
}

TEST(CheckLibrary, MissingTableBlocksAtTheEnd) {
    std::string bytes = MakeLibrary([](Storage& s) { Put(s, "/big", std::string(300000, 'x')); });  // 293 blocks
    ASSERT_GT(bytes.size(), 259u * 1024);
    ASSERT_EQ(Check(bytes).verdict, LibraryCheckReport::Verdict::Clean);

    bytes.resize(258 * 1024);  // cut where table block 258 begins
    LibraryCheckReport report = Check(bytes);
    EXPECT_EQ(report.verdict, LibraryCheckReport::Verdict::Damaged);
    bool reported = false;
    for (const std::string& line : report.problems)
        reported = reported || line.find("allocation table blocks missing at the end of the file") != std::string::npos;
    EXPECT_TRUE(reported);

    bytes.resize(258 * 1024 + 100);  // table block 258 only partly there
    report = Check(bytes);
    reported = false;
    for (const std::string& line : report.problems)
        reported = reported || line.find("table block 258 is cut short") != std::string::npos;
    EXPECT_TRUE(reported);
}

// Files grown without writing (their blocks lie beyond the end of the file) and a file that ends
// inside a used block are healthy.
TEST(CheckLibrary, BlocksBeyondTheEndOfTheFileAreNoDamage) {
    const std::string bytes = MakeLibrary([](Storage& s) {
        Put(s, "/g", "x");
        s.OpenFile("/g", OpenMode::ReadWrite)->SetSize(100000);
        Put(s, "/h", "x");
    });
    const LibraryCheckReport report = Check(bytes);
    EXPECT_EQ(report.verdict, LibraryCheckReport::Verdict::Clean) << report.summary;
}

TEST(CheckLibrary, NeverCrashesOrHangsOnMangledInput) {
    const std::string good = MakeLibrary([](Storage& s) {
        s.CreateFolder("/f/g");
        Put(s, "/f/g/x", std::string(2500, 'd'));
        Put(s, "/y", std::string(2500, 'd'));
        s.GetFileInfo("/f")->SetAttribute("k", "v");
        s.GetFileInfo("/")->SetAttribute("r", "s");
    });
    const auto run = [](const std::string& bytes) {
        const LibraryCheckReport report = Check(bytes);
        EXPECT_FALSE(report.summary.empty());
        return report;
    };
    EXPECT_EQ(run(good).verdict, LibraryCheckReport::Verdict::Clean);

    std::mt19937 random(20261215);
    for (int round = 0; round < 3000; ++round) {
        std::string bytes = good;
        const int flips = 1 + static_cast<int>(random() % 8);
        for (int i = 0; i < flips; ++i) {
            // Mostly the header values, the table and the folder blocks, where damage matters.
            const size_t at = random() % 2 ? 996 + random() % 28 : random() % bytes.size();
            bytes[at] = static_cast<char>(random() % 4 == 0 ? 0xFF : random());
        }
        if (random() % 5 == 0) bytes.resize(random() % bytes.size());
        run(bytes);
    }
    // Every block of the table pointing at the next one, the last at the first: one long loop.
    std::string loop = good;
    for (uint32_t b = 2; b <= 257; ++b)
        PutLe32(reinterpret_cast<uint8_t*>(loop.data()) + 1024 + 4 * (b - 2), b == 257 ? 2 : b + 1);
    EXPECT_EQ(run(loop).verdict, LibraryCheckReport::Verdict::Damaged);
}

// ---- Cost: linear in the file, counted ------------------------------------------------------------

// A stream that counts the reads it serves.
class CountingStream : public vbm::platform::Stream {
public:
    explicit CountingStream(vbm::platform::Stream& inner) : inner_(inner) {}
    int64_t reads = 0;
    int64_t bytesRead = 0;
    int64_t Read(void* buffer, int64_t count) override {
        ++reads;
        const int64_t n = inner_.Read(buffer, count);
        bytesRead += n;
        return n;
    }
    int64_t Write(const void* buffer, int64_t count) override { return inner_.Write(buffer, count); }
    int64_t Seek(int64_t offset, vbm::platform::SeekOrigin origin) override { return inner_.Seek(offset, origin); }
    void SetSize(int64_t size) override { inner_.SetSize(size); }

private:
    vbm::platform::Stream& inner_;
};

std::string Bytes(const LibraryImage& image) {
    return image.String();
}

// 400,000 attributes of one file (a library of 9 MB): each name is looked up once. Compared with
// every earlier name, they would take 8 * 10^10 comparisons.
TEST(CheckLibraryCost, AttributeNamesAreFoundTwiceInLinearComparisons) {
    constexpr int Attributes = 400000;
    std::vector<std::pair<std::string, std::string>> pairs;
    pairs.reserve(Attributes + 1);
    for (int i = 0; i < Attributes; ++i) pairs.emplace_back("attribute " + std::to_string(i), "v");
    pairs.emplace_back("attribute 123456", "again");  // one name twice, at the very end
    LibraryImage image;
    image.AddFile(LibraryImage::kRoot, "f", "text");
    image.AddAttributes(LibraryImage::kRoot, "f", pairs);
    const LibraryCheckReport report = Check(Bytes(image));
    ASSERT_EQ(report.problemCount, 1u) << report.summary;
    EXPECT_EQ(report.problems[0], "attributes of /f: attribute attribute 123456 appears twice");
    EXPECT_LE(report.nameComparisons, 2u * Attributes);
}

// One folder of 200,000 records, all naming one chain: every name is looked up once, the problems
// are counted, and only the first thousand lines are made.
TEST(CheckLibraryCost, ManyEntriesAndProblemsCostTheirNumberOnce) {
    constexpr int Records = 200000;
    LibraryImage image;
    const auto folder = image.AddFolder(LibraryImage::kRoot, "many");
    const auto file = image.AddFile(folder, "f0", std::string(3000, 'z'));
    for (int i = 1; i < Records; ++i) image.AddFileLink(folder, std::string("f").append(std::to_string(i)), file);
    image.AddFile(folder, "F7", "a name that is an earlier one's, letter case aside");
    const LibraryCheckReport report = Check(Bytes(image));
    EXPECT_EQ(report.verdict, LibraryCheckReport::Verdict::Damaged);
    EXPECT_EQ(report.problems.size(), kMaxReportedProblems);
    EXPECT_EQ(report.problemCount, uint64_t(Records)) << report.summary;  // 199,999 shared chains and the clash
    EXPECT_EQ(report.files, uint32_t(Records + 1));
    EXPECT_LE(report.nameComparisons, 2u * Records);
}

// Reading: the header, the table and the folders' records, never a plain file's content nor what a
// size claims beyond its chain. A sparse file of 2 GB whose entries claim 2 GB each over one block
// costs its 8,160 table blocks.
TEST(CheckLibraryCost, ASparseFileOfClaimedSizesCostsItsTableNotItsLength) {
    vbm::test_support::TempDir dir;
    for (const char* claim : {"root", "folder", "file"}) {
        LibraryImage image;
        const auto a = image.AddFolder(LibraryImage::kRoot, "a");
        const auto f = image.AddFile(a, "f", "small");
        image.AddFile(LibraryImage::kRoot, "g", std::string(5000, 'g'));
        if (claim == std::string("root")) image.ClaimFolderSize(LibraryImage::kRoot, 0x7FFF0000u);
        if (claim == std::string("folder")) image.ClaimFolderSize(a, 0x7FFF0000u);
        if (claim == std::string("file")) image.ClaimFileSize(f, 0x7FFF0000u);
        image.SetFileLength(2147451904);
        const std::string fileName = dir / "sparse.vbm";
        image.WriteTo(fileName);
        vbm::platform::FileStream file(fileName, OpenMode::Read);
        CountingStream counting(file);
        const LibraryCheckReport report = CheckLibrary(counting);
        EXPECT_EQ(report.verdict, LibraryCheckReport::Verdict::Damaged) << claim;
        EXPECT_EQ(report.tableBlocks, 8160u) << claim;
        const std::string expected = claim == std::string("root")   ? "root folder"
                                     : claim == std::string("folder") ? "folder /a"
                                                                      : "file /a/f";
        EXPECT_EQ(report.problems.at(0), expected + ": chain has 1 block, its size 2147418112 needs 2097088");
        EXPECT_LE(counting.reads, 8160 + 20) << claim;
        EXPECT_LE(counting.bytesRead, (8160 + 20) * 1024) << claim;
    }
}

// A valid library nested 200,000 levels deep: checked clean in one pass over its blocks, and the
// note says how deep the commands that walk a whole tree go.
TEST(CheckLibraryCost, AValidLibraryNestedDeeperThanTheWalksGoIsCleanWithANote) {
    LibraryImage image;
    const auto bottom = image.AddNestedFolders(LibraryImage::kRoot, "d", 200000);
    image.AddFile(bottom, "leaf", "bottom");
    const std::vector<uint8_t> bytes = image.Bytes();
    vbm::platform::MemoryStream stream(bytes);
    CountingStream counting(stream);
    const LibraryCheckReport report = CheckLibrary(counting);
    EXPECT_EQ(report.verdict, LibraryCheckReport::Verdict::Clean) << report.summary;
    EXPECT_EQ(report.deepestFolder, 200000u);
    ASSERT_EQ(report.notes.size(), 1u);
    EXPECT_EQ(report.notes[0],
              "folders are nested 200000 levels deep; ls -R, tree, export, import and the window go no deeper than " +
                  std::to_string(kMaxFolderDepth) + " levels (commands given a path reach any depth)");
    EXPECT_LE(counting.bytesRead, static_cast<int64_t>(bytes.size()));
    EXPECT_LE(counting.reads, static_cast<int64_t>(bytes.size() / 1024 + 10));

    LibraryImage shallow;
    shallow.AddNestedFolders(LibraryImage::kRoot, "d", kMaxFolderDepth);
    const LibraryCheckReport within = Check(Bytes(shallow));
    EXPECT_EQ(within.deepestFolder, uint32_t(kMaxFolderDepth));
    EXPECT_TRUE(within.notes.empty());
}

// Paths of any depth and names of any length show in a message as at most 200 characters: the
// start and the end with an ellipsis between.
TEST(CheckLibraryCost, PathsInMessagesAreShortenedInTheMiddle) {
    LibraryImage image;
    const std::string longName(300, 'n');
    auto folder = image.AddNestedFolders(LibraryImage::kRoot, "level", 5000);
    folder = image.AddFolder(folder, longName);
    image.AddFile(folder, "x", "1");
    image.AddFile(folder, "X", "2");  // two plain files of one name
    const LibraryCheckReport report = Check(Bytes(image));
    ASSERT_EQ(report.problemCount, 1u) << report.summary;
    const std::string& line = report.problems[0];
    const std::string path = line.substr(0, line.find(": two plain files"));
    EXPECT_EQ(CharacterCount(path), kMaxShownLength) << line;
    EXPECT_EQ(path.rfind("/level/level/", 0), 0u) << line;
    EXPECT_NE(path.find("\xE2\x80\xA6"), std::string::npos) << line;
    EXPECT_EQ(path.substr(path.size() - 5), "nnn/X") << line;
}

}  // namespace
