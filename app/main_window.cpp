#include "app/main_window.h"

#include <QApplication>
#include <QClipboard>
#include <QCloseEvent>
#include <QDialog>
#include <QDialogButtonBox>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QProgressBar>
#include <QSplitter>
#include <QStatusBar>
#include <QPushButton>
#include <QTimer>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <atomic>
#include <chrono>
#include <exception>
#include <thread>

#include "app/library_tree_widget.h"
#include "app/search_panel_logic.h"
#include "app/search_panel_widget.h"
#include "app/snippet_editor_widget.h"
#include "library/text_matcher.h"
#include "storage/storage.h"

namespace vbm::app {

using storage::CreateStorage;

namespace {
QString ToQ(const std::string& s) {
    return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}

// Restores what a busy operation changed, also when it fails.
class BusyState {
public:
    BusyState(QWidget* window, bool& busy, QLabel* label, QProgressBar* bar)
        : window_(window), busy_(busy), label_(label), bar_(bar), focus_(QApplication::focusWidget()) {
        busy_ = true;
        window_->setEnabled(false);
        QApplication::setOverrideCursor(Qt::WaitCursor);
        label_->show();
        bar_->show();
    }
    ~BusyState() {
        label_->hide();
        bar_->hide();
        // Input that arrived meanwhile reaches the still disabled window now and is dropped there,
        // instead of starting commands once the window is enabled again.
        QApplication::processEvents();
        QApplication::restoreOverrideCursor();
        window_->setEnabled(true);
        // Disabling the window took the focus away; keys typed next go where they went before.
        if (focus_ && !QApplication::focusWidget() && focus_->isEnabled() && focus_->isVisible()) focus_->setFocus();
        busy_ = false;
    }
    BusyState(const BusyState&) = delete;
    BusyState& operator=(const BusyState&) = delete;

private:
    QWidget* window_;
    bool& busy_;
    QLabel* label_;
    QProgressBar* bar_;
    QPointer<QWidget> focus_;
};

// The busy cursor for a step of the interface thread that can take long on a large library (reading
// and filling the tree, expanding it whole, deleting a large folder), restored in every case.
class WaitCursor {
public:
    WaitCursor() { QApplication::setOverrideCursor(Qt::WaitCursor); }
    ~WaitCursor() { QApplication::restoreOverrideCursor(); }
    WaitCursor(const WaitCursor&) = delete;
    WaitCursor& operator=(const WaitCursor&) = delete;
};
}  // namespace

MainWindow::MainWindow(WindowLogic::StorageFactory factory, QWidget* parent) : QMainWindow(parent) {
    setObjectName(QStringLiteral("TMainFrm"));
    setWindowTitle(QStringLiteral("Verbarium"));
    BuildImages();
    BuildActions();
    BuildLayout();
    BuildMenus();
    move(281, 95);
    resize(994, 512);

    // The window's changes are durable when the command that makes them returns: the write-ahead
    // log is synced at every commit.
    if (!factory) factory = [] { return CreateStorage({storage::Durability::Full}); };
    logic_ = std::make_unique<WindowLogic>(*tree_, *editor_, *this, std::move(factory));
    idleCheckpoint_ = new QTimer(this);
    idleCheckpoint_->setSingleShot(true);
    idleCheckpoint_->setInterval(IdleCheckpointMs);
    connect(idleCheckpoint_, &QTimer::timeout, this, &MainWindow::CatchUpLibraryFile);

    tree_->OnUserSelect = [this](TreeNode* node) { RunCommand([this, node] { SelectNode(node); }); };
    tree_->OnEdited = [this](TreeNode* node, const std::string& text) {
        // Runs once the item editor has closed, so an error box never appears inside its commit.
        RunForNodeLater(node, [this, text](TreeNode* target) { logic_->RenameNode(target, text); });
    };
    tree_->OnDropMove = [this](TreeNode* node, TreeNode* target) {
        // Runs once the drag has ended. A target of nullptr (the top level) needs no check.
        const QPersistentModelIndex folder =
            target ? QPersistentModelIndex(tree_->indexFromItem(LibraryTreeWidget::ToItem(target)))
                   : QPersistentModelIndex();
        RunForNodeLater(node, [this, folder, hasTarget = target != nullptr](TreeNode* moved) {
            if (hasTarget && !folder.isValid()) return;
            TreeNode* into = hasTarget ? LibraryTreeWidget::ToNode(tree_->itemFromIndex(folder)) : nullptr;
            logic_->MoveNode(moved, into);
        });
    };
    editor_->OnExit = [this] {
        if (!tornDown_) RunCommand([this] { SaveLeftEditor(); });
    };
    // Text the snippet's encoding cannot hold goes in only once the snippet has become UTF-8.
    editor_->InsertionAllowed = [this](const std::string& text) { return logic_->CanHold(text); };
    editor_->OnInsertionRefused = [this](std::function<void()> insert) {
        // Asked once the key or drop has been handled; the text goes in only on a yes, and only while
        // the text it was meant for is still shown and may change.
        QTimer::singleShot(0, this, [this, shown = editor_->TextsLoaded(), insert = std::move(insert)] {
            if (editor_->TextsLoaded() != shown) return;
            if (!editor_->isReadOnly())
                RunCommand([this, &insert] {
                    if (logic_->OfferUtf8()) insert();
                });
            if (editor_->TextsLoaded() == shown) editor_->EndInsertionQuestion();
        });
    };
    search_ = std::make_unique<SearchPanelLogic>(*logic_, *tree_, *editor_, *searchPanel_);
    searchPanel_->OnQueryChanged = [this] { StartSearch(); };
    searchPanel_->OnStep = [this] { RunSearchSlice(); };
    searchPanel_->OnActivated = [this](int group, int result) {
        RunCommand([this, group, result] {
            WaitCursor wait;
            search_->Activate(group, result);
        });
    };
    searchPanel_->OnClose = [this] { HideSearchPanel(); };
    searchPanel_->OnStatus = [this](const QString& text) { statusBar_->showMessage(text); };
    auto update = [this] { UpdateActions(); };
    connect(editor_, &QsciScintilla::modificationChanged, this, update);
    connect(editor_, &QsciScintilla::selectionChanged, this, update);
    connect(editor_, &QsciScintilla::textChanged, this, update);
    connect(tree_, &QTreeWidget::currentItemChanged, this, update);
    connect(qApp, &QApplication::focusChanged, this, update);
    connect(QApplication::clipboard(), &QClipboard::dataChanged, this, update);
    UpdateActions();
}

MainWindow::~MainWindow() {
    tree_->OnUserSelect = nullptr;
    tree_->OnEdited = nullptr;
    tree_->OnDropMove = nullptr;
    editor_->OnExit = nullptr;
    editor_->InsertionAllowed = nullptr;
    editor_->OnInsertionRefused = nullptr;
    searchPanel_->OnQueryChanged = nullptr;
    searchPanel_->OnStep = nullptr;
    searchPanel_->OnActivated = nullptr;
    searchPanel_->OnClose = nullptr;
    searchPanel_->OnStatus = nullptr;
    search_.reset();
    // The widgets outlive this body; nothing they signal while Qt takes them down may reach the
    // logic, which goes first.
    for (QObject* sender : {static_cast<QObject*>(qApp), static_cast<QObject*>(QApplication::clipboard()),
                            static_cast<QObject*>(editor_), static_cast<QObject*>(tree_)})
        disconnect(sender, nullptr, this, nullptr);
    if (!tornDown_) {
        tornDown_ = true;
        try {
            logic_->Teardown();
        } catch (...) {  // the window is already gone; there is nowhere left to show it
        }
    }
}

QStringList MainWindow::FileFilters() {
    // The dialog hides each filter's last "(patterns)" group, so the captions read exactly
    // "Verbarium Files (*.vbm)", "Vornexis Library Files (*.fs)", "All Known Files" and
    // "All Files (*.*)"; "All Files" matches every name, also those without a dot.
    return {QStringLiteral("Verbarium Files (*.vbm) (*.vbm)"), QStringLiteral("Vornexis Library Files (*.fs) (*.fs)"),
            QStringLiteral("All Known Files (*.vbm *.fs)"), QStringLiteral("All Files (*.*) (*)")};
}

std::string MainWindow::ErrorText(const std::string& message) {
    return !message.empty() && message.back() == '.' ? message : message + ".";
}

void MainWindow::RunCommand(const std::function<void()>& command) {
    if (busy_) return;
    // A few seconds after the last command, what the log holds is copied into the library file.
    idleCheckpoint_->start();
    ++commandsRunning_;
    struct Ended {
        int& running;
        ~Ended() { --running; }
    } ended{commandsRunning_};
    try {
        command();
    } catch (const DamagedLibraryError& e) {
        if (ShowDamagedLibrary(e.FileName(), e.what())) EndProgram();
    } catch (const std::exception& e) {
        if (ShowError(e.what())) EndProgram();
    } catch (...) {
        if (ShowError("Unknown error")) EndProgram();
    }
    UpdateActions();
}

void MainWindow::CatchUpLibraryFile() {
    // Quietly: a checkpoint that cannot be written now is tried at the next pause and at the close,
    // and the changes are safe in the log meanwhile.
    if (busy_) return idleCheckpoint_->start();
    try {
        logic_->Checkpoint();
    } catch (const std::exception&) {
    }
}

bool MainWindow::ShowError(const std::string& message) {
    QMessageBox box(QMessageBox::Critical, QStringLiteral("Verbarium"), ToQ(ErrorText(message)), QMessageBox::NoButton,
                    this);
    box.setTextFormat(Qt::PlainText);
    QPushButton* goOn = box.addButton(QStringLiteral("&Continue"), QMessageBox::AcceptRole);
    QPushButton* end = box.addButton(QStringLiteral("&End Program"), QMessageBox::DestructiveRole);
    box.setDefaultButton(goOn);
    box.setEscapeButton(goOn);
    box.exec();
    return box.clickedButton() == end;
}

bool MainWindow::ShowDamagedLibrary(const std::string& fileName, const std::string& message) {
    QMessageBox box(QMessageBox::Critical, QStringLiteral("Verbarium"), ToQ(ErrorText(message)), QMessageBox::NoButton,
                    this);
    box.setTextFormat(Qt::PlainText);
    const QString salvage = QStringLiteral(
        "Salvage into a copy reads everything that can still be read into a new library and opens it; the "
        "damaged file is not changed.");
    box.setInformativeText(logic_->IsLibraryOpenHere(fileName)
                               ? salvage
                               : QStringLiteral("The library that is open stays open.\n\n") + salvage);
    QPushButton* rescue = box.addButton(QStringLiteral("&Salvage into a copy..."), QMessageBox::ActionRole);
    QPushButton* goOn = box.addButton(QStringLiteral("&Continue"), QMessageBox::AcceptRole);
    QPushButton* end = box.addButton(QStringLiteral("&End Program"), QMessageBox::DestructiveRole);
    box.setDefaultButton(goOn);
    box.setEscapeButton(goOn);
    box.exec();
    if (box.clickedButton() == rescue) {
        // A command of its own once the box has closed: its errors get their own box.
        RunCommand([this, fileName] { SalvageIntoCopy(fileName); });
        return false;
    }
    return box.clickedButton() == end;
}

void MainWindow::SalvageIntoCopy(const std::string& fileName) {
    salvageSuggestion_ = WindowLogic::SalvageCopyName(fileName);
    const std::string copy = ChooseFileName(FileDialogKind::SalvageCopy);
    if (copy.empty()) return;
    WaitCursor wait;
    const library::SalvageReport report = logic_->SalvageIntoCopy(fileName, copy);
    statusBar_->showMessage(ToQ("Salvaged into " + copy + ": " + report.Summary()));
}

void MainWindow::RunForNodeLater(TreeNode* node, const std::function<void(TreeNode*)>& command) {
    RunForItemLater(tree_->indexFromItem(LibraryTreeWidget::ToItem(node)), command, 0);
}

void MainWindow::RunForItemLater(const QPersistentModelIndex& index, const std::function<void(TreeNode*)>& command,
                                 int delayMs) {
    QTimer::singleShot(delayMs, this, [this, index, command] {
        if (!index.isValid()) return;
        if (busy_) return RunForItemLater(index, command, 50);
        TreeNode* target = LibraryTreeWidget::ToNode(tree_->itemFromIndex(index));
        RunCommand([target, &command] { command(target); });
    });
}

namespace {
void AddFolders(QTreeWidgetItem* from, QTreeWidgetItem* to, QTreeWidgetItem* skip) {
    for (int i = 0; i < from->childCount(); ++i) {
        QTreeWidgetItem* child = from->child(i);
        if (child == skip || child->data(0, LibraryTreeWidget::KindRole).toInt() != static_cast<int>(NodeKind::Folder))
            continue;
        auto* copy = new QTreeWidgetItem(to, {child->text(0)});
        copy->setIcon(0, child->icon(0));
        copy->setData(0, Qt::UserRole, QVariant::fromValue(static_cast<void*>(child)));
        AddFolders(child, copy, skip);
    }
}
}  // namespace

bool MainWindow::ChooseTargetFolder(TreeNode* node, TreeNode*& target) {
    QDialog dialog(this);
    dialog.setWindowTitle(QStringLiteral("Move To"));
    auto* folders = new QTreeWidget(&dialog);
    folders->setHeaderHidden(true);
    folders->setIconSize(QSize(16, 16));
    auto* top = new QTreeWidgetItem(folders, {QStringLiteral("(Top level)")});
    AddFolders(tree_->invisibleRootItem(), top, LibraryTreeWidget::ToItem(node));
    folders->expandAll();
    folders->setCurrentItem(top);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &dialog);
    connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
    connect(folders, &QTreeWidget::itemActivated, &dialog, &QDialog::accept);
    auto* layout = new QVBoxLayout(&dialog);
    auto* caption =
        new QLabel(QStringLiteral("Move \"%1\" to:").arg(LibraryTreeWidget::ToItem(node)->text(0)), &dialog);
    caption->setTextFormat(Qt::PlainText);
    layout->addWidget(caption);
    layout->addWidget(folders);
    layout->addWidget(buttons);
    dialog.resize(320, 400);
    if (dialog.exec() != QDialog::Accepted || !folders->currentItem()) return false;
    target = LibraryTreeWidget::ToNode(
        static_cast<QTreeWidgetItem*>(folders->currentItem()->data(0, Qt::UserRole).value<void*>()));
    return true;
}

