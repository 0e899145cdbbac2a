#include "app/window_logic.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "app/tree_nodes.h"
#include "platform/exceptions.h"
#include "platform/file_system.h"
#include "storage/storage.h"
#include "tests/app/fake_window.h"
#include "tests/app/library_files.h"
#include "tests/support/forwarding_file_system.h"
#include "tests/support/library_image.h"

using namespace vbm::platform;
using namespace vbm::storage;
using namespace vbm::app;

namespace {

using Items = std::map<std::string, std::string>;

class WindowLogicTest : public testing::Test {
protected:
    // Opens a library file holding items, as Open does after its dialog.
    void OpenWith(const Items& items) {
        WriteLibrary(file, items);
        logic.OpenLibraryFile(file);
    }
    void Select(const std::string& path) { logic.SelectNode(path.empty() ? nullptr : tree.Find(path)); }
    std::string Error(const std::function<void()>& f) {
        try {
            f();
        } catch (const std::exception& e) {
            return e.what();
        }
        return "";
    }
    Items Stored() { return ReadItems(logic.CurrentStorage()); }

    TempFolder temp;
    std::string file = temp.File("lib.vbm");
    FakeTree tree;
    FakeEditor editor;
    FakeHost host;
    WindowLogic logic{tree, editor, host, [] { return CreateStorage(); }};
};

// ---- Tree ---------------------------------------------------------------------------------------

TEST_F(WindowLogicTest, RebuildMirrorsEveryLevelWithKindsAndPaths) {
    OpenWith({{"/b/", ""}, {"/a", "A"}, {"/C/", ""}, {"/x/y/z/n", "N"}});
    EXPECT_EQ(tree.Texts(), (std::vector<std::string>{"C", "a", "b", "x"}));  // the stand-in sorts by bytes
    EXPECT_EQ(tree.current, nullptr);
    EXPECT_FALSE(tree.Find("x")->expanded);

    TreeNode* z = tree.Find("x/y/z");
    TreeNode* n = tree.Find("x/y/z/n");
    TreeNode* a = tree.Find("a");
    EXPECT_EQ(NodePath(tree, z), "/x/y/z/");
    EXPECT_EQ(NodePath(tree, n), "/x/y/z/n");
    EXPECT_EQ(NodePath(tree, a), "/a");
    EXPECT_EQ(NodePath(tree, nullptr), "/");
    EXPECT_TRUE(IsFolderNode(tree, z) && !IsSnippetNode(tree, z));
    EXPECT_TRUE(IsSnippetNode(tree, n) && !IsFolderNode(tree, n));
    EXPECT_FALSE(IsFolderNode(tree, nullptr) || IsSnippetNode(tree, nullptr));
    EXPECT_EQ(z->image, NodeImageFolder);
    EXPECT_EQ(n->image, NodeImageSnippet);
    EXPECT_EQ(tree.updateDepth, 0);

    logic.ExpandAll();
    EXPECT_TRUE(tree.Find("x")->expanded && tree.Find("x/y")->expanded && z->expanded);
    logic.CollapseAll();
    EXPECT_FALSE(tree.Find("x")->expanded || tree.Find("x/y")->expanded || z->expanded);
}

// Before the first New or Open, commands that need a library say so and change nothing.
TEST_F(WindowLogicTest, WithoutLibraryCommandsFailClearlyAndRebuildGivesEmptyTree) {
    const std::string message = "No library is open: create one with New Library or open one with Open";
    EXPECT_EQ(Error([&] { logic.NewFolder(); }), message);
    EXPECT_EQ(Error([&] { logic.NewRootFolder(); }), message);
    EXPECT_EQ(Error([&] { logic.NewSnippet(); }), message);
    EXPECT_EQ(Error([&] { logic.ImportLibraryFile(temp.File("other.vbm")); }), message);
    editor.modified = true;
    EXPECT_EQ(Error([&] { logic.SaveSnippet(); }), message);
    editor.modified = false;
    EXPECT_FALSE(logic.CanCompact());
    logic.RefreshTree();
    EXPECT_TRUE(tree.Texts().empty());
}

// Whatever keeps a chosen file from opening, the library open stays attached, its tree stays as it
// was (expansion and selection too), the editor keeps its pending text, and the chosen file is
// not changed.
TEST_F(WindowLogicTest, FailedOpenKeepsTheLibraryItsTreeAndTheChosenFile) {
    OpenWith({{"/f/s", "x"}, {"/g/", ""}});
    Select("f/s");
    editor.Type("pending");
    TreeNode* const selected = tree.current;

    const std::string signatureOnly = temp.File("short.vbm");
    WriteHostFile(signatureOnly, std::string("QzStructuredStorage file\r\n\x1a", 28) + "rest");
    const std::string damaged = temp.File("damaged.vbm");
    WriteLibrary(damaged, {{"/d/e", "1"}});
    {
        std::string bytes = ReadHostFile(damaged);
        std::fill(bytes.begin() + 1024, bytes.end(), '\xff');  // everything after the header
        WriteHostFile(damaged, bytes);
    }
    const std::string readerHeld = temp.File("reader.vbm");
    WriteLibrary(readerHeld, {{"/r", "1"}});
    auto reader = CreateStorage();
    reader->Initialize(readerHeld, OpenMode::Read);  // a shared, read-only opener
    const std::string writerHeld = temp.File("writer.vbm");
    WriteLibrary(writerHeld, {{"/w", "1"}});
    auto writer = CreateStorage();
    writer->Initialize(writerHeld, OpenMode::ReadWriteExclusive);
    const std::string unwritable = temp.File("unwritable.vbm");
    WriteLibrary(unwritable, {{"/u", "1"}});
    UnwritableFile guard(unwritable);
    const std::string alias = temp.File("alias.vbm");
    std::filesystem::create_hard_link(file, alias);
    WriteHostFile(temp.File("notes.txt"), "just text\n");
    WriteHostFile(temp.File("empty.vbm"), "");
    std::filesystem::create_directory(temp.File("folder.vbm"));

    struct Case {
        std::string file;
        std::string error;  // the message, or a part of it for the system's reasons
        bool damaged = false;
    } const cases[] = {
        {temp.File("notes.txt"), temp.File("notes.txt") + " is not a Verbarium library"},
        {temp.File("empty.vbm"), temp.File("empty.vbm") + " is not a Verbarium library"},
        {signatureOnly, signatureOnly + " is damaged: ", true},
        {damaged, damaged + " is damaged: ", true},
        {readerHeld, "The file is in use by another opener."},
        {writerHeld, "The file is in use by another opener."},
        {unwritable, guard.Reason()},
        {temp.File("missing.vbm"), "No such file or directory"},
        {temp.File("folder.vbm"), "It is a directory."},
        {file, file + " is already open in this window"},
        {temp.File("sub/../lib.vbm"), temp.File("sub/../lib.vbm") + " is already open in this window"},
        {alias, alias + " is already open in this window"},
    };
    std::filesystem::create_directory(temp.File("sub"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        if (c.file == unwritable && !guard.Made()) continue;
        const std::string before = std::filesystem::is_regular_file(c.file) ? ReadHostFile(c.file) : "";
        bool wasDamaged = false;
        std::string error;
        try {
            logic.OpenLibraryFile(c.file);
        } catch (const DamagedLibraryError& e) {
            wasDamaged = true;
            error = e.what();
            EXPECT_EQ(e.FileName(), c.file);
        } catch (const std::exception& e) {
            error = e.what();
        }
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
        EXPECT_EQ(wasDamaged, c.damaged);
        EXPECT_TRUE(logic.CanCompact());
        EXPECT_EQ(tree.current, selected);
        EXPECT_TRUE(tree.Find("f")->expanded);
        EXPECT_EQ(tree.Texts(), (std::vector<std::string>{"f", "g"}));
        EXPECT_EQ(editor.text, "pending");
        EXPECT_TRUE(editor.modified);
        if (std::filesystem::is_regular_file(c.file)) {
            EXPECT_EQ(ReadHostFile(c.file), before);
        }
    }
    EXPECT_EQ(Stored(), (Items{{"/f/", ""}, {"/f/s", "x"}, {"/g/", ""}}));
    reader->Close();
    writer->Close();

    // Once a file opens, the pending text goes into the library it was typed for.
    const std::string second = temp.File("second.vbm");
    WriteLibrary(second, {{"/two/", ""}});
    logic.OpenLibraryFile(second);
    EXPECT_EQ(tree.Texts(), std::vector<std::string>{"two"});
    EXPECT_EQ(tree.current, nullptr);
    EXPECT_EQ(ReadLibrary(file)["/f/s"], "pending\r\n");
}

// New on another file lays it out before the library open is let go: a failure keeps that one.
TEST_F(WindowLogicTest, FailedNewKeepsTheLibrary) {
    OpenWith({{"/f/s", "x"}});
    Select("f/s");
    std::filesystem::create_directory(temp.File("folder.vbm"));
    EXPECT_NE(Error([&] { logic.NewLibrary(temp.File("folder.vbm")); }).find("It is a directory."), std::string::npos);
    EXPECT_TRUE(logic.CanCompact());
    EXPECT_EQ(tree.current, tree.Find("f/s"));
    EXPECT_EQ(Stored(), (Items{{"/f/", ""}, {"/f/s", "x"}}));
}

// The host's file system, except that while `refuseNewFiles` is set no file can be made (a full disk,
// a folder that takes no new entries): the write-ahead log of a new library is then refused.
class RefusingFileSystem final : public vbm::test_support::ForwardingFileSystem {
public:
    bool refuseNewFiles = false;
    std::unique_ptr<File> Open(const std::string& path, const FileOpenRequest& request) override {
        if (refuseNewFiles && request.creation == FileCreation::CreateNew)
            throw FileCreateError("Cannot create file \"" + path + "\". No space left on device");
        return inner_.Open(path, request);
    }
};

// New over the library open here that fails after taking the file lets the file go: the library can
// be opened again, here and by any other program, instead of being "in use" until the window closes.
TEST(WindowLogicLocks, AFailedNewOverTheLibraryOpenHereLeavesTheFileFree) {
    TempFolder temp;
    const std::string file = temp.File("lib.vbm");
    WriteLibrary(file, {{"/s", "x"}});
    RefusingFileSystem fs;
    FakeTree tree;
    FakeEditor editor;
    FakeHost host;
    WindowLogic logic{tree, editor, host, [&fs] {
                          StorageOptions options;
                          options.fileSystem = &fs;
                          return CreateStorage(options);
                      }};
    logic.OpenLibraryFile(file);
    fs.refuseNewFiles = true;
    EXPECT_THROW(logic.NewLibrary(file), std::exception);
    fs.refuseNewFiles = false;
    EXPECT_FALSE(logic.IsAttached());

    auto other = CreateStorage();
    EXPECT_NO_THROW(other->Initialize(file, OpenMode::ReadWriteExclusive)) << "the window still holds the file";
    other.reset();
    logic.OpenLibraryFile(file);
    EXPECT_EQ(tree.Texts(), std::vector<std::string>{"s"});
}

// The host's file system, except that while `refuseWrites` is set no file takes a change: a full
// disk, a failing one, a read-only mount.
class WriteRefusingFile final : public vbm::test_support::ForwardingFile {
public:
    WriteRefusingFile(std::unique_ptr<File> inner, const bool& refuse)
        : ForwardingFile(std::move(inner)), refuse_(refuse) {}
    void WriteAt(std::span<const ByteSpan> pieces, int64_t offset) override {
        if (refuse_) throw WriteError();
        inner_->WriteAt(pieces, offset);
    }
    using File::WriteAt;
    void Truncate(int64_t size) override {
        if (refuse_) throw WriteError();
        inner_->Truncate(size);
    }
    void Sync() override {
        if (refuse_) throw WriteError();
        inner_->Sync();
    }

private:
    const bool& refuse_;
};

class WriteRefusingFileSystem final : public vbm::test_support::ForwardingFileSystem {
public:
    bool refuseWrites = false;
    std::unique_ptr<File> Open(const std::string& path, const FileOpenRequest& request) override {
        return std::make_unique<WriteRefusingFile>(inner_.Open(path, request), refuseWrites);
    }
};

// A crash left committed changes in a library's write-ahead log. Where the disk refuses their copy
// into the library, Open says the write failed and offers no salvage: the library is not damaged,
// and Open on a disk that takes the writes shows the changes.
TEST(WindowLogicRecovery, ALibraryWhoseLogCannotBeCopiedInIsNotCalledDamaged) {
    TempFolder temp;
    const std::string made = temp.File("made.vbm");
    const std::string crashed = temp.File("crashed.vbm");
    WriteLibrary(made, {{"/a", "first"}});
    auto writer = CreateStorage();
    writer->Initialize(made, OpenMode::ReadWriteExclusive);
    writer->OpenFile("/b", OpenMode::Create)->WriteBuffer("second", 6);
    // What the crash leaves on disk: both files as they are now.
    WriteHostFile(crashed, ReadHostFile(made));
    WriteHostFile(crashed + "-log", ReadHostFile(made + "-log"));
    writer->Close();

    WriteRefusingFileSystem fs;
    FakeTree tree;
    FakeEditor editor;
    FakeHost host;
    WindowLogic logic{tree, editor, host, [&fs] {
                          StorageOptions options;
                          options.fileSystem = &fs;
                          return CreateStorage(options);
                      }};
    fs.refuseWrites = true;
    try {
        logic.OpenLibraryFile(crashed);
        ADD_FAILURE() << "opened";
    } catch (const DamagedLibraryError& e) {
        ADD_FAILURE() << "called damaged: " << e.what();
    } catch (const StorageError& e) {
        EXPECT_EQ(e.Kind(), StorageErrorKind::Io);
        EXPECT_NE(std::string(e.what()).find("Stream write error"), std::string::npos) << e.what();
    }
    EXPECT_FALSE(logic.IsAttached());
    EXPECT_TRUE(std::filesystem::exists(crashed + "-log"));

    fs.refuseWrites = false;
    logic.OpenLibraryFile(crashed);
    EXPECT_EQ(tree.Texts(), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(ReadItems(logic.CurrentStorage()), (Items{{"/a", "first"}, {"/b", "second"}}));
}

// When the pending text of the library open here cannot be saved, Open and New fail; the file
// chosen is left byte for byte as it was, and the library open here stays with its text pending.
TEST_F(WindowLogicTest, OpenOrNewThatCannotSaveThePendingTextLeavesTheChosenFileAlone) {
    const struct {
        const char* name;
        std::function<void(WindowLogic&, const std::string&)> command;
    } cases[] = {
        {"Open", [](WindowLogic& l, const std::string& f) { l.OpenLibraryFile(f); }},
        {"New", [](WindowLogic& l, const std::string& f) { l.NewLibrary(f); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A library whose free space a close would tidy: the blocks of its last file are free at its end.
        const std::string chosen = temp.File(std::string(c.name) + ".vbm");
        {
            auto library = CreateStorage();
            library->Initialize(chosen, OpenMode::Create);
            library->OpenFile("/keep", OpenMode::Create)->WriteBuffer("k", 1);
            const std::string big(20 * 1024, 'x');
            library->OpenFile("/gone", OpenMode::Create)->WriteBuffer(big.data(), static_cast<int64_t>(big.size()));
            library->Delete("/gone");
            library->CloseWithoutTidying();
        }
        const std::string before = ReadHostFile(chosen);

        OpenWith({{"/latin", "\xe9"}});
        Select("latin");
        editor.Type("\xc5\x91");  // Windows-1252 cannot hold it, and the snippet is not made UTF-8
        host.answers = {ConfirmAnswer::No};
        EXPECT_EQ(Error([&] { c.command(logic, chosen); }),
                  "/latin is not saved: Windows-1252 cannot hold all of its text");
        EXPECT_TRUE(ReadHostFile(chosen) == before) << "the chosen file was written";
        EXPECT_FALSE(std::filesystem::exists(chosen + "-log"));
        EXPECT_EQ(tree.current, tree.Find("latin"));
        EXPECT_TRUE(editor.modified);
        EXPECT_EQ(Stored(), (Items{{"/latin", "\xe9"}}));
        editor.modified = false;
        logic.Teardown();
    }
}

TEST_F(WindowLogicTest, NewLaysOutAnEmptyLibrary) {
    WriteLibrary(temp.File("two.vbm"), {{"/old", "content"}});  // an existing library is emptied
    logic.NewLibrary(temp.File("one.vbm"));
    logic.NewRootFolder();
    logic.NewLibrary(temp.File("two.vbm"));
    EXPECT_TRUE(tree.Texts().empty());
    EXPECT_TRUE(Stored().empty());
    EXPECT_EQ(ReadLibrary(temp.File("one.vbm")), (Items{{"/Folder 1/", ""}}));
}

// ---- Editing ------------------------------------------------------------------------------------

TEST_F(WindowLogicTest, LeavingAChangedSnippetSavesItToTheSnippetLeft) {
    OpenWith({{"/A", "a1\r\na2\r\n"}, {"/B", "b"}, {"/F/", ""}});
    EXPECT_TRUE(editor.readOnly);
    Select("A");
    EXPECT_EQ(editor.text, "a1\na2\n");
    EXPECT_FALSE(editor.modified);  // loading leaves the editor unmodified
    EXPECT_FALSE(editor.readOnly);

    editor.Type("short");
    EXPECT_TRUE(logic.CanSaveSnippet());
    Select("B");
    EXPECT_EQ(editor.text, "b\n");
    EXPECT_EQ(Stored()["/A"], "short\r\n");  // no byte of the longer text remains

    editor.Type("b\nnew\n");
    logic.EditorLostFocus();  // leaving the editor saves to the selected node
    EXPECT_FALSE(editor.modified);
    EXPECT_EQ(Stored()["/B"], "b\r\nnew\r\n");

    editor.Type("");
    logic.SaveSnippet();
    EXPECT_EQ(Stored()["/B"], "");

    // A folder keeps the editor's text but allows no typing that could not be saved.
    Select("F");
    EXPECT_EQ(editor.text, "");
    EXPECT_FALSE(editor.Type("lost"));
    EXPECT_FALSE(logic.CanSaveSnippet());
}

TEST_F(WindowLogicTest, FailedSaveOnLeavingKeepsTheSelection) {
    OpenWith({{"/A", "a"}, {"/B", "b"}});
    Select("A");
    editor.Type("changed");
    logic.CurrentStorage().Delete("/A");  // gone behind the window's back
    EXPECT_EQ(Error([&] { Select("B"); }), "File /A doesn't exist.");
    EXPECT_EQ(tree.current, tree.Find("A"));
    EXPECT_EQ(editor.text, "changed");
    EXPECT_TRUE(editor.modified);
}

TEST_F(WindowLogicTest, MissingSnippetKeepsTheEditorAndBringsNothingBack) {
    OpenWith({{"/A", "a"}, {"/F/s", "x"}});
    Select("A");
    logic.CurrentStorage().Delete("/F");  // gone behind the window's back
    EXPECT_EQ(Error([&] { Select("F/s"); }), "File /F/s doesn't exist.");
    EXPECT_EQ(editor.text, "a\n");
    EXPECT_TRUE(editor.readOnly);
    EXPECT_EQ(Stored(), (Items{{"/A", "a"}}));
}

TEST_F(WindowLogicTest, SaveWithNothingSelectedIsRefusedByTheStorage) {
    OpenWith({{"/A", "a"}});
    editor.modified = true;  // text typed before the rebuild cleared the selection
    EXPECT_EQ(Error([&] { logic.SaveSnippet(); }), "Trying to open file with empty name");
    EXPECT_EQ(Stored(), (Items{{"/A", "a"}}));
}

TEST_F(WindowLogicTest, UndoActsOnTheEditor) {
    OpenWith({{"/A", "a"}});
    Select("A");
    EXPECT_FALSE(logic.CanUndo());
    editor.Type("b");
    EXPECT_TRUE(logic.CanUndo());
    logic.Undo();
    EXPECT_EQ(editor.text, "a\n");
}

// Pending text belongs to the library it was typed for.
TEST_F(WindowLogicTest, PendingTextIsSavedIntoThePreviousLibraryBeforeOpenOrNew) {
    OpenWith({{"/A", "old"}});
    Select("A");
    editor.Type("pending");
    const std::string second = temp.File("second.vbm");
    WriteLibrary(second, {{"/A", "theirs"}});
    logic.OpenLibraryFile(second);
    EXPECT_EQ(Stored()["/A"], "theirs");

    Select("A");
    editor.Type("for second");
    logic.NewLibrary(temp.File("third.vbm"));
    logic.Teardown();
    EXPECT_EQ(ReadLibrary(file)["/A"], "pending\r\n");
    EXPECT_EQ(ReadLibrary(second)["/A"], "for second\r\n");
}

TEST_F(WindowLogicTest, TeardownSavesPendingTextAndClosesTheLibrary) {
    OpenWith({{"/A", "a"}});
    Select("A");
    editor.Type("last words");
    logic.Teardown();
    EXPECT_EQ(ReadLibrary(file)["/A"], "last words\r\n");  // readable: the file is no longer held
}

// ---- New items ----------------------------------------------------------------------------------

TEST_F(WindowLogicTest, NewItemsGoNextToTheSelectionAndStayLast) {
    OpenWith({{"/A/s", "x"}, {"/B/", ""}, {"/z", "z"}});
    Select("A/s");
    editor.Type("typed");
    logic.NewFolder();  // inside A, not inside the snippet
    EXPECT_EQ(NodePath(tree, tree.current), "/A/Folder 1/");
    EXPECT_EQ(Stored()["/A/s"], "typed\r\n");

    logic.NewSnippet();  // a folder is selected: inside it
    EXPECT_EQ(NodePath(tree, tree.current), "/A/Folder 1/Snippet 1");
    EXPECT_EQ(editor.text, "");
    EXPECT_FALSE(editor.readOnly);

    Select("z");
    logic.NewSnippet();  // a top-level snippet: in the root
    logic.NewRootFolder();
    Select("");
    logic.NewFolder();
    EXPECT_EQ(tree.Texts(), (std::vector<std::string>{"A", "B", "z", "Snippet 1", "Folder 1", "Folder 2"}));
    EXPECT_EQ(NodePath(tree, tree.current), "/Folder 2/");

    Select("A/s");
    logic.NewRootFolder();  // always top level
    EXPECT_EQ(NodePath(tree, tree.current), "/Folder 3/");

    const Items stored = Stored();
    for (const char* path : {"/A/Folder 1/", "/Folder 1/", "/Folder 2/", "/Folder 3/"})
        EXPECT_TRUE(stored.count(path)) << path;
    EXPECT_EQ(stored.at("/A/Folder 1/Snippet 1"), "");
    EXPECT_EQ(stored.at("/Snippet 1"), "");

    logic.RefreshTree();  // now in sorted place
    EXPECT_EQ(tree.Texts(), (std::vector<std::string>{"A", "B", "Folder 1", "Folder 2", "Folder 3", "Snippet 1", "z"}));
}

// ---- Delete -------------------------------------------------------------------------------------

TEST_F(WindowLogicTest, DeleteAsksAndOnlyYesDeletes) {
    OpenWith({{"/F/s", "x"}, {"/t", "y"}});
    Select("F");
    host.answers = {ConfirmAnswer::No, ConfirmAnswer::Cancel};
    logic.DeleteSelected();
    logic.DeleteSelected();
    EXPECT_EQ(host.questions, (std::vector<std::string>{"Delete Folder|Are you sure you want to delete F?",
                                                        "Delete Folder|Are you sure you want to delete F?"}));
    EXPECT_EQ(Stored().size(), 3u);
    EXPECT_EQ(tree.current, tree.Find("F"));

    Select("t");
    host.answers = {ConfirmAnswer::Yes};
    logic.DeleteSelected();
    EXPECT_EQ(host.questions.back(), "Delete Snippet|Are you sure you want to delete t?");
    EXPECT_EQ(Stored().count("/t"), 0u);
    EXPECT_EQ(tree.Texts(), (std::vector<std::string>{"F"}));
}

struct DeleteCase {
    const char* name;
    Items library;
    std::string expand;
    std::string select;
    std::string selectedAfter;  // "" for none
};

TEST_F(WindowLogicTest, DeleteMovesTheSelectionToTheNodeShownAbove) {
    const Items three{{"/a", "a"}, {"/b", "b"}, {"/c", "c"}};
    const Items folderFirst{{"/A0/x", "1"}, {"/a", "a"}};
    const DeleteCase cases[] = {
        {"second of three", three, "", "b", "a"},
        {"first node, a snippet", three, "", "a", "b"},
        {"below an expanded folder", {{"/d/inner", "i"}, {"/e", "e"}}, "d", "e", "d/inner"},
        {"first node, a collapsed folder", folderFirst, "", "A0", "a"},
        {"first node, an expanded folder", folderFirst, "A0", "A0", ""},  // the node below went with it
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OpenWith(c.library);
        if (!c.expand.empty()) tree.Find(c.expand)->expanded = true;
        Select(c.select);
        editor.Type("pending");  // a snippet's pending text goes with it, silently
        host.answers = {ConfirmAnswer::Yes};
        EXPECT_EQ(Error([&] { logic.DeleteSelected(); }), "");
        EXPECT_EQ(tree.current, c.selectedAfter.empty() ? nullptr : tree.Find(c.selectedAfter));
        EXPECT_EQ(tree.Find(c.select), nullptr);
        logic.RefreshTree();
        EXPECT_EQ(tree.Find(c.select), nullptr) << "the deleted item came back";
        logic.Teardown();
    }
}

// ---- Rename -------------------------------------------------------------------------------------

TEST_F(WindowLogicTest, RenameMovesTheStoredItemOrRefuses) {
    OpenWith({{"/abc", "1"}, {"/sib/", ""}, {"/A/in", "2"}, {"/zz", "3"}});
    struct Case {
        const char* node;
        const char* newText;
        const char* error;  // "" when accepted
        const char* nodeAfter;
    } const cases[] = {
        {"abc", "ABC", "", "ABC"},  // letter case only
        {"ABC", "abd", "", "abd"},
        {"abd", "sib", "Destination object /sib already exists", "abd"},
        {"abd", "", "Name must be at least 1 character long", "abd"},
        {"abd", "x/", "Every name in \"x/\" must be at least 1 character long", "abd"},
        {"abd", "/x", "Every name in \"/x\" must be at least 1 character long", "abd"},
        {"abd", "x\\\\y", "Every name in \"x\\\\y\" must be at least 1 character long", "abd"},
        {"abd", "x/../y", "The name \"..\" is reserved", "abd"},
        {"abd", "x/./y", "The name \".\" is reserved", "abd"},
        {"abd", "x/\ty", "Names must not contain control characters", "abd"},
        {"abd", "next line \xc2\x85", "Names must not contain control characters", "abd"},
        {"A", "A/x", "Folder A cannot be moved into itself", "A"},
        {"A", "a\\deeper", "Folder A cannot be moved into itself", "A"},
        {"zz", "sib/moved", "", "sib/moved"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.node) + " -> " + c.newText);
        TreeNode* node = tree.Find(c.node);
        ASSERT_NE(node, nullptr);
        EXPECT_EQ(Error([&] { logic.RenameNode(node, c.newText); }), c.error);
        EXPECT_EQ(tree.Find(c.nodeAfter), node);
    }
    const Items stored = Stored();
    EXPECT_EQ(stored, (Items{{"/abd", "1"}, {"/sib/", ""}, {"/sib/moved", "3"}, {"/A/", ""}, {"/A/in", "2"}}));
    EXPECT_EQ(tree.Texts(), (std::vector<std::string>{"A", "abd", "sib"}));  // re-sorted on rename
}

namespace {
// Every node's storage path, the way ReadItems names folders and files.
void TreePaths(FakeTree& tree, TreeNode* parent, std::set<std::string>& out) {
    for (int i = 0; i < tree.ChildCount(parent); ++i) {
        TreeNode* child = tree.Child(parent, i);
        out.insert(NodePath(tree, child));
        TreePaths(tree, child, out);
    }
}
std::set<std::string> Keys(const Items& items) {
    std::set<std::string> keys;
    for (const auto& item : items) keys.insert(item.first);
    return keys;
}
}  // namespace

// A name with "/" or "\" moves the item into the folders it names: the library and the tree agree
// afterwards, the moved node is selected below the folder nodes, and deleting it leaves no folder
// that the tree does not show.
TEST_F(WindowLogicTest, RenameToAPathMovesTheNodeBelowItsFolders) {
    OpenWith({{"/s", "1"}, {"/Ex/", ""}, {"/t", "2"}, {"/F/in", "3"}});
    Select("t");
    tree.Find("F")->expanded = true;

    logic.RenameNode(tree.Find("s"), "a/b");
    TreeNode* b = tree.Find("a/b");
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->text, "b");
    EXPECT_EQ(tree.current, b);
    EXPECT_TRUE(tree.Find("a")->expanded);
    EXPECT_EQ(tree.Texts(), (std::vector<std::string>{"Ex", "F", "a", "t"}));  // the new folder in sorted place
    Select("t");
    EXPECT_EQ(Stored()["/a/b"], "1");

    // Into a folder that exists under another letter case: no second node for it.
    TreeNode* t = tree.Find("t");
    logic.RenameNode(t, "ex\\c");
    EXPECT_EQ(tree.Find("Ex/c"), t);
    EXPECT_EQ(tree.Find("ex"), nullptr);
    EXPECT_EQ(tree.current, t);

    // A folder takes its subtree and its expansion along.
    logic.RenameNode(tree.Find("F"), "new/deeper/F2");
    EXPECT_EQ(tree.Find("new/deeper/F2/in")->text, "in");
    EXPECT_TRUE(tree.Find("new/deeper/F2")->expanded);
    EXPECT_EQ(tree.current, tree.Find("new/deeper/F2"));
    std::set<std::string> paths;
    TreePaths(tree, nullptr, paths);
    EXPECT_EQ(paths, Keys(Stored()));

    Select("Ex/c");
    host.answers = {ConfirmAnswer::Yes, ConfirmAnswer::Yes};
    logic.DeleteSelected();
    Select("new");
    logic.DeleteSelected();
    paths.clear();
    TreePaths(tree, nullptr, paths);
    EXPECT_EQ(paths, Keys(Stored()));
    EXPECT_EQ(Stored(), (Items{{"/Ex/", ""}, {"/a/", ""}, {"/a/b", "1"}}));
}

// Records the calls that change a library, around a real storage.
class RecordingStorage : public Storage {
public:
    explicit RecordingStorage(std::shared_ptr<Storage> inner) : inner_(std::move(inner)) {}
    std::vector<std::string> calls;

    std::string StorageFileName() override { return inner_->StorageFileName(); }
    int64_t StorageSize() override { return inner_->StorageSize(); }
    std::shared_ptr<EntryInfo> GetFileInfo(const std::string& path) override { return inner_->GetFileInfo(path); }
    bool IsStorageFile(const std::string& fileName) override { return inner_->IsStorageFile(fileName); }
    bool IsStorageStream(Stream& stream) override { return inner_->IsStorageStream(stream); }
    void Initialize(const std::string& fileName, OpenMode mode) override { inner_->Initialize(fileName, mode); }
    void Initialize(Stream& dataStream) override { inner_->Initialize(dataStream); }
    std::unique_ptr<Stream> OpenFile(const std::string& path, OpenMode mode) override {
        return inner_->OpenFile(path, mode);
    }
    void CreateFolder(const std::string& path) override { inner_->CreateFolder(path); }
    void Move(const std::string& source, const std::string& destination) override {
        calls.push_back("move " + source + " -> " + destination);
        inner_->Move(source, destination);
    }
    void Delete(const std::string& path) override { inner_->Delete(path); }
    bool FileExists(const std::string& path) override { return inner_->FileExists(path); }
    bool FolderExists(const std::string& path) override { return inner_->FolderExists(path); }
    std::vector<std::string> ListFiles(const std::string& path) override { return inner_->ListFiles(path); }
    std::vector<std::string> ListFolders(const std::string& path) override { return inner_->ListFolders(path); }
    std::vector<EntryListing> ListEntries(const std::string& path) override { return inner_->ListEntries(path); }
    bool IsFolderEmpty(const std::string& path) override { return inner_->IsFolderEmpty(path); }
    void Compact() override { inner_->Compact(); }
    bool IsInitialized() override { return inner_->IsInitialized(); }
    void BeginTransaction() override {
        calls.push_back("begin");
        inner_->BeginTransaction();
    }
    void CommitTransaction() override {
        calls.push_back("commit");
        inner_->CommitTransaction();
    }
    void Checkpoint() override { inner_->Checkpoint(); }
    LogStatus LogState() override { return inner_->LogState(); }
    std::string Damage() override { return inner_->Damage(); }
    void Close() override { inner_->Close(); }
    void CloseWithoutTidying() override { inner_->CloseWithoutTidying(); }

private:
    std::shared_ptr<Storage> inner_;
};

// A change of letter case only, as the storage compares names, is written through a temporary name
// in one transaction, and is there when the library is opened again.
TEST_F(WindowLogicTest, LetterCaseRenameIsStoredInOneTransaction) {
    std::shared_ptr<RecordingStorage> recorder;
    WindowLogic recorded{tree, editor, host, [&] {
                             recorder = std::make_shared<RecordingStorage>(CreateStorage());
                             return recorder;
                         }};
    WriteLibrary(file, {{"/Snippet 2", "x"}, {"/caf\xc3\xa9", "y"}, {"/dir/in", "z"}, {"/~case 1.tmp", "taken"}});
    recorded.OpenLibraryFile(file);
    for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{
             {"Snippet 2", "SNIPPET 2"}, {"caf\xc3\xa9", "CAF\xc3\x89"}, {"dir", "DIR"}}) {
        SCOPED_TRACE(to);
        recorder->calls.clear();
        recorded.RenameNode(tree.Find(from), to);
        EXPECT_EQ(recorder->calls, (std::vector<std::string>{"begin", "move /" + from + " -> /~case 2.tmp",
                                                             "move /~case 2.tmp -> /" + to, "commit"}));
        EXPECT_NE(tree.Find(to), nullptr);
    }
    recorded.Teardown();
    EXPECT_EQ(
        ReadLibrary(file),
        (Items{
            {"/SNIPPET 2", "x"}, {"/CAF\xc3\x89", "y"}, {"/DIR/", ""}, {"/DIR/in", "z"}, {"/~case 1.tmp", "taken"}}));
}

TEST_F(WindowLogicTest, MoveNodeFollowsTheStorageRulesAndKeepsTheNode) {
    OpenWith({{"/A/B/x", "1"}, {"/A/s", "2"}, {"/C/s", "3"}, {"/t", "4"}});
    Select("A/B/x");
    editor.Type("pending");
    TreeNode* folderB = tree.Find("A/B");
    TreeNode* x = tree.Find("A/B/x");

    logic.MoveNode(folderB, tree.Find("C"));
    EXPECT_EQ(tree.Find("C/B"), folderB);
    EXPECT_EQ(tree.Find("C/B/x"), x);
    EXPECT_TRUE(folderB->expanded);
    EXPECT_EQ(tree.current, x);                    // the node selected stays selected
    EXPECT_EQ(Stored()["/C/B/x"], "pending\r\n");  // the pending text went first, to where it was
    EXPECT_EQ(tree.Texts(tree.Find("C")), (std::vector<std::string>{"B", "s"}));

    const Items before = Stored();
    EXPECT_EQ(Error([&] { logic.MoveNode(tree.Find("C"), folderB); }), "Folder C cannot be moved into itself");
    EXPECT_EQ(Error([&] { logic.MoveNode(tree.Find("C"), tree.Find("C")); }), "Folder C cannot be moved into itself");
    EXPECT_EQ(Error([&] { logic.MoveNode(tree.Find("A/s"), tree.Find("C")); }),
              "Destination object /C/s already exists");
    EXPECT_EQ(Stored(), before);
    EXPECT_NE(tree.Find("A/s"), nullptr);

    logic.MoveNode(tree.Find("t"), tree.Find("A"));
    EXPECT_EQ(tree.current, tree.Find("A/t"));
    logic.MoveNode(tree.Find("C/B"), nullptr);
    EXPECT_EQ(tree.Texts(), (std::vector<std::string>{"A", "B", "C"}));
    std::set<std::string> paths;
    TreePaths(tree, nullptr, paths);
    EXPECT_EQ(paths, Keys(Stored()));
}

// ---- Encodings and languages --------------------------------------------------------------------

TEST_F(WindowLogicTest, EightBitSnippetsAreShownAsWindows1252AndSavedBackInIt) {
    const std::string latin = "\xf6\xdf\r\n\x81\x8d\x8f\x90\x9d\x80";
    OpenWith({{"/latin", latin}, {"/utf", "\xc3\xb6"}});
    Select("latin");
    EXPECT_EQ(logic.Encoding(), SnippetEncoding::Windows1252);
    EXPECT_EQ(editor.text, "\xc3\xb6\xc3\x9f\n\xc2\x81\xc2\x8d\xc2\x8f\xc2\x90\xc2\x9d\xe2\x82\xac\n");
    EXPECT_TRUE(logic.CanHold("\xc3\xa9"));   // é
    EXPECT_FALSE(logic.CanHold("\xc5\x91"));  // ő
    Select("utf");
    EXPECT_EQ(logic.Encoding(), SnippetEncoding::Utf8);
    EXPECT_TRUE(logic.CanHold("\xc5\x91"));
    EXPECT_EQ(Stored()["/latin"], latin);  // shown, not touched: not written

    Select("latin");
    editor.Type(editor.text + "\xc3\xa9\n");
    Select("utf");
    EXPECT_EQ(Stored()["/latin"], latin + "\r\n\xe9\r\n");

    // Text that reached the editor without its question is never written with stand-ins.
    Select("latin");
    editor.Type("\xc5\x91");
    host.answers = {ConfirmAnswer::No};
    EXPECT_EQ(Error([&] { logic.SaveSnippet(); }), "/latin is not saved: Windows-1252 cannot hold all of its text");
    EXPECT_EQ(host.questions.size(), 1u);
    EXPECT_EQ(Stored()["/latin"], latin + "\r\n\xe9\r\n");
    host.answers = {ConfirmAnswer::Yes};
    logic.SaveSnippet();
    EXPECT_EQ(logic.Encoding(), SnippetEncoding::Utf8);
    EXPECT_EQ(Stored()["/latin"], "\xc5\x91\r\n");
}

// A text typed into a Windows-1252 snippet reads back as typed, also when its Windows-1252 bytes
// would form valid UTF-8.
TEST_F(WindowLogicTest, AnEditedWindows1252SnippetReadsBackAsTyped) {
    const struct {
        const char* typed;  // the editor's text
        const char* stored;
    } cases[] = {
        {"caf\xc3\xa9\n", "caf\xe9\r\n"},                                        // café: stays Windows-1252
        {"Stra\xc3\x9f\xe2\x80\x9d\n", "Stra\xc3\x9f\xe2\x80\x9d\r\n"},          // Straße”: DF 94 would be U+07D4
        {"\xc3\x83\xc2\xa9\n", "\xc3\x83\xc2\xa9\r\n"},                          // Ã©: C3 A9 would be é
        {"\xc3\xa2\xe2\x82\xac\xc2\xa6\n", "\xc3\xa2\xe2\x82\xac\xc2\xa6\r\n"},  // â€¦: E2 80 A6 would be …
        {"plain\n", "plain\r\n"},
    };
    Items items{{"/other", ""}};
    for (size_t i = 0; i < std::size(cases); ++i) items["/latin" + std::to_string(i)] = "\xe9";
    OpenWith(items);
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].typed);
        const std::string name = "latin" + std::to_string(i);
        Select(name);
        ASSERT_EQ(logic.Encoding(), SnippetEncoding::Windows1252);
        editor.Type(cases[i].typed);
        Select("other");
        EXPECT_EQ(Stored()["/" + name], cases[i].stored);
        Select(name);
        EXPECT_EQ(editor.text, cases[i].typed);
        Select("other");
    }
    EXPECT_TRUE(host.questions.empty());
}

