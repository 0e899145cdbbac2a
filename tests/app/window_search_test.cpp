// Find in Library through the real widgets: the panel under the tree, results as they come, and a
// result taking the tree and the editor to its match.

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QLineEdit>
#include <QStatusBar>
#include <QTreeWidget>
#include <functional>

#include "app/search_panel_logic.h"
#include "app/search_panel_widget.h"
#include "tests/app/library_files.h"
#include "tests/app/test_window.h"

namespace {

using Items = std::map<std::string, std::string>;

// Each test gets its own temporary folder and a window that already has a three-snippet library
// open. The snippets use CRLF line ends, so a match's line and column in the editor count lines
// without the carriage returns.
class WindowSearchTest : public testing::Test {
protected:
    // If the open reports any error, the assertion stops the test here, before any test body runs
    // against a window with no library.
    void SetUp() override {
        w.ShowActive();
        WriteLibrary(file, {{"/A", "a1\r\na2\r\n"}, {"/C", "needle"}, {"/F/B", "x\r\nfind the needle here\r\n"}});
        w.Open(file);
        ASSERT_TRUE(w.errors.empty()) << w.errors.front();
    }
    // Waits (on events, not on a clock reading) until the search has ended.
    bool SearchEnds() {
        // Waits until the search has stopped and the status bar shows its final message rather
        // than "Searching..." or nothing. It gives up after 5000 ms and returns false, so callers
        // wrap it in ASSERT_TRUE.
        return QTest::qWaitFor([this] { return !w.Search().Running() && !w.statusBar()->currentMessage().isEmpty() &&
                                               w.statusBar()->currentMessage() != "Searching..."; },
                               5000);
    }
    // Collects only the top-level result rows flagged with GroupRole, the snippet headings, and
    // skips any other row.
    QStringList Groups() {
        QStringList texts;
        for (int i = 0; i < w.SearchPanel()->Results()->topLevelItemCount(); ++i)
            if (QTreeWidgetItem* row = w.SearchPanel()->Results()->topLevelItem(i);
                row->data(0, SearchPanelWidget::GroupRole).toBool())
                texts << row->text(0);
        return texts;
    }
    // Reads what storage holds, not what the editor shows, so it tells whether a pending edit has
    // been saved.
    Items Stored() { return ReadItems(w.Logic().CurrentStorage()); }

