#include "library/integrity_check.h"

#include <algorithm>
#include <map>

#include "library/compacted_size.h"
#include "library/display_text.h"
#include "library/little_endian.h"
#include "library/raw_format.h"
#include "platform/text.h"

namespace vbm::library {

using platform::FoldCase;
using platform::Format;
using platform::Stream;
using platform::Utf16Length;

namespace {

using namespace raw;

constexpr int32_t kNoOwner = -1;
constexpr int32_t kFreeList = -2;

std::string Counted(uint64_t n, const char* noun) {
    return Format("%d %s%s", static_cast<int64_t>(n), noun, n == 1 ? "" : "s");
}

std::string Hex8(uint32_t v) {
    return Format("%.8x", static_cast<int64_t>(v));
}

// Paths are for messages only; a deep tree of long names must not make them grow without bound.
std::string ChildPath(const std::string& parent, const std::string& name) {
    std::string path = parent == "/" ? "/" + name : parent + "/" + name;
    constexpr size_t kMaxPath = 1024;
    if (path.size() > kMaxPath) {
        size_t cut = path.size() - kMaxPath;
        while (cut < path.size() && (static_cast<uint8_t>(path[cut]) & 0xC0) == 0x80) ++cut;  // whole characters
        path = "..." + path.substr(cut);
    }
    return path;
}

struct Entry {
    std::string name;
    uint32_t flags;
    uint32_t firstBlock;
    uint32_t size;
};

struct FolderToRead {
    std::string path;
    std::vector<uint32_t> chain;
    uint32_t size;
    uint32_t layout;  // its LayoutFolder
};

class Checker {
public:
    explicit Checker(std::span<const uint8_t> bytes) : bytes_(bytes), grid_(bytes) {}

    LibraryCheckReport Run();

private:
    void Problem(std::string line) {
        ++report_.problemCount;
        if (report_.problems.size() < kMaxReportedProblems) report_.problems.push_back(std::move(line));
    }
    bool CheckHeader();
    bool IsDataBlock(uint32_t b) const { return grid_.IsDataBlock(b); }
    // Why b is no data block of the table, for messages.
    std::string WhyNotData(uint32_t b) {
        if (b == 0) return "block 0 (the header)";
        if (grid_.IsTableBlock(b)) return Format("table block %d", b);
        NoteMissingGroup(b);
        return Format("block %d, outside the allocation table", b);
    }
    void NoteMissingGroup(uint32_t b) {
        if (b != 0 && b < kMaxBlocks) highestOutside_ = std::max(highestOutside_, b);
    }
    uint32_t NextBlock(uint32_t b) const { return grid_.NextBlock(b); }
    // Walks a chain, claiming its blocks for owner id. Returns false when the chain is broken (it
    // loops, leaves the table or runs into another chain); blocks receives what was walked.
    bool WalkChain(uint32_t first, int32_t id, std::vector<uint32_t>& blocks);
    int32_t NewOwner(std::string name) {
        ownerNames_.push_back(std::move(name));
        return static_cast<int32_t>(ownerNames_.size() - 1);
    }
    std::string OwnerName(int32_t id) const {
        return id == kFreeList ? std::string("the free list") : ownerNames_[static_cast<size_t>(id)];
    }
    // Walks the chain of one stored object and checks its length. Returns whether its content can
    // be read from chain (the chain is whole and long enough).
    bool CheckChain(const std::string& what, uint32_t first, uint32_t size, std::vector<uint32_t>& chain);
    // The content of a whole chain, or false when part of it lies beyond the end of the file.
    bool ReadContent(const std::vector<uint32_t>& chain, uint32_t size, std::vector<uint8_t>& out) const;
    void CheckFolder(FolderToRead folder, std::vector<FolderToRead>& pending);
    // Checks names within one folder; returns, per entry, whether it is an attribute entry
    // without its plain file or folder. attributeOf receives, per plain file or folder, the index of
    // its attribute entry, or -1.
    std::vector<bool> CheckEntries(const std::string& path, const std::vector<Entry>& entries,
                                   std::vector<int64_t>& attributeOf);
    void CountLive(uint32_t size) {
        if (size <= kMaxSize) report_.liveBlocks += static_cast<uint32_t>(BlocksFor(size));
    }
    void CheckAttributeFile(const std::string& what, const std::vector<uint32_t>& chain, uint32_t size);
    void CheckFreeList();
    void CheckCoverage();

