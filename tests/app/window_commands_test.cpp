// The window's commands through the real widgets: the confirmation and error boxes, in-place
// rename, import and compact from the menu.

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QStatusBar>
#include <QTimer>
#include <QTreeWidget>
#include <atomic>
#include <chrono>
#include <functional>
#include <limits>
#include <thread>

#include "platform/exceptions.h"
#include "platform/file_system.h"
#include "storage/storage.h"
#include "tests/app/library_files.h"
#include "tests/app/test_window.h"
#include "tests/support/forwarding_file_system.h"

namespace {

using Items = std::map<std::string, std::string>;

// Answers the next modal message box once it is up: checks run on it, then it is closed by
// pressing the button with the given text (or rejected for an empty text).
void AnswerNextBox(const std::function<void(QMessageBox*)>& check, const QString& button) {
    QTimer::singleShot(0, [check, button] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box) {
            ADD_FAILURE() << "no message box";
            return;
        }
        check(box);
        for (QAbstractButton* b : box->buttons())
            if (b->text() == button) {
                b->click();
                return;
            }
        box->reject();
    });
}

class WindowCommandsTest : public testing::Test {
protected:
    void SetUp() override { w.ShowActive(); }
    void OpenWith(const Items& items) {
        WriteLibrary(file, items);
        w.Open(file);
        ASSERT_TRUE(w.errors.empty()) << w.errors.front();
    }
    Items Stored() { return ReadItems(w.Logic().CurrentStorage()); }
    QAction* MenuEntry(QMenu* menu, const QString& name) {
        for (QAction* action : menu->actions())
            if (action->objectName() == name) return action;
        return nullptr;
    }

    TempFolder temp;
    std::string file = temp.File("lib.vbm");
    TestWindow w;
};

TEST_F(WindowCommandsTest, DeleteConfirmationAnsweredEachWay) {
    OpenWith({{"/<i>F/s", "x"}, {"/t", "y"}});
    w.realConfirm = true;
    w.ClickItem("<i>F");
    const Items before = Stored();
    for (const QString& answer : {QString("&No"), QString("Cancel"), QString()}) {
        AnswerNextBox(
            [](QMessageBox* box) {
                EXPECT_EQ(box->windowTitle(), "Delete Folder");
                EXPECT_EQ(box->text(), "Are you sure you want to delete <i>F?");
                EXPECT_EQ(box->textFormat(), Qt::PlainText);  // a name is never markup
                EXPECT_EQ(box->icon(), QMessageBox::Question);
                EXPECT_EQ(box->standardButtons(), QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel);
            },
            answer);
        w.Action(WindowAction::Delete)->trigger();
        EXPECT_EQ(Stored(), before);
        EXPECT_EQ(w.Tree()->currentItem(), w.Item("<i>F"));
    }
    AnswerNextBox([](QMessageBox* box) { EXPECT_EQ(box->windowTitle(), "Delete Folder"); }, "&Yes");
    w.Action(WindowAction::Delete)->trigger();
    EXPECT_EQ(Stored(), (Items{{"/t", "y"}}));
    EXPECT_EQ(w.TopTexts(), QStringList{"t"});
    EXPECT_EQ(w.Tree()->currentItem(), w.Item("t"));  // the first node passes to the one below
    EXPECT_TRUE(w.errors.empty());
}

TEST_F(WindowCommandsTest, ErrorBoxShowsPlainTextWithAFullStopAndLetsTheUserGoOn) {
    EXPECT_EQ(MainWindow::ErrorText("File /a doesn't exist."), "File /a doesn't exist.");
    EXPECT_EQ(MainWindow::ErrorText("Unable to find unique Name"), "Unable to find unique Name.");
    w.realErrors = true;
    bool seen = false;
    AnswerNextBox(
        [&seen](QMessageBox* box) {
            seen = true;
            EXPECT_EQ(box->textFormat(), Qt::PlainText);
            EXPECT_TRUE(box->text().startsWith("No library is open"));
            EXPECT_TRUE(box->text().endsWith("."));
            EXPECT_EQ(box->buttons().size(), 2);  // go on, or end the program
        },
        "&Continue");
    w.Action(WindowAction::NewFolder)->trigger();
    EXPECT_TRUE(seen);
    EXPECT_TRUE(w.isVisible());
}

