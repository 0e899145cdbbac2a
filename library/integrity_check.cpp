#include "library/integrity_check.h"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "library/compacted_size.h"
#include "library/display_text.h"
#include "library/little_endian.h"
#include "library/shown_name.h"
#include "library/walk.h"
#include "platform/text.h"

namespace vbm::library {

using platform::EightBitToUtf8;
using platform::FoldCase;
using platform::Format;
using platform::Stream;
using platform::Utf16Length;
using platform::Utf16ToUtf8;

namespace {

constexpr uint32_t kBlockSize = 1024;
constexpr uint32_t kGroupSpan = 257;       // one table block and its 256 data blocks
constexpr uint32_t kMaxBlocks = 1u << 21;  // block offsets are signed 32-bit values
constexpr uint32_t kMinimumVersion = 0x01000200;
constexpr uint32_t kCurrentVersion = 0x02000000;
constexpr uint64_t kMaxSize = 0x7FFFFFFF;                          // sizes are signed 32-bit values
constexpr char kSignature[] = "QzStructuredStorage file\r\n\x1a";  // 28 bytes with its final 0x00
static_assert(sizeof(kSignature) == 28);

// Header values, by their offset in block 0.
constexpr size_t kRootAttributesBlock = 996;
constexpr size_t kRootAttributesSize = 1000;
constexpr size_t kFirstTableBlock = 1004;
constexpr size_t kFirstFreeBlock = 1008;
constexpr size_t kRootFolderBlock = 1012;
constexpr size_t kRootFolderSize = 1016;
constexpr size_t kVersion = 1020;

constexpr int32_t kNoOwner = -1;
constexpr int32_t kFreeList = -2;

uint64_t BlocksFor(uint64_t size) {
    return size == 0 ? 1 : (size - 1) / kBlockSize + 1;
}

std::string Counted(uint64_t n, const char* noun) {
    return Format("%d %s%s", static_cast<int64_t>(n), noun, n == 1 ? "" : "s");
}

std::string Hex8(uint32_t v) {
    return Format("%.8x", static_cast<int64_t>(v));
}

// A name stored as n UTF-16LE units or n 8-bit characters, as the engine decodes it.
std::string DecodeName(const uint8_t* p, size_t units, bool wide) {
    if (!wide) return EightBitToUtf8(std::string_view(reinterpret_cast<const char*>(p), units));
    std::u16string s(units, u'\0');
    for (size_t i = 0; i < units; ++i) s[i] = static_cast<char16_t>(Le16(p + 2 * i));
    return Utf16ToUtf8(s);
}

// The bytes of the file, read where the check needs them: the header, the table blocks and the
// content of folders and attribute files. A plain file's content is never read, so a large file
// (a sparse one included) costs its table, not its length.
class Source {
public:
    virtual ~Source() = default;
    virtual uint64_t Size() const = 0;
    // Reads n bytes at offset; offset + n lies within Size().
    virtual void Read(uint64_t offset, uint8_t* out, size_t n) = 0;
};

class SpanSource : public Source {
public:
    explicit SpanSource(std::span<const uint8_t> bytes) : bytes_(bytes) {}
    uint64_t Size() const override { return bytes_.size(); }
    void Read(uint64_t offset, uint8_t* out, size_t n) override {
        std::memcpy(out, bytes_.data() + offset, n);
    }

private:
    std::span<const uint8_t> bytes_;
};

class StreamSource : public Source {
public:
    StreamSource(Stream& stream, uint64_t size) : stream_(stream), size_(size) {}
    uint64_t Size() const override { return size_; }
    void Read(uint64_t offset, uint8_t* out, size_t n) override {
        stream_.SetPosition(static_cast<int64_t>(offset));
        stream_.ReadBuffer(out, static_cast<int64_t>(n));
    }

private:
    Stream& stream_;
    uint64_t size_;
};

// Equality of names that counts how often it is asked, so that tests can tell linear lookups from
// quadratic ones by a count.
struct CountingEqual {
    uint64_t* count;
    bool operator()(const std::string& a, const std::string& b) const {
        ++*count;
        return a == b;
    }
};
template <class Value>
using NameMap = std::unordered_map<std::string, Value, std::hash<std::string>, CountingEqual>;
using NameSet = std::unordered_set<std::string, std::hash<std::string>, CountingEqual>;

// The folders met so far, for messages: each knows its parent, and keeps the start of its shown path
// and that path's length, so that a message shows a path of any depth in bounded time.
class PathTree {
public:
    static constexpr uint32_t kRoot = 0;

