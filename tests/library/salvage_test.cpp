// Salvage on libraries with each kind of damage the integrity check knows: every file the damage
// did not touch comes back byte for byte, partial ones are marked, the new library checks clean, and
// a clean library salvages to the bytes compacting it gives. Also fed mangled buffers (under the
// sanitizers too): it must never crash, and its reads stay within a fixed multiple of the file.

#include "library/salvage.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <set>

#include "library/integrity_check.h"
#include "library/little_endian.h"
#include "library/raw_format.h"
#include "library/walk.h"
#include "platform/memory_stream.h"
#include "storage/storage.h"
#include "tests/support/library_image.h"
#include "tests/support/temp_dir.h"

using namespace vbm::library;
using vbm::platform::MemoryStream;
using vbm::platform::OpenMode;
using vbm::storage::CreateStorage;
using vbm::storage::EntryKind;
using vbm::storage::Storage;
using vbm::test_support::LibraryImage;
using vbm::test_support::ReadHostFile;
using vbm::test_support::TempDir;
using vbm::test_support::WriteHostFile;

namespace {

// ---- fixtures -----------------------------------------------------------------------------------

std::string Pattern(size_t n, int seed) {
    std::string s(n, '\0');
    // Lowercase letters stepping by 7 through the alphabet from the seed, so files of different
    // seeds differ and a shifted or cut copy is caught; seed 1 gives b, i, p, w and so on.
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + static_cast<size_t>(seed)) % 26);
    return s;
}

// Views a string's bytes as the span the check and salvage functions take; the span is valid only
// while the string lives.
std::span<const uint8_t> Span(const std::string& bytes) {
    return {reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()};
}

// Creates the file, writes the content and sets its size to exactly that length.
void Put(Storage& storage, const std::string& path, const std::string& content) {
    auto s = storage.OpenFile(path, OpenMode::Create);
    s->WriteBuffer(content.data(), static_cast<int64_t>(content.size()));
    s->SetSize(static_cast<int64_t>(content.size()));
}

// Runs steps on a new library in memory and returns its bytes once closed.
std::string MakeLibrary(const std::function<void(Storage&)>& steps) {
    MemoryStream data;
    {
        // The storage is closed and released inside this scope, so everything it writes reaches
        // the memory stream before the bytes are copied out.
        std::shared_ptr<Storage> storage = CreateStorage();
        storage->Initialize(data);
        steps(*storage);
        storage->Close();
    }
    return std::string(data.Bytes().begin(), data.Bytes().end());
}

// Compacts the given bytes with the engine and returns the result; a clean library's salvage is
// compared with it byte for byte.
std::string Compacted(const std::string& bytes) {
    MemoryStream data(std::vector<uint8_t>(bytes.begin(), bytes.end()));
    std::shared_ptr<Storage> storage = CreateStorage();
    storage->Initialize(data);
    storage->Compact();
    storage->Close();
    return std::string(data.Bytes().begin(), data.Bytes().end());
}

// Raw access to a library image: header values, table entries, folder records.
struct Image {
    std::string bytes;

    // At, Get and Set do no bounds check: the offset must lie inside the image.
    uint8_t* At(size_t at) { return reinterpret_cast<uint8_t*>(bytes.data() + at); }
    uint32_t Get(size_t at) const { return Le32(reinterpret_cast<const uint8_t*>(bytes.data() + at)); }
    void Set(size_t at, uint32_t v) { PutLe32(At(at), v); }
    // File offset of a data block's table entry. Blocks come in groups of 257, a table block and
    // then the 256 data blocks it describes at four bytes each; block 1 is the first table block,
    // block 258 the second. Block 5 is group 0, entry 4, so its entry lies at 1024 + 4 * 3 = 1036;
    // block 259 is group 1, entry 1, at 258 * 1024 = 264192.
    static size_t EntryAt(uint32_t block) {
        const uint32_t group = (block - 1) / 257, entry = (block - 1) % 257;
        return (size_t(group) * 257 + 1) * 1024 + 4 * (entry - 1);
    }
    uint32_t Next(uint32_t block) const { return Get(EntryAt(block)); }
    void SetNext(uint32_t block, uint32_t v) { Set(EntryAt(block), v); }
    // Follows next-entries from first until an entry of 0; the cap of 1000 blocks keeps a looping
    // chain from running forever.
    std::vector<uint32_t> Chain(uint32_t first) const {
        std::vector<uint32_t> chain{first};
        while (Next(chain.back()) != 0 && chain.size() < 1000) chain.push_back(Next(chain.back()));
        return chain;
    }
    // Overwrites a whole block with the byte the function gives for each position 0 to 1023; at()
    // throws if the block lies past the end of the image.
    void Fill(uint32_t block, const std::function<char(size_t)>& byte) {
        for (size_t i = 0; i < 1024; ++i) bytes.at(size_t(block) * 1024 + i) = byte(i);
    }

    struct Record {
        size_t at;  // of its length word in the file
        raw::FolderRecord record;
    };
    // The records of a folder whose content lies in its first block.
    std::vector<Record> Records(uint32_t folderBlock) const {
        std::vector<raw::FolderRecord> records;
        raw::ParseFolderRecords(Span(bytes).subspan(size_t(folderBlock) * 1024, 1024), records);
        std::vector<Record> out;
        for (auto& r : records) out.push_back({size_t(folderBlock) * 1024 + r.offset, r});
        return out;
    }
    // Matches name and flags exactly; here flags 0 is a plain file, 1 a folder and 2 an attribute
    // entry, so a file and its attribute entry of one name are told apart. Throws when nothing
    // matches, which fails the test.
    Record Find(uint32_t folderBlock, const std::string& name, uint32_t flags = 0) const {
        for (const Record& r : Records(folderBlock))
            if (r.record.name == name && r.record.flags == flags) return r;
        throw std::runtime_error("no record " + name);
    }
    // Fields of a record, by its length word's offset and name length.
    size_t FieldsOf(const Record& r) const {
        // The low 15 bits of the length word count the name's UTF-16 units at two bytes each; the
        // fields follow the name. For a one-letter name they start at at + 4: flags, first block
        // at +4, size at +8.
        return r.at + 2 + 2 * (Le16(reinterpret_cast<const uint8_t*>(bytes.data() + r.at)) & 0x7FFF);
    }
    void SetFirst(const Record& r, uint32_t v) { Set(FieldsOf(r) + 4, v); }
    void SetSize(const Record& r, uint32_t v) { Set(FieldsOf(r) + 8, v); }
};