void MainWindow::MoveSelectedTo() {
    TreeNode* node = tree_->Current();
    if (!node) return;
    TreeNode* target = nullptr;
    if (!ChooseTargetFolder(node, target)) return;
    logic_->MoveNode(node, target);
}

void MainWindow::RequestExit() {
    // A long operation owns the storage until it ends, and so does a command waiting for the user's
    // answer (the library it is about to change must not be closed under it); the request waits.
    if (busy_ || commandsRunning_ > 0) {
        QTimer::singleShot(100, this, [this] { RequestExit(); });
        return;
    }
    closeAwaited_ = false;
    fileExitAction_->trigger();
}

void MainWindow::EndProgram() {
    // After the current command, and after any command still waiting for an answer: the window
    // closes as Exit closes it, saving pending text.
    QTimer::singleShot(0, this, [this] {
        if (commandsRunning_ > 0) {
            QTimer::singleShot(100, this, [this] { EndProgram(); });
            return;
        }
        if (close()) QApplication::exit(1);
    });
}

ConfirmAnswer MainWindow::Confirm(const std::string& caption, const std::string& text) {
    QMessageBox box(QMessageBox::Question, ToQ(caption), ToQ(text),
                    QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel, this);
    box.setTextFormat(Qt::PlainText);
    box.setEscapeButton(QMessageBox::Cancel);
    // A question asked in the middle of a step that shows the busy cursor is answered with the
    // ordinary one.
    QApplication::setOverrideCursor(Qt::ArrowCursor);
    const int answer = box.exec();
    QApplication::restoreOverrideCursor();
    switch (answer) {
        case QMessageBox::Yes:
            return ConfirmAnswer::Yes;
        case QMessageBox::No:
            return ConfirmAnswer::No;
        default:
            return ConfirmAnswer::Cancel;
    }
}