TEST_F(WindowCommandsTest, RenameThroughTheTreeEditor) {
    OpenWith({{"/abc", "1"}, {"/m", "2"}, {"/sib/", ""}});
    w.ClickItem("abc");
    w.Tree()->setFocus();
    auto rename = [&](const QString& text) {
        QLineEdit* field = w.StartRename(text);
        ASSERT_NE(field, nullptr);
        QTest::keyClick(field, Qt::Key_Return);
        Settle();
    };
    // Keys typed in the rename field edit the field: Undo there is the field's, not the snippet's.
    w.ClickItem("m");
    w.Editor()->setFocus();
    QTest::keyClicks(w.Editor(), "edit");
    w.Tree()->setFocus();
    QTest::keyClick(w.Tree(), Qt::Key_F2);
    auto* field = w.Tree()->findChild<QLineEdit*>();
    ASSERT_NE(field, nullptr);
    QTest::keyClicks(field, "Q");
    QTest::keyClick(field, Qt::Key_Z, Qt::ControlModifier);
    EXPECT_EQ(field->text(), "m");
    EXPECT_EQ(w.Editor()->text(), "edit2\n");
    QTest::keyClick(field, Qt::Key_Escape);
    Settle();
    w.ClickItem("abc");
    w.Tree()->setFocus();

    rename("zz<b>");
    EXPECT_TRUE(w.errors.empty());
    EXPECT_EQ(Stored(), (Items{{"/zz<b>", "1"}, {"/m", "edit2\r\n"}, {"/sib/", ""}}));
    EXPECT_EQ(w.TopTexts(), (QStringList{"m", "sib", "zz<b>"}));  // moved into sorted place
    EXPECT_EQ(w.Tree()->currentItem(), w.Item("zz<b>"));

    rename("SIB");  // the name of a sibling folder
    ASSERT_EQ(w.errors.size(), 1u);
    EXPECT_EQ(w.errors[0], "Destination object /SIB already exists");
    EXPECT_EQ(w.Tree()->currentItem()->text(0), "zz<b>");

    rename("ZZ<B>");  // letter case only
    EXPECT_EQ(w.Tree()->currentItem()->text(0), "ZZ<B>");
    EXPECT_EQ(Stored().count("/ZZ<B>"), 1u);
}

// A name still being typed when Delete is given is committed while the question is up (the field
// loses the focus to the box); the item deleted is the one the library holds by then.
TEST_F(WindowCommandsTest, DeleteGivenDuringARenameDeletesTheRenamedItem) {
    struct Case {
        const char* typed;
        Items after;
    } const cases[] = {
        {"b", {{"/m", "2"}}},
        {"F/b", {{"/m", "2"}, {"/F/", ""}}},  // moved into a new folder, which stays
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.typed);
        WriteLibrary(file, {{"/a", "1"}, {"/m", "2"}});
        TestWindow window;
        window.ShowActive();
        window.Open(file);
        window.ClickItem("a");
        ASSERT_NE(window.StartRename(c.typed), nullptr);
        window.realConfirm = true;
        // The user takes a moment to answer.
        AnswerNextBox([](QMessageBox*) { QTest::qWait(50); }, "&Yes");
        window.Action(WindowAction::Delete)->trigger();
        Settle();
        EXPECT_TRUE(window.errors.empty()) << window.errors.front();
        const Items stored = ReadItems(window.Logic().CurrentStorage());
        EXPECT_EQ(stored, c.after);
        std::set<std::string> paths;
        for (const auto& item : stored) paths.insert(item.first);
        EXPECT_EQ(window.TreePaths(), paths);
    }
}

