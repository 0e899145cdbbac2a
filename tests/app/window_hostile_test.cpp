// The window on libraries built to explode a walk or to spread damage (tests/support/
// hostile_libraries.h): opening one reads a bounded multiple of the blocks the file holds (the tree
// load walks each chain once, to a fixed depth, without recursion), a damaged one is open read-only
// with a box that says why and offers the salvage, and neither opening nor leaving it writes a byte.

#include <gtest/gtest.h>

#include <filesystem>

#include "storage/storage.h"
#include "tests/app/library_files.h"
#include "tests/app/test_window.h"
#include "tests/support/counting_file_system.h"
#include "tests/support/hostile_libraries.h"

using vbm::test_support::CountingFileSystem;
using vbm::test_support::HostileLibrary;
using vbm::test_support::LibraryImage;

namespace {

// The same allowance as the commands of vbm get.
constexpr int64_t kBlocksFactor = 12;
constexpr int64_t kFixedBytes = 256 * 1024;

class WindowHostileTest : public testing::Test {
protected:
    void SetUp() override { w.ShowActive(); }

    CountingFileSystem fs;
    TempFolder temp;
    TestWindow w{[this] {
        vbm::storage::StorageOptions options;
        options.durability = vbm::storage::Durability::Full;
        options.fileSystem = &fs;
        return vbm::storage::CreateStorage(options);
    }};
};

TEST_F(WindowHostileTest, OpeningReadsBoundedAndADamagedLibraryIsShownReadOnlyAndNeverWritten) {
    const std::string other = temp.File("other.vbm");
    WriteLibrary(other, {{"/o", "other"}});
    for (const HostileLibrary& h : vbm::test_support::HostileLibraries()) {
        SCOPED_TRACE(h.name);
        const std::string file = temp.File("hostile.vbm");
        h.WriteTo(file);
        const auto size = std::filesystem::file_size(file);
        const std::string before = ReadHostFile(file);
        w.errors.clear();
        w.damaged.clear();
        fs.Reset();
        w.Open(file);
        Settle();
        const int64_t bound = kBlocksFactor * h.blocks * 1024 + kFixedBytes;
        EXPECT_LE(fs.Total().bytesRead, bound) << "a file of " << h.blocks << " blocks";
        if (h.damaged) {
            EXPECT_EQ(fs.Total().bytesWritten, 0);
            ASSERT_EQ(w.damaged.size(), 1u) << (w.errors.empty() ? "" : w.errors.front());
            EXPECT_NE(w.errors.front().find(" is damaged: "), std::string::npos) << w.errors.front();
            if (w.Logic().IsLibraryOpenHere(file)) {
                // Open with what could be read, read-only, saying so.
                EXPECT_NE(w.errors.front().find("open read-only"), std::string::npos) << w.errors.front();
                for (const auto& [path, content] : h.intact) EXPECT_TRUE(w.TreePaths().contains(path)) << path;
                EXPECT_THROW(w.Logic().CurrentStorage().CreateFolder("/new"), vbm::storage::StorageError);
            }
        } else {
            // Valid: a tree nested deeper than the window shows says what it leaves out.
            EXPECT_TRUE(w.damaged.empty());
            EXPECT_TRUE(w.Logic().IsLibraryOpenHere(file));
            EXPECT_TRUE(w.TreePaths().contains("/top"));
        }
        // Leaving it (another library opened in its place) writes nothing to a damaged one.
        w.Open(other);
        Settle();
        EXPECT_TRUE(w.Logic().IsLibraryOpenHere(other));
        EXPECT_EQ(std::filesystem::file_size(file), size);
        if (h.damaged) {
            EXPECT_EQ(fs.Total().bytesWritten, 0);
            EXPECT_TRUE(ReadHostFile(file) == before) << "the damaged library changed";
        }
        std::filesystem::remove(file);
    }
}

TEST_F(WindowHostileTest, ADeepTreeIsShownToTheWalksLimitAndSaysWhatItLeavesOut) {
    const std::string file = temp.File("deep.vbm");
    vbm::test_support::DeepLibrary(2000).WriteTo(file);
    w.Open(file);
    Settle();
    ASSERT_TRUE(w.Logic().IsLibraryOpenHere(file));
    ASSERT_EQ(w.errors.size(), 1u);
    EXPECT_NE(w.errors[0].find("left out"), std::string::npos) << w.errors[0];
    EXPECT_NE(w.errors[0].find("nested too deeply"), std::string::npos) << w.errors[0];
    size_t deepest = 0;
    for (const std::string& path : w.TreePaths()) deepest = std::max(deepest, path.size());
    EXPECT_EQ(deepest, 2u * 512 + 1) << "folders down to level 512, each \"/d\", ending with \"/\"";
}

TEST_F(WindowHostileTest, NamesNoPathCanHoldAddNoFolderWhenOpenedAndLeft) {
    // Folders whose names hold separators or are "..": listing them must never create what a path
    // built from them would name.
    LibraryImage image;
    image.AddFile(LibraryImage::kRoot, "top", "t");
    image.AddFile(image.AddFolder(LibraryImage::kRoot, "a/b"), "in a/b", "x");
    image.AddFile(image.AddFolder(LibraryImage::kRoot, "c\\d"), "in c\\d", "y");
    image.AddFolder(LibraryImage::kRoot, "..");
    const std::string file = temp.File("names.vbm");
    image.WriteTo(file);
    const std::string before = ReadHostFile(file);
    w.Open(file);
    Settle();
    EXPECT_TRUE(w.TreePaths().contains("/top"));
    w.Open(temp.File("missing.vbm"));  // a failed open keeps it; then the window lets it go
    Settle();
    w.fileNames = {temp.File("new.vbm")};
    w.Action(WindowAction::NewLibrary)->trigger();
    Settle();
    EXPECT_TRUE(ReadHostFile(file) == before) << "opening and leaving it changed the library";
}

}  // namespace
