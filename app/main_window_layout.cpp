// How the main window is put together: images, actions, widgets, menus and tool bar with their fixed values.

#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QPainter>
#include <QProgressBar>
#include <QSplitter>
#include <QStatusBar>
#include <QSvgRenderer>
#include <QToolBar>
#include <QToolButton>

#include "app/library_tree_widget.h"
#include "app/main_window.h"
#include "app/search_panel_widget.h"
#include "app/snippet_editor_widget.h"

// The icons live in a static library: their resource must be registered by name, from outside any
// namespace.
static void InitIconResources() {
    Q_INIT_RESOURCE(icons);
}

namespace vbm::app {

namespace {
// ImageNames is declared with this length, so an extra name fails to compile. Any index passed to
// MakeAction must stay below it.
constexpr int ImageCount = 19;
// An action made with this index keeps it as its data but gets no icon.
constexpr int ImageNone = -1;
// The program icon uses the same drawing as New Library, which is entry 12 of ImageNames.
constexpr int ImageBriefcase = 12;

// The pixmap is cleared to transparent first, so anything the SVG leaves undrawn shows the
// background. The renderer scales the drawing to fill the whole size-by-size square, so one file
// serves every size asked for.
QPixmap RenderSvg(const QString& file, int size) {
    QSvgRenderer renderer(file);
    QPixmap pixmap(size, size);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    renderer.render(&painter);
    return pixmap;
}

// The window's images by index.
const char* const ImageNames[ImageCount] = {"broom",           "copy",    "cut",         "find",         "replace",
                                            "paste",           "undo",    "exit",        "open_library", "folder_node",
                                            "folder_closed",   "snippet", "new_library", "save",         "new_folder",
                                            "new_root_folder", "delete",  "expand_all",  "collapse_all"};

QString ImageFile(int index) {
    // The index is padded to two digits: index 3 gives ":/icons/03_find.svg", and index 12 gives
    // ":/icons/12_new_library.svg".
    return QStringLiteral(":/icons/%1_%2.svg")
        .arg(index, 2, 10, QLatin1Char('0'))
        .arg(QLatin1String(ImageNames[index]));
}
}  // namespace

void MainWindow::BuildImages() {
    // The resource is registered before the first file is read. Without it every renderer would
    // find nothing and every image would come out empty.
    InitIconResources();
    // images_ must be complete before BuildActions runs, because MakeAction indexes it with the
    // numbers passed in.
    for (int i = 0; i < ImageCount; ++i) images_.emplace_back(RenderSvg(ImageFile(i), 16));
    QIcon programIcon;
    // Five sizes of the same drawing, so the platform can take the one nearest to the size it
    // shows.
    for (int size : {64, 48, 32, 24, 16}) programIcon.addPixmap(RenderSvg(ImageFile(ImageBriefcase), size));
    setWindowIcon(programIcon);
}

QAction* MainWindow::MakeAction(const char* name, const QString& caption, const QString& hint, int image,
                                const QKeySequence& shortcut, std::function<void()> command) {
    auto* action = new QAction(caption, this);
    action->setObjectName(QString::fromLatin1(name));
    action->setToolTip(hint);
    // The image index is kept even when it is ImageNone, so the index stays readable from each
    // action.
    action->setData(image);
    if (image != ImageNone) action->setIcon(images_[static_cast<size_t>(image)]);
    action->setShortcut(shortcut);
    // WindowShortcut makes the shortcut fire whichever child of this window has the focus, not
    // only when a menu or tool button does.
    action->setShortcutContext(Qt::WindowShortcut);
    // The command is moved into the lambda, and every trigger goes through RunCommand. That
    // applies to a menu entry, a tool button and a shortcut alike, so an error from any command is
    // caught and shown.
    connect(action, &QAction::triggered, this, [this, command = std::move(command)] { RunCommand(command); });
    addAction(action);  // shortcuts work whichever widget of the window has the focus
    actions_.append(action);
    return action;
}

void MainWindow::BuildActions() {
    // The logic is made after the widgets; the commands reach it only once they are triggered.
    const QKeySequence none;
    // The numbers are indexes into ImageNames: 12 is new_library and 8 is open_library.
    fileNewAction_ =
        MakeAction("actFileNew", "New &Library", "New Code Library", 12, QKeySequence(Qt::CTRL | Qt::Key_N),
                   [this] { RunFileCommand(FileDialogKind::NewLibrary); });
    fileOpenAction_ = MakeAction("actFileOpen", "&Open ...", "Open Library", 8, QKeySequence(Qt::CTRL | Qt::Key_O),
                                 [this] { RunFileCommand(FileDialogKind::OpenLibrary); });
    fileImportAction_ =
        MakeAction("actFileImport", "&Import ...", "Import Existing Library", ImageNone,
                   QKeySequence(Qt::CTRL | Qt::Key_I), [this] { RunFileCommand(FileDialogKind::ImportLibrary); });
    // Exit calls close(), so it takes the same closeEvent path as closing the window with its
    // frame button.
    fileExitAction_ = MakeAction("actFileExit", "E&xit", "Exit", 7, none, [this] { close(); });
    compactAction_ = MakeAction("actCompact", "Compact", "Compact Snippet Library File", ImageNone, none,
                                [this] { logic_->CompactLibrary(); });
    folderNewAction_ = MakeAction("actFolderNew", "Folder", "New Folder", 14, none, [this] { logic_->NewFolder(); });
    rootFolderNewAction_ =
        MakeAction("actFolderRootNew", "Root Folder", "New Root Folder", 15, none, [this] { logic_->NewRootFolder(); });
    snippetNewAction_ =
        MakeAction("actSnippetNew", "Snippet", "New Snippet", 11, none, [this] { logic_->NewSnippet(); });
    deleteAction_ =
        MakeAction("actDelete", "Delete", "Delete Selected Node", 16, none, [this] { DeleteSelected(); });
    // For keyboard users, what a drag does in the tree.
    moveToAction_ = MakeAction("actMoveTo", "Move &To...", "Move Selected Node to Another Folder", ImageNone, none,
                               [this] { MoveSelectedTo(); });
    snippetSaveAction_ = MakeAction("actSnippetSave", "Save", "Save Snippet", 13, QKeySequence(Qt::CTRL | Qt::Key_S),
                                    [this] { SaveSnippet(); });
    // The caption is left empty, so only the icon and the tooltip identify the action. Expand All
    // and Collapse All appear only on the tool bar.
    expandAllAction_ = MakeAction("actExpandAll", "", "Expand Tree Nodes", 17, none, [this] { ExpandAll(); });
    collapseAllAction_ =
        MakeAction("actCollapseAll", "", "Collapse Tree Nodes", 18, none, [this] { CollapseAll(); });
    // Cut, Copy, Paste and Undo take their shortcuts at window level. Cut, copy and paste
    // therefore also fire while the tree has the focus, and the command itself decides whether
    // there is anything to do.
    cutAction_ = MakeAction("actEditCut", "Cu&t", "Cut", 2, QKeySequence(Qt::CTRL | Qt::Key_X), [this] { CutText(); });
    copyAction_ =
        MakeAction("actEditCopy", "&Copy", "Copy", 1, QKeySequence(Qt::CTRL | Qt::Key_C), [this] { CopyText(); });
    pasteAction_ =
        MakeAction("actEditPaste", "&Paste", "Paste", 5, QKeySequence(Qt::CTRL | Qt::Key_V), [this] { PasteText(); });
    undoAction_ =
        MakeAction("actEditUndo", "&Undo", "Undo", 6, QKeySequence(Qt::CTRL | Qt::Key_Z), [this] { logic_->Undo(); });
    // Ctrl+Shift+F opens the library search, and the plain Ctrl+F below searches the open snippet.
    findInLibraryAction_ = MakeAction("actFindInLibrary", "Find in Library...", "Find in Library", 3,
                                      QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_F), [this] { ShowSearchPanel(); });
    findInSnippetAction_ = MakeAction("actFindInSnippet", "&Find in Snippet", "Find in Snippet", ImageNone,
                                      QKeySequence(Qt::CTRL | Qt::Key_F), [this] { FindInSnippet(); });
    findNextAction_ = MakeAction("actFindNext", "Find &Next", "Next Result", ImageNone, QKeySequence(Qt::Key_F3),
                                 [this] { NextResult(); });
    findPreviousAction_ = MakeAction("actFindPrevious", "Find &Previous", "Previous Result", ImageNone,
                                     QKeySequence(Qt::SHIFT | Qt::Key_F3), [this] { PreviousResult(); });
}