// A name still being typed when Compact starts is committed as the window turns busy, and goes to
// the library once the compaction has ended.
TEST_F(WindowCommandsTest, ARenameCommittedAsCompactStartsIsCarriedOutAfterIt) {
    OpenWith({{"/a", "1"}, {"/m", "2"}});
    w.ClickItem("a");
    ASSERT_NE(w.StartRename("b"), nullptr);
    w.Action(WindowAction::Compact)->trigger();
    // The rename waits for the window to be free again.
    for (int i = 0; i < 500 && w.TopTexts().contains("a"); ++i) QTest::qWait(10);
    EXPECT_TRUE(w.errors.empty()) << w.errors.front();
    EXPECT_EQ(Stored(), (Items{{"/b", "1"}, {"/m", "2"}}));
    EXPECT_EQ(w.TopTexts(), (QStringList{"b", "m"}));
}

TEST_F(WindowCommandsTest, ImportAndCompactFromTheMenu) {
    OpenWith({{"/mine", "m"}});
    const std::string other = temp.File("Old Lib.fs");
    WriteLibrary(other, {{"/f/s", std::string(300000, 'x')}, {"/t", "t"}});
    w.fileNames = {other};
    MenuEntry(w.FileMenu(), "actFileImport")->trigger();
    EXPECT_TRUE(w.errors.empty());
    EXPECT_EQ(Stored()["/Old Lib/f/s"].size(), 300000u);
    EXPECT_NE(w.Item("Old Lib/t"), nullptr);
    EXPECT_TRUE(w.isEnabled());
    EXPECT_EQ(QApplication::overrideCursor(), nullptr);

    // A failed import restores the window as well.
    w.fileNames = {other};
    MenuEntry(w.FileMenu(), "actFileImport")->trigger();
    ASSERT_EQ(w.errors.size(), 1u);
    EXPECT_EQ(w.errors[0], "Folder /Old Lib already exists in code library");
    EXPECT_TRUE(w.isEnabled());
    EXPECT_EQ(QApplication::overrideCursor(), nullptr);

    w.ClickItem("mine");
    w.Logic().CurrentStorage().Delete("/Old Lib");
    const int64_t before = w.Logic().CurrentStorage().StorageSize();
    MenuEntry(w.FileMenu(), "miCompact")->trigger();
    ASSERT_EQ(w.errors.size(), 1u) << "compaction: " << w.errors.back();
    EXPECT_LT(w.Logic().CurrentStorage().StorageSize(), before);
    EXPECT_EQ(Stored(), (Items{{"/mine", "m"}}));
    EXPECT_EQ(w.Tree()->currentItem(), w.Item("mine"));
    EXPECT_TRUE(w.isEnabled());
}

// A long operation disables the window and shows the busy cursor and moving progress while it runs,
// and gives everything back, also when it fails.
TEST_F(WindowCommandsTest, LongOperationsShowProgressAndRestoreTheWindow) {
    auto* label = w.statusBar()->findChild<QLabel*>();
    ASSERT_NE(label, nullptr);
    for (const bool fail : {false, true}) {
        bool sawBusy = false;
        QString sawText;
        QTimer probe;
        QObject::connect(&probe, &QTimer::timeout, [&] {
            if (!label->isVisible()) return;
            sawBusy = !w.isEnabled() && BusyCursorShown();
            sawText = label->text();
        });
        probe.start(20);
        const std::string error = [&]() -> std::string {
            try {
                w.RunBusy("Importing", [fail](Progress& progress) {
                    progress.items = 3;
                    progress.bytes = 4096;
                    std::this_thread::sleep_for(std::chrono::milliseconds(300));
                    if (fail) throw std::runtime_error("half-way");
                });
            } catch (const std::exception& e) {
                return e.what();
            }
            return "";
        }();
        probe.stop();
        EXPECT_EQ(error, fail ? "half-way" : "");
        EXPECT_TRUE(sawBusy);
        EXPECT_EQ(sawText, "Importing: 3 items, 4 KB");
        EXPECT_TRUE(w.isEnabled());
        EXPECT_EQ(QApplication::overrideCursor(), nullptr);
        EXPECT_FALSE(label->isVisible());
    }
}

