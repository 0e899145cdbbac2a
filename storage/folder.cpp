#include "storage/folder.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <random>
#include <thread>

#include "platform/exceptions.h"
#include "platform/text.h"
#include "storage/folder_cache.h"
#include "storage/header.h"
#include "storage/storage_impl.h"

namespace vbm::storage {

using platform::EightBitToUtf8;
using platform::Exception;
using platform::FoldCase;
using platform::FoldedHash;
using platform::SameText;
using platform::Format;
using platform::IsCreate;
using platform::OpenMode;
using platform::SeekOrigin;
using platform::Utf16Length;
using platform::Utf16ToUtf8;
using platform::Utf8ToUtf16;

namespace {
// Narrows the ASCII units a UTF-16LE name begins with into out (room for units characters), four
// units at a time where every high byte is 0 and every low byte below 0x80; returns how many there
// were (units when the name is all ASCII, as most are).
size_t NarrowAscii(const uint8_t* p, size_t units, char* out) {
    size_t k = 0;
    for (; std::endian::native == std::endian::little && k + 4 <= units; k += 4) {
        uint64_t w;
        std::memcpy(&w, p + 2 * k, 8);
        if ((w & 0xFF80FF80FF80FF80ull) != 0) break;
        const uint32_t four = static_cast<uint32_t>((w & 0xFF) | ((w >> 8) & 0xFF00) | ((w >> 16) & 0xFF0000) |
                                                    ((w >> 24) & 0xFF000000));
        std::memcpy(out + k, &four, 4);
    }
    for (; k < units; ++k) {
        if (p[2 * k + 1] != 0 || p[2 * k] >= 0x80) return k;
        out[k] = static_cast<char>(p[2 * k]);
    }
    return units;
}

// A UTF-16LE name as the engine's UTF-8 form, into `name`.
void Utf16LEToUtf8(const uint8_t* p, size_t units, std::string& name) {
    name.resize(units);
    if (NarrowAscii(p, units, name.data()) == units) return;
    std::u16string wide(units, u'\0');
    for (size_t u = 0; u < units; ++u) wide[u] = static_cast<char16_t>(p[2 * u] | (p[2 * u + 1] << 8));
    name = Utf16ToUtf8(wide);
}
}  // namespace

void FolderEntry::SetName(const std::string& name) {
    Name = name;
    Units = static_cast<uint32_t>(Utf16Length(name));
    Hash = FoldedHash(name);
}

void CheckNewEntryName(const std::string& name) {
    if (name.empty()) throw StorageError(StorageErrorKind::InvalidPath, "Names must not be empty");
    const size_t length = Utf16Length(name);
    if (length > MaxNameLength) {
        std::string shown = name.substr(0, 40);
        throw StorageError(StorageErrorKind::InvalidPath,
                           Format("Name %s... is too long: %d UTF-16 code units, at most %d fit", shown,
                                  static_cast<int64_t>(length), static_cast<int64_t>(MaxNameLength)));
    }
}

namespace {

// The pool FolderEntry objects come from: fixed-size slots in chunks, a free list through the
// slots, and every chunk handed back once no entry is left (at the close of the last library open).
// Under AddressSanitizer entries come from the general allocator, which checks their use.
#if defined(__SANITIZE_ADDRESS__)
#define VBM_ENTRY_POOL 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VBM_ENTRY_POOL 0
#endif
#endif
#ifndef VBM_ENTRY_POOL
#define VBM_ENTRY_POOL 1
#endif

#if VBM_ENTRY_POOL
class EntryPool {
public:
    void* Take() {
        const Lock lock(busy_);
        if (free_ == nullptr) Grow();
        Slot* slot = free_;
        free_ = slot->next;
        ++live_;
        return slot;
    }
    void Give(void* entry) {
        const Lock lock(busy_);
        auto* slot = static_cast<Slot*>(entry);
        slot->next = free_;
        free_ = slot;
        if (--live_ == 0) {
            chunks_.clear();
            free_ = nullptr;
        }
    }

private:
    union Slot {
        Slot* next;
        alignas(FolderEntry) unsigned char bytes[sizeof(FolderEntry)];
    };
    // Storages on several threads share the pool; a take or give holds it for a few instructions,
    // where a mutex would cost more than the work it guards.
    class Lock {
    public:
        explicit Lock(std::atomic<bool>& busy) : busy_(busy) {
            while (busy_.exchange(true, std::memory_order_acquire))
                while (busy_.load(std::memory_order_relaxed)) std::this_thread::yield();
        }
        ~Lock() { busy_.store(false, std::memory_order_release); }
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;

    private:
        std::atomic<bool>& busy_;
    };