void MainWindow::RunBusy(const std::string& caption, const std::function<void(Progress&)>& work) {
    BusyState state(this, busy_, progressLabel_, progressBar_);
    Progress progress;
    std::exception_ptr failure;
    std::atomic<bool> done{false};
    // The work runs beside the event loop so that the window keeps painting and the progress
    // moves; no user input is processed meanwhile and the window is disabled, so nothing else
    // touches the storage until it ends.
    std::thread worker([&] {
        try {
            work(progress);
        } catch (...) {
            failure = std::current_exception();
        }
        done = true;
    });
    const QString title = ToQ(caption);
    QElapsedTimer clock;
    clock.start();
    while (!done) {
        const int64_t items = progress.items;
        const int64_t kb = progress.bytes / 1024;
        const qint64 seconds = clock.elapsed() / 1000;
        QString text = items || kb ? QStringLiteral("%1: %2 items, %3 KB").arg(title).arg(items).arg(kb)
                                   : title + QStringLiteral(" ...");
        if (seconds > 0) text += QStringLiteral(" (%1 s)").arg(seconds);
        progressLabel_->setText(text);
        QApplication::processEvents(QEventLoop::ExcludeUserInputEvents, 50);
        std::this_thread::sleep_for(std::chrono::milliseconds(40));
    }
    worker.join();
    if (failure) std::rethrow_exception(failure);
}