    PathTree() { nodes_.push_back({kRoot, "", "/", 1}); }

    uint32_t Add(uint32_t parent, const std::string& name) {
        Node node{parent, DisplayText(name), {}, 0};
        const Node& p = nodes_[parent];
        const size_t separator = parent == kRoot ? 0 : 1;
        node.length = p.length + separator + CharacterCount(node.name);
        if (CharacterCount(p.head) >= kHead)
            node.head = p.head;
        else
            node.head = ShortenHead(p.head + (separator ? "/" : "") + node.name);
        nodes_.push_back(std::move(node));
        return static_cast<uint32_t>(nodes_.size() - 1);
    }

    // The folder's path, or the path of name inside it, shown as messages show paths (shown_name.h).
    std::string Shown(uint32_t node, const std::string* name = nullptr) const {
        std::string shownName;
        const std::string* leaf = nullptr;
        size_t length = nodes_[node].length;
        if (name) {
            shownName = DisplayText(*name);
            leaf = &shownName;
            length += (node == kRoot ? 0 : 1) + CharacterCount(shownName);
        }
        if (length <= kMaxShownLength) return Tail(node, leaf, length);
        // The start from the stored head, the end from the names nearest the leaf.
        std::string start = nodes_[node].head;
        if (leaf && CharacterCount(start) < kHead) start += (node == kRoot ? "" : "/") + shownName;
        const size_t tail = kMaxShownLength - kHead - 1;
        const std::string end = Tail(node, leaf, tail);
        const size_t endCharacters = CharacterCount(end);
        return start.substr(0, OffsetOf(start, kHead)) + "\xE2\x80\xA6" +
               end.substr(OffsetOf(end, endCharacters - std::min(tail, endCharacters)));
    }

private:
    static constexpr size_t kHead = kMaxShownLength / 2;
    struct Node {
        uint32_t parent;
        std::string name;  // as shown
        std::string head;  // the first kHead characters of the shown path
        size_t length;     // characters of the shown path
    };
    static bool IsContinuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }
    static size_t OffsetOf(const std::string& text, size_t characters) {
        size_t at = 0;
        while (at < text.size() && characters > 0) {
            ++at;
            while (at < text.size() && IsContinuation(text[at])) ++at;
            --characters;
        }
        return at;
    }
    static std::string ShortenHead(const std::string& text) { return text.substr(0, OffsetOf(text, kHead)); }
    // At least the last `wanted` characters of the path (all of it when shorter), built from the leaf up.
    std::string Tail(uint32_t node, const std::string* name, size_t wanted) const {
        std::vector<const std::string*> parts;
        size_t have = 0;
        if (name) {
            parts.push_back(name);
            have += CharacterCount(*name) + 1;
        }
        for (uint32_t n = node; n != kRoot && have <= wanted; n = nodes_[n].parent) {
            parts.push_back(&nodes_[n].name);
            have += CharacterCount(nodes_[n].name) + 1;
        }
        std::string path;
        for (auto it = parts.rbegin(); it != parts.rend(); ++it) path += "/" + **it;
        return path.empty() ? "/" : path;
    }