// What a salvaged library holds, read back through the engine.
struct Salvaged {
    SalvageReport report;
    std::string bytes;
    std::map<std::string, std::string> files;  // path -> content
    std::set<std::string> folders;             // paths ending with "/"
    std::map<std::string, std::string> marks;  // path -> the Salvaged attribute
    std::map<std::string, std::map<std::string, std::string>> attributes;

    // Finds the report's item for a path; folder items carry a trailing slash, as /w/ below.
    // Returns null when salvage reported nothing on that path.
    const SalvageItem* Item(const std::string& path) const {
        for (const SalvageItem& item : report.items)
            if (item.path == path) return &item;
        return nullptr;
    }
    // Files and folders placed under /Lost and Found/, leaving that folder itself out; chains sent
    // to a renamed folder such as Lost and Found (2) are not looked at here.
    std::vector<std::string> Found() const {
        std::vector<std::string> found;
        for (const auto& [path, content] : files)
            if (path.rfind("/Lost and Found/", 0) == 0) found.push_back(path);
        for (const std::string& path : folders)
            if (path.rfind("/Lost and Found/", 0) == 0 && path != "/Lost and Found/") found.push_back(path);
        return found;
    }
    // Text for failure messages: the notes, each item as its outcome number, path and reason, then
    // the summary line.
    std::string Report() const {
        std::string text;
        for (const std::string& note : report.notes) text += "note " + note + "\n";
        for (const SalvageItem& item : report.items)
            text += std::to_string(static_cast<int>(item.outcome)) + " " + item.path + ": " + item.reason + "\n";
        return text + report.Summary();
    }
};

// Walks depth first from a folder path ending in /, storing each file's whole content and each
// entry's attributes, with the Salvaged attribute also copied into marks. Folders go into the set
// with a trailing slash but their attributes and marks are keyed by the path without it.
void ReadBack(Storage& s, const std::string& folder, Salvaged& out) {
    const auto attributes = [&](const std::string& path) {
        auto info = s.GetFileInfo(path);
        // An entry without file info is skipped instead of failing.
        if (!info) return;
        for (const auto& [name, value] : info->Attributes()) {
            out.attributes[path][name] = value;
            if (name == "Salvaged") out.marks[path] = value;
        }
    };
    for (const auto& e : s.ListEntries(folder)) {
        const std::string path = folder + e.name;
        if (e.kind == EntryKind::Folder) {
            out.folders.insert(path + "/");
            attributes(path);
            ReadBack(s, path + "/", out);
            continue;
        }
        auto stream = s.OpenFile(path, OpenMode::Read);
        std::string content(static_cast<size_t>(stream->Size()), '\0');
        stream->ReadBuffer(content.data(), static_cast<int64_t>(content.size()));
        out.files[path] = content;
        attributes(path);
    }
}

// Salvages bytes into a new library in memory, which must check clean.
Salvaged Salvage(const std::string& damaged) {
    Salvaged out;
    MemoryStream target;
    {
        std::shared_ptr<Storage> storage = CreateStorage();
        storage->Initialize(target);
        out.report = SalvageBytes(Span(damaged), *storage);
        storage->Close();
    }
    out.bytes.assign(target.Bytes().begin(), target.Bytes().end());
    const LibraryCheckReport check = CheckLibrary(target.Bytes());
    std::string problems;
    for (const auto& p : check.problems) problems += p + "\n";
    // Any salvage that does not throw must leave a library the integrity check finds clean.
    EXPECT_EQ(check.verdict, LibraryCheckReport::Verdict::Clean) << problems;
    MemoryStream copy(target.Bytes());
    std::shared_ptr<Storage> storage = CreateStorage();
    storage->Initialize(copy);
    ReadBack(*storage, "/", out);
    out.attributes.erase("/");
    // ReadBack records only entries below the root, so the root's own attributes are gathered
    // here.
    if (auto root = storage->GetFileInfo("/"))
        for (const auto& [name, value] : root->Attributes()) out.attributes["/"][name] = value;
    storage->Close();
    // Reading costs a bounded number of passes over the file, whatever it holds.
    EXPECT_LE(out.report.blockReads, 8 * out.report.fileBlocks + 8);
    return out;
}

// ---- a clean library comes out as its compacted form --------------------------------------------

