#include "storage/folder_cache.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "containers/object.h"
#include "platform/exceptions.h"
#include "platform/text.h"
#include "storage/folder.h"

namespace vbm::storage {

using platform::Exception;
using platform::Format;
using platform::SameText;

// The cached sub-folders of one parent, in the order they were stored; it owns them.
class FolderCache::NameList : public containers::Object {
public:
    std::vector<std::pair<std::string, std::unique_ptr<Folder>>> Items;

    int IndexOf(const std::string& name) const {
        for (size_t i = 0; i < Items.size(); ++i)
            if (SameText(Items[i].first, name)) return static_cast<int>(i);
        return -1;
    }
};

FolderCache::FolderCache() = default;

FolderCache::~FolderCache() {
    // The storage drops every folder before it lets the cache go; what is left is let go here
    // without going back to the storage.
    idle_.UnlinkAll();
}

FolderCache::NameList* FolderCache::ListOf(Folder* parent) const {
    return static_cast<NameList*>(parents_.Items(parent));
}

void FolderCache::StoreFolder(Folder* parent, const std::string& name, std::unique_ptr<Folder> folder) {
    if (!SameText(name, folder->FileName()))
        throw Exception(Format("TQzStructuredStorage: Folder insertion problem; %s <> %s.", name, folder->FileName()));
    if (folder->ParentFolder() != parent)
        throw Exception("TQzStructuredStorage: Folder insertion problem; parent <> parent");
    NameList* list = ListOf(parent);
    if (list != nullptr && list->IndexOf(name) >= 0)
        throw Exception(
            Format("TQzStructuredStorage: Folder %s/%s is already stored in the cache.", parent->FileName(), name));
    if (list == nullptr) {
        auto fresh = std::make_unique<NameList>();
        list = fresh.get();
        parents_.SetItems(parent, fresh.release());  // the map owns its lists
    }
    list->Items.emplace_back(name, std::move(folder));
}

int FolderCache::Lookup(Folder* parent, const std::string& name) const {
    const NameList* list = ListOf(parent);
    return list != nullptr ? list->IndexOf(name) : -1;
}

Folder* FolderCache::At(Folder* parent, int index) const {
    return ListOf(parent)->Items[static_cast<size_t>(index)].second.get();
}

std::unique_ptr<Folder> FolderCache::Unlist(Folder* parent, int index) {
    NameList* list = ListOf(parent);
    std::unique_ptr<Folder> folder = std::move(list->Items[static_cast<size_t>(index)].second);
    list->Items.erase(list->Items.begin() + index);
    if (list->Items.empty()) parents_.SetItems(parent, nullptr);
    return folder;
}

void FolderCache::ReleaseProxy(Folder* folder) {
    folder->cacheNode_.reset();  // unlinks it
}

Folder* FolderCache::TakeFolder(Folder* parent, const std::string& name) {
    const int index = Lookup(parent, name);
    if (index < 0) return nullptr;
    Folder* folder = At(parent, index);
    ReleaseProxy(folder);
    return folder;
}

bool FolderCache::MarkIdle(Folder* parent, const std::string& name) {
    const int index = Lookup(parent, name);
    if (index < 0) return false;
    Folder* folder = At(parent, index);
    const bool fresh = folder->cacheNode_ == nullptr;
    if (fresh) folder->cacheNode_ = std::make_unique<FolderProxy>(folder);
    idle_.InsertAtHead(folder->cacheNode_.get());  // an idle one moves to the head
    if (fresh) TrimIdle();
    return true;
}

void FolderCache::TrimIdle() {
    while (idle_.Count() > MaxIdleFolders) {
        auto* proxy = static_cast<FolderProxy*>(idle_.RemoveFromTail());
        Folder* folder = proxy->Target;
        DropFolder(folder->ParentFolder(), folder->FileName());
    }
}

void FolderCache::Destroy(std::unique_ptr<Folder> folder) {
    ReleaseProxy(folder.get());
    // A folder object that is itself a key (an entry emptied by a move) leaves the map with it, so no
    // entry ever names a destroyed object.
    if (parents_.Items(folder.get()) != nullptr) parents_.SetItems(folder.get(), nullptr);
    folder.reset();
}

void FolderCache::Destroy(Folder* parent, int index) {
    Destroy(Unlist(parent, index));
}

bool FolderCache::DropFolder(Folder* parent, const std::string& name) {
    const int index = Lookup(parent, name);
    if (index < 0) return false;
    if (At(parent, index)->References() > 0) {
        // Still held: unlisted now, destroyed when its last holder lets go.
        std::unique_ptr<Folder> folder = Unlist(parent, index);
        folder->orphaned_ = true;
        orphans_.push_back(std::move(folder));
        return true;
    }
    Destroy(parent, index);
    return true;
}

void FolderCache::DestroyOrphan(Folder* folder) {
    auto it = std::find_if(orphans_.begin(), orphans_.end(), [&](const auto& o) { return o.get() == folder; });
    if (it == orphans_.end()) return;
    std::unique_ptr<Folder> orphan = std::move(*it);
    orphans_.erase(it);
    Destroy(std::move(orphan));
}

void FolderCache::RenameFolder(Folder* parent, const std::string& oldName, const std::string& newName) {
    const int index = Lookup(parent, oldName);
    if (index < 0) return;
    auto& item = ListOf(parent)->Items[static_cast<size_t>(index)];
    item.first = newName;
    item.second->SetFileName(newName);
}

void FolderCache::MoveFolder(Folder* oldParent, const std::string& oldName, Folder* newParent,
                             const std::string& newName) {
    const int index = Lookup(oldParent, oldName);
    if (index < 0) return;
    // The old parent's map entry stays, even when this empties its list.
    NameList* list = ListOf(oldParent);
    std::unique_ptr<Folder> folder = std::move(list->Items[static_cast<size_t>(index)].second);
    list->Items.erase(list->Items.begin() + index);
    folder->MoveToParent(newParent);
    folder->SetFileName(newName);
    StoreFolder(newParent, newName, std::move(folder));
}

void FolderCache::DropAll() {
    idle_.UnlinkAll();
    while (parents_.Count() > 0) {
        // Pick an entry none of whose cached sub-folders has cached sub-folders of its own.
        int current = 0;
        for (bool moved = true; moved;) {
            moved = false;
            const void* key = parents_.Keys(current);
            for (int i = 0; i < parents_.Count(); ++i) {
                if (i == current) continue;
                auto* candidate = static_cast<Folder*>(const_cast<void*>(parents_.Keys(i)));
                if (candidate->ParentFolder() == key) {
                    current = i;
                    moved = true;
                    break;
                }
            }
        }
        auto* parent = static_cast<Folder*>(const_cast<void*>(parents_.Keys(current)));
        NameList* list = ListOf(parent);
        // Destroying children idles their parents; with the idle list unlinked nothing is evicted
        // behind our back, but Destroy keeps the map consistent whatever happens.
        while (list != nullptr && !list->Items.empty()) {
            Destroy(parent, static_cast<int>(list->Items.size()) - 1);
            list = ListOf(parent);
        }
        if (list != nullptr) parents_.SetItems(parent, nullptr);
    }
    while (!orphans_.empty()) {
        std::unique_ptr<Folder> orphan = std::move(orphans_.back());
        orphans_.pop_back();
        orphan.reset();
    }
}

}  // namespace vbm::storage
