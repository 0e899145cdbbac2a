#pragma once
// One holder's reference on a folder object. Every holder of a folder keeps one of these: the path
// walks while they run, every stream opened inside the folder (a sub-folder object holds its parent
// this way), every attribute accessor. It is given back when the handle goes, on every path; the
// folder cache may then keep the folder as idle or let it go. The root folder is not counted: a
// handle on it holds nothing. Only the storage makes handles.

namespace vbm::storage {

class Folder;
class StorageImpl;

class FolderRef {
public:
    FolderRef() = default;
    FolderRef(FolderRef&& other) noexcept : storage_(other.storage_), folder_(other.folder_) {
        other.storage_ = nullptr;
        other.folder_ = nullptr;
    }
    FolderRef& operator=(FolderRef&& other) noexcept;
    FolderRef(const FolderRef&) = delete;
    FolderRef& operator=(const FolderRef&) = delete;
    ~FolderRef() { Reset(); }

    Folder* get() const { return folder_; }
    Folder* operator->() const { return folder_; }
    Folder& operator*() const { return *folder_; }
    explicit operator bool() const { return folder_ != nullptr; }
    // Gives the reference back now.
    void Reset() noexcept;

private:
    friend class StorageImpl;
    // Adopts one reference the storage has already counted.
    FolderRef(StorageImpl* storage, Folder* folder) : storage_(storage), folder_(folder) {}

    StorageImpl* storage_ = nullptr;
    Folder* folder_ = nullptr;
};

}  // namespace vbm::storage
