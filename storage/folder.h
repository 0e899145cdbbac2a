#pragma once
// A folder is a file of the storage whose content is the list of its entries, followed by 00 00:
//
//   offset   size  content
//        0      2  name length word: n UTF-16 code units OR 0x8000 (bit 15 clear: n 8-bit characters)
//        2  2n/n   the name, UTF-16LE (or 8-bit)
//   2+2n/n      4  EntryFlags: 0 plain file, 1 folder, 2 attribute file (only bits 0 and 1 are read)
//   6+2n/n      4  FirstBlock
//  10+2n/n      4  Size
//
// A length word of 0 ends the list; an empty folder is the two bytes 00 00 (Size 2). Example: a plain
// file "ab" at block 5 of 300 bytes is 02 80 61 00 62 00 00 00 00 00 05 00 00 00 2C 01 00 00 + 00 00.
// The writer always stores UTF-16 with bit 15 set; names read as UTF-16 are written back unit for unit.
//
// The entry list in memory and the stored content agree at all times: every change is written back
// before the operation returns. Entries keep their stored order: new and moved-in entries go to the
// end, a rename keeps the place, a deletion closes the gap. In one folder no two entries of one name
// share the attribute-file bit, and a plain file and a folder never share a name. Every entry owns a
// chain of at least one block.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/open_mode.h"
#include "storage/chain_stream.h"
#include "storage/folder_cache.h"
#include "storage/header.h"

namespace vbm::storage {

class FolderCache;
class FolderProxy;

// The length word holds 15 bits.
constexpr size_t MaxNameLength = 32767;

// An entry's name, in the engine's UTF-8 form: up to 36 bytes (most names) inside the object,
// longer ones on the heap, so that decoding a folder costs no allocation per name.
class EntryName {
public:
    EntryName() = default;
    EntryName(const EntryName& other) { Assign(other); }
    EntryName& operator=(const EntryName& other) {
        Assign(other);
        return *this;
    }
    EntryName& operator=(std::string_view name) {
        Assign(name);
        return *this;
    }
    ~EntryName() { delete[] heap_; }

    operator std::string_view() const { return {data(), size_}; }
    std::string str() const { return std::string(data(), size_); }
    const char* data() const { return heap_ != nullptr ? heap_ : inline_; }
    size_t size() const { return size_; }
    bool operator==(std::string_view other) const { return std::string_view(*this) == other; }
    // From a stored UTF-16LE name: an ASCII name that fits inside is narrowed in place.
    void AssignUtf16LE(const uint8_t* units, size_t count);

private:
    static constexpr size_t InlineBytes = 36;
    void Assign(std::string_view name) {
        if (name.data() == data()) return;  // itself
        char* heap = name.size() > InlineBytes ? new char[name.size()] : nullptr;
        std::memcpy(heap != nullptr ? heap : inline_, name.data(), name.size());
        delete[] heap_;
        heap_ = heap;
        size_ = static_cast<uint32_t>(name.size());
    }

    char* heap_ = nullptr;
    uint32_t size_ = 0;
    char inline_[InlineBytes];
};

struct FolderEntry {
    // EntryFlags bits: a folder, an attribute file; neither is a plain file.
    static constexpr uint32_t FolderFlag = 1;
    static constexpr uint32_t AttributesFlag = 2;

    EntryName Name;       // the engine's UTF-8 form; on disk it is UTF-16 (first: no padding before it)
    uint32_t EntryFlags = 0;
    uint32_t Units = 0;   // the name's length in UTF-16 units
    uint32_t FirstBlock = 0;
    uint32_t Size = 0;

    // Kept by the folder that holds the entry: its place in the list, where its record starts in
    // the folder's content, and its name folded for lookups.
    uint32_t Position = 0;
    uint32_t Offset = 0;
    uint64_t Hash = 0;  // platform::FoldedHash(Name), kept with the name

