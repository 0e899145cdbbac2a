// Export of damaged libraries: entries the walk reports are refused one by one, and nothing is ever
// written over something else the same export wrote. (Unsafe names, symbolic links and existing
// files are tested through `vbm export`.)

#include "library/export.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "library/walk.h"
#include "platform/memory_stream.h"
#include "tests/support/library_image.h"
#include "tests/support/temp_dir.h"

using namespace vbm::library;
using vbm::platform::MemoryStream;
using vbm::storage::CreateStorage;
using vbm::test_support::LibraryImage;
using vbm::test_support::ReadHostFile;
using vbm::test_support::TempDir;

namespace {

// Collects what one export reported: the failure count ExportLibrary returns and each message
// handed to its callback, in order.
struct Exported {
    int failures = 0;
    std::vector<std::string> messages;
};

// Runs the engine over an in-memory copy of the image, exports everything into dir, and closes the
// storage before returning what was reported.
Exported Export(const LibraryImage& image, const std::string& dir) {
    MemoryStream data(image.Bytes());
    auto storage = CreateStorage();
    storage->Initialize(data);
    Exported result;
    result.failures = ExportLibrary(*storage, dir, [&](const std::string& m) { result.messages.push_back(m); });
    storage->Close();
    return result;
}

// Two pairs of names clash when letter case is ignored: two files and two folders, each folder
// holding its own file.
TEST(Export, NamesThatDifferOnlyInLetterCaseAreRefusedNotMerged) {
    LibraryImage image;
    image.AddFile(LibraryImage::kRoot, "Note", "first");
    image.AddFile(LibraryImage::kRoot, "NOTE", "second");
    image.AddFile(image.AddFolder(LibraryImage::kRoot, "Dir"), "x", "in Dir");
    image.AddFile(image.AddFolder(LibraryImage::kRoot, "DIR"), "y", "in DIR");
    TempDir dir;
    const Exported result = Export(image, dir / "out");
    // One refusal for each clashing pair: the second spelling, NOTE or DIR, is refused, and
    // nothing of DIR lands in out/Dir, so the two folders are not merged.
    EXPECT_EQ(result.failures, 2);
    EXPECT_EQ(result.messages,
              (std::vector<std::string>{
                  "not exported: \"/DIR\": /Dir in the same folder has the same name, letter case aside",
                  "not exported: \"/NOTE\": /Note in the same folder has the same name, letter case aside"}));
    EXPECT_EQ(ReadHostFile(dir / "out/Note"), "first");
    EXPECT_EQ(ReadHostFile(dir / "out/Dir/x"), "in Dir");
    EXPECT_FALSE(std::filesystem::exists(dir / "out/Dir/y"));
}

// The folder a is reachable both as /a and, through a folder link, as /b; a second chain of d
// folders goes one level past kMaxFolderDepth.
TEST(Export, ASharedFolderIsWrittenOnceAndDeepFoldersStopAtTheLimit) {
    LibraryImage image;
    const auto a = image.AddFolder(LibraryImage::kRoot, "a");
    image.AddFile(a, "x", "x");
    image.AddFolderLink(LibraryImage::kRoot, "b", a);
    // kMaxFolderDepth + 1 nested folders named d, of which only the last lies beyond the limit.
    image.AddNestedFolders(LibraryImage::kRoot, "d", kMaxFolderDepth + 1);
    TempDir dir;
    const Exported result = Export(image, dir / "out");
    // Exactly two failures: b, whose chain is already used by a, and the level of d beyond the
    // limit.
    EXPECT_EQ(result.failures, 2);
    ASSERT_EQ(result.messages.size(), 2u);
    EXPECT_EQ(result.messages[0].rfind("not exported: \"/b\": its chain (block ", 0), 0u) << result.messages[0];
    EXPECT_NE(result.messages[1].find(": folders are nested too deeply (more than 512 levels)"), std::string::npos);
    EXPECT_EQ(ReadHostFile(dir / "out/a/x"), "x");
    EXPECT_FALSE(std::filesystem::exists(dir / "out/b"));
    // Builds the path out/d/d/… with kMaxFolderDepth levels: that folder is made, and one level
    // more is not.
    std::string deepest = dir / "out";
    for (int i = 0; i < kMaxFolderDepth; ++i) deepest += "/d";
    EXPECT_TRUE(std::filesystem::is_directory(deepest));
    EXPECT_FALSE(std::filesystem::exists(deepest + "/d"));
}

}  // namespace
