// Folder handles: a folder reached through its parent's handle lists as its path lists, and a handle
// never outlives what it holds: it follows its folder through changes, and is cut loose when the
// folder objects go.

#include <algorithm>
#include <optional>

#include "test_support.h"
#include "tests/support/simulated_file_system.h"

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

namespace {

// What a handle held across a change lists afterwards: the folder at `path` now, or an error of
// `kind` (its folder gone, or the storage's folder objects gone).
struct Expected {
    std::optional<std::string> path;
    StorageErrorKind kind = StorageErrorKind::Other;
};
Expected At(const std::string& path) { return {path}; }
Expected Raises(StorageErrorKind kind) { return {std::nullopt, kind}; }

void ExpectListing(FolderHandle& handle, MemoryLibrary& lib, const Expected& expected) {
    if (!expected.path) {
        try {
            handle.ListEntries();
            ADD_FAILURE() << "listed a folder it can no longer reach";
        } catch (const StorageError& e) {
            EXPECT_EQ(e.Kind(), expected.kind) << e.what();
        }
        try {
            handle.SubFolder("c");
            ADD_FAILURE() << "reached a sub-folder of a folder it can no longer reach";
        } catch (const StorageError& e) {
            EXPECT_EQ(e.Kind(), expected.kind) << e.what();
        }
        return;
    }
    const std::vector<EntryListing> listed = handle.ListEntries();
    const std::vector<EntryListing> byPath = lib.storage->ListEntries(*expected.path);
    ASSERT_EQ(Names(listed), Names(byPath));
    for (size_t i = 0; i < listed.size(); ++i) {
        EXPECT_EQ(listed[i].size, byPath[i].size) << listed[i].name;
        EXPECT_EQ(listed[i].firstBlock, byPath[i].firstBlock) << listed[i].name;
        EXPECT_EQ(listed[i].hasAttributes, byPath[i].hasAttributes) << listed[i].name;
        if (listed[i].kind == EntryKind::Folder) {
            EXPECT_EQ(Names(handle.SubFolder(listed[i].name)->ListEntries()),
                      Names(lib.storage->ListEntries(StorageImpl::EnsureTrailingSlash(*expected.path) + listed[i].name)));
        }
    }
}

}  // namespace