    // Sets the name with its length in units and its hash.
    void SetName(const std::string& name);
    uint32_t RecordSize() const { return RecordSizeFor(Units); }
    static uint32_t RecordSizeFor(uint32_t units) { return 2 + 2 * units + 12; }

    // Entries come from a pool of their own (see folder.cpp): an open decodes tens of thousands
    // of them at once, and the close frees them together.
    static void* operator new(size_t size);
    static void operator delete(void* entry, size_t size) noexcept;
};

// The first slot of a name's hash (FolderEntry::Hash) in an open-addressed table of 2^bits slots
// (1 <= bits <= 63): the top bits of the hash times an odd multiplier drawn once per process. Every
// bit of the hash counts (names that differ only in their last characters, "Unit 000" to
// "Unit 999", share the hash's low bits), and no file can choose names that meet in a few slots.
extern const uint64_t NameSlotMultiplier;
inline size_t NameSlot(uint64_t hash, unsigned bits) {
    return static_cast<size_t>((hash * NameSlotMultiplier) >> (64 - bits));
}

// A folder's entries by the hash of their folded name (FolderEntry::Hash): one flat table of slots
// with linear probing, so an entry costs no allocation of its own. Entries of one hash (names
// equal letter case aside: a main entry and its attributes) are told apart by the caller.
class EntryIndex {
public:
    void Reserve(size_t entries);
    void Insert(FolderEntry* entry);
    void Erase(FolderEntry* entry);
    void Clear() {
        slots_.clear();
        bits_ = 0;
        used_ = 0;
        live_ = 0;
    }
    // Calls f for every entry of that hash, in no particular order.
    template <class F>
    void ForEachOfHash(uint64_t hash, F&& f) const {
        if (slots_.empty()) return;
        const size_t mask = slots_.size() - 1;
        for (size_t i = NameSlot(hash, bits_);; i = (i + 1) & mask) {
            FolderEntry* e = slots_[i];
            if (e == nullptr) return;
            if (e != Gone() && e->Hash == hash) f(e);
        }
    }

private:
    static FolderEntry* Gone() { return reinterpret_cast<FolderEntry*>(alignof(FolderEntry)); }
    void Rebuild(size_t slots);
    std::vector<FolderEntry*> slots_;  // nullptr: never used; Gone(): an entry was erased there
    unsigned bits_ = 0;                // slots_.size() == 2^bits_
    size_t used_ = 0;                  // slots not nullptr
    size_t live_ = 0;                  // entries
};

// A folder's decoded content, kept by the storage after its folder object went (evicted from the
// folder cache), so that the next object for the same chain need not read and decode it again.
struct DecodedFolder {
    std::vector<std::unique_ptr<FolderEntry>> Entries;
    EntryIndex Index;
    bool Indexed = false;
    std::vector<uint8_t> Image;
    bool AsStored = false;  // the image is the stored content byte for byte
};

// One record of a folder's content as it is stored: a name with bit 15 of its length word clear is
// 8-bit (UTF-8 when valid, else Latin-1), otherwise UTF-16LE units; only bits 0 and 1 of the flags
// word count.
struct StoredRecord {
    const uint8_t* stored = nullptr;  // the record's bytes in the content it was read from
    const uint8_t* name = nullptr;    // the name's bytes, as stored
    uint32_t units = 0;               // the name's length (UTF-16 units or 8-bit characters)
    bool wide = true;
    uint32_t flagsWord = 0, firstBlock = 0, size = 0;