TEST(Salvage, ACleanLibrarySalvagesToTheBytesCompactionGives) {
    // Each library is built by the engine and checked clean before salvage; the map runs the cases
    // in name order.
    const std::map<std::string, std::function<void(Storage&)>> libraries = {
        {"new", [](Storage&) {}},
        {"the compaction example",
         [](Storage& s) {
             Put(s, "/z", "z");
             s.CreateFolder("/F1");
             s.GetFileInfo("/F1")->SetAttribute("color", "red");
             Put(s, "/a", Pattern(3000, 1));
             s.CreateFolder("/F2");
             s.GetFileInfo("/a")->SetAttribute("k", "v");
             s.GetFileInfo("/z")->SetAttribute("k", "v");
             Put(s, "/F1/x", "x");
             s.GetFileInfo("/")->SetAttribute("rk", "rv");
         }},
        {"deleted files, moves, a folder past one block, several groups",
         [](Storage& s) {
             // 90 records with long names make /wide's records run past one block.
             for (int i = 0; i < 90; ++i) Put(s, "/wide/snippet number " + std::to_string(i), Pattern(i * 37, i));
             // 400000 bytes need 391 blocks, more than the 256 data blocks of one group.
             Put(s, "/big", Pattern(400000, 3));
             s.CreateFolder("/d/e/f");
             Put(s, "/d/e/f/g", Pattern(5000, 4));
             s.GetFileInfo("/d/e")->SetAttribute("a", "1");
             s.GetFileInfo("/d/e")->SetAttribute("b", std::string(3000, 'v'));
             // Deleting the large file and writing more afterwards leaves freed blocks between
             // used ones, so the salvaged layout must match what compaction makes of that gap.
             s.Delete("/big");
             Put(s, "/after", Pattern(2048, 5));
             s.Move("/wide/snippet number 3", "/d/moved");
             s.OpenFile("/grown", OpenMode::Create)->SetSize(5000);  // blocks never written
             s.GetFileInfo("/d/moved")->SetAttribute("x", "");       // an attribute file with nothing in it
             s.GetFileInfo("/")->SetAttribute("only", "");
         }},
    };
    for (const auto& [name, steps] : libraries) {
        SCOPED_TRACE(name);
        const std::string library = MakeLibrary(steps);
        ASSERT_EQ(CheckLibrary(Span(library)).verdict, LibraryCheckReport::Verdict::Clean);
        const Salvaged s = Salvage(library);
        EXPECT_TRUE(s.report.AllWhole()) << s.Report();
        EXPECT_EQ(s.report.partialFiles + s.report.lostFiles + s.report.foundItems, 0);
        // The same bytes as compaction, not just the same content: salvage must lay out blocks and
        // records exactly as the engine's compaction does.
        EXPECT_TRUE(s.bytes == Compacted(library))
            << "salvaged " << s.bytes.size() << " bytes, compacted " << Compacted(library).size();
    }
}

// ---- each kind of damage ------------------------------------------------------------------------

// A healthy library, then patched: /a (3000 bytes, attribute k=v), /b (1500), /c/x (1500), /c/y
// (100), /d/e/f (2000, /d has attribute color=red), /big (300000 bytes, into the second group),
// /late (700, in the second group), and the root's attribute rk=rv.
class SalvageOfDamage : public testing::Test {
public:
    void SetUp() override {
        // The content each file was written with, compared with what salvage brings back.
        original = {{"/a", Pattern(3000, 1)},  {"/b", Pattern(1500, 2)},     {"/c/x", Pattern(1500, 3)},
                    {"/c/y", Pattern(100, 4)}, {"/d/e/f", Pattern(2000, 5)}, {"/big", Pattern(300000, 6)},
                    {"/late", Pattern(700, 7)}};
        base.bytes = MakeLibrary([&](Storage& s) {
            Put(s, "/a", original["/a"]);
            Put(s, "/b", original["/b"]);
            s.CreateFolder("/c");
            Put(s, "/c/x", original["/c/x"]);
            Put(s, "/c/y", original["/c/y"]);
            s.CreateFolder("/d/e");
            Put(s, "/d/e/f", original["/d/e/f"]);
            Put(s, "/big", original["/big"]);
            Put(s, "/late", original["/late"]);
            s.GetFileInfo("/a")->SetAttribute("k", "v");
            s.GetFileInfo("/d")->SetAttribute("color", "red");
            s.GetFileInfo("/")->SetAttribute("rk", "rv");
        });
        // A damage case means something only if the fixture is clean before it is patched.
        ASSERT_EQ(CheckLibrary(Span(base.bytes)).verdict, LibraryCheckReport::Verdict::Clean);
    }
    // The root folder's records lie in block 2 of this fixture.
    Image::Record Root(const std::string& name, uint32_t flags = 0) const { return base.Find(2, name, flags); }
    // A folder's first block, where its records begin.
    uint32_t FolderBlock(const std::string& name) const { return Root(name, 1).record.firstBlock; }
    // A root file's whole chain, read from the undamaged image.
    std::vector<uint32_t> ChainOf(const std::string& name) const { return base.Chain(Root(name).record.firstBlock); }

    // Every file but those listed came back byte for byte, and has no Salvaged mark.
    void ExpectUntouchedExcept(const Salvaged& s, const std::set<std::string>& touched) {
        for (const auto& [path, content] : original) {
            if (touched.count(path)) continue;
            SCOPED_TRACE(path);
            ASSERT_TRUE(s.files.count(path)) << s.Report();
            EXPECT_TRUE(s.files.at(path) == content) << path << " differs";
            EXPECT_FALSE(s.marks.count(path));
        }
    }
    // A file that came back partly: marked, and what came back is the start of what it held.
    void ExpectPartial(const Salvaged& s, const std::string& path, const std::string& mark) {
        SCOPED_TRACE(path);
        ASSERT_TRUE(s.files.count(path)) << s.Report();
        ASSERT_TRUE(s.marks.count(path)) << s.Report();
        EXPECT_EQ(s.marks.at(path).rfind(mark, 0), 0u) << s.marks.at(path);
        const std::string& content = s.files.at(path);
        const std::string& was = original.at(path);
        EXPECT_TRUE(was.compare(0, std::min(content.size(), was.size()), content, 0,
                                std::min(content.size(), was.size())) == 0);
        const SalvageItem* item = s.Item(path);
        ASSERT_NE(item, nullptr);
        EXPECT_EQ(item->outcome, SalvageOutcome::Partial);
        EXPECT_FALSE(s.report.AllWhole());
    }

    std::map<std::string, std::string> original;
    Image base;
};

TEST_F(SalvageOfDamage, TheUndamagedFixtureComesBackWhole) {
    const Salvaged s = Salvage(base.bytes);
    ExpectUntouchedExcept(s, {});
    EXPECT_TRUE(s.report.AllWhole()) << s.Report();
    EXPECT_EQ(s.report.wholeFiles, 7);
    EXPECT_EQ(s.report.Summary(), "7 whole, 0 partial, 0 lost");
    EXPECT_EQ(s.attributes.at("/a").at("k"), "v");
    EXPECT_EQ(s.attributes.at("/d").at("color"), "red");
    EXPECT_EQ(s.attributes.at("/").at("rk"), "rv");
}

