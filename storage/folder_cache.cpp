#include "storage/folder_cache.h"

#include <algorithm>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/exceptions.h"
#include "platform/text.h"
#include "storage/folder.h"

namespace vbm::storage {

using platform::Exception;
using platform::Format;
using platform::SameText;

namespace {
int IndexOf(const std::vector<std::pair<std::string, std::unique_ptr<Folder>>>& items, const std::string& name) {
    for (size_t i = 0; i < items.size(); ++i)
        if (SameText(items[i].first, name)) return static_cast<int>(i);
    return -1;
}
}  // namespace

FolderCache::FolderCache() = default;

FolderCache::~FolderCache() {
    // The storage drops every folder before it lets the cache go; what is left is let go here
    // without going back to the storage.
    idle_.UnlinkAll();
}

FolderCache::NameList* FolderCache::ListOf(Folder* parent) {
    auto it = parents_.find(parent);
    return it == parents_.end() ? nullptr : &it->second;
}

const FolderCache::NameList* FolderCache::ListOf(Folder* parent) const {
    auto it = parents_.find(parent);
    return it == parents_.end() ? nullptr : &it->second;
}

void FolderCache::StoreFolder(Folder* parent, const std::string& name, std::unique_ptr<Folder> folder) {
    if (!SameText(name, folder->FileName()))
        throw Exception(Format("TQzStructuredStorage: Folder insertion problem; %s <> %s.", name, folder->FileName()));
    if (folder->ParentFolder() != parent)
        throw Exception("TQzStructuredStorage: Folder insertion problem; parent <> parent");
    NameList* list = ListOf(parent);
    if (list != nullptr && IndexOf(*list, name) >= 0)
        throw Exception(
            Format("TQzStructuredStorage: Folder %s/%s is already stored in the cache.", parent->FileName(), name));
    parents_[parent].emplace_back(name, std::move(folder));
}

int FolderCache::Lookup(Folder* parent, const std::string& name) const {
    const NameList* list = ListOf(parent);
    return list != nullptr ? IndexOf(*list, name) : -1;
}

Folder* FolderCache::At(Folder* parent, int index) const {
    return (*ListOf(parent))[static_cast<size_t>(index)].second.get();
}

std::unique_ptr<Folder> FolderCache::Unlist(Folder* parent, int index) {
    NameList* list = ListOf(parent);
    std::unique_ptr<Folder> folder = std::move((*list)[static_cast<size_t>(index)].second);
    list->erase(list->begin() + index);
    if (list->empty()) parents_.erase(parent);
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
    if (dropping_) return false;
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
    // Evicting a folder can idle its parent, which comes back here: that call leaves the work to
    // this loop, so a cascade up a deep path never nests deeper than one eviction.
    if (trimming_) return;
    trimming_ = true;
    struct Done {
        bool& flag;
        ~Done() { flag = false; }
    } done{trimming_};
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
    parents_.erase(folder.get());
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
    // An orphan's parent may be an orphan its last child lets go: those wait in a queue rather than
    // being destroyed from inside this destruction.
    doomed_.push_back(std::move(orphan));
    if (destroying_) return;
    destroying_ = true;
    while (!doomed_.empty()) {
        std::unique_ptr<Folder> next = std::move(doomed_.back());
        doomed_.pop_back();
        Destroy(std::move(next));
    }
    destroying_ = false;
}

void FolderCache::RenameFolder(Folder* parent, const std::string& oldName, const std::string& newName) {
    const int index = Lookup(parent, oldName);
    if (index < 0) return;
    auto& item = (*ListOf(parent))[static_cast<size_t>(index)];
    item.first = newName;
    item.second->SetFileName(newName);
}

void FolderCache::MoveFolder(Folder* oldParent, const std::string& oldName, Folder* newParent,
                             const std::string& newName) {
    const int index = Lookup(oldParent, oldName);
    if (index < 0) return;
    // The old parent's map entry stays, even when this empties its list.
    NameList* list = ListOf(oldParent);
    std::unique_ptr<Folder> folder = std::move((*list)[static_cast<size_t>(index)].second);
    list->erase(list->begin() + index);
    folder->MoveToParent(newParent);
    folder->SetFileName(newName);
    StoreFolder(newParent, newName, std::move(folder));
}

void FolderCache::DropAll() {
    // Children go before their parents (a folder object holds its parent). Every cached or orphaned
    // object is taken out of the lists first, then destroyed in post-order of the parent links: time
    // linear in the number of objects, whatever the depth.
    idle_.UnlinkAll();
    dropping_ = true;
    std::unordered_map<Folder*, std::vector<std::unique_ptr<Folder>>> children;
    std::unordered_set<Folder*> objects;
    auto adopt = [&](std::unique_ptr<Folder> folder) {
        ReleaseProxy(folder.get());
        objects.insert(folder.get());
        Folder* parent = folder->ParentFolder();
        children[parent].push_back(std::move(folder));
    };
    for (auto& [parent, list] : parents_)
        for (auto& item : list) adopt(std::move(item.second));
    parents_.clear();
    for (auto& orphan : orphans_) adopt(std::move(orphan));
    orphans_.clear();
    std::vector<Folder*> starts;  // parents that are no object of ours (the root, mostly)
    for (const auto& [parent, list] : children)
        if (objects.count(parent) == 0) starts.push_back(parent);
    for (Folder* start : starts) {
        // (folder, index of its next child to visit); a folder is destroyed once its children are.
        std::vector<std::pair<Folder*, size_t>> stack{{start, 0}};
        while (!stack.empty()) {
            Folder* folder = stack.back().first;
            auto it = children.find(folder);
            const size_t next = stack.back().second;
            if (it != children.end() && next < it->second.size()) {
                stack.back().second = next + 1;
                stack.emplace_back(it->second[next].get(), 0);
                continue;
            }
            stack.pop_back();
            if (stack.empty()) break;  // the start is not ours to destroy
            children.erase(folder);
            children[stack.back().first][stack.back().second - 1].reset();
        }
    }
    dropping_ = false;
}

}  // namespace vbm::storage