std::string MainWindow::ChooseFileName(FileDialogKind kind) {
    QFileDialog dialog(this);
    dialog.setOption(QFileDialog::HideNameFilterDetails);
    dialog.setNameFilters(FileFilters());
    dialog.selectNameFilter(FileFilters().at(2));
    switch (kind) {
        case FileDialogKind::NewLibrary:
            dialog.setWindowTitle(QStringLiteral("New Code Library"));
            // A new library may name a new file; choosing an existing one asks first.
            dialog.setAcceptMode(QFileDialog::AcceptSave);
            dialog.setFileMode(QFileDialog::AnyFile);
            dialog.setViewMode(QFileDialog::Detail);
            dialog.setDefaultSuffix(QStringLiteral("vbm"));
            break;
        case FileDialogKind::OpenLibrary:
            dialog.setWindowTitle(QStringLiteral("Open Library"));
            dialog.setFileMode(QFileDialog::ExistingFile);
            dialog.setDefaultSuffix(QStringLiteral("vbm"));
            break;
        case FileDialogKind::ImportLibrary:
            dialog.setWindowTitle(QStringLiteral("Import Existing Library"));
            dialog.setFileMode(QFileDialog::ExistingFile);
            break;
        case FileDialogKind::SalvageCopy:
            // Salvage never writes over a file: a name that exists is refused by the salvage itself.
            dialog.setWindowTitle(QStringLiteral("Salvage into a Copy"));
            dialog.setAcceptMode(QFileDialog::AcceptSave);
            dialog.setFileMode(QFileDialog::AnyFile);
            dialog.setOption(QFileDialog::DontConfirmOverwrite);
            dialog.setDefaultSuffix(QStringLiteral("vbm"));
            dialog.selectFile(ToQ(salvageSuggestion_));
            break;
    }
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return {};
    return dialog.selectedFiles().first().toStdString();
}

