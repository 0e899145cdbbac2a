// Path operations through Storage.

#include <functional>

#include "platform/text.h"
#include "test_support.h"

using namespace vbm::platform;
using namespace vbm::storage;

// In each case, "error" means the call raised; name is checked only when the split succeeded.
TEST(Paths, NormalizeAndSplit) {
    struct Case {
        std::string path, object, folder, part, name;
    } cases[] = {
        {"", "error", "/", "error", ""},         {"/", "/", "/", "/", ""},
        {"/a", "/a", "/a/", "/", "a"},           {"/a/", "/a/", "/a/", "/a/", ""},
        {"\\a\\b", "/a/b", "/a/b/", "/a/", "b"}, {"a/b", "error", "error", "error", ""},
    };
    // Turns a StorageError into the string "error" so that raising and returning can share one
    // comparison.
    auto attempt = [](auto f) -> std::string {
        try {
            return f();
        } catch (const StorageError& e) {
            return "error";
        }
    };
    for (const auto& c : cases) {
        EXPECT_EQ(attempt([&] { return StorageImpl::NormalizePath(c.path, false); }), c.object) << c.path;
        EXPECT_EQ(attempt([&] { return StorageImpl::NormalizePath(c.path, true); }), c.folder) << c.path;
        std::string part, name;
        EXPECT_EQ(attempt([&] {
                      StorageImpl::SplitPath(c.path, part, name);
                      return part;
                  }),
                  c.part)
            << c.path;
        if (c.part != "error") {
            EXPECT_EQ(name, c.name) << c.path;
        }
    }
    EXPECT_RAISES(StorageImpl::NormalizePath("a/b", false), StorageError, "Relative paths are not supported: a/b");
}

TEST(Paths, FolderCreationExistenceAndListing) {
    MemoryLibrary lib;
    auto& s = *lib.storage;
    EXPECT_TRUE(s.FolderExists("/"));
    // The empty path is refused here, yet listing with "" below lists the root.
    EXPECT_RAISES(s.FolderExists(""), StorageError, "Relative paths are not supported: ");
    s.CreateFolder("/a/b/c");
    // Existence checks accept paths with or without a trailing separator and with backslashes.
    EXPECT_TRUE(s.FolderExists("/a") && s.FolderExists("/a/b/") && s.FolderExists("\\a\\b\\c"));
    EXPECT_RAISES(s.CreateFolder("/a/b/c"), StorageError, "Folder /a/b/c already exists");
    EXPECT_RAISES(s.CreateFolder("/"), StorageError, "Folder / already exists");
    lib.Put("/a/f", "x");
    EXPECT_FALSE(s.FileExists("/a/b"));
    EXPECT_FALSE(s.FolderExists("/a/f"));
    EXPECT_FALSE(s.FileExists("/missing/f"));
    EXPECT_FALSE(s.FolderExists("/missing"));
    EXPECT_EQ(lib.Folders(""), std::vector<std::string>{"a"});
    EXPECT_TRUE(lib.Files("/new").empty());
    // Listing a folder that does not exist returns nothing and does not create it.
    EXPECT_FALSE(s.FolderExists("/new"));  // listing a missing folder never creates it
    // Listing files under a path that names a file raises rather than returning an empty list.
    EXPECT_RAISES(lib.Files("/a/f"), StorageError, "Entry f already exists with different attributes.");
    // IsFolderEmpty is true for a missing folder and for a path that names a file.
    EXPECT_TRUE(s.IsFolderEmpty("/nothing") && s.IsFolderEmpty("/a/f") && s.IsFolderEmpty("/new"));
    EXPECT_FALSE(s.IsFolderEmpty("/a"));
}

TEST(Paths, OpenFileModes) {
    MemoryLibrary lib;
    auto& s = *lib.storage;
    EXPECT_RAISES(s.OpenFile("/x/f", OpenMode::Read), StorageError, "File /x/f doesn't exist.");
    // A failed read-mode open leaves no folder behind.
    EXPECT_FALSE(s.FolderExists("/x"));  // only a create makes the folders on the way
    EXPECT_RAISES(s.OpenFile("/x/", OpenMode::Create), StorageError, "Trying to open file with empty name");
    lib.Put("/x/f", "hello");
    // Names match regardless of letter case, and Create on an existing file opens it at position 0
    // without truncating, so its 5 bytes survive.
    auto again = s.OpenFile("/X/F", OpenMode::Create);
    EXPECT_EQ(again->Position(), 0);
    EXPECT_EQ(again->Size(), 5);
    again.reset();
    EXPECT_EQ(lib.Get("/x/f"), "hello");
}