    uint32_t Flags() const { return flagsWord & 3; }
    size_t NameBytes() const { return wide ? 2 * size_t(units) : units; }
    size_t Bytes() const { return 2 + NameBytes() + 12; }
    // The name in the engine's UTF-8 form.
    std::string Name() const;
};

// Throws the damage of a record that runs past its folder's content.
[[noreturn]] void RecordPastContent(size_t record, const std::function<std::string()>& folderName);

// Calls visit(record) for every record of a folder's content up to the 00 00 terminator (or the end
// of the content). A record that runs past the content is damage; folderName names the folder in
// that message (asked for only then: a deep path costs its length to build).
template <class Visit>
void ForEachRecord(const uint8_t* content, size_t end, const std::function<std::string()>& folderName,
                   Visit&& visit) {
    StoredRecord record;
    size_t at = 0, count = 0;
    while (at + 2 <= end) {
        const uint32_t word = content[at] | (uint32_t(content[at + 1]) << 8);
        if (word == 0) break;
        record.wide = (word & 0x8000) != 0;
        record.units = word & 0x7FFF;
        const size_t nameBytes = record.NameBytes();
        ++count;
        if (at + 2 + nameBytes + 12 > end) RecordPastContent(count, folderName);
        record.stored = content + at;
        record.name = content + at + 2;
        const uint8_t* p = record.name + nameBytes;
        record.flagsWord = GetLE32(p);
        record.firstBlock = GetLE32(p + 4);
        record.size = GetLE32(p + 8);
        visit(record);
        at += 2 + nameBytes + 12;
    }
}

// A folder's content decoded as a folder object holds it: entries in stored order, and the image
// this engine would write (the content itself, unless names were stored 8-bit, flags words hold
// more than the kind or bytes follow the terminator). No name index yet.
DecodedFolder DecodeFolder(std::vector<uint8_t> content, const std::function<std::string()>& folderName);

class Folder : public ChainStream {
public:
    Folder(StorageImpl* storage, Folder* parent, FolderCache* cache, std::string name, uint32_t firstBlock,
           uint32_t size);
    ~Folder() override;

    FolderCache* Cache;

    // Holders of this object (FolderRef handles): 1 when it is made.
    int32_t References() const { return references_; }
    // Plain-file streams open in this folder.
    int32_t OpenFiles() const { return openFiles_; }
    // Nobody holds it, and the cache keeps it for reuse.
    bool Idle() const { return cacheNode_ != nullptr; }
    // The folder's entry was deleted while something (an accessor, a sub-folder object) still held
    // this object: it lives on, empty and unlisted, until its last holder lets go, and refuses to write.
    bool Orphaned() const { return orphaned_; }

    int EntryCount() const { return static_cast<int>(entries_.size()); }
    const FolderEntry& Entry(int index) const { return *entries_[static_cast<size_t>(index)]; }
    bool IsEmpty() const { return entries_.empty(); }

    int FindEntry(const std::string& name, uint32_t flags) const;
    int FindAnyEntry(const std::string& name) const;
    bool HasEntry(const std::string& name) const { return FindAnyEntry(name) >= 0; }
    // The entry's index, or -1. With Create a missing entry is made with one block.
    int LocateEntry(const std::string& name, platform::OpenMode mode, uint32_t flags, bool raise);
    bool HasFile(const std::string& name);
    bool HasFolder(const std::string& name);

    void ReadEntries();
    void WriteEntries();
    // Takes over content decoded earlier for this chain instead of reading it.
    void AdoptEntries(DecodedFolder&& decoded);
    // The folder's entry was deleted: its content must not be kept for reuse.
    void DiscardContent() { keepContent_ = false; }

    std::unique_ptr<ChainStream> OpenChildFile(const std::string& name, platform::OpenMode mode);
    std::unique_ptr<Folder> OpenChildFolder(const std::string& name, platform::OpenMode mode);
    std::unique_ptr<ChainStream> OpenAttributeFile(const std::string& name, platform::OpenMode mode);

    std::vector<std::string> ListFileNames() const;
    std::vector<std::string> ListFolderNames() const;
    // Plain files and sub-folders in stored order, with their records' values.
    std::vector<EntryListing> ListEntries() const;