void MainWindow::closeEvent(QCloseEvent* event) {
    if (busy_) {
        // The long operation runs to its end and the storage stays its own until then; the window
        // closes after it, as Exit closes it. Closes asked for again meanwhile wait as the first.
        event->ignore();
        if (!closeAwaited_) {
            closeAwaited_ = true;
            RequestExit();
        }
        return;
    }
    if (!tornDown_) {
        // A name still being typed in the tree goes to the library while it is attached; closing
        // the field later would hand it to a library already closed.
        TreeNode* renamed = nullptr;
        std::string newName;
        if (tree_->TakeOpenEdit(renamed, newName))
            RunCommand([this, renamed, &newName] { logic_->RenameNode(renamed, newName); });
        // The selected snippet's pending text is saved while the library is still attached. When
        // that fails the user may stay, with the text still in the editor, or end without it.
        std::string failure;
        try {
            logic_->SavePendingText();
        } catch (const std::exception& e) {
            failure = e.what();
        } catch (...) {
            failure = "Unknown error";
        }
        if (!failure.empty()) {
            if (!ShowError(failure)) {
                event->ignore();
                return;
            }
            editor_->SetModified(false);
        }
        tornDown_ = true;
        search_->Cancel();
        try {
            logic_->Teardown();
        } catch (const std::exception& e) {
            ShowError(e.what());
        } catch (...) {
            ShowError("Unknown error");
        }
    }
    event->accept();
}