TEST_F(SalvageOfDamage, BrokenChainsComeBackAsFarAsTheyCanBeRead) {
    struct Case {
        const char* what;
        std::function<void(SalvageOfDamage&, Image&)> patch;
        std::string path;
        std::string mark;  // how the Salvaged attribute begins
    };
    uint32_t bigInFirstGroup = 0;
    // Counts /big's blocks in the first group, numbered below the second table block 258. Noise in
    // block 258 spoils the second group's next-entries, but the first table still leads into one
    // block there, whose data comes back too: with 240 such blocks the cut is at 241 * 1024 =
    // 246784 of 300000 bytes.
    for (const uint32_t b : ChainOf("big")) bigInFirstGroup += b < 258;
    const std::string bigCut = "truncated at " + std::to_string((bigInFirstGroup + 1) * 1024) + " of 300000 bytes";
    const Case cases[] = {
        {"chain leaves the table", [](SalvageOfDamage& t, Image& i) { i.SetNext(t.ChainOf("a")[1], 5000); }, "/a",
         "truncated at 2048 of 3000 bytes: its chain runs from block"},
        {"chain runs into a table block", [](SalvageOfDamage& t, Image& i) { i.SetNext(t.ChainOf("a")[0], 258); }, "/a",
         "truncated at 1024 of 3000 bytes: its chain runs from block"},
        {"chain loops", [](SalvageOfDamage& t, Image& i) { i.SetNext(t.ChainOf("a")[1], t.ChainOf("a")[0]); }, "/a",
         "truncated at 2048 of 3000 bytes: its chain loops back to block"},
        {"chain ends early", [](SalvageOfDamage& t, Image& i) { i.SetNext(t.ChainOf("a")[1], 0); }, "/a",
         "truncated at 2048 of 3000 bytes: its chain ends at block"},
        // The file whose chain runs into another's is cut there; the other keeps its blocks,
        // whichever of the two is read first.
        {"cross-linked into a later file",
         [](SalvageOfDamage& t, Image& i) { i.SetNext(t.ChainOf("b")[0], t.ChainOf("late")[0]); }, "/b",
         "truncated at 1024 of 1500 bytes: its chain runs into block"},
        {"cross-linked into an earlier file",
         [](SalvageOfDamage& t, Image& i) { i.SetNext(t.ChainOf("b")[0], t.ChainOf("a")[2]); }, "/b",
         "truncated at 1024 of 1500 bytes: its chain runs into block"},
        {"size larger than the chain", [](SalvageOfDamage& t, Image& i) { i.SetSize(t.Root("b"), 5000); }, "/b",
         "truncated at 2048 of 5000 bytes: its chain ends at block"},
        {"size beyond any file", [](SalvageOfDamage& t, Image& i) { i.SetSize(t.Root("b"), 0xFFFFFFF0u); }, "/b",
         "its size cannot be (the record says 4294967280 bytes)"},
        {"a damaged table block of the second group",
         [](SalvageOfDamage&, Image& i) { i.Fill(258, [](size_t k) { return static_cast<char>(k * 131 + 7); }); },
         "/big", bigCut},
    };
    // Each case patches a fresh copy; only its one file may differ, and that file must be partial,
    // marked with the expected beginning, and the only partial one.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Image image = base;
        // The patch also gets the fixture, to find chains in the undamaged image while it changes
        // the copy.
        c.patch(*this, image);
        const Salvaged s = Salvage(image.bytes);
        ExpectUntouchedExcept(s, {c.path});
        ExpectPartial(s, c.path, c.mark);
        EXPECT_EQ(s.report.partialFiles, 1) << s.Report();
    }
}

// Nothing tells a size cut short from a chain grown too long: what the size covers comes back, and
// the report says the chain runs on.
TEST_F(SalvageOfDamage, ASizeSmallerThanItsChainKeepsWhatTheSizeCovers) {
    Image image = base;
    // 100 bytes fit in /b's first block, so the second of the two blocks its 1500 bytes used now
    // lies past its size.
    image.SetSize(Root("b"), 100);
    const Salvaged s = Salvage(image.bytes);
    ExpectUntouchedExcept(s, {"/b"});
    EXPECT_EQ(s.files.at("/b"), original["/b"].substr(0, 100));
    const SalvageItem* item = s.Item("/b");
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->outcome, SalvageOutcome::Whole);
    EXPECT_EQ(item->reason, "its chain runs on for 1 block past its size");
    // The unread block stays in /b's chain, so nothing goes to Lost and Found.
    EXPECT_TRUE(s.Found().empty()) << s.Report();
    EXPECT_FALSE(s.report.AllWhole());
}

TEST_F(SalvageOfDamage, ARecordNamingNoDataBlockLosesItsFileOnly) {
    // 0 and 9999 name no block of the image; 1 and 258 are the table blocks of the first two
    // groups, never data.
    for (const uint32_t first : {0u, 1u, 258u, 9999u}) {
        SCOPED_TRACE(first);
        Image image = base;
        image.SetFirst(Root("b"), first);
        const Salvaged s = Salvage(image.bytes);
        ExpectUntouchedExcept(s, {"/b"});
        EXPECT_FALSE(s.files.count("/b"));
        const SalvageItem* item = s.Item("/b");
        ASSERT_NE(item, nullptr);
        EXPECT_EQ(item->outcome, SalvageOutcome::Lost);
        EXPECT_EQ(item->reason.rfind("its first block is ", 0), 0u) << item->reason;
        EXPECT_EQ(s.report.lostFiles, 1);
        // Its blocks, named by nothing now, are found.
        ASSERT_EQ(s.Found().size(), 1u) << s.Report();
        // /b's chain is named by nothing now, so it comes back whole without its name.
        EXPECT_EQ(s.files.at(s.Found()[0]), original["/b"]);
    }
}