    // An empty name deletes every entry.
    bool DeleteEntry(const std::string& name);
    void DeleteAll();
    std::unique_ptr<FolderEntry> DetachEntry(const std::string& name);
    void AttachEntry(std::unique_ptr<FolderEntry> entry);
    // Called on the destination: renames in place, or moves the entries of a name (main entry and its
    // attribute entry) from the source folder. Content stays in its blocks.
    void MoveEntry(Folder* source, const std::string& sourceName, const std::string& newName);
    void EntrySizeChanged(ChainStream& stream);
    // Re-parents this object after its entry moved: its hold moves from the old parent to the new one.
    void MoveToParent(Folder* newParent);

private:
    friend class StorageImpl;  // counts references
    friend class FolderCache;  // idles, orphans and re-parents cached folders
    friend class ChainStream;  // counts the plain files open in it
    void AddReference() { ++references_; }
    // True when nobody holds it any more.
    bool DropReference() {
        if (references_ > 0) --references_;
        return references_ == 0;
    }
    void CheckNotOrphaned() const;
    // Refuses (Limit), before anything changes, a change after which the records take newSize bytes
    // and `extra` blocks are taken besides, when the storage cannot give the blocks: the entry list
    // never holds what the folder's chain could not take.
    void CheckRoom(size_t newSize, uint32_t extra) const;
    // The entries of a name (main and attribute entry), in list order.
    std::vector<FolderEntry*> EntriesNamed(const std::string& name) const;
    bool DeleteNamed(const std::string& name);
    // Removes the entries of a name (main and attribute entry) and frees their chains; a folder's
    // must be empty by then.
    void RemoveNamed(const std::string& name);
    // Emptying the folder (EmptyTree) removes the name its list begins with again and again. Each
    // removal leaves the folder's bytes as RemoveNamed leaves them, but writes only the bytes it gives
    // up; the records left are written once, when FinishEmptying ends the emptying.
    struct Emptying;
    // No entry is left (the removals of an emptying counted).
    bool Emptied() const;
    // The entry the list begins with; the list is not empty.
    const FolderEntry& FirstEntry() const;
    // Removes the name the list begins with (main and attribute entry) and frees their chains; a
    // folder's must be empty by then.
    void RemoveFirstName();
    // Writes back the records the emptying left, and ends it (nothing when none is under way).
    void FinishEmptying();
    // Deletes everything below this folder, without recursion.
    void EmptyTree();
    StorageImpl& AttachedStorage() const;

    // The entry list and its stored image change together; each change marks the bytes of the
    // image that differ from what is on disk, and WriteEntries writes just those.
    FolderEntry* Find(const std::string& name, uint32_t flags, bool anyFlags) const;
    // The name index is built on the first lookup: listing a folder needs none.
    void EnsureIndex() const;
    void AppendEntry(std::unique_ptr<FolderEntry> entry);
    std::unique_ptr<FolderEntry> RemoveEntryAt(int index);
    void RenameEntry(FolderEntry& entry, const std::string& name);
    void PatchEntryValues(FolderEntry& entry);
    void MarkDirty(size_t from, size_t to);
    void Index(FolderEntry* entry) const;
    void Unindex(FolderEntry* entry);

    std::vector<std::unique_ptr<FolderEntry>> entries_;
    // folded name -> its entries (a name stands at most twice: main and attributes). Built on the
    // first lookup in a folder of IndexFrom entries or more; smaller ones are searched in order.
    static constexpr size_t IndexFrom = 48;
    mutable EntryIndex index_;
    mutable bool indexed_ = false;
    std::vector<uint8_t> image_;  // records + terminator, as they are to stand on disk
    size_t dirtyFrom_ = SIZE_MAX, dirtyTo_ = 0;
    bool keepContent_ = true;
    int32_t references_ = 1;
    int32_t openFiles_ = 0;
    std::unique_ptr<FolderProxy> cacheNode_;
    bool orphaned_ = false;
    std::unique_ptr<Emptying> emptying_;  // while EmptyTree removes names from the front
};

// Refuses names that cannot be stored or that would make the storage unusable: empty, or longer than
// 32767 UTF-16 code units.
void CheckNewEntryName(const std::string& name);

}  // namespace vbm::storage
