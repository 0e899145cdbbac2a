#include "library/salvage.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <deque>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "library/display_text.h"
#include "library/names.h"
#include "library/raw_format.h"
#include "library/walk.h"
#include "platform/file_stream.h"
#include "platform/file_system.h"
#include "platform/text.h"

namespace vbm::library {

using platform::FoldCase;
using platform::Format;
using platform::OpenMode;
using storage::Storage;
using storage::StorageError;
using storage::StorageErrorKind;

namespace {

using namespace raw;

constexpr uint32_t kNoNode = std::numeric_limits<uint32_t>::max();
// next_ of a data block whose table entry names no data block of the table.
constexpr uint32_t kBreak = std::numeric_limits<uint32_t>::max();
// Owners of blocks besides the chains of nodes (2 * node for content, 2 * node + 1 for attributes).
constexpr int64_t kUnowned = -1;
constexpr int64_t kFree = -2;
constexpr int64_t kSpare = -3;  // past a chain's size, or the chain of an attribute entry dropped
// pathLen_ for blocks whose chain does not end at a 0 entry.
constexpr uint32_t kNoCleanEnd = std::numeric_limits<uint32_t>::max();
constexpr uint32_t kOnStack = kNoCleanEnd - 1;
constexpr uint64_t kUnlimited = std::numeric_limits<uint64_t>::max();

constexpr const char* kLostAndFound = "Lost and Found";
constexpr const char* kMarkAttribute = "Salvaged";
constexpr size_t kMaxShownPath = 1024;
constexpr int64_t kTransactionBytes = 8 << 20;

std::string Counted(int64_t n, const char* noun) {
    return Format("%d %s%s", n, noun, n == 1 ? "" : "s");
}

// Long paths are shown with their end, cut at a character boundary.
std::string ShownPath(const std::string& path) {
    std::string shown = DisplayText(path);
    if (shown.size() <= kMaxShownPath) return shown;
    size_t cut = shown.size() - kMaxShownPath;
    while (cut < shown.size() && (static_cast<uint8_t>(shown[cut]) & 0xC0) == 0x80) ++cut;
    return "..." + shown.substr(cut);
}

// A name the engine's paths can hold: no separator, not empty.
std::string UsableName(const std::string& name) {
    std::string out = name;
    for (char& c : out)
        if (c == '/' || c == '\\') c = '_';
    if (out.empty()) out = "Unnamed";
    return out;
}

// Cuts a name to at most `units` UTF-16 code units, at a character boundary.
std::string CutName(const std::string& name, size_t units) {
    if (platform::Utf16Length(name) <= units) return name;
    std::string out;
    size_t count = 0;
    for (size_t i = 0; i < name.size();) {
        const auto lead = static_cast<uint8_t>(name[i]);
        const size_t len = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        const size_t add = len == 4 ? 2 : 1;
        if (count + add > units || i + len > name.size()) break;
        out.append(name, i, len);
        count += add;
        i += len;
    }
    return out;
}

void PutString(std::vector<uint8_t>& out, const std::string& text) {
    const std::u16string units = platform::Utf8ToUtf16(text);
    const uint32_t header = static_cast<uint32_t>(units.size()) | 0x80000000u;
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(header >> (8 * i)));
    for (const char16_t u : units) {
        out.push_back(static_cast<uint8_t>(u));
        out.push_back(static_cast<uint8_t>(u >> 8));
    }
}

// The bytes of an attribute file the engine writes when the pairs are set one by one in order.
std::vector<uint8_t> CanonicalAttributes(const std::vector<std::pair<std::string, std::string>>& pairs) {
    std::vector<uint8_t> out;
    std::set<std::string> seen;
    for (const auto& [name, value] : pairs) {
        if (value.empty() || !seen.insert(name).second) continue;
        PutString(out, name);
        PutString(out, value);
    }
    PutString(out, "");
    return out;
}

struct Node {
    std::string name;  // as stored (decoded); "" for the root
    uint32_t parent = kNoNode;
    bool folder = false;
    uint32_t depth = 0;  // below the root
    // What its record (or the header) says.
    uint32_t first = 0;
    uint64_t size = 0;
    bool sizeKnown = true;
    // Content read: the blocks claimed, and how many of their bytes are the content.
    std::vector<uint32_t> blocks;
    uint64_t bytes = 0;
    std::vector<uint32_t> children;  // folders: in stored order, files and folders
    bool hasAttributes = false;
    std::vector<std::pair<std::string, std::string>> attributes;
    SalvageOutcome outcome = SalvageOutcome::Whole;
    bool lost = false;   // not written
    std::string reason;  // for the report
    std::string mark;    // the Salvaged attribute's value, "" for none
    uint32_t attributesFirst = 0;
    uint64_t attributesSize = 0;

    void AddReason(const std::string& text) { reason += (reason.empty() ? "" : "; ") + text; }
    void Mark(const std::string& text) { mark += (mark.empty() ? "" : "; ") + text; }
};

// A chain to claim once a folder's tree has been read: the content of a file, or an attribute file.
struct Pending {
    uint32_t node;
    bool attributes;
};

// Why a walk along a chain stopped.
struct Stop {
    enum Kind { Reached, End, BadFirst, Break, Loop, Shared } kind = Reached;
    uint32_t at = 0;    // the block where it stopped (the last claimed one for End and Break)
    int64_t other = 0;  // Shared: the owner of `at`
};

// A chain no folder names, as the orphan scan groups the blocks nobody claimed.
struct Orphan {
    uint32_t head = 0;
    size_t start = 0, count = 0;  // in Salvager::orphanBlocks_
};

struct FolderShape {
    bool folderLike = false;
    uint64_t size = 0;  // up to and with the terminator, or the end of the last record read
    size_t records = 0;
    std::vector<uint32_t> named;  // first blocks its records name
};

class Salvager {
public:
    Salvager(std::span<const uint8_t> bytes, SalvageReport& report) : grid_(bytes), report_(report) {}
    Salvager(BlockGrid grid, SalvageReport& report) : grid_(std::move(grid)), report_(report) {}