TEST_F(WindowLogicTest, OfferingUtf8AsksAndConvertsOnlyOnYes) {
    OpenWith({{"/latin", "\xe9"}});
    Select("latin");
    host.answers = {ConfirmAnswer::No, ConfirmAnswer::Cancel, ConfirmAnswer::Yes};
    EXPECT_FALSE(logic.OfferUtf8());
    EXPECT_FALSE(logic.OfferUtf8());
    EXPECT_EQ(logic.Encoding(), SnippetEncoding::Windows1252);
    EXPECT_TRUE(logic.OfferUtf8());
    EXPECT_EQ(logic.Encoding(), SnippetEncoding::Utf8);
    EXPECT_TRUE(logic.OfferUtf8());  // already UTF-8: nothing to ask
    EXPECT_EQ(host.questions.size(), 3u);
    EXPECT_EQ(host.questions[0],
              "Convert to UTF-8|latin is stored in Windows-1252, which cannot hold the text typed.\n\n"
              "Convert the snippet to UTF-8?");
    editor.Type("\xc5\x91");
    Select("");
    EXPECT_EQ(Stored()["/latin"], "\xc5\x91\r\n");
}

TEST_F(WindowLogicTest, TheSnippetNameChoosesTheHighlighting) {
    OpenWith({{"/x.py", "print()"}, {"/y", ""}});
    Select("x.py");
    EXPECT_EQ(editor.language, Language::Python);
    logic.RenameNode(tree.Find("x.py"), "x.sql");
    EXPECT_EQ(editor.language, Language::Sql);
    Select("y");
    EXPECT_EQ(editor.language, Language::Pascal);
}

