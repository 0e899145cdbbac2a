// The check every open makes: each kind of damage a write would spread is found before anything is
// written, the library is then only read, every write is refused saying what is damaged, the file
// stays byte for byte as it was, and what the damage does not touch still reads back.

#include "storage/structure_check.h"

#include <algorithm>
#include <functional>

#include "platform/text.h"
#include "test_support.h"

using namespace vbm::platform;
using namespace vbm::storage;

namespace {

// /keep1 (2,700 bytes), /A/x and /B/y (2,000 bytes each), /keep2 (10 bytes), closed and tidy.
struct Fixture {
    std::vector<uint8_t> bytes;
    uint32_t keep1 = 0, x = 0, y = 0, a = 0, b = 0;  // first blocks
};

uint32_t FirstBlockOf(MemoryLibrary& lib, const std::string& folder, const std::string& name) {
    for (const auto& e : lib.storage->ListEntries(folder))
        if (e.name == name) return e.firstBlock;
    return 0;
}

Fixture Make() {
    MemoryLibrary lib;
    lib.Put("/keep1", std::string(2700, '1'));
    lib.Put("/A/x", std::string(2000, 'x'));
    lib.Put("/B/y", std::string(2000, 'y'));
    lib.Put("/keep2", "keep two  ");
    Fixture f;
    f.keep1 = FirstBlockOf(lib, "/", "keep1");
    f.x = FirstBlockOf(lib, "/A", "x");
    f.y = FirstBlockOf(lib, "/B", "y");
    f.a = FirstBlockOf(lib, "/", "A");
    f.b = FirstBlockOf(lib, "/", "B");
    lib.storage->Close();
    f.bytes = lib.Bytes();
    return f;
}

void SetNext(std::vector<uint8_t>& bytes, uint32_t block, uint32_t next) {
    SetLE32At(bytes, static_cast<size_t>(BlocksPerGroup * ((block - 1) / BlocksPerGroup) + 1) * 1024 +
                         4 * ((block - 1) % BlocksPerGroup - 1),
              next);
}

}  // namespace

TEST(StructureCheck, EveryKindOfDamageIsFoundAndNothingIsWritten) {
    const Fixture f = Make();
    struct Case {
        const char* what;
        std::function<void(std::vector<uint8_t>&)> damage;
        const char* found;  // part of the message
        std::vector<std::string> intact;
    } cases[] = {
        {"free-list head on a used block", [&](auto& b) { SetLE32At(b, 1008, f.keep1); }, "the free list",
         {"/A/x", "/B/y", "/keep2"}},
        {"free-list head on the root's block", [&](auto& b) { SetLE32At(b, 1008, 2); }, "the free list",
         {"/A/x", "/B/y", "/keep2"}},
        {"cross-linked tails", [&](auto& b) { SetNext(b, f.x + 1, f.y + 1); }, "lies in",
         {"/keep1", "/keep2"}},
        {"a free list running into a used chain",
         [&](auto& b) {
             uint32_t last = LE32At(b, 1008);
             while (TableEntry(b, last) != 0) last = TableEntry(b, last);
             SetNext(b, last, f.keep1);
         },
         "the free list", {"/A/x", "/B/y"}},
        {"a looping chain", [&](auto& b) { SetNext(b, f.keep1 + 2, f.keep1); }, "loops", {"/A/x", "/B/y", "/keep2"}},
        {"shared sub-folders",
         [&](auto& b) {
             // The root's record of B (after keep1's 24 bytes and A's 16) names A's chain.
             ASSERT_EQ(LE32At(b, 2048 + 24 + 16 + 8), f.b);
             SetLE32At(b, 2048 + 24 + 16 + 8, f.a);
         },
         "lies in", {"/keep1", "/keep2"}},
        {"a table entry outside the table", [&](auto& b) { SetNext(b, f.keep1, 900000); }, "not a data block",
         {"/A/x", "/keep2"}},
        {"a size the chain cannot hold", [&](auto& b) { SetLE32At(b, 2048 + 2 + 10 + 8, 9000); }, "needs",
         {"/A/x", "/keep2"}},
    };
    for (const auto& c : cases) {
        auto bytes = f.bytes;
        c.damage(bytes);
        MemoryLibrary lib(bytes);
        EXPECT_NE(lib.storage->Damage().find(c.found), std::string::npos)
            << c.what << ": " << lib.storage->Damage();
        for (const auto& path : c.intact)
            EXPECT_EQ(lib.Get(path).size(), path == "/keep2" ? 10u : path == "/keep1" ? 2700u : 2000u) << c.what;
        const std::function<void()> writes[] = {
            [&] { lib.Put("/new", std::string(3000, 'n')); },
            [&] { lib.storage->CreateFolder("/folder"); },
            [&] { lib.storage->Delete("/keep2"); },
            [&] { lib.storage->Move("/keep2", "/moved"); },
            [&] { lib.storage->GetFileInfo("/keep2")->SetAttribute("k", "v"); },
            [&] { lib.storage->Compact(); },
        };
        for (const auto& write : writes) {
            try {
                write();
                ADD_FAILURE() << c.what << ": a write went through";
            } catch (const StorageError& e) {
                EXPECT_EQ(e.Kind(), StorageErrorKind::Damaged) << c.what << ": " << e.what();
            }
        }
        lib.storage->Close();
        EXPECT_EQ(lib.Bytes(), bytes) << c.what << ": the file changed";
    }
}