    void Analyze();
    void Write(Storage& target, const SalvageOptions& options);

private:
    // ---- reading --------------------------------------------------------------------------------
    std::span<const uint8_t> Block(uint32_t b) {
        std::span<const uint8_t> bytes = grid_.BlockBytes(b);
        if (!bytes.empty()) ++report_.blockReads;
        return bytes;
    }
    // The first `bytes` bytes of the blocks, zeros where a block lies beyond the end of the file.
    void ReadBlocks(const std::vector<uint32_t>& blocks, size_t from, uint64_t bytes, std::vector<uint8_t>& out) {
        out.clear();
        out.reserve(static_cast<size_t>(bytes));
        for (size_t i = from; i < blocks.size() && out.size() < bytes; ++i) {
            const size_t n = static_cast<size_t>(std::min<uint64_t>(kBlockSize, bytes - out.size()));
            const std::span<const uint8_t> data = Block(blocks[i]);
            const size_t have = std::min(n, data.size());
            out.insert(out.end(), data.begin(), data.begin() + static_cast<ptrdiff_t>(have));
            out.resize(out.size() + (n - have), 0);
        }
    }
    std::string WhyNotData(uint32_t b) const {
        if (b == 0) return "block 0 (the header)";
        if (grid_.IsTableBlock(b)) return Format("table block %d", b);
        return Format("block %d, outside the allocation table", b);
    }
    bool Consistent(uint32_t first, uint64_t size, bool sizeKnown) const {
        return grid_.IsDataBlock(first) && sizeKnown && pathLen_[first] == BlocksFor(size);
    }
    // Walks a chain from first, claiming at most max blocks for owner.
    Stop Claim(uint32_t first, uint64_t max, int64_t owner, std::vector<uint32_t>& blocks);
    std::string Describe(const Stop& stop) const;

    // ---- the tree -------------------------------------------------------------------------------
    uint32_t NewNode(std::string name, uint32_t parent, bool folder) {
        nodes_.push_back({});
        Node& n = nodes_.back();
        n.name = std::move(name);
        n.parent = parent;
        n.folder = folder;
        if (parent != kNoNode) n.depth = nodes_[parent].depth + 1;
        return static_cast<uint32_t>(nodes_.size() - 1);
    }
    // Where a node stood in the damaged library, for messages.
    std::string OldPath(uint32_t node) const;
    std::string OwnerName(int64_t owner) const;
    uint32_t LostAndFound();
    // Reads the folder at node and everything below it, claiming its chains.
    void Recover(uint32_t folder);
    void ReadFolder(uint32_t folder, std::deque<uint32_t>& queue, std::vector<Pending>& pending);
    void ClaimPending(std::span<const Pending> pending, bool fitting);
    void ClaimContent(uint32_t node);
    void ClaimAttributes(uint32_t node);
    void WalkFreeList(uint32_t head);
    void ClaimTails();

    // ---- chains nobody named --------------------------------------------------------------------
    void FindOrphans();
    FolderShape ShapeOf(const Orphan& orphan);
    bool TakeRootAttributes(uint32_t block);
    void RecoverFound(const Orphan& orphan, const FolderShape& shape);
    void TakeFoundFile(const Orphan& orphan);

    // ---- writing --------------------------------------------------------------------------------
    void Emit(SalvageItem item, const SalvageOptions& options);
    void WriteAttributes(Storage& target, const std::string& path, const Node& node);
    void WriteFile(Storage& target, const std::string& path, const Node& node);
    std::vector<std::string> ChildNames(uint32_t folder);

