// TMainFrm's stored design: images, actions, widgets, menus and tool bar with their fixed values.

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

#include "app/data_tree.h"
#include "app/main_form.h"
#include "app/snippet_editor_widget.h"

// The icons live in a static library: their resource must be registered by name.
static void InitIconResources() { Q_INIT_RESOURCE(icons); }

namespace {
// Equals the number of names in ImageNames; BuildImages renders indices 0 to 18, so an index into
// imlMain is the same index into ImageNames.
constexpr int ImageCount = 19;
// An action given this index gets no icon, but the value is still stored as the action's data.
constexpr int ImageNone = -1;
// Index 12, the "new_library" entry of ImageNames, also supplies the window icon.
constexpr int ImageBriefcase = 12;

// The whole SVG is scaled into a square of size by size pixels over a transparent background, so
// the corners the drawing leaves empty stay see-through.
QPixmap RenderSvg(const QString& file, int size) {
    QSvgRenderer renderer(file);
    QPixmap pixmap(size, size);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    renderer.render(&painter);
    return pixmap;
}

// imlMain by index.
const char* const ImageNames[ImageCount] = {
    "broom",       "copy",          "cut",     "find",        "replace", "paste",      "undo",
    "exit",        "open_library",  "folder_node", "folder_closed", "snippet", "new_library", "save",
    "new_folder",  "new_root_folder", "delete", "expand_all", "collapse_all"};

// The index is zero-padded to two digits before the name; for example, index 3 gives
// ":/icons/03_find.svg". The index must lie in 0..ImageCount-1, or ImageNames is read out of
// bounds.
QString ImageFile(int index) {
    return QStringLiteral(":/icons/%1_%2.svg").arg(index, 2, 10, QLatin1Char('0')).arg(QLatin1String(ImageNames[index]));
}
}  // namespace

// Must run before BuildActions and BuildLayout, which read imlMain. The resources are registered
// first so that the ":/icons" paths resolve. imlMain is appended to, so a second call would double
// its entries.
void TMainFrm::BuildImages() {
    InitIconResources();
    for (int i = 0; i < ImageCount; ++i) imlMain.emplace_back(RenderSvg(ImageFile(i), 16));
    QIcon programIcon;
    // The same SVG is rendered at five sizes so the platform can take the closest one for each
    // place the icon appears.
    for (int size : {64, 48, 32, 24, 16}) programIcon.addPixmap(RenderSvg(ImageFile(ImageBriefcase), size));
    setWindowIcon(programIcon);
}

// Creates the action as a child of the window and keeps the image index in its data. Each trigger
// goes through RunCommand instead of calling the handler directly.
QAction* TMainFrm::MakeAction(const char* name, const QString& caption, const QString& hint, int image,
                              const QKeySequence& shortcut, void (TMainFrm::*handler)()) {
    auto* action = new QAction(caption, this);
    action->setObjectName(QString::fromLatin1(name));
    action->setToolTip(hint);
    action->setData(image);
    // The cast assumes image is in 0..18; only ImageNone is checked for.
    if (image != ImageNone) action->setIcon(imlMain[static_cast<size_t>(image)]);
    action->setShortcut(shortcut);
    // The shortcut fires while this window is active, not only while the action's widget has
    // focus.
    action->setShortcutContext(Qt::WindowShortcut);
    connect(action, &QAction::triggered, this, [this, handler] { RunCommand([this, handler] { (this->*handler)(); }); });
    addAction(action);  // shortcuts work whichever widget of the window has the focus
    // aclMain ends up holding every action made here, in creation order.
    aclMain.append(action);
    return action;
}

