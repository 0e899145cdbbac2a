#include "storage/structure_check.h"

#include <algorithm>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "platform/string_arena.h"
#include "platform/text.h"
#include "storage/allocation_table.h"
#include "storage/chain_stream.h"
#include "storage/folder.h"
#include "storage/header.h"
#include "storage/storage_impl.h"

namespace vbm::storage {

using platform::FoldCase;
using platform::Format;

namespace {

// Who claims a block: nobody, the free list, or a numbered owner (the root's two chains and every
// record, named only when a message needs the name).
constexpr uint32_t Nobody = 0;
constexpr uint32_t FreeList = 1;

// Two passes share this code. The quick one, which every sound library passes, only learns whether
// anything is wrong: a bit per block says it is claimed, and nothing is kept for a message. Only
// when it fails does the precise one run, which knows every claim's owner, words the first problem
// and marks the shared blocks.
class Checker {
public:
    Checker(StorageImpl& storage, bool precise) : storage_(storage), table_(storage.Table()), precise_(precise) {
        if (precise_) {
            claims_.assign(BlockLimit(), Nobody);
            shared_.assign(BlockLimit(), false);
        } else {
            claimed_.assign(BlockLimit() / 64 + 1, 0);
        }
        for (uint32_t g = 0; g < table_.TableBlockCount(); ++g) groups_.push_back(table_.GroupEntries(g));
    }

    // The quick pass: whether the structure is sound.
    bool Sound() {
        Run();
        return !failed_;
    }

    StructureReport Run() {
        Header& header = storage_.HeaderBlock();
        WalkFreeList(header.GetValue(HeaderValue::FirstFreeBlock));
        const uint32_t rootFolder =
            AddOwner(Owner{Owner::RootFolder, 0, {}, false, header.GetValue(HeaderValue::RootFolderBlock)});
        const uint32_t rootAttributes =
            AddOwner(Owner{Owner::RootAttributes, 0, {}, false, header.GetValue(HeaderValue::RootAttributesBlock)});
        nodes_.push_back({0, {}});
        const bool rootWhole = Claim(header.GetValue(HeaderValue::RootFolderBlock),
                                     header.GetValue(HeaderValue::RootFolderSize), rootFolder);
        Claim(header.GetValue(HeaderValue::RootAttributesBlock), header.GetValue(HeaderValue::RootAttributesSize),
              rootAttributes);
        if (rootWhole)
            pending_.emplace_back(0, header.GetValue(HeaderValue::RootFolderBlock),
                                  header.GetValue(HeaderValue::RootFolderSize));
        // Level by level, each level's folders read in one batch; iterative: the file chooses the
        // depth, the waiting folders stay on the heap.
        while (!pending_.empty() && !Stopped()) {
            std::vector<Pending> level;
            level.swap(pending_);
            Fetch(level);
            // From the last listed to the first: of two chains that meet in sibling folders, the
            // earlier folder's is the one reported as running into the other.
            for (auto folder = level.rbegin(); folder != level.rend() && !Stopped(); ++folder) {
                ReadFolder(*folder);
                folder->content = {};
            }
        }
        StructureReport report;
        report.problem = problem_;
        if (!problem_.empty()) {
            report.shared = std::move(shared_);
            std::sort(folders_.begin(), folders_.end());
            report.folders = std::move(folders_);
        }
        return report;
    }

private:
    struct Owner {
        enum Kind { RootFolder, RootAttributes, Entry } kind;
        uint32_t folder;  // node of the folder holding the record
        std::string_view name;  // in names_
        bool attributes = false;
        uint32_t firstBlock = 0;
    };
    struct Node {
        uint32_t parent;
        std::string_view name;
    };
    struct Pending {
        Pending(uint32_t node, uint32_t firstBlock, uint32_t size) : node(node), firstBlock(firstBlock), size(size) {}
        uint32_t node;
        uint32_t firstBlock, size;
        bool whole = false;  // the file held all of its content
        std::vector<uint8_t> content;
    };

    uint32_t BlockLimit() const { return table_.TableBlockCount() * BlocksPerGroup + 1; }
    // The table's own answers, without its checks and exceptions: every chain of the file is walked.
    bool IsDataBlock(uint32_t b) const {
        const uint32_t i = b - 1;
        return b != 0 && i % BlocksPerGroup != 0 && i / BlocksPerGroup < groups_.size();
    }
    uint32_t NextBlock(uint32_t b) const {
        const uint32_t i = b - 1;
        return groups_[i / BlocksPerGroup][i % BlocksPerGroup];
    }

    // The quick pass stops at the first problem, which the precise pass finds again and words.
    bool Stopped() const { return failed_ && !precise_; }