    BlockGrid grid_;
    SalvageReport& report_;
    std::vector<uint32_t> next_;     // per block below the table's end: next data block, 0, or kBreak
    std::vector<uint32_t> pathLen_;  // blocks from here to a 0 entry, or kNoCleanEnd
    std::vector<int64_t> owner_;
    std::vector<int64_t> firstOf_;  // per block: the chain whose record names it as its first, if any
    std::vector<Node> nodes_;
    uint32_t lostAndFound_ = kNoNode;
    // Files whose chain runs on past their size: (node, last block claimed).
    std::vector<std::pair<uint32_t, uint32_t>> tails_;
    std::vector<uint32_t> orphanBlocks_;
    std::vector<Orphan> orphans_;
    bool rootFound_ = false;
    bool foundData_ = false;
    bool tablePlausible_ = false;
    int64_t attributeBudget_ = 0;
};

Stop Salvager::Claim(uint32_t first, uint64_t max, int64_t owner, std::vector<uint32_t>& blocks) {
    Stop stop;
    if (!grid_.IsDataBlock(first)) {
        stop.kind = Stop::BadFirst;
        stop.at = first;
        return stop;
    }
    uint32_t b = first;
    // Every step claims a block nobody claimed before, so a walk ends within the table's size.
    for (uint64_t taken = 0; taken < max; ++taken) {
        if (owner_[b] == owner) return {Stop::Loop, b, owner};
        if (owner_[b] != kUnowned) return {Stop::Shared, b, owner_[b]};
        // A block a record names as the first of its chain is that chain's, not the middle of this one.
        if (taken > 0 && firstOf_[b] != kUnowned && firstOf_[b] != owner) return {Stop::Shared, b, firstOf_[b]};
        owner_[b] = owner;
        blocks.push_back(b);
        const uint32_t next = next_[b];
        if (next == 0) return {Stop::End, b, 0};
        if (next == kBreak) return {Stop::Break, b, 0};
        if (taken + 1 == max) break;
        b = next;
    }
    return {Stop::Reached, b, 0};
}

std::string Salvager::Describe(const Stop& stop) const {
    switch (stop.kind) {
        case Stop::Reached:
            return "";
        case Stop::End:
            return Format("its chain ends at block %d", stop.at);
        case Stop::BadFirst:
            return "its first block is " + WhyNotData(stop.at);
        case Stop::Break:
            return Format("its chain runs from block %d to %s", stop.at, WhyNotData(grid_.NextBlock(stop.at)));
        case Stop::Loop:
            return Format("its chain loops back to block %d", stop.at);
        case Stop::Shared:
            return Format("its chain runs into block %d, which %s uses", stop.at, OwnerName(stop.other));
    }
    return "";
}

std::string Salvager::OldPath(uint32_t node) const {
    // Nested at most kMaxFolderDepth deep below the root or Lost and Found: a bounded walk up.
    std::vector<const std::string*> names;
    for (uint32_t n = node; n != kNoNode && nodes_[n].parent != kNoNode; n = nodes_[n].parent)
        names.push_back(&nodes_[n].name);
    std::string path;
    for (auto it = names.rbegin(); it != names.rend(); ++it) path += "/" + **it;
    if (path.empty())
        path = "/";
    else if (nodes_[node].folder)
        path += "/";
    return ShownPath(path);
}

std::string Salvager::OwnerName(int64_t owner) const {
    if (owner == kFree) return "the free list";
    if (owner == kSpare) return "another chain";
    const auto node = static_cast<uint32_t>(owner / 2);
    return (owner % 2 ? "the attributes of " : "") + OldPath(node);
}

uint32_t Salvager::LostAndFound() {
    if (lostAndFound_ == kNoNode) {
        lostAndFound_ = NewNode(kLostAndFound, 0, true);
        nodes_[0].children.push_back(lostAndFound_);
    }
    return lostAndFound_;
}

void Salvager::Recover(uint32_t folder) {
    // Where two chains meet, the one whose length fits its size keeps the shared blocks, folders
    // included: the folders whose chain fits are read first and the chains of their files and
    // attributes that fit are claimed, and only then is a folder whose chain does not fit read (its
    // walk stops where it runs into them).
    std::deque<uint32_t> queue{folder}, misfits;
    std::vector<Pending> pending;
    size_t unclaimed = 0;
    for (;;) {
        if (!queue.empty()) {
            const uint32_t f = queue.front();
            queue.pop_front();
            const Node& n = nodes_[f];
            if (Consistent(n.first, n.size, n.sizeKnown))
                ReadFolder(f, queue, pending);
            else
                misfits.push_back(f);
            continue;
        }
        ClaimPending(std::span<const Pending>(pending).subspan(unclaimed), true);
        unclaimed = pending.size();
        if (misfits.empty()) break;
        const uint32_t f = misfits.front();
        misfits.pop_front();
        ReadFolder(f, queue, pending);
    }
    ClaimPending(pending, false);
}

void Salvager::ReadFolder(uint32_t folder, std::deque<uint32_t>& queue, std::vector<Pending>& pending) {
    // nodes_ grows below: nodes are reached by index only.
    const auto damaged = [&](const std::string& why) {
        Node& f = nodes_[folder];
        if (f.outcome != SalvageOutcome::Found) f.outcome = SalvageOutcome::Partial;
        f.AddReason(why);
        f.Mark(why);
    };
    const Node& f = nodes_[folder];
    if (f.parent == kNoNode && f.first == 0) return;  // a root that could not be found: empty
    if (f.sizeKnown && f.size == 0) {
        // Never written: the engine lays it out as an empty folder.
        std::vector<uint32_t> blocks;
        const Stop stop = Claim(f.first, 1, int64_t(folder) * 2, blocks);
        if (blocks.empty()) damaged("its records could not be read: " + Describe(stop));
        nodes_[folder].blocks = std::move(blocks);
        return;
    }
    const bool sizeKnown = f.sizeKnown;
    const uint64_t size = f.size;
    const uint64_t needed = sizeKnown ? BlocksFor(size) : kUnlimited;
    std::vector<uint32_t> blocks;
    const Stop stop = Claim(f.first, needed, int64_t(folder) * 2, blocks);
    if (blocks.empty()) {
        damaged("its records could not be read: " + Describe(stop));
        return;
    }
    const uint64_t limit = sizeKnown ? std::min<uint64_t>(size, blocks.size() * uint64_t(kBlockSize))
                                     : blocks.size() * uint64_t(kBlockSize);
    std::vector<uint8_t> content;
    ReadBlocks(blocks, 0, limit, content);
    nodes_[folder].blocks = std::move(blocks);

    std::vector<FolderRecord> records;
    const RecordsParse parse = ParseFolderRecords(content, records);
    size_t readable = records.size();
    for (size_t i = 0; i < records.size(); ++i)
        if (records[i].flags > 2) {
            readable = i;
            break;
        }
    // Records up to a terminator are whole, however the chain goes on; otherwise the folder lost
    // what stood after the last record read.
    if (readable < records.size()) {
        damaged(Format("its records cannot be read from offset %d on (an entry of unknown kind %d)",
                       static_cast<int64_t>(records[readable].offset), static_cast<int64_t>(records[readable].flags)));
    } else if (parse.end == RecordsEnd::Terminator) {
        if (parse.at + 2 < content.size() && sizeKnown)
            damaged(Format("its records end at offset %d, before its size of %d bytes: entries may be missing",
                           static_cast<int64_t>(parse.at), static_cast<int64_t>(size)));
    } else {
        const std::string chain = Describe(stop);
        if (sizeKnown && nodes_[folder].blocks.size() < needed && !chain.empty())
            damaged(Format("its records are cut short at %d of %d bytes: %s", static_cast<int64_t>(limit),
                           static_cast<int64_t>(size), chain));
        else if (parse.end == RecordsEnd::CutShort)
            damaged(Format("its records cannot be read from offset %d on", static_cast<int64_t>(parse.at)));
        else
            damaged("its records end without the 00 00 terminator");
    }
    records.resize(readable);

    // The first block of every record read is that record's chain: a chain read later that runs into
    // it stops there (the first record to name a block keeps it).
    const auto nameFirst = [&](uint32_t first, int64_t owner) {
        if (grid_.IsDataBlock(first) && firstOf_[first] == kUnowned) firstOf_[first] = owner;
    };
    // Main entries by folded name, for the attribute entries (which may stand before them).
    std::unordered_map<std::string, uint32_t> mains;
    std::vector<const FolderRecord*> attributeRecords;
    for (const FolderRecord& r : records) {
        if (r.flags == 2) {
            attributeRecords.push_back(&r);
            continue;
        }
        const bool isFolder = r.flags == 1;
        uint32_t parent = folder;
        std::string name = r.name;
        const bool tooDeep = isFolder && nodes_[folder].depth + 1 > static_cast<uint32_t>(kMaxFolderDepth);
        if (tooDeep) {
            parent = LostAndFound();
            name = Format("Folder %d", r.firstBlock);
        }
        const uint32_t child = NewNode(name, parent, isFolder);
        Node& c = nodes_[child];
        c.first = r.firstBlock;
        c.size = r.size;
        c.sizeKnown = r.size <= kMaxSize;
        nodes_[parent].children.push_back(child);
        mains.emplace(FoldCase(r.name), child);
        nameFirst(r.firstBlock, int64_t(child) * 2);
        if (tooDeep) {
            Node& moved = nodes_[child];
            moved.outcome = SalvageOutcome::Found;
            const std::string why = Format("nested deeper than %d folders: it was %s%s/", kMaxFolderDepth,
                                           OldPath(folder), DisplayText(r.name));
            moved.AddReason(why);
            moved.Mark(why);
        }
        if (isFolder)
            queue.push_back(child);
        else
            pending.push_back({child, false});
    }
    for (const FolderRecord* r : attributeRecords) {
        const auto main = mains.find(FoldCase(r->name));
        if (main != mains.end() && !nodes_[main->second].hasAttributes) {
            Node& m = nodes_[main->second];
            m.hasAttributes = true;
            m.attributesFirst = r->firstBlock;
            m.attributesSize = r->size;
            nameFirst(r->firstBlock, int64_t(main->second) * 2 + 1);
            pending.push_back({main->second, true});
            continue;
        }
        // Attributes of nothing (or a second attribute entry of one name): their chain is taken so
        // that it does not turn up in Lost and Found, and dropped.
        std::vector<uint32_t> blocks;
        Claim(r->firstBlock, r->size <= kMaxSize ? BlocksFor(r->size) : kUnlimited, kSpare, blocks);
        report_.notes.push_back(Format("the attribute entry %s%s has no file or folder of its own; dropped",
                                       OldPath(folder), DisplayText(r->name)));
    }
}

void Salvager::ClaimPending(std::span<const Pending> pending, bool fitting) {
    // Claims the chains that fit their size, or those that do not, in the order the folders were read.
    const auto consistent = [&](const Pending& p) {
        const Node& n = nodes_[p.node];
        return p.attributes ? Consistent(n.attributesFirst, n.attributesSize, n.attributesSize <= kMaxSize)
                            : Consistent(n.first, n.size, n.sizeKnown);
    };
    for (const Pending& p : pending)
        if (consistent(p) == fitting) {
            if (p.attributes)
                ClaimAttributes(p.node);
            else
                ClaimContent(p.node);
        }
}

void Salvager::ClaimContent(uint32_t node) {
    Node& n = nodes_[node];
    const uint64_t needed = n.sizeKnown ? BlocksFor(n.size) : kUnlimited;
    std::vector<uint32_t> blocks;
    const Stop stop = Claim(n.first, needed, int64_t(node) * 2, blocks);
    Node& m = nodes_[node];
    const uint64_t have = blocks.size() * uint64_t(kBlockSize);
    if (blocks.empty()) {
        m.lost = true;
        m.outcome = SalvageOutcome::Lost;
        m.AddReason(Describe(stop));
        return;
    }
    if (!m.sizeKnown) {
        m.bytes = have;
        m.outcome = SalvageOutcome::Partial;
        const std::string why =
            Format("its size cannot be (the record says %d bytes); the %d bytes of its chain came back",
                   static_cast<int64_t>(m.size), static_cast<int64_t>(have));
        m.AddReason(why);
        m.Mark(why);
    } else if (blocks.size() < needed) {
        m.bytes = have;
        m.outcome = SalvageOutcome::Partial;
        const std::string why = Format("truncated at %d of %d bytes: %s", static_cast<int64_t>(have),
                                       static_cast<int64_t>(m.size), Describe(stop));
        m.AddReason(why);
        m.Mark(why);
    } else {
        m.bytes = m.size;
        if (stop.kind == Stop::Reached && next_[stop.at] != 0 && next_[stop.at] != kBreak)
            tails_.emplace_back(node, stop.at);
    }
    m.blocks = std::move(blocks);
}

void Salvager::ClaimAttributes(uint32_t node) {
    Node& n = nodes_[node];
    const bool sizeKnown = n.attributesSize <= kMaxSize;
    const uint64_t needed = sizeKnown ? BlocksFor(n.attributesSize) : kUnlimited;
    std::vector<uint32_t> blocks;
    const Stop stop = Claim(n.attributesFirst, needed, int64_t(node) * 2 + 1, blocks);
    Node& m = nodes_[node];
    const auto damaged = [&](const std::string& why) {
        if (m.outcome == SalvageOutcome::Whole) m.outcome = SalvageOutcome::Partial;
        m.AddReason(why);
        m.Mark(why);
    };
    if (blocks.empty()) {
        m.hasAttributes = false;
        damaged("its attributes are lost: " + Describe(stop));
        return;
    }
    const uint64_t have = blocks.size() * uint64_t(kBlockSize);
    const uint64_t limit = sizeKnown ? std::min<uint64_t>(n.attributesSize, have) : have;
    std::vector<uint8_t> content;
    ReadBlocks(blocks, 0, limit, content);
    AttributesParse parse = ParseAttributes(content);
    m.attributes = std::move(parse.pairs);
    if (CanonicalAttributes(m.attributes) != content) ++report_.attributeFilesRewritten;
    const bool ended = parse.end == AttributesEnd::EndMarker || (parse.end == AttributesEnd::NoEndMarker && limit == 0);
    if (!ended) {
        if (sizeKnown && blocks.size() < needed)
            damaged(Format("its attributes are cut short at %d of %d bytes: %s", static_cast<int64_t>(limit),
                           static_cast<int64_t>(m.attributesSize), Describe(stop)));
        else
            damaged(Format("its attributes cannot be read from offset %d on", static_cast<int64_t>(parse.at)));
    }
}

void Salvager::WalkFreeList(uint32_t head) {
    for (uint32_t b = head; grid_.IsDataBlock(b) && owner_[b] == kUnowned; b = next_[b]) owner_[b] = kFree;
}

void Salvager::ClaimTails() {
    for (const auto& [node, last] : tails_) {
        int64_t count = 0;
        for (uint32_t b = next_[last]; grid_.IsDataBlock(b) && owner_[b] == kUnowned; b = next_[b]) {
            owner_[b] = kSpare;
            ++count;
        }
        const uint32_t next = next_[last];
        nodes_[node].AddReason(count > 0 ? Format("its chain runs on for %s past its size", Counted(count, "block"))
                                         : Format("its chain runs on past its size, into block %d", next));
    }
}

void Salvager::FindOrphans() {
    orphanBlocks_.clear();
    orphans_.clear();
    const uint32_t end = grid_.TableEnd();
    const auto unclaimed = [&](uint32_t b) { return grid_.IsDataBlock(b) && owner_[b] == kUnowned; };
    std::vector<bool> hasPredecessor(end, false), seen(end, false);
    for (uint32_t b = 2; b < end; ++b)
        if (unclaimed(b) && next_[b] != 0 && next_[b] != kBreak && unclaimed(next_[b])) hasPredecessor[next_[b]] = true;
    const auto walk = [&](uint32_t head) {
        Orphan o{head, orphanBlocks_.size(), 0};
        for (uint32_t b = head; unclaimed(b) && !seen[b]; b = next_[b]) {
            seen[b] = true;
            orphanBlocks_.push_back(b);
            ++o.count;
            if (next_[b] == 0 || next_[b] == kBreak) break;
        }
        orphans_.push_back(o);
    };
    // Chains start where no unclaimed block leads; what is left over after them are loops.
    for (uint32_t b = 2; b < end; ++b)
        if (unclaimed(b) && !hasPredecessor[b] && !seen[b]) walk(b);
    for (uint32_t b = 2; b < end; ++b)
        if (unclaimed(b) && !seen[b]) walk(b);
    std::sort(orphans_.begin(), orphans_.end(), [](const Orphan& a, const Orphan& b) { return a.head < b.head; });
}

FolderShape Salvager::ShapeOf(const Orphan& orphan) {
    FolderShape shape;
    const std::vector<uint32_t> blocks(orphanBlocks_.begin() + static_cast<ptrdiff_t>(orphan.start),
                                       orphanBlocks_.begin() + static_cast<ptrdiff_t>(orphan.start + orphan.count));
    if (!grid_.InFile(orphan.head)) return shape;
    // The first block tells data from records; the rest is read only for a chain that begins with one.
    std::vector<uint8_t> content;
    std::vector<FolderRecord> records;
    RecordsParse parse{};
    const auto parseAll = [&](uint64_t bytes) {
        ReadBlocks(blocks, 0, bytes, content);
        records.clear();
        parse = ParseFolderRecords(content, records);
    };
    parseAll(kBlockSize);
    const auto valid = [&](const FolderRecord& r) { return r.flags <= 2 && grid_.IsDataBlock(r.firstBlock); };
    if (records.empty() || !valid(records[0])) return shape;
    if (parse.end != RecordsEnd::Terminator && blocks.size() > 1) parseAll(blocks.size() * uint64_t(kBlockSize));
    size_t good = 0;
    while (good < records.size() && valid(records[good])) ++good;
    const bool terminated = good == records.size() && parse.end == RecordsEnd::Terminator;
    if (!terminated && good < 2) return shape;
    shape.folderLike = true;
    shape.records = good;
    if (terminated)
        shape.size = parse.at + 2;
    else
        shape.size = good < records.size() ? records[good].offset : parse.at;
    for (size_t i = 0; i < good; ++i) shape.named.push_back(records[i].firstBlock);
    return shape;
}

void Salvager::RecoverFound(const Orphan& orphan, const FolderShape& shape) {
    const uint32_t found = NewNode(Format("Folder %d", orphan.head), LostAndFound(), true);
    nodes_[lostAndFound_].children.push_back(found);
    Node& n = nodes_[found];
    n.first = orphan.head;
    n.size = shape.size;
    n.outcome = SalvageOutcome::Found;
    const std::string why = Format("folder records from block %d that no folder names", orphan.head);
    n.AddReason(why);
    n.Mark(why);
    Recover(found);
}

void Salvager::TakeFoundFile(const Orphan& orphan) {
    std::vector<uint32_t> blocks;
    for (size_t i = 0; i < orphan.count; ++i) {
        const uint32_t b = orphanBlocks_[orphan.start + i];
        if (owner_[b] != kUnowned) break;
        blocks.push_back(b);
    }
    if (blocks.empty()) return;
    // Its size is lost: the content ends with the last byte that is not zero.
    uint64_t bytes = 0;
    for (size_t i = 0; i < blocks.size(); ++i) {
        const std::span<const uint8_t> data = Block(blocks[i]);
        for (size_t k = data.size(); k > 0; --k)
            if (data[k - 1] != 0) {
                bytes = i * uint64_t(kBlockSize) + k;
                break;
            }
    }
    if (bytes == 0) return;  // nothing but zeros (or blocks never written)
    foundData_ = true;
    const uint32_t file = NewNode(Format("File %d", orphan.head), LostAndFound(), false);
    nodes_[lostAndFound_].children.push_back(file);
    const int64_t owner = int64_t(file) * 2;
    for (const uint32_t b : blocks) owner_[b] = owner;
    Node& n = nodes_[file];
    n.first = orphan.head;
    n.blocks = std::move(blocks);
    n.bytes = bytes;
    n.size = bytes;
    n.outcome = SalvageOutcome::Found;
    const std::string why =
        Format("a chain from block %d that no folder names; its name and size were lost", orphan.head);
    n.AddReason(why);
    n.Mark(why);
}

bool Salvager::TakeRootAttributes(uint32_t block) {
    // The root's attribute file lies in block 3 of every library the engine lays out.
    if (!grid_.IsDataBlock(block) || owner_[block] != kUnowned) return false;
    std::vector<uint32_t> chain;
    for (uint32_t b = block; grid_.IsDataBlock(b) && owner_[b] == kUnowned && chain.size() < 64; b = next_[b]) {
        if (std::find(chain.begin(), chain.end(), b) != chain.end()) break;  // the chain loops
        chain.push_back(b);
        if (next_[b] == 0 || next_[b] == kBreak) break;
    }
    std::vector<uint8_t> content;
    ReadBlocks(chain, 0, chain.size() * uint64_t(kBlockSize), content);
    AttributesParse parse = ParseAttributes(content);
    if (parse.end != AttributesEnd::EndMarker || parse.pairs.empty()) return false;
    const uint64_t size = parse.at + 4;
    chain.resize(static_cast<size_t>(BlocksFor(size)));
    for (const uint32_t b : chain) owner_[b] = 1;  // the root's attributes
    Node& root = nodes_[0];
    root.hasAttributes = true;
    root.attributes = std::move(parse.pairs);
    report_.notes.push_back(Format("the root folder's attributes were found at block %d", block));
    return true;
}

void Salvager::Analyze() {
    const uint32_t end = grid_.TableEnd();
    report_.fileBlocks = (grid_.Size() + kBlockSize - 1) / kBlockSize;
    if (end == 0)
        throw SalvageError(
            grid_.Size() < kBlockSize
                ? Format("the file is %d bytes long, shorter than a header block: nothing can be read",
                         static_cast<int64_t>(grid_.Size()))
                : std::string("the file ends before its first allocation table block: nothing can be read"));
    next_.assign(end, kBreak);
    owner_.assign(end, kUnowned);
    firstOf_.assign(end, kUnowned);
    uint32_t plausibleGroups = 0;
    for (uint32_t g = 0; g < grid_.Groups(); ++g) {
        uint32_t good = 0;
        for (uint32_t k = 1; k <= 256; ++k) {
            const uint32_t b = g * kGroupSpan + 1 + k;
            if (b >= end) break;
            const uint32_t e = grid_.NextBlock(b);
            next_[b] = e == 0 ? 0 : grid_.IsDataBlock(e) ? e : kBreak;
            if (e == 0 || grid_.IsDataBlock(e)) ++good;
        }
        if (good >= 224) ++plausibleGroups;
    }
    tablePlausible_ = plausibleGroups * 2 >= grid_.Groups();

    // How many blocks each chain has from each block to a 0 entry: one pass over the table.
    pathLen_.assign(end, 0);
    std::vector<uint32_t> stack;
    for (uint32_t start = 2; start < end; ++start) {
        if (!grid_.IsDataBlock(start) || pathLen_[start] != 0) continue;
        uint32_t b = start;
        while (grid_.IsDataBlock(b) && pathLen_[b] == 0) {
            pathLen_[b] = kOnStack;
            stack.push_back(b);
            b = next_[b];
        }
        // b ended the walk: 0 (a clean end), kBreak, a block on this walk (a loop) or one known.
        uint32_t len = b == 0 ? 0 : (b == kBreak || pathLen_[b] == kOnStack) ? kNoCleanEnd : pathLen_[b];
        while (!stack.empty()) {
            if (len != kNoCleanEnd) ++len;
            pathLen_[stack.back()] = len;
            stack.pop_back();
        }
    }

    const bool signature = grid_.HasSignature();
    if (!signature)
        report_.notes.push_back("the header is damaged: the file does not begin with the library signature");
    nodes_.clear();
    NewNode("", kNoNode, true);  // the root, node 0
    attributeBudget_ = 16 * static_cast<int64_t>(grid_.Size()) + (16 << 20);

    // The header's root folder is taken when its first block holds folder records.
    const uint32_t headerRoot = signature ? grid_.HeaderValue(kRootFolderBlock) : 0;
    const uint32_t headerRootSize = grid_.HeaderValue(kRootFolderSize);
    bool rootFromHeader = false;
    if (grid_.IsDataBlock(headerRoot)) {
        std::vector<FolderRecord> records;
        const std::span<const uint8_t> first = Block(headerRoot);
        std::vector<uint8_t> content(first.begin(), first.end());
        content.resize(kBlockSize, 0);
        const RecordsParse parse = ParseFolderRecords(content, records);
        rootFromHeader = headerRootSize == 0 || (records.empty() && parse.end == RecordsEnd::Terminator) ||
                         (!records.empty() && records[0].flags <= 2 && grid_.IsDataBlock(records[0].firstBlock));
    }
    const uint32_t freeHead = signature ? grid_.HeaderValue(kFirstFreeBlock) : 0;
    // The root's attribute file, from the header when it can be trusted; it goes first.
    const uint32_t attributes = signature ? grid_.HeaderValue(kRootAttributesBlock) : 0;
    const uint32_t attributesSize = grid_.HeaderValue(kRootAttributesSize);
    const bool headerAttributes = grid_.IsDataBlock(attributes) && attributesSize <= kMaxSize;
    if (headerAttributes && attributesSize > 0) {
        Node& root = nodes_[0];
        root.hasAttributes = true;
        root.attributesFirst = attributes;
        root.attributesSize = attributesSize;
        ClaimAttributes(0);
    } else if (headerAttributes) {
        std::vector<uint32_t> blocks;  // the empty attribute file's one block
        Claim(attributes, 1, 1, blocks);
    }
    if (rootFromHeader) {
        Node& root = nodes_[0];
        root.first = headerRoot;
        root.size = headerRootSize;
        root.sizeKnown = headerRootSize <= kMaxSize;
        rootFound_ = true;
        Recover(0);
        WalkFreeList(freeHead);
    } else {
        // Stale folders in free blocks must not pass for the root: the free list goes first.
        WalkFreeList(freeHead);
        if (signature)
            report_.notes.push_back(
                grid_.IsDataBlock(headerRoot)
                    ? Format("the header names block %d as the root folder, which holds no folder records", headerRoot)
                    : "the header's root folder is " + WhyNotData(headerRoot));
        // The root folder is the chain that parses as folder records and that no folder names.
        FindOrphans();
        std::vector<FolderShape> shapes;
        std::unordered_set<uint32_t> named;
        for (const Orphan& o : orphans_) {
            shapes.push_back(ShapeOf(o));
            for (const uint32_t b : shapes.back().named) named.insert(b);
        }
        size_t best = orphans_.size();
        for (const bool unnamedOnly : {true, false}) {
            for (size_t i = 0; i < orphans_.size(); ++i) {
                if (!shapes[i].folderLike || (unnamedOnly && named.count(orphans_[i].head))) continue;
                if (best == orphans_.size() || orphans_[i].head == 2 ||
                    (orphans_[best].head != 2 && shapes[i].records > shapes[best].records))
                    best = i;
            }
            if (best != orphans_.size()) break;
        }
        if (best != orphans_.size()) {
            Node& root = nodes_[0];
            root.first = orphans_[best].head;
            root.size = shapes[best].size;
            rootFound_ = true;
            report_.notes.push_back(Format("the root folder was found at block %d", orphans_[best].head));
            Recover(0);
        } else {
            report_.notes.push_back("the root folder was not found");
        }
    }
    if (!headerAttributes && !TakeRootAttributes(3) && rootFound_)
        report_.notes.push_back("the root folder's attributes were not found");
    ClaimTails();

    // What no folder names: folder records first (with everything below them), then data.
    FindOrphans();
    {
        std::vector<FolderShape> shapes;
        std::unordered_set<uint32_t> named;
        for (const Orphan& o : orphans_) {
            shapes.push_back(ShapeOf(o));
            for (const uint32_t b : shapes.back().named) named.insert(b);
        }
        for (size_t i = 0; i < orphans_.size(); ++i)
            if (shapes[i].folderLike && !named.count(orphans_[i].head) && owner_[orphans_[i].head] == kUnowned)
                RecoverFound(orphans_[i], shapes[i]);
    }
    FindOrphans();
    for (const Orphan& o : orphans_) {
        if (owner_[o.head] != kUnowned) continue;
        const FolderShape shape = ShapeOf(o);
        if (shape.folderLike)
            RecoverFound(o, shape);
        else
            TakeFoundFile(o);
    }

    const bool foundFolders = lostAndFound_ != kNoNode &&
                              std::any_of(nodes_[lostAndFound_].children.begin(), nodes_[lostAndFound_].children.end(),
                                          [&](uint32_t c) { return nodes_[c].folder; });
    if (!rootFound_ && !foundFolders && !(foundData_ && tablePlausible_))
        throw SalvageError("nothing in the file can be read as a library: no folder records and no allocation table");
}

// ---- writing ------------------------------------------------------------------------------------

void Salvager::Emit(SalvageItem item, const SalvageOptions& options) {
    if (options.onItem) options.onItem(item);
    report_.items.push_back(std::move(item));
}

std::vector<std::string> Salvager::ChildNames(uint32_t folder) {
    // Names the engine's paths can hold, unique in the folder letter case aside (a later entry of a
    // taken name gets " (2)", " (3)", ...). Lost entries keep their names: they are only reported.
    std::vector<std::string> names;
    std::unordered_set<std::string> taken;
    for (const uint32_t c : nodes_[folder].children) {
        Node& n = nodes_[c];
        if (n.lost) {
            names.push_back(n.name);
            continue;
        }
        std::string name = CutName(UsableName(n.name), 32000);
        if (name != n.name) {
            const std::string why = "renamed: its stored name cannot be a name in a path (" + DisplayText(n.name) + ")";
            n.AddReason(why);
            n.Mark(why);
        }
        if (taken.count(FoldCase(name))) {
            std::string base = name;
            for (int k = 2;; ++k) {
                name = Format("%s (%d)", base, k);
                if (!taken.count(FoldCase(name))) break;
            }
            const std::string why = "renamed: another entry of its folder has its name";
            n.AddReason(why);
            n.Mark(why);
        }
        taken.insert(FoldCase(name));
        names.push_back(std::move(name));
    }
    return names;
}

void Salvager::WriteAttributes(Storage& target, const std::string& path, const Node& node) {
    if (!node.hasAttributes && node.mark.empty()) return;
    std::shared_ptr<storage::EntryInfo> info = target.GetFileInfo(path);
    if (!info) throw platform::Exception(Format("%s vanished from the new library", path));
    // Each set rewrites the whole attribute file: the budget keeps a file of very many pairs from
    // costing more than a fixed multiple of the damaged file's size.
    std::set<std::string> seen;
    int64_t fileSize = 4;
    bool any = false;
    size_t skipped = 0;
    for (const auto& [name, value] : node.attributes) {
        if (value.empty() || !seen.insert(name).second) continue;
        fileSize += 8 + 2 * static_cast<int64_t>(platform::Utf16Length(name) + platform::Utf16Length(value));
        if (attributeBudget_ < fileSize) {
            ++skipped;
            continue;
        }
        attributeBudget_ -= 2 * fileSize;
        info->SetAttribute(name, value);
        any = true;
    }
    std::string mark = node.mark;
    if (skipped > 0)
        mark += (mark.empty() ? "" : "; ") + Format("%s not copied: too many to set one by one",
                                                    Counted(static_cast<int64_t>(skipped), "attribute"));
    if (!mark.empty())
        info->SetAttribute(kMarkAttribute, mark);
    else if (!any)
        info->SetAttribute(kMarkAttribute, "");  // an attribute file with no attribute, as it was
}

void Salvager::WriteFile(Storage& target, const std::string& path, const Node& node) {
    storage::Transaction transaction(target);
    {
        std::unique_ptr<platform::Stream> stream = target.OpenFile(path, OpenMode::Create);
        // Written a chunk at a time into one transaction, which makes room for all of it at once.
        stream->ExpectWrites(static_cast<int64_t>(node.bytes));
        constexpr size_t kChunkBlocks = 1024;
        std::vector<uint8_t> chunk;
        uint64_t written = 0;
        for (size_t i = 0; written < node.bytes; i += kChunkBlocks) {
            ReadBlocks(node.blocks, i, std::min<uint64_t>(node.bytes - written, kChunkBlocks * uint64_t(kBlockSize)),
                       chunk);
            if (chunk.empty()) break;
            stream->WriteBuffer(chunk.data(), static_cast<int64_t>(chunk.size()));
            written += chunk.size();
        }
    }
    WriteAttributes(target, path, node);
    transaction.Commit();
}

void Salvager::Write(Storage& target, const SalvageOptions& options) {
    const auto progress = [&](int64_t items, int64_t bytes) {
        if (options.progress) options.progress(items, bytes);
    };
    const auto folderItem = [&](const Node& n, const std::string& path) {
        ++report_.folders;
        if (n.outcome == SalvageOutcome::Whole && n.reason.empty()) return;
        if (n.outcome == SalvageOutcome::Found) ++report_.foundItems;
        Emit({n.outcome, true, ShownPath(path), n.reason}, options);
    };
    struct Frame {
        uint32_t node;
        std::string path;  // with its trailing "/"
        std::vector<std::string> names;
        size_t next = 0;
    };
    std::vector<Frame> stack;
    // A folder's attributes are written by its parent's frame (the root's here); entering it creates
    // its sub-folders and writes its files.
    const auto enter = [&](uint32_t folder, std::string path) {
        Frame frame{folder, std::move(path), ChildNames(folder), 0};
        const std::vector<uint32_t>& children = nodes_[folder].children;
        for (size_t i = 0; i < children.size(); ++i)
            if (children[i] == lostAndFound_) report_.lostAndFound = frame.path + frame.names[i];
        {
            storage::Transaction transaction(target);
            for (size_t i = 0; i < children.size(); ++i)
                if (nodes_[children[i]].folder) target.CreateFolder(frame.path + frame.names[i]);
            transaction.Commit();
        }
        // Snippets go in transactions of a few megabytes each: every new entry rewrites its folder,
        // and within one transaction those rewrites reach the log once.
        std::optional<storage::Transaction> group;
        int64_t grouped = 0;
        for (size_t i = 0; i < children.size(); ++i) {
            const Node& n = nodes_[children[i]];
            if (n.folder) continue;
            const std::string path = frame.path + frame.names[i];
            if (n.lost) {
                ++report_.lostFiles;
                Emit({SalvageOutcome::Lost, false, ShownPath(path), n.reason}, options);
                continue;
            }
            if (group && grouped > kTransactionBytes) {
                group->Commit();
                group.reset();
            }
            if (!group) {
                group.emplace(target);
                grouped = 0;
            }
            grouped += static_cast<int64_t>(n.bytes) + 1024;
            WriteFile(target, path, n);
            report_.bytes += static_cast<int64_t>(n.bytes);
            switch (n.outcome) {
                case SalvageOutcome::Whole:
                    ++report_.wholeFiles;
                    break;
                case SalvageOutcome::Found:
                    ++report_.foundItems;
                    break;
                default:
                    ++report_.partialFiles;
                    break;
            }
            Emit({n.outcome, false, ShownPath(path), n.reason}, options);
            progress(1, static_cast<int64_t>(n.bytes));
        }
        if (group) group->Commit();
        stack.push_back(std::move(frame));
    };

    {
        storage::Transaction transaction(target);
        WriteAttributes(target, "/", nodes_[0]);
        transaction.Commit();
    }
    folderItem(nodes_[0], "/");
    enter(0, "/");
    while (!stack.empty()) {
        Frame& top = stack.back();
        const std::vector<uint32_t>& children = nodes_[top.node].children;
        while (top.next < children.size() && !nodes_[children[top.next]].folder) ++top.next;
        if (top.next == children.size()) {
            stack.pop_back();
            continue;
        }
        const size_t i = top.next++;
        const uint32_t child = children[i];
        const std::string path = top.path + top.names[i];
        {
            storage::Transaction transaction(target);
            WriteAttributes(target, path, nodes_[child]);
            transaction.Commit();
        }
        folderItem(nodes_[child], path + "/");
        progress(1, 0);
        enter(child, path + "/");
    }
}

}  // namespace

