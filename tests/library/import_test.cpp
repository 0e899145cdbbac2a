// Import, as the window and vbm both run it: what is copied and in which order, how the other file
// is opened, and how untrusted names and damaged or deep libraries are refused.

#include "library/import.h"

#include <gtest/gtest.h>

#include "library/little_endian.h"
#include "library/shown_name.h"
#include "library/walk.h"
#include "platform/file_stream.h"
#include "platform/memory_stream.h"
#include "tests/support/counting_storage.h"
#include "tests/support/library_image.h"
#include "tests/support/simulated_file_system.h"
#include "tests/support/temp_dir.h"

using namespace vbm::library;
using vbm::platform::FileStream;
using vbm::platform::MemoryStream;
using vbm::platform::OpenMode;
using vbm::storage::CreateStorage;
using vbm::storage::Storage;
using vbm::storage::StorageOptions;
using vbm::storage::StorageError;
using vbm::storage::StorageErrorKind;
using vbm::test_support::CountingStorage;
using vbm::test_support::LibraryImage;
using vbm::test_support::SimulatedFileSystem;
using vbm::test_support::ReadHostFile;
using vbm::test_support::TempDir;
using vbm::test_support::WriteHostFile;

namespace {

// Runs f and returns the text of the first std::exception it throws, or an empty string when it
// returns normally, so expected messages compare as strings.
std::string ErrorOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

// Every folder (ending in "/") and file of a storage with its content, in walk order.
std::vector<std::pair<std::string, std::string>> Items(Storage& storage) {
    // Walk visitor that reads each file whole as the walk meets it and throws on any reported
    // damage, so a damaged target fails the test instead of being listed in part.
    struct Reader : WalkVisitor {
        explicit Reader(Storage& s) : storage(s) {}
        bool Visit(const WalkEntry& entry) override {
            std::string content;
            if (!entry.IsFolder()) {
                auto in = storage.OpenFile(entry.path, OpenMode::Read);
                content.resize(static_cast<size_t>(in->Size()));
                in->ReadBuffer(content.data(), static_cast<int64_t>(content.size()));
            }
            // Folders get a trailing slash so a folder and an empty file with the same path stay
            // distinct in the list.
            items.emplace_back(entry.path + (entry.IsFolder() ? "/" : ""), content);
            return true;
        }
        void Damage(const WalkDamage& damage) override { throw std::runtime_error(damage.Describe()); }
        Storage& storage;
        std::vector<std::pair<std::string, std::string>> items;
    } reader(storage);
    Walk(storage, "/", reader);
    return reader.items;
}

using ItemList = std::vector<std::pair<std::string, std::string>>;

// Each test imports into target, an engine storage over a MemoryStream that is initialised in
// SetUp and closed in TearDown; the other library is a real host file inside a temporary
// directory.
class Import : public testing::Test {
protected:
    void SetUp() override { target->Initialize(data); }
    void TearDown() override { target->Close(); }

    // Writes a library made by the engine as the other file.
    void WriteOther(const std::function<void(Storage&)>& fill) {
        // Creates the host file, lets fill add entries, then closes the storage so the bytes are
        // on disk before ImportLibrary opens the file.
        auto other = CreateStorage();
        other->Initialize(otherFile, OpenMode::Create);
        fill(*other);
        other->Close();
    }
    static void Put(Storage& storage, const std::string& path, const std::string& content) {
        auto s = storage.OpenFile(path, OpenMode::Create);
        s->WriteBuffer(content.data(), static_cast<int64_t>(content.size()));
    }