TEST(StructureCheck, LongChainsAcrossTableGroupsAreCheckedBlockByBlock) {
    // /big's 300 blocks run on from the first group of 256 into the second, one after another as a
    // new library lays them out; /other's 20 follow.
    MemoryLibrary made;
    made.Put("/big", std::string(300 * 1024, 'b'));
    made.Put("/other", std::string(20 * 1024, 'o'));
    const uint32_t other = FirstBlockOf(made, "/", "other");
    std::vector<uint32_t> big{FirstBlockOf(made, "/", "big")};
    made.storage->Close();
    const auto clean = made.Bytes();
    while (TableEntry(clean, big.back()) != 0) big.push_back(TableEntry(clean, big.back()));
    ASSERT_EQ(big.size(), 300u);
    ASSERT_NE((big[0] - 1) / BlocksPerGroup, (big[299] - 1) / BlocksPerGroup);
    {
        MemoryLibrary lib(clean);
        EXPECT_EQ(lib.storage->Damage(), "");
        EXPECT_EQ(lib.Get("/big"), std::string(300 * 1024, 'b'));
    }
    struct Case {
        const char* what;
        uint32_t block, next;
        const char* found;
    } cases[] = {
        {"runs on into the middle of another chain", big[289], other + 10, "lies in"},
        {"loops back within its own run", big[290], big[270], "loops"},
        {"loops back across the groups", big[299], big[5], "loops"},
        {"ends early", big[100], 0, "needs"},
    };
    for (const auto& c : cases) {
        auto bytes = clean;
        SetNext(bytes, c.block, c.next);
        MemoryLibrary lib(bytes);
        EXPECT_NE(lib.storage->Damage().find(c.found), std::string::npos) << c.what << ": " << lib.storage->Damage();
    }
}

TEST(StructureCheck, ACleanLibraryAndCaseVariants) {
    const Fixture f = Make();
    {
        MemoryLibrary lib(f.bytes);
        EXPECT_EQ(lib.storage->Damage(), "");
    }
    // Two entries whose names differ only in letter case: which one a path names is a guess.
    auto bytes = f.bytes;
    const auto root = Slice(bytes, 2048, 100);
    for (size_t at = 0; at + 10 <= root.size(); ++at)
        if (root[at] == 'k' && root[at + 2] == 'e' && root[at + 8] == '2') {  // "keep2" -> "KEEP1"
            bytes[2048 + at] = 'K';
            bytes[2048 + at + 8] = '1';
            break;
        }
    MemoryLibrary lib(bytes);
    EXPECT_NE(lib.storage->Damage().find("two entries named"), std::string::npos) << lib.storage->Damage();
}

