// The window over its library through the real widgets: renames into folders and in letter case,
// opening files that cannot replace the open library, and moving nodes by drag and drop or with
// Move To.

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QDialog>
#include <QDrag>
#include <QDropEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QMimeData>
#include <QStyleHints>
#include <QTimer>
#include <filesystem>

#include "storage/storage.h"
#include "tests/app/library_files.h"
#include "tests/app/test_window.h"

namespace {

using Items = std::map<std::string, std::string>;

std::set<std::string> Keys(const Items& items) {
    std::set<std::string> keys;
    for (const auto& item : items) keys.insert(item.first);
    return keys;
}

class WindowLibraryTest : public testing::Test {
protected:
    void SetUp() override { w.ShowActive(); }
    void OpenWith(const Items& items) {
        WriteLibrary(file, items);
        w.Open(file);
        ASSERT_TRUE(w.errors.empty()) << w.errors.front();
    }
    Items Stored() { return ReadItems(w.Logic().CurrentStorage()); }
    // F2 on the selected node, the text typed, Enter.
    void Rename(const QString& text) {
        QLineEdit* field = w.StartRename(text);
        ASSERT_NE(field, nullptr);
        QTest::keyClick(field, Qt::Key_Return);
        Settle();
    }
    // What a drop of the node at pos does, event by event as a drag delivers them.
    void Drop(const QString& node, QPoint pos) {
        QWidget* viewport = w.Tree()->viewport();
        std::unique_ptr<QMimeData> data(w.Tree()->DragData(LibraryTreeWidget::ToNode(w.Item(node))));
        QDragEnterEvent enter(pos, Qt::MoveAction, data.get(), Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(viewport, &enter);
        QDragMoveEvent move(pos, Qt::MoveAction, data.get(), Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(viewport, &move);
        QDropEvent drop(QPointF(pos), Qt::MoveAction, data.get(), Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(viewport, &drop);
        EXPECT_TRUE(drop.isAccepted());
        Settle();
    }
    QPoint Onto(const QString& node) { return w.Tree()->visualItemRect(w.Item(node)).center(); }
    QPoint EmptySpace() { return QPoint(20, w.Tree()->viewport()->height() - 4); }

    TempFolder temp;
    std::string file = temp.File("lib.vbm");
    TestWindow w;
};

// ---- Rename -------------------------------------------------------------------------------------

TEST_F(WindowLibraryTest, RenameToAPathShowsTheFoldersAndDeletingLeavesNoStrayFolder) {
    OpenWith({{"/s", "1"}, {"/t", "2"}});
    w.ClickItem("s");
    Rename("a/b");
    EXPECT_TRUE(w.errors.empty());
    ASSERT_NE(w.Item("a/b"), nullptr);
    EXPECT_EQ(w.Tree()->currentItem(), w.Item("a/b"));
    EXPECT_TRUE(w.Item("a")->isExpanded());
    EXPECT_EQ(w.TopTexts(), (QStringList{"a", "t"}));
    EXPECT_EQ(w.TreePaths(), Keys(Stored()));

    // A step that cannot be a name: refused, the node keeps its text.
    Rename("x/../y");
    ASSERT_EQ(w.errors.size(), 1u);
    EXPECT_EQ(w.errors[0], "The name \"..\" is reserved");
    EXPECT_EQ(w.Tree()->currentItem()->text(0), "b");
    Rename("x//y");
    ASSERT_EQ(w.errors.size(), 2u);
    EXPECT_EQ(w.errors[1], "Every name in \"x//y\" must be at least 1 character long");
    EXPECT_EQ(w.TreePaths(), Keys(Stored()));

    w.answers = {ConfirmAnswer::Yes};
    w.Action(WindowAction::Delete)->trigger();
    EXPECT_EQ(Stored(), (Items{{"/a/", ""}, {"/t", "2"}}));
    EXPECT_EQ(w.TreePaths(), Keys(Stored()));
    w.ClickItem("a");
    w.answers = {ConfirmAnswer::Yes};
    w.Action(WindowAction::Delete)->trigger();
    EXPECT_EQ(Stored(), (Items{{"/t", "2"}}));
    EXPECT_EQ(w.TreePaths(), Keys(Stored()));
}

TEST_F(WindowLibraryTest, LetterCaseRenameSurvivesReopening) {
    OpenWith({{"/Snippet 2", "x"}, {"/folder/in", "y"}});
    w.ClickItem("Snippet 2");
    Rename("SNIPPET 2");
    w.ClickItem("folder");
    Rename("Folder");
    EXPECT_TRUE(w.errors.empty());
    const std::string other = temp.File("other.vbm");
    WriteLibrary(other, {});
    w.Open(other);
    w.Open(file);
    EXPECT_TRUE(w.errors.empty());
    EXPECT_EQ(w.TopTexts(), (QStringList{"Folder", "SNIPPET 2"}));
    EXPECT_EQ(Stored(), (Items{{"/SNIPPET 2", "x"}, {"/Folder/", ""}, {"/Folder/in", "y"}}));
}

// A name still being typed when the window closes is committed while the library is attached; a
// name the library refuses is said before the window goes.
TEST_F(WindowLibraryTest, ClosingWhileRenamingCommitsTheName) {
    const struct {
        const char* typed;
        Items after;
        std::vector<std::string> errors;
    } cases[] = {
        {"renamed", {{"/renamed", "A"}, {"/b", "B"}}, {}},
        {"B", {{"/a", "A"}, {"/b", "B"}}, {"Destination object /B already exists"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.typed);
        WriteLibrary(file, {{"/a", "A"}, {"/b", "B"}});
        TestWindow window;
        window.ShowActive();
        window.Open(file);
        window.ClickItem("a");
        ASSERT_NE(window.StartRename(c.typed), nullptr);
        window.close();
        Settle();
        EXPECT_FALSE(window.isVisible());
        EXPECT_EQ(window.errors, c.errors);
        EXPECT_EQ(ReadLibrary(file), c.after);
    }
}

// ---- Open ---------------------------------------------------------------------------------------

// A file that cannot take the open library's place leaves that library attached and its tree as it
// was, down to expansion and selection; a damaged one is reported in the box of its own.
TEST_F(WindowLibraryTest, FailedOpenLeavesTheLibraryAndItsTreeAsTheyWere) {
    OpenWith({{"/f/s", "x"}, {"/f/deep/t", "y"}, {"/g/", ""}});
    w.ClickItem("f/deep/t");
    w.Item("g")->setExpanded(true);
    auto state = [&] {
        QStringList shown;
        QTreeWidgetItemIterator it(w.Tree());
        for (; *it; ++it)
            shown << (*it)->text(0) + ((*it)->isExpanded() ? "+" : "") + ((*it) == w.Tree()->currentItem() ? "*" : "");
        return shown;
    };
    const QStringList before = state();
    EXPECT_EQ(before, (QStringList{"f+", "deep+", "t*", "s", "g+"}));

    const std::string damaged = temp.File("damaged.vbm");
    WriteLibrary(damaged, {{"/d", "1"}});
    {
        std::string bytes = ReadHostFile(damaged);
        std::fill(bytes.begin() + 1024, bytes.end(), '\xff');
        WriteHostFile(damaged, bytes);
    }
    const std::string readerHeld = temp.File("reader.vbm");
    WriteLibrary(readerHeld, {{"/r", "1"}});
    auto reader = vbm::storage::CreateStorage();
    reader->Initialize(readerHeld, vbm::platform::OpenMode::Read);
    const std::string unwritable = temp.File("unwritable.vbm");
    WriteLibrary(unwritable, {{"/u", "1"}});
    UnwritableFile guard(unwritable);
    WriteHostFile(temp.File("notes.txt"), "text\n");
    WriteHostFile(temp.File("empty.vbm"), "");
    const std::string alias = temp.File("alias.vbm");
    std::filesystem::create_hard_link(file, alias);

    struct Case {
        std::string file;
        std::string error;
        bool damaged = false;
    } const cases[] = {
        {unwritable, guard.Reason()},
        {readerHeld, "The file is in use by another opener."},
        {temp.File("notes.txt"), temp.File("notes.txt") + " is not a Verbarium library"},
        {temp.File("empty.vbm"), temp.File("empty.vbm") + " is not a Verbarium library"},
        {damaged, damaged + " is damaged: ", true},
        {alias, alias + " is already open in this window"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        if (c.file == unwritable && !guard.Made()) continue;
        w.errors.clear();
        w.damaged.clear();
        w.Open(c.file);
        ASSERT_EQ(w.errors.size(), 1u);
        EXPECT_NE(w.errors[0].find(c.error), std::string::npos) << w.errors[0];
        EXPECT_EQ(w.damaged.size(), c.damaged ? 1u : 0u);
        EXPECT_EQ(state(), before);
        EXPECT_TRUE(w.Action(WindowAction::Compact)->isEnabled());
        EXPECT_EQ(w.Editor()->text(), "y\n");
    }
    reader->Close();
    EXPECT_EQ(Stored().size(), 5u);
}

// A library made here reaches its own file once the window has been idle for a few seconds; until
// then its write-ahead log holds it. A crash before that leaves an empty file and the log beside
// it, and Open brings the library back from them.
TEST_F(WindowLibraryTest, ALibraryACrashLeftInItsLogOpens) {
    const std::string made = temp.File("made.vbm");
    w.fileNames = {made};
    w.Action(WindowAction::NewLibrary)->trigger();
    w.Action(WindowAction::NewSnippet)->trigger();
    w.Editor()->insert(QStringLiteral("kept"));
    w.Action(WindowAction::SaveSnippet)->trigger();
    ASSERT_TRUE(w.errors.empty()) << w.errors.front();

    // What the crash leaves on disk: both files as they are now (every save syncs the log).
    const std::string crashed = temp.File("crashed.vbm");
    WriteHostFile(crashed, ReadHostFile(made));
    WriteHostFile(crashed + "-log", ReadHostFile(made + "-log"));
    ASSERT_EQ(ReadHostFile(crashed), "");
    w.Open(crashed);
    EXPECT_TRUE(w.errors.empty()) << w.errors.front();
    EXPECT_EQ(w.TopTexts(), QStringList{"Snippet 1"});
    EXPECT_EQ(Stored(), (Items{{"/Snippet 1", "kept\r\n"}}));
}

TEST_F(WindowLibraryTest, TheDamagedBoxIsPlainTextAndLetsTheUserGoOn) {
    OpenWith({{"/keep", "k"}});
    const std::string damaged = temp.File("<b>damaged<b>.vbm");
    WriteHostFile(damaged, std::string("QzStructuredStorage file\r\n\x1a", 28) + std::string(100, '\0'));
    w.realDamaged = true;
    bool seen = false;
    QTimer::singleShot(0, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        ASSERT_NE(box, nullptr);
        seen = true;
        EXPECT_EQ(box->textFormat(), Qt::PlainText);
        EXPECT_TRUE(box->text().startsWith(QString::fromStdString(damaged + " is damaged: ")));
        EXPECT_EQ(box->icon(), QMessageBox::Critical);
        for (QAbstractButton* b : box->buttons())
            if (b->text() == "&Continue") b->click();
    });
    w.Open(damaged);
    EXPECT_TRUE(seen) << (w.errors.empty() ? "" : w.errors.front());
    EXPECT_TRUE(w.isVisible());
    EXPECT_EQ(w.TopTexts(), QStringList{"keep"});
}

// ---- Move ---------------------------------------------------------------------------------------

TEST_F(WindowLibraryTest, DropMovesTheEntryInLibraryAndTreeWithoutRebuilding) {
    OpenWith({{"/A/sub/x", "1"}, {"/B/", ""}, {"/s", "2"}, {"/B2/s", "3"}});
    w.Item("A")->setExpanded(true);
    w.Item("A/sub")->setExpanded(true);
    QTreeWidgetItem* const a = w.Item("A");
    w.ClickItem("s");
    w.Editor()->setFocus();
    QTest::keyClicks(w.Editor(), "pending ");

    Drop("s", Onto("B"));
    EXPECT_TRUE(w.errors.empty());
    EXPECT_EQ(Stored()["/B/s"], "pending 2\r\n");  // the pending text went first
    EXPECT_EQ(w.Tree()->currentItem(), w.Item("B/s"));
    EXPECT_EQ(w.Item("A"), a);  // not rebuilt: the other nodes are the same, as they were
    EXPECT_TRUE(a->isExpanded());
    EXPECT_TRUE(w.Item("A/sub")->isExpanded());
    EXPECT_EQ(w.TreePaths(), Keys(Stored()));

    // A folder into its own subtree, or onto a name the target has: refused, nothing moved.
    w.ClickItem("A");
    const Items before = Stored();
    Drop("A", Onto("A/sub"));
    ASSERT_EQ(w.errors.size(), 1u);
    EXPECT_EQ(w.errors[0], "Folder A cannot be moved into itself");
    w.ClickItem("B/s");
    Drop("B/s", Onto("B2"));
    ASSERT_EQ(w.errors.size(), 2u);
    EXPECT_EQ(w.errors[1], "Destination object /B2/s already exists");
    EXPECT_EQ(Stored(), before);
    EXPECT_EQ(w.TreePaths(), Keys(Stored()));

    // A folder keeps its expansion; empty space is the top level.
    w.ClickItem("A/sub");
    Drop("A/sub", Onto("B"));
    EXPECT_TRUE(w.Item("B/sub")->isExpanded());
    EXPECT_EQ(w.Tree()->currentItem(), w.Item("B/sub"));
    w.Item("A")->setExpanded(false);
    w.Item("B2")->setExpanded(false);
    Drop("B/sub", EmptySpace());
    EXPECT_EQ(w.TopTexts(), (QStringList{"A", "B", "B2", "sub"}));
    EXPECT_EQ(w.Tree()->currentItem(), w.Item("sub"));
    EXPECT_EQ(Stored()["/sub/x"], "1");
    EXPECT_EQ(w.TreePaths(), Keys(Stored()));
    EXPECT_EQ(w.errors.size(), 2u);
}

// A drag starts only once the mouse has moved far enough with the button held, and Escape ends it
// with nothing moved; a real drag, as the mouse makes it.
TEST_F(WindowLibraryTest, AClickNeverDragsAndEscapeCancelsADrag) {
    OpenWith({{"/B/", ""}, {"/s", "2"}});
    int drags = 0;
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, [&] {
        if (!w.Tree()->findChild<QDrag*>()) return;
        ++drags;
        QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : w.Tree(), Qt::Key_Escape);
    });
    watch.start(10);
    QWidget* viewport = w.Tree()->viewport();
    const QPoint from = Onto("s");
    QTest::mousePress(viewport, Qt::LeftButton, {}, from);
    QTest::mouseMove(viewport, from + QPoint(0, 1));
    QTest::mouseRelease(viewport, Qt::LeftButton, {}, from + QPoint(0, 1));
    QTest::qWait(50);
    EXPECT_EQ(drags, 0);
    EXPECT_EQ(w.Tree()->currentItem(), w.Item("s"));  // the press selected it

    QTest::mousePress(viewport, Qt::LeftButton, {}, from);
    const int distance = QApplication::startDragDistance() + 5;
    QTimer::singleShot(0, [&] { QTest::mouseMove(viewport, Onto("B")); });
    QTest::mouseMove(viewport, from + QPoint(distance, -distance));
    QTest::qWait(50);
    watch.stop();
    if (drags == 0) GTEST_SKIP() << "this platform starts no drag from synthetic mouse input";
    EXPECT_EQ(drags, 1);
    EXPECT_EQ(Stored(), (Items{{"/B/", ""}, {"/s", "2"}}));
    EXPECT_EQ(w.TreePaths(), Keys(Stored()));
    EXPECT_TRUE(w.errors.empty());
}

TEST_F(WindowLibraryTest, MoveToFromTheEditMenu) {
    OpenWith({{"/A/x", "1"}, {"/B/C/", ""}});
    w.ClickItem("A/x");
    EXPECT_TRUE(w.Action(WindowAction::MoveTo)->isEnabled());
    w.targetFolders = {"B/C"};
    w.Action(WindowAction::MoveTo)->trigger();
    EXPECT_EQ(w.Tree()->currentItem(), w.Item("B/C/x"));
    w.targetFolders = {""};
    w.Action(WindowAction::MoveTo)->trigger();
    EXPECT_EQ(w.Tree()->currentItem(), w.Item("x"));
    EXPECT_EQ(Stored(), (Items{{"/A/", ""}, {"/B/", ""}, {"/B/C/", ""}, {"/x", "1"}}));
    EXPECT_TRUE(w.errors.empty());

    // The dialog offers the top level and every folder but the moving one's own subtree.
    w.realDialogs = true;
    w.ClickItem("B");
    bool seen = false;
    QTimer::singleShot(0, [&] {
        auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
        ASSERT_NE(dialog, nullptr);
        seen = true;
        auto* folders = dialog->findChild<QTreeWidget*>();
        ASSERT_NE(folders, nullptr);
        QStringList offered;
        for (QTreeWidgetItemIterator it(folders); *it; ++it) offered << (*it)->text(0);
        EXPECT_EQ(offered, (QStringList{"(Top level)", "A"}));
        folders->setCurrentItem(folders->topLevelItem(0)->child(0));
        dialog->accept();
    });
    w.Action(WindowAction::MoveTo)->trigger();
    EXPECT_TRUE(seen);
    EXPECT_EQ(w.Tree()->currentItem(), w.Item("A/B"));
    EXPECT_EQ(Stored(), (Items{{"/A/", ""}, {"/A/B/", ""}, {"/A/B/C/", ""}, {"/x", "1"}}));
}

}  // namespace