TEST_F(SalvageOfDamage, BlocksLostFromABrokenChainAreFoundWithTheirData) {
    Image image = base;
    const std::vector<uint32_t> chain = ChainOf("a");
    // Ending /a after its first block leaves its second and third blocks named by no record; they
    // come back as one file named after the block that starts them, holding bytes 1024 to 2999.
    image.SetNext(chain[0], 0);
    const Salvaged s = Salvage(image.bytes);
    ExpectPartial(s, "/a", "truncated at 1024 of 3000 bytes");
    const std::string found = "/Lost and Found/File " + std::to_string(chain[1]);
    ASSERT_TRUE(s.files.count(found)) << s.Report();
    EXPECT_EQ(s.files.at(found), original["/a"].substr(1024));
    EXPECT_EQ(s.marks.at(found).rfind("a chain from block " + std::to_string(chain[1]) + " that no folder names", 0),
              0u);
    EXPECT_EQ(s.report.foundItems, 1);
}

// A library that has a "Lost and Found" of its own keeps it; the summary names the folder the found
// chains went to.
TEST(Salvage, TheSummaryNamesTheFolderWhereFoundChainsWent) {
    // Image is an aggregate, so the library's bytes become its only member.
    Image image{MakeLibrary([](Storage& s) {
        Put(s, "/lost and found", "a file of that name");
        Put(s, "/a", Pattern(3000, 1));
    })};
    const std::vector<uint32_t> chain = image.Chain(image.Find(2, "a").record.firstBlock);
    image.SetNext(chain[0], 0);
    const Salvaged s = Salvage(image.bytes);
    // The existing file of that name, letter case aside, stays as it was, so the found chain goes
    // to Lost and Found (2).
    EXPECT_EQ(s.files.at("/lost and found"), "a file of that name");
    EXPECT_EQ(s.files.at("/Lost and Found (2)/File " + std::to_string(chain[1])), Pattern(3000, 1).substr(1024))
        << s.Report();
    EXPECT_EQ(s.report.Summary(), "1 whole, 1 partial, 0 lost; 1 found in /Lost and Found (2)");
}

TEST_F(SalvageOfDamage, AFolderKeepsTheRecordsBeforeTheDamageAndTheRestIsFound) {
    Image image = base;
    // The length word of /b's record claims a name longer than the folder.
    const Image::Record b = Root("b");
    // 0xFFFF claims 32767 UTF-16 units, far past the 1024-byte block, so the root's records can be
    // read only up to /b.
    image.At(b.at)[0] = 0xFF, image.At(b.at)[1] = 0xFF;
    // Block numbers from the undamaged image: found folders and files are named after their first
    // blocks.
    const uint32_t c = FolderBlock("c"), d = FolderBlock("d");
    const uint32_t big = Root("big").record.firstBlock, late = Root("late").record.firstBlock;
    const Salvaged s = Salvage(image.bytes);
    // /a is the one file whose record lies before /b's, so only it keeps its path.
    ExpectUntouchedExcept(s, {"/b", "/c/x", "/c/y", "/d/e/f", "/big", "/late"});
    EXPECT_EQ(s.files.at("/a"), original["/a"]);
    const SalvageItem* root = s.Item("/");
    ASSERT_NE(root, nullptr) << s.Report();
    EXPECT_EQ(root->outcome, SalvageOutcome::Partial);
    EXPECT_NE(root->reason.find("its records cannot be read from offset"), std::string::npos) << root->reason;
    // Folders come back with their names inside and everything below them; files under their first block.
    const std::string folderC = "/Lost and Found/Folder " + std::to_string(c) + "/";
    const std::string folderD = "/Lost and Found/Folder " + std::to_string(d) + "/";
    EXPECT_EQ(s.files.at(folderC + "x"), original["/c/x"]);
    EXPECT_EQ(s.files.at(folderC + "y"), original["/c/y"]);
    EXPECT_EQ(s.files.at(folderD + "e/f"), original["/d/e/f"]);
    EXPECT_EQ(s.files.at("/Lost and Found/File " + std::to_string(big)), original["/big"]);
    EXPECT_EQ(s.files.at("/Lost and Found/File " + std::to_string(late)), original["/late"]);
    // /b's own chain is intact, so its content comes back in full as a found file.
    EXPECT_EQ(s.files.at("/Lost and Found/File " + std::to_string(ChainOf("b")[0])), original["/b"]);
    EXPECT_FALSE(s.report.AllWhole());
}