// The window turns busy while a long operation runs, which takes the keyboard focus away; once it
// has ended, what the user types goes where it went before: into the snippet, or to the tree.
TEST_F(WindowCommandsTest, ALongOperationGivesTheKeyboardFocusBack) {
    OpenWith({{"/A", "a"}, {"/B", "b"}});
    const std::string other = temp.File("other.vbm");
    WriteLibrary(other, {{"/t", "t"}});
    w.ClickItem("A");
    for (QWidget* focused : {static_cast<QWidget*>(w.Editor()), static_cast<QWidget*>(w.Tree())}) {
        SCOPED_TRACE(focused->objectName().toStdString());
        for (const char* entry : {"miCompact", "actFileImport"}) {
            SCOPED_TRACE(entry);
            focused->setFocus();
            Settle();
            w.fileNames = {other};
            MenuEntry(w.FileMenu(), entry)->trigger();
            Settle();
            EXPECT_EQ(QApplication::focusWidget(), focused);
            w.Logic().CurrentStorage().Delete("/other/");
        }
    }
    w.ClickItem("A");
    w.Editor()->setFocus();
    MenuEntry(w.FileMenu(), "miCompact")->trigger();
    Settle();
    QTest::keyClicks(nullptr, "x");  // to whatever has the focus
    EXPECT_EQ(w.Editor()->text(), "xa\n");
    EXPECT_TRUE(w.errors.empty()) << w.errors.front();
}

// The host's file system, except that once `full` is set every write beyond `room` bytes fails (a
// disk filling up while a long operation runs). With `only` set, only writes to that file fill the
// disk; after `refusals` refused writes the disk takes writes again (space freed meanwhile).
class FillingFileSystem final : public vbm::test_support::ForwardingFileSystem {
public:
    std::atomic<bool> full{false};
    std::atomic<int64_t> room{0};
    std::string only;
    std::atomic<int> refusals{std::numeric_limits<int>::max()};

    std::unique_ptr<vbm::platform::File> Open(const std::string& path,
                                              const vbm::platform::FileOpenRequest& request) override {
        return std::make_unique<Filling>(inner_.Open(path, request), *this);
    }

private:
    class Filling final : public vbm::test_support::ForwardingFile {
    public:
        Filling(std::unique_ptr<File> file, FillingFileSystem& fs) : ForwardingFile(std::move(file)), fs_(fs) {}
        void WriteAt(std::span<const vbm::platform::ByteSpan> pieces, int64_t offset) override {
            int64_t bytes = 0;
            for (const auto& piece : pieces) bytes += static_cast<int64_t>(piece.size());
            if (fs_.full && (fs_.only.empty() || Name() == fs_.only) && fs_.room.fetch_sub(bytes) < bytes &&
                fs_.refusals.fetch_sub(1) > 0)
                throw vbm::platform::WriteError();
            inner_->WriteAt(pieces, offset);
        }

    private:
        FillingFileSystem& fs_;
    };
};

