#pragma once
// The main window's behaviour without its widgets: which storage the window works on, how the tree
// mirrors it, when snippet text is loaded and saved, and every command that changes the library.
// The window forwards its events here, each inside its error guard.
//
// What must stay true:
//  * storage_ always refers to a storage object; Open and New replace it, and only after any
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

namespace vbm::platform {
class Stream;
}  // namespace vbm::platform
namespace vbm::storage {
class Storage;
}  // namespace vbm::storage

namespace vbm::app {

class WindowLogic {
public:
    using StorageFactory = std::function<std::shared_ptr<storage::Storage>()>;

    WindowLogic(TreeModel& tree, SnippetEditor& editor, WindowHost& host, StorageFactory factory);
    ~WindowLogic();
    WindowLogic(const WindowLogic&) = delete;
    WindowLogic& operator=(const WindowLogic&) = delete;

    storage::Storage& CurrentStorage() { return *storage_; }
    bool IsAttached();

    // Selection: LeaveNode saves the text of the node left (a failure keeps the selection where it
    // is), then the selection moves, then ShowNode loads the new node.
    void SelectNode(TreeNode* node);
    void LeaveNode(TreeNode* node);
    void ShowNode(TreeNode* node);

    // Tree.
    void RefreshTree();
    void LoadFolder(TreeNode* parent);
    void ExpandAll();
    void CollapseAll();

    // Libraries. OpenLibraryFile takes a file the user chose: a library replaces the open one, any
    // other file leaves it; the tree is rebuilt either way. OpenLibrary attaches without the check
    // and without rebuilding; NewLibrary lays out an empty library in the file.
    void OpenLibraryFile(const std::string& fileName);
    void OpenLibrary(const std::string& fileName);
    void NewLibrary(const std::string& fileName);
    // Writes the editor's unsaved text to the selected snippet, if it has any.
    void SavePendingText();
    // The window is closing: the selected snippet's pending text is saved, then the library is
    // closed; a close error is raised after the storage has been let go.
    void Teardown();

    // Editing.
    void SaveSnippet();
    bool CanSaveSnippet();
    // Leaving the editor saves its changed text to the selected snippet.
    void EditorLostFocus();
    void Undo();
    bool CanUndo();

    // New items, delete, rename.
    void NewFolder();
    void NewRootFolder();
    void NewSnippet();
    bool CanDelete();
    void DeleteSelected();
    // An in-place edit was committed; node still carries its old text. On success the node gets
    // newText; on failure it keeps the old one and the error is raised.
    void RenameNode(TreeNode* node, const std::string& newText);

    // Import and compact. ImportLibraryFile imports into a root folder named after the file.
    void ImportLibraryFile(const std::string& fileName);
    void ImportLibrary(const std::string& fileName, const std::string& target);
    bool CanCompact();
    void CompactLibrary();

private:
    storage::Storage& Library();  // the attached library, or a clear error
    std::unique_ptr<platform::Stream> OpenExisting(const std::string& path);
    void WriteSnippet(const std::string& path, platform::OpenMode mode);
    void ReplaceStorage();

    TreeModel& tree_;
    SnippetEditor& editor_;
    WindowHost& host_;
    StorageFactory factory_;
    std::shared_ptr<storage::Storage> storage_;
    // Set by a successful Initialize; a storage left by a failed one serves as no library.
    bool attached_ = false;
};

}  // namespace vbm::app
