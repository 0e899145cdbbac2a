#pragma once
// MainWindow: the main window. It builds the widgets, actions, menus and tool bar, and forwards every
// event to WindowLogic inside one guard (RunCommand) that shows the error box, so no exception
// ever reaches Qt's event loop. It reads no command line and no settings, opens no library at
// start, and its caption stays "Verbarium".
//
// Seams for tests: ChooseFileName, Confirm and ShowError are virtual; a test subclass answers
// them without any dialog.

#include <QMainWindow>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/window_host.h"
#include "app/window_logic.h"

class QAction;
class QLabel;
class QMenu;
class QPersistentModelIndex;
class QProgressBar;
class QSplitter;
class QTimer;
class QToolBar;

namespace vbm::app {

class LibraryTreeWidget;
class SearchPanelLogic;
class SearchPanelWidget;
class SnippetEditorWidget;

// SalvageCopy asks for the new file a damaged library is salvaged into; the dialog offers
// SalvageSuggestion().
enum class FileDialogKind { NewLibrary, OpenLibrary, ImportLibrary, SalvageCopy };

// The window's commands, each one action (shortcut, menu entry or tool button).
enum class WindowAction {
    NewLibrary,
    OpenLibrary,
    ImportLibrary,
    Exit,
    Compact,
    NewFolder,
    NewRootFolder,
    NewSnippet,
    Delete,
    MoveTo,
    SaveSnippet,
    ExpandAll,
    CollapseAll,
    Cut,
    Copy,
    Paste,
    Undo,
    FindInLibrary,
    FindInSnippet,
    FindNext,
    FindPrevious,
};

class MainWindow : public QMainWindow, public WindowHost {
    Q_OBJECT
public:
    explicit MainWindow(WindowLogic::StorageFactory factory = {}, QWidget* parent = nullptr);
    ~MainWindow() override;

    // The filter list of the New, Open and Import dialogs; the third entry is preselected.
    static QStringList FileFilters();

    WindowLogic& Logic() { return *logic_; }

    // The parts of the window, for tests and for whoever embeds it.
    const std::vector<QIcon>& Images() const { return images_; }
    LibraryTreeWidget* Tree() const { return tree_; }
    SnippetEditorWidget* Editor() const { return editor_; }
    QToolBar* ToolBar() const { return toolBar_; }
    QSplitter* Splitter() const { return splitter_; }
    // The tree with the search panel docked under it (hidden until Find in Library).
    QSplitter* TreePane() const { return treePane_; }
    SearchPanelWidget* SearchPanel() const { return searchPanel_; }
    SearchPanelLogic& Search() { return *search_; }
    QMenu* FileMenu() const { return fileMenu_; }
    QMenu* EditMenu() const { return editMenu_; }
    QMenu* NewMenu() const { return newMenu_; }
    // Every action, in the order they were made.
    const QList<QAction*>& Actions() const { return actions_; }
    QAction* Action(WindowAction which) const;

    // Runs one command: an error ends it and is shown; nothing is started while the window is busy.
    void RunCommand(const std::function<void()>& command);
    // What the library's write-ahead log holds goes into the library file (the idle timer's work).
    void CatchUpLibraryFile();
    // Sets every action's enabled state from the current state of tree, editor and library.
    void UpdateActions();

    // WindowHost
    ConfirmAnswer Confirm(const std::string& caption, const std::string& text) override;
    void RunBusy(const std::string& caption, const std::function<void(Progress&)>& work) override;

    // The error box: the message with a full stop appended when missing, a way to go on and a way
    // to end the program. True when the user chose to end it.
    virtual bool ShowError(const std::string& message);
    // An empty result means the dialog was cancelled.
    virtual std::string ChooseFileName(FileDialogKind kind);
    static std::string ErrorText(const std::string& message);
    // The box for a damaged library: a file that carries the library signature but cannot be read,
    // or a tree that stops at a damaged folder. Besides going on or ending the program it offers
    // "Salvage into a copy...", which runs SalvageIntoCopy. True when the user chose to end the
    // program.
    virtual bool ShowDamagedLibrary(const std::string& fileName, const std::string& message);
    // Asks for the new file (offering "NAME (salvaged).vbm" beside the damaged one), copies what
    // can be read out of the damaged library into it with the progress shown, and opens the copy;
    // the damaged file is never changed. The way in for every place that shows a damaged library,
    // the library open here included (opened read-only because its open found damage). Errors are
    // raised, as from any command.
    void SalvageIntoCopy(const std::string& fileName);
    // The file name the SalvageCopy dialog offers.
    const std::string& SalvageSuggestion() const { return salvageSuggestion_; }
    // Asks for the folder that Move To moves node into: false when cancelled, else target is the
    // folder's node or nullptr for the top level. Folders inside node are not offered.
    virtual bool ChooseTargetFolder(TreeNode* node, TreeNode*& target);

