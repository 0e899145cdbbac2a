/*
 * Tests for naming: UniqueName picks the smallest free numbered default name within one parent,
 * CheckName and CheckObjectPath report the exact user-facing messages, and ImportBaseName derives
 * a folder name from an import file's path.
 */
#include "app/naming.h"

#include <gtest/gtest.h>

#include "platform/exceptions.h"
#include "platform/memory_stream.h"
#include "storage/storage.h"

using namespace vbm::platform;
using namespace vbm::storage;
using namespace vbm::app;

namespace {
// Returns what() of any std::exception that f throws, or "" when it returns normally, so tests
// compare messages and "" means accepted.
std::string ErrorOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

class UniqueNameTest : public testing::Test {
protected:
    // Each test gets a fresh storage over an in-memory stream, closed in TearDown.
    void SetUp() override { storage->Initialize(data); }
    void TearDown() override { storage->Close(); }
    // Creates an empty snippet; the returned stream is discarded.
    void File(const std::string& path) { storage->OpenFile(path, OpenMode::Create); }
    MemoryStream data;
    std::shared_ptr<Storage> storage = CreateStorage();
};
}  // namespace

TEST_F(UniqueNameTest, SmallestFreeNumberWhateverKindOrCaseHoldsIt) {
    // The flag selects the base name: true for a folder, false for a snippet.
    EXPECT_EQ(UniqueName(*storage, "/", true), "Folder 1");
    EXPECT_EQ(UniqueName(*storage, "/", false), "Snippet 1");

    storage->CreateFolder("/Folder 1");
    storage->CreateFolder("/Folder 3");
    EXPECT_EQ(UniqueName(*storage, "/", true), "Folder 2");  // gaps are filled

    File("/Folder 2");  // a snippet blocks a folder name
    // Folders "Folder 1" and "Folder 3" plus the snippet "Folder 2" leave 4 as the smallest free
    // number.
    EXPECT_EQ(UniqueName(*storage, "/", true), "Folder 4");

    storage->CreateFolder("/snippet 1");  // letter case aside
    EXPECT_EQ(UniqueName(*storage, "/", false), "Snippet 2");

    // Only the given parent counts.
    EXPECT_EQ(UniqueName(*storage, "/Folder 1/", true), "Folder 1");
}

TEST(Naming, CheckNameAndObjectPathMessages) {
    const std::pair<std::string, std::string> names[] = {
        {"a/b", "</> is an invalid character"},         {"a\\b", "<\\> is an invalid character"},
        {"/\\", "</> is an invalid character"},  // the first rule that applies
        {"", "Name must be at least 1 character long"}, {"Folder 1", ""},
    };
    // The streamed name labels which row failed.
    for (const auto& [name, message] : names) EXPECT_EQ(ErrorOf([&] { CheckName(name); }), message) << name;

    // An empty path or one not starting with "/" is refused, and the message quotes the path as
    // given; "/a" passes.
    EXPECT_EQ(ErrorOf([] { CheckObjectPath(""); }), "Invalid Object name <>");
    EXPECT_EQ(ErrorOf([] { CheckObjectPath("a/b"); }), "Invalid Object name <a/b>");
    EXPECT_EQ(ErrorOf([] { CheckObjectPath("/a"); }), "");
}

TEST(Naming, ImportBaseNameCutsFolderAndLastExtension) {
    const std::pair<std::string, std::string> cases[] = {
        {"/home/u/Old Lib.fs", "Old Lib"},
        {"/tmp/a.b.vbm", "a.b"},
        {"plain", "plain"},
        {"/x.y/noext", "noext"},  // a dot in a folder name is not an extension
    };
    // Only the text after the last "/" is considered, and only its final extension is cut.
    for (const auto& [file, base] : cases) EXPECT_EQ(ImportBaseName(file), base) << file;
}
