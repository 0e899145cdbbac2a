#include "library/walk.h"

#include <algorithm>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "library/display_text.h"
#include "library/names.h"
#include "library/shown_name.h"
#include "platform/string_arena.h"
#include "platform/text.h"

namespace vbm::library {

using platform::FoldCase;
using platform::FoldedHash;
using platform::Format;
using storage::EntryKind;
using storage::EntryListing;
using storage::Storage;
using storage::StorageError;
using storage::StorageErrorKind;

std::string WalkDamage::Describe() const {
    return ShownName(path) + ": " + reason;
}

namespace {

// Every record the walk accepted, as a tree of names: paths for messages are rebuilt from it only
// when needed, so a deep or wide library costs its names once, not a path per entry.
struct Record {
    int32_t parent;  // index of the folder's record; -1 for the entries of the start folder
    std::string_view name;  // in the walk's name store
};

// First block -> the record that named it first: one flat table with linear probing, no
// allocation per entry.
class ChainOwners {
public:
    // The record that named the chain from block, or -1 after naming record its owner.
    int32_t FindOrAdd(uint32_t block, int32_t record) {
        if (2 * (used_ + 1) > slots_.size()) Grow();
        const size_t mask = slots_.size() - 1;
        for (size_t i = Slot(block) & mask;; i = (i + 1) & mask) {
            if (slots_[i].second < 0) {
                slots_[i] = {block, record};
                ++used_;
                return -1;
            }
            if (slots_[i].first == block) return slots_[i].second;
        }
    }

private:
    static size_t Slot(uint32_t block) { return static_cast<size_t>((block * 0x9E3779B97F4A7C15ull) >> 32); }
    void Grow() {
        std::vector<std::pair<uint32_t, int32_t>> old(std::max<size_t>(64, 2 * slots_.size()), {0, -1});
        old.swap(slots_);
        used_ = 0;
        for (const auto& [block, record] : old)
            if (record >= 0) FindOrAdd(block, record);
    }
    std::vector<std::pair<uint32_t, int32_t>> slots_;  // record -1: free
    size_t used_ = 0;
};

// An entry of a listed folder with the verdict of its folder's checks. The damage itself is made
// only when it is reported: a folder of a million records naming one chain holds a verdict per
// record, not a message.
struct Pending {
    EntryListing listing;
    int32_t record = -1;  // its Record, when it was accepted
    std::optional<WalkDamageKind> damage;
    int32_t otherRecord = -1;  // SharedChain, Cycle: the record that named the chain first
    std::string otherName;     // CaseVariant: the earlier entry's name
};

struct Frame {
    std::vector<Pending> entries;  // in walk order
    size_t next = 0;
    size_t pathLength = 0;  // of the folder's path with its trailing "/"
    int depth = 0;          // 0 for the start folder
    int32_t record = -1;    // the folder's Record; -1 for the start folder
    // The folder as the engine holds it: its sub-folders are listed through it, never by their paths.
    std::unique_ptr<storage::FolderHandle> handle;
    // The folder's entry, to leave when its entries are done; none for the start folder. Its path
    // is not kept: the path being walked begins with it (a path per level would hold depth squared
    // times the name length).
    std::optional<EntryListing> folder;
};

// For every entry of a listing, the first entry before it of the same name letter case aside, or
// -1. Names are compared by a hash of their folded form, and folded in full only where hashes meet.
std::vector<int32_t> CaseVariants(const std::vector<EntryListing>& listing) {
    std::vector<int32_t> variantOf(listing.size(), -1);
    std::vector<std::pair<uint64_t, int32_t>> keys;  // (hash, entry), in the listing's order per hash
    keys.reserve(listing.size());
    for (size_t i = 0; i < listing.size(); ++i) keys.emplace_back(FoldedHash(listing[i].name), static_cast<int32_t>(i));
    std::sort(keys.begin(), keys.end());
    for (size_t from = 0; from < keys.size();) {
        size_t to = from + 1;
        while (to < keys.size() && keys[to].first == keys[from].first) ++to;
        if (to - from > 1) {
            std::unordered_map<std::string, int32_t> first;  // folded name -> its first entry
            for (size_t k = from; k < to; ++k) {
                const int32_t entry = keys[k].second;
                const auto [named, fresh] = first.emplace(FoldCase(listing[static_cast<size_t>(entry)].name), entry);
                if (!fresh) variantOf[static_cast<size_t>(entry)] = named->second;
            }
        }
        from = to;
    }
    return variantOf;
}

}  // namespace

class Walker {
public:
    Walker(Storage& storage, WalkVisitor& visitor, const WalkOptions& options)
        : storage_(storage), visitor_(visitor), options_(options) {}