TEST_F(SalvageOfDamage, BlocksOverwrittenWithZerosOrNoise) {
    // Block numbers read from the undamaged image: /c's records, the folder /d/e, and /c/x's first
    // block.
    const uint32_t c = FolderBlock("c");
    const uint32_t e = base.Find(FolderBlock("d"), "e", 1).record.firstBlock;
    const uint32_t x = base.Find(c, "x").record.firstBlock;
    std::mt19937 random(7);
    {
        SCOPED_TRACE("a folder's block zeroed");
        Image image = base;
        // A zeroed block starts with a zero length word, which ends a record list, so /c itself
        // survives while its entries lose their names.
        image.Fill(c, [](size_t) { return '\0'; });
        const Salvaged s = Salvage(image.bytes);
        ExpectUntouchedExcept(s, {"/c/x", "/c/y"});
        EXPECT_TRUE(s.folders.count("/c/"));
        // Their names went with the records; their content is found.
        EXPECT_EQ(s.files.at("/Lost and Found/File " + std::to_string(x)), original["/c/x"]);
    }
    {
        SCOPED_TRACE("a folder's block overwritten with noise");
        Image image = base;
        // Noise in /d's block hides the folder e; e's own block is intact, so it comes back under
        // Lost and Found, named after that block, with f inside.
        image.Fill(FolderBlock("d"), [&](size_t) { return static_cast<char>(random()); });
        const Salvaged s = Salvage(image.bytes);
        ExpectUntouchedExcept(s, {"/d/e/f"});
        EXPECT_EQ(s.files.at("/Lost and Found/Folder " + std::to_string(e) + "/f"), original["/d/e/f"]);
    }
    {
        SCOPED_TRACE("a file's block overwritten");
        Image image = base;
        // Noise in a data block changes content but no structure, so /a keeps all 3000 bytes.
        image.Fill(ChainOf("a")[1], [&](size_t) { return static_cast<char>(random()); });
        const Salvaged s = Salvage(image.bytes);
        ExpectUntouchedExcept(s, {"/a"});
        EXPECT_EQ(s.files.at("/a").size(), 3000u);  // nothing tells the bytes are wrong
    }
    {
        SCOPED_TRACE("the first table block zeroed");
        Image image = base;
        // Zeroing the first table block makes every entry of the first group 0, an end of chain.
        image.Fill(1, [](size_t) { return '\0'; });
        const Salvaged s = Salvage(image.bytes);
        // Every chain of the first group ends after one block: files of one block are whole.
        EXPECT_EQ(s.files.at("/c/y"), original["/c/y"]);
        EXPECT_EQ(s.files.at("/late"), original["/late"]);
        ExpectPartial(s, "/a", "truncated at 1024 of 3000 bytes");
        ExpectPartial(s, "/big", "truncated at 1024 of 300000 bytes");
    }
}

TEST_F(SalvageOfDamage, ADamagedHeaderIsWorkedAround) {
    std::mt19937 random(11);
    // Each patch damages only header block 0 or the root pointer at offset 1012; salvage must
    // still find the root at block 2 and bring everything back.
    const std::vector<std::pair<const char*, std::function<void(Image&)>>> patches = {
        {"zeros", [](Image& i) { i.Fill(0, [](size_t) { return '\0'; }); }},
        {"noise", [&](Image& i) { i.Fill(0, [&](size_t) { return static_cast<char>(random()); }); }},
        {"root folder outside the table", [](Image& i) { i.Set(1012, 0); }},
        {"root folder at another chain", [](Image& i) { i.Set(1012, 3); }},
        {"zeros, and the root's attribute chain loops onto itself",
         [](Image& i) {
             i.Fill(0, [](size_t) { return '\0'; });
             // Block 3 pointing at itself is a one-block loop; its block reads must not exceed
             // those of the plain zeroed header.
             i.SetNext(3, 3);
         }},
    };
    uint64_t zerosReads = 0;
    for (const auto& [what, patch] : patches) {
        SCOPED_TRACE(what);
        Image image = base;
        patch(image);
        const Salvaged s = Salvage(image.bytes);
        // A loop in the table is followed no further than its first repeat.
        if (what == std::string("zeros")) {
            zerosReads = s.report.blockReads;
        } else if (std::string(what).starts_with("zeros,")) {
            EXPECT_LE(s.report.blockReads, zerosReads);
        }
        ExpectUntouchedExcept(s, {});
        EXPECT_EQ(s.attributes.at("/a").at("k"), "v");
        EXPECT_EQ(s.attributes.at("/").at("rk"), "rv");
        EXPECT_TRUE(s.Found().empty()) << s.Report();
        EXPECT_FALSE(s.report.AllWhole());
        bool rootFound = false;
        // The notes must say where the root was found, whatever the header pointed at.
        for (const std::string& note : s.report.notes) rootFound |= note == "the root folder was found at block 2";
        EXPECT_TRUE(rootFound) << s.Report();
    }
}

// A folder whose chain runs into another chain takes none of its blocks when the other one fits its
// size and the folder's does not, whichever of the two is read first. (/w has 3 blocks; the chains
// it runs into are longer than the 2 blocks it lost.)
TEST(Salvage, AFolderWhoseChainRunsIntoAnotherLeavesAChainThatFitsWhole) {
    std::map<std::string, std::string> original;
    const std::string bytes = MakeLibrary([&](Storage& s) {
        // 60 records make /w a folder of three blocks, asserted below; 100 records make /v's chain
        // longer.
        for (int i = 0; i < 60; ++i) Put(s, "/w/snippet number " + std::to_string(i), Pattern(10, i));
        for (int i = 0; i < 100; ++i) Put(s, "/v/snippet number " + std::to_string(i), Pattern(20, i));
        original = {{"/a", Pattern(5000, 1)}, {"/z/f", Pattern(2500, 2)}};
        for (const auto& [path, content] : original) Put(s, path, content);
        // A 4000-byte attribute value gives /a an attribute file of several blocks, so one case
        // can land in its middle.
        s.GetFileInfo("/a")->SetAttribute("k", std::string(4000, 'v'));
    });
    const Image base{bytes};
    // First block of a root entry, by name and flags, from the undamaged image.
    const auto first = [&](const std::string& name, uint32_t flags = 0) {
        return base.Find(2, name, flags).record.firstBlock;
    };
    const uint32_t w = first("w", 1), v = first("v", 1), z = first("z", 1);
    ASSERT_EQ(base.Chain(w).size(), 3u);
    const struct {
        const char* what;
        uint32_t into;
    } cases[] = {
        {"the middle of a file", base.Chain(first("a"))[1]},
        {"the first block of a file whose folder is read later", base.Find(z, "f").record.firstBlock},
        {"the middle of a folder read later", base.Chain(v)[1]},
        {"the middle of an attribute file", base.Chain(first("a", 2))[1]},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Image image = base;
        // /w now runs from its first block into the other chain, losing its own second and third
        // blocks.
        image.SetNext(base.Chain(w)[0], c.into);
        Salvaged s = Salvage(image.bytes);
        // Every file but /w's snippets must come back untouched and unmarked; /w itself is
        // expected partial.
        std::map<std::string, std::string> expected = original;
        for (int i = 0; i < 100; ++i) expected["/v/snippet number " + std::to_string(i)] = Pattern(20, i);
        for (const auto& [path, content] : expected) {
            EXPECT_TRUE(s.files.count(path) && s.files.at(path) == content) << path << " differs\n" << s.Report();
            EXPECT_FALSE(s.marks.count(path)) << path;
        }
        // /a's long attribute value must survive even when /w runs into the middle of its
        // attribute file.
        EXPECT_EQ(s.attributes["/a"]["k"], std::string(4000, 'v'));
        const SalvageItem* folder = s.Item("/w/");
        EXPECT_TRUE(folder && folder->outcome == SalvageOutcome::Partial) << s.Report();
    }
}