TEST(StructureCheck, NamesAreComparedWithLetterCaseFoldedAndNothingElse) {
    // The second name is written over a placeholder of its length in the stored records, among 40
    // other snippets, every fourth with attributes (an entry of the same name beside it).
    const struct {
        std::string first, second;
        bool same;
    } cases[] = {
        {"A Longer Snippet Name.pas", "a longer snippet NAME.PAS", true},
        {"exactly8", "EXACTLY8", true},
        {"Snippet@Home 12345", "Snippet`Home 12345", false},  // '@' and '`' lie 0x20 apart
        {"Snippet[Home 12345", "Snippet{Home 12345", false},  // so do '[' and '{'
        {"Zebra Zone", "zebra zonE", true},
        {"\xC3\x84pfel und Birnen", "\xC3\xA4pfel und birnen", true},  // beyond ASCII
        {"\xC3\x84pfel und Birnen", "\xC3\xA4pfel und Birnen2", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.second);
        const std::u16string second = Utf8ToUtf16(c.second);
        const std::string placeholder(second.size(), 'q');
        MemoryLibrary made;
        for (int k = 0; k < 20; ++k) made.Put("/filler " + std::to_string(k), "f");
        made.Put("/" + c.first, "1");
        for (int k = 20; k < 40; ++k) made.Put("/filler " + std::to_string(k), "f");
        made.Put("/" + placeholder, "2");
        for (int k = 0; k < 40; k += 4) made.storage->GetFileInfo("/filler " + std::to_string(k))->SetAttribute("k", "v");
        made.storage->Close();
        auto bytes = made.Bytes();
        std::vector<uint8_t> from, to;
        for (size_t i = 0; i < second.size(); ++i) {
            from.insert(from.end(), {'q', 0});
            to.insert(to.end(), {static_cast<uint8_t>(second[i] & 0xFF), static_cast<uint8_t>(second[i] >> 8)});
        }
        const auto at = std::search(bytes.begin(), bytes.end(), from.begin(), from.end());
        ASSERT_NE(at, bytes.end());
        std::copy(to.begin(), to.end(), at);
        MemoryLibrary lib(bytes);
        EXPECT_EQ(lib.storage->Damage().find("two entries named") != std::string::npos, c.same)
            << lib.storage->Damage();
    }
}

TEST(StructureCheck, AChainTheCheckFoundSharedIsNotReadInADamagedLibrary) {
    const Fixture f = Make();
    auto bytes = f.bytes;
    SetNext(bytes, f.x + 1, f.y + 1);  // x's tail runs into y's
    MemoryLibrary lib(bytes);
    ASSERT_FALSE(lib.storage->Damage().empty());
    for (const char* path : {"/A/x", "/B/y"}) {
        try {
            lib.Get(path);
            ADD_FAILURE() << path << " read";
        } catch (const StorageError& e) {
            EXPECT_EQ(e.Kind(), StorageErrorKind::Damaged);
        }
    }
    EXPECT_EQ(lib.Get("/keep1"), std::string(2700, '1'));
}

TEST(StructureCheck, ARecordOfFlags3IsClaimedLikeTheAttributeFileItIsTakenFor) {
    // /x with attributes; the attribute record's flags word then says 3 and it names /keep1's chain.
    // Deleting /x takes that record along as x's attribute file and frees its chain: the check must
    // have claimed it, or /keep1's blocks go back to the free list and the next file takes them.
    const Fixture f = Make();
    MemoryLibrary made(f.bytes);
    made.Put("/x", "x");
    made.storage->GetFileInfo("/x")->SetAttribute("k", "v");
    made.storage->Close();
    auto bytes = made.Bytes();
    size_t values = 0;
    for (size_t at = size_t{HeaderValueAt(bytes, HeaderValue::RootFolderBlock)} * 1024; bytes[at] != 0 || bytes[at + 1] != 0;) {
        const size_t units = (bytes[at] | (bytes[at + 1] << 8)) & 0x7FFF;
        if (units == 1 && bytes[at + 2] == 'x' && LE32At(bytes, at + 4) == 2) values = at + 4;
        at += 2 + 2 * units + 12;
    }
    ASSERT_NE(values, 0u);
    SetLE32At(bytes, values, 3);
    SetLE32At(bytes, values + 4, f.keep1);
    SetLE32At(bytes, values + 8, 2700);
    MemoryLibrary lib(bytes);
    EXPECT_NE(lib.storage->Damage().find("lies in /keep1 and in the attributes of /x"), std::string::npos)
        << lib.storage->Damage();
    for (const auto& write : {std::function<void()>([&] { lib.storage->Delete("/x"); }),
                              std::function<void()>([&] { lib.Put("/new", std::string(3000, 'n')); })}) {
        try {
            write();
        } catch (const StorageError& e) {
            EXPECT_EQ(e.Kind(), StorageErrorKind::Damaged) << e.what();
        }
    }
    EXPECT_EQ(lib.Get("/keep1"), std::string(2700, '1'));
    lib.storage->Close();
    EXPECT_EQ(lib.Bytes(), bytes);
}

