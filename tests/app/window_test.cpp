// The built window's fixed values read back, and the library tree and snippet editing driven through
// the real widgets.

#include <Qsci/qscilexerpascal.h>
#include <gtest/gtest.h>

#include <QClipboard>
#include <QFileDialog>
#include <QFontInfo>
#include <QMenu>
#include <QMenuBar>
#include <QSplitter>
#include <QStatusBar>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>

#include "app/search_panel_widget.h"
#include "storage/storage.h"
#include "tests/app/library_files.h"
#include "tests/app/test_window.h"

namespace {

using Items = std::map<std::string, std::string>;

// Builds one string per action so that a menu or tool bar can be compared as a list. The separator
// test comes first, then a submenu, which shows as its title. Any other action shows its
// objectName, or its text when it has no objectName.
QStringList Entries(const QList<QAction*>& actions) {
    QStringList names;
    for (QAction* action : actions)
        names << (action->isSeparator()            ? QStringLiteral("-")
                  : action->menu()                 ? action->menu()->title()
                  : action->objectName().isEmpty() ? action->text()
                                                   : action->objectName());
    return names;
}

// Scintilla keeps colours as 0xBBGGRR.
long Bgr(int r, int g, int b) {
    // Red goes in the low byte and blue in the high byte. For example, Bgr(0xFB, 0xFF, 0xAE) gives
    // 0xAEFFFB, which is the form the SendScintilla reads below return.
    return r | (g << 8) | (b << 16);
}

// Reads back fixed values from a freshly shown window: geometry, icons, every action, the menu and
// tool bar order, the splitter layout and the editor's styling.
TEST(WindowLayout, ValuesReadBackFromTheBuiltWindow) {
    TestWindow w;
    w.ShowActive();
    EXPECT_EQ(w.windowTitle(), "Verbarium");
    EXPECT_EQ(w.pos(), QPoint(281, 95));
    EXPECT_EQ(w.size(), QSize(994, 512));
    EXPECT_FALSE(w.windowIcon().isNull());
    // The window icon carries five sizes of one image.
    EXPECT_EQ(w.windowIcon().availableSizes().size(), 5);

    // This is an ASSERT, so a wrong count stops the test before the loop. The action rows below
    // use image indexes up to 18 of these 19.
    ASSERT_EQ(w.Images().size(), 19u);
    for (const QIcon& icon : w.Images()) {
        const QImage image = icon.pixmap(16, 16).toImage();
        EXPECT_EQ(image.size(), QSize(16, 16));
        EXPECT_TRUE(image.hasAlphaChannel());
        // Counts pixels with non-zero alpha. More than 8 and fewer than all 256 means the icon is
        // neither blank nor a solid square.
        int opaque = 0;
        for (int y = 0; y < 16; ++y)
            for (int x = 0; x < 16; ++x) opaque += qAlpha(image.pixel(x, y)) > 0;
        EXPECT_GT(opaque, 8);    // drawn
        EXPECT_LT(opaque, 256);  // with transparency
    }

    // One expected action: its text with its "&" mnemonic, its tooltip, the image index it keeps
    // in its data (-1 for no icon) and its shortcut. An empty QKeySequence means no shortcut.
    struct ActionRow {
        QAction* action;
        QString caption;
        QString hint;
        int image;
        QKeySequence shortcut;
    } const rows[] = {
        {w.Action(WindowAction::NewLibrary), "New &Library", "New Code Library", 12, QKeySequence("Ctrl+N")},
        {w.Action(WindowAction::OpenLibrary), "&Open ...", "Open Library", 8, QKeySequence("Ctrl+O")},
        {w.Action(WindowAction::Exit), "E&xit", "Exit", 7, {}},
        {w.Action(WindowAction::ImportLibrary), "&Import ...", "Import Existing Library", -1, QKeySequence("Ctrl+I")},
        {w.Action(WindowAction::Compact), "Compact", "Compact Snippet Library File", -1, {}},
        {w.Action(WindowAction::NewFolder), "Folder", "New Folder", 14, {}},
        {w.Action(WindowAction::NewRootFolder), "Root Folder", "New Root Folder", 15, {}},
        {w.Action(WindowAction::NewSnippet), "Snippet", "New Snippet", 11, {}},
        {w.Action(WindowAction::Delete), "Delete", "Delete Selected Node", 16, {}},
        {w.Action(WindowAction::MoveTo), "Move &To...", "Move Selected Node to Another Folder", -1, {}},
        {w.Action(WindowAction::SaveSnippet), "Save", "Save Snippet", 13, QKeySequence("Ctrl+S")},
        {w.Action(WindowAction::ExpandAll), "", "Expand Tree Nodes", 17, {}},
        {w.Action(WindowAction::CollapseAll), "", "Collapse Tree Nodes", 18, {}},
        {w.Action(WindowAction::Cut), "Cu&t", "Cut", 2, QKeySequence("Ctrl+X")},
        {w.Action(WindowAction::Copy), "&Copy", "Copy", 1, QKeySequence("Ctrl+C")},
        {w.Action(WindowAction::Paste), "&Paste", "Paste", 5, QKeySequence("Ctrl+V")},
        {w.Action(WindowAction::Undo), "&Undo", "Undo", 6, QKeySequence("Ctrl+Z")},
        {w.Action(WindowAction::FindInLibrary), "Find in Library...", "Find in Library", 3, QKeySequence("Ctrl+Shift+F")},
        {w.Action(WindowAction::FindInSnippet), "&Find in Snippet", "Find in Snippet", -1, QKeySequence("Ctrl+F")},
        {w.Action(WindowAction::FindNext), "Find &Next", "Next Result", -1, QKeySequence("F3")},
        {w.Action(WindowAction::FindPrevious), "Find &Previous", "Previous Result", -1, QKeySequence("Shift+F3")},
    };
    // Matching the total makes the table complete, so an action added to the window without a row
    // here fails the test.
    EXPECT_EQ(w.Actions().size(), static_cast<qsizetype>(std::size(rows)));
    for (const auto& row : rows) {
        // Names the failing action in every expectation of this iteration.
        SCOPED_TRACE(row.action->objectName().toStdString());
        EXPECT_EQ(row.action->text(), row.caption);
        EXPECT_EQ(row.action->toolTip(), row.hint);
        // The image index lives in the action's data. The next line ties it to the icon: a
        // negative index must mean no icon, and any other index must mean an icon.
        EXPECT_EQ(row.action->data().toInt(), row.image);
        EXPECT_EQ(row.action->icon().isNull(), row.image < 0);
        EXPECT_EQ(row.action->shortcut(), row.shortcut);
    }

    // Menus and tool bar, in order; Save is reached only by its shortcut.
    EXPECT_EQ(Entries(w.menuBar()->actions()), (QStringList{"&File", "&Edit"}));
    // Entries shows objectNames here. The File menu's Compact entry is checked on its own next,
    // because its text carries a mnemonic that the table's Compact action does not.
    EXPECT_EQ(Entries(w.FileMenu()->actions()),
              (QStringList{"actFileNew", "actFileOpen", "actFileImport", "-", "miCompact", "-", "actFileExit"}));
    EXPECT_EQ(w.findChild<QAction*>("miCompact")->text(), "&Compact");
    // The Edit menu opens with the New submenu, which Entries shows by its title "New".
    EXPECT_EQ(Entries(w.EditMenu()->actions()),
              (QStringList{"New", "-", "actDelete", "actMoveTo", "-", "actEditCopy", "actEditCut", "actEditPaste",
                           "actEditUndo", "-", "actFindInLibrary", "actFindInSnippet", "actFindNext", "actFindPrevious"}));
    // The submenu holds folder, root folder and snippet, in that order.
    EXPECT_EQ(Entries(w.NewMenu()->actions()), (QStringList{"actFolderNew", "actFolderRootNew", "actSnippetNew"}));
    EXPECT_EQ(Entries(w.ToolBar()->actions()),
              (QStringList{"actFileOpen", "actFolderRootNew", "actFolderNew", "actSnippetNew", "actDelete", "-",
                           "actEditCopy", "actEditCut", "actEditPaste", "actEditUndo", "-", "actExpandAll",
                           "actCollapseAll"}));
    // The Save action has only one associated object. It is in no menu or tool bar, so only its
    // shortcut reaches it.
    for (QAction* onlyShortcut : {w.Action(WindowAction::SaveSnippet)})
        EXPECT_EQ(onlyShortcut->associatedObjects().size(), 1);
    // Exit also sits as a tool button in the menu bar's top-right corner, and that button drives
    // the same Exit action.
    auto* exitEntry = qobject_cast<QToolButton*>(w.menuBar()->cornerWidget(Qt::TopRightCorner));
    ASSERT_NE(exitEntry, nullptr);
    EXPECT_EQ(exitEntry->defaultAction(), w.Action(WindowAction::Exit));

    // Layout.
    EXPECT_EQ(w.ToolBar()->height(), 26);
    // The tool bar uses 16×16 icons without captions, which matches the 16×16 images checked
    // above.
    EXPECT_EQ(w.ToolBar()->iconSize(), QSize(16, 16));
    EXPECT_EQ(w.ToolBar()->toolButtonStyle(), Qt::ToolButtonIconOnly);
    EXPECT_EQ(w.Splitter()->handleWidth(), 5);
    // The tree shares its side with the search panel, which shows only while searching.
    EXPECT_EQ(w.Splitter()->widget(0), w.TreePane());
    // The tree's side of the splitter is itself a container: the tree at index 0 and the search
    // panel at index 1.
    EXPECT_EQ(w.TreePane()->widget(0), w.Tree());
    EXPECT_EQ(w.TreePane()->widget(1), static_cast<QWidget*>(w.SearchPanel()));
    // The panel is hidden at start and shows only when a search is made.
    EXPECT_TRUE(w.SearchPanel()->isHidden());
    EXPECT_EQ(w.Splitter()->widget(1), w.Editor());
    EXPECT_EQ(w.Tree()->width(), 277);
    EXPECT_EQ(w.statusBar()->height(), 20);
    EXPECT_EQ(w.Tree()->frameShape(), QFrame::NoFrame);
    EXPECT_EQ(w.Tree()->font().pixelSize(), 13);
    // Masks out the other triggers: EditKeyPressed must be set, and further triggers may be set
    // too.
    EXPECT_EQ(w.Tree()->editTriggers() & QAbstractItemView::EditKeyPressed, QAbstractItemView::EditKeyPressed);

    // Editor.
    SnippetEditorWidget* e = w.Editor();
    // QFontInfo reports the font actually resolved, not the one requested. This checks that the
    // editor really got a 13-pixel fixed-pitch face.
    EXPECT_EQ(QFontInfo(e->EditorFont()).pixelSize(), 13);
    EXPECT_TRUE(QFontInfo(e->EditorFont()).fixedPitch());
    EXPECT_EQ(e->frameShape(), QFrame::NoFrame);
    // Only margins 0 and 1 take space, 25 pixels between them. Every later margin must have zero
    // width.
    EXPECT_EQ(e->marginWidth(0) + e->marginWidth(1), 25);
    for (int margin = 2; margin < e->margins(); ++margin) EXPECT_EQ(e->marginWidth(margin), 0);
    // These are raw Scintilla messages. They read the background of margin 1, of style 33
    // (Scintilla's line-number style) and of the caret line, and compare them through Bgr.
    EXPECT_EQ(e->SendScintilla(QsciScintillaBase::SCI_GETMARGINBACKN, 1UL), Bgr(0xFB, 0xFF, 0xAE));
    EXPECT_EQ(e->SendScintilla(QsciScintillaBase::SCI_STYLEGETBACK, 33UL), Bgr(0xFC, 0xFF, 0xB7));
    EXPECT_EQ(e->SendScintilla(QsciScintillaBase::SCI_GETCARETLINEBACK), Bgr(0xE7, 0xED, 0xFA));
    EXPECT_TRUE(e->SendScintilla(QsciScintillaBase::SCI_STYLEGETBOLD, 34UL));  // matching brace
    // Extra descent adds one pixel below every line.
    EXPECT_EQ(e->SendScintilla(QsciScintillaBase::SCI_GETEXTRADESCENT), 1);
    EXPECT_TRUE(e->autoIndent());
    EXPECT_FALSE(e->indentationsUseTabs());
    EXPECT_TRUE(e->tabIndents());
    // The installed lexer is the object Lexer() returns, so the colour checks that follow apply to
    // what is drawn.
    EXPECT_EQ(e->lexer(), e->Lexer());
    EXPECT_EQ(e->Lexer()->color(QsciLexerPascal::Comment), QColor(0xA2, 0xA2, 0xA2));
    EXPECT_EQ(e->Lexer()->color(QsciLexerPascal::Keyword), QColor(0x00, 0x00, 0x80));
    EXPECT_EQ(e->Lexer()->color(QsciLexerPascal::Number), QColor(0x00, 0x00, 0xFF));
    EXPECT_EQ(e->Lexer()->color(QsciLexerPascal::SingleQuotedString), QColor(0x00, 0x00, 0xFF));
    EXPECT_EQ(e->Lexer()->color(QsciLexerPascal::PreProcessor), QColor(0x00, 0x80, 0x80));
    EXPECT_FALSE(e->Lexer()->font(QsciLexerPascal::PreProcessor).italic());
    EXPECT_FALSE(e->Lexer()->font(QsciLexerPascal::PreProcessor).bold());

    // Line numbers only on every tenth line.
    e->LoadText(std::string(25, '\n'));
    // Twenty-five line breaks give 26 lines. Indexes are zero-based, so index 9 shows "10", 19
    // shows "20", and indexes 8 and 20 show nothing.
    EXPECT_EQ(e->LineNumberText(8), "");
    EXPECT_EQ(e->LineNumberText(9), "10");
    EXPECT_EQ(e->LineNumberText(19), "20");
    EXPECT_EQ(e->LineNumberText(20), "");

    // Nothing at start: no library, nothing selected, an empty read-only editor.
    EXPECT_EQ(w.Tree()->topLevelItemCount(), 0);
    // With no library open, commands that need one are disabled.
    EXPECT_FALSE(w.Action(WindowAction::Compact)->isEnabled());
    EXPECT_FALSE(w.Action(WindowAction::Delete)->isEnabled());
}

// The three file commands share one filter list with its third entry preselected; New and Open
// add ".vbm" to a bare name, Import adds nothing; New may name a new file and asks before an
// existing one is chosen.
TEST(WindowLayout, FileDialogs) {
    TestWindow w;
    // With realDialogs set, each file command opens a modal QFileDialog. The timer below inspects
    // and rejects it.
    w.realDialogs = true;
    w.ShowActive();
    struct Row {
        QAction* action;
        QString suffix;
        QFileDialog::AcceptMode mode;
    } const rows[] = {
        {w.Action(WindowAction::NewLibrary), "vbm", QFileDialog::AcceptSave},
        {w.Action(WindowAction::OpenLibrary), "vbm", QFileDialog::AcceptOpen},
        {w.Action(WindowAction::ImportLibrary), "", QFileDialog::AcceptOpen},
    };
    for (const auto& row : rows) {
        // Stays false if the action opened no dialog. The timer then only fires after trigger has
        // returned, too late for the check.
        bool seen = false;
        // The zero timer is queued before trigger. It runs once the dialog's modal loop starts, so
        // the dialog is the active modal widget. The reject call ends that loop and lets trigger
        // return.
        QTimer::singleShot(0, [&] {
            auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
            ASSERT_NE(dialog, nullptr);
            seen = true;
            // The captions the user sees: each filter without its last "(patterns)" group.
            EXPECT_TRUE(dialog->testOption(QFileDialog::HideNameFilterDetails));
            QStringList shown;
            // Cuts each filter at its last " (". For example, "All Files (*.*) (*)" becomes "All
            // Files (*.*)", because that caption keeps its own bracketed text.
            for (QString filter : dialog->nameFilters()) shown << filter.left(filter.lastIndexOf(" (")).trimmed();
            EXPECT_EQ(shown, (QStringList{"Verbarium Files (*.vbm)", "Vornexis Library Files (*.fs)", "All Known Files",
                                          "All Files (*.*)"}));
            EXPECT_EQ(dialog->nameFilters().at(3), "All Files (*.*) (*)");
            EXPECT_EQ(dialog->selectedNameFilter(), "All Known Files");  // the third caption, preselected
            // New and Open carry "vbm" as the default suffix. Import's suffix is empty.
            EXPECT_EQ(dialog->defaultSuffix(), row.suffix);
            EXPECT_EQ(dialog->acceptMode(), row.mode);
            // Overwrite confirmation stays on, so choosing an existing file for New asks first.
            EXPECT_FALSE(dialog->testOption(QFileDialog::DontConfirmOverwrite));
            dialog->reject();
        });
        row.action->trigger();
        EXPECT_TRUE(seen) << row.action->objectName().toStdString();
    }
    // Rejecting all three dialogs reported no error.
    EXPECT_TRUE(w.errors.empty());
}

// ---- Libraries and tree -------------------------------------------------------------------------

class WindowTest : public testing::Test {
protected:
    // Every test starts with the window already shown.
    void SetUp() override { w.ShowActive(); }
    // Writes a library holding the given paths and contents, then opens it through the window. A
    // key ending in "/" is a folder (shown with image 9 below), and any other key is a snippet
    // (image 11).
    void OpenWith(const Items& items) {
        WriteLibrary(file, items);
        w.Open(file);
        // The streamed message is built only when the assertion fails, which is when errors holds
        // an entry.
        ASSERT_TRUE(w.errors.empty()) << w.errors.front();
    }
    // Reads the items from the open storage, not from the file. Saves show here before they reach
    // the library file, as the idle-write test relies on.
    Items Stored() { return ReadItems(w.Logic().CurrentStorage()); }
    // Focuses the editor first. The keys then land there, and moving to another item later counts
    // as leaving the editor.
    void Type(const QString& keys) {
        w.Editor()->setFocus();
        QTest::keyClicks(w.Editor(), keys);
    }