TEST(Paths, DeleteForms) {
    MemoryLibrary lib;
    auto& s = *lib.storage;
    lib.Put("/a/b/f", "1");
    lib.Put("/c/g", "2");
    lib.Put("/top", "3");
    // Deleting a folder removes its whole subtree, and the path works with or without a trailing
    // slash.
    s.Delete("/a");
    EXPECT_FALSE(s.FolderExists("/a"));
    s.Delete("/c/");
    EXPECT_FALSE(s.FolderExists("/c"));
    // Deleting paths that do not exist is silently ignored.
    s.Delete("/missing/x");
    s.Delete("/missing");
    // Deleting the root empties it, but the root itself still exists.
    s.Delete("/");
    EXPECT_TRUE(s.IsFolderEmpty("/"));
    EXPECT_TRUE(s.FolderExists("/"));
}

TEST(Paths, MoveFilesAndFolders) {
    MemoryLibrary lib;
    auto& s = *lib.storage;
    lib.Put("/a", "A");
    s.GetFileInfo("/a")->SetAttribute("k", "v");
    // A move creates the missing destination folder /b on the way, and the file keeps its
    // attributes.
    s.Move("/a", "/b/c");
    EXPECT_EQ(lib.Files("/b"), std::vector<std::string>{"c"});
    EXPECT_EQ(s.GetFileInfo("/b/c")->GetAttribute("k"), "v");
    EXPECT_TRUE(lib.Files("/").empty());
    lib.Put("/f", "");
    // The destination check ignores letter case, so /F collides with /f.
    EXPECT_RAISES(s.Move("/f", "/F"), StorageError, "Destination object /F already exists");
    // A missing source folder and a missing source entry are reported with different messages.
    EXPECT_RAISES(s.Move("/nope/f", "/g"), StorageError, "Source folder /nope/ does not exist");
    EXPECT_RAISES(s.Move("/nothing", "/g"), StorageError, "Source object /nothing does not exist");
    EXPECT_RAISES(s.Move("rel", "/g"), StorageError, "Relative paths are not supported: rel");
}

TEST(Paths, AFolderPathEndingInABackslashMovesAsOneEndingInASlash) {
    // A trailing backslash marks a folder just as a trailing slash does; the last pair also shows
    // that the destination's marker is optional.
    const std::pair<std::string, std::string> cases[] = {
        {"/src/", "/dst/"},
        {"/src\\", "/dst\\"},
        {"\\src\\", "\\dst\\"},
        {"/src\\", "/dst"},
    };
    for (const auto& [source, destination] : cases) {
        MemoryLibrary lib;
        lib.Put("/src/f", "x");
        lib.storage->Move(source, destination);
        EXPECT_EQ(lib.Folders("/"), std::vector<std::string>{"dst"}) << source << " -> " << destination;
        EXPECT_EQ(lib.Get("/dst/f"), "x") << source << " -> " << destination;
    }
}

TEST(Paths, MovedFoldersKeepTheirSubtreeAndOpenStreams) {
    MemoryLibrary lib;
    auto& s = *lib.storage;
    lib.Put("/src/sub/deep/f", "12345");
    // Keep the sub-folders cached and a stream open inside the moved folder.
    auto open = s.OpenFile("/src/sub/deep/f", OpenMode::ReadWrite);
    s.Move("/src/sub/", "/dst/renamed");
    open->Seek(0, SeekOrigin::End);
    open->WriteBuffer("678", 3);
    open.reset();
    EXPECT_EQ(lib.Get("/dst/renamed/deep/f"), "12345678");
    EXPECT_FALSE(s.FolderExists("/src/sub"));
    lib.Reopen();
    EXPECT_EQ(lib.Get("/dst/renamed/deep/f"), "12345678");
    // A rename in place of a cached folder.
    lib.storage->Move("/dst/renamed", "/dst/again");
    EXPECT_EQ(lib.Get("/dst/again/deep/f"), "12345678");
    EXPECT_EQ(lib.Folders("/dst"), std::vector<std::string>{"again"});
}