// An import that fails part-way and cannot take back what it copied (the disk filled up) leaves
// the window showing what the library holds: the folders that stay are in the tree.
TEST(WindowImportFailure, WhatAFailedImportLeftIsShown) {
    TempFolder temp;
    const std::string file = temp.File("lib.vbm");
    const std::string other = temp.File("Old Lib.fs");
    WriteLibrary(file, {{"/mine", "m"}});
    WriteLibrary(other, {{"/f/s", std::string(300000, 'x')}, {"/t", "t"}});
    FillingFileSystem fs;
    TestWindow w{[&fs] {
        vbm::storage::StorageOptions options;
        options.durability = vbm::storage::Durability::Full;
        options.fileSystem = &fs;
        return vbm::storage::CreateStorage(options);
    }};
    w.ShowActive();
    w.Open(file);
    w.ClickItem("mine");
    ASSERT_TRUE(w.errors.empty()) << w.errors.front();
    // Room for the first folders, not for the snippet copied next nor for removing them again.
    fs.room = 64 * 1024;
    fs.full = true;
    w.fileNames = {other};
    w.Action(WindowAction::ImportLibrary)->trigger();
    fs.full = false;
    ASSERT_EQ(w.errors.size(), 1u);
    EXPECT_NE(w.errors[0].find("what was copied stays in"), std::string::npos) << w.errors[0];
    EXPECT_TRUE(w.isEnabled());
    EXPECT_EQ(QApplication::overrideCursor(), nullptr);
    std::set<std::string> held;
    for (const auto& item : ReadItems(w.Logic().CurrentStorage())) held.insert(item.first);
    EXPECT_TRUE(held.count("/Old Lib/"));
    EXPECT_EQ(w.TreePaths(), held);
}

// A compaction whose copy-back over the library file fails part-way leaves the library to be
// completed from its write-ahead log at the next open. The window opens it again at once and shows
// it as it now is, with the same snippet selected; when that open fails too, it shows no library,
// never the tree of a library it can no longer read.
TEST(WindowCompactFailure, ALibraryLeftHalfCopiedIsOpenedAgain) {
    struct Case {
        const char* what;
        int refusals;
        bool reopens;
    } const cases[] = {
        {"the disk refuses the copy-back and its second try", 2, true},
        {"the disk keeps refusing", std::numeric_limits<int>::max(), false},
    };
    const auto run = [](const Case& c) {
        TempFolder temp;
        const std::string file = temp.File("lib.vbm");
        const Items items = {{"/big", std::string(1536 * 1024, 'b')}, {"/f/", ""}, {"/f/mine", "m\n"}, {"/t", "t\n"}};
        WriteLibrary(file, items);
        FillingFileSystem fs;
        TestWindow w{[&fs] {
            vbm::storage::StorageOptions options;
            options.fileSystem = &fs;
            return vbm::storage::CreateStorage(options);
        }};
        w.ShowActive();
        w.Open(file);
        w.ClickItem("f/mine");
        ASSERT_TRUE(w.errors.empty()) << w.errors.front();
        // The first megabyte of the compacted library reaches the library file, then no more.
        fs.only = file;
        fs.room = 1 << 20;
        fs.refusals = c.refusals;
        fs.full = true;
        w.Action(WindowAction::Compact)->trigger();
        ASSERT_EQ(w.errors.size(), 1u);
        EXPECT_NE(w.errors[0].find("it is completed when the library is opened again"), std::string::npos)
            << w.errors[0];
        EXPECT_TRUE(w.isEnabled());
        EXPECT_EQ(QApplication::overrideCursor(), nullptr);
        if (c.reopens) {
            EXPECT_EQ(w.TreePaths(), (std::set<std::string>{"/big", "/f/", "/f/mine", "/t"}));
            EXPECT_EQ(w.Tree()->currentItem(), w.Item("f/mine"));
            EXPECT_EQ(w.Editor()->text(), "m\n");
            EXPECT_FALSE(w.Editor()->isReadOnly());
            w.ClickItem("t");
            ASSERT_EQ(w.errors.size(), 1u) << w.errors.back();
            EXPECT_EQ(w.Editor()->text(), "t\n");
            EXPECT_EQ(ReadItems(w.Logic().CurrentStorage()), items);
        } else {
            EXPECT_FALSE(w.Logic().IsAttached());
            EXPECT_TRUE(w.TreePaths().empty());
            EXPECT_FALSE(w.Action(WindowAction::Compact)->isEnabled());
            EXPECT_TRUE(w.Editor()->isReadOnly());
            // Nothing is lost: the next open completes the compaction.
            fs.full = false;
            w.Open(file);
            ASSERT_EQ(w.errors.size(), 1u) << w.errors.back();
            EXPECT_EQ(ReadItems(w.Logic().CurrentStorage()), items);
            EXPECT_EQ(w.TreePaths(), (std::set<std::string>{"/big", "/f/", "/f/mine", "/t"}));
        }
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        run(c);
    }
}