    // Members are built in declaration order: the initializer of file calls temp.File, so temp
    // must come first. The window, declared last, is destroyed before the folder.
    TempFolder temp;
    std::string file = temp.File("lib.vbm");
    TestWindow w;
};

TEST_F(WindowTest, NewThenOpenShowsTheLibrarySortedByLocale) {
    // Supplies the name that the New command asks for.
    w.fileNames = {temp.File("new.vbm")};
    w.Action(WindowAction::NewLibrary)->trigger();
    EXPECT_TRUE(w.errors.empty());
    // Compact becomes enabled as soon as a library is open, even an empty one.
    EXPECT_TRUE(w.Action(WindowAction::Compact)->isEnabled());
    EXPECT_EQ(w.Tree()->topLevelItemCount(), 0);

    // "/C/inner" makes C a folder with a child. The markup-like name checks that the tree shows
    // names as plain text.
    OpenWith({{"/b/", ""}, {"/a", "A"}, {"/C/inner", ""}, {"/<img src=x>", ""}});
    EXPECT_EQ(w.TopTexts(), (QStringList{"<img src=x>", "a", "b", "C"}));  // case-sensitive collation, kinds mixed
    // Snippets and folders show images 11 and 9, the same indexes as the New Snippet action and
    // the Open action.
    EXPECT_EQ(w.Item("a")->data(0, LibraryTreeWidget::ImageRole).toInt(), 11);
    EXPECT_EQ(w.Item("b")->data(0, LibraryTreeWidget::ImageRole).toInt(), 9);
    EXPECT_EQ(w.Tree()->visualItemRect(w.Item("a")).height(), 18);
    // Opening a library selects nothing and leaves the title as it was.
    EXPECT_EQ(w.Tree()->currentItem(), nullptr);
    EXPECT_EQ(w.windowTitle(), "Verbarium");

    w.Action(WindowAction::ExpandAll)->trigger();
    EXPECT_TRUE(w.Item("C")->isExpanded());
    w.Action(WindowAction::CollapseAll)->trigger();
    EXPECT_FALSE(w.Item("C")->isExpanded());

    // A text file is no library: it says so, and the library stays with its tree as it was.
    WriteHostFile(temp.File("notes.txt"), "hello\n");
    // Selects a snippet first, so that the failed open can be seen to keep both the selection and
    // the editor text.
    w.ClickItem("a");
    w.Open(temp.File("notes.txt"));
    ASSERT_EQ(w.errors.size(), 1u);
    EXPECT_EQ(w.errors[0], temp.File("notes.txt") + " is not a Verbarium library");
    EXPECT_EQ(w.Tree()->currentItem(), w.Item("a"));
    EXPECT_EQ(w.TopTexts().size(), 4);
    // The stored text is "A", but the editor shows a final line break added when it loads.
    EXPECT_EQ(w.Editor()->text(), "A\n");

    // The library open here: said so, and nothing changes.
    w.Open(file);
    ASSERT_EQ(w.errors.size(), 2u);
    EXPECT_EQ(w.errors[1], file + " is already open in this window");
    EXPECT_TRUE(w.Action(WindowAction::Compact)->isEnabled());
    EXPECT_EQ(w.TopTexts().size(), 4);
}

TEST_F(WindowTest, SelectEditLeaveSavesToTheSnippetLeft) {
    // The snippet is stored with CRLF line ends, and the editor shows it with LF.
    OpenWith({{"/A", "a1\r\na2\r\n"}, {"/B", "b"}, {"/F/", ""}});
    w.ClickItem("A");
    EXPECT_EQ(w.Editor()->text(), "a1\na2\n");
    EXPECT_FALSE(w.Action(WindowAction::SaveSnippet)->isEnabled());
    w.Editor()->setCursorPosition(0, 2);
    Type("X");
    // Typing marks the snippet modified, which enables Save.
    EXPECT_TRUE(w.Action(WindowAction::SaveSnippet)->isEnabled());

    // The edit made in LF reaches storage with CRLF line ends again.
    w.ClickItem("B");  // the editor loses the focus, then A is left: saved to A
    EXPECT_TRUE(w.errors.empty());
    EXPECT_EQ(Stored()["/A"], "a1X\r\na2\r\n");
    EXPECT_EQ(w.Editor()->text(), "b\n");
    // Loading B leaves the editor unmodified, so Save is disabled again.
    EXPECT_FALSE(w.Action(WindowAction::SaveSnippet)->isEnabled());

    // Shorten, save with Ctrl+S: nothing of the old bytes remains.
    w.Editor()->selectAll();
    Type("z");
    // Ctrl+S typed into the editor reaches the window's Save action.
    QTest::keyClick(w.Editor(), Qt::Key_S, Qt::ControlModifier);
    EXPECT_EQ(Stored()["/B"], "z\r\n");
    EXPECT_FALSE(w.Action(WindowAction::SaveSnippet)->isEnabled());

    // A folder: Save stays disabled and the editor takes no typing.
    w.ClickItem("F");
    EXPECT_FALSE(w.Action(WindowAction::SaveSnippet)->isEnabled());
    // On a folder the editor stays unmodified after typing, so the keys had no effect.
    Type("lost");
    EXPECT_FALSE(w.Editor()->isModified());
}

TEST_F(WindowTest, SavesAreLoggedAtOnceAndReachTheLibraryFileWhenTheWindowIsIdle) {
    OpenWith({{"/A", "old"}});
    // A byte snapshot of the library file taken before the save.
    const std::string before = ReadHostFile(file);
    w.ClickItem("A");
    w.Editor()->selectAll();
    Type("new");
    QTest::keyClick(w.Editor(), Qt::Key_S, Qt::ControlModifier);
    EXPECT_EQ(Stored()["/A"], "new\r\n");
    // Storage already holds the new text, while the file's bytes are unchanged and the log reports
    // Pending.
    EXPECT_EQ(ReadHostFile(file), before) << "between pauses the change is in the log only";
    EXPECT_EQ(w.Logic().CurrentStorage().LogState().state, vbm::storage::LogStatus::State::Pending);
    w.CatchUpLibraryFile();  // what the idle timer runs a few seconds after the last command
    EXPECT_NE(ReadHostFile(file), before);
    // After the catch-up, the file differs from the snapshot and the log is no longer pending.
    EXPECT_NE(w.Logic().CurrentStorage().LogState().state, vbm::storage::LogStatus::State::Pending);
}

TEST_F(WindowTest, EditingOneLineWritesTheOthersBackByteForByte) {
    const std::string original = "\xff\xfe bad\r\nkeep \xc3\xa9\n\rlast";
    OpenWith({{"/s", original}});
    w.ClickItem("s");
    w.Editor()->setCursorPosition(1, 0);
    Type("+");
    QTest::keyClick(w.Editor(), Qt::Key_S, Qt::ControlModifier);
    EXPECT_EQ(Stored()["/s"], "\xff\xfe bad\r\n+keep \xc3\xa9\r\nlast\r\n");
    // Saving again changes nothing.
    Type("-");
    QTest::keyClick(w.Editor(), Qt::Key_Backspace);
    QTest::keyClick(w.Editor(), Qt::Key_S, Qt::ControlModifier);
    EXPECT_EQ(Stored()["/s"], "\xff\xfe bad\r\n+keep \xc3\xa9\r\nlast\r\n");
}

TEST_F(WindowTest, ShortcutsFireOnceWhicheverWidgetHasTheFocus) {
    OpenWith({{"/A", "a"}});
    w.ClickItem("A");
    // Inserts at the cursor's start position; the "2a" seen later confirms that.
    Type("1");
    // Ctrl+Z in the editor undoes once.
    QTest::keyClick(w.Editor(), Qt::Key_Z, Qt::ControlModifier);
    EXPECT_EQ(w.Editor()->text(), "a\n");
    Type("2");
    // Undo acts on the editor with the tree focused (leaving the editor saved the text first).
    w.Tree()->setFocus();
    EXPECT_EQ(Stored()["/A"], "2a\r\n");
    // Ctrl+Z sent to the tree still undoes in the editor.
    QTest::keyClick(w.Tree(), Qt::Key_Z, Qt::ControlModifier);
    EXPECT_EQ(w.Editor()->text(), "a\n");
    // Save with the tree focused.
    QTest::keyClick(w.Tree(), Qt::Key_S, Qt::ControlModifier);
    EXPECT_EQ(Stored()["/A"], "a\r\n");
    // Copy does nothing in the tree.
    EXPECT_FALSE(w.Action(WindowAction::Copy)->isEnabled());
    w.Editor()->setFocus();
    w.Editor()->selectAll();
    Settle();
    // After Settle, a selection in the focused editor enables Copy.
    EXPECT_TRUE(w.Action(WindowAction::Copy)->isEnabled());
    // Cut and paste in the editor happen once each.
    QTest::keyClick(w.Editor(), Qt::Key_X, Qt::ControlModifier);
    EXPECT_EQ(w.Editor()->text(), "");
    EXPECT_EQ(QApplication::clipboard()->text(), "a\n");
    QTest::keyClick(w.Editor(), Qt::Key_V, Qt::ControlModifier);
    EXPECT_EQ(w.Editor()->text(), "a\n");
    // New, Open and Import reach the window with the editor focused: the seam is asked.
    w.fileNames = {""};
    QTest::keyClick(w.Editor(), Qt::Key_O, Qt::ControlModifier);
    EXPECT_TRUE(w.fileNames.empty());
    // No key is bound to two actions.
    QList<QKeySequence> seen;
    for (QAction* action : w.Actions()) {
        if (action->shortcut().isEmpty()) continue;
        EXPECT_FALSE(seen.contains(action->shortcut())) << action->shortcut().toString().toStdString();
        seen << action->shortcut();
    }
    EXPECT_TRUE(w.errors.empty());
}

TEST_F(WindowTest, ClosingSavesPendingTextAndReleasesTheFile) {
    OpenWith({{"/A", "a"}});
    w.ClickItem("A");
    Type("pending ");
    // Closing saves the unsaved text. ReadLibrary then reads the released file itself.
    w.close();
    EXPECT_TRUE(w.errors.empty());
    EXPECT_EQ(ReadLibrary(file)["/A"], "pending a\r\n");
}

// When the last save fails the user chooses: stay with the text still in the editor, or end.
TEST_F(WindowTest, ClosingWithAFailingSaveLetsTheUserStay) {
    OpenWith({{"/A", "a"}, {"/B", "b"}});
    w.ClickItem("A");
    Type("pending ");
    // Removes /A behind the editor's back, so the save made on close fails.
    w.Logic().CurrentStorage().Delete("/A");
    // With endOnError left unset, the failed save keeps the window open and the typed text stays
    // in the editor.
    w.close();
    ASSERT_EQ(w.errors.size(), 1u);
    EXPECT_EQ(w.errors[0], "File /A doesn't exist.");
    EXPECT_TRUE(w.isVisible());
    EXPECT_EQ(w.Editor()->text(), "pending a\n");

    // The user now chooses to end: the second close goes through despite the same failure.
    w.endOnError = true;
    w.close();
    EXPECT_FALSE(w.isVisible());
    // The file holds only /B: the failed save did not recreate /A.
    EXPECT_EQ(ReadLibrary(file), (Items{{"/B", "b"}}));  // released, and A not brought back
}

}  // namespace