TEST(StructureCheck, AnAttributeRecordWithoutItsEntryIsFoundWhateverBitsBesideItsKindSay) {
    // /A/x's record made an attribute record (flags 2), or one of flags 3, which lookups take for x's
    // attribute file as well: either way A holds attributes for a name it does not hold, and deleting
    // A would stop at it. Alone in A, or beside a name of another hash.
    for (const uint32_t flags : {2u, 3u}) {
        for (const bool beside : {false, true}) {
            SCOPED_TRACE(testing::Message() << "flags " << flags << (beside ? ", beside /A/other" : ""));
            MemoryLibrary made(Make().bytes);
            if (beside) made.Put("/A/other", "o");
            const size_t record = size_t{FirstBlockOf(made, "/", "A")} * 1024;
            made.storage->Close();
            auto bytes = made.Bytes();
            ASSERT_EQ(Slice(bytes, record, 4), Hex("01 80 78 00"));
            SetLE32At(bytes, record + 4, flags);
            MemoryLibrary lib(bytes);
            EXPECT_NE(lib.storage->Damage().find("folder /A/ holds attributes for x, which it does not hold"),
                      std::string::npos)
                << lib.storage->Damage();
        }
    }
}

TEST(StructureCheck, AFolderRecordNamingAFilesChainIsNotReadAsAFolder) {
    // /g holds the bytes of a folder record "x" naming /keep1's second block; /F's record is then
    // made to name /g's chain. The check reads /g as a file, so the record inside it is never
    // checked: opening /F must not hand out /keep1's bytes as /F/x.
    MemoryLibrary made;
    made.Put("/keep1", std::string(1024, '1') + std::string(1024, '2'));
    const uint32_t keep1 = FirstBlockOf(made, "/", "keep1");
    std::string records = {'\x01', '\x80', 'x', '\0', 0, 0, 0, 0};
    for (const uint32_t v : {keep1 + 1, 1024u})
        for (int k = 0; k < 4; ++k) records.push_back(static_cast<char>(v >> (8 * k)));
    records += std::string(2, '\0');
    made.Put("/g", records);
    made.storage->CreateFolder("/F");
    const uint32_t g = FirstBlockOf(made, "/", "g"), folder = FirstBlockOf(made, "/", "F");
    made.storage->Close();
    auto bytes = made.Bytes();
    size_t values = 0;
    for (size_t at = size_t{HeaderValueAt(bytes, HeaderValue::RootFolderBlock)} * 1024; bytes[at] != 0 || bytes[at + 1] != 0;) {
        const size_t units = (bytes[at] | (bytes[at + 1] << 8)) & 0x7FFF;
        if (LE32At(bytes, at + 2 + 2 * units + 4) == folder) values = at + 2 + 2 * units;
        at += 2 + 2 * units + 12;
    }
    ASSERT_NE(values, 0u);
    SetLE32At(bytes, values + 4, g);
    SetLE32At(bytes, values + 8, static_cast<uint32_t>(records.size()));
    MemoryLibrary lib(bytes);
    EXPECT_NE(lib.storage->Damage().find("lies in /g and in /F"), std::string::npos) << lib.storage->Damage();
    try {
        lib.Get("/F/x");
        ADD_FAILURE() << "/F/x read";
    } catch (const StorageError& e) {
        EXPECT_EQ(e.Kind(), StorageErrorKind::Damaged) << e.what();
    }
    EXPECT_EQ(lib.Get("/g"), records);
    EXPECT_EQ(lib.Get("/keep1"), std::string(1024, '1') + std::string(1024, '2'));
    lib.storage->Close();
    EXPECT_EQ(lib.Bytes(), bytes);
}
