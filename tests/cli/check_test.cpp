// `vbm check` on small damaged libraries: each starts as a healthy library made by vbm and has a
// few bytes patched. The checker itself is also fed mangled buffers directly: it must never crash,
// hang or read outside its buffer (run under the sanitizers too).

#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "cli/library_check.h"
#include "tests/cli/vbm_runner.h"

using namespace vbm::cli;

namespace {

// Raw access to a library image: header values, table entries, root folder records.
struct Image {
    std::string bytes;

    uint32_t Get(size_t at) const {
        const auto b = [&](size_t i) { return uint32_t(static_cast<uint8_t>(bytes.at(at + i))); };
        return b(0) | b(1) << 8 | b(2) << 16 | b(3) << 24;
    }
    void Set(size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i) bytes.at(at + i) = static_cast<char>(v >> (8 * i));
    }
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
            const uint16_t word = uint16_t(static_cast<uint8_t>(bytes[at]) | static_cast<uint8_t>(bytes[at + 1]) << 8);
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

// A healthy library: /a (3000 bytes, attribute k=v), /b (1500 bytes), folder /c with a file.
class DamagedLibrary : public testing::Test {
protected:
    void SetUp() override {
        WriteBytes(dir / "a.bin", std::string(3000, 'a'));
        WriteBytes(dir / "b.bin", std::string(1500, 'b'));
        WriteBytes(dir / "script", "put\t/a\ta.bin\nput\t/b\tb.bin\nmkdir\t/c\nput\t/c/x\tb.bin\nsetattr\t/a\tk\tv\n");
        const VbmResult made = RunVbmIn(dir.Path(), {"lib.vbm", "batch", "script"});
        ASSERT_EQ(made.status, 0) << made.out << made.err;
        base.bytes = ReadBytes(dir / "lib.vbm");
    }
    VbmResult CheckPatched(const std::function<void(Image&)>& patch) {
        Image image = base;
        patch(image);
        WriteBytes(dir / "damaged.vbm", image.bytes);
        return RunVbmIn(dir.Path(), {"damaged.vbm", "check"});
    }

    TempDir dir;
    Image base;
};

TEST_F(DamagedLibrary, TheUndamagedFixtureIsClean) {
    const VbmResult r = RunVbmIn(dir.Path(), {"lib.vbm", "check"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, "no problems found (2 folders, 3 files, 2 attribute files; 11 blocks used, 245 free)\n");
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
        const VbmResult r = CheckPatched(c.patch);
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        EXPECT_NE(r.out.find(c.expected), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("found ("), std::string::npos) << "summary line missing:\n" << r.out;
    }
}

TEST_F(DamagedLibrary, BadSignatureIsNoLibrary) {
    for (const auto& patch :
         std::vector<std::function<void(Image&)>>{[](Image& i) { i.bytes[27] = 1; },       // the signature's final 0x00
                                                  [](Image& i) { i.bytes.resize(1000); },  // shorter than a header
                                                  [](Image& i) { i.bytes = "plain text, not a library\n"; }}) {
        const VbmResult r = CheckPatched(patch);
        EXPECT_EQ(r.status, 2) << r.out << r.err;
        EXPECT_EQ(r.err.rfind("vbm: damaged.vbm: ", 0), 0u) << r.err;
    }
    const VbmResult missing = RunVbmIn(dir.Path(), {"missing.vbm", "check"});
    EXPECT_EQ(missing.status, 2);
    EXPECT_NE(missing.err.find("vbm: "), std::string::npos);
}

TEST(CheckLibrary, MissingTableBlocksAtTheEnd) {
    TempDir dir;
    WriteBytes(dir / "big.bin", std::string(300000, 'x'));  // 293 blocks: a second group
    WriteBytes(dir / "script", "put\t/big\tbig.bin\n");
    ASSERT_EQ(RunVbmIn(dir.Path(), {"lib.vbm", "batch", "script"}).status, 0);
    std::string bytes = ReadBytes(dir / "lib.vbm");
    ASSERT_GT(bytes.size(), 259u * 1024);
    ASSERT_EQ(RunVbmIn(dir.Path(), {"lib.vbm", "check"}).status, 0);

    bytes.resize(258 * 1024);  // cut where table block 258 begins
    WriteBytes(dir / "cut.vbm", bytes);
    const VbmResult r = RunVbmIn(dir.Path(), {"cut.vbm", "check"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("allocation table blocks missing at the end of the file"), std::string::npos) << r.out;

    bytes.resize(258 * 1024 + 100);  // table block 258 only partly there
    WriteBytes(dir / "cut.vbm", bytes);
    EXPECT_NE(RunVbmIn(dir.Path(), {"cut.vbm", "check"}).out.find("table block 258 is cut short"), std::string::npos);
}

// Files grown without writing (their blocks lie beyond the end of the file) and a file that ends
// inside a used block are healthy.
TEST(CheckLibrary, BlocksBeyondTheEndOfTheFileAreNoDamage) {
    TempDir dir;
    WriteBytes(dir / "one.bin", "x");
    WriteBytes(dir / "script", "put\t/g\tone.bin\ntruncate\t/g\t100000\nput\t/h\tone.bin\n");
    ASSERT_EQ(RunVbmIn(dir.Path(), {"lib.vbm", "batch", "script"}).status, 0);
    const VbmResult r = RunVbmIn(dir.Path(), {"lib.vbm", "check"});
    EXPECT_EQ(r.status, 0) << r.out;
}

TEST(CheckLibrary, NeverCrashesOrHangsOnMangledInput) {
    TempDir dir;
    WriteBytes(dir / "d.bin", std::string(2500, 'd'));
    WriteBytes(dir / "script",
               "mkdir\t/f/g\nput\t/f/g/x\td.bin\nput\t/y\td.bin\nsetattr\t/f\tk\tv\nsetattr\t/\tr\ts\n");
    ASSERT_EQ(RunVbmIn(dir.Path(), {"lib.vbm", "batch", "script"}).status, 0);
    const std::string good = ReadBytes(dir / "lib.vbm");
    const auto run = [](const std::string& bytes) {
        const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
        const LibraryCheckReport report = CheckLibrary(std::span<const uint8_t>(p, bytes.size()));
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
    for (uint32_t b = 2; b <= 257; ++b) {
        const uint32_t next = b == 257 ? 2 : b + 1;
        for (int i = 0; i < 4; ++i) loop[1024 + 4 * (b - 2) + i] = static_cast<char>(next >> (8 * i));
    }
    EXPECT_EQ(run(loop).verdict, LibraryCheckReport::Verdict::Damaged);
}

}  // namespace