    std::span<const uint8_t> bytes_;
    BlockGrid grid_;
    LibraryCheckReport report_;
    std::vector<int32_t> owners_;  // per block number below the end of the table
    std::vector<std::string> ownerNames_;
    uint32_t highestOutside_ = 0;  // highest block number met that lies beyond the table
    LibraryLayout layout_;         // the tree as compaction would copy it
};

bool Checker::CheckHeader() {
    report_.fileSize = bytes_.size();
    if (bytes_.size() < kBlockSize) {
        Problem(Format("the file is %d bytes long, shorter than a header block", static_cast<int64_t>(bytes_.size())));
        return false;
    }
    if (!grid_.HasSignature()) {
        Problem("bad signature: the file does not begin with a library header");
        return false;
    }
    const uint8_t* h = bytes_.data();
    report_.version = Le32(h + kVersion);
    if (report_.version < kMinimumVersion || report_.version > kCurrentVersion)
        Problem(Format("bad version %s (expected from %s to %s)", Hex8(report_.version), Hex8(kMinimumVersion),
                       Hex8(kCurrentVersion)));
    if (Le32(h + kFirstTableBlock) != 1)
        Problem(Format("header: FirstFATBlock is %d, expected 1", static_cast<int64_t>(Le32(h + kFirstTableBlock))));
    return true;
}

bool Checker::WalkChain(uint32_t first, int32_t id, std::vector<uint32_t>& blocks) {
    const std::string& name = ownerNames_[static_cast<size_t>(id)];
    if (!IsDataBlock(first)) {
        Problem(Format("%s: first block is %s", name, WhyNotData(first)));
        return false;
    }
    uint32_t b = first;
    // Every step claims a block not claimed before, so the walk ends within the table's size.
    for (;;) {
        if (owners_[b] == id) {
            Problem(Format("%s: chain loops back to block %d", name, b));
            return false;
        }
        if (owners_[b] != kNoOwner) {
            Problem(Format("block %d is in two chains: %s and %s", b, OwnerName(owners_[b]), name));
            return false;
        }
        owners_[b] = id;
        blocks.push_back(b);
        const uint32_t next = NextBlock(b);
        if (next == 0) return true;
        if (!IsDataBlock(next)) {
            Problem(Format("%s: chain runs from block %d to %s", name, b, WhyNotData(next)));
            return false;
        }
        b = next;
    }
}

bool Checker::CheckChain(const std::string& what, uint32_t first, uint32_t size, std::vector<uint32_t>& chain) {
    const int32_t id = NewOwner(what);
    const bool whole = WalkChain(first, id, chain);
    if (size > kMaxSize) {
        Problem(Format("%s: size %d is beyond the 2 GiB limit", what, static_cast<int64_t>(size)));
        return false;
    }
    if (!whole) return false;
    const uint64_t needed = BlocksFor(size);
    if (chain.size() != needed) {
        Problem(Format("%s: chain has %s, its size %d needs %d", what, Counted(chain.size(), "block"),
                       static_cast<int64_t>(size), static_cast<int64_t>(needed)));
    }
    return chain.size() >= needed;
}

bool Checker::ReadContent(const std::vector<uint32_t>& chain, uint32_t size, std::vector<uint8_t>& out) const {
    out.clear();
    uint64_t remaining = size;
    for (size_t i = 0; remaining > 0 && i < chain.size(); ++i) {
        const uint64_t n = std::min<uint64_t>(remaining, kBlockSize);
        const uint64_t start = uint64_t(chain[i]) * kBlockSize;
        if (start + n > bytes_.size()) return false;
        out.insert(out.end(), bytes_.begin() + static_cast<ptrdiff_t>(start),
                   bytes_.begin() + static_cast<ptrdiff_t>(start + n));
        remaining -= n;
    }
    return remaining == 0;
}

void Checker::CheckAttributeFile(const std::string& what, const std::vector<uint32_t>& chain, uint32_t size) {
    std::vector<uint8_t> content;
    if (!ReadContent(chain, size, content)) {
        Problem(Format("%s: content lies beyond the end of the file", what));
        return;
    }
    const size_t len = content.size();
    const AttributesParse parse = ParseAttributes(content);
    std::vector<std::string> names;
    for (const auto& pair : parse.pairs) {
        if (std::find(names.begin(), names.end(), pair.first) != names.end())
            Problem(Format("%s: attribute %s appears twice", what, DisplayText(pair.first)));
        names.push_back(pair.first);
    }
    switch (parse.end) {
        case AttributesEnd::NoEndMarker:
            if (len != 0) Problem(Format("%s: the attribute list has no end marker", what));
            break;
        case AttributesEnd::CutShort:
            Problem(Format("%s: %s at offset %d is cut short", what, parse.cutValue ? "value" : "attribute name",
                           static_cast<int64_t>(parse.at)));
            break;
        case AttributesEnd::EndMarker:
            if (parse.at + 4 != len)
                Problem(Format("%s: %d bytes after the end marker", what, static_cast<int64_t>(len - parse.at - 4)));
            break;
    }
}

void Checker::CheckFolder(FolderToRead folder, std::vector<FolderToRead>& pending) {
    ++report_.folders;
    if (folder.size == 0) return;  // never written: the engine lays it out as an empty folder
    std::vector<uint8_t> content;
    if (!ReadContent(folder.chain, folder.size, content)) {
        Problem(Format("folder %s: content lies beyond the end of the file", folder.path));
        return;
    }
    std::vector<FolderRecord> records;
    const RecordsParse parse = ParseFolderRecords(content, records);
    switch (parse.end) {
        case RecordsEnd::Terminator:
            if (parse.at + 2 != content.size())
                Problem(Format("folder %s: %d bytes after the terminator", folder.path,
                               static_cast<int64_t>(content.size() - parse.at - 2)));
            break;
        case RecordsEnd::NoTerminator:
            Problem(Format("folder %s: records end without the 00 00 terminator", folder.path));
            break;
        case RecordsEnd::CutShort:
            Problem(Format("folder %s: record at offset %d is cut short", folder.path, static_cast<int64_t>(parse.at)));
            break;
    }
    std::vector<Entry> entries;
    entries.reserve(records.size());
    for (FolderRecord& r : records) entries.push_back({std::move(r.name), r.flags, r.firstBlock, r.size});
    std::vector<int64_t> attributeOf;
    const std::vector<bool> orphans = CheckEntries(folder.path, entries, attributeOf);

    for (size_t i = 0; i < entries.size(); ++i) {
        const Entry& e = entries[i];
        if (!orphans[i]) CountLive(e.size);
        LayoutEntry layoutEntry{static_cast<uint32_t>(Utf16Length(e.name)), e.size, attributeOf[i] >= 0, 0, 0};
        if (layoutEntry.hasAttributes) layoutEntry.attributesSize = entries[static_cast<size_t>(attributeOf[i])].size;
        const std::string path = ChildPath(folder.path, DisplayText(e.name));
        const uint32_t kind = e.flags & 3;
        std::vector<uint32_t> chain;
        if (kind == 2) {
            ++report_.attributeFiles;
            const std::string what = "attributes of " + path;
            if (CheckChain(what, e.firstBlock, e.size, chain)) CheckAttributeFile(what, chain, e.size);
        } else if (kind == 1) {
            layoutEntry.folder = static_cast<uint32_t>(layout_.folders.size());
            layout_.folders.emplace_back();
            layout_.folders[folder.layout].folders.push_back(layoutEntry);
            const std::string what = "folder " + path;
            if (CheckChain(what, e.firstBlock, e.size, chain))
                pending.push_back({path, std::move(chain), e.size, layoutEntry.folder});
            else
                ++report_.folders;
        } else {
            layout_.folders[folder.layout].files.push_back(layoutEntry);
            ++report_.files;
            CheckChain("file " + path, e.firstBlock, e.size, chain);
        }
    }
}

std::vector<bool> Checker::CheckEntries(const std::string& path, const std::vector<Entry>& entries,
                                        std::vector<int64_t>& attributeOf) {
    std::vector<bool> orphans(entries.size(), false);
    attributeOf.assign(entries.size(), -1);
    // Main entries (plain files and folders) and attribute entries, each by folded name.
    std::map<std::string, size_t> mains, attributes;
    for (size_t i = 0; i < entries.size(); ++i) {
        const Entry& e = entries[i];
        const std::string shown = ChildPath(path, DisplayText(e.name));
        if (e.flags > 2) Problem(Format("%s: entry has unknown flags %d", shown, static_cast<int64_t>(e.flags)));
        if (e.name.empty())
            Problem(Format("folder %s: an entry has an empty name", path));
        else if (e.name.find_first_of("/\\") != std::string::npos)
            Problem(Format("%s: the name contains a path separator", shown));
        const bool attribute = (e.flags & 2) != 0;
        auto& byName = attribute ? attributes : mains;
        const auto [it, fresh] = byName.emplace(FoldCase(e.name), i);
        if (fresh) continue;
        const Entry& first = entries[it->second];
        if (attribute)
            Problem(Format("%s: two attribute entries of one name", shown));
        else if ((first.flags & 1) != (e.flags & 1))
            Problem(Format("%s: a plain file and a folder of one name", shown));
        else
            Problem(Format("%s: two %s of one name", shown, (e.flags & 1) ? "folders" : "plain files"));
    }
    for (const auto& [folded, index] : attributes) {
        const auto main = mains.find(folded);
        if (main != mains.end()) {
            attributeOf[main->second] = static_cast<int64_t>(index);
            continue;
        }
        orphans[index] = true;
        Problem(Format("%s: attribute entry without its file or folder",
                       ChildPath(path, DisplayText(entries[index].name))));
    }
    return orphans;
}

void Checker::CheckFreeList() {
    const uint32_t head = Le32(bytes_.data() + kFirstFreeBlock);
    if (head == 0) return;
    if (!IsDataBlock(head)) {
        Problem(Format("free list: head is %s", WhyNotData(head)));
        return;
    }
    uint32_t b = head;
    for (;;) {
        if (owners_[b] == kFreeList) {
            Problem(Format("free list loops back to block %d", b));
            return;
        }
        if (owners_[b] != kNoOwner) {
            Problem(Format("block %d is both free and in the chain of %s", b, OwnerName(owners_[b])));
            return;
        }
        owners_[b] = kFreeList;
        ++report_.freeBlocks;
        const uint32_t next = NextBlock(b);
        if (next == 0) return;
        if (!IsDataBlock(next)) {
            Problem(Format("free list runs from block %d to %s", b, WhyNotData(next)));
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
    report_.wholeBlocks = static_cast<uint32_t>(bytes_.size() / kBlockSize);
    const uint32_t groups = grid_.Groups();
    report_.tableBlocks = groups;
    report_.dataBlocks = groups * 256;
    if (groups == 0) {
        Problem(Format("allocation table block 1 is missing: the file ends at byte %d",
                       static_cast<int64_t>(bytes_.size())));
    } else {
        owners_.assign(grid_.TableEnd(), kNoOwner);
        const uint8_t* h = bytes_.data();
        std::vector<FolderToRead> pending;
        std::vector<uint32_t> chain;
        const uint32_t rootSize = Le32(h + kRootFolderSize);
        CountLive(rootSize);
        CountLive(Le32(h + kRootAttributesSize));
        layout_.folders.emplace_back();
        layout_.rootAttributesSize = Le32(h + kRootAttributesSize);
        if (CheckChain("root folder", Le32(h + kRootFolderBlock), rootSize, chain))
            pending.push_back({"/", std::move(chain), rootSize, 0});
        else
            ++report_.folders;
        chain.clear();
        ++report_.attributeFiles;
        const uint32_t rootAttributesSize = Le32(h + kRootAttributesSize);
        if (CheckChain("attributes of /", Le32(h + kRootAttributesBlock), rootAttributesSize, chain))
            CheckAttributeFile("attributes of /", chain, rootAttributesSize);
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
                       highestOutside_, (neededGroups - 1) * kGroupSpan + 1, static_cast<int64_t>(bytes_.size())));
    }
    const uint64_t remainder = bytes_.size() % kBlockSize;
    if (remainder != 0 && groups > 0 && (report_.wholeBlocks - 1) % kGroupSpan == 0)
        Problem(Format("table block %d is cut short at the end of the file", report_.wholeBlocks));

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
    return Checker(bytes).Run();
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
    std::vector<uint8_t> bytes(static_cast<size_t>(size));
    stream.SetPosition(0);
    stream.ReadBuffer(bytes.data(), size);
    return CheckLibrary(bytes);
}

}  // namespace vbm::library
