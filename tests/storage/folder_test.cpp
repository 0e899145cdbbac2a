// Folder records on disk and the folder-level rules: lookups, deletion, renames and moves.

#include "storage/folder.h"

#include "platform/text.h"
#include "test_support.h"

using namespace vbm::platform;
using namespace vbm::storage;

TEST(FolderRecords, OneFileInTheRootIsTwentyBytes) {
    MemoryLibrary lib;
    EXPECT_EQ(Slice(lib.Bytes(), 2048, 2), Hex("00 00"));
    lib.Put("/ab", std::string(300, 'x'));
    // The file took block 4 (blocks 2 and 3 are the root folder and the root's attributes).
    EXPECT_EQ(Slice(lib.Bytes(), 2048, 20), Hex("02 80 61 00 62 00 00 00 00 00 04 00 00 00 2C 01 00 00 00 00"));
    EXPECT_EQ(HeaderValueAt(lib.Bytes(), HeaderValue::RootFolderSize), 20u);
}

TEST(FolderRecords, EightBitNamesAreReadAndWrittenBackAsUtf16) {
    MemoryLibrary lib;
    lib.Put("/zz", "");
    lib.storage->Close();
    // Rewrite the root as one 8-bit record "caf\xe9" (Latin-1) followed by "zz" in UTF-16.
    auto bytes = lib.Bytes();
    const auto zz = Slice(bytes, 2048, 20);
    // "caf\xe9" takes block 5, the head of the free list, out of it (zz has block 4).
    std::vector<uint8_t> root = Hex("04 00 63 61 66 E9 00 00 00 00 05 00 00 00 00 00 00 00");
    root.insert(root.end(), zz.begin(), zz.end());
    if (bytes.size() < 2048 + root.size()) bytes.resize(2048 + root.size());
    std::copy(root.begin(), root.end(), bytes.begin() + 2048);
    SetLE32At(bytes, 1016, static_cast<uint32_t>(root.size()));
    ASSERT_EQ(LE32At(bytes, 1008), 5u);
    SetLE32At(bytes, 1008, 6);
    SetLE32At(bytes, 1024 + 4 * (5 - 2), 0);
    MemoryLibrary reopened(bytes);
    EXPECT_EQ(reopened.Files("/"), (std::vector<std::string>{"caf\xc3\xa9", "zz"}));
    reopened.Put("/new", "");  // rewrites the root folder
    EXPECT_EQ(Slice(reopened.Bytes(), 2048, 12), Hex("04 80 63 00 61 00 66 00 E9 00 00 00"));
}

TEST(FolderRecords, NamesOfEveryLengthAndScriptReadBackAsWritten) {
    // A unit beyond ASCII before, inside and after the first four, at both ends, in a surrogate pair.
    std::vector<std::string> names = {
        "a",         "abc",          "abcd",          "abcde",           "abcdefgh",       "abcdefghi",
        "\xC3\xA9" "bcd", "abc\xC3\xA9",    "abcd\xC3\xA9",    "abcdefg\xC3\xA9",   "ab\xE4\xB8\xAD" "defgh",
        "\xF0\x9F\x98\x80 smile", "x\x7F\x01y"};
    // Around the longest name an entry holds inside itself (36 bytes), ASCII or not at the end.
    for (const size_t length : {35, 36, 37}) {
        names.push_back(std::string(length, 'n'));
        names.push_back(std::string(length - 2, 'u') + "\xC3\xA9");
    }
    MemoryLibrary lib;
    for (const auto& name : names) lib.Put("/d/" + name, name);
    lib.storage->Close();
    MemoryLibrary reopened(lib.Bytes());
    EXPECT_EQ(reopened.Files("/d"), names);
    for (const auto& name : names) EXPECT_EQ(reopened.Get("/d/" + name), name);
}

// Bits above the kind in a record's flags word are ignored when read and cleared when the folder is
// written again; the rest of the record stays as stored.
TEST(FolderRecords, HighFlagBitsAreClearedWhenTheFolderIsRewritten) {
    MemoryLibrary lib;
    lib.Put("/d/a", "x");
    lib.storage->Close();
    auto bytes = lib.Bytes();
    // The root holds one record, d (2 + 2 + 12 bytes): its first block follows the flags word.
    const uint32_t folder = LE32At(bytes, 2048 + 8);
    const size_t flagsAt = size_t(folder) * 1024 + 4;  // "01 80 61 00", then the flags word of a
    ASSERT_EQ(LE32At(bytes, flagsAt), 0u);
    SetLE32At(bytes, flagsAt, 0x80000000u);
    MemoryLibrary reopened(bytes);
    EXPECT_EQ(reopened.Get("/d/a"), "x");
    reopened.Put("/d/b", "y");  // rewrites d
    EXPECT_EQ(Slice(reopened.Bytes(), size_t(folder) * 1024, 4), Hex("01 80 61 00"));
    EXPECT_EQ(LE32At(reopened.Bytes(), flagsAt), 0u);
    EXPECT_EQ(reopened.Files("/d"), (std::vector<std::string>{"a", "b"}));
}

