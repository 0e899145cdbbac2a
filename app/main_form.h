#pragma once
// TMainFrm: the main window. It builds the widgets, actions, menus and tool bar, and forwards every
// event to TLibraryLogic inside one guard (RunCommand) that shows the error box, so no exception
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

#include "app/library_logic.h"
#include "app/window_host.h"

class QAction;
class QLabel;
class QMenu;
class QProgressBar;
class QSplitter;
class QToolBar;
class TDataTree;
class TSnippetEditor;

enum class TFileDialogKind { NewLibrary, OpenLibrary, ImportLibrary };

class TMainFrm : public QMainWindow, public IWindowHost {
    Q_OBJECT
public:
    explicit TMainFrm(TLibraryLogic::StorageFactory factory = {}, QWidget* parent = nullptr);
    ~TMainFrm() override;

    // The filter list of the New, Open and Import dialogs; the third entry is preselected.
    static QStringList FileFilters();

    // Components, named as in the window's design.
    std::vector<QIcon> imlMain;
    QToolBar* ToolBar1 = nullptr;
    TDataTree* tvData = nullptr;
    QSplitter* Splitter1 = nullptr;
    TSnippetEditor* snEditor = nullptr;
    QStatusBar* StatusBar1 = nullptr;
    QMenuBar* mnuMain = nullptr;
    QMenu* mnuFile = nullptr;
    QMenu* mnuEdit = nullptr;
    QMenu* mnuEditNew = nullptr;
    QList<QAction*> aclMain;
    QAction* actFileNew = nullptr;
    QAction* actFileOpen = nullptr;
    QAction* actFileImport = nullptr;
    QAction* actFileExit = nullptr;
    QAction* actCompact = nullptr;
    QAction* actFolderNew = nullptr;
    QAction* actFolderRootNew = nullptr;
    QAction* actSnippetNew = nullptr;
    QAction* actDelete = nullptr;
    QAction* actSnippetSave = nullptr;
    QAction* actExpandAll = nullptr;
    QAction* actCollapseAll = nullptr;
    QAction* actEditCut = nullptr;
    QAction* actEditCopy = nullptr;
    QAction* actEditPaste = nullptr;
    QAction* actEditUndo = nullptr;

    TLibraryLogic& Logic() { return *logic_; }

    // Runs one command: an error ends it and is shown; nothing is started while the window is busy.
    void RunCommand(const std::function<void()>& command);
    // Sets every action's enabled state from the current state of tree, editor and library.
    void UpdateActions();

    // IWindowHost
    TConfirmAnswer Confirm(const std::string& caption, const std::string& text) override;
    void RunBusy(const std::string& caption, const std::function<void(TProgress&)>& work) override;

    // The error box: the message with a full stop appended when missing, a way to go on and a way
    // to end the program. True when the user chose to end it.
    virtual bool ShowError(const std::string& message);
    // An empty result means the dialog was cancelled.
    virtual std::string ChooseFileName(TFileDialogKind kind);
    static std::string ErrorText(const std::string& message);

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void BuildImages();
    void BuildActions();
    void BuildLayout();
    void BuildMenus();
    QAction* MakeAction(const char* name, const QString& caption, const QString& hint, int image,
                        const QKeySequence& shortcut, void (TMainFrm::*handler)());
    void FileCommand(TFileDialogKind kind);
    void EndProgram();

    // Handlers, named after component and event.
    void actFileNewExecute();
    void actFileOpenExecute();
    void actFileImportExecute();
    void actFileExitExecute();
    void actCompactExecute();
    void actFolderNewExecute();
    void actFolderRootNewExecute();
    void actSnippetNewExecute();
    void actDeleteExecute();
    void actSnippetSaveExecute();
    void actExpandAllExecute();
    void actCollapseAllExecute();
    void actEditCutExecute();
    void actEditCopyExecute();
    void actEditPasteExecute();
    void actEditUndoExecute();

    std::unique_ptr<TLibraryLogic> logic_;
    QLabel* progressLabel_ = nullptr;
    QProgressBar* progressBar_ = nullptr;
    bool busy_ = false;
    bool tornDown_ = false;
};
