#pragma once
// FolderHandleImpl: the engine's FolderHandle. It holds its folder object (a FolderRef), never its
// storage: the storage detaches it when it closes, compacts or reloads, before it drops its folder
// objects, and every call raises "Structured storage is already destroyed" from then on.

#include <memory>
#include <string>
#include <vector>

#include "storage/folder_ref.h"
#include "storage/storage.h"

namespace vbm::storage {

class StorageImpl;

class FolderHandleImpl : public FolderHandle {
public:
    // Takes over the reference on folder.
    FolderHandleImpl(StorageImpl* storage, FolderRef folder);
    ~FolderHandleImpl() override;
    FolderHandleImpl(const FolderHandleImpl&) = delete;
    FolderHandleImpl& operator=(const FolderHandleImpl&) = delete;

    std::vector<EntryListing> ListEntries() override;
    std::unique_ptr<FolderHandle> SubFolder(const std::string& name) override;

    // The storage is closing: give the folder back and forget the storage.
    void DetachStorage();

private:
    StorageImpl& AttachedStorage() const;
    // The folder, unless its entry was deleted since (NotFound).
    Folder& HeldFolder() const;

    FolderRef folder_;
    StorageImpl* storage_;
};

}  // namespace vbm::storage