TEST(FolderRecords, NamesMatchWithoutRegardToCaseAndKeepTheirCase) {
    MemoryLibrary lib;
    lib.Put("/abc", "content");
    {
        auto s = lib.storage->OpenFile("/ABC", OpenMode::Create);
        EXPECT_EQ(s->Size(), 7);
    }
    EXPECT_EQ(lib.Files("/"), std::vector<std::string>{"abc"});
    lib.storage->CreateFolder("/Docs");
    EXPECT_TRUE(lib.storage->FolderExists("/docs/"));
    EXPECT_TRUE(lib.storage->FileExists("/dOCS/../ABC") == false);  // ".." is an ordinary name
    lib.Put("/DOCS/x", "1");
    EXPECT_EQ(lib.Folders("/"), std::vector<std::string>{"Docs"});
}

TEST(FolderRecords, FileAndFolderOfOneNameCollide) {
    MemoryLibrary lib;
    lib.Put("/a", "");
    lib.storage->CreateFolder("/d");
    EXPECT_RAISES(lib.storage->CreateFolder("/a"), StorageError, "Entry a already exists with different attributes.");
    EXPECT_RAISES(lib.storage->OpenFile("/d", OpenMode::Create), StorageError,
                  "Entry d already exists with different attributes.");
    EXPECT_FALSE(lib.storage->FileExists("/d"));
    EXPECT_FALSE(lib.storage->FolderExists("/a"));
}

TEST(FolderRecords, DeletingAFolderWithAnOpenFileIsRefusedUntilItCloses) {
    MemoryLibrary lib;
    lib.Put("/d/e/f", "x");
    lib.Put("/d/g", "y");
    {
        auto open = lib.storage->OpenFile("/d/e/f", OpenMode::ReadWrite);
        EXPECT_RAISES(lib.storage->Delete("/d"), StorageError,
                      "Cannot delete folder /d because it contains open files.");
        EXPECT_RAISES(lib.storage->Delete("/d/e/f"), StorageError, "Cannot delete file /d/e/f because it is open");
        EXPECT_EQ(lib.Get("/d/g"), "y");  // nothing was deleted on the way
    }
    lib.storage->Delete("/d");
    EXPECT_TRUE(lib.Folders("/").empty());
}

TEST(FolderRecords, DeleteTakesTheAttributeEntryWhereverItStands) {
    MemoryLibrary lib;
    lib.Put("/f", "x");
    lib.storage->GetFileInfo("/f")->SetAttribute("a", "1");
    lib.Put("/keep", "k");
    lib.storage->Close();
    // Root: [f, f (attributes), keep], 16 bytes a record for the one-letter names. Swap the first two.
    auto bytes = lib.Bytes();
    ASSERT_EQ(Slice(bytes, 2048, 4), Hex("01 80 66 00"));
    ASSERT_EQ(LE32At(bytes, 2048 + 16 + 4), 2u);
    auto first = Slice(bytes, 2048, 16), second = Slice(bytes, 2048 + 16, 16);
    std::copy(second.begin(), second.end(), bytes.begin() + 2048);
    std::copy(first.begin(), first.end(), bytes.begin() + 2048 + 16);
    MemoryLibrary swapped(bytes);
    const size_t freeBefore = FreeList(swapped.Bytes()).size();
    swapped.storage->Delete("/f");
    EXPECT_EQ(swapped.Files("/"), std::vector<std::string>{"keep"});
    EXPECT_EQ(swapped.storage->GetFileInfo("/keep")->GetAttribute("a"), "");
    swapped.Reopen();  // the released blocks' table entries reach the disk at the next flush
    EXPECT_EQ(FreeList(swapped.Bytes()).size(), freeBefore + 2);  // both chains released
    EXPECT_EQ(HeaderValueAt(swapped.Bytes(), HeaderValue::RootFolderSize),
              16u + 2u + 6u);  // one record "keep" + terminator
}

