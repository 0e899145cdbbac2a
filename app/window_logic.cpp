#include "app/window_logic.h"

#include <exception>
#include <filesystem>
#include <vector>

#include "app/library_copy.h"
#include "app/naming.h"
#include "app/snippet_text.h"
#include "app/tree_nodes.h"
#include "platform/exceptions.h"
#include "platform/open_mode.h"
#include "platform/text.h"
#include "storage/storage.h"

namespace vbm::app {

using platform::Exception;
using platform::Format;
using platform::OpenMode;
using platform::SameText;
using platform::Stream;
using storage::Storage;
using storage::StorageError;
using storage::StorageErrorKind;

namespace {
// Runs a clean-up step when the scope ends, also when an error passes.
template <class F>
class Finally {
public:
    explicit Finally(F f) : f_(std::move(f)) {}
    ~Finally() { f_(); }
    Finally(const Finally&) = delete;
    Finally& operator=(const Finally&) = delete;

private:
    F f_;
};

// Equal once a-z are read as A-Z; no other character is folded.
bool SameIgnoringAsciiCase(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        auto up = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; };
        if (up(a[i]) != up(b[i])) return false;
    }
    return true;
}

std::vector<std::string> PathComponents(const std::string& text) {
    std::vector<std::string> parts(1);
    for (char c : text) {
        if (c == '/' || c == '\\')
            parts.emplace_back();
        else
            parts.back() += c;
    }
    return parts;
}

// Closes a storage this code opened when the scope ends. A close error is raised only when no
// other error is already on its way out.
class ClosingStorage {
public:
    explicit ClosingStorage(std::shared_ptr<Storage> storage) : storage_(std::move(storage)) {}
    ~ClosingStorage() noexcept(false) {
        if (!storage_ || !storage_->IsInitialized()) return;
        if (std::uncaught_exceptions() > uncaught_) {
            try {
                storage_->Close();
            } catch (...) {  // the error already leaving says more
            }
        } else {
            storage_->Close();
        }
    }
    ClosingStorage(const ClosingStorage&) = delete;
    ClosingStorage& operator=(const ClosingStorage&) = delete;
    Storage& operator*() { return *storage_; }

private:
    std::shared_ptr<Storage> storage_;
    int uncaught_ = std::uncaught_exceptions();
};
}  // namespace

WindowLogic::WindowLogic(TreeModel& tree, SnippetEditor& editor, WindowHost& host, StorageFactory factory)
    : tree_(tree), editor_(editor), host_(host), factory_(std::move(factory)), storage_(factory_()) {
    editor_.SetReadOnly(true);
}

WindowLogic::~WindowLogic() = default;

bool WindowLogic::IsAttached() {
    return attached_ && storage_ && storage_->IsInitialized();
}

Storage& WindowLogic::Library() {
    if (!IsAttached()) throw Exception("No library is open: create one with New Library or open one with Open");
    return *storage_;
}

// ---- Selection ----------------------------------------------------------------------------------

void WindowLogic::SelectNode(TreeNode* node) {
    TreeNode* old = tree_.Current();
    if (old == node) return;
    if (old) LeaveNode(old);
    tree_.SetCurrent(node);
    ShowNode(node);
}

void WindowLogic::LeaveNode(TreeNode* node) {
    if (!editor_.Modified() || !IsSnippetNode(tree_, node)) return;
    WriteSnippet(NodePath(tree_, node), OpenMode::ReadWrite);
}

void WindowLogic::ShowNode(TreeNode* node) {
    // Until this node's text is shown, nothing typed would have a file to go to.
    editor_.SetReadOnly(true);
    if (!IsSnippetNode(tree_, node)) return;
    const auto stream = OpenExisting(NodePath(tree_, node));
    std::string bytes(static_cast<size_t>(stream->Size()), '\0');
    stream->SetPosition(0);
    stream->ReadBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
    editor_.LoadText(EditorTextFromFile(bytes));
    editor_.SetReadOnly(false);
}

// ---- Tree ---------------------------------------------------------------------------------------

void WindowLogic::RefreshTree() {
    tree_.BeginUpdate();
    Finally restore([this] {
        tree_.SetSorted(true);
        tree_.EndUpdate();
    });
    if (TreeNode* current = tree_.Current()) LeaveNode(current);
    tree_.SetCurrent(nullptr);
    editor_.SetReadOnly(true);
    tree_.Clear();
    tree_.SetSorted(false);
    if (IsAttached()) LoadFolder(nullptr);
    tree_.SetCurrent(nullptr);
}

void WindowLogic::LoadFolder(TreeNode* parent) {
    const std::string path = NodePath(tree_, parent);
    for (const auto& name : Library().ListFolders(path)) LoadFolder(AddNode(tree_, parent, name, true));
    for (const auto& name : Library().ListFiles(path)) AddNode(tree_, parent, name, false);
}

