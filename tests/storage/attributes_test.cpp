// Attributes of files, folders and the root, and the life of their accessors.

#include "platform/text.h"
#include "test_support.h"

using namespace vbm::platform;
using namespace vbm::storage;

namespace {

// Bytes of the attribute file of the root-level entry `name` (its entry with flags 2).
std::vector<uint8_t> AttributeBytes(MemoryLibrary& lib, const std::string& path) {
    // Returns an empty vector when the entry has no attribute file, so an entry never given an
    // attribute compares equal to no bytes; otherwise the whole file is read in one call sized
    // from the stream.
    auto file = lib.Impl().OpenAttributeFileAt(path, OpenMode::Read);
    if (!file) return {};
    std::vector<uint8_t> out(static_cast<size_t>(file->Size()));
    file->ReadBuffer(out.data(), static_cast<int64_t>(out.size()));
    return out;
}

std::vector<std::string> Names(EntryInfo& info) {
    return info.AttributeNames();
}

}  // namespace

TEST(Attributes, FirstAttributeMakesTheEighteenByteFile) {
    MemoryLibrary lib;
    lib.Put("/f", "x");
    auto info = lib.storage->GetFileInfo("/f");
    ASSERT_TRUE(info);
    // Snapshot taken before any attribute access, so the comparison below proves that GetAttribute
    // and AttributeNames on an entry without attributes write nothing.
    const auto before = lib.Bytes();
    EXPECT_EQ(info->GetAttribute("a"), "");
    EXPECT_TRUE(Names(*info).empty());
    EXPECT_EQ(lib.Bytes(), before) << "reading attributes creates nothing";
    info->SetAttribute("a", "xy");
    EXPECT_EQ(AttributeBytes(lib, "/f"), Hex("01 00 00 80 61 00 02 00 00 80 78 00 79 00 00 00 00 80"));
    EXPECT_EQ(lib.Files("/"), std::vector<std::string>{"f"}) << "the attribute entry is not listed";
    // The root now holds f and its attribute entry, the latter with size 18.
    EXPECT_EQ(LE32At(lib.Bytes(), 2048 + 16 + 12), 18u);
    // f's record takes 2 + 2·1 + 12 = 16 bytes, so the attribute entry's record starts at 2048 +
    // 16; with its one-character name, its four-byte flags field sits at +4 and its size field at
    // +12.
    EXPECT_EQ(LE32At(lib.Bytes(), 2048 + 16 + 4), 2u);
}

TEST(Attributes, OrderRemovalAndExactNames) {
    MemoryLibrary lib;
    auto info = lib.storage->GetFileInfo("/");
    info->SetAttribute("one", "1");
    info->SetAttribute("two", "2");
    info->SetAttribute("One", "other case");
    // Setting an existing name replaces its value in place, so "one" keeps its first position;
    // "One" is a separate pair because names match case-sensitively.
    info->SetAttribute("one", "changed");
    EXPECT_EQ(Names(*info), (std::vector<std::string>{"one", "two", "One"}));
    EXPECT_EQ(info->GetAttribute("one"), "changed");
    EXPECT_EQ(info->GetAttribute("One"), "other case");
    // An empty value removes the pair, and setting it again appends it at the end, which is why
    // the order becomes two, One, one.
    info->SetAttribute("one", "");
    info->SetAttribute("one", "back");
    EXPECT_EQ(Names(*info), (std::vector<std::string>{"two", "One", "one"}));
    for (const char* n : {"two", "One", "one"}) info->SetAttribute(n, "");
    EXPECT_TRUE(Names(*info).empty());
    // With every pair removed, the attribute file still exists but shrinks to four bytes, and the
    // header's root attribute size follows it, since the root has no parent record to hold that
    // size.
    EXPECT_EQ(AttributeBytes(lib, "/"), Hex("00 00 00 80"));
    EXPECT_EQ(HeaderValueAt(lib.Bytes(), HeaderValue::RootAttributesSize), 4u);
}

TEST(Attributes, EightBitStringsAreReadAndRewrittenAsUtf16) {
    MemoryLibrary lib;
    lib.Put("/f", "");
    {
        // Writes the attribute file directly in the 8-bit string form, bypassing SetAttribute, so
        // only the reader's conversion is exercised.
        auto file = lib.Impl().OpenAttributeFileAt("/f", OpenMode::Create);
        const auto raw = Hex("01 00 00 00 6B 02 00 00 00 76 E9 00 00 00 80");  // k = "v\xe9" in 8-bit form
        file->WriteBuffer(raw.data(), static_cast<int64_t>(raw.size()));
    }
    auto info = lib.storage->GetFileInfo("/f");
    // The 8-bit byte E9 is taken as the character U+00E9 and handed back in UTF-8 as C3 A9.
    EXPECT_EQ(info->GetAttribute("k"), "v\xc3\xa9");
    info->SetAttribute("n", "1");
    // A set rewrites the whole file, so the untouched pair k also comes back in the UTF-16 form,
    // ahead of the new pair n.
    EXPECT_EQ(AttributeBytes(lib, "/f"),
              Hex("01 00 00 80 6B 00 02 00 00 80 76 00 E9 00 01 00 00 80 6E 00 01 00 00 80 31 00 00 00 00 80"));
}