void MainWindow::UpdateActions() {
    // While a long operation runs the storage belongs to it alone.
    if (busy_) return;
    const bool editorFocused = editor_->hasFocus();
    const bool editable = !editor_->isReadOnly();
    snippetSaveAction_->setEnabled(logic_->CanSaveSnippet());
    undoAction_->setEnabled(logic_->CanUndo());
    deleteAction_->setEnabled(logic_->CanDelete());
    moveToAction_->setEnabled(logic_->CanDelete());
    compactAction_->setEnabled(logic_->CanCompact());
    copyAction_->setEnabled(editorFocused && editor_->hasSelectedText());
    cutAction_->setEnabled(editorFocused && editable && editor_->hasSelectedText());
    pasteAction_->setEnabled(editorFocused && editable && !QApplication::clipboard()->text().isEmpty());
}

// ---- Commands -----------------------------------------------------------------------------------

void MainWindow::ShowSearchPanel() {
    if (searchPanel_->isHidden()) {
        searchPanel_->show();
        const int height = treePane_->height();
        treePane_->setSizes({height / 2, height - height / 2});
    }
    searchPanel_->QueryField()->setFocus();
    searchPanel_->QueryField()->selectAll();
}

void MainWindow::HideSearchPanel() {
    search_->Cancel();
    searchPanel_->hide();
    statusBar_->clearMessage();
    if (!editor_->isReadOnly())
        editor_->setFocus();
    else
        tree_->setFocus();
}

void MainWindow::StartSearch() {
    if (tornDown_) return;
    if (busy_) {
        // The storage belongs to the long operation; the query is taken up once it has ended.
        QTimer::singleShot(50, this, [this] { StartSearch(); });
        return;
    }
    try {
        search_->Start(searchPanel_->Request());
    } catch (const library::QueryError& e) {
        // Typing goes on: no box, the reason in the status bar.
        statusBar_->showMessage(QString::fromUtf8(e.what()));
    } catch (const std::exception& e) {
        if (ShowError(e.what())) EndProgram();
    }
}

void MainWindow::RunSearchSlice() {
    if (tornDown_) return;
    if (busy_) {
        QTimer::singleShot(50, this, [this] { RunSearchSlice(); });
        return;
    }
    try {
        search_->Step();
    } catch (const std::exception& e) {
        if (ShowError(e.what())) EndProgram();
    }
}

