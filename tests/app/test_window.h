#pragma once
// MainWindow with its dialogs answered in code: file names and confirmations come from queues and
// errors are recorded instead of shown.

#include <QApplication>
#include <QLineEdit>
#include <QTest>
#include <QTreeWidgetItem>
#include <deque>
#include <functional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "app/library_tree_widget.h"
#include "app/main_window.h"
#include "app/snippet_editor_widget.h"

using namespace vbm::app;

class TestWindow : public MainWindow {
public:
    using MainWindow::MainWindow;
    std::deque<std::string> fileNames;
    std::deque<ConfirmAnswer> answers;
    std::vector<std::string> errors;
    bool realConfirm = false;
    bool realErrors = false;

    bool realDialogs = false;
    std::string ChooseFileName(FileDialogKind kind) override {
        if (realDialogs) return MainWindow::ChooseFileName(kind);
        if (fileNames.empty()) return {};
        std::string name = fileNames.front();
        fileNames.pop_front();
        return name;
    }
    ConfirmAnswer Confirm(const std::string& caption, const std::string& text) override {
        if (realConfirm) return MainWindow::Confirm(caption, text);
        if (answers.empty()) return ConfirmAnswer::Cancel;
        ConfirmAnswer answer = answers.front();
        answers.pop_front();
        return answer;
    }
    // Move To answers: a folder's path ("a/b"), "" for the top level; none left cancels.
    std::deque<QString> targetFolders;
    bool ChooseTargetFolder(TreeNode* node, TreeNode*& target) override {
        if (realDialogs) return MainWindow::ChooseTargetFolder(node, target);
        if (targetFolders.empty()) return false;
        const QString path = targetFolders.front();
        targetFolders.pop_front();
        target = path.isEmpty() ? nullptr : LibraryTreeWidget::ToNode(Item(path));
        return true;
    }
    // Files reported as damaged, besides their message in errors.
    std::vector<std::string> damaged;
    bool realDamaged = false;
    bool ShowDamagedLibrary(const std::string& fileName, const std::string& message) override {
        if (realDamaged) return MainWindow::ShowDamagedLibrary(fileName, message);
        damaged.push_back(fileName);
        errors.push_back(message);
        return false;
    }
    bool endOnError = false;
    bool ShowError(const std::string& message) override {
        if (realErrors) return MainWindow::ShowError(message);
        errors.push_back(message);
        return endOnError;
    }

    // Shown and active, so that focus and shortcuts behave as for a user.
    void ShowActive() {
        show();
        activateWindow();
        QApplication::setActiveWindow(this);
        (void)QTest::qWaitForWindowActive(this);
    }
    void Open(const std::string& fileName) {
        fileNames.push_back(fileName);
        Action(WindowAction::OpenLibrary)->trigger();
    }
    // "a/b" names an item by the texts on its way down.
    QTreeWidgetItem* Item(const QString& path) {
        QTreeWidgetItem* item = Tree()->invisibleRootItem();
        for (const QString& name : path.split('/')) {
            QTreeWidgetItem* next = nullptr;
            for (int i = 0; i < item->childCount(); ++i)
                if (item->child(i)->text(0) == name) next = item->child(i);
            if (!next) return nullptr;
            item = next;
        }
        return item;
    }
    // Every node's path, folders ending with "/", as ReadItems names them.
    std::set<std::string> TreePaths() {
        std::set<std::string> paths;
        std::function<void(QTreeWidgetItem*, const std::string&)> walk = [&](QTreeWidgetItem* item,
                                                                             const std::string& prefix) {
            for (int i = 0; i < item->childCount(); ++i) {
                QTreeWidgetItem* child = item->child(i);
                const std::string path =
                    prefix + child->data(0, LibraryTreeWidget::NameRole).toByteArray().toStdString();
                const bool folder =
                    child->data(0, LibraryTreeWidget::KindRole).toInt() == static_cast<int>(NodeKind::Folder);
                paths.insert(folder ? path + "/" : path);
                walk(child, path + "/");
            }
        };
        walk(Tree()->invisibleRootItem(), "/");
        return paths;
    }
    QStringList TopTexts() {
        QStringList texts;
        for (int i = 0; i < Tree()->topLevelItemCount(); ++i) texts << Tree()->topLevelItem(i)->text(0);
        return texts;
    }
    // A click on the item, the way the mouse selects it.
    void ClickItem(const QString& path) {
        QTreeWidgetItem* item = Item(path);
        for (QTreeWidgetItem* p = item->parent(); p; p = p->parent()) p->setExpanded(true);
        Tree()->scrollToItem(item);
        const QRect rect = Tree()->visualItemRect(item);
        QTest::mouseClick(Tree()->viewport(), Qt::LeftButton, {}, rect.center());
    }
    // F2 on the selected node and text typed over its name, not committed yet: the rename field
    // (null when none opened).
    QLineEdit* StartRename(const QString& text) {
        Tree()->setFocus();
        QTest::keyClick(Tree(), Qt::Key_F2);
        auto* field = Tree()->findChild<QLineEdit*>();
        if (!field) return nullptr;
        field->selectAll();
        QTest::keyClicks(field, text);
        return field;
    }
};

inline bool BusyCursorShown() {
    return QApplication::overrideCursor() && QApplication::overrideCursor()->shape() == Qt::WaitCursor;
}

// Records, each time a watched signal fires, whether the busy cursor showed. Connect with the probe as
// the context object: the connections end with it, before the window that outlives the test.
class BusyCursorProbe : public QObject {
public:
    void Record() {
        seen = true;
        allBusy = allBusy && BusyCursorShown();
    }
    void Reset() {
        seen = false;
        allBusy = true;
    }
    bool seen = false;
    bool allBusy = true;
};

// Readable failure messages.
inline void PrintTo(const QString& s, std::ostream* os) {
    *os << '"' << s.toStdString() << '"';
}

inline void Settle() {
    QApplication::processEvents();
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QApplication::processEvents();
}