    uint32_t AddOwner(Owner owner) {
        if (!precise_) return FreeList + 1;  // the quick pass keeps no owners
        owners_.push_back(owner);
        return static_cast<uint32_t>(owners_.size() + 1);
    }

    std::string PathOf(uint32_t node) const {
        std::vector<std::string_view> names;
        for (uint32_t n = node; n != 0; n = nodes_[n].parent) names.push_back(nodes_[n].name);
        std::string path = "/";
        for (auto it = names.rbegin(); it != names.rend(); ++it) {
            path += *it;
            path += '/';
        }
        return path;
    }

    std::string Describe(uint32_t claim) const {
        if (claim == FreeList) return "the free list";
        const Owner& owner = owners_[claim - 2];
        if (owner.kind == Owner::RootFolder) return "the root folder";
        if (owner.kind == Owner::RootAttributes) return "the root's attributes";
        const std::string path = PathOf(owner.folder) + std::string(owner.name);
        return owner.attributes ? "the attributes of " + path : path;
    }

    void Report(const std::string& problem) {
        failed_ = true;
        if (precise_ && problem_.empty()) problem_ = "Damaged storage: " + problem;
    }
    // The first problem is the one told: later ones are not even worded (a damaged file may have
    // thousands, each naming a path), nor is any in the quick pass.
    template <class Make>
    void ReportWith(Make&& make) {
        failed_ = true;
        if (precise_ && problem_.empty()) Report(make());
    }

    // Sets the bits of blocks from..to (both included), a word at a time; false when one was set.
    bool ClaimBits(uint32_t from, uint32_t to) {
        for (uint32_t w = from / 64; w <= to / 64; ++w) {
            const uint32_t low = w == from / 64 ? from % 64 : 0;
            const uint32_t high = w == to / 64 ? to % 64 : 63;
            const uint64_t mask = (~uint64_t(0) >> (63 - high)) & (~uint64_t(0) << low);
            if ((claimed_[w] & mask) != 0) return false;
            claimed_[w] |= mask;
        }
        return true;
    }

    // Claims the chain from first, run by run: where a block's successor is the block after it in
    // its group (as in nearly every chain a library writes), the entries are compared without waiting
    // for each load before the next, and the run's bits are set a word at a time. Adds the chain's
    // length to count; false at a block that is not a data block or is claimed already, or once the
    // chain passes limit blocks.
    bool ClaimRuns(uint32_t first, uint64_t limit, uint64_t& count) {
        for (uint32_t b = first; b != 0;) {
            if (!IsDataBlock(b)) return false;
            const uint32_t* entries = groups_[(b - 1) / BlocksPerGroup];
            uint32_t k = (b - 1) % BlocksPerGroup;
            const uint32_t start = b;
            while (k + 1 < BlocksPerGroup && entries[k] == b + 1) {
                ++k;
                ++b;
            }
            count += b - start + 1;
            if (count > limit || !ClaimBits(start, b)) return false;
            b = entries[k];
        }
        return true;
    }

    // The quick pass's claim: a chain inside the table, of blocks nobody claimed yet, exactly as
    // long as its size needs.
    bool ClaimQuickly(uint32_t first, uint32_t size) {
        const uint32_t expected = BlocksFor(size);
        uint64_t count = 0;
        if (!ClaimRuns(first, expected, count)) {
            failed_ = true;
            return false;
        }
        failed_ = failed_ || count < expected;
        return count == expected;
    }

    // Marks the chain from first for owner; a block that is claimed already is shared (damage) and
    // ends the walk there, so every block is walked at most once per claim. True when the chain is
    // whole: inside the table, its own, and exactly as long as size needs.
    bool Claim(uint32_t first, uint32_t size, uint32_t owner) {
        if (!precise_) return ClaimQuickly(first, size);
        const uint32_t expected = BlocksFor(size);
        uint32_t count = 0;
        for (uint32_t b = first; b != 0; b = NextBlock(b)) {
            if (!IsDataBlock(b)) {
                ReportWith([&] {
                    return Format("the chain of %s runs to block %d, which is not a data block", Describe(owner),
                                  static_cast<int64_t>(b));
                });
                return false;
            }
            if (claims_[b] == FreeList) {
                // The free list is wrong there (a write would hand the block out again); the chain
                // itself may be whole, and reading it is harmless.
                ReportWith([&] {
                    return Format("block %d lies in the free list and in %s", static_cast<int64_t>(b), Describe(owner));
                });
            } else if (claims_[b] != Nobody) {
                // Two records naming one chain from its first block read the same bytes (the walks
                // over a library list it once); a chain that runs into another part-way would hand
                // out the other's bytes, and neither is read.
                const bool alias = b == first && claims_[b] >= 2 && owners_[claims_[b] - 2].firstBlock == b;
                if (!alias) shared_[b] = true;
                if (claims_[b] == owner)
                    ReportWith([&] {
                        return Format("the chain of %s loops at block %d", Describe(owner), static_cast<int64_t>(b));
                    });
                else
                    ReportWith([&] {
                        return Format("block %d lies in %s and in %s", static_cast<int64_t>(b), Describe(claims_[b]),
                                      Describe(owner));
                    });
                return false;
            }
            claims_[b] = owner;
            if (++count > expected) {
                ReportWith([&] {
                    return Format("%s holds more blocks than its size (%d bytes) needs", Describe(owner),
                                  static_cast<int64_t>(size));
                });
                return false;
            }
        }
        if (count < expected) {
            ReportWith([&] {
                return Format("the chain of %s ends after %d blocks; its size (%d bytes) needs %d", Describe(owner),
                              static_cast<int64_t>(count), static_cast<int64_t>(size), static_cast<int64_t>(expected));
            });
            return false;
        }
        return true;
    }