// ---- Import and compact -------------------------------------------------------------------------

TEST_F(WindowLogicTest, ImportCopiesTheOtherLibraryIntoAFolderNamedAfterIt) {
    OpenWith({{"/mine", "m"}});
    const std::string other = temp.File("Old Lib.fs");
    const std::string binary("\x00\xff\r\n\x80", 5);
    WriteLibrary(other, {{"/f/g/deep", "d"}, {"/f/s", binary}, {"/top", "t"}, {"/empty/", ""}});
    logic.ImportLibraryFile(other);
    EXPECT_EQ(Stored(), (Items{{"/mine", "m"},
                               {"/Old Lib/", ""},
                               {"/Old Lib/empty/", ""},
                               {"/Old Lib/f/", ""},
                               {"/Old Lib/f/g/", ""},
                               {"/Old Lib/f/g/deep", "d"},
                               {"/Old Lib/f/s", binary},
                               {"/Old Lib/top", "t"}}));
    EXPECT_NE(tree.Find("Old Lib/f/g/deep"), nullptr);  // the tree was rebuilt

    EXPECT_EQ(Error([&] { logic.ImportLibraryFile(other); }), "Folder /Old Lib already exists in code library");
    EXPECT_EQ(Stored().size(), 8u);
    EXPECT_EQ(host.busyRuns, 2);

    // The library open in this window is held without sharing.
    EXPECT_NE(Error([&] { logic.ImportLibraryFile(file); }), "");
}