// ---- structures only a damaged or foreign file has ------------------------------------------------

TEST(Salvage, NamesNoPathCanHoldAndClashingNamesAreRenamed) {
    LibraryImage image;
    // LibraryImage writes records the engine never would: a name with a slash, an empty name,
    // names differing only in letter case, and a name stored as 8-bit bytes.
    image.AddFile(LibraryImage::kRoot, "a/b", "slash");
    image.AddFile(LibraryImage::kRoot, "", "empty");
    image.AddFile(LibraryImage::kRoot, "same", "1");
    image.AddFile(LibraryImage::kRoot, "SAME", "2");
    const auto folder = image.AddFolder(LibraryImage::kRoot, "same");
    image.AddFile(folder, "in", "3");
    image.AddFile(LibraryImage::kRoot, "\xe9t\xe9", "latin-1", LibraryImage::NameForm::EightBit);
    const Salvaged s = Salvage(image.String());
    EXPECT_EQ(s.files.at("/a_b"), "slash");
    EXPECT_EQ(s.files.at("/Unnamed"), "empty");
    EXPECT_EQ(s.files.at("/same"), "1");
    // Numbers count up over clashes in one folder: SAME takes (2), so the folder same then takes
    // (3).
    EXPECT_EQ(s.files.at("/SAME (2)"), "2");
    EXPECT_EQ(s.files.at("/same (3)/in"), "3");  // names are given in stored order
    // The 8-bit name comes back as the UTF-8 bytes shown.
    EXPECT_EQ(s.files.at("/\xc3\xa9t\xc3\xa9"), "latin-1");
    EXPECT_EQ(s.marks.at("/a_b").rfind("renamed", 0), 0u);
    EXPECT_EQ(s.marks.at("/SAME (2)").rfind("renamed", 0), 0u);
    EXPECT_FALSE(s.report.AllWhole());
}

TEST(Salvage, FoldersSharingAChainOrFormingACycleComeBackOnce) {
    LibraryImage image;
    const auto shared = image.AddFolder(LibraryImage::kRoot, "shared");
    image.AddFile(shared, "f", "content");
    // again is a second record for the shared folder's chain, and up points back at the root,
    // making a cycle.
    image.AddFolderLink(LibraryImage::kRoot, "again", shared);
    image.AddFolderLink(shared, "up", LibraryImage::kRoot);
    const Salvaged s = Salvage(image.String());
    EXPECT_EQ(s.files.at("/shared/f"), "content");
    // The shared chain is read once, so f appears at one path only.
    EXPECT_EQ(s.files.size(), 1u);
    // The extra records still come back as folders, marked as running into a block already taken.
    EXPECT_TRUE(s.folders.count("/again/"));
    EXPECT_TRUE(s.folders.count("/shared/up/"));
    EXPECT_NE(s.marks.at("/again").find("runs into block"), std::string::npos) << s.marks.at("/again");
    EXPECT_NE(s.marks.at("/shared/up").find("runs into block"), std::string::npos);
}

TEST(Salvage, FoldersNestedTooDeepGoToLostAndFoundWithTheirContent) {
    LibraryImage image;
    // 20 levels past kMaxFolderDepth: the part beyond the limit goes to Lost and Found as one
    // found item.
    const auto deepest = image.AddNestedFolders(LibraryImage::kRoot, "n", kMaxFolderDepth + 20);
    image.AddFile(deepest, "bottom", "deep");
    const Salvaged s = Salvage(image.String());
    ASSERT_EQ(s.report.foundItems, 1) << s.Report();
    std::string bottom;
    // The found folder's name depends on its block number, so the file is found by the end of its
    // path.
    for (const auto& [path, content] : s.files)
        if (path.size() >= 7 && path.compare(path.size() - 7, 7, "/bottom") == 0) bottom = path;
    ASSERT_FALSE(bottom.empty());
    EXPECT_EQ(bottom.rfind("/Lost and Found/Folder ", 0), 0u);
    EXPECT_EQ(s.files.at(bottom), "deep");
}

TEST(Salvage, NothingReadableIsAnErrorBeforeAnythingIsWritten) {
    std::mt19937 random(3);
    std::string noise(300 * 1024, '\0');
    for (char& c : noise) c = static_cast<char>(random());
    std::string ones = MakeLibrary([](Storage& s) { Put(s, "/d", "1"); });
    // Keeps the engine's header block and overwrites every later byte, the table included, with
    // 0xFF.
    std::fill(ones.begin() + 1024, ones.end(), '\xff');
    const std::map<std::string, std::string> inputs = {
        {"empty", ""},
        {"shorter than a header", std::string(1000, 'x')},
        {"a header without a table", MakeLibrary([](Storage&) {}).substr(0, 1500)},
        {"text", std::string(10000, 'q')},
        {"noise", noise},
        {"everything after the header 0xFF", ones},
    };
    for (const auto& [what, bytes] : inputs) {
        SCOPED_TRACE(what);
        MemoryStream target;
        std::shared_ptr<Storage> storage = CreateStorage();
        storage->Initialize(target);
        // A SalvageError must come before anything reaches the target, so its size stays as it
        // was.
        const int64_t before = target.Size();
        EXPECT_THROW(SalvageBytes(Span(bytes), *storage), SalvageError);
        EXPECT_EQ(target.Size(), before);
        storage->Close();
    }
}