    void WalkFreeList(uint32_t head) {
        if (!precise_) {
            uint64_t count = 0;
            if (!ClaimRuns(head, UINT64_MAX, count)) failed_ = true;
            return;
        }
        for (uint32_t b = head; b != 0; b = NextBlock(b)) {
            if (!IsDataBlock(b)) {
                ReportWith([&] {
                    return Format("the free list runs to block %d, which is not a data block", static_cast<int64_t>(b));
                });
                return;
            }
            if (claims_[b] != Nobody) {
                shared_[b] = true;
                ReportWith([&] { return Format("the free list loops at block %d", static_cast<int64_t>(b)); });
                return;
            }
            claims_[b] = FreeList;
        }
    }

    // Reads the content of the folders, each chain (claimed whole) in runs of consecutive blocks,
    // all runs in one batch: the folders of a library lie scattered between the files' blocks, one
    // or two blocks a run.
    void Fetch(std::vector<Pending>& folders) {
        std::vector<ReadRequest> runs;
        std::vector<size_t> firstRun;  // per folder
        for (Pending& folder : folders) {
            folder.content.resize(folder.size);
            firstRun.push_back(runs.size());
            uint32_t b = folder.firstBlock;
            for (uint32_t at = 0; at < folder.size;) {
                uint32_t last = b, n = std::min<uint32_t>(BlockSize, folder.size - at);
                while (at + n < folder.size) {
                    const uint32_t next = NextBlock(last);
                    if (next != last + 1) break;
                    last = next;
                    n += std::min<uint32_t>(BlockSize, folder.size - at - n);
                }
                runs.push_back({folder.content.data() + at, n, BlockOffset(b), 0});
                at += n;
                if (at < folder.size) b = NextBlock(last);
            }
        }
        firstRun.push_back(runs.size());
        storage_.Blocks().ReadMany(runs);
        for (size_t i = 0; i < folders.size(); ++i)
            folders[i].whole = std::all_of(runs.begin() + static_cast<ptrdiff_t>(firstRun[i]),
                                           runs.begin() + static_cast<ptrdiff_t>(firstRun[i + 1]),
                                           [](const ReadRequest& r) { return r.got == r.count; });
    }

    void ReadFolder(Pending& folder) {
        if (!folder.whole) {
            ReportWith([&] {
                return Format("the content of folder %s lies past the end of the file", PathOf(folder.node));
            });
            return;
        }
        // Read again later, these bytes give the same records, or the same error.
        if (precise_) folders_.emplace_back(folder.firstBlock, folder.size);
        DecodedFolder decoded;
        try {
            decoded = DecodeFolder(std::move(folder.content),
                                   [&] { return precise_ ? PathOf(folder.node) : std::string(); });
        } catch (const StorageError& e) {
            Report(std::string(e.what()).substr(std::string("Damaged storage: ").size()));
            return;
        }
        CheckNames(folder, decoded);
        for (const auto& entry : decoded.Entries) {
            // Flags 3 is no kind the engine writes, but lookups take it for its name's attribute file
            // (the attribute bit is set), so deleting or moving the name takes its chain along: that
            // chain is claimed like any other.
            const bool isFolder = entry->EntryFlags == FolderEntry::FolderFlag;
            if (!precise_) {
                if (ClaimQuickly(entry->FirstBlock, entry->Size) && isFolder)
                    pending_.emplace_back(1, entry->FirstBlock, entry->Size);  // any node but the root's
                continue;
            }
            const uint32_t owner = AddOwner(Owner{Owner::Entry, folder.node, names_.Keep(entry->Name),
                                                  (entry->EntryFlags & FolderEntry::AttributesFlag) != 0, entry->FirstBlock});
            if (Claim(entry->FirstBlock, entry->Size, owner) && isFolder) {
                nodes_.push_back({folder.node, owners_.back().name});
                pending_.emplace_back(static_cast<uint32_t>(nodes_.size() - 1), entry->FirstBlock, entry->Size);
            }
        }
        // The decoded folder is what the walk that usually follows an open needs: it is kept, so that
        // opening the folder need not read and decode it again.
        if (decoded.AsStored && folder.node != 0) storage_.KeepDecoded(folder.firstBlock, std::move(decoded));
    }