TEST_F(WindowLogicTest, ImportOfAnEmptyLibraryAddsNothing) {
    OpenWith({{"/mine", "m"}});
    const std::string empty = temp.File("a.b.vbm");
    WriteLibrary(empty, {});
    logic.ImportLibraryFile(empty);
    EXPECT_EQ(Stored(), (Items{{"/mine", "m"}}));
    WriteLibrary(empty, {{"/x", "1"}});
    logic.ImportLibraryFile(empty);
    EXPECT_EQ(Stored()["/a.b/x"], "1");
}

// The folder an import makes is named after the file under the rules a typed name follows: files
// named "..vbm" or "...vbm" would give a folder "." or "..", which no library path can name.
TEST_F(WindowLogicTest, ImportRefusesAFolderNameATypedNameCouldNotHave) {
    OpenWith({{"/mine", "m"}});
    const struct {
        const char* file;
        const char* error;
    } cases[] = {
        {"..vbm", "The name \".\" is reserved"},
        {"...vbm", "The name \"..\" is reserved"},
        {"tab\there.vbm", "Names must not contain control characters"},
        {"next line \xc2\x85.vbm", "Names must not contain control characters"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        WriteLibrary(temp.File(c.file), {{"/x", "1"}});
        EXPECT_EQ(Error([&] { logic.ImportLibraryFile(temp.File(c.file)); }), c.error);
        EXPECT_EQ(Stored(), (Items{{"/mine", "m"}}));
        EXPECT_EQ(tree.Texts(), std::vector<std::string>{"mine"});
    }
}

TEST_F(WindowLogicTest, CompactKeepsTreeEditorAndContent) {
    OpenWith({{"/A", std::string(5000, 'a')}, {"/B", "b"}});
    Select("B");
    logic.CurrentStorage().Delete("/A");
    logic.CompactLibrary();
    EXPECT_EQ(host.busyRuns, 1);
    EXPECT_EQ(tree.current, tree.Find("B"));
    EXPECT_EQ(editor.text, "b\n");
    EXPECT_EQ(Stored(), (Items{{"/B", "b"}}));
}

}  // namespace