    static constexpr size_t kSlotsPerChunk = 1024;
    void Grow() {
        // Left uninitialised: each slot is linked into the free list here and built over when taken.
        chunks_.push_back(std::unique_ptr<Slot[]>(new Slot[kSlotsPerChunk]));
        Slot* chunk = chunks_.back().get();
        for (size_t i = kSlotsPerChunk; i-- > 0;) {
            chunk[i].next = free_;
            free_ = &chunk[i];
        }
    }
    std::atomic<bool> busy_{false};
    std::vector<std::unique_ptr<Slot[]>> chunks_;
    Slot* free_ = nullptr;
    size_t live_ = 0;
};

// Never destroyed: entries held by objects that outlive the statics still go back to it.
EntryPool& Pool() {
    static EntryPool* pool = new EntryPool;
    return *pool;
}
#endif

void PutRecord(uint8_t* p, const FolderEntry& e) {
    const std::u16string stored = Utf8ToUtf16(e.Name);
    const size_t units = stored.size();
    const uint16_t word = static_cast<uint16_t>(units | 0x8000);
    p[0] = static_cast<uint8_t>(word);
    p[1] = static_cast<uint8_t>(word >> 8);
    for (size_t k = 0; k < units; ++k) {
        p[2 + 2 * k] = static_cast<uint8_t>(stored[k]);
        p[3 + 2 * k] = static_cast<uint8_t>(stored[k] >> 8);
    }
    p += 2 + 2 * units;
    PutLE32(p, e.EntryFlags);
    PutLE32(p + 4, e.FirstBlock);
    PutLE32(p + 8, e.Size);
}

}  // namespace

Folder::Folder(StorageImpl* storage, Folder* parent, FolderCache* cache, std::string name, uint32_t firstBlock,
               uint32_t size)
    : ChainStream(storage, parent, std::move(name), firstBlock, size, EntryKind::Folder), Cache(cache) {
    // An empty list is the terminator alone; until ReadEntries says otherwise, none of it is on disk.
    image_ = {0, 0};
    MarkDirty(0, 2);
}

Folder::~Folder() {
    // What is on disk is what the image holds: hand it to the storage for the next object of this
    // folder. Not for the root, deleted or orphaned folders, or content with unwritten changes.
    if (owner_ != nullptr && ParentFolder() != nullptr && keepContent_ && !orphaned_ && dirtyFrom_ >= dirtyTo_ &&
        static_cast<size_t>(FileSize()) == image_.size())
        owner_->KeepDecoded(FirstBlock(),
                            DecodedFolder{std::move(entries_), std::move(index_), indexed_, std::move(image_)});
}

void Folder::AdoptEntries(DecodedFolder&& decoded) {
    entries_ = std::move(decoded.Entries);
    index_ = std::move(decoded.Index);
    indexed_ = decoded.Indexed;
    image_ = std::move(decoded.Image);
    dirtyFrom_ = SIZE_MAX;
    dirtyTo_ = 0;
}

StorageImpl& Folder::AttachedStorage() const {
    CheckAttached();
    return *owner_;
}

// ---- the entry list and its image ---------------------------------------------------------------

void Folder::MarkDirty(size_t from, size_t to) {
    dirtyFrom_ = std::min(dirtyFrom_, from);
    dirtyTo_ = std::max(dirtyTo_, to);
}

void EntryIndex::Reserve(size_t entries) {
    size_t slots = 16;
    while (slots < 2 * entries) slots *= 2;
    if (slots > slots_.size()) Rebuild(slots);
}

const uint64_t NameSlotMultiplier = (uint64_t{std::random_device{}()} << 32 | std::random_device{}()) | 1;

void EntryIndex::Rebuild(size_t slots) {
    std::vector<FolderEntry*> old = std::move(slots_);
    slots_.assign(slots, nullptr);
    bits_ = static_cast<unsigned>(std::countr_zero(slots));
    used_ = live_ = 0;
    for (FolderEntry* e : old)
        if (e != nullptr && e != Gone()) Insert(e);
}

void EntryIndex::Insert(FolderEntry* entry) {
    // At most half the slots in use, erased ones counted: probes stay short and always end.
    if (2 * (used_ + 1) > slots_.size()) {
        // Twice the slots when the entries fill a quarter of them, else as many without the erased.
        const size_t slots = std::max<size_t>(16, slots_.size());
        Rebuild(4 * (live_ + 1) > slots ? 2 * slots : slots);
    }
    const size_t mask = slots_.size() - 1;
    size_t i = NameSlot(entry->Hash, bits_);
    while (slots_[i] != nullptr && slots_[i] != Gone()) i = (i + 1) & mask;
    if (slots_[i] == nullptr) ++used_;
    slots_[i] = entry;
    ++live_;
}

void EntryIndex::Erase(FolderEntry* entry) {
    if (slots_.empty()) return;
    const size_t mask = slots_.size() - 1;
    for (size_t i = NameSlot(entry->Hash, bits_); slots_[i] != nullptr; i = (i + 1) & mask)
        if (slots_[i] == entry) {
            slots_[i] = Gone();
            --live_;
            return;
        }
}

void Folder::EnsureIndex() const {
    if (indexed_) return;
    indexed_ = true;
    index_.Reserve(entries_.size());
    for (const auto& e : entries_) Index(e.get());
}

void Folder::Index(FolderEntry* entry) const {
    index_.Insert(entry);
}

void Folder::Unindex(FolderEntry* entry) {
    if (!indexed_) return;
    index_.Erase(entry);
}

FolderEntry* Folder::Find(const std::string& name, uint32_t flags, bool anyFlags) const {
    const auto matches = [&](const FolderEntry* e) {
        return (anyFlags || (e->EntryFlags & FolderEntry::AttributesFlag) == (flags & FolderEntry::AttributesFlag)) &&
               SameText(e->Name, name);
    };
    const uint64_t hash = FoldedHash(name);
    // A small folder is searched in list order: cheaper than building its index for one lookup.
    if (!indexed_ && entries_.size() < IndexFrom) {
        for (const auto& e : entries_)
            if (e->Hash == hash && matches(e.get())) return e.get();
        return nullptr;
    }
    EnsureIndex();
    // The first in list order, as the search in order finds it.
    FolderEntry* found = nullptr;
    index_.ForEachOfHash(hash, [&](FolderEntry* e) {
        if ((found == nullptr || e->Position < found->Position) && matches(e)) found = e;
    });
    return found;
}

void Folder::AppendEntry(std::unique_ptr<FolderEntry> entry) {
    entry->Position = static_cast<uint32_t>(entries_.size());
    entry->Offset = static_cast<uint32_t>(image_.size() - 2);  // over the terminator
    image_.resize(entry->Offset + entry->RecordSize() + 2);
    PutRecord(image_.data() + entry->Offset, *entry);
    image_[image_.size() - 2] = 0;
    image_[image_.size() - 1] = 0;
    MarkDirty(entry->Offset, image_.size());
    if (indexed_) Index(entry.get());
    entries_.push_back(std::move(entry));
}

std::unique_ptr<FolderEntry> Folder::RemoveEntryAt(int index) {
    auto entry = std::move(entries_[static_cast<size_t>(index)]);
    entries_.erase(entries_.begin() + index);
    const uint32_t size = entry->RecordSize();
    image_.erase(image_.begin() + entry->Offset, image_.begin() + entry->Offset + size);
    // The records behind it move up: their bytes change on disk, nothing before them does.
    for (size_t i = static_cast<size_t>(index); i < entries_.size(); ++i) {
        --entries_[i]->Position;
        entries_[i]->Offset -= size;
    }
    MarkDirty(entry->Offset, image_.size());
    Unindex(entry.get());
    return entry;
}

void Folder::RenameEntry(FolderEntry& entry, const std::string& name) {
    const uint32_t oldSize = entry.RecordSize();
    Unindex(&entry);
    entry.SetName(name);
    if (indexed_) Index(&entry);
    const uint32_t newSize = entry.RecordSize();
    if (newSize != oldSize) {
        image_.erase(image_.begin() + entry.Offset, image_.begin() + entry.Offset + oldSize);
        image_.insert(image_.begin() + entry.Offset, newSize, 0);
        for (size_t i = entry.Position + 1; i < entries_.size(); ++i)
            entries_[i]->Offset = entries_[i]->Offset + newSize - oldSize;
        MarkDirty(entry.Offset, image_.size());
    } else {
        MarkDirty(entry.Offset, entry.Offset + newSize);
    }
    PutRecord(image_.data() + entry.Offset, entry);
}

void Folder::PatchEntryValues(FolderEntry& entry) {
    uint8_t* values = image_.data() + entry.Offset + 2 + 2 * entry.Units;
    uint8_t fresh[12];
    PutLE32(fresh, entry.EntryFlags);
    PutLE32(fresh + 4, entry.FirstBlock);
    PutLE32(fresh + 8, entry.Size);
    for (size_t k = 0; k < 12; ++k) {
        if (values[k] != fresh[k]) {
            values[k] = fresh[k];
            const size_t at = static_cast<size_t>(values + k - image_.data());
            MarkDirty(at, at + 1);
        }
    }
}

// ---- lookups ------------------------------------------------------------------------------------

int Folder::FindEntry(const std::string& name, uint32_t flags) const {
    const FolderEntry* e = Find(name, flags, false);
    return e != nullptr ? static_cast<int>(e->Position) : -1;
}

int Folder::FindAnyEntry(const std::string& name) const {
    const FolderEntry* e = Find(name, 0, true);
    return e != nullptr ? static_cast<int>(e->Position) : -1;
}

int Folder::LocateEntry(const std::string& name, OpenMode mode, uint32_t flags, bool raise) {
    int i = FindEntry(name, flags);
    if (i >= 0) {
        if ((entries_[static_cast<size_t>(i)]->EntryFlags & FolderEntry::FolderFlag) !=
            (flags & FolderEntry::FolderFlag)) {
            if (raise)
                throw StorageError(StorageErrorKind::WrongKind,
                                   Format("Entry %s already exists with different attributes.", name));
            i = -1;
        }
        return i;
    }
    if (!IsCreate(mode)) return -1;
    CheckNotOrphaned();
    CheckNewEntryName(name);
    auto entry = std::make_unique<FolderEntry>();
    entry->SetName(name);
    entry->EntryFlags = flags;
    CheckRoom(image_.size() + entry->RecordSize(), 1);
    entry->FirstBlock = AttachedStorage().Table().AllocateBlock();
    AppendEntry(std::move(entry));
    WriteEntries();
    return static_cast<int>(entries_.size()) - 1;
}

bool Folder::HasFile(const std::string& name) {
    return !name.empty() && LocateEntry(name, OpenMode::Read, 0, false) >= 0;
}

bool Folder::HasFolder(const std::string& name) {
    return !name.empty() && LocateEntry(name, OpenMode::Read, FolderEntry::FolderFlag, false) >= 0;
}

// ---- reading and writing ------------------------------------------------------------------------

void RecordPastContent(size_t record, const std::function<std::string()>& folderName) {
    throw StorageError(StorageErrorKind::Damaged,
                       Format("Damaged storage: record %d of folder %s runs past the folder's content",
                              static_cast<int64_t>(record), folderName()));
}

std::string StoredRecord::Name() const {
    if (!wide)  // names stored with 8-bit characters by other programs
        return EightBitToUtf8(std::string_view(reinterpret_cast<const char*>(name), units));
    std::string utf8;
    Utf16LEToUtf8(name, units, utf8);
    return utf8;
}

void EntryName::AssignUtf16LE(const uint8_t* p, size_t units) {
    char narrow[InlineBytes];
    if (units <= InlineBytes && NarrowAscii(p, units, narrow) == units) {
        delete[] heap_;
        heap_ = nullptr;
        std::memcpy(inline_, narrow, units);
        size_ = static_cast<uint32_t>(units);
        return;
    }
    std::string utf8;
    Utf16LEToUtf8(p, units, utf8);
    Assign(utf8);
}

void* FolderEntry::operator new(size_t size) {
#if VBM_ENTRY_POOL
    if (size == sizeof(FolderEntry)) return Pool().Take();
#endif
    return ::operator new(size);
}

void FolderEntry::operator delete(void* entry, size_t size) noexcept {
#if VBM_ENTRY_POOL
    if (size == sizeof(FolderEntry)) {
        Pool().Give(entry);
        return;
    }
#else
    (void)size;
#endif
    ::operator delete(entry);
}

DecodedFolder DecodeFolder(std::vector<uint8_t> content, const std::function<std::string()>& folderName) {
    DecodedFolder decoded;
    decoded.Entries.reserve(content.size() / 40 + 1);
    uint32_t offset = 0;
    bool asStored = true;
    ForEachRecord(content.data(), content.size(), folderName, [&](const StoredRecord& record) {
        auto entry = std::make_unique<FolderEntry>();
        if (record.wide) {
            entry->Units = record.units;
            entry->Name.AssignUtf16LE(record.name, record.units);
            entry->Hash = FoldedHash(entry->Name);
        } else {
            entry->SetName(record.Name());
        }
        entry->EntryFlags = record.Flags();
        entry->FirstBlock = record.firstBlock;
        entry->Size = record.size;
        entry->Position = static_cast<uint32_t>(decoded.Entries.size());
        entry->Offset = offset;
        offset += entry->RecordSize();
        // A UTF-16 record is written back as it is stored, its flags word reduced to the kind.
        asStored = asStored && record.wide && record.flagsWord == entry->EntryFlags;
        decoded.Entries.push_back(std::move(entry));
    });
    decoded.AsStored = asStored && content.size() == offset + 2 && content[offset] == 0 && content[offset + 1] == 0;
    if (decoded.AsStored) {
        decoded.Image = std::move(content);
        return decoded;
    }
    decoded.Image.resize(offset + 2, 0);
    size_t i = 0;
    ForEachRecord(content.data(), content.size(), folderName, [&](const StoredRecord& record) {
        const FolderEntry& entry = *decoded.Entries[i++];
        uint8_t* out = decoded.Image.data() + entry.Offset;
        if (record.wide) {
            std::memcpy(out, record.stored, entry.RecordSize());
            PutLE32(out + entry.RecordSize() - 12, entry.EntryFlags);
        } else {
            PutRecord(out, entry);
        }
    });
    return decoded;
}

void Folder::ReadEntries() {
    // Read in pieces: the buffer grows with what the chain has shown, never with what the size
    // claims, so a damaged size over a short chain fails early and small.
    const int32_t size = FileSize();
    std::vector<uint8_t> content;
    Seek(0, SeekOrigin::Beginning);
    for (int32_t at = 0; at < size;) {
        const int32_t n = std::min<int32_t>(size - at, 256 * 1024);
        content.resize(static_cast<size_t>(at + n));
        ReadBuffer(content.data() + at, n);
        at += n;
    }
    AdoptEntries(DecodeFolder(content, [&] { return FileName(); }));
    // The image is the list as this engine writes it; where the stored content differs (8-bit names,
    // bytes after the terminator) the next write brings it into that form.
    const size_t common = std::min(image_.size(), content.size());
    size_t first = 0;
    while (first < common && image_[first] == content[first]) ++first;
    if (first < image_.size()) MarkDirty(first, image_.size());
}

void Folder::CheckNotOrphaned() const {
    if (orphaned_) throw StorageError(StorageErrorKind::NotFound, Format("Folder %s no longer exists", FileName()));
}

void Folder::CheckRoom(size_t newSize, uint32_t extra) const {
    AttachedStorage().Blocks().CheckWritable();  // a storage that may not write says so first
    const uint32_t have = BlocksFor(FileSize());
    const uint32_t want = BlocksFor(static_cast<int64_t>(newSize));
    AttachedStorage().Table().CheckRoom(extra + (want > have ? want - have : 0));
}

void Folder::WriteEntries() {
    CheckNotOrphaned();
    // While the folder is emptied, each removal writes the bytes it gives up and FinishEmptying the
    // rest: a change of an entry's values (a sub-folder's size) goes out with them.
    if (emptying_) return;
    const size_t size = image_.size();
    if (size > static_cast<size_t>(FileSize())) MarkDirty(static_cast<size_t>(FileSize()), size);
    const size_t from = dirtyFrom_, to = std::min(dirtyTo_, size);
    dirtyFrom_ = SIZE_MAX;
    dirtyTo_ = 0;
    if (from < to) {
        // Every dirty range holds bytes that changed: no need to compare it with the file.
        BlockStream::KnownChanges known(AttachedStorage().Blocks());
        Seek(static_cast<int64_t>(from), SeekOrigin::Beginning);
        WriteBuffer(image_.data() + from, static_cast<int64_t>(to - from));
    }
    if (static_cast<size_t>(FileSize()) != size) SetSize(static_cast<int64_t>(size));
}

std::unique_ptr<ChainStream> Folder::OpenChildFile(const std::string& name, OpenMode mode) {
    if (name.empty()) throw StorageError(StorageErrorKind::InvalidPath, "Trying to open file with empty name");
    const int i = LocateEntry(name, mode, 0, true);
    if (i < 0) return nullptr;
    const auto& e = *entries_[static_cast<size_t>(i)];
    auto stream = std::make_unique<ChainStream>(&AttachedStorage(), this, name, e.FirstBlock, e.Size, EntryKind::File);
    stream->OnSizeChanged = [this](ChainStream& s) { EntrySizeChanged(s); };
    return stream;
}

std::unique_ptr<Folder> Folder::OpenChildFolder(const std::string& name, OpenMode mode) {
    const int i = LocateEntry(name, mode, FolderEntry::FolderFlag, true);
    if (i < 0) return nullptr;
    const auto& e = *entries_[static_cast<size_t>(i)];
    // A folder whose chain is its own or an ancestor's would make every walk below it endless: the
    // check at the open finds it (two records, one chain), and such a chain is never read.
    auto folder = std::make_unique<Folder>(&AttachedStorage(), this, Cache, name, e.FirstBlock, e.Size);
    folder->OnSizeChanged = [this](ChainStream& s) { EntrySizeChanged(s); };
    if (e.Size != 0) {
        if (auto decoded = AttachedStorage().TakeDecoded(e.FirstBlock, e.Size))
            folder->AdoptEntries(std::move(*decoded));
        else
            folder->ReadEntries();
    } else if (!AttachedStorage().Blocks().ReadOnly())
        folder->WriteEntries();
    return folder;
}

std::unique_ptr<ChainStream> Folder::OpenAttributeFile(const std::string& name, OpenMode mode) {
    if (name.empty() && ParentFolder() == nullptr) return AttachedStorage().OpenRootAttributeFile();
    const int i = LocateEntry(name, mode, FolderEntry::AttributesFlag, true);
    if (i < 0) return nullptr;
    const auto& e = *entries_[static_cast<size_t>(i)];
    auto stream =
        std::make_unique<ChainStream>(&AttachedStorage(), this, name, e.FirstBlock, e.Size, EntryKind::Attributes);
    stream->OnSizeChanged = [this](ChainStream& s) { EntrySizeChanged(s); };
    return stream;
}

std::vector<std::string> Folder::ListFileNames() const {
    std::vector<std::string> names;
    names.reserve(entries_.size());
    for (const auto& e : entries_)
        if (e->EntryFlags == 0) names.emplace_back(e->Name);
    return names;
}

std::vector<EntryListing> Folder::ListEntries() const {
    // Attribute entries are few: their folded names are looked up instead of building the index.
    std::vector<std::string> withAttributes;
    for (const auto& e : entries_)
        if (e->EntryFlags == FolderEntry::AttributesFlag) withAttributes.push_back(platform::FoldCase(e->Name));
    std::sort(withAttributes.begin(), withAttributes.end());
    std::vector<EntryListing> listing;
    listing.reserve(entries_.size());
    for (const auto& e : entries_) {
        if (e->EntryFlags != 0 && e->EntryFlags != FolderEntry::FolderFlag) continue;
        const bool attributes =
            !withAttributes.empty() &&
            std::binary_search(withAttributes.begin(), withAttributes.end(), platform::FoldCase(e->Name));
        listing.push_back(
            {e->Name.str(), e->EntryFlags == 0 ? EntryKind::File : EntryKind::Folder, e->Size, e->FirstBlock, attributes});
    }
    return listing;
}

std::vector<std::string> Folder::ListFolderNames() const {
    std::vector<std::string> names;
    for (const auto& e : entries_)
        if (e->EntryFlags == FolderEntry::FolderFlag) names.emplace_back(e->Name);
    return names;
}

bool Folder::DeleteEntry(const std::string& name) {
    if (name.empty()) {
        DeleteAll();
        return true;
    }
    return DeleteNamed(name);
}

bool Folder::DeleteNamed(const std::string& name) {
    FolderEntry* main = Find(name, 0, false);
    if (main == nullptr) return false;
    if ((main->EntryFlags & FolderEntry::FolderFlag) != 0) {
        FolderRef sub = AttachedStorage().AcquireFolder(this, name, true);
        sub->EmptyTree();
    }
    RemoveNamed(name);
    return true;
}

void Folder::RemoveNamed(const std::string& name) {
    StorageImpl& storage = AttachedStorage();
    FolderEntry* main = Find(name, 0, false);
    const bool isFolder = (main->EntryFlags & FolderEntry::FolderFlag) != 0;
    if (FolderEntry* attributes = Find(name, FolderEntry::AttributesFlag, false)) {
        storage.Table().ReleaseChain(attributes->FirstBlock);
        RemoveEntryAt(static_cast<int>(attributes->Position));
    }
    main = Find(name, 0, false);
    storage.Table().ReleaseChain(main->FirstBlock);
    RemoveEntryAt(static_cast<int>(main->Position));
    WriteEntries();
    if (isFolder) Cache->DropFolder(this, name);
}

// While a folder is emptied its entries keep their places in entries_ and image_ (and their
// Position and Offset): the ones still listed are linked in list order, and `size` is what the list
// takes now, terminator included. Removed entries are out of the name index, so lookups (indexed
// from the start) see only the listed ones.
struct Folder::Emptying {
    static constexpr uint32_t None = UINT32_MAX;
    std::vector<uint32_t> before, after;  // the listed neighbours of each entry
    uint32_t first = None, last = None;
    size_t size = 0;
};

bool Folder::Emptied() const {
    return emptying_ ? emptying_->first == Emptying::None : entries_.empty();
}

const FolderEntry& Folder::FirstEntry() const {
    return *entries_[emptying_ ? emptying_->first : 0];
}

void Folder::RemoveFirstName() {
    CheckNotOrphaned();
    const std::string name = FirstEntry().Name.str();
    if (!emptying_) {
        // A folder whose stored records are not its image (8-bit names, bytes after the terminator)
        // is written whole at its first change, and may grow into blocks that change freed: that
        // change goes the plain way and leaves the records on disk as the image holds them.
        if (dirtyFrom_ < dirtyTo_ || static_cast<size_t>(FileSize()) != image_.size()) {
            RemoveNamed(name);
            return;
        }
        EnsureIndex();
        auto run = std::make_unique<Emptying>();
        const auto count = static_cast<uint32_t>(entries_.size());
        run->before.resize(count);
        run->after.resize(count);
        for (uint32_t i = 0; i < count; ++i) {
            run->before[i] = i == 0 ? Emptying::None : i - 1;
            run->after[i] = i + 1 == count ? Emptying::None : i + 1;
        }
        run->first = 0;
        run->last = count - 1;
        run->size = image_.size();
        emptying_ = std::move(run);
    }
    Emptying& run = *emptying_;
    FolderEntry* main = Find(name, 0, false);
    FolderEntry* attributes = Find(name, FolderEntry::AttributesFlag, false);
    const bool isFolder = (main->EntryFlags & FolderEntry::FolderFlag) != 0;
    const size_t removed = main->RecordSize() + (attributes != nullptr ? attributes->RecordSize() : 0);
    const size_t size = run.size - removed;

    // Removing the first name writes the records from offset 0 up to the folder's new size, then
    // cuts the folder there: the bytes it gives up are never written again and keep the last
    // `removed` bytes of the list as it stands now (terminator included). Those are written here;
    // the bytes before them are written again by every later removal, so only the last write
    // counts, and FinishEmptying makes it.
    std::vector<uint8_t> tail(removed);
    size_t n = removed;
    const size_t terminator = std::min<size_t>(n, 2);
    n -= terminator;
    std::memset(tail.data() + n, 0, terminator);
    for (uint32_t i = run.last; n > 0; i = run.before[i]) {
        const FolderEntry& e = *entries_[i];
        const size_t take = std::min<size_t>(n, e.RecordSize());
        n -= take;
        std::memcpy(tail.data() + n, image_.data() + e.Offset + e.RecordSize() - take, take);
    }
    StorageImpl& storage = AttachedStorage();
    {
        BlockStream::KnownChanges known(storage.Blocks());
        Seek(static_cast<int64_t>(size), SeekOrigin::Beginning);
        WriteBuffer(tail.data(), static_cast<int64_t>(removed));
    }
    // The cut finds its block from the position: near it, not from the chain's start.
    Seek(static_cast<int64_t>(size), SeekOrigin::Beginning);

    const auto unlink = [&](FolderEntry* e) {
        const uint32_t i = e->Position;
        (run.before[i] != Emptying::None ? run.after[run.before[i]] : run.first) = run.after[i];
        (run.after[i] != Emptying::None ? run.before[run.after[i]] : run.last) = run.before[i];
        Unindex(e);
    };
    if (attributes != nullptr) {
        storage.Table().ReleaseChain(attributes->FirstBlock);
        unlink(attributes);
    }
    storage.Table().ReleaseChain(main->FirstBlock);
    unlink(main);
    run.size = size;
    SetSize(static_cast<int64_t>(size));
    if (isFolder) Cache->DropFolder(this, name);
}

void Folder::FinishEmptying() {
    if (!emptying_) return;
    const std::unique_ptr<Emptying> run = std::move(emptying_);
    // The list and its image as the removals left them; the removed entries go.
    std::vector<std::unique_ptr<FolderEntry>> kept;
    std::vector<uint8_t> image;
    kept.reserve(entries_.size());  // nothing is allocated once entries move
    image.reserve(run->size);
    for (uint32_t i = run->first; i != Emptying::None; i = run->after[i]) {
        auto& e = entries_[i];
        image.insert(image.end(), image_.begin() + e->Offset, image_.begin() + e->Offset + e->RecordSize());
        e->Position = static_cast<uint32_t>(kept.size());
        e->Offset = static_cast<uint32_t>(image.size() - e->RecordSize());
        kept.push_back(std::move(e));
    }
    image.push_back(0);
    image.push_back(0);
    entries_ = std::move(kept);
    image_ = std::move(image);
    // As the last removal wrote them: from offset 0 up to the folder's size.
    dirtyFrom_ = 0;
    dirtyTo_ = image_.size();
    WriteEntries();
}

void Folder::EmptyTree() {
    // Depth first, each folder emptied from its first entry on, a sub-folder emptied before its own
    // entry goes: the order (and so every byte) of a recursive deletion, without recursion whose
    // depth the file chooses. A sub-folder's open files are looked at just before it is emptied.
    StorageImpl& storage = AttachedStorage();
    std::vector<FolderRef> path;
    path.push_back(storage.ShareFolder(this));
    auto enter = [&](Folder* parent, FolderRef sub) {
        if (sub->OpenFiles() > 0)
            throw StorageError(StorageErrorKind::InUse, Format("Cannot delete folder %s/%s because it contains open files.",
                                                               parent->FileName(), sub->FileName()));
        path.push_back(std::move(sub));
    };
    if (OpenFiles() > 0 && ParentFolder() != nullptr)
        throw StorageError(StorageErrorKind::InUse, Format("Cannot delete folder %s/%s because it contains open files.",
                                                           ParentFolder()->FileName(), FileName()));
    try {
        for (;;) {
            Folder* f = path.back().get();
            if (f->Emptied()) {
                f->FinishEmptying();
                if (path.size() == 1) break;  // this folder itself stays
                f->DiscardContent();
                storage.ForgetDecoded(f->FirstBlock());
                path.pop_back();
                path.back()->RemoveFirstName();
                continue;
            }
            const std::string name = f->FirstEntry().Name.str();
            FolderEntry* main = f->Find(name, 0, false);
            // Deletes by the first entry's name: an attribute entry without its file or folder (damage)
            // cannot be deleted, and an entry with an empty name cannot start an endless loop.
            if (main == nullptr)
                throw StorageError(StorageErrorKind::Damaged,
                                   Format("TQzStructuredFolder.DeleteAll: Failed to delete %s", name));
            if ((main->EntryFlags & FolderEntry::FolderFlag) != 0)
                enter(f, storage.AcquireFolder(f, name, true));
            else
                f->RemoveFirstName();
        }
    } catch (...) {
        // What was removed stays removed: every folder on the way is written back as far as it was
        // emptied. The failure that stopped the delete is the one reported.
        for (auto it = path.rbegin(); it != path.rend(); ++it) {
            try {
                (*it)->FinishEmptying();
            } catch (...) {
            }
        }
        throw;
    }
}

void Folder::DeleteAll() {
    EmptyTree();
}

std::unique_ptr<FolderEntry> Folder::DetachEntry(const std::string& name) {
    FolderEntry* e = Find(name, 0, true);
    if (e == nullptr) throw StorageError(StorageErrorKind::NotFound, Format("Failed to detach entry %s", name));
    auto entry = RemoveEntryAt(static_cast<int>(e->Position));
    WriteEntries();
    return entry;
}

void Folder::AttachEntry(std::unique_ptr<FolderEntry> entry) {
    AppendEntry(std::move(entry));
    WriteEntries();
}

std::vector<FolderEntry*> Folder::EntriesNamed(const std::string& name) const {
    std::vector<FolderEntry*> matches;
    if (!indexed_ && entries_.size() < IndexFrom) {
        for (const auto& e : entries_)
            if (SameText(e->Name, name)) matches.push_back(e.get());
        return matches;
    }
    EnsureIndex();
    index_.ForEachOfHash(FoldedHash(name), [&](FolderEntry* e) {
        if (SameText(e->Name, name)) matches.push_back(e);
    });
    // In list order, as the search in order finds them.
    std::sort(matches.begin(), matches.end(),
              [](const FolderEntry* a, const FolderEntry* b) { return a->Position < b->Position; });
    return matches;
}

void Folder::MoveEntry(Folder* source, const std::string& sourceName, const std::string& newName) {
    CheckNewEntryName(newName);
    int moved = 0;
    const uint32_t newRecord = FolderEntry::RecordSizeFor(static_cast<uint32_t>(Utf16Length(newName)));
    if (source == this) {
        // Every entry of the name is renamed once, in place (also when the new name matches the old
        // one without regard to case, which would otherwise be found again and again).
        const std::vector<FolderEntry*> matches = EntriesNamed(sourceName);
        size_t newSize = image_.size();
        for (const FolderEntry* e : matches) newSize = newSize - e->RecordSize() + newRecord;
        CheckRoom(newSize, 0);
        for (FolderEntry* e : matches) {
            RenameEntry(*e, newName);
            ++moved;
        }
        if (moved == 0) throw StorageError(StorageErrorKind::NotFound, Format("Failed to rename entry %s", sourceName));
        Cache->RenameFolder(this, sourceName, newName);
        WriteEntries();
        return;
    }
    // The records come here after they left the source: the blocks they need here are checked first
    // (the source's shrinking may free a block only later), so that a move never stops half-way.
    CheckRoom(image_.size() + source->EntriesNamed(sourceName).size() * newRecord, 0);
    while (source->HasEntry(sourceName)) {
        auto entry = source->DetachEntry(sourceName);
        entry->SetName(newName);
        AttachEntry(std::move(entry));
        ++moved;
    }
    if (moved == 0) throw StorageError(StorageErrorKind::NotFound, Format("Failed to rename entry %s", sourceName));
    Cache->MoveFolder(source, sourceName, this, newName);
}

void Folder::EntrySizeChanged(ChainStream& stream) {
    FolderEntry* e = Find(stream.FileName(), static_cast<uint32_t>(stream.FileKind()), false);
    if (e == nullptr)
        throw Exception(
            Format("TQzStructuredStorage: Trying to update size for unexistent file %s", stream.FileName()));
    e->Size = static_cast<uint32_t>(stream.FileSize());
    PatchEntryValues(*e);
    WriteEntries();
}

void Folder::MoveToParent(Folder* newParent) {
    FolderRef hold = owner_->ShareFolder(newParent);
    AttachToFolder(newParent);
    parent_ = std::move(hold);  // the old parent's reference goes
}

}  // namespace vbm::storage