void WindowLogic::ExpandAll() {
    for (int i = 0; i < tree_.ChildCount(nullptr); ++i) tree_.SetExpanded(tree_.Child(nullptr, i), true, true);
}

void WindowLogic::CollapseAll() {
    for (int i = 0; i < tree_.ChildCount(nullptr); ++i) tree_.SetExpanded(tree_.Child(nullptr, i), false, true);
}

// ---- Libraries ----------------------------------------------------------------------------------

void WindowLogic::ReplaceStorage() {
    // Text typed for the old library goes to the old library or nowhere, never to the next one.
    SavePendingText();
    ClosingStorage old(std::move(storage_));
    attached_ = false;
    storage_ = factory_();
}

void WindowLogic::OpenLibraryFile(const std::string& fileName) {
    if (storage_->IsStorageFile(fileName)) OpenLibrary(fileName);
    RefreshTree();
}

void WindowLogic::OpenLibrary(const std::string& fileName) {
    ReplaceStorage();
    // Without sharing: no other opener, this window's own included, can hold the file meanwhile.
    storage_->Initialize(fileName, OpenMode::ReadWriteExclusive);
    attached_ = true;
}

void WindowLogic::NewLibrary(const std::string& fileName) {
    ReplaceStorage();
    storage_->Initialize(fileName, OpenMode::Create);
    attached_ = true;
    RefreshTree();
}

void WindowLogic::Teardown() {
    std::exception_ptr failure;
    try {
        SavePendingText();
    } catch (...) {
        failure = std::current_exception();
    }
    try {
        ClosingStorage old(std::move(storage_));
        attached_ = false;
        storage_ = factory_();
    } catch (...) {
        if (!failure) failure = std::current_exception();
    }
    if (failure) std::rethrow_exception(failure);
}

// ---- Editing ------------------------------------------------------------------------------------

std::unique_ptr<Stream> WindowLogic::OpenExisting(const std::string& path) {
    // Opening a file creates the folders on its way even when the file is missing; a snippet whose
    // folder has gone must not bring that folder back.
    if (!Library().FileExists(path))
        throw StorageError(StorageErrorKind::NotFound, Format("File %s doesn't exist.", path));
    return Library().OpenFile(path, OpenMode::ReadWrite);
}

void WindowLogic::WriteSnippet(const std::string& path, OpenMode mode) {
    const auto stream = mode == OpenMode::ReadWrite ? OpenExisting(path) : Library().OpenFile(path, mode);
    const std::string bytes = FileBytesFromEditorText(editor_.Text());
    stream->SetPosition(0);
    stream->WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
    // No byte of an earlier, longer text may remain.
    stream->SetSize(static_cast<int64_t>(bytes.size()));
    editor_.SetModified(false);
}

void WindowLogic::SavePendingText() {
    TreeNode* current = tree_.Current();
    if (editor_.Modified() && IsSnippetNode(tree_, current))
        WriteSnippet(NodePath(tree_, current), OpenMode::ReadWrite);
}

void WindowLogic::SaveSnippet() {
    const std::string path = NodePath(tree_, tree_.Current());
    WriteSnippet(path, Library().FileExists(path) ? OpenMode::ReadWrite : OpenMode::Create);
}

bool WindowLogic::CanSaveSnippet() {
    return editor_.Modified();
}

void WindowLogic::EditorLostFocus() {
    if (editor_.Modified()) SaveSnippet();
}

void WindowLogic::Undo() {
    if (editor_.CanUndo()) editor_.Undo();
}

bool WindowLogic::CanUndo() {
    return editor_.CanUndo();
}

// ---- New items ----------------------------------------------------------------------------------

void WindowLogic::NewFolder() {
    Storage& library = Library();
    SavePendingText();
    TreeNode* parent = tree_.Current();
    while (IsSnippetNode(tree_, parent)) parent = tree_.Parent(parent);
    const std::string parentPath = NodePath(tree_, parent);
    const std::string name = UniqueName(library, parentPath, true);
    CheckName(name);
    CheckObjectPath(parentPath + name);
    library.CreateFolder(parentPath + name);

    tree_.BeginUpdate();
    Finally resume([this] { tree_.EndUpdate(); });
    SelectNode(nullptr);
    SelectNode(AddNode(tree_, parent, name, true));
}

void WindowLogic::NewRootFolder() {
    Storage& library = Library();
    SavePendingText();
    const std::string name = UniqueName(library, "/", true);
    CheckName(name);
    CheckObjectPath("/" + name);
    library.CreateFolder("/" + name);
    SelectNode(AddNode(tree_, nullptr, name, true));
}

