#pragma once
// The main window's behaviour without its widgets: which storage the window works on, how the tree
// mirrors it, when snippet text is loaded and saved, and every command that changes the library.
// The window forwards its events here, each inside its error guard.
//
// What must stay true:
//  * FStorage always refers to a storage object; Open and New replace it, and only after any
//    pending text of the selected snippet is saved into the library it belongs to.
//  * Every name check and existence test comes before the storage changes, and the storage changes
//    before the tree.
//  * The editor is read-only while no snippet's text is shown for the selected node, so nothing
//    typed can be left without a file to go to.

#include <functional>
#include <memory>
#include <string>

#include "app/snippet_editor.h"
#include "app/tree_model.h"
#include "app/window_host.h"
#include "platform/open_mode.h"

class Storage;
class Stream;

class TLibraryLogic {
public:
    using StorageFactory = std::function<std::shared_ptr<Storage>()>;

    TLibraryLogic(ITreeModel& tree, ISnippetEditor& editor, IWindowHost& host, StorageFactory factory);
    ~TLibraryLogic();
    TLibraryLogic(const TLibraryLogic&) = delete;
    TLibraryLogic& operator=(const TLibraryLogic&) = delete;

    Storage& CurrentStorage() { return *FStorage; }
    bool IsAttached();

    // Selection: leaving runs tvDataChanging for the node left (a failure keeps the selection
    // where it is), then the move, then tvDataChange for the new node.
    void SelectNode(TreeNode* node);
    void tvDataChanging(TreeNode* node);
    void tvDataChange(TreeNode* node);

    // Tree.
    void RefreshTree();
    void LoadFolder(TreeNode* parent);
    void actExpandAllExecute();
    void actCollapseAllExecute();

    // Libraries.
    void actFileOpenAccept(const std::string& fileName);
    void OpenLibrary(const std::string& fileName);
    void actFileNewAccept(const std::string& fileName);
    // Writes the editor's unsaved text to the selected snippet, if it has any.
    void SavePendingText();
    // The window is closing: the selected snippet's pending text is saved, then the library is
    // closed; a close error is raised after the storage has been let go.
    void Teardown();

    // Editing.
    void actSnippetSaveExecute();
    bool actSnippetSaveUpdate();
    void snEditorExit();
    void actEditUndoExecute();
    bool actEditUndoUpdate();

    // New items, delete, rename.
    void actFolderNewExecute();
    void actFolderRootNewExecute();
    void actSnippetNewExecute();
    bool actDeleteUpdate();
    void actDeleteExecute();
    // An in-place edit was committed; node still carries its old text. On success the node gets
    // newText; on failure it keeps the old one and the error is raised.
    void tvDataEdited(TreeNode* node, const std::string& newText);

    // Import and compact.
    void actFileImportAccept(const std::string& fileName);
    void ImportLibrary(const std::string& fileName, const std::string& target);
    bool actCompactUpdate();
    void actCompactExecute();

private:
    Storage& Library();  // the attached library, or a clear error
    std::unique_ptr<Stream> OpenExisting(const std::string& path);
    void WriteSnippet(const std::string& path, OpenMode mode);
    void ReplaceStorage();

    ITreeModel& tree_;
    ISnippetEditor& editor_;
    IWindowHost& host_;
    StorageFactory factory_;
    std::shared_ptr<Storage> FStorage;
    // Set by a successful Initialize; a storage left by a failed one serves as no library.
    bool attached_ = false;
};