    // Lists the start folder.
    void Start(const std::string& folderPath);
    // Walks on until done (true) or until `more` says to stop (looked at after each folder listed).
    template <typename More>
    bool Continue(More more);
    const WalkCounts& Counts() const { return counts_; }

private:
    // Lists the folder of frame's handle (the one at path_, which ends with "/") into frame, with the
    // checks of its entries.
    void List(Frame& frame);
    // The damage found in p, an entry of the folder at path_.
    WalkDamage DamageOf(const Pending& p) const;
    std::string PathOf(int32_t record) const;
    void Report(WalkDamage damage) {
        ++counts_.damaged;
        visitor_.Damage(damage);
    }
    // Leaves the frame's folder; path_ still begins with its path.
    void Finish(Frame& frame) {
        if (!frame.folder) return;
        onPath_.erase(frame.folder->firstBlock);
        visitor_.Leave(WalkEntry{std::move(*frame.folder), path_.substr(0, frame.pathLength - 1), frame.depth});
    }

    Storage& storage_;
    WalkVisitor& visitor_;
    const WalkOptions options_;
    WalkCounts counts_;
    std::vector<Frame> stack_;
    std::string start_;  // the start folder's path with its trailing "/"
    // The path of the folder being listed or walked, with its trailing "/"; it begins with the
    // path of every folder on the stack.
    std::string path_;
    std::vector<Record> records_;
    platform::StringArena names_;  // the names a message may need
    ChainOwners chains_;
    std::unordered_set<uint32_t> onPath_;           // chains of the folders being walked
};

std::string Walker::PathOf(int32_t record) const {
    std::vector<std::string_view> names;
    for (int32_t r = record; r >= 0; r = records_[static_cast<size_t>(r)].parent)
        names.push_back(records_[static_cast<size_t>(r)].name);
    std::string path = start_;
    for (auto name = names.rbegin(); name != names.rend(); ++name) {
        if (name != names.rbegin()) path += '/';
        path += *name;
    }
    return path;
}

void Walker::List(Frame& frame) {
    ++counts_.listings;
    std::vector<EntryListing> listing = frame.handle->ListEntries();
    const std::vector<int32_t> variantOf = CaseVariants(listing);
    frame.entries.reserve(listing.size());
    for (size_t i = 0; i < listing.size(); ++i) {
        Pending p{std::move(listing[i]), -1, std::nullopt, -1, {}};
        const uint32_t block = p.listing.firstBlock;
        if (variantOf[i] >= 0) {
            p.damage = WalkDamageKind::CaseVariant;
            p.otherName = frame.entries[static_cast<size_t>(variantOf[i])].listing.name;
        } else if (const int32_t owner = chains_.FindOrAdd(block, static_cast<int32_t>(records_.size()));
                   owner >= 0) {
            p.damage = p.listing.kind == EntryKind::Folder && onPath_.contains(block) ? WalkDamageKind::Cycle
                                                                                      : WalkDamageKind::SharedChain;
            p.otherRecord = owner;
        } else {
            p.record = static_cast<int32_t>(records_.size());
            records_.push_back({frame.record, names_.Keep(p.listing.name)});
        }
        frame.entries.push_back(std::move(p));
    }
    if (options_.foldersFirst)
        std::stable_partition(frame.entries.begin(), frame.entries.end(),
                              [](const Pending& p) { return p.listing.kind == EntryKind::Folder; });
}

WalkDamage Walker::DamageOf(const Pending& p) const {
    const std::string path = path_ + p.listing.name;
    const uint32_t block = p.listing.firstBlock;
    switch (*p.damage) {
        case WalkDamageKind::CaseVariant: {
            const std::string other = path_ + p.otherName;
            return {WalkDamageKind::CaseVariant, path, other,
                    Format("%s in the same folder has the same name, letter case aside", ShownName(other))};
        }
        case WalkDamageKind::Cycle: {
            const std::string other = PathOf(p.otherRecord);
            return {WalkDamageKind::Cycle, path, other,
                    Format("its chain (block %d) is that of %s, a folder on its own path", block, ShownName(other))};
        }
        default: {
            const std::string other = PathOf(p.otherRecord);
            return {WalkDamageKind::SharedChain, path, other,
                    Format("its chain (block %d) is also that of %s", block, ShownName(other))};
        }
    }
}

void Walker::Start(const std::string& folderPath) {
    start_ = folderPath.empty() ? "/" : folderPath;
    if (start_.back() != '/' && start_.back() != '\\') start_ += '/';
    path_ = start_;
    stack_.clear();
    stack_.emplace_back();
    stack_.back().pathLength = path_.size();
    stack_.back().handle = storage_.OpenFolderHandle(path_);
    List(stack_.back());
}

template <typename More>
bool Walker::Continue(More more) {
    std::vector<Frame>& stack = stack_;
    while (!stack.empty()) {
        Frame& top = stack.back();
        if (top.next == top.entries.size()) {
            Frame done = std::move(top);
            stack.pop_back();
            Finish(done);
            continue;
        }
        Pending& pending = top.entries[top.next++];
        path_.resize(top.pathLength);
        if (pending.damage) {
            Report(DamageOf(pending));
            continue;
        }
        WalkEntry entry{std::move(pending.listing), {}, top.depth + 1};
        entry.path.reserve(path_.size() + entry.Name().size());
        entry.path.append(path_).append(entry.Name());
        const bool descend = entry.IsFolder() && options_.descend;
        if (descend && !IsUsableEntryName(entry.Name())) {
            Report({WalkDamageKind::UnusableName, entry.path, "",
                    entry.Name().empty() ? "the name is empty" : "the name holds a path separator"});
            continue;
        }
        if (descend && entry.depth > options_.maxDepth) {
            Report({WalkDamageKind::TooDeep, entry.path, "",
                    Format("folders are nested too deeply (more than %d levels)", options_.maxDepth)});
            continue;
        }
        ++counts_.visited;
        if (!visitor_.Visit(entry) || !descend) continue;

        Frame child;
        child.depth = entry.depth;
        child.record = pending.record;
        path_.append(entry.Name()).push_back('/');
        child.pathLength = path_.size();
        onPath_.insert(entry.listing.firstBlock);
        child.folder = std::move(entry.listing);
        try {
            child.handle = top.handle->SubFolder(child.folder->name);
            List(child);
        } catch (const StorageError& e) {
            if (e.Kind() != StorageErrorKind::Damaged) throw;
            Report({WalkDamageKind::Unreadable, std::move(entry.path), "", ShownMessage(e.what())});
            Finish(child);
            continue;
        }
        stack.push_back(std::move(child));  // top and pending are not used past this point
        if (!more()) return false;
    }
    return true;
}

WalkCounts Walk(Storage& storage, const std::string& folderPath, WalkVisitor& visitor, const WalkOptions& options) {
    Walker walker(storage, visitor, options);
    walker.Start(folderPath);
    walker.Continue([] { return true; });
    return walker.Counts();
}

SteppedWalk::SteppedWalk(Storage& storage, const std::string& folderPath, WalkVisitor& visitor,
                         const WalkOptions& options)
    : walker_(std::make_unique<Walker>(storage, visitor, options)), folderPath_(folderPath) {}

SteppedWalk::~SteppedWalk() = default;

bool SteppedWalk::Step(std::chrono::steady_clock::time_point deadline) {
    if (done_) return true;
    if (!started_) {
        started_ = true;
        walker_->Start(folderPath_);
    }
    done_ = walker_->Continue([&] { return std::chrono::steady_clock::now() < deadline; });
    return done_;
}

const WalkCounts& SteppedWalk::Counts() const {
    return walker_->Counts();
}

}  // namespace vbm::library