bool SalvageReport::AllWhole() const {
    if (!notes.empty()) return false;
    return std::all_of(items.begin(), items.end(), [](const SalvageItem& item) {
        return item.outcome == SalvageOutcome::Whole && item.reason.empty();
    });
}

std::string SalvageReport::Summary() const {
    std::string text = Format("%d whole, %d partial, %d lost", wholeFiles, partialFiles, lostFiles);
    if (foundItems > 0) text += Format("; %d found in %s", foundItems, ShownPath(lostAndFound));
    return text;
}

SalvageReport SalvageBytes(std::span<const uint8_t> bytes, Storage& target, const SalvageOptions& options) {
    SalvageReport report;
    Salvager salvager(bytes, report);
    salvager.Analyze();
    salvager.Write(target, options);
    return report;
}

namespace {

// Reads a stream on demand: what a read cannot get (the file shrank, a read failed) counts as
// lying beyond the end of the file.
BlockGrid::Reader StreamReader(platform::Stream& stream) {
    return [&stream](uint8_t* out, uint64_t offset, size_t count) -> size_t {
        size_t got = 0;
        try {
            stream.SetPosition(static_cast<int64_t>(offset));
            while (got < count) {
                const int64_t n = stream.Read(out + got, static_cast<int64_t>(count - got));
                if (n <= 0) break;
                got += static_cast<size_t>(n);
            }
        } catch (const platform::Exception&) {
        }
        return got;
    };
}

// Removes a file this salvage made; a failure to do so is not worth more than the error on its way.
void RemoveQuietly(platform::FileSystem& fs, const std::string& path) {
    try {
        if (fs.Exists(path)) fs.Remove(path);
    } catch (const std::exception&) {
    }
}

}  // namespace

