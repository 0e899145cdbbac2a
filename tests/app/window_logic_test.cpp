#include "app/window_logic.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "app/tree_nodes.h"
#include "storage/storage.h"
#include "tests/app/fake_window.h"
#include "tests/app/library_files.h"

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

// Before the first New or Open, and after a failed attach, commands that need a library say so and
// change nothing.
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

    // A failed attach: the file is held by another opener without sharing.
    OpenWith({{"/s", "x"}});
    auto holder = CreateStorage();
    const std::string other = temp.File("held.vbm");
    WriteLibrary(other, {});
    holder->Initialize(other, OpenMode::ReadWriteExclusive);
    EXPECT_NE(Error([&] { logic.OpenLibrary(other); }), "");
    EXPECT_FALSE(logic.CanCompact());
    EXPECT_EQ(Error([&] { Select("s"); }), message);  // a node left from the previous library
    holder->Close();
}

TEST_F(WindowLogicTest, OpenOnNonLibraryKeepsTheLibraryAndRebuildsCollapsed) {
    OpenWith({{"/f/s", "x"}});
    Select("f/s");
    for (const char* content : {"just text\n", ""}) {
        SCOPED_TRACE(content);
        WriteHostFile(temp.File("other.txt"), content);
        tree.Find("f")->expanded = true;
        logic.OpenLibraryFile(temp.File("other.txt"));
        EXPECT_TRUE(logic.CanCompact());
        EXPECT_EQ(tree.current, nullptr);
        EXPECT_FALSE(tree.Find("f")->expanded);
        EXPECT_EQ(editor.text, "x\n");  // the editor keeps its text
        EXPECT_EQ(ReadHostFile(temp.File("other.txt")), content);
    }
    EXPECT_EQ(Stored(), (Items{{"/f/", ""}, {"/f/s", "x"}}));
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
        {"abc", "ABC", "", "ABC"},  // letter case only: shown, not stored
        {"ABC", "abd", "", "abd"},
        {"abd", "sib", "Destination object /sib already exists", "abd"},
        {"abd", "", "Name must be at least 1 character long", "abd"},
        {"abd", "x/", "Name must be at least 1 character long", "abd"},
        {"A", "A/x", "Folder A cannot be moved into itself", "A"},
        {"A", "a\\deeper", "Folder A cannot be moved into itself", "A"},
        {"zz", "sib/moved", "", "sib/moved"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.node) + " -> " + c.newText);
        TreeNode* node = tree.Find(c.node);
        ASSERT_NE(node, nullptr);
        EXPECT_EQ(Error([&] { logic.RenameNode(node, c.newText); }), c.error);
        EXPECT_EQ(node->text, c.nodeAfter);
    }
    const Items stored = Stored();
    EXPECT_EQ(stored, (Items{{"/abd", "1"}, {"/sib/", ""}, {"/sib/moved", "3"}, {"/A/", ""}, {"/A/in", "2"}}));
    EXPECT_EQ(tree.Texts(), (std::vector<std::string>{"A", "abd", "sib", "sib/moved"}));  // re-sorted on rename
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
        std::string error;  // part of the message
    } const cases[] = {
        {folder, "It is a directory."},
        {locked, "The file is in use by another opener."},
        {file, "The file is in use by another opener."},  // the library open in this window
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        EXPECT_NE(Error([&] { logic.OpenLibraryFile(c.file); }).find(c.error), std::string::npos);
        const std::string importError = Error([&] { logic.ImportLibraryFile(c.file); });
        EXPECT_NE(importError.find(c.error), std::string::npos) << importError;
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