    std::vector<Node> nodes_;
};

// A chain's content read block by block as the parse asks for it: a record list is never held in
// memory whole, and a size that claims more than the records hold costs nothing.
class ChainReader {
public:
    ChainReader(Source& source, const std::vector<uint32_t>& chain, uint32_t size)
        : source_(source), chain_(chain), size_(size) {}
    uint32_t Position() const { return position_; }
    uint32_t Remaining() const { return size_ - position_; }
    // Reads n bytes (n <= Remaining()); false when they lie beyond the end of the file.
    bool Read(uint8_t* out, size_t n) {
        while (n > 0) {
            const uint32_t index = position_ / kBlockSize, offset = position_ % kBlockSize;
            if (index != loaded_ && !Load(index)) return false;
            const size_t take = std::min<size_t>(n, kBlockSize - offset);
            std::memcpy(out, block_ + offset, take);
            out += take;
            n -= take;
            position_ += static_cast<uint32_t>(take);
        }
        return true;
    }
    // Whether every byte of the content lies inside the file.
    bool InsideFile() const {
        if (size_ == 0) return true;
        const uint32_t lastIndex = (size_ - 1) / kBlockSize;
        const uint64_t lastBytes = size_ - uint64_t(lastIndex) * kBlockSize;
        return uint64_t(chain_[lastIndex]) * kBlockSize + lastBytes <= source_.Size() &&
               std::all_of(chain_.begin(), chain_.begin() + lastIndex,
                           [&](uint32_t b) { return uint64_t(b + 1) * kBlockSize <= source_.Size(); });
    }

private:
    bool Load(uint32_t index) {
        const uint64_t start = uint64_t(chain_[index]) * kBlockSize;
        const uint64_t n = std::min<uint64_t>(kBlockSize, size_ - uint64_t(index) * kBlockSize);
        if (start + n > source_.Size()) return false;
        source_.Read(start, block_, static_cast<size_t>(n));
        loaded_ = index;
        return true;
    }

    Source& source_;
    const std::vector<uint32_t>& chain_;
    uint32_t size_;
    uint32_t position_ = 0;
    uint32_t loaded_ = UINT32_MAX;
    uint8_t block_[kBlockSize];
};

struct Entry {
    std::string name;
    uint32_t flags;
    uint32_t firstBlock;
    uint32_t size;
};

struct FolderToRead {
    uint32_t node;  // in the PathTree
    std::vector<uint32_t> chain;
    uint32_t size;
    uint32_t layout;  // its LayoutFolder
    uint32_t depth;   // 0 for the root
};

// Who a chain belongs to, named only when a message needs it.
struct Owner {
    enum Kind : uint8_t { RootFolder, RootAttributes, File, Folder, Attributes } kind;
    uint32_t node;  // the folder holding the record
    std::string name;
};

class Checker {
public:
    explicit Checker(Source& source) : source_(source), equal_{&report_.nameComparisons} {}

    LibraryCheckReport Run();

private:
    // Whether another problem line would still be kept: lines beyond the cap are only counted, and
    // never formatted.
    bool Keeping() const { return report_.problems.size() < kMaxReportedProblems; }
    void Problem(std::string line) {
        ++report_.problemCount;
        if (Keeping()) report_.problems.push_back(std::move(line));
    }
    template <class Make>
    void ProblemOf(const Make& make) {
        if (Keeping())
            Problem(make());
        else
            ++report_.problemCount;
    }
    bool CheckHeader();
    void LoadTable(uint32_t groups);
    bool IsDataBlock(uint32_t b) const {
        if (b == 0 || b >= owners_.size()) return false;
        return (b - 1) % kGroupSpan != 0;
    }
    // Why b is no data block of the table, for messages.
    std::string WhyNotData(uint32_t b) {
        if (b == 0) return "block 0 (the header)";
        if (b < kMaxBlocks && (b - 1) % kGroupSpan == 0 && b < owners_.size()) return Format("table block %d", b);
        NoteMissingGroup(b);
        return Format("block %d, outside the allocation table", b);
    }
    void NoteMissingGroup(uint32_t b) {
        if (b != 0 && b < kMaxBlocks) highestOutside_ = std::max(highestOutside_, b);
    }
    uint32_t NextBlock(uint32_t b) const { return next_[b]; }
    // Walks a chain, claiming its blocks for owner id. Returns false when the chain is broken (it
    // loops, leaves the table or runs into another chain); blocks receives what was walked.
    bool WalkChain(uint32_t first, int32_t id, std::vector<uint32_t>& blocks);
    int32_t NewOwner(Owner owner) {
        ownerList_.push_back(std::move(owner));
        return static_cast<int32_t>(ownerList_.size() - 1);
    }
    std::string OwnerName(int32_t id) const;
    // Walks the chain of one stored object and checks its length. Returns whether its content can
    // be read from chain (the chain is whole and long enough).
    bool CheckChain(int32_t id, uint32_t first, uint32_t size, std::vector<uint32_t>& chain);
    void CheckFolder(FolderToRead folder, std::vector<FolderToRead>& pending);
    // Checks names within one folder; returns, per entry, whether it is an attribute entry
    // without its plain file or folder. attributeOf receives, per plain file or folder, the index of
    // its attribute entry, or -1.
    std::vector<bool> CheckEntries(uint32_t node, const std::vector<Entry>& entries, std::vector<int64_t>& attributeOf);
    void CountLive(uint32_t size) {
        if (size <= kMaxSize) report_.liveBlocks += static_cast<uint32_t>(BlocksFor(size));
    }
    void CheckAttributeFile(int32_t id, const std::vector<uint32_t>& chain, uint32_t size);
    void CheckFreeList();
    void CheckCoverage();

