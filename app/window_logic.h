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

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/snippet_editor.h"
#include "app/snippet_encoding.h"
#include "app/tree_model.h"
#include "app/window_host.h"
#include "library/salvage.h"
#include "platform/exceptions.h"
#include "platform/open_mode.h"

namespace vbm::platform {
class Stream;
}  // namespace vbm::platform
namespace vbm::storage {
class Storage;
}  // namespace vbm::storage

namespace vbm::app {

// A file that carries the library signature but cannot be read as a library. The window shows it
// in a box of its own (MainWindow::ShowDamagedLibrary).
class DamagedLibraryError : public platform::Exception {
public:
    DamagedLibraryError(std::string fileName, const std::string& message)
        : platform::Exception(message), fileName_(std::move(fileName)) {}
    const std::string& FileName() const { return fileName_; }

private:
    std::string fileName_;
};

class WindowLogic {
public:
    using StorageFactory = std::function<std::shared_ptr<storage::Storage>()>;

    WindowLogic(TreeModel& tree, SnippetEditor& editor, WindowHost& host, StorageFactory factory);
    ~WindowLogic();
    WindowLogic(const WindowLogic&) = delete;
    WindowLogic& operator=(const WindowLogic&) = delete;

    storage::Storage& CurrentStorage() { return *storage_; }
    bool IsAttached();
    // Moves whenever a command may have changed the library or put another in its place, so that
    // work that read it (a search) knows to read it again.
    uint64_t Changes() const { return changes_; }
    // Moves whenever another storage object is put in place (another library opened or made, the
    // window closing), so that what was read from the one before is known to be of another library.
    uint64_t Replacements() const { return replacements_; }

    // Selection: LeaveNode saves the text of the node left (a failure keeps the selection where it
    // is), then the selection moves, then ShowNode loads the new node.
    void SelectNode(TreeNode* node);
    void LeaveNode(TreeNode* node);
    void ShowNode(TreeNode* node);

    // Tree.
    void RefreshTree();
    void ExpandAll();
    void CollapseAll();

    // Libraries. OpenLibraryFile takes a file the user chose and replaces the open library with it
    // only once the new one has opened and its folders have been read; any failure (the library
    // open here, a file that is no library, a damaged one, one in use or not writable) is raised
    // with the open library still attached and its tree untouched. NewLibrary lays out an empty
    // library in the file, the same way (the library open here is let go first, as it is emptied).
    void OpenLibraryFile(const std::string& fileName);
    void NewLibrary(const std::string& fileName);
    // Copies what the library's write-ahead log holds into the library file (the window does it after
    // a few seconds without changes, so a tool that copies only the library file is never far behind).
    void Checkpoint();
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
    // The encoding of the snippet text shown: text typed into a Windows-1252 snippet must fit it.
    SnippetEncoding Encoding() const { return encoding_; }
    bool CanHold(const std::string& utf8Text);
    // Asks whether the snippet shown becomes UTF-8, so that text Windows-1252 cannot hold may go
    // in; true when it now is UTF-8.
    bool OfferUtf8();
    void Undo();
    bool CanUndo();

    // New items, delete, rename.
    void NewFolder();
    void NewRootFolder();
    void NewSnippet();
    bool CanDelete();
    void DeleteSelected();
    // An in-place edit was committed; node still carries its old text. On success the node gets
    // newText; on failure it keeps the old one and the error is raised. A new text with "/" or
    // "\" moves the item into the folders it names (created as needed): the node moves below
    // their nodes, with the last name as its text, and is selected. A change of letter case only
    // is written through a temporary name in one transaction.
    void RenameNode(TreeNode* node, const std::string& newText);
    // Moves the item of node into the folder of target (nullptr: the top level), as a drop or
    // Move To does: pending text is saved first, the storage's Move rules apply, and the node
    // moves into sorted place below target, keeps its expansion and is selected.
    void MoveNode(TreeNode* node, TreeNode* target);