    // The desktop asks the program to end (a termination signal, the session ending, the window
    // closed while a long operation runs): the window closes as Exit closes it, once any long
    // operation has finished.
    void RequestExit();

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void BuildImages();
    void BuildActions();
    void BuildLayout();
    void BuildMenus();
    // An action whose trigger runs `command` inside RunCommand.
    QAction* MakeAction(const char* name, const QString& caption, const QString& hint, int image,
                        const QKeySequence& shortcut, std::function<void()> command);
    // Asks for a file name, then hands it to the logic's New, Open or Import (with the busy cursor:
    // reading and filling the tree of a large library takes a while).
    void RunFileCommand(FileDialogKind kind);
    // Selecting a node (which saves the snippet left and loads the one selected), Save, and the save
    // when the editor loses the focus, with the busy cursor: a snippet of tens of megabytes takes
    // seconds.
    void SelectNode(TreeNode* node);
    void SaveSnippet();
    void SaveLeftEditor();
    // The next and the previous search result, with the busy cursor: either may load a large snippet.
    void NextResult();
    void PreviousResult();
    // Delete, Expand All and Collapse All, with the busy cursor while the tree changes.
    void DeleteSelected();
    void ExpandAll();
    void CollapseAll();
    // Cut, copy and paste act on the editor only while it has the focus.
    void CutText();
    void CopyText();
    void PasteText();
    void EndProgram();
    void MoveSelectedTo();
    // Find in Library: the panel shows, its query field takes the focus.
    void ShowSearchPanel();
    // Escape in the panel: the search ends, the panel hides.
    void HideSearchPanel();
    // The panel's query or options changed: the search starts again; a refused pattern is told in
    // the status bar, as the search's result is.
    void StartSearch();
    // One slice of the running search; while the window is busy it waits.
    void RunSearchSlice();
    // Ctrl+F: the panel's query, with its options, in the open snippet from the caret on.
    void FindInSnippet();
    // Runs a command once the current event has been handled, if node is still in the tree; errors
    // never show up inside the tree's own event handling (an item edit, a drop). While a long
    // operation runs (an edit is committed as the window turns busy) the command waits for its end.
    void RunForNodeLater(TreeNode* node, const std::function<void(TreeNode*)>& command);
    void RunForItemLater(const QPersistentModelIndex& index, const std::function<void(TreeNode*)>& command,
                         int delayMs);

    std::vector<QIcon> images_;
    QToolBar* toolBar_ = nullptr;
    QSplitter* splitter_ = nullptr;
    QSplitter* treePane_ = nullptr;
    LibraryTreeWidget* tree_ = nullptr;
    SearchPanelWidget* searchPanel_ = nullptr;
    SnippetEditorWidget* editor_ = nullptr;
    QStatusBar* statusBar_ = nullptr;
    QMenuBar* menuBar_ = nullptr;
    QMenu* fileMenu_ = nullptr;
    QMenu* editMenu_ = nullptr;
    QMenu* newMenu_ = nullptr;
    QList<QAction*> actions_;
    QAction* fileNewAction_ = nullptr;
    QAction* fileOpenAction_ = nullptr;
    QAction* fileImportAction_ = nullptr;
    QAction* fileExitAction_ = nullptr;
    QAction* compactAction_ = nullptr;
    QAction* folderNewAction_ = nullptr;
    QAction* rootFolderNewAction_ = nullptr;
    QAction* snippetNewAction_ = nullptr;
    QAction* deleteAction_ = nullptr;
    QAction* moveToAction_ = nullptr;
    QAction* snippetSaveAction_ = nullptr;
    QAction* expandAllAction_ = nullptr;
    QAction* collapseAllAction_ = nullptr;
    QAction* cutAction_ = nullptr;
    QAction* copyAction_ = nullptr;
    QAction* pasteAction_ = nullptr;
    QAction* undoAction_ = nullptr;
    QAction* findInLibraryAction_ = nullptr;
    QAction* findInSnippetAction_ = nullptr;
    QAction* findNextAction_ = nullptr;
    QAction* findPreviousAction_ = nullptr;

    std::unique_ptr<WindowLogic> logic_;
    // After logic_, which it refers to: it goes first.
    std::unique_ptr<SearchPanelLogic> search_;

    // Restarted by every command; when it runs out the library file catches up with its log.

    QTimer* idleCheckpoint_ = nullptr;

    static constexpr int IdleCheckpointMs = 3000;
    QLabel* progressLabel_ = nullptr;
    QProgressBar* progressBar_ = nullptr;
    bool busy_ = false;
    // Commands under way: more than one while a command waits in a question or dialog and another
    // runs meanwhile.
    int commandsRunning_ = 0;
    // The window was closed while a long operation ran; it closes once that has ended.
    bool closeAwaited_ = false;
    bool tornDown_ = false;
    std::string salvageSuggestion_;
};

}  // namespace vbm::app