TEST(Paths, RefusedNamesAndMoves) {
    MemoryLibrary lib;
    auto& s = *lib.storage;
    lib.Put("/A/g/f", "x");
    // Taken before the refused calls so that the check at the end can confirm none of them wrote
    // anything.
    const auto before = lib.Bytes();
    struct Case {
        std::function<void()> op;
        std::string message;
    } cases[] = {
        {[&] { s.CreateFolder("/a//b"); }, "Names must not be empty"},
        {[&] { s.OpenFile("/A//f", OpenMode::Create); }, "Names must not be empty"},
        {[&] { s.Move("/A/g/f", "/A/g/"); }, "Destination /A/g/ does not name a file or folder"},
        {[&] { s.Move("/A/", "/a/g"); }, "Cannot move folder /A/ into itself (/a/g)"},
        {[&] { s.Move("/A", "/A/x/y"); }, "Cannot move folder /A into itself (/A/x/y)"},
        {[&] { s.CreateFolder("/" + std::string(32768, 'n')); }, "too long"},
    };
    // Each call must raise a StorageError whose message contains the expected text; a call that
    // returns is a failure.
    for (const auto& c : cases) {
        try {
            c.op();
            ADD_FAILURE() << c.message;
        } catch (const StorageError& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
    }
    EXPECT_EQ(lib.Bytes(), before);                 // nothing changed
    // A name of 32767 characters is accepted, while one more character is refused as too long.
    s.CreateFolder("/" + std::string(32767, 'n'));  // the longest name that fits
    EXPECT_EQ(lib.Folders("/").back().size(), 32767u);
}

TEST(Paths, RefusedNamesCreateNoFoldersOnTheWay) {
    const std::string tooLong(32768, 'n');
    struct Case {
        const char* what;
        std::function<void(Storage&)> op;
        std::string message;
    } cases[] = {
        {"an empty folder name", [](Storage& s) { s.CreateFolder("/new/sub//b"); }, "Names must not be empty"},
        {"an overlong folder name", [&](Storage& s) { s.CreateFolder("/new/" + tooLong); }, "too long"},
        {"a file in an empty folder name", [](Storage& s) { s.OpenFile("/new//f", OpenMode::Create); },
         "Names must not be empty"},
        {"an overlong file name", [&](Storage& s) { s.OpenFile("/new/" + tooLong, OpenMode::Create); }, "too long"},
        {"an empty file name", [](Storage& s) { s.OpenFile("/new/", OpenMode::Create); },
         "Trying to open file with empty name"},
        {"a move to an overlong name", [&](Storage& s) { s.Move("/f", "/new/" + tooLong); }, "too long"},
        {"a move through an empty name", [](Storage& s) { s.Move("/f", "/new//g"); }, "Names must not be empty"},
    };
    // Each case runs on a fresh library, so a folder left behind by one case cannot mask another.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        MemoryLibrary lib;
        lib.Put("/f", "x");
        try {
            c.op(*lib.storage);
            ADD_FAILURE() << "not refused";
        } catch (const StorageError& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
        // The refused call must not have created /new or anything else on the way; only the
        // original /f remains.
        EXPECT_TRUE(lib.Folders("/").empty());
        EXPECT_EQ(lib.Files("/"), std::vector<std::string>{"f"});
    }
}

TEST(Paths, OpenFilesCannotBeMovedOrDeleted) {
    MemoryLibrary lib;
    auto& s = *lib.storage;
    lib.Put("/d/f", "x");
    auto open = s.OpenFile("/d/f", OpenMode::ReadWrite);
    EXPECT_RAISES(s.Move("/d/f", "/g"), StorageError, "Cannot move file /d/f because it is open");
    // The open check ignores letter case, so /D/F is still seen as the open file.
    EXPECT_RAISES(s.Delete("/D/F"), StorageError, "Cannot delete file /D/F because it is open");
    open.reset();
    // Once the stream is released, the same move succeeds.
    s.Move("/d/f", "/g");
    EXPECT_EQ(lib.Get("/g"), "x");
}