void MainWindow::BuildLayout() {
    toolBar_ = new QToolBar(this);
    toolBar_->setObjectName(QStringLiteral("ToolBar1"));
    toolBar_->setMovable(false);
    toolBar_->setFloatable(false);
    // A fixed 26-pixel bar around the 16-pixel icons keeps the tool bar the same height whatever
    // the style would choose.
    toolBar_->setFixedHeight(26);
    toolBar_->setIconSize(QSize(16, 16));
    toolBar_->setToolButtonStyle(Qt::ToolButtonIconOnly);
    // PreventContextMenu stops the right-click from reaching the main window. The main window's
    // menu would otherwise let the user hide the tool bar.
    toolBar_->setContextMenuPolicy(Qt::PreventContextMenu);
    addToolBar(Qt::TopToolBarArea, toolBar_);
    for (QAction* action : {fileOpenAction_, rootFolderNewAction_, folderNewAction_, snippetNewAction_, deleteAction_})
        toolBar_->addAction(action);
    toolBar_->addSeparator();
    for (QAction* action : {copyAction_, cutAction_, pasteAction_, undoAction_}) toolBar_->addAction(action);
    toolBar_->addSeparator();
    toolBar_->addAction(expandAllAction_);
    toolBar_->addAction(collapseAllAction_);

    splitter_ = new QSplitter(Qt::Horizontal, this);
    splitter_->setObjectName(QStringLiteral("Splitter1"));
    splitter_->setHandleWidth(5);
    // Neither pane can be dragged down to zero width.
    splitter_->setChildrenCollapsible(false);
    splitter_->setOpaqueResize(true);

    // The tree with the search panel under it, which shows only while searching.
    treePane_ = new QSplitter(Qt::Vertical, splitter_);
    treePane_->setObjectName(QStringLiteral("Splitter2"));
    treePane_->setHandleWidth(5);
    treePane_->setChildrenCollapsible(false);
    // The tree receives the images_ vector built earlier, so it must be built after BuildImages.
    tree_ = new LibraryTreeWidget(images_, treePane_);
    tree_->setObjectName(QStringLiteral("tvData"));
    tree_->setFrameShape(QFrame::NoFrame);
    tree_->setIconSize(QSize(16, 16));
    QFont treeFont = tree_->font();
    treeFont.setPixelSize(13);
    treeFont.setStyleStrategy(QFont::PreferAntialias);
    tree_->setFont(treeFont);

    searchPanel_ = new SearchPanelWidget(treePane_);
    treePane_->addWidget(tree_);
    treePane_->addWidget(searchPanel_);
    // Equal stretch factors split any extra height evenly between the tree and the search panel
    // once the panel shows.
    treePane_->setStretchFactor(0, 1);
    treePane_->setStretchFactor(1, 1);
    // Hidden until Find in Library, so at first the tree fills the whole left pane.
    searchPanel_->hide();

    editor_ = new SnippetEditorWidget(splitter_);
    splitter_->addWidget(treePane_);
    splitter_->addWidget(editor_);
    // When the window is resized, the tree keeps its width and the editor takes all of the change.
    splitter_->setStretchFactor(0, 0);
    splitter_->setStretchFactor(1, 1);
    // The editor gets 994 - 277 - 5 = 712 pixels, with the 5 matching the handle width set above.
    splitter_->setSizes({277, 994 - 277 - 5});
    setCentralWidget(splitter_);

    statusBar_ = new QStatusBar(this);
    statusBar_->setObjectName(QStringLiteral("StatusBar1"));
    statusBar_->setFixedHeight(20);
    setStatusBar(statusBar_);
    // Shown only while Import or Compact runs.
    progressLabel_ = new QLabel(statusBar_);
    // Plain text, so a caption holding "<" or "&" is shown as written rather than read as markup.
    progressLabel_->setTextFormat(Qt::PlainText);
    progressBar_ = new QProgressBar(statusBar_);
    // A range of 0 to 0 turns the bar into a busy indicator with no percentage.
    progressBar_->setRange(0, 0);
    progressBar_->setMaximumWidth(160);
    progressBar_->setTextVisible(false);
    statusBar_->addWidget(progressLabel_);
    statusBar_->addWidget(progressBar_);
    // Both are hidden until an operation shows them.
    progressLabel_->hide();
    progressBar_->hide();
}