TEST(FolderRecords, RenameKeepsPlacesAndMoveAppendsInSourceOrder) {
    MemoryLibrary lib;
    for (const char* n : {"/a", "/b", "/c"}) lib.Put(n, n);
    lib.storage->GetFileInfo("/b")->SetAttribute("k", "v");
    lib.storage->Move("/b", "/B2");
    EXPECT_EQ(lib.Files("/"), (std::vector<std::string>{"a", "B2", "c"}));
    lib.storage->CreateFolder("/z");
    lib.storage->Move("/B2", "/z/moved");
    EXPECT_EQ(lib.Files("/z"), std::vector<std::string>{"moved"});
    EXPECT_EQ(lib.storage->GetFileInfo("/z/moved")->GetAttribute("k"), "v");
    EXPECT_EQ(lib.Get("/z/moved"), "/b");
    EXPECT_EQ(lib.Files("/"), (std::vector<std::string>{"a", "c"}));
}

TEST(FolderRecords, DeleteAllStopsAtAnAttributeEntryWithoutItsFile) {
    MemoryLibrary lib;
    lib.Put("/d/f", "x");
    lib.storage->GetFileInfo("/d/f")->SetAttribute("a", "1");
    lib.storage->Close();
    // Turn the plain file's entry into a second attribute-less orphan: flip its flags to 2 is not
    // enough (two attribute entries of one name); instead rename the main entry on disk so the
    // attribute entry of "f" has no main entry.
    auto bytes = lib.Bytes();
    // Folder d's content: record "f" (flags 0) then record "f" (flags 2). Find the first "f" record.
    const uint32_t rootSize = HeaderValueAt(bytes, HeaderValue::RootFolderSize);
    ASSERT_GT(rootSize, 2u);
    const uint32_t dBlock = LE32At(bytes, 2048 + 2 + 2 + 4);
    const size_t dAt = dBlock * 1024;
    ASSERT_EQ(Slice(bytes, dAt, 4), Hex("01 80 66 00"));
    bytes[dAt + 2] = 'g';  // the main entry is now "g"; "f" has only its attribute entry, which is second
    // Put the orphan first: swap the two 16-byte records.
    auto first = Slice(bytes, dAt, 16), second = Slice(bytes, dAt + 16, 16);
    std::copy(second.begin(), second.end(), bytes.begin() + static_cast<long>(dAt));
    std::copy(first.begin(), first.end(), bytes.begin() + static_cast<long>(dAt + 16));
    // The open finds the attribute entry without its file: the library is only read, and the
    // deletion that would stop half-way is refused before it starts.
    MemoryLibrary damaged(bytes);
    EXPECT_NE(damaged.storage->Damage().find("holds attributes for f"), std::string::npos);
    try {
        damaged.storage->Delete("/d/");
        ADD_FAILURE() << "deleted";
    } catch (const StorageError& e) {
        EXPECT_EQ(e.Kind(), StorageErrorKind::Damaged) << e.what();
    }
}

// The same rules in a folder large enough to be searched through its name index, with entries
// going and coming (erased slots reused, the index grown and rebuilt).
TEST(FolderRecords, ALargeFolderFindsRenamesMovesAndDeletesThroughItsIndex) {
    MemoryLibrary lib;
    for (int i = 0; i < 200; ++i) lib.Put("/big/n" + std::to_string(i), std::to_string(i));
    lib.storage->GetFileInfo("/big/n7")->SetAttribute("k", "v");
    EXPECT_EQ(lib.Get("/big/N7"), "7");  // letter case aside
    lib.storage->Move("/big/n7", "/big/Seven");  // in place, with its attributes
    EXPECT_EQ(lib.Files("/big")[7], "Seven");
    EXPECT_EQ(lib.storage->GetFileInfo("/big/SEVEN")->GetAttribute("k"), "v");
    for (int i = 0; i < 200; i += 2) lib.storage->Delete("/big/n" + std::to_string(i));
    for (int i = 0; i < 150; ++i) lib.Put("/big/m" + std::to_string(i), "m");
    EXPECT_FALSE(lib.storage->FileExists("/big/n10"));
    EXPECT_EQ(lib.Get("/big/n11"), "11");
    EXPECT_EQ(lib.Get("/big/M149"), "m");
    lib.storage->CreateFolder("/z");
    lib.storage->Move("/big/seven", "/z/s");
    EXPECT_EQ(lib.storage->GetFileInfo("/z/s")->GetAttribute("k"), "v");
    EXPECT_FALSE(lib.storage->FileExists("/big/Seven"));
    EXPECT_EQ(lib.Files("/big").size(), 99u + 150u);
    lib.Reopen();
    EXPECT_EQ(lib.Get("/big/N199"), "199");
    EXPECT_FALSE(lib.storage->FileExists("/big/n198"));
    lib.storage->Delete("/big/m0");
    EXPECT_EQ(lib.Files("/big").front(), "n1");
}
