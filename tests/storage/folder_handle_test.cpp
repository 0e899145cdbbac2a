// Folder handles: a folder reached through its parent's handle lists as its path lists, and a handle
// never outlives what it holds: it follows its folder through changes, and is cut loose when the
// folder objects go.

#include "test_support.h"

namespace {

std::vector<std::string> Names(const std::vector<EntryListing>& listing) {
    std::vector<std::string> names;
    for (const EntryListing& e : listing) names.push_back(e.name + (e.kind == EntryKind::Folder ? "/" : ""));
    return names;
}

using NameList = std::vector<std::string>;

TEST(FolderHandles, ListAsTheirPathsListAndReachSubFoldersByName) {
    MemoryLibrary lib;
    auto& s = *lib.storage;
    s.CreateFolder("/Alpha/Beta/Gamma");
    lib.Put("/Alpha/f", "12345");
    lib.Put("/Alpha/Beta/g", "1");
    s.GetFileInfo("/Alpha/f")->SetAttribute("k", "v");

    std::unique_ptr<FolderHandle> root = s.OpenFolderHandle("/");
    EXPECT_EQ(Names(root->ListEntries()), NameList{"Alpha/"});
    std::unique_ptr<FolderHandle> alpha = root->SubFolder("ALPHA");  // letter case aside
    const std::vector<EntryListing> listed = alpha->ListEntries();
    const std::vector<EntryListing> byPath = s.ListEntries("/Alpha");
    ASSERT_EQ(listed.size(), byPath.size());
    for (size_t i = 0; i < listed.size(); ++i) {
        EXPECT_EQ(listed[i].name, byPath[i].name);
        EXPECT_EQ(listed[i].kind, byPath[i].kind);
        EXPECT_EQ(listed[i].size, byPath[i].size);
        EXPECT_EQ(listed[i].firstBlock, byPath[i].firstBlock);
        EXPECT_EQ(listed[i].hasAttributes, byPath[i].hasAttributes);
    }
    const NameList beta{"Gamma/", "g"};
    EXPECT_EQ(Names(alpha->SubFolder("Beta")->ListEntries()), beta);
    EXPECT_EQ(Names(s.OpenFolderHandle("\\alpha\\beta\\")->ListEntries()), beta);

    // What a path could not name is refused; what is missing, or a plain file, is not found.
    const struct {
        const char* name;
        StorageErrorKind kind;
    } refused[] = {{"", StorageErrorKind::InvalidPath},   {"Beta/Gamma", StorageErrorKind::InvalidPath},
                   {"Beta\\", StorageErrorKind::InvalidPath}, {"missing", StorageErrorKind::NotFound},
                   {"f", StorageErrorKind::NotFound}};
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        try {
            alpha->SubFolder(c.name);
            ADD_FAILURE() << "no error";
        } catch (const StorageError& e) {
            EXPECT_EQ(e.Kind(), c.kind) << e.what();
        }
    }
    EXPECT_RAISES(s.OpenFolderHandle("/missing"), StorageError, "Folder /missing does not exist");
    EXPECT_RAISES(s.OpenFolderHandle("/Alpha/f"), StorageError, "Folder /Alpha/f does not exist");
    EXPECT_FALSE(s.FolderExists("/Alpha/missing"));  // nothing is made on the way
}

TEST(FolderHandles, FollowTheirFolderThroughChanges) {
    MemoryLibrary lib;
    auto& s = *lib.storage;
    s.CreateFolder("/a/b/c");
    std::unique_ptr<FolderHandle> b = s.OpenFolderHandle("/a")->SubFolder("b");

    // Changes made after the handle was made are listed, whatever the blocks they moved to.
    for (int i = 0; i < 40; ++i) lib.Put("/a/b/file " + std::to_string(i), std::string(100, 'x'));
    s.Delete("/a/b/file 0");
    EXPECT_EQ(b->ListEntries().size(), 40u);  // c and 39 files
    EXPECT_EQ(Names(b->ListEntries()), Names(s.ListEntries("/a/b")));

    // A moved folder is listed where it went; its sub-folders are reached from there.
    s.Move("/a/b", "/moved");
    EXPECT_EQ(Names(b->ListEntries()), Names(s.ListEntries("/moved")));
    EXPECT_TRUE(b->SubFolder("c")->ListEntries().empty());

    // A deleted folder is no longer found, nor anything below it.
    std::unique_ptr<FolderHandle> c = b->SubFolder("c");
    s.Delete("/moved");
    EXPECT_RAISES(b->ListEntries(), StorageError, "Folder moved does not exist");
    EXPECT_RAISES(c->ListEntries(), StorageError, "Folder c does not exist");
    EXPECT_RAISES(b->SubFolder("c"), StorageError, "Folder moved does not exist");
}

// A compaction and a close drop every folder object: the handles are cut loose first and never reach
// the dropped objects or the old blocks.
TEST(FolderHandles, AreCutLooseWhenTheFolderObjectsGo) {
    const std::function<void(MemoryLibrary&)> ends[] = {
        [](MemoryLibrary& lib) { lib.storage->Compact(); },
        [](MemoryLibrary& lib) { lib.storage->Close(); },
    };
    for (const auto& end : ends) {
        MemoryLibrary lib;
        lib.storage->CreateFolder("/a/b");
        lib.Put("/a/b/f", "x");
        std::unique_ptr<FolderHandle> root = lib.storage->OpenFolderHandle("/");
        std::unique_ptr<FolderHandle> b = root->SubFolder("a")->SubFolder("b");
        end(lib);
        for (FolderHandle* handle : {root.get(), b.get()}) {
            EXPECT_RAISES(handle->ListEntries(), StorageError, "Structured storage is already destroyed");
            EXPECT_RAISES(handle->SubFolder("a"), StorageError, "Structured storage is already destroyed");
        }
        if (lib.storage->IsInitialized()) {
            EXPECT_EQ(Names(lib.storage->OpenFolderHandle("/a/b")->ListEntries()), NameList{"f"});
        }
    }
}

}  // namespace
