/*
 * Gives callers folder handles in two forms: a path-only handle that builds child paths by joining
 * names and asks the storage to list by path, and FolderHandleImpl, which holds a reference on a
 * cached folder object and registers itself with its StorageImpl so the storage can detach it
 * later. Listing and sub-folder lookup on the engine handle run inside the storage's Reading
 * wrapper. Each checks first that the storage is still attached, then that the folder is not
 * orphaned. A sub-folder handle takes over the FolderRef that AcquireFolder returns.
 */
#include "storage/folder_handle.h"

#include "platform/text.h"
#include "storage/folder.h"
#include "storage/storage_impl.h"

namespace vbm::storage {

using platform::Format;

namespace {

// A sub-folder's name must be one name of a path: a handle reaches what its path would.
void CheckPathName(const std::string& name) {
    // An empty name, or one holding either separator such as "a/b", throws InvalidPath before any
    // path is built or any folder is looked up.
    if (name.empty() || name.find_first_of("/\\") != std::string::npos)
        throw StorageError(StorageErrorKind::InvalidPath, Format("Invalid folder name %s", name));
}

// The handle of any storage that only lists by path.
class PathFolderHandle : public FolderHandle {
public:
    PathFolderHandle(Storage& storage, std::string path) : storage_(storage), path_(std::move(path)) {}

    std::vector<EntryListing> ListEntries() override { return storage_.ListEntries(path_); }
    std::unique_ptr<FolderHandle> SubFolder(const std::string& name) override {
        CheckPathName(name);
        std::string path = path_;
        // A separator is added only when the path does not already end in one, so "docs" and
        // "docs/" both give "docs/x" for the name "x", and an empty path gives "/x".
        if (path.empty() || (path.back() != '/' && path.back() != '\\')) path += '/';
        return std::make_unique<PathFolderHandle>(storage_, path + name);
    }

private:
    Storage& storage_;
    std::string path_;
};

}  // namespace

std::unique_ptr<FolderHandle> Storage::OpenFolderHandle(const std::string& folderPath) {
    return std::make_unique<PathFolderHandle>(*this, folderPath);
}

FolderHandleImpl::FolderHandleImpl(StorageImpl* storage, FolderRef folder)
    : folder_(std::move(folder)), storage_(storage) {
    // Registering at once lets the storage find every live handle and call DetachStorage on it
    // before it drops its folder objects.
    storage_->RegisterHandle(this);
}

FolderHandleImpl::~FolderHandleImpl() {
    // After DetachStorage the pointer is null and there is nothing to unregister from.
    if (storage_ != nullptr) storage_->UnregisterHandle(this);
}

void FolderHandleImpl::DetachStorage() {
    // The reference is given back while the storage pointer is still set, before the handle
    // forgets its storage.
    folder_.Reset();
    storage_ = nullptr;
}

StorageImpl& FolderHandleImpl::AttachedStorage() const {
    if (storage_ == nullptr) throw StorageError(StorageErrorKind::NotOpen, "Structured storage is already destroyed");
    return *storage_;
}

Folder& FolderHandleImpl::HeldFolder() const {
    // A folder whose entry was deleted while this handle held it stays alive as an orphan, and it
    // is reported as NotFound instead of being listed.
    if (folder_->Orphaned())
        throw StorageError(StorageErrorKind::NotFound, Format("Folder %s does not exist", folder_->FileName()));
    return *folder_;
}

std::vector<EntryListing> FolderHandleImpl::ListEntries() {
    return AttachedStorage().Reading([&] { return HeldFolder().ListEntries(); });
}

std::unique_ptr<FolderHandle> FolderHandleImpl::SubFolder(const std::string& name) {
    CheckPathName(name);
    StorageImpl& storage = AttachedStorage();
    return storage.Reading([&]() -> std::unique_ptr<FolderHandle> {
        // With create false, AcquireFolder returns an empty FolderRef when the name is absent; the
        // parent stays held by this handle throughout the call.
        FolderRef sub = storage.AcquireFolder(&HeldFolder(), name, false);
        if (!sub) throw StorageError(StorageErrorKind::NotFound, Format("Folder %s does not exist", name));
        return std::make_unique<FolderHandleImpl>(&storage, std::move(sub));
    });
}

}  // namespace vbm::storage