void TMainFrm::BuildActions() {
    // An empty key sequence, used for the actions that have no shortcut.
    const QKeySequence none;
    actFileNew = MakeAction("actFileNew", "New &Library", "New Code Library", 12, QKeySequence(Qt::CTRL | Qt::Key_N),
                            &TMainFrm::actFileNewExecute);
    actFileOpen = MakeAction("actFileOpen", "&Open ...", "Open Library", 8, QKeySequence(Qt::CTRL | Qt::Key_O),
                             &TMainFrm::actFileOpenExecute);
    actFileImport = MakeAction("actFileImport", "&Import ...", "Import Existing Library", ImageNone,
                               QKeySequence(Qt::CTRL | Qt::Key_I), &TMainFrm::actFileImportExecute);
    actFileExit = MakeAction("actFileExit", "E&xit", "Exit", 7, none, &TMainFrm::actFileExitExecute);
    actCompact = MakeAction("actCompact", "Compact", "Compact Snippet Library File", ImageNone, none,
                            &TMainFrm::actCompactExecute);
    actFolderNew = MakeAction("actFolderNew", "Folder", "New Folder", 14, none, &TMainFrm::actFolderNewExecute);
    actFolderRootNew = MakeAction("actFolderRootNew", "Root Folder", "New Root Folder", 15, none,
                                  &TMainFrm::actFolderRootNewExecute);
    actSnippetNew = MakeAction("actSnippetNew", "Snippet", "New Snippet", 11, none, &TMainFrm::actSnippetNewExecute);
    actDelete = MakeAction("actDelete", "Delete", "Delete Selected Node", 16, none, &TMainFrm::actDeleteExecute);
    actSnippetSave = MakeAction("actSnippetSave", "Save", "Save Snippet", 13, QKeySequence(Qt::CTRL | Qt::Key_S),
                                &TMainFrm::actSnippetSaveExecute);
    // With an empty caption, the tool bar entry shows only its icon and the hint serves as its
    // tool tip.
    actExpandAll = MakeAction("actExpandAll", "", "Expand Tree Nodes", 17, none, &TMainFrm::actExpandAllExecute);
    actCollapseAll =
        MakeAction("actCollapseAll", "", "Collapse Tree Nodes", 18, none, &TMainFrm::actCollapseAllExecute);
    actEditCut = MakeAction("actEditCut", "Cu&t", "Cut", 2, QKeySequence(Qt::CTRL | Qt::Key_X),
                            &TMainFrm::actEditCutExecute);
    actEditCopy = MakeAction("actEditCopy", "&Copy", "Copy", 1, QKeySequence(Qt::CTRL | Qt::Key_C),
                             &TMainFrm::actEditCopyExecute);
    actEditPaste = MakeAction("actEditPaste", "&Paste", "Paste", 5, QKeySequence(Qt::CTRL | Qt::Key_V),
                              &TMainFrm::actEditPasteExecute);
    actEditUndo = MakeAction("actEditUndo", "&Undo", "Undo", 6, QKeySequence(Qt::CTRL | Qt::Key_Z),
                             &TMainFrm::actEditUndoExecute);
}

// Needs BuildImages and BuildActions first: the tool bar adds the actions, and the tree is handed
// imlMain.
void TMainFrm::BuildLayout() {
    ToolBar1 = new QToolBar(this);
    ToolBar1->setObjectName(QStringLiteral("ToolBar1"));
    ToolBar1->setMovable(false);
    ToolBar1->setFloatable(false);
    // A fixed 26 pixels holds the 16-pixel icons set on the next line with room for the button
    // frames.
    ToolBar1->setFixedHeight(26);
    ToolBar1->setIconSize(QSize(16, 16));
    ToolBar1->setToolButtonStyle(Qt::ToolButtonIconOnly);
    ToolBar1->setContextMenuPolicy(Qt::PreventContextMenu);
    addToolBar(Qt::TopToolBarArea, ToolBar1);
    // Tool bar order: file and node commands, then the edit group, then expand and collapse, with
    // separators between the groups.
    for (QAction* action : {actFileOpen, actFolderRootNew, actFolderNew, actSnippetNew, actDelete})
        ToolBar1->addAction(action);
    ToolBar1->addSeparator();
    for (QAction* action : {actEditCopy, actEditCut, actEditPaste, actEditUndo}) ToolBar1->addAction(action);
    ToolBar1->addSeparator();
    ToolBar1->addAction(actExpandAll);
    ToolBar1->addAction(actCollapseAll);

    Splitter1 = new QSplitter(Qt::Horizontal, this);
    Splitter1->setObjectName(QStringLiteral("Splitter1"));
    Splitter1->setHandleWidth(5);
    // Neither pane can be dragged down to zero width.
    Splitter1->setChildrenCollapsible(false);
    Splitter1->setOpaqueResize(true);

    tvData = new TDataTree(imlMain, Splitter1);
    tvData->setObjectName(QStringLiteral("tvData"));
    tvData->setFrameShape(QFrame::NoFrame);
    tvData->setIconSize(QSize(16, 16));
    QFont treeFont = tvData->font();
    treeFont.setPixelSize(13);
    treeFont.setStyleStrategy(QFont::PreferAntialias);
    tvData->setFont(treeFont);

    snEditor = new TSnippetEditor(Splitter1);
    // Both widgets are already children of Splitter1; these calls fix their order, so the tree is
    // index 0 and the editor index 1 for the stretch factors below.
    Splitter1->addWidget(tvData);
    Splitter1->addWidget(snEditor);
    // With factor 0 for the tree, any width gained or lost on resize goes to the editor.
    Splitter1->setStretchFactor(0, 0);
    Splitter1->setStretchFactor(1, 1);
    // The window width is 994: 994 minus the tree's 277 minus the 5-pixel handle leaves 712 for
    // the editor.
    Splitter1->setSizes({277, 994 - 277 - 5});
    setCentralWidget(Splitter1);

    StatusBar1 = new QStatusBar(this);
    StatusBar1->setObjectName(QStringLiteral("StatusBar1"));
    StatusBar1->setFixedHeight(20);
    setStatusBar(StatusBar1);
    // Shown only while Import or Compact runs.
    progressLabel_ = new QLabel(StatusBar1);
    progressLabel_->setTextFormat(Qt::PlainText);
    progressBar_ = new QProgressBar(StatusBar1);
    // A range of 0 to 0 makes the bar a moving busy indicator with no percentage.
    progressBar_->setRange(0, 0);
    progressBar_->setMaximumWidth(160);
    progressBar_->setTextVisible(false);
    StatusBar1->addWidget(progressLabel_);
    StatusBar1->addWidget(progressBar_);
    // Both widgets stay in the status bar but hidden until a long operation shows them.
    progressLabel_->hide();
    progressBar_->hide();
}