// ---- Bad input at the edge ----------------------------------------------------------------------

TEST_F(WindowLogicTest, UnusableLibraryFilesAreRefusedClearlyAndChangeNothing) {
    OpenWith({{"/keep", "k"}});
    const std::string folder = temp.File("a folder.vbm");
    std::filesystem::create_directory(folder);
    const std::string locked = temp.File("locked.vbm");
    WriteLibrary(locked, {{"/x", "1"}});
    auto holder = CreateStorage();
    holder->Initialize(locked, OpenMode::ReadWriteExclusive);  // another opener holds it without sharing
    struct Case {
        std::string file;
        std::string openError;  // part of the message
        std::string importError;
    } const cases[] = {
        {folder, "It is a directory.", "It is a directory."},
        {locked, "The file is in use by another opener.", "The file is in use by another opener."},
        {file, file + " is already open in this window", "The file is in use by another opener."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        EXPECT_NE(Error([&] { logic.OpenLibraryFile(c.file); }).find(c.openError), std::string::npos);
        const std::string importError = Error([&] { logic.ImportLibraryFile(c.file); });
        EXPECT_NE(importError.find(c.importError), std::string::npos) << importError;
        EXPECT_EQ(Stored(), (Items{{"/keep", "k"}}));
        EXPECT_EQ(tree.Texts(), std::vector<std::string>{"keep"});
    }
    holder->Close();
    EXPECT_EQ(ReadLibrary(locked), (Items{{"/x", "1"}}));
    // An empty file is no library: Import says so and leaves it empty.
    const std::string empty = temp.File("empty.vbm");
    WriteHostFile(empty, "");
    EXPECT_NE(Error([&] { logic.ImportLibraryFile(empty); }).find("is empty: it holds no library"), std::string::npos);
    EXPECT_EQ(ReadHostFile(empty), "");
    EXPECT_EQ(Stored(), (Items{{"/keep", "k"}}));
}

TEST_F(WindowLogicTest, HostileNamesAreRefusedOrKeptAsTheyAre) {
    OpenWith({{"/<b>x<b>&amp;", "1"}, {"/n", "2"}});
    EXPECT_EQ(tree.Texts(), (std::vector<std::string>{"<b>x<b>&amp;", "n"}));  // shown as the text it is
    TreeNode* node = tree.Find("n");
    const std::string tooLong(40000, 'n');
    EXPECT_NE(Error([&] { logic.RenameNode(node, tooLong); }).find("is too long"), std::string::npos);
    EXPECT_EQ(node->text, "n");
    const struct {
        const char* text;
        const char* error;
    } refused[] = {
        {"tab\there", "Names must not contain control characters"},
        {"bell\a", "Names must not contain control characters"},
        {"..", "The name \"..\" is reserved"},
        {"./x", "The name \".\" is reserved"},
    };
    for (const auto& r : refused) {
        EXPECT_EQ(Error([&] { logic.RenameNode(node, r.text); }), r.error);
        EXPECT_EQ(node->text, "n");
    }
    EXPECT_EQ(Error([&] { logic.RenameNode(node, "<i>n&lt;"); }), "");  // looks like markup: just a name
    EXPECT_EQ(node->text, "<i>n&lt;");
    EXPECT_EQ(Stored(), (Items{{"/<b>x<b>&amp;", "1"}, {"/<i>n&lt;", "2"}}));
}

// A file record whose name no path can reach (a separator in it, or no name at all) is left out of
// the tree, and the box says so: its node's path would name another item, or the root, and
// loading, saving or deleting through it would act on that one.
TEST_F(WindowLogicTest, FilesNoPathCanReachAreLeftOutOfTheTree) {
    using vbm::test_support::LibraryImage;
    LibraryImage image;
    image.AddFile(image.AddFolder(LibraryImage::kRoot, "x"), "y", "real");
    image.AddFile(LibraryImage::kRoot, "x/y", "slash");
    image.AddFile(LibraryImage::kRoot, "x\\y", "backslash");
    image.AddFile(LibraryImage::kRoot, "", "no name");
    image.WriteTo(file);
    const std::string error = Error([&] { logic.OpenLibraryFile(file); });
    EXPECT_NE(error.find("these entries are left out"), std::string::npos) << error;
    EXPECT_NE(error.find("the name holds a path separator"), std::string::npos) << error;
    EXPECT_NE(error.find("the name is empty"), std::string::npos) << error;
    EXPECT_TRUE(logic.IsLibraryOpenHere(file));
    std::set<std::string> paths;
    TreePaths(tree, nullptr, paths);
    EXPECT_EQ(paths, (std::set<std::string>{"/x/", "/x/y"}));
}

// ---- Salvage ------------------------------------------------------------------------------------

// Sets the table entry of a block of the first group, or a header value, in a library file.
void PatchLibrary(const std::string& fileName, size_t at, uint32_t value) {
    std::string bytes = ReadHostFile(fileName);
    for (int i = 0; i < 4; ++i) bytes.at(at + i) = static_cast<char>(value >> (8 * i));
    WriteHostFile(fileName, bytes);
}
size_t EntryOf(uint32_t block) {
    return 1024 + 4 * (block - 2);
}

TEST(WindowLogicSalvage, TheCopyIsOfferedBesideTheDamagedFile) {
    TempFolder temp;
    const std::string dir = temp.File("");
    EXPECT_EQ(WindowLogic::SalvageCopyName(dir + "lib.vbm"), dir + "lib (salvaged).vbm");
    EXPECT_EQ(WindowLogic::SalvageCopyName(dir + "old.fs"), dir + "old (salvaged).vbm");
    EXPECT_EQ(WindowLogic::SalvageCopyName(dir + "plain"), dir + "plain (salvaged).vbm");
    std::filesystem::create_directory(dir + "a.b");
    EXPECT_EQ(WindowLogic::SalvageCopyName(dir + "a.b/lib"), dir + "a.b/lib (salvaged).vbm");
    WriteHostFile(dir + "lib (salvaged).vbm", "taken");
    WriteHostFile(dir + "lib (salvaged 2).vbm", "taken");
    EXPECT_EQ(WindowLogic::SalvageCopyName(dir + "lib.vbm"), dir + "lib (salvaged 3).vbm");
}

// /a's chain (blocks 4, 5, 6) is cut after its second block: the library opens read-only.
TEST_F(WindowLogicTest, TheLibraryOpenHereIsLetGoSalvagedAndTheCopyOpened) {
    WriteLibrary(file, {{"/a", std::string(3000, 'a')}, {"/f/b", "bee"}});
    PatchLibrary(file, EntryOf(5), 0);
    const std::string damaged = ReadHostFile(file);
    // It opens, read-only, with the tree of what can be read; the error says so.
    EXPECT_THROW(logic.OpenLibraryFile(file), DamagedLibraryError);
    ASSERT_TRUE(logic.IsLibraryOpenHere(file));
    ASSERT_FALSE(logic.CurrentStorage().Damage().empty());
    Select("f/b");
    EXPECT_TRUE(editor.readOnly) << "a snippet of a damaged library is shown read-only";
    editor.Type("typed into a library that cannot take it");

    const std::string copy = WindowLogic::SalvageCopyName(file);
    const vbm::library::SalvageReport report = logic.SalvageIntoCopy(file, copy);
    EXPECT_EQ(report.partialFiles, 1);
    EXPECT_EQ(host.busyRuns, 1);
    EXPECT_EQ(ReadHostFile(file), damaged);
    EXPECT_EQ(logic.CurrentStorage().StorageFileName(), copy);
    EXPECT_TRUE(logic.CurrentStorage().Damage().empty());
    EXPECT_TRUE(logic.IsLibraryOpenHere(copy));
    EXPECT_EQ(tree.Texts(), (std::vector<std::string>{"Lost and Found", "a", "f"}));
    const Items stored = Stored();
    EXPECT_EQ(stored.at("/a"), std::string(2048, 'a'));
    EXPECT_EQ(stored.at("/f/b"), "bee");
}

TEST_F(WindowLogicTest, AFailedSalvageOpensTheDamagedLibraryAgain) {
    WriteLibrary(file, {{"/a", std::string(3000, 'a')}});
    PatchLibrary(file, EntryOf(5), 0);
    EXPECT_THROW(logic.OpenLibraryFile(file), DamagedLibraryError);
    const std::string taken = temp.File("taken.vbm");
    WriteHostFile(taken, "mine");
    EXPECT_NE(Error([&] { logic.SalvageIntoCopy(file, taken); }).find("already exists"), std::string::npos);
    EXPECT_EQ(ReadHostFile(taken), "mine");
    EXPECT_TRUE(logic.IsLibraryOpenHere(file));
    EXPECT_EQ(tree.Texts(), (std::vector<std::string>{"a"}));
}

TEST_F(WindowLogicTest, ALibraryThatCannotBeOpenedIsSalvagedWhereItLies) {
    OpenWith({{"/keep", "k"}});
    const std::string damaged = temp.File("damaged.vbm");
    WriteLibrary(damaged, {{"/d/e", "1"}, {"/x", "2"}});
    PatchLibrary(damaged, 1012, 0);  // the header's root folder: block 0
    const std::string before = ReadHostFile(damaged);
    EXPECT_THROW(logic.OpenLibraryFile(damaged), DamagedLibraryError);
    EXPECT_TRUE(logic.IsLibraryOpenHere(file));

    const std::string copy = WindowLogic::SalvageCopyName(damaged);
    logic.SalvageIntoCopy(damaged, copy);
    EXPECT_EQ(ReadHostFile(damaged), before);
    EXPECT_TRUE(logic.IsLibraryOpenHere(copy));
    EXPECT_EQ(Stored(), (Items{{"/d/", ""}, {"/d/e", "1"}, {"/x", "2"}}));
    EXPECT_EQ(ReadLibrary(file), (Items{{"/keep", "k"}}));
}