    Source& source_;
    uint8_t header_[kBlockSize] = {};
    LibraryCheckReport report_;
    CountingEqual equal_;
    std::vector<uint32_t> next_;   // the table entry of every block number below the end of the table
    std::vector<int32_t> owners_;  // per block number below the end of the table
    std::vector<Owner> ownerList_;
    PathTree paths_;
    uint32_t highestOutside_ = 0;  // highest block number met that lies beyond the table
    LibraryLayout layout_;         // the tree as compaction would copy it
};

std::string Checker::OwnerName(int32_t id) const {
    if (id == kFreeList) return "the free list";
    const Owner& o = ownerList_[static_cast<size_t>(id)];
    switch (o.kind) {
        case Owner::RootFolder: return "root folder";
        case Owner::RootAttributes: return "attributes of /";
        case Owner::File: return "file " + paths_.Shown(o.node, &o.name);
        case Owner::Folder: return "folder " + paths_.Shown(o.node, &o.name);
        case Owner::Attributes: return "attributes of " + paths_.Shown(o.node, &o.name);
    }
    return "";
}

bool Checker::CheckHeader() {
    report_.fileSize = source_.Size();
    if (source_.Size() < kBlockSize) {
        Problem(Format("the file is %d bytes long, shorter than a header block", static_cast<int64_t>(source_.Size())));
        return false;
    }
    uint8_t* h = header_;
    source_.Read(0, h, kBlockSize);
    if (std::memcmp(h, kSignature, sizeof kSignature) != 0) {
        Problem("bad signature: the file does not begin with a library header");
        return false;
    }
    report_.version = Le32(h + kVersion);
    if (report_.version < kMinimumVersion || report_.version > kCurrentVersion)
        Problem(Format("bad version %s (expected from %s to %s)", Hex8(report_.version), Hex8(kMinimumVersion),
                       Hex8(kCurrentVersion)));
    if (Le32(h + kFirstTableBlock) != 1)
        Problem(Format("header: FirstFATBlock is %d, expected 1", static_cast<int64_t>(Le32(h + kFirstTableBlock))));
    return true;
}

void Checker::LoadTable(uint32_t groups) {
    const size_t blocks = size_t(groups) * kGroupSpan + 1;
    owners_.assign(blocks, kNoOwner);
    next_.assign(blocks, 0);
    uint8_t table[kBlockSize];
    for (uint32_t g = 0; g < groups; ++g) {
        const uint32_t tableBlock = g * kGroupSpan + 1;
        source_.Read(uint64_t(tableBlock) * kBlockSize, table, kBlockSize);
        for (uint32_t k = 1; k < kGroupSpan; ++k) next_[tableBlock + k] = Le32(table + 4 * (k - 1));
    }
}

bool Checker::WalkChain(uint32_t first, int32_t id, std::vector<uint32_t>& blocks) {
    if (!IsDataBlock(first)) {
        ProblemOf([&] { return Format("%s: first block is %s", OwnerName(id), WhyNotData(first)); });
        NoteMissingGroup(first);
        return false;
    }
    uint32_t b = first;
    // Every step claims a block not claimed before, so the walk ends within the table's size.
    for (;;) {
        if (owners_[b] == id) {
            ProblemOf([&] { return Format("%s: chain loops back to block %d", OwnerName(id), b); });
            return false;
        }
        if (owners_[b] != kNoOwner) {
            ProblemOf(
                [&] { return Format("block %d is in two chains: %s and %s", b, OwnerName(owners_[b]), OwnerName(id)); });
            return false;
        }
        owners_[b] = id;
        blocks.push_back(b);
        const uint32_t next = NextBlock(b);
        if (next == 0) return true;
        if (!IsDataBlock(next)) {
            ProblemOf([&] { return Format("%s: chain runs from block %d to %s", OwnerName(id), b, WhyNotData(next)); });
            NoteMissingGroup(next);
            return false;
        }
        b = next;
    }
}

bool Checker::CheckChain(int32_t id, uint32_t first, uint32_t size, std::vector<uint32_t>& chain) {
    const bool whole = WalkChain(first, id, chain);
    if (size > kMaxSize) {
        ProblemOf([&] {
            return Format("%s: size %d is beyond the 2 GiB limit", OwnerName(id), static_cast<int64_t>(size));
        });
        return false;
    }
    if (!whole) return false;
    const uint64_t needed = BlocksFor(size);
    if (chain.size() != needed) {
        ProblemOf([&] {
            return Format("%s: chain has %s, its size %d needs %d", OwnerName(id), Counted(chain.size(), "block"),
                          static_cast<int64_t>(size), static_cast<int64_t>(needed));
        });
    }
    return chain.size() >= needed;
}

void Checker::CheckAttributeFile(int32_t id, const std::vector<uint32_t>& chain, uint32_t size) {
    ChainReader content(source_, chain, size);
    if (!content.InsideFile()) {
        ProblemOf([&] { return Format("%s: content lies beyond the end of the file", OwnerName(id)); });
        return;
    }
    NameSet names(0, std::hash<std::string>(), equal_);
    std::vector<uint8_t> text;
    // Reads one string; false (with a problem reported) when it is cut short.
    const auto readString = [&](const char* role, std::string& out) {
        const uint32_t at = content.Position();
        const auto cutShort = [&] {
            ProblemOf([&] {
                return Format("%s: %s at offset %d is cut short", OwnerName(id), role, static_cast<int64_t>(at));
            });
            return false;
        };
        uint8_t header[4];
        if (content.Remaining() < 4) return cutShort();
        content.Read(header, 4);
        const uint32_t h = Le32(header);
        const bool wide = (h & 0x80000000u) != 0;
        const uint64_t units = h & 0x7FFFFFFFu;
        const uint64_t byteCount = wide ? units * 2 : units;
        if (byteCount > content.Remaining()) return cutShort();
        text.resize(static_cast<size_t>(byteCount));
        content.Read(text.data(), text.size());
        out = DecodeName(text.data(), static_cast<size_t>(units), wide);
        return true;
    };
    for (;;) {
        if (content.Remaining() == 0) {
            if (size != 0)
                ProblemOf([&] { return Format("%s: the attribute list has no end marker", OwnerName(id)); });
            return;
        }
        std::string name;
        if (!readString("attribute name", name)) return;
        if (name.empty()) {
            if (content.Remaining() != 0)
                ProblemOf([&] {
                    return Format("%s: %d bytes after the end marker", OwnerName(id),
                                  static_cast<int64_t>(content.Remaining()));
                });
            return;
        }
        std::string value;
        if (!readString("value", value)) return;
        // One hashed lookup per attribute: a file of many attributes costs its length, not its square.
        if (!names.insert(name).second)
            ProblemOf([&] { return Format("%s: attribute %s appears twice", OwnerName(id), ShownName(name)); });
    }
}

void Checker::CheckFolder(FolderToRead folder, std::vector<FolderToRead>& pending) {
    ++report_.folders;
    report_.deepestFolder = std::max(report_.deepestFolder, folder.depth);
    if (folder.size == 0) return;  // never written: the engine lays it out as an empty folder
    ChainReader content(source_, folder.chain, folder.size);
    const auto shownFolder = [&] { return paths_.Shown(folder.node); };
    if (!content.InsideFile()) {
        ProblemOf([&] { return Format("folder %s: content lies beyond the end of the file", shownFolder()); });
        return;
    }
    std::vector<Entry> entries;
    std::vector<uint8_t> record;
    for (;;) {
        const uint32_t pos = content.Position();
        if (content.Remaining() < 2) {
            if (content.Remaining() == 0)
                ProblemOf([&] { return Format("folder %s: records end without the 00 00 terminator", shownFolder()); });
            else
                ProblemOf([&] {
                    return Format("folder %s: record at offset %d is cut short", shownFolder(), static_cast<int64_t>(pos));
                });
            break;
        }
        uint8_t wordBytes[2];
        content.Read(wordBytes, 2);
        const uint16_t word = Le16(wordBytes);
        if (word == 0) {
            if (content.Remaining() != 0)
                ProblemOf([&] {
                    return Format("folder %s: %d bytes after the terminator", shownFolder(),
                                  static_cast<int64_t>(content.Remaining()));
                });
            break;
        }
        const bool wide = (word & 0x8000) != 0;
        const size_t units = word & 0x7FFF;
        const size_t nameBytes = wide ? units * 2 : units;
        if (content.Remaining() < nameBytes + 12) {
            ProblemOf([&] {
                return Format("folder %s: record at offset %d is cut short", shownFolder(), static_cast<int64_t>(pos));
            });
            break;
        }
        record.resize(nameBytes + 12);
        content.Read(record.data(), record.size());
        const uint8_t* p = record.data();
        entries.push_back(
            {DecodeName(p, units, wide), Le32(p + nameBytes), Le32(p + nameBytes + 4), Le32(p + nameBytes + 8)});
    }
    std::vector<int64_t> attributeOf;
    const std::vector<bool> orphans = CheckEntries(folder.node, entries, attributeOf);

    for (size_t i = 0; i < entries.size(); ++i) {
        Entry& e = entries[i];
        if (!orphans[i]) CountLive(e.size);
        LayoutEntry layoutEntry{static_cast<uint32_t>(Utf16Length(e.name)), e.size, attributeOf[i] >= 0, 0, 0};
        if (layoutEntry.hasAttributes) layoutEntry.attributesSize = entries[static_cast<size_t>(attributeOf[i])].size;
        const uint32_t kind = e.flags & 3;
        std::vector<uint32_t> chain;
        if (kind == 2) {
            ++report_.attributeFiles;
            const int32_t id = NewOwner({Owner::Attributes, folder.node, std::move(e.name)});
            if (CheckChain(id, e.firstBlock, e.size, chain)) CheckAttributeFile(id, chain, e.size);
        } else if (kind == 1) {
            layoutEntry.folder = static_cast<uint32_t>(layout_.folders.size());
            layout_.folders.emplace_back();
            layout_.folders[folder.layout].folders.push_back(layoutEntry);
            const uint32_t node = paths_.Add(folder.node, e.name);
            const int32_t id = NewOwner({Owner::Folder, folder.node, std::move(e.name)});
            if (CheckChain(id, e.firstBlock, e.size, chain)) {
                pending.push_back({node, std::move(chain), e.size, layoutEntry.folder, folder.depth + 1});
            } else {
                ++report_.folders;
                report_.deepestFolder = std::max(report_.deepestFolder, folder.depth + 1);
            }
        } else {
            layout_.folders[folder.layout].files.push_back(layoutEntry);
            ++report_.files;
            const int32_t id = NewOwner({Owner::File, folder.node, std::move(e.name)});
            CheckChain(id, e.firstBlock, e.size, chain);
        }
    }
}

std::vector<bool> Checker::CheckEntries(uint32_t node, const std::vector<Entry>& entries,
                                        std::vector<int64_t>& attributeOf) {
    std::vector<bool> orphans(entries.size(), false);
    attributeOf.assign(entries.size(), -1);
    // Main entries (plain files and folders) and attribute entries, each by folded name: one hashed
    // lookup per entry, so a folder of many entries costs its length, not its square.
    NameMap<size_t> mains(0, std::hash<std::string>(), equal_), attributes(0, std::hash<std::string>(), equal_);
    std::vector<const std::string*> attributeOrder;  // folded names of attribute entries, in stored order
    for (size_t i = 0; i < entries.size(); ++i) {
        const Entry& e = entries[i];
        const auto shown = [&] { return paths_.Shown(node, &e.name); };
        if (e.flags > 2)
            ProblemOf([&] { return Format("%s: entry has unknown flags %d", shown(), static_cast<int64_t>(e.flags)); });
        if (e.name.empty())
            ProblemOf([&] { return Format("folder %s: an entry has an empty name", paths_.Shown(node)); });
        else if (e.name.find_first_of("/\\") != std::string::npos)
            ProblemOf([&] { return Format("%s: the name contains a path separator", shown()); });
        const bool attribute = (e.flags & 2) != 0;
        auto& byName = attribute ? attributes : mains;
        const auto [it, fresh] = byName.emplace(FoldCase(e.name), i);
        if (fresh) {
            if (attribute) attributeOrder.push_back(&it->first);
            continue;
        }
        const Entry& first = entries[it->second];
        if (attribute)
            ProblemOf([&] { return Format("%s: two attribute entries of one name", shown()); });
        else if ((first.flags & 1) != (e.flags & 1))
            ProblemOf([&] { return Format("%s: a plain file and a folder of one name", shown()); });
        else
            ProblemOf([&] { return Format("%s: two %s of one name", shown(), (e.flags & 1) ? "folders" : "plain files"); });
    }
    for (const std::string* folded : attributeOrder) {
        const size_t index = attributes.find(*folded)->second;
        const auto main = mains.find(*folded);
        if (main != mains.end()) {
            attributeOf[main->second] = static_cast<int64_t>(index);
            continue;
        }
        orphans[index] = true;
        ProblemOf([&] {
            return Format("%s: attribute entry without its file or folder", paths_.Shown(node, &entries[index].name));
        });
    }
    return orphans;
}

void Checker::CheckFreeList() {
    const uint32_t head = Le32(header_ + kFirstFreeBlock);
    if (head == 0) return;
    if (!IsDataBlock(head)) {
        ProblemOf([&] { return Format("free list: head is %s", WhyNotData(head)); });
        NoteMissingGroup(head);
        return;
    }
    uint32_t b = head;
    for (;;) {
        if (owners_[b] == kFreeList) {
            ProblemOf([&] { return Format("free list loops back to block %d", b); });
            return;
        }
        if (owners_[b] != kNoOwner) {
            ProblemOf([&] { return Format("block %d is both free and in the chain of %s", b, OwnerName(owners_[b])); });
            return;
        }
        owners_[b] = kFreeList;
        ++report_.freeBlocks;
        const uint32_t next = NextBlock(b);
        if (next == 0) return;
        if (!IsDataBlock(next)) {
            ProblemOf([&] { return Format("free list runs from block %d to %s", b, WhyNotData(next)); });
            NoteMissingGroup(next);
            return;
        }
        b = next;
    }
}

void Checker::CheckCoverage() {
    // Runs of lost data blocks are reported as one line each; table blocks inside a run do not end it.
    uint32_t runStart = 0, runEnd = 0;
    const auto endRun = [&] {
        if (runStart == 0) return;
        if (runStart == runEnd)
            Problem(Format("block %d is neither used nor free", runStart));
        else
            Problem(Format("blocks %d to %d are neither used nor free", runStart, runEnd));
        runStart = 0;
    };
    for (uint32_t b = 2; b < owners_.size(); ++b) {
        if (!IsDataBlock(b)) continue;
        if (owners_[b] >= 0) ++report_.usedBlocks;
        if (owners_[b] == kNoOwner) {
            if (runStart == 0) runStart = b;
            runEnd = b;
        } else {
            endRun();
        }
    }
    endRun();
}

LibraryCheckReport Checker::Run() {
    if (!CheckHeader()) {
        report_.verdict = LibraryCheckReport::Verdict::NotALibrary;
        report_.summary = "not a library";
        return report_;
    }
    const uint64_t size = source_.Size();
    const uint64_t whole = std::min<uint64_t>(size / kBlockSize, kMaxBlocks);
    report_.wholeBlocks = static_cast<uint32_t>(size / kBlockSize);
    // The table has a group for each table block wholly inside the file.
    const uint32_t groups = whole <= 1 ? 0 : static_cast<uint32_t>((whole - 2) / kGroupSpan + 1);
    report_.tableBlocks = groups;
    report_.dataBlocks = groups * 256;
    if (groups == 0) {
        Problem(Format("allocation table block 1 is missing: the file ends at byte %d", static_cast<int64_t>(size)));
    } else {
        LoadTable(groups);
        const uint8_t* h = header_;
        std::vector<FolderToRead> pending;
        std::vector<uint32_t> chain;
        const uint32_t rootSize = Le32(h + kRootFolderSize);
        const uint32_t rootAttributesSize = Le32(h + kRootAttributesSize);
        CountLive(rootSize);
        CountLive(rootAttributesSize);
        layout_.folders.emplace_back();
        layout_.rootAttributesSize = rootAttributesSize;
        const int32_t root = NewOwner({Owner::RootFolder, PathTree::kRoot, ""});
        if (CheckChain(root, Le32(h + kRootFolderBlock), rootSize, chain))
            pending.push_back({PathTree::kRoot, std::move(chain), rootSize, 0, 0});
        else
            ++report_.folders;
        chain.clear();
        ++report_.attributeFiles;
        const int32_t rootAttributes = NewOwner({Owner::RootAttributes, PathTree::kRoot, ""});
        if (CheckChain(rootAttributes, Le32(h + kRootAttributesBlock), rootAttributesSize, chain))
            CheckAttributeFile(rootAttributes, chain, rootAttributesSize);
        // Every folder is queued once: its chain was claimed when it was queued.
        while (!pending.empty()) {
            FolderToRead folder = std::move(pending.back());
            pending.pop_back();
            CheckFolder(std::move(folder), pending);
        }
        CheckFreeList();
        CheckCoverage();
    }
    if (highestOutside_ != 0) {
        const uint32_t neededGroups = (highestOutside_ - 1) / kGroupSpan + 1;
        if (neededGroups > groups)
            Problem(
                Format("allocation table blocks missing at the end of the file: block %d needs table block %d, "
                       "the file ends at byte %d",
                       highestOutside_, (neededGroups - 1) * kGroupSpan + 1, static_cast<int64_t>(size)));
    }
    const uint64_t remainder = size % kBlockSize;
    if (remainder != 0 && groups > 0 && (report_.wholeBlocks - 1) % kGroupSpan == 0)
        Problem(Format("table block %d is cut short at the end of the file", report_.wholeBlocks));
    if (report_.deepestFolder > static_cast<uint32_t>(kMaxFolderDepth))
        report_.notes.push_back(Format(
            "folders are nested %d levels deep; ls -R, tree, export, import and the window go no deeper than %d "
            "levels (commands given a path reach any depth)",
            static_cast<int64_t>(report_.deepestFolder), kMaxFolderDepth));

    report_.verdict =
        report_.problemCount == 0 ? LibraryCheckReport::Verdict::Clean : LibraryCheckReport::Verdict::Damaged;
    if (report_.verdict == LibraryCheckReport::Verdict::Clean) {
        report_.compactedSize = CompactedSize(layout_);
        report_.compactedSizeExact = true;
    } else {
        // A damaged tree says little about what compaction would copy: the live blocks, each group's
        // table block and the header give an estimate.
        const int64_t live = std::max<int64_t>(report_.liveBlocks, 2);
        report_.compactedSize = (1 + (live + 255) / 256 + live) * kBlockSize;
    }
    const std::string counts = Format("%s, %s, %s; %s used, %d free", Counted(report_.folders, "folder"),
                                      Counted(report_.files, "file"), Counted(report_.attributeFiles, "attribute file"),
                                      Counted(report_.usedBlocks, "block"), report_.freeBlocks);
    if (report_.problemCount == 0)
        report_.summary = "no problems found (" + counts + ")";
    else
        report_.summary = Format("%s found (%s)", Counted(report_.problemCount, "problem"), counts);
    return report_;
}

}  // namespace

LibraryCheckReport CheckLibrary(std::span<const uint8_t> bytes) {
    SpanSource source(bytes);
    return Checker(source).Run();
}

LibraryCheckReport CheckLibrary(Stream& stream) {
    const int64_t size = stream.Size();
    if (size > int64_t(kMaxBlocks) * kBlockSize) {
        LibraryCheckReport report;
        report.fileSize = static_cast<uint64_t>(size);
        report.verdict = LibraryCheckReport::Verdict::NotALibrary;
        report.problemCount = 1;
        report.problems.push_back(Format("the file is %d bytes long, larger than any library can be", size));
        report.summary = "not a library";
        return report;
    }
    StreamSource source(stream, static_cast<uint64_t>(size));
    return Checker(source).Run();
}

}  // namespace vbm::library