    // In one folder: no two entries of one name (letter case aside) of the same kind, no plain file
    // and folder of one name, no attribute entry without its file or folder. Names are compared by a
    // hash of their folded form, and folded in full only where hashes meet.
    void CheckNames(const Pending& folder, const DecodedFolder& decoded) {
        const auto& entries = decoded.Entries;
        const auto n = static_cast<uint32_t>(entries.size());
        // Entries of one hash form a group: an open-addressed table of each group's first entry, the
        // others linked behind it.
        constexpr uint32_t None = UINT32_MAX;
        uint32_t bits = 4;
        while ((uint64_t{1} << bits) < 2 * uint64_t{n}) ++bits;
        const uint32_t slots = uint32_t{1} << bits;
        firstOfHash_.assign(slots, None);
        nextOfHash_.assign(n, None);
        for (uint32_t i = 0; i < n; ++i) {
            for (auto s = static_cast<uint32_t>(NameSlot(entries[i]->Hash, bits));; s = (s + 1) & (slots - 1)) {
                const uint32_t first = firstOfHash_[s];
                if (first == None) {
                    firstOfHash_[s] = i;
                    break;
                }
                if (entries[first]->Hash == entries[i]->Hash) {
                    nextOfHash_[i] = nextOfHash_[first];
                    nextOfHash_[first] = i;
                    break;
                }
            }
        }
        for (const uint32_t first : firstOfHash_) {
            if (first == None) continue;
            if (nextOfHash_[first] == None) {
                // As in a group below: every record with the attribute bit is an attribute entry
                // (flags 3 too, which lookups take for its name's attribute file).
                if ((entries[first]->EntryFlags & FolderEntry::AttributesFlag) != 0)
                    ReportWith([&] {
                        return Format("folder %s holds attributes for %s, which it does not hold", PathOf(folder.node),
                                      entries[first]->Name.str());
                    });
                continue;
            }
            // Entries of one hash: group by the folded names themselves.
            std::vector<std::pair<std::string, uint32_t>> names;
            for (uint32_t k = first; k != None; k = nextOfHash_[k]) names.emplace_back(FoldCase(entries[k]->Name), k);
            std::sort(names.begin(), names.end());
            for (size_t x = 0; x < names.size();) {
                size_t y = x;
                uint8_t seen = 0;
                for (; y < names.size() && names[y].first == names[x].first; ++y) {
                    const FolderEntry& e = *decoded.Entries[names[y].second];
                    const uint8_t kind = e.EntryFlags == 0 ? 1 : e.EntryFlags == FolderEntry::FolderFlag ? 2 : 4;
                    if ((seen & kind) != 0)
                        ReportWith([&] {
                            return Format("folder %s holds two entries named %s", PathOf(folder.node), e.Name.str());
                        });
                    else if ((kind | seen) == 3)
                        ReportWith([&] {
                            return Format("folder %s holds a file and a folder named %s", PathOf(folder.node), e.Name.str());
                        });
                    seen |= kind;
                }
                if (seen == 4)
                    ReportWith([&] {
                        return Format("folder %s holds attributes for %s, which it does not hold", PathOf(folder.node),
                                      decoded.Entries[names[x].second]->Name.str());
                    });
                x = y;
            }
        }
    }

    StorageImpl& storage_;
    AllocationTable& table_;
    const bool precise_;
    bool failed_ = false;
    std::vector<uint64_t> claimed_;  // the quick pass: a bit per block
    // The precise pass: who claims each block, and which are claimed twice.
    std::vector<uint32_t> claims_;
    std::vector<bool> shared_;
    std::vector<std::pair<uint32_t, uint32_t>> folders_;  // the folders whose records were read
    std::vector<const uint32_t*> groups_;  // the table's entries, group by group
    platform::StringArena names_;  // the names a message may need
    // Deques: they grow without moving what they hold.
    std::deque<Owner> owners_;
    std::deque<Node> nodes_;
    std::vector<Pending> pending_;
    std::string problem_;
    std::vector<uint32_t> firstOfHash_, nextOfHash_;  // CheckNames' groups, kept from folder to folder
};

}  // namespace

StructureReport CheckStructure(StorageImpl& storage) {
    if (Checker(storage, false).Sound()) return {};
    return Checker(storage, true).Run();
}

}  // namespace vbm::storage
