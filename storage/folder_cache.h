#pragma once
// FolderCache: at most one folder object per folder of the storage, and up to MaxIdleFolders objects
// that nobody holds kept alive (most recently idled first), so that path walks find recently used
// folders already decoded. Held folder objects are never evicted. Evicting only
// destroys the object: a folder's content is always on disk already.
//
//   parent map:  parent folder object (by identity, hashed) -> its name list [(name, folder object), ...]
//   idle list:   one proxy per idle folder object, most recently idled at the head
//
// Every folder object but the root is owned by the cache and listed in exactly one name list (its
// parent's, under its name) from StoreFolder until it is destroyed; a folder whose entry was deleted
// while it was still held is kept unlisted (an orphan) until its last holder lets go. A folder object
// has a cache node exactly while it is idle. Names compare without regard to letter case; the first
// match counts.

#include <memory>
#include <string>
#include <vector>

#include <unordered_map>

#include "containers/linked_list.h"

namespace vbm::storage {

class Folder;

class FolderProxy : public containers::LinkedListNode {
public:
    explicit FolderProxy(Folder* folder) : Target(folder) {}
    Folder* Target;
};

class FolderCache {
public:
    static constexpr int MaxIdleFolders = 10;

    FolderCache();
    ~FolderCache();

    // Takes the new folder object over.
    void StoreFolder(Folder* parent, const std::string& name, std::unique_ptr<Folder> folder);
    Folder* TakeFolder(Folder* parent, const std::string& name);
    bool MarkIdle(Folder* parent, const std::string& name);
    bool DropFolder(Folder* parent, const std::string& name);
    void RenameFolder(Folder* parent, const std::string& oldName, const std::string& newName);
    // Re-files a cached object under its new parent and name. Its hold moves along: the new parent
    // gains the reference the old parent loses.
    void MoveFolder(Folder* oldParent, const std::string& oldName, Folder* newParent, const std::string& newName);
    // Destroys every cached folder object, children before their parents.
    void DropAll();
    // Destroys an orphaned folder object whose last holder let go.
    void DestroyOrphan(Folder* folder);

    int IdleCount() const { return idle_.Count(); }
    int ParentCount() const { return static_cast<int>(parents_.size()); }

private:
    // The cached sub-folders of one parent, in the order they were stored; it owns them.
    using NameList = std::vector<std::pair<std::string, std::unique_ptr<Folder>>>;
    NameList* ListOf(Folder* parent);
    const NameList* ListOf(Folder* parent) const;
    // Index of the cached sub-folder `name` of parent, or -1.
    int Lookup(Folder* parent, const std::string& name) const;
    Folder* At(Folder* parent, int index) const;
    // Takes the pair out of the parent's list (and the list out of the map when it empties); the
    // object is the caller's now.
    std::unique_ptr<Folder> Unlist(Folder* parent, int index);
    // Destroys the folder's proxy (unlinking it from the idle list), if it has one.
    static void ReleaseProxy(Folder* folder);
    void TrimIdle();
    // Unlists the folder, then destroys it. Destroying releases the object's hold on its parent,
    // which may idle the parent and evict further folders; by then nothing refers to the object.
    void Destroy(Folder* parent, int index);
    // Destroys a folder object that is listed nowhere any more.
    void Destroy(std::unique_ptr<Folder> folder);

    containers::LinkedList idle_{false};
    std::vector<std::unique_ptr<Folder>> orphans_;
    // Parents are looked up by identity in constant time: a walk down a deep path looks its parent
    // up at every level, and the close drops every cached folder.
    std::unordered_map<Folder*, NameList> parents_;
    // While everything is dropped, a parent whose last child goes is not idled (it goes too).
    bool dropping_ = false;
    bool trimming_ = false;
    bool destroying_ = false;
    std::vector<std::unique_ptr<Folder>> doomed_;
};

}  // namespace vbm::storage