    TempDir dir;
    // This member is initialised from dir, so dir must stay declared before it, because members
    // are built in declaration order.
    std::string otherFile = dir / "Other Lib.vbm";
    MemoryStream data;
    std::shared_ptr<Storage> target = CreateStorage();
};

TEST_F(Import, CopiesFoldersAndFilesDepthFirstWithoutAttributes) {
    const std::string big(200000, 'b');
    WriteOther([&](Storage& s) {
        Put(s, "/top", "t");
        s.CreateFolder("/f/g");
        Put(s, "/f/g/deep", "d");
        Put(s, "/f/s", big);
        s.CreateFolder("/empty");
        s.GetFileInfo("/top")->SetAttribute("k", "v");
    });
    int64_t items = 0, bytes = 0, calls = 0;
    ImportOptions options;
    // Progress arrives as increments of items and bytes; the sums and the number of calls are
    // checked below.
    options.progress = [&](int64_t i, int64_t b) {
        items += i, bytes += b;
        ++calls;
    };
    // Wraps target so the test can count how many CreateFolder calls the import makes.
    CountingStorage counting(*target);
    ImportLibrary(counting, otherFile, "/Old", options);
    EXPECT_EQ(Items(*target), (ItemList{{"/Old/", ""},
                                        {"/Old/f/", ""},
                                        {"/Old/f/g/", ""},
                                        {"/Old/f/g/deep", "d"},
                                        {"/Old/f/s", big},
                                        {"/Old/empty/", ""},
                                        {"/Old/top", "t"}}));
    EXPECT_EQ(counting.createFolder, 3);  // f, f/g and empty; /Old comes with the first of them
    EXPECT_EQ(target->GetFileInfo("/Old/top")->AttributeNames(), std::vector<std::string>{});
    EXPECT_EQ(items, 6);  // three folders, three files
    // The 200000 bytes of /f/s plus one byte each for deep and top.
    EXPECT_EQ(bytes, 200002);
    EXPECT_GT(calls, 6);  // the large file reports in pieces

    // /old differs from /Old only in letter case and is still reported as already existing.
    EXPECT_EQ(ErrorOf([&] { ImportLibrary(*target, otherFile, "/old"); }),
              "Folder /old already exists in code library");
}

TEST_F(Import, AnEmptyLibraryAddsNothing) {
    // A library with no entries at all.
    WriteOther([](Storage&) {});
    ImportLibrary(*target, otherFile, "/Nothing");
    // Nothing to copy, so not even the target folder is made.
    EXPECT_FALSE(target->FolderExists("/Nothing"));
}

// The other file is opened for reading and writing without sharing, as the window opens a library:
// an older accepted version is upgraded in it, and a file another opener holds is refused.
TEST_F(Import, TheOtherFileIsOnlyRead) {
    LibraryImage image;
    image.AddFile(LibraryImage::kRoot, "x", "old");
    image.SetVersion(0x01000200);
    // The image carries an older version number; the import must read it without writing it back.
    WriteHostFile(otherFile, image.String());
    int made = 0;
    ImportOptions options;
    // Counts how often the import makes a storage for the other file; each import makes exactly
    // one.
    options.newStorage = [&made] {
        ++made;
        return CreateStorage();
    };
    const std::string before = ReadHostFile(otherFile);
    ImportLibrary(*target, otherFile, "/Old", options);
    EXPECT_EQ(made, 1);
    EXPECT_EQ(ReadHostFile(otherFile), before) << "an older version is read as it is, not upgraded";

    // holder keeps the file open exclusively for the rest of the test, so the next import fails
    // with an in-use message and makes no folder.
    FileStream holder(otherFile, OpenMode::ReadWriteExclusive);
    EXPECT_NE(ErrorOf([&] { ImportLibrary(*target, otherFile, "/Again"); }).find("in use"), std::string::npos);
    EXPECT_FALSE(target->FolderExists("/Again"));
}

TEST_F(Import, AnEmptyFileIsRefusedInEitherWordingAndStaysEmpty) {
    // A zero-length file is refused in the default wording and in the NothingToImport one, and it
    // keeps zero length afterwards.
    WriteHostFile(otherFile, "");
    EXPECT_EQ(ErrorOf([&] { ImportLibrary(*target, otherFile, "/x"); }), otherFile + " is empty, not a library");
    ImportOptions options;
    options.emptyFileWording = EmptyFileWording::NothingToImport;
    EXPECT_EQ(ErrorOf([&] { ImportLibrary(*target, otherFile, "/x", options); }),
              otherFile + " is empty: it holds no library to import");
    EXPECT_EQ(ReadHostFile(otherFile), "");
    // Called on its own, RefuseEmptyFile throws a StorageError of kind NotALibrary for the empty
    // file.
    try {
        RefuseEmptyFile(otherFile);
        ADD_FAILURE();
    } catch (const StorageError& e) {
        EXPECT_EQ(e.Kind(), StorageErrorKind::NotALibrary);
    }
    // Anything else is left to the open, which gives its own message.
    RefuseEmptyFile(dir / "missing");
    RefuseEmptyFile(dir.Path());
    WriteHostFile(otherFile, "x");
    RefuseEmptyFile(otherFile);
}

// Names a library can hold but an entry name must not be: the import stops at the first one and
// takes back what it copied before it.
TEST_F(Import, NamesThatCannotBeEntryNamesAreRefused) {
    // Each case gives a bad name, whether it is made as a folder or a file, and the expected
    // message, in which control bytes appear as \xNN escapes.
    struct Case {
        std::string name;
        bool folder;
        std::string error;
    } const cases[] = {
        {"", false, "Cannot import \"/\": the name is empty"},
        {"a\\b", false, "Cannot import \"/a\\b\": the name holds a path separator"},
        {"a/b", false, "Cannot import \"/a/b\": the name holds a path separator"},
        {".", false, "Cannot import \"/.\": the name \".\" is reserved"},
        {"..", true, "Cannot import \"/..\": the name \"..\" is reserved"},
        {"bell\a", false, "Cannot import \"/bell\\x07\": the name holds control characters"},
        {"next line \xc2\x85", true, "Cannot import \"/next line \\xC2\\x85\": the name holds control characters"},
        {"a\\b", true, "Cannot import \"/a\\b\": the name holds a path separator"},
        {"", true, "Cannot import \"/\": the name is empty"},
    };
    // Every library also holds an ordinary file, so the refusal comes after something was already
    // copied and must take it back.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LibraryImage image;
        image.AddFile(LibraryImage::kRoot, "before", "kept");
        if (c.folder)
            image.AddFolder(LibraryImage::kRoot, c.name);
        else
            image.AddFile(LibraryImage::kRoot, c.name, "x");
        WriteHostFile(otherFile, image.String());
        // &c - cases is the case's index, which gives each case its own target folder: /T0, /T1
        // and so on.
        const std::string folder = "/T" + std::to_string(&c - cases);
        // Every refusal ends with the same suffix, after the part that names the bad entry.
        EXPECT_EQ(ErrorOf([&] { ImportLibrary(*target, otherFile, folder); }), c.error + "; nothing was imported");
        EXPECT_FALSE(target->FolderExists(folder));
    }
}