SalvageReport SalvageLibrary(const std::string& damaged, const std::string& newFile, const SalvageOptions& options) {
    platform::FileSystem& fs =
        options.storage.fileSystem != nullptr ? *options.storage.fileSystem : platform::HostFileSystem();
    if (newFile.empty()) throw SalvageError("the new library needs a file name");
    // The new library is never written over anything, least of all over the damaged one.
    if (fs.Exists(newFile)) {
        bool same = false;
        try {
            const platform::FileOpenRequest look{platform::FileAccess::Read, platform::FileCreation::OpenExisting,
                                                 platform::FileLock::None, 0};
            same = fs.Open(newFile, look)->Identity() == fs.Open(damaged, look)->Identity();
        } catch (const std::exception&) {
        }
        if (same)
            throw SalvageError(
                Format("%s is the damaged library itself: salvage writes what it reads into a new file", newFile));
        throw SalvageError(Format("%s already exists: salvage writes into a new file and never replaces one", newFile));
    }

    // The damaged library as its write-ahead log leaves it, or as it stands when the log is not its own.
    // It is read on demand, so memory follows what is read, not the file's length.
    SalvageReport report;
    std::unique_ptr<storage::LibraryView> view;
    std::unique_ptr<platform::FileStream> plain;
    platform::Stream* source = nullptr;
    std::vector<std::string> readingNotes;
    uint32_t permissions = 0644;
    try {
        view = storage::OpenLibraryView(damaged, options.storage);
        const storage::LogStatus log = view->Log();
        if (log.state == storage::LogStatus::State::Pending)
            report.source = Format("read through its write-ahead log (%s not yet in the file)",
                                   Counted(static_cast<int64_t>(log.transactions), "committed transaction"));
        source = &view->Bytes();
    } catch (const StorageError& e) {
        if (e.Kind() != StorageErrorKind::LogMismatch && e.Kind() != StorageErrorKind::Damaged) throw;
        readingNotes.push_back(
            Format("its write-ahead log was not used (%s); the file was salvaged as it stands", std::string(e.what())));
        auto file = fs.Open(
            damaged, {platform::FileAccess::Read, platform::FileCreation::OpenExisting, platform::FileLock::Shared, 0});
        plain = std::make_unique<platform::FileStream>(std::move(file));
        source = plain.get();
    }
    const int64_t length = source->Size();
    const bool cut = length > int64_t(kMaxBlocks) * kBlockSize;
    try {
        permissions = (fs.Open(damaged, {platform::FileAccess::Read, platform::FileCreation::OpenExisting,
                                         platform::FileLock::None, 0})
                           ->Permissions() &
                       0666) |
                      0600;
    } catch (const std::exception&) {
    }
    if (cut)
        readingNotes.push_back(
            Format("only the first %d bytes were read: a library is never longer", int64_t(kMaxBlocks) * kBlockSize));

    Salvager salvager(BlockGrid(static_cast<uint64_t>(std::max<int64_t>(length, 0)), StreamReader(*source)), report);
    salvager.Analyze();
    report.notes.insert(report.notes.begin(), readingNotes.begin(), readingNotes.end());

    // The new library is built under a working name beside it and takes its own name only when it is
    // whole and closed: a salvage cut short (a signal, a crash, a power cut) never leaves a file under
    // the new name that holds part of what could be read, and looks whole. The working file is made
    // here, exclusively, and the rename replaces nothing that turned up under the new name meanwhile.
    const std::string working = SalvageWorkingPath(newFile);
    try {
        fs.Open(working, {platform::FileAccess::ReadWrite, platform::FileCreation::CreateNew,
                          platform::FileLock::None, permissions});
    } catch (const platform::Exception& e) {
        if (!fs.Exists(working)) throw;
        throw SalvageError(Format("%s exists: a salvage into %s that was cut short left it; remove it and salvage "
                                  "again",
                                  working, newFile));
    }
    if (options.started) options.started(working);
    std::shared_ptr<Storage> target =
        options.newStorage ? options.newStorage() : storage::CreateStorage(options.storage);
    try {
        target->Initialize(working, OpenMode::Create);
        salvager.Write(*target, options);
        target->Close();
        target.reset();
        fs.Rename(working, newFile);
        fs.SyncDirectory(std::filesystem::path(fs.ResolvePath(newFile)).parent_path().string());
    } catch (...) {
        try {
            if (target && target->IsInitialized()) target->CloseWithoutTidying();
        } catch (const std::exception&) {
        }
        target.reset();
        RemoveQuietly(fs, working);
        try {
            RemoveQuietly(fs, fs.ResolvePath(working) + "-log");
        } catch (const std::exception&) {
        }
        throw;
    }
    return report;
}

std::string SalvageWorkingPath(const std::string& newFile) { return newFile + "-salvaging"; }

}  // namespace vbm::library