void TMainFrm::BuildMenus() {
    // menuBar() creates the window's menu bar if it has none yet.
    mnuMain = menuBar();
    mnuMain->setObjectName(QStringLiteral("mnuMain"));
    mnuFile = mnuMain->addMenu(QStringLiteral("&File"));
    mnuFile->setObjectName(QStringLiteral("mnuFile"));
    mnuFile->addAction(actFileNew);
    mnuFile->addAction(actFileOpen);
    mnuFile->addAction(actFileImport);
    mnuFile->addSeparator();
    // The menu entry is "&Compact"; the action's own caption stays "Compact".
    QAction* miCompact = mnuFile->addAction(QStringLiteral("&Compact"));
    miCompact->setObjectName(QStringLiteral("miCompact"));
    // Choosing the menu entry triggers actCompact, which runs its handler through RunCommand.
    connect(miCompact, &QAction::triggered, actCompact, &QAction::trigger);
    // changed is emitted for any property change of actCompact, but only the enabled state is
    // copied, so the entry is greyed out exactly when the action is.
    connect(actCompact, &QAction::changed, miCompact, [miCompact, this] { miCompact->setEnabled(actCompact->isEnabled()); });
    mnuFile->addSeparator();
    mnuFile->addAction(actFileExit);

    mnuEdit = mnuMain->addMenu(QStringLiteral("&Edit"));
    mnuEdit->setObjectName(QStringLiteral("mnuEdit"));
    mnuEditNew = mnuEdit->addMenu(QStringLiteral("New"));
    mnuEditNew->setObjectName(QStringLiteral("mnuEditNew"));
    mnuEditNew->addAction(actFolderNew);
    mnuEditNew->addAction(actFolderRootNew);
    mnuEditNew->addAction(actSnippetNew);
    mnuEdit->addSeparator();
    mnuEdit->addAction(actDelete);
    mnuEdit->addSeparator();
    for (QAction* action : {actEditCopy, actEditCut, actEditPaste, actEditUndo}) mnuEdit->addAction(action);

    // The last entry of the menu bar, at its right edge.
    auto* exitButton = new QToolButton(mnuMain);
    exitButton->setObjectName(QStringLiteral("mniExit"));
    // The button takes its text, tool tip and enabled state from actFileExit. With text-only style
    // it shows "E&xit" and not the icon.
    exitButton->setDefaultAction(actFileExit);
    exitButton->setToolButtonStyle(Qt::ToolButtonTextOnly);
    exitButton->setAutoRaise(true);
    // Clicking the button does not take focus away from the widget that had it.
    exitButton->setFocusPolicy(Qt::NoFocus);
    mnuMain->setCornerWidget(exitButton, Qt::TopRightCorner);
}