void MainWindow::FindInSnippet() {
    const SearchRequest request = searchPanel_->Request();
    if (request.text.empty()) {
        ShowSearchPanel();
        return;
    }
    // From the caret on, round the end; after a find the caret ends the match, so the next find
    // goes on from there.
    const bool found = editor_->findFirst(QString::fromUtf8(request.text.data(), static_cast<qsizetype>(request.text.size())),
                                          request.regularExpression, request.matchCase, request.wholeWords, true, true,
                                          -1, -1, true, false, true);
    statusBar_->showMessage(found ? QString() : QStringLiteral("Not found in this snippet"));
}

void MainWindow::RunFileCommand(FileDialogKind kind) {
    const std::string fileName = ChooseFileName(kind);
    if (fileName.empty()) return;
    WaitCursor wait;
    switch (kind) {
        case FileDialogKind::NewLibrary:
            logic_->NewLibrary(fileName);
            break;
        case FileDialogKind::OpenLibrary:
            logic_->OpenLibraryFile(fileName);
            break;
        case FileDialogKind::ImportLibrary:
            logic_->ImportLibraryFile(fileName);
            break;
        case FileDialogKind::SalvageCopy:
            break;  // asked for by SalvageIntoCopy only
    }
}

void MainWindow::SelectNode(TreeNode* node) {
    WaitCursor wait;
    logic_->SelectNode(node);
}

void MainWindow::SaveSnippet() {
    WaitCursor wait;
    logic_->SaveSnippet();
}

void MainWindow::SaveLeftEditor() {
    WaitCursor wait;
    logic_->EditorLostFocus();
}

void MainWindow::NextResult() {
    WaitCursor wait;
    search_->Next();
}

void MainWindow::PreviousResult() {
    WaitCursor wait;
    search_->Previous();
}

void MainWindow::DeleteSelected() {
    WaitCursor wait;
    logic_->DeleteSelected();
}

void MainWindow::ExpandAll() {
    WaitCursor wait;
    logic_->ExpandAll();
}

void MainWindow::CollapseAll() {
    WaitCursor wait;
    logic_->CollapseAll();
}

void MainWindow::CutText() {
    if (editor_->hasFocus()) editor_->cut();
}

void MainWindow::CopyText() {
    if (editor_->hasFocus()) editor_->copy();
}

void MainWindow::PasteText() {
    if (editor_->hasFocus()) editor_->paste();
}

QAction* MainWindow::Action(WindowAction which) const {
    switch (which) {
        case WindowAction::NewLibrary:
            return fileNewAction_;
        case WindowAction::OpenLibrary:
            return fileOpenAction_;
        case WindowAction::ImportLibrary:
            return fileImportAction_;
        case WindowAction::Exit:
            return fileExitAction_;
        case WindowAction::Compact:
            return compactAction_;
        case WindowAction::NewFolder:
            return folderNewAction_;
        case WindowAction::NewRootFolder:
            return rootFolderNewAction_;
        case WindowAction::NewSnippet:
            return snippetNewAction_;
        case WindowAction::Delete:
            return deleteAction_;
        case WindowAction::MoveTo:
            return moveToAction_;
        case WindowAction::SaveSnippet:
            return snippetSaveAction_;
        case WindowAction::ExpandAll:
            return expandAllAction_;
        case WindowAction::CollapseAll:
            return collapseAllAction_;
        case WindowAction::Cut:
            return cutAction_;
        case WindowAction::Copy:
            return copyAction_;
        case WindowAction::Paste:
            return pasteAction_;
        case WindowAction::Undo:
            return undoAction_;
        case WindowAction::FindInLibrary:
            return findInLibraryAction_;
        case WindowAction::FindInSnippet:
            return findInSnippetAction_;
        case WindowAction::FindNext:
            return findNextAction_;
        case WindowAction::FindPrevious:
            return findPreviousAction_;
    }
    return nullptr;
}

}  // namespace vbm::app
