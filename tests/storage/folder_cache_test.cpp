// The folder cache: at most ten idle folder objects, held ones never evicted, one object per folder.

#include "storage/folder_cache.h"

#include "test_support.h"

using namespace vbm::platform;
using namespace vbm::storage;

namespace {

FolderCache& Cache(MemoryLibrary& lib) {
    return lib.Impl().Cache();
}

}  // namespace

TEST(FolderCache, KeepsTenIdleFoldersAndEvictsTheOldest) {
    MemoryLibrary lib;
    for (int i = 0; i < 12; ++i) lib.storage->CreateFolder("/f" + std::to_string(i));
    EXPECT_EQ(Cache(lib).IdleCount(), 10);
    // The first two were evicted: opening them again reads them afresh and still works.
    for (int i = 0; i < 12; ++i) EXPECT_TRUE(lib.storage->FolderExists("/F" + std::to_string(i)));
    EXPECT_EQ(Cache(lib).IdleCount(), 10);
}

TEST(FolderCache, HeldFoldersAreNeverEvicted) {
    MemoryLibrary lib;
    std::vector<std::unique_ptr<Stream>> open;
    for (int i = 0; i < 15; ++i)
        open.push_back(lib.storage->OpenFile("/h" + std::to_string(i) + "/f", OpenMode::Create));
    EXPECT_EQ(Cache(lib).IdleCount(), 0);
    for (int i = 0; i < 15; ++i) open[static_cast<size_t>(i)]->WriteBuffer("x", 1);  // their folders are alive
    open.clear();
    EXPECT_EQ(Cache(lib).IdleCount(), 10);
    for (int i = 0; i < 15; ++i) EXPECT_EQ(lib.Get("/h" + std::to_string(i) + "/f"), "x");
}

TEST(FolderCache, EvictionCascadesUpwardsThroughEmptiedParents) {
    MemoryLibrary lib;
    lib.storage->CreateFolder("/p/q/r");
    for (int i = 0; i < 20; ++i) lib.storage->CreateFolder("/s" + std::to_string(i));
    EXPECT_EQ(Cache(lib).IdleCount(), 10);
    EXPECT_TRUE(lib.storage->FolderExists("/P/Q/R"));
    lib.storage->Close();
    EXPECT_EQ(FreeList(lib.Bytes()).size() + 3 + 20 + 2, 256u);
}

TEST(FolderCache, CachedFoldersAreFoundWithoutRegardToCase) {
    MemoryLibrary lib;
    lib.Put("/docs/a", "1");
    auto held = lib.storage->OpenFile("/docs/a", OpenMode::ReadWrite);  // keeps "docs" cached and held
    lib.Put("/Docs/b", "2");
    lib.Put("/DOCS/c", "3");
    held.reset();
    EXPECT_EQ(lib.Files("/docs"), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(lib.Folders("/"), std::vector<std::string>{"docs"});
}