    // Salvage. The name offered for the copy of a damaged library: "NAME (salvaged).vbm" beside it
    // (NAME without its extension), or "NAME (salvaged 2).vbm", ... when that is taken.
    static std::string SalvageCopyName(const std::string& damaged);
    // Copies what can be read out of the library file damaged into the new library file copy (which
    // must not exist), with the window busy and the progress shown, then opens the copy. The damaged
    // file is never written. When it is the library open here (opened read-only because its open
    // found damage) it is let go first, and opened again should the salvage fail.
    library::SalvageReport SalvageIntoCopy(const std::string& damaged, const std::string& copy);
    // Whether fileName is the library open here, by where it lies (any name of the same file).
    bool IsLibraryOpenHere(const std::string& fileName) { return IsOpenHere(fileName); }

    // Import and compact. ImportLibraryFile imports into a root folder named after the file.
    void ImportLibraryFile(const std::string& fileName);
    void ImportLibrary(const std::string& fileName, const std::string& target);
    bool CanCompact();
    void CompactLibrary();

    // Names of a library's folders and files, read before the library is shown: in walk order, so
    // that a folder comes before everything in it, each with the index of its folder (-1 for the top
    // level). What the walk could not show (damage, folders nested too deeply) is in `unshown`, at
    // most a few lines, and counted in unshownCount.
    struct TreeListing {
        struct Item {
            int64_t parent = -1;
            std::string name;
            bool folder = false;
        };
        std::vector<Item> items;
        std::vector<std::string> unshown;
        int64_t unshownCount = 0;
    };
    // Reads the listing of every folder below the root once (library::Walk: no recursion, each chain
    // listed at most once, never a folder created).
    static TreeListing ReadTree(storage::Storage& library);

private:
    // Where a library file lies: the same file under any name.
    struct FileIdentity {
        uint64_t device = 0;
        uint64_t inode = 0;
        bool operator==(const FileIdentity&) const = default;
    };
    static std::optional<FileIdentity> IdentityOf(const std::string& fileName);
    bool IsOpenHere(const std::string& fileName);

    storage::Storage& Library();  // the attached library, or a clear error
    std::unique_ptr<platform::Stream> OpenExisting(const std::string& path);
    void WriteSnippet(const std::string& path, platform::OpenMode mode);
    // Opens fileName as the next library, or raises why it cannot be (a damaged one as
    // DamagedLibraryError); the attached library is not touched.
    std::shared_ptr<storage::Storage> OpenNext(const std::string& fileName, platform::OpenMode mode);
    // Saves pending text into the library being left, then puts next in its place and gives back
    // the library left: the caller closes it once the tree shows the new one, so that a close
    // error comes last (dropped unclosed, it closes silently).
    std::shared_ptr<storage::Storage> Attach(std::shared_ptr<storage::Storage> next, const std::string& fileName);
    // Clears the tree and fills it with load(), sorted once at the end; nothing selected.
    void Rebuild(const std::function<void()>& load);
    void AddListing(const TreeListing& listing);
    // Raises what the library open here cannot show or take: its damage (it is open read-only) or
    // the entries its tree leaves out.
    void ReportUnshown(const TreeListing& listing);
    void RenameLetterCase(storage::Storage& library, const std::string& parentPath, const std::string& oldText,
                          const std::string& newText);
    // Puts a node whose item now lies at steps below its parent under the folder nodes on the way.
    void PlaceMovedNode(TreeNode* node, const std::vector<std::string>& steps);
    void ShowLanguageOf(TreeNode* node);
    void SelectMoved(TreeNode* node);
    // Whether the attached library still takes calls: one whose compaction failed while copying the
    // compacted library over its file takes none until it is opened again.
    bool TakesCalls();
    // Lets go of the attached library and opens its file again (which completes what its write-ahead
    // log holds), with the same snippet selected where it still is. When the open fails, no library
    // is attached and the tree is empty.
    void OpenAgain();

    TreeModel& tree_;
    SnippetEditor& editor_;
    WindowHost& host_;
    StorageFactory factory_;
    std::shared_ptr<storage::Storage> storage_;
    // Set by a successful Initialize; a storage left by a failed one serves as no library.
    bool attached_ = false;
    std::optional<FileIdentity> identity_;
    SnippetEncoding encoding_ = SnippetEncoding::Utf8;
    uint64_t changes_ = 0;
    uint64_t replacements_ = 0;
};

}  // namespace vbm::app