void WindowLogic::NewSnippet() {
    Storage& library = Library();
    SavePendingText();
    TreeNode* parent = tree_.Current();
    while (parent && !IsFolderNode(tree_, parent)) parent = tree_.Parent(parent);
    const std::string parentPath = NodePath(tree_, parent);
    const std::string name = UniqueName(library, parentPath, false);
    library.OpenFile(parentPath + name, OpenMode::Create);  // the stream closes at once: an empty file
    SelectNode(AddNode(tree_, parent, name, false));
}

// ---- Delete and rename --------------------------------------------------------------------------

bool WindowLogic::CanDelete() {
    return tree_.Current() != nullptr;
}

void WindowLogic::DeleteSelected() {
    TreeNode* node = tree_.Current();
    if (!node) return;
    Storage& library = Library();
    const std::string path = NodePath(tree_, node);
    CheckObjectPath(path);
    const std::string caption = std::string("Delete ") + (IsFolderNode(tree_, node) ? "Folder" : "Snippet");
    if (host_.Confirm(caption, "Are you sure you want to delete " + tree_.Text(node) + "?") != ConfirmAnswer::Yes)
        return;
    library.Delete(path);

    // Whatever the editor holds for the deleted item has no file left to go to; saving it would
    // bring the item back.
    editor_.SetModified(false);
    TreeNode* next = PreviousVisibleNode(tree_, node);
    if (!next) next = NextVisibleNode(tree_, node);
    // The node below an expanded first folder goes with it: loading it would recreate the deleted
    // folder (opening a file creates the folders on its way), so the selection is simply cleared.
    if (IsInSubtree(tree_, next, node)) next = nullptr;
    std::exception_ptr loadFailure;
    try {
        SelectNode(next);
    } catch (...) {
        loadFailure = std::current_exception();  // the deletion completes first
    }
    tree_.Remove(node);
    if (loadFailure) std::rethrow_exception(loadFailure);
}

void WindowLogic::RenameNode(TreeNode* node, const std::string& newText) {
    Storage& library = Library();
    const std::string oldText = tree_.Text(node);
    if (!SameIgnoringAsciiCase(oldText, newText)) {
        // An empty name, or an empty step in a path typed as the name, would reach the storage
        // as an entry without a name.
        for (const auto& part : PathComponents(newText)) {
            if (part.empty()) throw Exception("Name must be at least 1 character long");
            // "." and ".." would read as the folder itself or its parent anywhere a path is
            // written out; control characters cannot be seen or typed back.
            if (part == "." || part == "..") throw Exception(Format("The name \"%s\" is reserved", part));
            for (const char c : part)
                if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
                    throw Exception("Names must not contain control characters");
        }
        if (IsFolderNode(tree_, node)) {
            const std::string first = PathComponents(newText).front();
            if (newText.size() > first.size() && SameText(first, oldText))
                throw Exception(Format("Folder %s cannot be moved into itself", oldText));
        }
        const std::string parentPath = NodePath(tree_, tree_.Parent(node));
        const std::string source = parentPath + oldText;
        const std::string destination = parentPath + newText;
        if (library.FileExists(source)) library.Move(source, destination);
        if (library.FolderExists(source)) library.Move(source, destination);
    }
    tree_.SetText(node, newText);
}

// ---- Import and compact -------------------------------------------------------------------------

void WindowLogic::ImportLibraryFile(const std::string& fileName) {
    const std::string baseName = ImportBaseName(fileName);
    // The base name comes from the host's file system: a "\" in it would make the storage create
    // nested folders, and an empty one would name the root.
    CheckName(baseName);
    ImportLibrary(fileName, "/" + baseName);
}

void WindowLogic::ImportLibrary(const std::string& fileName, const std::string& target) {
    Storage& library = Library();
    SavePendingText();
    // An empty file holds no library; opening it to import would lay one out in it, changing the
    // very file the user only meant to read from.
    std::error_code error;
    if (std::filesystem::is_regular_file(fileName, error) && std::filesystem::file_size(fileName, error) == 0)
        throw StorageError(StorageErrorKind::NotALibrary,
                           Format("%s is empty: it holds no library to import", fileName));
    host_.RunBusy("Importing", [&](Progress& progress) {
        ClosingStorage source(factory_());
        (*source).Initialize(fileName, OpenMode::ReadWriteExclusive);
        if (library.FolderExists(target))
            throw StorageError(StorageErrorKind::Exists, Format("Folder %S already exists in code library", target));
        CopyFolder(*source, "/", library, target, progress);
    });
    RefreshTree();
}

bool WindowLogic::CanCompact() {
    return IsAttached();
}

void WindowLogic::CompactLibrary() {
    if (!IsAttached()) return;
    SavePendingText();
    host_.RunBusy("Compacting", [&](Progress&) { storage_->Compact(); });
}

}  // namespace vbm::app