    // temp is declared before file because members initialize in declaration order and file's
    // initializer calls temp.File.
    TempFolder temp;
    std::string file = temp.File("lib.vbm");
    TestWindow w;
};

// The steps run in order and each depends on the selection and results the previous one left.
TEST_F(WindowSearchTest, CtrlShiftFSearchesAndAResultTakesTheTreeAndEditorToItsMatch) {
    // A pending edit of the open snippet: searched as it stands, saved once another is selected.
    w.ClickItem("A");
    // Typing "needle " at the start of /A leaves it unsaved, yet the search still finds it there,
    // so /A becomes a third group.
    w.Editor()->setCursorPosition(0, 0);
    w.Editor()->setFocus();
    QTest::keyClicks(w.Editor(), "needle ");

    // Ctrl+Shift+F shows the panel and puts focus in its query field; typing there starts the
    // search.
    QTest::keyClick(&w, Qt::Key_F, Qt::ControlModifier | Qt::ShiftModifier);
    ASSERT_TRUE(w.SearchPanel()->isVisible());
    EXPECT_TRUE(w.SearchPanel()->QueryField()->hasFocus());
    QTest::keyClicks(w.SearchPanel()->QueryField(), "needle");
    ASSERT_TRUE(SearchEnds());
    EXPECT_EQ(Groups(), (QStringList{"/A", "/C", "/F/B"}));  // the tree's order
    // Only the first 25 characters are compared; whatever follows the opening parenthesis is not
    // checked.
    EXPECT_EQ(w.statusBar()->currentMessage().left(25), "3 matches in 3 snippets (");
    QTreeWidgetItem* line = w.SearchPanel()->ResultItem(2, 0);
    EXPECT_EQ(line->text(0), "find the needle here");
    EXPECT_EQ(line->data(0, SearchPanelWidget::LineRole).toInt(), 2);
    EXPECT_EQ(line->data(0, SearchPanelWidget::MatchBeginRole).toInt(), 9);
    EXPECT_EQ(line->data(0, SearchPanelWidget::MatchEndRole).toInt(), 15);

    // Enter on a result.
    w.SearchPanel()->Results()->setFocus();
    w.SearchPanel()->Results()->setCurrentItem(line);
    QTest::keyClick(w.SearchPanel()->Results(), Qt::Key_Return);
    EXPECT_TRUE(w.errors.empty()) << w.errors.front();
    EXPECT_EQ(w.Tree()->currentItem(), w.Item("F/B"));
    // Going to /F/B moved the selection away from /A, and that saved /A's pending edit with the
    // typed prefix.
    EXPECT_EQ(Stored()["/A"], "needle a1\r\na2\r\n");
    int lineFrom = 0, indexFrom = 0, lineTo = 0, indexTo = 0;
    w.Editor()->getSelection(&lineFrom, &indexFrom, &lineTo, &indexTo);
    EXPECT_EQ((std::vector<int>{lineFrom, indexFrom, lineTo, indexTo}), (std::vector<int>{1, 9, 1, 15}));
    EXPECT_EQ(w.Editor()->selectedText(), "needle");

    // F3 goes on round the end, to the first result.
    QTest::keyClick(&w, Qt::Key_F3);
    EXPECT_EQ(w.Tree()->currentItem(), w.Item("A"));
    EXPECT_EQ(w.Editor()->selectedText(), "needle");
    EXPECT_EQ(w.SearchPanel()->Results()->currentItem(), w.SearchPanel()->ResultItem(0, 0));
    QTest::keyClick(&w, Qt::Key_F3, Qt::ShiftModifier);
    EXPECT_EQ(w.Tree()->currentItem(), w.Item("F/B"));

    // Ctrl+F: the same query in the open snippet, from the caret on.
    w.Editor()->setCursorPosition(0, 0);
    QTest::keyClick(&w, Qt::Key_F, Qt::ControlModifier);
    w.Editor()->getSelection(&lineFrom, &indexFrom, &lineTo, &indexTo);
    EXPECT_EQ((std::vector<int>{lineFrom, indexFrom, lineTo, indexTo}), (std::vector<int>{1, 9, 1, 15}));

    // Escape in the panel closes it.
    w.SearchPanel()->QueryField()->setFocus();
    QTest::keyClick(w.SearchPanel()->QueryField(), Qt::Key_Escape);
    EXPECT_FALSE(w.SearchPanel()->isVisible());
    EXPECT_TRUE(w.errors.empty());
}

// A result may load a snippet of tens of megabytes: the busy cursor shows while it is loaded.
TEST_F(WindowSearchTest, GoingToAResultInAnotherSnippetShowsTheBusyCursor) {
    QTest::keyClick(&w, Qt::Key_F, Qt::ControlModifier | Qt::ShiftModifier);
    QTest::keyClicks(w.SearchPanel()->QueryField(), "needle");
    ASSERT_TRUE(SearchEnds());
    // The probe notes, on each textChanged of the editor, whether the busy cursor was showing at
    // that moment.
    BusyCursorProbe probe;
    QObject::connect(w.Editor(), &QsciScintilla::textChanged, &probe, [&] { probe.Record(); });
    struct Case {
        const char* what;
        std::function<void()> run;
        const char* shown;
    } const cases[] = {
        {"Enter",
         [&] {
             w.SearchPanel()->Results()->setFocus();
             w.SearchPanel()->Results()->setCurrentItem(w.SearchPanel()->ResultItem(1, 0));
             QTest::keyClick(w.SearchPanel()->Results(), Qt::Key_Return);
         },
         "F/B"},
        {"F3", [&] { QTest::keyClick(&w, Qt::Key_F3); }, "C"},
        {"Shift+F3", [&] { QTest::keyClick(&w, Qt::Key_F3, Qt::ShiftModifier); }, "F/B"},
    };
    // No edit is pending here, so the groups are /C and /F/B. Each case moves to the other
    // snippet, so the text always changes and the probe sees it: Enter on /F/B, F3 wrapping to /C,
    // then Shift+F3 back to /F/B.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        probe.Reset();
        c.run();
        EXPECT_EQ(w.Tree()->currentItem(), w.Item(c.shown));
        EXPECT_TRUE(probe.seen);
        EXPECT_TRUE(probe.allBusy);
        // Once the move finishes, the override cursor has been taken off again.
        EXPECT_EQ(QApplication::overrideCursor(), nullptr);
    }
    EXPECT_TRUE(w.errors.empty());
}