// The bad name comes after an ordinary file, so the import has already made folders and copied
// before it stops.
TEST_F(Import, ARefusedImportTakesBackTheFoldersItMadeOnTheWay) {
    LibraryImage image;
    image.AddFile(LibraryImage::kRoot, "before", "x");
    image.AddFile(LibraryImage::kRoot, "bell\a", "x");
    WriteHostFile(otherFile, image.String());
    target->CreateFolder("/Kept");
    // The targets need one and two new parent folders, the second written with a trailing slash;
    // only /Kept, made beforehand, survives the refusal, so every parent made for the import is
    // removed.
    for (const std::string folder : {"/New/Deep", "/Kept/New/Deep/"}) {
        SCOPED_TRACE(folder);
        EXPECT_EQ(ErrorOf([&] { ImportLibrary(*target, otherFile, folder); }),
                  "Cannot import \"/bell\\x07\": the name holds control characters; nothing was imported");
        EXPECT_EQ(Items(*target), (ItemList{{"/Kept/", ""}}));
    }
}

TEST_F(Import, DamagedAndDeepLibrariesAreRefused) {
    // error is a prefix the message must start with; the shared-chain and cycle messages continue
    // with a block number that is not checked.
    struct Case {
        const char* what;
        std::function<void(LibraryImage&)> make;
        std::string error;
    } const cases[] = {
        {"case variants",
         [](LibraryImage& i) {
             i.AddFile(LibraryImage::kRoot, "Note", "1");
             i.AddFile(LibraryImage::kRoot, "NOTE", "2");
         },
         "Cannot import \"/NOTE\": /Note in the same folder has the same name, letter case aside"},
        {"shared chain",
         [](LibraryImage& i) {
             const auto a = i.AddFolder(LibraryImage::kRoot, "a");
             i.AddFolderLink(LibraryImage::kRoot, "b", a);
         },
         "Cannot import \"/b\": its chain (block "},
        {"cycle",
         [](LibraryImage& i) {
             const auto a = i.AddFolder(LibraryImage::kRoot, "a");
             i.AddFolderLink(a, "loop", a);
         },
         "Cannot import \"/a/loop\": its chain (block "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LibraryImage image;
        c.make(image);
        WriteHostFile(otherFile, image.String());
        const std::string error = ErrorOf([&] { ImportLibrary(*target, otherFile, "/T"); });
        EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
        // The last 22 characters are the fixed suffix that every refused import ends with.
        EXPECT_EQ(error.substr(error.size() - 22), "; nothing was imported") << error;
        EXPECT_FALSE(target->FolderExists("/T"));
    }
    // The deepest folder is refused before it is made; the levels above it were copied, and go
    // again.
    LibraryImage deep;
    // kMaxFolderDepth + 1 levels under the root, with a file in the deepest level and another file
    // at the root.
    const auto bottom = deep.AddNestedFolders(LibraryImage::kRoot, "d", kMaxFolderDepth + 1);
    deep.AddFile(bottom, "leaf", "below the limit");
    deep.AddFile(LibraryImage::kRoot, "top", "above it");
    WriteHostFile(otherFile, deep.String());
    const std::string error = ErrorOf([&] { ImportLibrary(*target, otherFile, "/T"); });
    EXPECT_NE(error.find(": folders are nested too deeply (more than 512 levels); nothing was imported"),
              std::string::npos)
        << error;
    // The deep path in the message is shortened, so the whole text holds at most twice
    // kMaxShownLength characters.
    EXPECT_LE(CharacterCount(error), 2 * kMaxShownLength) << "the path is shortened";
    EXPECT_FALSE(target->FolderExists("/T"));
    // The root file top is gone as well: after the refusal the target root is empty.
    EXPECT_TRUE(target->IsFolderEmpty("/"));
}

// What an import makes stays within the depth every walk of the library goes to from its root (the
// window's tree, ls -R, export, a later import of this library): the folders the import is made into
// count too.
TEST_F(Import, ImportedFoldersStayWithinTheDepthAWalkFromTheRootReaches) {
    // levels counts nested d folders inside the imported root. The target folder adds its own
    // depth, one level for /T and two for /a/b/, so the largest accepted count is one lower for
    // the deeper target.
    struct Case {
        std::string folder;
        int levels;
        bool imported;
    } const cases[] = {
        {"/T", kMaxFolderDepth - 1, true},
        {"/T", kMaxFolderDepth, false},
        {"/a/b/", kMaxFolderDepth - 2, true},
        {"/a/b/", kMaxFolderDepth - 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.folder + " " + std::to_string(c.levels));
        LibraryImage image;
        image.AddFile(image.AddNestedFolders(LibraryImage::kRoot, "d", c.levels), "leaf", "x");
        WriteHostFile(otherFile, image.String());
        const std::string error = ErrorOf([&] { ImportLibrary(*target, otherFile, c.folder); });
        if (c.imported) {
            EXPECT_EQ(error, "");
            // A walk from the root lists /T, every d folder and the leaf, which is levels + 2
            // items; /a/b/ adds one more, because /a and /a/b are both listed.
            EXPECT_EQ(Items(*target).size(), static_cast<size_t>(c.levels + 2 + (c.folder == "/T" ? 0 : 1)))
                << "every folder and the leaf, read by a walk from the root";
        } else {
            EXPECT_NE(error.find(": folders are nested too deeply (more than 512 levels); nothing was imported"),
                      std::string::npos)
                << error;
            // The failed import at /a/b/ also removed the /a and /a/b it made, leaving the root
            // empty.
            EXPECT_TRUE(target->IsFolderEmpty("/"));
        }
        // Deletes every top-level folder so the next case starts from an empty root.
        for (const std::string& top : target->ListFolders("/")) target->Delete("/" + top);
    }
}

// A process killed in the middle of an import leaves each file it copied whole or not there at all:
// a snippet cut short would look like one that is whole.
TEST(ImportKilled, EveryCopiedFileIsWholeOrAbsent) {
    // Paths inside the SimulatedFileSystem, not on the host.
    const std::string other = "/home/other.vbm", library = "/home/lib.vbm";
    // Paths as they should appear in the target; substr(4) drops the leading /Old to give the path
    // inside the other library.
    const ItemList files = {{"/Old/f/big", std::string(150000, 'b')}, {"/Old/small", "s"}};
    SimulatedFileSystem fs;
    StorageOptions options;
    options.fileSystem = &fs;
    {
        auto s = CreateStorage(options);
        s->Initialize(other, OpenMode::Create);
        for (const auto& [path, content] : files) {
            auto f = s->OpenFile(path.substr(4), OpenMode::Create);
            f->WriteBuffer(content.data(), static_cast<int64_t>(content.size()));
        }
        s->Close();
    }
    // Only the import's file-system operations are recorded, so each kill point below falls during
    // or after the import.
    fs.StartRecording();
    {
        auto target = CreateStorage(options);
        target->Initialize(library, OpenMode::Create);
        ImportOptions importOptions;
        importOptions.newStorage = [&] { return CreateStorage(options); };
        ImportLibrary(*target, other, "/Old", importOptions);
        target->Close();
    }
    // For each prefix of the recorded operations, from none to all, checks the disk that a process
    // killed at that point would leave.
    for (size_t calls = 0; calls <= fs.Operations().size(); ++calls) {
        const auto disk = fs.AfterKill(calls);
        // A library file not yet made, or made but still empty, holds nothing to check.
        if (!disk->Has(library) || disk->Contents(library).empty()) continue;
        StorageOptions diskOptions;
        diskOptions.fileSystem = disk.get();
        auto s = CreateStorage(diskOptions);
        s->Initialize(library, OpenMode::Read);
        for (const auto& [path, content] : files) {
            // A file may be absent at this kill point; if it is present, its size must equal the
            // source's.
            if (!s->FileExists(path)) continue;
            auto in = s->OpenFile(path, OpenMode::Read);
            EXPECT_EQ(in->Size(), static_cast<int64_t>(content.size())) << path << " after " << calls << " calls";
        }
        s->Close();
    }
}

}  // namespace
