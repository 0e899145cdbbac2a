/*
 * Checks the naming helpers against a library in memory and against plain strings. UniqueName is
 * asked for the next free default folder or snippet name in a parent while the fixture adds
 * entries of either kind. CheckName and CheckObjectPath run through ErrorOf, so an expected empty
 * message means the call did not throw. The other tests pair inputs with expected results: import
 * base names, three verdicts on names read from a library, path joining, and the problem text for
 * paths typed by a user, where an empty text means the path is accepted.
 */
#include "library/names.h"

#include <gtest/gtest.h>

#include "platform/exceptions.h"
#include "platform/memory_stream.h"
#include "storage/storage.h"

using namespace vbm::platform;
using namespace vbm::storage;
using namespace vbm::library;

namespace {
// Turns a call into the text of the std::exception it throws, or an empty string when it returns
// normally.
std::string ErrorOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

// data is declared before storage, so the memory stream is destroyed after the storage that writes
// to it; each test starts from an empty library.
class UniqueNameTest : public testing::Test {
protected:
    void SetUp() override { storage->Initialize(data); }
    void TearDown() override { storage->Close(); }
    // Creates an empty file and drops the returned stream at once; no content is written.
    void File(const std::string& path) { storage->OpenFile(path, OpenMode::Create); }
    MemoryStream data;
    std::shared_ptr<Storage> storage = CreateStorage();
};
}  // namespace

TEST_F(UniqueNameTest, SmallestFreeNumberWhateverKindOrCaseHoldsIt) {
    EXPECT_EQ(UniqueName(*storage, "/", true), "Folder 1");
    EXPECT_EQ(UniqueName(*storage, "/", false), "Snippet 1");

    storage->CreateFolder("/Folder 1");
    storage->CreateFolder("/Folder 3");
    EXPECT_EQ(UniqueName(*storage, "/", true), "Folder 2");  // gaps are filled

    File("/Folder 2");  // a snippet blocks a folder name
    // Numbers 1, 2 and 3 are now all taken, by folders and a snippet alike, so 4 comes next.
    EXPECT_EQ(UniqueName(*storage, "/", true), "Folder 4");

    storage->CreateFolder("/snippet 1");  // letter case aside
    // The folder named snippet 1 holds number 1 for snippets too, so 2 comes next.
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
    for (const auto& [name, message] : names) EXPECT_EQ(ErrorOf([&] { CheckName(name); }), message) << name;

    // An empty path and one without a leading slash are rejected with the path quoted in angle
    // brackets; an absolute path passes.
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
    // Only the last path component is kept, and only its last extension is removed: a.b.vbm keeps
    // a.b.
    for (const auto& [file, base] : cases) EXPECT_EQ(ImportBaseName(file), base) << file;
}

TEST(Naming, NamesReadFromALibrary) {
    struct Case {
        std::string name;
        bool usableEntry;  // one component of a library path
        bool safeHost;     // one component of a host path
        std::string entryProblem;
    } const cases[] = {
        {"plain", true, true, ""},
        {"", false, false, "the name is empty"},
        {"a/b", false, false, "the name holds a path separator"},
        {"a\\b", false, true, "the name holds a path separator"},
        {".", true, false, "the name \".\" is reserved"},
        {"..", true, false, "the name \"..\" is reserved"},
        {"...", true, true, ""},
        {"bell\a", true, true, "the name holds control characters"},
        {"del\x7f", true, true, "the name holds control characters"},
        {"c1 \xc2\x85", true, true, "the name holds control characters"},  // U+0085, a C1 control
        {std::string("nul\0x", 5), true, false, "the name holds control characters"},
        {"\xc3\xa9t\xc3\xa9", true, true, ""},  // letters outside ASCII are ordinary
        {"\xed\xa0\x80", true, true, ""},       // a lone surrogate read from UTF-16: kept as it is
    };
    // The three verdicts can disagree: a backslash is usable on the host but not in the library,
    // while . and .. are usable library entries yet reported as reserved and unsafe on the host.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(IsUsableEntryName(c.name), c.usableEntry);
        EXPECT_EQ(IsSafeHostName(c.name), c.safeHost);
        EXPECT_EQ(EntryNameProblem(c.name), c.entryProblem);
    }
}

TEST(Naming, JoinPathAndTrailingSlash) {
    EXPECT_EQ(JoinPath("/", "a"), "/a");
    EXPECT_EQ(JoinPath("/x", "a"), "/x/a");
    EXPECT_EQ(JoinPath("/x/", "a"), "/x/a");
    // The parent already ends with a backslash, so no separator is added.
    EXPECT_EQ(JoinPath("\\x\\", "a"), "\\x\\a");
    EXPECT_EQ(WithTrailingSlash("/x"), "/x/");
    EXPECT_EQ(WithTrailingSlash("/x/"), "/x/");
    EXPECT_EQ(WithTrailingSlash(""), "/");
}

TEST(Naming, LibraryPathsTypedByAUser) {
    const std::pair<std::string, std::string> cases[] = {
        {"/", ""},
        {"/Folder 1/Snippet 1", ""},
        {"/a/b/", ""},
        {"\\a\\b", ""},
        {"relative", "path \"relative\" is not absolute: library paths begin with \"/\""},
        {"", "path \"\" is not absolute: library paths begin with \"/\""},
        {"/a//b", "path \"/a//b\" has an empty, \".\" or \"..\" component"},
        {"/a/./b", "path \"/a/./b\" has an empty, \".\" or \"..\" component"},
        {"/a\\..", "path \"/a\\..\" has an empty, \".\" or \"..\" component"},
        {"/bell\a", "path \"/bell\\x07\" is not valid UTF-8 or contains control characters"},
        {"/bad\xff", "path \"/bad\\xFF\" is not valid UTF-8 or contains control characters"},
    };
    // An empty text means the path is accepted; in rejections, control and invalid bytes are shown
    // as \x and two hex digits.
    for (const auto& [path, problem] : cases) EXPECT_EQ(LibraryPathProblem(path), problem) << path;
    // The optional second argument replaces the word path at the start of the message.
    EXPECT_EQ(LibraryPathProblem("x", "folder"), "folder \"x\" is not absolute: library paths begin with \"/\"");
}