TEST(Attributes, AccessorsForFoldersTheRootAndMissingNames) {
    MemoryLibrary lib;
    lib.storage->CreateFolder("/d");
    // A folder is found with or without its trailing slash, while a missing entry, or one under a
    // missing folder, yields an empty accessor.
    EXPECT_TRUE(lib.storage->GetFileInfo("/d/"));
    EXPECT_TRUE(lib.storage->GetFileInfo("/d"));
    EXPECT_FALSE(lib.storage->GetFileInfo("/d/missing"));
    EXPECT_FALSE(lib.storage->GetFileInfo("/new/missing"));
    EXPECT_FALSE(lib.storage->FolderExists("/new")) << "looking never creates";
    // The empty path reaches the root, the same entry that "/" reaches below.
    auto root = lib.storage->GetFileInfo("");
    root->SetAttribute("owner", "me");
    // Sizes belong to files only: the root and a folder both raise, naming the path without its
    // leading slash.
    EXPECT_RAISES(root->GetFileSize(), StorageError, "File '' does not exist.");
    EXPECT_RAISES(lib.storage->GetFileInfo("/d")->GetFileSize(), StorageError, "File 'd' does not exist.");
    // Deleting "/" leaves the root's attributes in place, as a fresh accessor still reads them.
    lib.storage->Delete("/");
    EXPECT_EQ(lib.storage->GetFileInfo("/")->GetAttribute("owner"), "me");
}

TEST(Attributes, FileSizeThroughTheAccessor) {
    MemoryLibrary lib;
    lib.Put("/f", std::string(3000, 'x'));
    auto info = lib.storage->GetFileInfo("/f");
    EXPECT_EQ(info->GetFileSize(), 3000u);
    // Shrinking through the accessor cuts the stored content to its first ten bytes.
    info->SetFileSize(10);
    EXPECT_EQ(lib.Get("/f"), std::string(10, 'x'));
    // 0x80000000 is 2^31, past the accepted range, and raises RangeError rather than StorageError.
    EXPECT_RAISES(info->SetFileSize(0x80000000u), RangeError, "Range check error");
}

TEST(Attributes, AccessorOfADeletedEntryRefusesToSet) {
    MemoryLibrary lib;
    lib.Put("/d/f", "x");
    auto info = lib.storage->GetFileInfo("/d/f");
    // The accessor was taken before the delete, so it now refers to an entry that is gone.
    lib.storage->Delete("/d/f");
    EXPECT_RAISES(info->SetAttribute("a", "b"), StorageError, "Object f no longer exists");
    lib.storage->Delete("/d");  // no orphan attribute entry stops the deletion
    EXPECT_FALSE(lib.storage->FolderExists("/d"));
}

TEST(Attributes, AccessorsAreDetachedWhenTheStorageCloses) {
    auto stream = std::make_unique<MemoryStream>();
    std::shared_ptr<EntryInfo> info;
    {
        // Created in a nested scope so that its last reference is dropped while info still lives.
        auto s = CreateStorage();
        s->Initialize(*stream);
        s->CreateFolder("/d");
        info = s->GetFileInfo("/d");
        info->SetAttribute("a", "1");
    }  // the last storage reference goes although the accessor lives on
    // Every accessor call, whether reading, writing or listing, raises once its storage is gone.
    EXPECT_RAISES(info->GetAttribute("a"), StorageError, "Structured storage is already destroyed");
    EXPECT_RAISES(info->SetAttribute("a", "2"), StorageError, "Structured storage is already destroyed");
    EXPECT_RAISES(info->AttributeNames(), StorageError, "Structured storage is already destroyed");
    EXPECT_RAISES(info->GetFileSize(), StorageError, "Structured storage is already destroyed");
    // Reopening the stream's bytes shows that the attribute set before the storage went away was
    // written out.
    MemoryLibrary again(stream->Bytes());
    EXPECT_EQ(again.storage->GetFileInfo("/d")->GetAttribute("a"), "1");
}

TEST(Attributes, ANameWithBytesThatAreNotUtf8IsFoundAgain) {
    MemoryLibrary lib;
    lib.Put("/f", "x");
    auto info = lib.storage->GetFileInfo("/f");
    // Not valid UTF-8: E9 starts a multi-byte sequence, but no continuation byte follows.
    const std::string latin1 = "caf\xe9";
    info->SetAttribute(latin1, "1");
    info->SetAttribute(latin1, "2");
    EXPECT_EQ(info->GetAttribute(latin1), "2");
    const auto names = Names(*info);
    ASSERT_EQ(names.size(), 1u) << "setting it again changes the one pair";
    // The listed name need not match latin1 byte for byte, yet it reaches the same pair.
    EXPECT_EQ(info->GetAttribute(names[0]), "2") << "the name as listed finds it too";
    info->SetAttribute(latin1, "");
    EXPECT_TRUE(Names(*info).empty());
}

TEST(Attributes, AnEmptyNameIsRefusedAndChangesNothing) {
    MemoryLibrary lib;
    lib.Put("/f", "x");
    auto info = lib.storage->GetFileInfo("/f");
    info->SetAttribute("a", "1");
    // Snapshot after the valid attribute, so both refused calls below must leave the library
    // unchanged byte for byte.
    const auto before = lib.Bytes();
    // An empty value would otherwise mean removal; it is refused all the same, before anything is
    // written.
    for (const char* value : {"lost", ""}) {
        EXPECT_RAISES(info->SetAttribute("", value), StorageError, "Attribute names must not be empty");
        EXPECT_EQ(lib.Bytes(), before) << "value \"" << value << "\"";
    }
    // The root's accessor applies the same rule.
    EXPECT_RAISES(lib.storage->GetFileInfo("/")->SetAttribute("", "v"), StorageError,
                  "Attribute names must not be empty");
    EXPECT_EQ(Names(*info), std::vector<std::string>{"a"});
}