// Handles on the root, on /a, on /a/b and on /a/b/c are held across every kind of change made
// through their storage; afterwards each lists what its folder's path lists, or raises NotFound for
// a folder deleted, or NotOpen once the folder objects went. Then they are destroyed, in making
// order for some changes and in the opposite order for others.
TEST(FolderHandles, HeldAcrossEveryKindOfChange) {
    using K = StorageErrorKind;
    const Expected gone = Raises(K::NotFound), cut = Raises(K::NotOpen);
    MemoryStream other;
    const struct {
        const char* change;
        std::function<void(MemoryLibrary&)> make;
        Expected root, a, b, c;
    } cases[] = {
        {"a file made in the folder", [](MemoryLibrary& lib) { lib.Put("/a/b/new", std::string(3000, 'n')); },
         At("/"), At("/a"), At("/a/b"), At("/a/b/c")},
        {"a folder made in it", [](MemoryLibrary& lib) { lib.storage->CreateFolder("/a/b/new/deeper"); },
         At("/"), At("/a"), At("/a/b"), At("/a/b/c")},
        {"a file grown in it", [](MemoryLibrary& lib) { lib.Put("/a/b/f", std::string(5000, 'g')); },
         At("/"), At("/a"), At("/a/b"), At("/a/b/c")},
        {"a file deleted in it", [](MemoryLibrary& lib) { lib.storage->Delete("/a/b/f"); },
         At("/"), At("/a"), At("/a/b"), At("/a/b/c")},
        {"a sibling deleted", [](MemoryLibrary& lib) { lib.storage->Delete("/a/s"); },
         At("/"), At("/a"), At("/a/b"), At("/a/b/c")},
        {"the folder deleted", [](MemoryLibrary& lib) { lib.storage->Delete("/a/b"); },
         At("/"), At("/a"), gone, gone},
        {"an ancestor deleted", [](MemoryLibrary& lib) { lib.storage->Delete("/a"); },
         At("/"), gone, gone, gone},
        {"its last entry deleted", [](MemoryLibrary& lib) { lib.storage->Delete("/a/b/c/deep"); },
         At("/"), At("/a"), At("/a/b"), At("/a/b/c")},
        {"deleted and made again",
         [](MemoryLibrary& lib) {
             lib.storage->Delete("/a/b");
             lib.storage->CreateFolder("/a/b/c");
         },
         At("/"), At("/a"), gone, gone},
        {"renamed", [](MemoryLibrary& lib) { lib.storage->Move("/a/b", "/a/renamed"); },
         At("/"), At("/a"), At("/a/renamed"), At("/a/renamed/c")},
        {"an ancestor renamed", [](MemoryLibrary& lib) { lib.storage->Move("/a", "/z"); },
         At("/"), At("/z"), At("/z/b"), At("/z/b/c")},
        {"moved", [](MemoryLibrary& lib) { lib.storage->Move("/a/b", "/m/n/b"); },
         At("/"), At("/a"), At("/m/n/b"), At("/m/n/b/c")},
        {"moved into its sibling", [](MemoryLibrary& lib) { lib.storage->Move("/a/b", "/a/s/b"); },
         At("/"), At("/a"), At("/a/s/b"), At("/a/s/b/c")},
        {"an ancestor moved", [](MemoryLibrary& lib) { lib.storage->Move("/a", "/m/a"); },
         At("/"), At("/m/a"), At("/m/a/b"), At("/m/a/b/c")},
        {"moved out and its old parent deleted",
         [](MemoryLibrary& lib) {
             lib.storage->Move("/a/b", "/m");
             lib.storage->Delete("/a");
         },
         At("/"), gone, At("/m"), At("/m/c")},
        {"a move refused", [](MemoryLibrary& lib) { EXPECT_THROW(lib.storage->Move("/a/b", "/a/s"), StorageError); },
         At("/"), At("/a"), At("/a/b"), At("/a/b/c")},
        {"attributes set",
         [](MemoryLibrary& lib) {
             lib.storage->GetFileInfo("/a/b")->SetAttribute("k", std::string(2000, 'v'));
             lib.storage->GetFileInfo("/a/b/c/deep")->SetAttribute("k", "v");
             lib.storage->GetFileInfo("/")->SetAttribute("k", "v");
         },
         At("/"), At("/a"), At("/a/b"), At("/a/b/c")},
        {"compacted", [](MemoryLibrary& lib) { lib.storage->Compact(); }, cut, cut, cut, cut},
        {"closed", [](MemoryLibrary& lib) { lib.storage->Close(); }, cut, cut, cut, cut},
        {"opened again on another library",
         [&other](MemoryLibrary& lib) {
             lib.storage->Close();
             lib.storage->Initialize(other);
             lib.storage->CreateFolder("/a/b/c");
         },
         cut, cut, cut, cut},
        {"its storage destroyed", [](MemoryLibrary& lib) { lib.storage.reset(); }, cut, cut, cut, cut},
    };
    int turn = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.change);
        MemoryLibrary lib;
        lib.Put("/a/b/c/deep", "d");
        lib.Put("/a/b/f", "f");
        lib.Put("/a/s/g", "g");
        lib.Put("/a/h", "h");
        std::vector<std::unique_ptr<FolderHandle>> handles;
        handles.push_back(lib.storage->OpenFolderHandle("/"));
        handles.push_back(handles[0]->SubFolder("a"));
        handles.push_back(handles[1]->SubFolder("b"));
        handles.push_back(handles[2]->SubFolder("c"));
        for (auto& h : handles) h->ListEntries();
        c.make(lib);
        const Expected* expected[] = {&c.root, &c.a, &c.b, &c.c};
        for (size_t i = 0; i < handles.size(); ++i) {
            SCOPED_TRACE(i);
            ExpectListing(*handles[i], lib, *expected[i]);
        }
        if (turn++ % 2 == 0) std::reverse(handles.begin(), handles.end());
        for (auto& h : handles) h.reset();
        if (lib.storage && lib.storage->IsInitialized()) {
            lib.Reopen();
            EXPECT_EQ(Names(lib.storage->OpenFolderHandle("/")->ListEntries()), Names(lib.storage->ListEntries("/")));
        }
    }
}

// A transaction whose writes are lost leaves folder objects built on them: the storage is loaded
// again, and every handle made before (or inside the lost group) is cut loose rather than listing a
// folder that was never committed.
TEST(FolderHandles, AreCutLooseWhenALostTransactionIsLoadedAgain) {
    const std::function<void(Storage&)> losses[] = {
        [](Storage& s) {
            auto f = s.OpenFile("/a/b/lost", OpenMode::Create);
            f->WriteBuffer(std::string(3000, 'l').data(), 3000);
        },
        [](Storage& s) {
            s.BeginTransaction();
            s.CreateFolder("/a/b/new/inner");
            std::unique_ptr<FolderHandle> inner = s.OpenFolderHandle("/a/b/new");
            s.CommitTransaction();
        },
    };
    for (const auto& loss : losses) {
        vbm::test_support::SimulatedFileSystem fs;
        StorageOptions options;
        options.fileSystem = &fs;
        auto s = CreateStorage(options);
        s->Initialize("/home/handles.vbm", OpenMode::Create);
        s->CreateFolder("/a/b/c");
        std::unique_ptr<FolderHandle> root = s->OpenFolderHandle("/");
        std::unique_ptr<FolderHandle> b = s->OpenFolderHandle("/a/b");
        std::unique_ptr<FolderHandle> c = b->SubFolder("c");
        fs.FailWrite(1, vbm::test_support::SimulatedFileSystem::FaultMode::ShortWrite);
        EXPECT_THROW(loss(*s), StorageError);
        ASSERT_TRUE(fs.Failed());
        fs.FailCall(0, vbm::test_support::SimulatedFileSystem::FaultMode::Once);
        for (FolderHandle* handle : {root.get(), b.get(), c.get()})
            EXPECT_RAISES(handle->ListEntries(), StorageError, "Structured storage is already destroyed");
        EXPECT_EQ(Names(s->OpenFolderHandle("/a/b")->ListEntries()), NameList{"c/"});
        c.reset();
        s.reset();
        b.reset();
        root.reset();
    }
}