TEST(Salvage, NeverCrashesOnMangledInputAndAlwaysWritesAHealthyLibrary) {
    const std::string good = MakeLibrary([](Storage& s) {
        s.CreateFolder("/f/g");
        Put(s, "/f/g/x", Pattern(2500, 1));
        Put(s, "/y", Pattern(2500, 2));
        for (int i = 0; i < 40; ++i) Put(s, "/f/many " + std::to_string(i), Pattern(100, i));
        s.GetFileInfo("/f")->SetAttribute("k", "v");
        s.GetFileInfo("/")->SetAttribute("r", "s");
    });
    std::mt19937 random(20261216);
    for (int round = 0; round < 400; ++round) {
        std::string bytes = good;
        const int flips = 1 + static_cast<int>(random() % 12);
        for (int i = 0; i < flips; ++i) {
            // Mostly the header values, the table and the folder blocks, where damage matters.
            const size_t at = random() % 2   ? 996 + random() % 28
                              : random() % 3 ? 1024 + random() % 3072
                                             : random() % bytes.size();
            bytes[at] = static_cast<char>(random() % 4 == 0 ? 0xFF : random());
        }
        // One round in six also cuts the file at a random length.
        if (random() % 6 == 0) bytes.resize(random() % bytes.size());
        // A SalvageError is an accepted outcome; any other exception or a crash fails the test,
        // and Salvage checks the result and the read count itself.
        try {
            Salvage(bytes);  // checks the result is clean and the reads bounded
        } catch (const SalvageError&) {
        }
    }
}

// ---- files on disk ------------------------------------------------------------------------------

TEST(SalvageLibrary, ReadsTheDamagedFileOnlyAndWritesANewOne) {
    TempDir dir;
    std::string bytes = MakeLibrary([](Storage& s) {
        Put(s, "/a", Pattern(3000, 1));
        Put(s, "/b", Pattern(100, 2));
    });
    Image image{bytes};
    // Ends /a's chain after its second block, so /a comes back partial and /b whole.
    image.SetNext(image.Chain(image.Find(2, "a").record.firstBlock)[1], 0);
    WriteHostFile(dir / "damaged.vbm", image.bytes);
    // The new library is built under a working name: while anything is written, nothing stands under
    // the new name that a salvage cut short could leave looking whole.
    std::vector<std::pair<int64_t, int64_t>> progress;
    std::string working;
    SalvageOptions options;
    // started hands over the working file's path, which each progress call then expects to exist
    // while the final name does not yet.
    options.started = [&](const std::string& file) { working = file; };
    options.progress = [&](int64_t items, int64_t n) {
        progress.emplace_back(items, n);
        EXPECT_FALSE(std::filesystem::exists(dir / "new.vbm"));
        EXPECT_TRUE(std::filesystem::exists(working));
    };
    const SalvageReport report = SalvageLibrary(dir / "damaged.vbm", dir / "new.vbm", options);
    // The damaged file is only read: its bytes are unchanged.
    EXPECT_EQ(ReadHostFile(dir / "damaged.vbm"), image.bytes);
    EXPECT_EQ(report.partialFiles, 1);
    EXPECT_EQ(report.wholeFiles, 1);
    EXPECT_FALSE(progress.empty());
    EXPECT_EQ(working, dir / "new.vbm-salvaging");
    const std::string made = ReadHostFile(dir / "new.vbm");
    EXPECT_EQ(CheckLibrary(Span(made)).verdict, LibraryCheckReport::Verdict::Clean);
    // No log or working file is left behind once the salvage succeeds.
    for (const char* left : {"new.vbm-log", "new.vbm-salvaging", "new.vbm-salvaging-log"})
        EXPECT_FALSE(std::filesystem::exists(dir / left)) << left;

    // A working file left by a salvage cut short is never written over: the salvage into its new
    // name refuses until it is removed.
    WriteHostFile(dir / "other.vbm-salvaging", "left");
    try {
        SalvageLibrary(dir / "damaged.vbm", dir / "other.vbm");
        ADD_FAILURE() << "not refused";
    } catch (const SalvageError& e) {
        EXPECT_NE(std::string(e.what()).find("cut short"), std::string::npos) << e.what();
    }
    EXPECT_EQ(ReadHostFile(dir / "other.vbm-salvaging"), "left");
    EXPECT_FALSE(std::filesystem::exists(dir / "other.vbm"));

    // The new file is never one that exists, least of all the damaged one.
    std::filesystem::create_hard_link(dir / "damaged.vbm", dir / "alias.vbm");
    // Each target must be refused with the given words in the message.
    const std::map<std::string, std::string> refused = {
        {dir / "new.vbm", "already exists"},
        {dir / "damaged.vbm", "is the damaged library itself"},
        {dir / "alias.vbm", "is the damaged library itself"},
    };
    for (const auto& [target, why] : refused) {
        SCOPED_TRACE(target);
        try {
            SalvageLibrary(dir / "damaged.vbm", target);
            ADD_FAILURE() << "not refused";
        } catch (const SalvageError& e) {
            EXPECT_NE(std::string(e.what()).find(why), std::string::npos) << e.what();
        }
    }
    // Refusals write nothing: the damaged file and the earlier result stay as they were.
    EXPECT_EQ(ReadHostFile(dir / "damaged.vbm"), image.bytes);
    EXPECT_EQ(ReadHostFile(dir / "new.vbm"), made);

    // Nothing readable: no new file.
    WriteHostFile(dir / "text.vbm", std::string(5000, 't'));
    // Input with nothing readable throws before either the new name or the working name is made.
    EXPECT_THROW(SalvageLibrary(dir / "text.vbm", dir / "nothing.vbm"), SalvageError);
    EXPECT_FALSE(std::filesystem::exists(dir / "nothing.vbm"));
    EXPECT_FALSE(std::filesystem::exists(dir / "nothing.vbm-salvaging"));
}

}  // namespace