void MainWindow::BuildMenus() {
    menuBar_ = menuBar();
    menuBar_->setObjectName(QStringLiteral("mnuMain"));
    fileMenu_ = menuBar_->addMenu(QStringLiteral("&File"));
    fileMenu_->setObjectName(QStringLiteral("mnuFile"));
    fileMenu_->addAction(fileNewAction_);
    fileMenu_->addAction(fileOpenAction_);
    fileMenu_->addAction(fileImportAction_);
    fileMenu_->addSeparator();
    // The menu entry is "&Compact"; the action's own caption stays "Compact".
    QAction* compactEntry = fileMenu_->addAction(QStringLiteral("&Compact"));
    compactEntry->setObjectName(QStringLiteral("miCompact"));
    // The entry forwards its trigger, so Compact still runs through compactAction_'s RunCommand
    // lambda.
    connect(compactEntry, &QAction::triggered, compactAction_, &QAction::trigger);
    // This mirrors the enabled state whenever compactAction_ changes, so UpdateActions only has to
    // set compactAction_.
    connect(compactAction_, &QAction::changed, compactEntry,
            [compactEntry, this] { compactEntry->setEnabled(compactAction_->isEnabled()); });
    fileMenu_->addSeparator();
    fileMenu_->addAction(fileExitAction_);

    editMenu_ = menuBar_->addMenu(QStringLiteral("&Edit"));
    editMenu_->setObjectName(QStringLiteral("mnuEdit"));
    newMenu_ = editMenu_->addMenu(QStringLiteral("New"));
    newMenu_->setObjectName(QStringLiteral("mnuEditNew"));
    newMenu_->addAction(folderNewAction_);
    newMenu_->addAction(rootFolderNewAction_);
    newMenu_->addAction(snippetNewAction_);
    editMenu_->addSeparator();
    editMenu_->addAction(deleteAction_);
    editMenu_->addAction(moveToAction_);
    editMenu_->addSeparator();
    for (QAction* action : {copyAction_, cutAction_, pasteAction_, undoAction_}) editMenu_->addAction(action);
    editMenu_->addSeparator();
    for (QAction* action : {findInLibraryAction_, findInSnippetAction_, findNextAction_, findPreviousAction_})
        editMenu_->addAction(action);

    // The last entry of the menu bar, at its right edge.
    auto* exitButton = new QToolButton(menuBar_);
    exitButton->setObjectName(QStringLiteral("mniExit"));
    // With the default action set, the button shows Exit's caption, follows its enabled state and
    // triggers it.
    exitButton->setDefaultAction(fileExitAction_);
    exitButton->setToolButtonStyle(Qt::ToolButtonTextOnly);
    exitButton->setAutoRaise(true);
    // A click on the button does not take the keyboard focus from the widget that holds it.
    exitButton->setFocusPolicy(Qt::NoFocus);
    menuBar_->setCornerWidget(exitButton, Qt::TopRightCorner);
}

}  // namespace vbm::app