// Steps that change the tree of a large library take a while on the interface thread: each shows
// the busy cursor while the tree changes and gives it back; the question before a delete is asked
// with the ordinary cursor.
TEST_F(WindowCommandsTest, StepsThatChangeTheWholeTreeShowTheBusyCursor) {
    BusyCursorProbe probe;
    const auto record = [&] { probe.Record(); };
    QAbstractItemModel* model = w.Tree()->model();
    QObject::connect(model, &QAbstractItemModel::rowsInserted, &probe, record);
    QObject::connect(model, &QAbstractItemModel::rowsAboutToBeRemoved, &probe, record);
    QObject::connect(model, &QAbstractItemModel::modelAboutToBeReset, &probe, record);
    QObject::connect(w.Tree(), &QTreeWidget::itemExpanded, &probe, record);
    QObject::connect(w.Tree(), &QTreeWidget::itemCollapsed, &probe, record);
    WriteLibrary(file, {{"/A/B/s", "s"}, {"/A/t", "t"}, {"/c", "c"}});
    const std::string other = temp.File("Other.vbm");
    WriteLibrary(other, {{"/o", "o"}});

    struct Case {
        const char* what;
        std::function<void()> run;
    } const cases[] = {
        {"Open", [&] { w.Open(file); }},
        {"Expand All", [&] { w.Action(WindowAction::ExpandAll)->trigger(); }},
        {"Collapse All", [&] { w.Action(WindowAction::CollapseAll)->trigger(); }},
        {"Import",
         [&] {
             w.fileNames = {other};
             w.Action(WindowAction::ImportLibrary)->trigger();
         }},
        {"Delete",
         [&] {
             w.Tree()->setCurrentItem(w.Item("A"));
             w.realConfirm = true;
             AnswerNextBox(
                 [](QMessageBox*) {
                     EXPECT_TRUE(!QApplication::overrideCursor() ||
                                 QApplication::overrideCursor()->shape() == Qt::ArrowCursor);
                 },
                 "&Yes");
             w.Action(WindowAction::Delete)->trigger();
             w.realConfirm = false;
         }},
        {"New Library",
         [&] {
             w.fileNames = {temp.File("new.vbm")};
             w.Action(WindowAction::NewLibrary)->trigger();
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        probe.Reset();
        c.run();
        EXPECT_TRUE(w.errors.empty()) << w.errors.front();
        EXPECT_TRUE(probe.seen);
        EXPECT_TRUE(probe.allBusy);
        EXPECT_EQ(QApplication::overrideCursor(), nullptr);
    }
    EXPECT_TRUE(w.TreePaths().empty());
}

TEST_F(WindowCommandsTest, NewItemsFromTheMenuAreSelectedLast) {
    OpenWith({{"/A/s", "x"}, {"/B/", ""}});
    w.ClickItem("A/s");
    w.NewMenu()->actions().at(0)->trigger();  // Folder
    w.NewMenu()->actions().at(2)->trigger();  // Snippet
    EXPECT_TRUE(w.errors.empty());
    EXPECT_EQ(w.Tree()->currentItem(), w.Item("A/Folder 1/Snippet 1"));
    EXPECT_EQ(w.Editor()->text(), "");
    EXPECT_FALSE(w.Editor()->isReadOnly());
    w.NewMenu()->actions().at(1)->trigger();  // Root Folder
    EXPECT_EQ(w.TopTexts(), (QStringList{"A", "B", "Folder 1"}));
    EXPECT_EQ(Stored().count("/A/Folder 1/Snippet 1"), 1u);
}

}  // namespace
