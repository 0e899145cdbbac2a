#include "app/window_logic.h"

#include <sys/stat.h>

#include <cstring>
#include <exception>
#include <vector>

#include "app/snippet_language.h"
#include "app/snippet_text.h"
#include "app/tree_nodes.h"
#include "library/display_text.h"
#include "library/import.h"
#include "library/names.h"
#include "library/walk.h"
#include "platform/exceptions.h"
#include "platform/file_stream.h"
#include "platform/open_mode.h"
#include "platform/text.h"
#include "storage/storage.h"

namespace vbm::app {

using library::CheckName;
using library::CheckObjectPath;
using library::ImportBaseName;
using library::UniqueName;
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

// The first 28 bytes of every library file: "QzStructuredStorage file" and 0D 0A 1A 00 (the
// literal's own terminating zero).
constexpr char LibrarySignature[] = "QzStructuredStorage file\r\n\x1a";
static_assert(sizeof LibrarySignature == 28);

// Whether the file begins with the library signature. Reading takes a shared lock, so a file
// another opener holds for writing is refused here with the open error.
bool HasLibrarySignature(const std::string& fileName) {
    platform::FileStream file(fileName, OpenMode::Read);
    char head[sizeof LibrarySignature];
    if (file.Size() < static_cast<int64_t>(sizeof head)) return false;
    file.SetPosition(0);
    file.ReadBuffer(head, sizeof head);
    return std::memcmp(head, LibrarySignature, sizeof head) == 0;
}

// Every step of a name typed for an item, refused when a step could not be a name.
std::vector<std::string> CheckedSteps(const std::string& text) {
    if (text.empty()) throw Exception("Name must be at least 1 character long");
    const std::vector<std::string> steps = PathComponents(text);
    for (const auto& step : steps) {
        // An empty step would reach the storage as an entry without a name.
        if (step.empty()) throw Exception(Format("Every name in \"%s\" must be at least 1 character long", text));
        // "." and ".." would read as the folder itself or its parent anywhere a path is
        // written out; control characters (C1 as well as C0 and DEL, as names read from a library
        // are held to) cannot be seen or typed back.
        if (step == "." || step == "..") throw Exception(Format("The name \"%s\" is reserved", step));
        if (library::HoldsControlCharacters(step)) throw Exception("Names must not contain control characters");
    }
    return steps;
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
    const SnippetEncoding encoding = DetectEncoding(bytes);
    editor_.SetLanguage(LanguageForName(tree_.Text(node)));
    editor_.LoadText(EditorTextFromFile(DecodeSnippet(bytes, encoding)));
    encoding_ = encoding;
    // A damaged library is open read-only: its text is shown, never taken.
    editor_.SetReadOnly(!storage_->Damage().empty());
}

void WindowLogic::ShowLanguageOf(TreeNode* node) {
    if (node == tree_.Current() && IsSnippetNode(tree_, node)) editor_.SetLanguage(LanguageForName(tree_.Text(node)));
}

// ---- Tree ---------------------------------------------------------------------------------------

void WindowLogic::RefreshTree() {
    TreeListing listing;
    Rebuild([&] {
        if (!IsAttached()) return;
        listing = ReadTree(*storage_);
        AddListing(listing);
    });
    ReportUnshown(listing);
}

void WindowLogic::Rebuild(const std::function<void()>& load) {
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
    load();
    tree_.SetCurrent(nullptr);
}

void WindowLogic::AddListing(const TreeListing& listing) {
    std::vector<TreeNode*> nodes(listing.items.size(), nullptr);
    for (size_t i = 0; i < listing.items.size(); ++i) {
        const TreeListing::Item& item = listing.items[i];
        nodes[i] = AddNode(tree_, item.parent < 0 ? nullptr : nodes[static_cast<size_t>(item.parent)], item.name,
                           item.folder);
    }
}

WindowLogic::TreeListing WindowLogic::ReadTree(Storage& library) {
    struct Reader : library::WalkVisitor {
        TreeListing listing;
        std::vector<int64_t> open;  // indexes of the folders being walked, outermost first
        bool Visit(const library::WalkEntry& entry) override {
            // A file no path can reach is not shown: its node's path would name another item (or the
            // root), and loading, saving or deleting through it would act on that one.
            if (!entry.IsFolder() && !library::IsUsableEntryName(entry.Name())) {
                Damage({library::WalkDamageKind::UnusableName, entry.path, "",
                        entry.Name().empty() ? "the name is empty" : "the name holds a path separator"});
                return false;
            }
            open.resize(static_cast<size_t>(entry.depth - 1));
            listing.items.push_back({open.empty() ? -1 : open.back(), entry.Name(), entry.IsFolder()});
            if (entry.IsFolder()) open.push_back(static_cast<int64_t>(listing.items.size() - 1));
            return true;
        }
        void Damage(const library::WalkDamage& damage) override {
            if (listing.unshown.size() < 5) listing.unshown.push_back(damage.Describe());
            ++listing.unshownCount;
        }
    } reader;
    library::Walk(library, "/", reader);
    return std::move(reader.listing);
}

void WindowLogic::ReportUnshown(const TreeListing& listing) {
    if (!IsAttached()) return;
    const std::string damage = storage_->Damage();
    if (damage.empty() && listing.unshownCount == 0) return;
    std::string text;
    for (const std::string& line : listing.unshown) text += "\n" + line;
    if (listing.unshownCount > static_cast<int64_t>(listing.unshown.size()))
        text += Format("\n... and %d more", listing.unshownCount - static_cast<int64_t>(listing.unshown.size()));
    const std::string fileName = storage_->StorageFileName();
    if (damage.empty())
        throw Exception(Format("%s: the tree shows what it can; these entries are left out:%s", fileName, text));
    throw DamagedLibraryError(
        fileName, Format("%s is damaged: %s. It is open read-only: nothing in it can be changed, and the tree shows "
                         "what can be read%s%s",
                         fileName, damage, text.empty() ? "" : ":", text));
}

void WindowLogic::ExpandAll() {
    for (int i = 0; i < tree_.ChildCount(nullptr); ++i) tree_.SetExpanded(tree_.Child(nullptr, i), true, true);
}

void WindowLogic::CollapseAll() {
    for (int i = 0; i < tree_.ChildCount(nullptr); ++i) tree_.SetExpanded(tree_.Child(nullptr, i), false, true);
}

// ---- Libraries ----------------------------------------------------------------------------------

namespace {
// A library left behind after a failure goes without a word (the failure says more) and without
// the tidying of its free space, so that the failed command leaves its file as it found it.
void CloseQuietly(const std::shared_ptr<Storage>& library) {
    try {
        if (library && library->IsInitialized()) library->CloseWithoutTidying();
    } catch (...) {
    }
}

void CloseLeft(const std::shared_ptr<Storage>& library) {
    if (library && library->IsInitialized()) library->Close();
}
}  // namespace

std::optional<WindowLogic::FileIdentity> WindowLogic::IdentityOf(const std::string& fileName) {
    struct stat st {};
    if (::stat(fileName.c_str(), &st) != 0) return std::nullopt;
    return FileIdentity{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

bool WindowLogic::IsOpenHere(const std::string& fileName) {
    if (!IsAttached() || !identity_) return false;
    const auto identity = IdentityOf(fileName);
    return identity && *identity == *identity_;
}

std::shared_ptr<Storage> WindowLogic::OpenNext(const std::string& fileName, OpenMode mode) {
    std::shared_ptr<Storage> next = factory_();
    try {
        next->Initialize(fileName, mode);
    } catch (const platform::FileOpenError&) {
        throw;  // in use by another opener, not writable, missing: said as the system says it
    } catch (const platform::FileCreateError&) {
        throw;
    } catch (const StorageError& e) {
        switch (e.Kind()) {
            case StorageErrorKind::InUse:
            case StorageErrorKind::ReadOnly:
            case StorageErrorKind::UnsupportedVersion:
            case StorageErrorKind::Limit:
            case StorageErrorKind::Io:  // the disk refused a write: the library is whole, a later open goes on
                throw;
            default:
                if (IsCreate(mode)) throw;
                throw DamagedLibraryError(fileName, Format("%s is damaged: %s", fileName, e.what()));
        }
    } catch (const std::exception& e) {
        if (IsCreate(mode)) throw;
        throw DamagedLibraryError(fileName, Format("%s is damaged: %s", fileName, e.what()));
    }
    return next;
}

std::shared_ptr<Storage> WindowLogic::Attach(std::shared_ptr<Storage> next, const std::string& fileName) {
    ++changes_;
    try {
        // Text typed for the old library goes to the old library or nowhere, never to the next one.
        SavePendingText();
    } catch (...) {
        CloseQuietly(next);
        throw;
    }
    std::shared_ptr<Storage> left = std::move(storage_);
    storage_ = std::move(next);
    ++replacements_;
    attached_ = true;
    identity_ = IdentityOf(fileName);
    return left;
}

void WindowLogic::OpenLibraryFile(const std::string& fileName) {
    // The window holds its library without sharing, so opening it again could only fail; it is
    // told apart by where it lies, not by how its name is written.
    if (IsOpenHere(fileName))
        throw StorageError(StorageErrorKind::InUse, Format("%s is already open in this window", fileName));
    // A library whose file does not hold it yet (a crash came before the window copied it there
    // from its write-ahead log) is a library too, read as recovered through the log.
    if (!HasLibrarySignature(fileName) && !storage_->IsStorageFile(fileName))
        throw StorageError(StorageErrorKind::NotALibrary, Format("%s is not a Verbarium library", fileName));
    // Without sharing: no other opener, this window's own included, can hold the file meanwhile.
    std::shared_ptr<Storage> next = OpenNext(fileName, OpenMode::ReadWriteExclusive);
    TreeListing listing;
    try {
        listing = ReadTree(*next);
    } catch (const std::exception& e) {
        CloseQuietly(next);
        throw DamagedLibraryError(fileName, Format("%s is damaged: %s", fileName, e.what()));
    }
    const std::shared_ptr<Storage> left = Attach(std::move(next), fileName);
    Rebuild([&] { AddListing(listing); });
    CloseLeft(left);
    // A damaged library stays open read-only with what could be read; the box says so.
    ReportUnshown(listing);
}

void WindowLogic::NewLibrary(const std::string& fileName) {
    ++changes_;
    if (!IsOpenHere(fileName)) {
        // Laying out the new library empties its file: the pending text is saved first, so that a
        // save that fails leaves the chosen file as it was.
        SavePendingText();
        const std::shared_ptr<Storage> left = Attach(OpenNext(fileName, OpenMode::Create), fileName);
        RefreshTree();
        CloseLeft(left);
        return;
    }
    // The library open here is emptied and laid out anew: it is let go first, and a failure leaves
    // no library (and an empty tree).
    SavePendingText();
    std::shared_ptr<Storage> left = std::move(storage_);
    attached_ = false;
    identity_.reset();
    storage_ = factory_();
    ++replacements_;
    std::exception_ptr failure;
    try {
        CloseLeft(left);
    } catch (...) {
        failure = std::current_exception();
    }
    left.reset();
    try {
        storage_->Initialize(fileName, OpenMode::Create);
        attached_ = true;
        identity_ = IdentityOf(fileName);
    } catch (...) {
        if (!failure) failure = std::current_exception();
        // A library that failed to be laid out after it took its file would hold the file's lock
        // while the window shows no library: nobody, this window included, could open it.
        CloseQuietly(storage_);
    }
    RefreshTree();
    if (failure) std::rethrow_exception(failure);
}

void WindowLogic::Teardown() {
    ++changes_;
    std::exception_ptr failure;
    try {
        SavePendingText();
    } catch (...) {
        failure = std::current_exception();
    }
    try {
        ClosingStorage old(std::move(storage_));
        attached_ = false;
        identity_.reset();
        storage_ = factory_();
        ++replacements_;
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
    ++changes_;
    const std::string text = FileBytesFromEditorText(editor_.Text());
    std::optional<std::string> encoded = EncodeSnippet(text, encoding_);
    // Text that reached a Windows-1252 snippet without its question (typing asks first) is never
    // written with stand-ins for what does not fit.
    if (!encoded) {
        if (!OfferUtf8()) throw Exception(Format("%s is not saved: Windows-1252 cannot hold all of its text", path));
        encoded = text;
    } else if (*encoded != text && DetectEncoding(*encoded) == SnippetEncoding::Utf8) {
        // Windows-1252 bytes that happen to form UTF-8 ("\xC3\xA9" for "Ã©") would read back as other
        // characters: the text is saved in UTF-8, which reads back as it was typed.
        encoded = text;
        encoding_ = SnippetEncoding::Utf8;
    }
    const std::string& bytes = *encoded;
    {
        // One transaction: a crash leaves the snippet's old text or its new one, never part of it.
        storage::Transaction t(Library());
        auto stream = mode == OpenMode::ReadWrite ? OpenExisting(path) : Library().OpenFile(path, mode);
        stream->SetPosition(0);
        stream->WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
        // No byte of an earlier, longer text may remain.
        stream->SetSize(static_cast<int64_t>(bytes.size()));
        stream.reset();
        t.Commit();
    }
    editor_.SetModified(false);
}

void WindowLogic::Checkpoint() {
    if (IsAttached()) storage_->Checkpoint();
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

bool WindowLogic::CanHold(const std::string& utf8Text) {
    return encoding_ == SnippetEncoding::Utf8 || Windows1252CanHold(utf8Text);
}

bool WindowLogic::OfferUtf8() {
    if (encoding_ == SnippetEncoding::Utf8) return true;
    TreeNode* current = tree_.Current();
    const std::string name = IsSnippetNode(tree_, current) ? tree_.Text(current) : std::string("This snippet");
    if (host_.Confirm("Convert to UTF-8", name + " is stored in Windows-1252, which cannot hold the text typed.\n\n"
                                                 "Convert the snippet to UTF-8?") != ConfirmAnswer::Yes)
        return false;
    encoding_ = SnippetEncoding::Utf8;
    return true;
}

void WindowLogic::Undo() {
    if (editor_.CanUndo()) editor_.Undo();
}

bool WindowLogic::CanUndo() {
    return editor_.CanUndo();
}

// ---- New items ----------------------------------------------------------------------------------

void WindowLogic::NewFolder() {
    ++changes_;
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
    ++changes_;
    Storage& library = Library();
    SavePendingText();
    const std::string name = UniqueName(library, "/", true);
    CheckName(name);
    CheckObjectPath("/" + name);
    library.CreateFolder("/" + name);
    SelectNode(AddNode(tree_, nullptr, name, true));
}

void WindowLogic::NewSnippet() {
    ++changes_;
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
    ++changes_;
    TreeNode* node = tree_.Current();
    if (!node) return;
    Storage& library = Library();
    CheckObjectPath(NodePath(tree_, node));
    const std::string caption = std::string("Delete ") + (IsFolderNode(tree_, node) ? "Folder" : "Snippet");
    if (host_.Confirm(caption, "Are you sure you want to delete " + tree_.Text(node) + "?") != ConfirmAnswer::Yes)
        return;
    // While the question was up the node may have been renamed or moved (a name still being typed
    // is committed when the box takes the focus): the path is the one it has now.
    library.Delete(NodePath(tree_, node));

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
    ++changes_;
    Storage& library = Library();
    const std::string oldText = tree_.Text(node);
    if (newText == oldText) return;
    const std::string parentPath = NodePath(tree_, tree_.Parent(node));
    // The storage's own comparison: any change it cannot tell from no change is one of letter case.
    if (SameText(oldText, newText)) {
        RenameLetterCase(library, parentPath, oldText, newText);
        tree_.SetText(node, newText);
        ShowLanguageOf(node);
        return;
    }
    const std::vector<std::string> steps = CheckedSteps(newText);
    if (IsFolderNode(tree_, node) && steps.size() > 1 && SameText(steps.front(), oldText))
        throw Exception(Format("Folder %s cannot be moved into itself", oldText));
    std::string destination = parentPath;
    for (size_t i = 0; i < steps.size(); ++i) destination += (i ? "/" : "") + steps[i];
    const std::string source = parentPath + oldText;
    if (library.FileExists(source)) library.Move(source, destination);
    if (library.FolderExists(source)) library.Move(source, destination);
    if (steps.size() == 1) {
        tree_.SetText(node, newText);
        ShowLanguageOf(node);
        return;
    }
    PlaceMovedNode(node, steps);
}

void WindowLogic::RenameLetterCase(Storage& library, const std::string& parentPath, const std::string& oldText,
                                   const std::string& newText) {
    // The storage refuses to move an item onto a name it already matches, so the item goes by way
    // of a free temporary name; a crash between the two moves must not leave that name behind.
    const std::string source = parentPath + oldText;
    std::string temporary;
    for (int n = 1;; ++n) {
        temporary = parentPath + Format("~case %d.tmp", n);
        if (!library.FileExists(temporary) && !library.FolderExists(temporary)) break;
    }
    storage::Transaction transaction(library);
    library.Move(source, temporary);
    try {
        library.Move(temporary, parentPath + newText);
    } catch (...) {
        try {
            library.Move(temporary, source);
        } catch (...) {  // the first error says what went wrong
        }
        throw;
    }
    transaction.Commit();
}

void WindowLogic::PlaceMovedNode(TreeNode* node, const std::vector<std::string>& steps) {
    TreeNode* parent = tree_.Parent(node);
    std::string path = NodePath(tree_, parent);
    for (size_t i = 0; i + 1 < steps.size(); ++i) {
        TreeNode* next = nullptr;
        for (int k = 0; k < tree_.ChildCount(parent) && !next; ++k) {
            TreeNode* child = tree_.Child(parent, k);
            if (child != node && IsFolderNode(tree_, child) && SameText(tree_.Text(child), steps[i])) next = child;
        }
        if (!next) {
            // A folder the move created, under the name the storage keeps for it.
            std::string name = steps[i];
            for (const auto& listed : Library().ListFolders(path))
                if (SameText(listed, steps[i])) name = listed;
            next = AddNode(tree_, parent, name, true);
            tree_.SortChildren(parent);
        }
        path += tree_.Text(next) + "/";
        parent = next;
    }
    tree_.SetText(node, steps.back());
    tree_.MoveNode(node, parent);
    ShowLanguageOf(node);
    SelectMoved(node);
}

void WindowLogic::SelectMoved(TreeNode* node) {
    // A selection inside the moved subtree moved with it and stays; any other goes to the node.
    TreeNode* current = tree_.Current();
    if (current && IsInSubtree(tree_, current, node))
        tree_.SetCurrent(current);  // opens the folders on its new way
    else
        SelectNode(node);
}

void WindowLogic::MoveNode(TreeNode* node, TreeNode* target) {
    ++changes_;
    Storage& library = Library();
    if (!node) return;
    if (target && !IsFolderNode(tree_, target)) throw Exception("Items can only be moved into a folder");
    if (IsInSubtree(tree_, target, node))
        throw Exception(Format("Folder %s cannot be moved into itself", tree_.Text(node)));
    if (tree_.Parent(node) == target) return;
    SavePendingText();
    const std::string name = tree_.Text(node);
    library.Move(NodePath(tree_, tree_.Parent(node)) + name, NodePath(tree_, target) + name);
    tree_.MoveNode(node, target);
    SelectMoved(node);
}

// ---- Salvage ------------------------------------------------------------------------------------

std::string WindowLogic::SalvageCopyName(const std::string& damaged) {
    const size_t slash = damaged.find_last_of('/');
    const size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
    const size_t dot = damaged.find_last_of('.');
    const size_t nameEnd = dot == std::string::npos || dot <= nameStart ? damaged.size() : dot;
    const std::string stem = damaged.substr(0, nameEnd);
    for (int n = 1;; ++n) {
        const std::string name = n == 1 ? stem + " (salvaged).vbm" : Format("%s (salvaged %d).vbm", stem, n);
        struct stat st {};
        if (::lstat(name.c_str(), &st) != 0) return name;
    }
}

library::SalvageReport WindowLogic::SalvageIntoCopy(const std::string& damaged, const std::string& copy) {
    ++changes_;
    const bool openHere = IsOpenHere(damaged);
    if (openHere) {
        // The library is held here without sharing; the salvage reads it, so it is let go first.
        // A damaged library is open read-only: text typed for it has nowhere to go.
        if (!storage_->Damage().empty())
            editor_.SetModified(false);
        else
            SavePendingText();
        std::shared_ptr<Storage> left = std::move(storage_);
        attached_ = false;
        identity_.reset();
        storage_ = factory_();
        ++replacements_;
        RefreshTree();
        CloseQuietly(left);
    }
    library::SalvageReport report;
    try {
        host_.RunBusy("Salvaging", [&](Progress& progress) {
            library::SalvageOptions options;
            options.newStorage = factory_;
            options.progress = [&progress](int64_t items, int64_t bytes) {
                progress.items += items;
                progress.bytes += bytes;
            };
            report = library::SalvageLibrary(damaged, copy, options);
        });
    } catch (...) {
        if (openHere) {
            try {
                OpenLibraryFile(damaged);
            } catch (...) {  // the salvage's error says more
            }
        }
        throw;
    }
    OpenLibraryFile(copy);
    return report;
}

// ---- Import and compact -------------------------------------------------------------------------

void WindowLogic::ImportLibraryFile(const std::string& fileName) {
    const std::string baseName = ImportBaseName(fileName);
    // The base name comes from the host's file system: a "\" in it would make the storage create
    // nested folders, and an empty one would name the root. Beyond that it follows the rules of a
    // typed name ("." and ".." would read as the folder itself or its parent).
    CheckName(baseName);
    CheckedSteps(baseName);
    ImportLibrary(fileName, "/" + baseName);
}

void WindowLogic::ImportLibrary(const std::string& fileName, const std::string& target) {
    ++changes_;
    Storage& destination = Library();
    SavePendingText();
    // Refused before the window turns busy; the import itself refuses it too.
    library::RefuseEmptyFile(fileName, library::EmptyFileWording::NothingToImport);
    try {
        host_.RunBusy("Importing", [&](Progress& progress) {
            library::ImportOptions options;
            options.newStorage = factory_;
            options.emptyFileWording = library::EmptyFileWording::NothingToImport;
            options.progress = [&progress](int64_t items, int64_t bytes) {
                progress.items += items;
                progress.bytes += bytes;
            };
            library::ImportLibrary(destination, fileName, target, options);
        });
    } catch (...) {
        // What a failed import could not take back stays in the library, and the tree shows it; the
        // import's error says more than one from reading the tree again.
        try {
            RefreshTree();
        } catch (...) {
        }
        throw;
    }
    RefreshTree();
}

bool WindowLogic::CanCompact() {
    return IsAttached();
}

void WindowLogic::CompactLibrary() {
    ++changes_;
    if (!IsAttached()) return;
    SavePendingText();
    try {
        host_.RunBusy("Compacting", [&](Progress&) { storage_->Compact(); });
    } catch (...) {
        // A copy-back that failed part-way leaves part of the compacted library in the file and the
        // storage closed to every call; the next open completes the copy from the write-ahead log. The
        // library is opened again at once, so that the tree never shows one that cannot be read (when
        // that open fails too, no library is shown). The compaction's error says what happened.
        if (!TakesCalls()) {
            try {
                OpenAgain();
            } catch (...) {
            }
        }
        throw;
    }
}

bool WindowLogic::TakesCalls() {
    try {
        storage_->FolderExists("/");
    } catch (const StorageError& e) {
        return e.Kind() != StorageErrorKind::NotOpen;
    } catch (const std::exception&) {
    }
    return true;
}

void WindowLogic::OpenAgain() {
    TreeNode* current = tree_.Current();
    const std::string selected = IsSnippetNode(tree_, current) ? NodePath(tree_, current) : std::string();
    const std::string fileName = storage_->StorageFileName();
    std::shared_ptr<Storage> left = std::move(storage_);
    attached_ = false;
    identity_.reset();
    storage_ = factory_();
    ++replacements_;
    // Closing writes nothing more to a library in this state; its file is let go, to be opened again.
    CloseQuietly(left);
    RefreshTree();
    OpenLibraryFile(fileName);
    if (TreeNode* node = FindSnippet(tree_, selected)) SelectNode(node);
}

}  // namespace vbm::app