// Ctrl+F searches the text the editor shows also where it cannot be changed.
TEST_F(WindowSearchTest, CtrlFFindsInAReadOnlyText) {
    // The query is set while the panel is hidden; Ctrl+F uses it anyway.
    w.SearchPanel()->QueryField()->setText("e");
    struct Case {
        const char* what;
        std::function<void()> show;
    } const cases[] = {
        {"a folder selected after a snippet",
         [&] {
             // Selecting the folder after /F/B leaves /F/B's text showing in the editor, but
             // read-only.
             w.ClickItem("F/B");
             w.ClickItem("F");
         }},
        {"a snippet of a damaged library, open read-only",
         [&] {
             const std::string damaged = temp.File("damaged.vbm");
             WriteLibrary(damaged, {{"/a", std::string(3000, 'a')}, {"/b", "x\r\nfind the needle here\r\n"}});
             std::string bytes = ReadHostFile(damaged);
             // /a's chain (4, 5, 6) ends at its second block.
             bytes.replace(1024 + 4 * (5 - 2), 4, std::string(4, '\0'));
             WriteHostFile(damaged, bytes);
             w.Open(damaged);
             ASSERT_EQ(w.damaged, std::vector<std::string>{damaged});
             w.ClickItem("b");
             ASSERT_EQ(w.Tree()->currentItem(), w.Item("b"));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.show();
        ASSERT_TRUE(w.Editor()->isReadOnly());
        ASSERT_TRUE(w.Editor()->text(1).startsWith("find the needle here"));
        w.Editor()->setCursorPosition(1, 0);
        QTest::keyClick(&w, Qt::Key_F, Qt::ControlModifier);
        int lineFrom = 0, indexFrom = 0, lineTo = 0, indexTo = 0;
        w.Editor()->getSelection(&lineFrom, &indexFrom, &lineTo, &indexTo);
        // With the caret at (1, 0), the first "e" in "find the needle here" is at index 7, so the
        // selection spans 7 to 8.
        EXPECT_EQ((std::vector<int>{lineFrom, indexFrom, lineTo, indexTo}), (std::vector<int>{1, 7, 1, 8}));
    }
}

TEST_F(WindowSearchTest, ARefusedPatternIsToldInTheStatusBarAndARemovedSnippetInABox) {
    w.Action(WindowAction::FindInLibrary)->trigger();
    w.SearchPanel()->RegularExpression()->setChecked(true);
    // "(needle" has an unmatched parenthesis, so the pattern is refused. The refusal goes to the
    // status bar, with no results and no error box.
    QTest::keyClicks(w.SearchPanel()->QueryField(), "(needle");
    QTest::keyClick(w.SearchPanel()->QueryField(), Qt::Key_Return);
    EXPECT_TRUE(w.statusBar()->currentMessage().startsWith("invalid regular expression: "))
        << w.statusBar()->currentMessage().toStdString();
    EXPECT_EQ(w.SearchPanel()->Results()->topLevelItemCount(), 0);
    EXPECT_TRUE(w.errors.empty());

    // Deleting the leading "(" leaves "needle", which now searches normally.
    QTest::keyClick(w.SearchPanel()->QueryField(), Qt::Key_Home);
    QTest::keyClick(w.SearchPanel()->QueryField(), Qt::Key_Delete);
    QTest::keyClick(w.SearchPanel()->QueryField(), Qt::Key_Return);
    ASSERT_TRUE(SearchEnds());
    ASSERT_EQ(Groups(), (QStringList{"/C", "/F/B"}));
    w.ClickItem("C");
    w.answers = {ConfirmAnswer::Yes};
    w.Action(WindowAction::Delete)->trigger();
    // The /C result row still exists after /C was deleted. Activating it gives exactly one error
    // box instead of going to the snippet.
    emit w.SearchPanel()->Results()->itemActivated(w.SearchPanel()->ResultItem(0, 0), 0);
    ASSERT_EQ(w.errors.size(), 1u);
    EXPECT_EQ(w.errors[0], "The snippet /C is no longer in the library");
}

}  // namespace
