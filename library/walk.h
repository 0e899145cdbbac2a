#pragma once
// The one walk over a library's folders and files, for everything that works on a whole tree: ls -R,
// tree, export, import.
//
// It is depth first and iterative: an explicit stack of listed folders, so no library can make it
// recurse, however deep its folders are nested. It reads only through folder handles
// (Storage::OpenFolderHandle), which never create a folder: each sub-folder is listed through its
// parent's handle, never looked up by its path from the root again, so the depth and the length of
// the names above a folder cost nothing more to list it. It takes from each record the first block
// of the entry's chain.
//
// What it holds a library to, entry by entry, before an entry is visited:
//  * every record names a chain of its own. A record naming a chain that an earlier record named
//    (two folders sharing their content, a file and a folder sharing blocks) is damage; so is a
//    folder record naming the chain of a folder on its own path (a cycle). The entry is reported
//    with both paths, is not visited, and nothing below it is walked: every chain is listed at most
//    once, so a damaged library costs no more to walk than a healthy one of its size.
//  * names in one folder differ other than in letter case (the engine compares them with
//    platform::FoldCase). A later entry whose name matches an earlier one's, letter case aside, is
//    reported and not visited: through a path it would only ever reach the earlier one.
//  * when the walk descends: a folder's name can be a path component (not empty, no "/" or "\"),
//    and folders are nested at most maxDepth deep below the folder the walk starts in. A folder
//    beyond either limit is reported and not visited.
// A folder whose content the engine refuses as damaged is reported after its visit.
//
// Each report is a WalkDamage given to the visitor, which may raise to end the walk.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "storage/storage.h"

namespace vbm::library {

// Folders nested deeper than this below the folder a walk starts in are not walked, by either
// front end: vbm's commands and the window's import stop there alike.
constexpr int kMaxFolderDepth = 512;

// One entry as the walk visits it.
struct WalkEntry {
    storage::EntryListing listing;  // name, kind, size, first block, whether it has attributes
    std::string path;               // absolute, built from the start folder; a folder without a trailing "/"
    int depth = 1;                  // 1 for the entries of the start folder
    bool IsFolder() const { return listing.kind == storage::EntryKind::Folder; }
    const std::string& Name() const { return listing.name; }
};

enum class WalkDamageKind {
    SharedChain,   // the record names a chain an earlier record named
    Cycle,         // a folder record names the chain of a folder on its own path
    CaseVariant,   // the name is an earlier entry's, letter case aside
    UnusableName,  // a folder's name cannot be a path component
    TooDeep,       // a folder nested deeper than the walk's limit
    Unreadable,    // the engine refused the folder's content as damaged
};

struct WalkDamage {
    WalkDamageKind kind;
    std::string path;       // the entry reported
    std::string otherPath;  // the entry it clashes with (SharedChain, Cycle, CaseVariant), else ""
    // What is wrong, without the path; names in it are shown as messages show them (shown_name.h).
    std::string reason;
    // "PATH: REASON", the path shown as messages show it.
    std::string Describe() const;
};

class WalkVisitor {
public:
    virtual ~WalkVisitor() = default;
    // An entry in walk order. For a folder in a descending walk, true walks its content next, before
    // the folder's next sibling; false leaves it out. The result is ignored otherwise.
    virtual bool Visit(const WalkEntry& entry) = 0;
    // After a folder for which Visit returned true, once everything below it was walked (or its
    // content turned out unreadable).
    virtual void Leave(const WalkEntry& folder) { (void)folder; }
    // Damage met; the walk goes on with the next entry unless this raises.
    virtual void Damage(const WalkDamage& damage) = 0;
};

struct WalkOptions {
    // Into sub-folders, or the start folder's own entries only.
    bool descend = true;
    // A folder's sub-folders before its files, each in stored order (as ls and tree show them), or
    // all entries in stored order.
    bool foldersFirst = true;
    int maxDepth = kMaxFolderDepth;
};

// What a walk did: for tests and for callers that count.
struct WalkCounts {
    int64_t listings = 0;  // folders listed
    int64_t visited = 0;   // Visit calls
    int64_t damaged = 0;   // Damage calls
};

// Walks the folder folderPath (absolute; "/" is the root) of storage. Errors of the engine other than
// a damaged folder's content propagate, and so does whatever the visitor raises.
WalkCounts Walk(storage::Storage& storage, const std::string& folderPath, WalkVisitor& visitor,
                const WalkOptions& options = {});

class Walker;

// The same walk in steps, for a caller that must stay responsive: each step lists folders (each
// one whole) until its deadline has passed. Storage and visitor are held by reference; the
// library must not change between steps.
class SteppedWalk {
public:
    SteppedWalk(storage::Storage& storage, const std::string& folderPath, WalkVisitor& visitor,
                const WalkOptions& options = {});
    ~SteppedWalk();
    SteppedWalk(const SteppedWalk&) = delete;
    SteppedWalk& operator=(const SteppedWalk&) = delete;

    // Walks on; true when the walk is done. The first step lists the start folder at least, every
    // step one folder at least. Raises as Walk does.
    bool Step(std::chrono::steady_clock::time_point deadline);
    const WalkCounts& Counts() const;

private:
    std::unique_ptr<Walker> walker_;
    std::string folderPath_;
    bool started_ = false;
    bool done_ = false;
};

}  // namespace vbm::library
